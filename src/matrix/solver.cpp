#include "matrix/solver.hpp"

#include "base/errors.hpp"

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

}  // namespace

std::vector<std::string> solver_names() { return {"pcg", "pcg-reference"}; }

std::unique_ptr<LinearSolver> make_solver(std::string_view name) {
  if (name == "pcg") return std::make_unique<Pcg>();
  if (name == "pcg-reference") return std::make_unique<PcgReference>();
  std::string known;
  for (const std::string& n : solver_names()) known += (known.empty() ? "" : ", ") + n;
  throw base::InputError("unknown solver '" + std::string(name) + "'; this build offers " + known);
}
}  // namespace keldron::matrix
