#pragma once
#include <string_view>

#include "base/model.hpp"

namespace keldron::base {
// Console progress line: an 80-character line written with (/,A80,/), so an empty line, the line
// (blank-padded to 80) and an empty line.
void MSGOUT(Run& run, std::string_view line);
}  // namespace keldron::base
