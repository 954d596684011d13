#pragma once
#include "base/model.hpp"

namespace keldron::output {
// Element flow vectors into VX, VY, DSAT, with the printed table and extremes.
void velocities(base::Run& run);
}  // namespace keldron::output
