// The solvers on PETSc: CG preconditioned by algebraic multigrid (hypre's BoomerAMG, or PETSc's
// own GAMG), on one process or distributed over the processes of an MPI run. Built only when
// PETSc is found, as a module of its own (libkeldron_petsc.so) that the program loads when a run
// asks for it: a plain run neither loads PETSc and MPI nor pays for their start.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/module.hpp"
#include "matrix/solver.hpp"

namespace keldron::matrix {

// What the module offers, as plain function pointers.
struct PetscModule {
  // `amg` (BoomerAMG) or `amg-gamg`.
  std::unique_ptr<LinearSolver> (*make_solver)(std::string_view name);
  // Starts MPI and PETSc for the session (all processes); gives this process's rank. Returns ""
  // or the message of what failed.
  std::string (*start)(int argc, char** argv, int& rank);
  // Process 0 tells every other process to leave; every process ends PETSc and MPI.
  void (*stop)(int rank);
  // The service loop of a process other than 0; its exit status.
  int (*serve)();
};

// Open MPI's settings for a process that is not started by mpirun: its singleton would otherwise
// start a daemon for spawning processes and open its network transports, a third of a second of
// nothing for a process that works alone. A setting the user made stays. setenv is not safe beside
// a getenv on another thread: this is called before the run starts any.
inline void set_singleton_environment() {
  if (std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr) return;
  setenv("OMPI_MCA_ess_singleton_isolated", "1", 0);
  setenv("OMPI_MCA_btl", "self", 0);
  setenv("OMPI_MCA_pml", "ob1", 0);
}

// The program and the module it loads must have been built together: the module is stamped with
// the version of keldron it belongs to and with this number, raised whenever PetscModule or what its
// functions take or give changes; the program checks both before it calls the module.
inline constexpr std::uint32_t PETSC_MODULE_LAYOUT = 2;

using PetscModuleStamp = base::ModuleStamp;

}  // namespace keldron::matrix

// The module's stamp and its one entry point, looked up by name.
extern "C" const keldron::matrix::PetscModuleStamp keldron_petsc_stamp;
extern "C" const keldron::matrix::PetscModule* keldron_petsc_module();
