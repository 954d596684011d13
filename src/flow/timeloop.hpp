#pragma once
#include "run/model.hpp"

namespace keldron::flow {
// The time loop of the driver: every pass from the first to the end of the analysis.
void time_loop(run::Run& run);

// Pieces of a pass, in their order (exposed for tests).
void pass_header(run::Run& run);
void backup_or_restore(run::Run& run);
void boundary_functions(run::Run& run);
void switch_groups(run::Run& run);
bool output_due(run::Run& run);       // output decision after a converged pass (advances IPRT)
bool advance_step(run::Run& run);     // false when the analysis ends
bool halve_step(run::Run& run);       // false when MAXREC is exceeded
}  // namespace keldron::flow
