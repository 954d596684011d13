#pragma once
#include <cstdint>
#include <string>

#include "base/model.hpp"

namespace keldron::input {
// Node records with generation, nodes of inactive elements, polar conversion, node table.
// Returns 0, or 1 after the node-number error.
int NPIN(base::Run& run);
}  // namespace keldron::input
