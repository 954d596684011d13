#pragma once
#include "base/model.hpp"

namespace keldron::input {
// New boundary condition group, read once after the initial steady state (IPROB 0 and -2).
// Replaces DT (returned through run.st.DT), DTMAX, TMULT, TEND, ERRMIN, NT, NPRINT, TPRINT and the
// listed nodes' values.
void read_new_boundary_conditions(base::Run& run);
}  // namespace keldron::input
