// A multigrid module of another build: its stamp names another layout and version, as a module
// left from an older installation would. The program must refuse it before calling anything in it.
#include "matrix/petsc_solver.hpp"

extern "C" const keldron::matrix::PetscModuleStamp keldron_petsc_stamp = {
    keldron::matrix::PETSC_MODULE_LAYOUT - 1, 48, "0.9.0"};

extern "C" const keldron::matrix::PetscModule* keldron_petsc_module() { std::abort(); }
