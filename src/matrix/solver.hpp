#pragma once
#include <memory>
#include <string>
#include <string_view>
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
};

// The solvers this build offers, by their command-line names; the first is the default.
std::vector<std::string> solver_names();
// The solver called `name`; throws InputError naming the known ones when there is none such.
std::unique_ptr<LinearSolver> make_solver(std::string_view name);
}  // namespace keldron::matrix
