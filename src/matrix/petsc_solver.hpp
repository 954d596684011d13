// The solvers on PETSc: CG preconditioned by algebraic multigrid (hypre's BoomerAMG, or PETSc's
// own GAMG), on one process or distributed over the processes of an MPI run. Built only when
// PETSc is found, as a module of its own (libkeldron_petsc.so) that the program loads when a run
// asks for it: a plain run neither loads PETSc and MPI nor pays for their start.
#pragma once
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace keldron::matrix

// The module's one entry point, looked up by name.
extern "C" const keldron::matrix::PetscModule* keldron_petsc_module();
