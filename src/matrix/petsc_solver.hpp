// The solvers on PETSc: CG preconditioned by algebraic multigrid (hypre's BoomerAMG, or PETSc's
// own GAMG), on one process or distributed over the processes of an MPI run. Built only when
// PETSc is found.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "matrix/solver.hpp"

namespace keldron::matrix {
// `amg` (BoomerAMG) or `amg-gamg`.
std::unique_ptr<LinearSolver> make_petsc_solver(std::string_view name);

// Starts MPI and PETSc for the session (all processes); gives this process's rank. Returns "" or
// the message of what failed.
std::string start_petsc(int argc, char** argv, int& rank);
// Process 0 tells every other process to leave; every process ends PETSc and MPI.
void stop_petsc(int rank);
// The service loop of a process other than 0; its exit status.
int serve_petsc();
}  // namespace keldron::matrix
