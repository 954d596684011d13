// Advice on standard error where a run shows a cost the user can avoid: each said at most once per
// run, never with -q, and never on the print file (whose bytes stay those of the run).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/model.hpp"

namespace keldron::flow {

// The exact solvers' iterations grow with the mesh; from this many in one solve on a mesh this
// large, the multigrid solver is many times faster (measured: 85 s against 14 s on a 10^5-node
// transient run).
constexpr int SLOW_SOLVE_ITERATIONS = 2000;
constexpr std::int32_t SLOW_SOLVE_NODES = 50000;

// Crank-Nicolson steps much longer than the diffusion time of the mesh leave its fastest modes
// undamped (their factor from one step to the next tends to -1): the heads swing about their true
// course, the sign of each step's change flipping every step, for as long as the steps stay long.
// So many alternating steps in a row, each change above this many solver tolerances (relative to
// the head, as the solver's own measure is), are not the data's doing. Fewer would also take the
// few steps of ringing that follow a well switched on and heal by themselves.
constexpr int OSCILLATION_STEPS = 10;
constexpr double OSCILLATION_TOLERANCES = 10.0;

class Hints {
 public:
  explicit Hints(const base::Run& run);
  // After every solve of the pass iteration, by the solver called `solver`.
  void solved(base::Run& run, std::string_view solver, int iterations);
  // After every converged pass that ends a step (the steady states included).
  void step_ended(base::Run& run);

 private:
  bool quiet_;
  bool slow_said_ = false;
  // The oscillation watch, kept only for transient runs with centred time weighting: each free
  // node's head at the end of the step before, the sign of its last change (0 for none above the
  // threshold), how many steps in a row the sign has flipped and the step the flips began.
  bool watching_ = false;
  bool oscillation_said_ = false;
  bool have_heads_ = false;
  std::vector<double> last_head_;
  std::vector<std::int8_t> last_sign_;
  std::vector<std::int8_t> flips_;
  std::vector<std::int32_t> first_step_;
};

// Started by mpirun on `processes` processes with `solver`, which runs on one: the others only
// wait for the end.
void hint_idle_processes(int processes, std::string_view solver);

}  // namespace keldron::flow
