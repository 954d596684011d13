#pragma once
#include "base/model.hpp"

namespace keldron::input {
// Layer counts and layer records into TWIDTH, TTRANS, TSTOR, NPT columns 1..NUMMAT, with tables.
void read_materials(base::Run& run);
// Element-group records (when NGROUP != 0): fills the group arrays, switches the listed elements to
// the group material NMAT1 and fills its column.
void read_groups(base::Run& run);
}  // namespace keldron::input
