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

// The same solver written as the plain loops of the method (node by node through the 1-based
// arrays). Same outputs and messages, bit for bit; kept as the yardstick of the fast SOLV.
SolveResult SOLV_reference(run::Run& run);
}  // namespace keldron::matrix
