#pragma once
#include <cstdint>

#include "base/model.hpp"

namespace keldron::matrix {
struct SolveResult {
  int iterations = 0;
  double EPSX = 0.0;
  bool all_fixed = false;
};
// The lines every solver writes, on the print file and the console: all heads fixed; success
// with the iteration count and the convergence measure; failure (then StopCode(999)).
void write_all_fixed(base::Run& run);
SolveResult solver_success(base::Run& run, int it, double EPSX);
[[noreturn]] void solver_failure(base::Run& run, std::int32_t ITMAX);
// The iteration limit ITMAX of a solve: 5 x NUMNP.
std::int32_t iteration_limit(const base::Run& run);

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
