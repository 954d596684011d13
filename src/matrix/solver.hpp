#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/model.hpp"
#include "matrix/pcg.hpp"

namespace keldron::matrix {
// The seam between the time loop and the linear solvers. A solver takes the system that RESET
// assembled (SK in the rows of IPOINT/ICOL, RHS, fixed heads in H where KODE > 0), puts the free
// heads into H, writes its one success line on the print file and the console, and reports its
// iteration count and convergence measure. It fails the way the exact solver does: the failure
// line and StopCode(999). One object lives for a whole run, so a backend may keep what it built
// for the matrix structure (which never changes) across passes and steps.
class LinearSolver {
 public:
  virtual ~LinearSolver() = default;
  virtual std::string_view name() const = 0;
  virtual SolveResult solve(base::Run& run) = 0;
  // Forgets what was kept from the solves before (a multigrid hierarchy and the count it is judged
  // by), so that the next solve is the one a new solver would make. Called where a checkpoint is
  // taken: a run resumed there starts with a new solver, and continues byte for byte only if the
  // run that went on did the same.
  virtual void restart() {}
};

// The solvers this build offers, by their command-line names; the first is the default.
std::vector<std::string> solver_names();
// Why the solver called `name` cannot be used in this build ("" when it can, or when no solver
// has that name): the solvers on PETSc in a build without it.
std::string solver_unavailable(std::string_view name);
// The solver called `name`; throws InputError naming the known ones when there is none such.
std::unique_ptr<LinearSolver> make_solver(std::string_view name);

// The solver `name` with what else shapes its results, in words (a checkpoint records it and a
// resume must match it): for the solvers on PETSc, the process count, PETSC_OPTIONS and how often
// the checkpointing run starts the solver afresh (`checkpoint_every`, see LinearSolver::restart).
std::string solver_identity(std::string_view name, std::int32_t checkpoint_every);

// The processes of a run. A plain run is one process and never starts MPI. A run with a
// distributed solver (`amg`, `amg-gamg`), or one started by mpirun on several processes, starts
// MPI through PETSc: process 0 runs the program as a serial run does (it alone reads, assembles
// and writes), every other process only serves the solves process 0 hands out, and leaves when
// process 0's session ends (on every way out, so that no process waits for ever).
// A process that runs alone starts PETSc on a thread of its own while the program reads its data
// (loading the libraries and starting MPI take a tenth of a second); the first solver on PETSc
// waits for it, and a start that failed is that solver's error. That thread ends MPI too, as MPI
// wants it ended on the thread that started it.
class Session {
 public:
  Session(int argc, char** argv, std::string_view solver);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // A process other than 0: it runs `serve` instead of the program.
  bool worker() const { return rank_ > 0; }
  // Processes mpirun started that wait idle for the end, the solver running on one: 0 when none.
  int idle_processes() const { return idle_; }
  // Serves solves until process 0 ends the session; returns the exit status of the process.
  int serve();
  // A message for standard error when the session cannot run (then the run stops with status 1);
  // a start beside the run reports its failure at the first solve instead.
  const std::string& error() const { return error_; }
  // A process alone starts PETSc now, beside the run (once the run is in its directory: PETSc
  // reads its options files from there).
  void begin();

 private:
  friend std::unique_ptr<LinearSolver> make_solver(std::string_view name);
  void start(int argc, char** argv);
  // Waits for a start beside the run; throws its error.
  void ready();
  // A folder of this process's own for MPI's session files (folder_error_ when none).
  void private_session_folder();

  int rank_ = 0;
  int idle_ = 0;
  bool started_ = false;
  std::string error_;
  int argc_ = 0;
  char** argv_ = nullptr;
  bool alone_waiting_ = false;
  // The thread that starts PETSc beside the run, and ends it when the session ends.
  std::thread starting_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false, ending_ = false;
  std::string session_folder_;  // removed when the session ends
  std::string folder_error_;
  static Session* alone_;  // the session starting beside the run, while it lives
};
}  // namespace keldron::matrix
