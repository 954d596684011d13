#pragma once
#include "base/model.hpp"

namespace keldron::run {
// The driver works on the run state of the ground floor throughout.
using base::Control;
using base::Run;
using base::TextIn;

// The analysis driver: time control, run summary, the rest of the input, mesh block, element
// checks, mesh-check-only mode, and the passes of the problem type. Returns normally in every case
// that ends with the termination record; throws PlainStop or StopCode otherwise.
void FEM(Run& run);
}  // namespace keldron::run
