#pragma once
#include <string>

#include "base/model.hpp"

namespace keldron::input {
// Element records with generation into IX, MAT, EPAR, INFN (allocated), then the element table.
void read_elements(base::Run& run);
// Mesh checks; one message line per failed test on the print file. Returns 1 when any failed.
int check_elements(base::Run& run);
}  // namespace keldron::input
