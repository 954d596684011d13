#pragma once
#include "base/model.hpp"

namespace keldron::output {
void print_heads(base::Run& run);      // head table, QP, QM, Hedmax
void drawdown(base::Run& run);         // HINIT at step 0, DRAW table later
void leakage_points(base::Run& run);   // seepage table (IAQF = 1)
}  // namespace keldron::output
