#pragma once
#include "run/model.hpp"

namespace keldron::output {
// Element flow vectors into VX, VY, DSAT, with the printed table and extremes.
void velocities(run::Run& run);
}  // namespace keldron::output
