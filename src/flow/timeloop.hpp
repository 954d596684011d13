#pragma once
#include "base/model.hpp"

namespace keldron::flow {
// The time loop of the driver: every pass from the first to the end of the analysis.
void time_loop(base::Run& run);

// Pieces of a pass, in their order (exposed for tests).
void pass_header(base::Run& run);
void backup_or_restore(base::Run& run);
void boundary_functions(base::Run& run);
void switch_groups(base::Run& run);
bool output_due(base::Run& run);       // output decision after a converged pass (advances IPRT)
bool advance_step(base::Run& run);     // false when the analysis ends
bool halve_step(base::Run& run);       // false when MAXREC is exceeded
}  // namespace keldron::flow
