#pragma once
#include "base/model.hpp"

namespace keldron::matrix {
// Assembly of one solution pass: pass heads, nodal sources, elements material by material, saved
// conductance matrix (SKSAVE or unit 2), storage terms of the time scheme.
void RESET(base::Run& run);
}  // namespace keldron::matrix
