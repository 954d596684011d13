#pragma once
#include "run/model.hpp"

namespace keldron::matrix {
struct SolveResult {
  int iterations = 0;
  double EPSX = 0.0;
  bool all_fixed = false;
};
// Jacobi-preconditioned CG for the free heads; success line on print file and console; the failure
// line and StopCode(999) when ITMAX is reached.
SolveResult SOLV(run::Run& run);
}  // namespace keldron::matrix
