#pragma once
#include "base/model.hpp"

namespace keldron::matrix {
// Element step: conductance, source shares and capacities of element e, scattered into SK.
void element_step(base::Run& run, std::int32_t e);
// The same step for the nodes after..last alone: their rows of SK, QCAL, PRES, PDIR and DIAG, and
// the budget terms of e when its first corner is among them. Steps for disjoint node ranges may run
// at once; every node gets exactly the terms, in the order, of element_step.
void element_step_within(base::Run& run, std::int32_t e, std::int32_t after, std::int32_t last);
}  // namespace keldron::matrix
