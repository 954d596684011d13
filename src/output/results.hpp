#pragma once
#include "run/model.hpp"

namespace keldron::output {
void print_heads(run::Run& run);      // head table, QP, QM, Hedmax
void drawdown(run::Run& run);         // HINIT at step 0, DRAW table later
void leakage_points(run::Run& run);   // seepage table (IAQF = 1)
}  // namespace keldron::output
