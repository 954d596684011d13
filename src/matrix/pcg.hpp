#pragma once
#include "base/model.hpp"

namespace keldron::matrix {
struct SolveResult {
  int iterations = 0;
  double EPSX = 0.0;
  bool all_fixed = false;
};
// Jacobi-preconditioned CG for the free heads; success line on print file and console; the failure
// line and StopCode(999) when ITMAX is reached.
// A free node whose diagonal is 0 (no assembled element touches it) has no equation: it keeps its
// head and stays out of the free list NFLAG. A residual of exactly 0 (pq = 0) ends the solve with
// success at that iteration, the heads unchanged. A value that is not finite (heads on entry,
// overflow in the iteration) throws InputError naming the node, instead of running to ITMAX.
SolveResult SOLV(base::Run& run);

// The same solver written as the plain loops of the method (node by node through the 1-based
// arrays). Same outputs and messages, bit for bit; kept as the yardstick of the fast SOLV.
SolveResult SOLV_reference(base::Run& run);
}  // namespace keldron::matrix
