#include "matrix/solver.hpp"

#include <cstdlib>
#include <stdexcept>

#include "base/errors.hpp"
#include "base/interrupt.hpp"

#if KELDRON_HAVE_PETSC
#include <dlfcn.h>
#include <unistd.h>


#include <climits>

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
// The PETSc module, loaded the first time a run needs it: beside the executable, else where the
// build put it.
const PetscModule* petsc_module(std::string& error) {
  static const PetscModule* module = nullptr;
  static std::string load_error;
  static bool tried = false;
  if (!tried) {
    tried = true;
    std::vector<std::string> candidates;
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      std::string dir(exe, static_cast<std::size_t>(n));
      dir.erase(dir.find_last_of('/') + 1);
      candidates.push_back(dir + "libkeldron_petsc.so");
      candidates.push_back(dir + "../lib/keldron/libkeldron_petsc.so");  // where cmake --install puts it
    }
    candidates.push_back(KELDRON_PETSC_MODULE);
    for (const std::string& path : candidates) {
      void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
      if (handle == nullptr) {
        if (load_error.empty()) load_error = dlerror();
        continue;
      }
      using Entry = const PetscModule* (*)();
      if (auto entry = reinterpret_cast<Entry>(dlsym(handle, "keldron_petsc_module"))) {
        module = entry();
        break;
      }
      load_error = path + ": no entry keldron_petsc_module";
    }
  }
  if (module == nullptr) error = "the PETSc solvers cannot be loaded: " + load_error;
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
}  // namespace

Session* Session::alone_ = nullptr;

#if KELDRON_HAVE_PETSC
Session::Session(int argc, char** argv, std::string_view solver) {
  const int processes = launched_processes();
  if (!on_petsc(solver) && processes <= 1) return;
  if (processes > 1) {
    if (!on_petsc(solver)) idle_ = processes - 1;
    // Which process this is shows only once MPI is up.
    start(argc, argv);
    return;
  }
  argc_ = argc;
  argv_ = argv;
  alone_waiting_ = true;
}

void Session::begin() {
  if (!alone_waiting_) return;
  alone_waiting_ = false;
  alone_ = this;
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
}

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
