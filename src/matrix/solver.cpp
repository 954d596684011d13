#include "matrix/solver.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "base/errors.hpp"
#include "base/interrupt.hpp"

#if KELDRON_HAVE_PETSC
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "base/module.hpp"
#include "matrix/petsc_solver.hpp"
#endif

namespace keldron::matrix {
namespace {

// The default: Jacobi-preconditioned CG, summed in the order of the method, fast loops.
class Pcg final : public LinearSolver {
 public:
  std::string_view name() const override { return "pcg"; }
  SolveResult solve(base::Run& run) override { return SOLV(run); }
};

// The same method as plain node-by-node loops; the yardstick of the fast one, bit for bit.
class PcgReference final : public LinearSolver {
 public:
  std::string_view name() const override { return "pcg-reference"; }
  SolveResult solve(base::Run& run) override { return SOLV_reference(run); }
};

bool on_petsc(std::string_view name) { return name == "amg" || name == "amg-gamg"; }

#if KELDRON_HAVE_PETSC
// The PETSc module, loaded the first time a run needs it. When none can be loaded, the message
// names the first candidate that exists and what was wrong with it (a missing library it needs, a
// module of another version), or every place looked in when there is none.
const PetscModule* petsc_module(std::string& error) {
  const base::ModuleSpec spec{"libkeldron_petsc.so", "keldron_petsc_stamp", "keldron_petsc_module",
                              PETSC_MODULE_LAYOUT,   sizeof(PetscModule),   KELDRON_PETSC_MODULE,
                              KELDRON_BUILD_TREE};
  std::string why;
  const PetscModule* module = base::module_table<PetscModule>(spec, why);
  if (module == nullptr) error = "the PETSc solvers cannot be loaded: " + why;
  return module;
}

const PetscModule& petsc_module() {
  std::string error;
  const PetscModule* m = petsc_module(error);
  if (m == nullptr) throw base::InputError(error);
  return *m;
}
#endif

}  // namespace

std::vector<std::string> solver_names() {
#if KELDRON_HAVE_PETSC
  return {"pcg", "pcg-reference", "amg", "amg-gamg"};
#else
  return {"pcg", "pcg-reference"};
#endif
}

// An empty result does not mean the name is known, nor that the module will load; make_solver
// finds out both.
std::string solver_unavailable(std::string_view name) {
#if KELDRON_HAVE_PETSC
  (void)name;
  return {};
#else
  if (!on_petsc(name)) return {};
  return "the solver '" + std::string(name) +
         "' is unavailable: this keldron was built without PETSc (install petsc-dev and build again)";
#endif
}

std::unique_ptr<LinearSolver> make_solver(std::string_view name) {
  if (name == "pcg") return std::make_unique<Pcg>();
  if (name == "pcg-reference") return std::make_unique<PcgReference>();
#if KELDRON_HAVE_PETSC
  if (on_petsc(name)) {
    // Waits for the background start, and throws its message if it failed, before the module is
    // asked for a solver.
    if (Session::alone_ != nullptr) Session::alone_->ready();
    return petsc_module().make_solver(name);
  }
#endif
  const std::string why = solver_unavailable(name);
  if (!why.empty()) throw base::InputError(why);
  std::string known;
  for (const std::string& n : solver_names()) known += (known.empty() ? "" : ", ") + n;
  throw base::InputError("unknown solver '" + std::string(name) + "'; this build offers " + known);
}

namespace {
// The process count mpirun (Open MPI, or a PMI launcher) gave this process, 1 when none.
int launched_processes() {
  for (const char* var : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE"})
    if (const char* v = std::getenv(var)) return std::atoi(v);
  return 1;
}

// This process's number as the launcher gave it, 0 when none.
[[maybe_unused]] int launched_rank() {
  for (const char* var : {"OMPI_COMM_WORLD_RANK", "PMI_RANK"})
    if (const char* v = std::getenv(var)) return std::atoi(v);
  return 0;
}
}  // namespace

std::string solver_identity(std::string_view name, std::int32_t checkpoint_every) {
  std::string id(name);
  if (!on_petsc(name)) return id;
  const int processes = launched_processes();
  const char* options = std::getenv("PETSC_OPTIONS");
  id += " on " + std::to_string(processes) + (processes == 1 ? " process" : " processes");
  id += std::string(", PETSC_OPTIONS '") + (options != nullptr ? options : "") + "'";
  if (checkpoint_every > 0) id += ", --checkpoint-every " + std::to_string(checkpoint_every);
  return id;
}

Session* Session::alone_ = nullptr;

#if KELDRON_HAVE_PETSC
Session::Session(int argc, char** argv, std::string_view solver) {
  const int processes = launched_processes();
  if (!on_petsc(solver) && processes <= 1) return;
  if (processes > 1) {
    // A worker is told so by mpirun before MPI is up: a signal in the start must not end it.
    if (launched_rank() > 0) base::ignore_interrupt_signals();
    if (!on_petsc(solver)) idle_ = processes - 1;
    // Which process this is shows only once MPI is up.
    start(argc, argv);
    if (rank_ > 0) base::ignore_interrupt_signals();
    return;
  }
  // Alone: everything MPI will read from the environment is set now, before the run starts any
  // thread that could read the environment while it changes.
  set_singleton_environment();
  private_session_folder();
  argc_ = argc;
  argv_ = argv;
  alone_waiting_ = true;
}

namespace {
// The folders of runs that were killed before they could remove theirs (SIGKILL): the process a
// name gives no longer exists. Only the user's own are touched.
void remove_abandoned_session_folders(const std::string& base) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    constexpr std::string_view PREFIX = "keldron-mpi-";
    if (name.compare(0, PREFIX.size(), PREFIX) != 0) continue;
    const long pid = std::strtol(name.c_str() + PREFIX.size(), nullptr, 10);
    struct stat st {};
    if (pid <= 0 || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}
}  // namespace

// Processes started at once without mpirun (an ensemble's runs) each start MPI's singleton, which
// makes its session folder under a base shared by every process of the user: concurrent starts
// raced there and failed. A process alone therefore gets a base of its own, removed at its end. A
// base the user chose stays.
void Session::private_session_folder() {
  if (std::getenv("OMPI_MCA_orte_tmpdir_base") != nullptr) return;
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  remove_abandoned_session_folders(base);
  std::string templ = base + "/keldron-mpi-" + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    // Said by the first solver on PETSc, as any failed start.
    folder_error_ = "MPI cannot be started: no folder for its session can be made at " + templ + ": " +
                    std::strerror(errno);
    return;
  }
  session_folder_ = templ;
  setenv("OMPI_MCA_orte_tmpdir_base", session_folder_.c_str(), 1);
}

void Session::begin() {
  if (!alone_waiting_) return;
  alone_waiting_ = false;
  alone_ = this;
  if (!folder_error_.empty()) {
    error_ = folder_error_;
    up_ = true;
    return;
  }
  try {
    starting_ = std::thread([this] {
      base::leave_signals_to_the_run();  // and to none of the threads MPI starts from here
      start(argc_, argv_);
      std::unique_lock<std::mutex> lock(mu_);
      up_ = true;
      cv_.notify_all();
      // MPI ends on the thread that started it.
      cv_.wait(lock, [this] { return ending_; });
      lock.unlock();
      if (started_) petsc_module().stop(rank_);
    });
  } catch (const std::system_error&) {
    // No thread to be had: PETSc starts here, and ends here with the session.
    start(argc_, argv_);
    up_ = true;
  }
}

// Failures are left in error_ instead of thrown, since this may run on the background thread.
void Session::start(int argc, char** argv) {
  const PetscModule* m = petsc_module(error_);
  if (m == nullptr) return;
  error_ = m->start(argc, argv, rank_);
  started_ = error_.empty();
}

void Session::ready() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return up_; });
  if (!error_.empty()) throw std::runtime_error(error_);
}

Session::~Session() {
  if (alone_ == this) alone_ = nullptr;
  if (starting_.joinable()) {
    {
      const std::lock_guard<std::mutex> lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    starting_.join();
  } else if (started_) {
    petsc_module().stop(rank_);
  }
  if (!session_folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(session_folder_, ec);
  }
}

int Session::serve() { return petsc_module().serve(); }
#else
Session::Session(int, char**, std::string_view) {
  if (launched_processes() > 1)
    error_ = "this keldron was built without PETSc and MPI: it runs as one process only (start it without mpirun)";
}
Session::~Session() = default;
void Session::begin() {}
int Session::serve() { return 0; }
#endif

}  // namespace keldron::matrix
