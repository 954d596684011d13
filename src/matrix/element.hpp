#pragma once
#include "base/model.hpp"

namespace keldron::matrix {
// Element step: conductance, source shares and capacities of element e, scattered into SK.
void element_step(base::Run& run, std::int32_t e);
}  // namespace keldron::matrix
