#pragma once
#include "run/model.hpp"

namespace keldron::input {
// Element records with generation into IX, MAT, EPAR, INFN (allocated), then the element table.
void read_elements(run::Run& run);
// Mesh checks; one message line per failed test on the print file. Returns 1 when any failed.
int check_elements(run::Run& run);
}  // namespace keldron::input
