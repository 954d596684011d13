#pragma once
#include "base/model.hpp"

namespace keldron::flow {
// Discharge of every node with KODE > 0, from the saved conductance matrix and the new heads.
void FIXQ(base::Run& run);

enum class PassOutcome { Converged, NotConverged, Again };
// Pass iteration after FIXQ: seepage, stage and well-floor code changes and the convergence test.
// A steady pass that does not converge writes its message and throws PlainStop.
PassOutcome pass_iteration(base::Run& run);

// Code-5 release at a result output.
void release_code5(base::Run& run);
}  // namespace keldron::flow
