#pragma once
#include <string>
#include <string_view>

#include "base/model.hpp"

namespace keldron::base {
// Console progress line: an 80-character line written with (/,A80,/), so an empty line, the line
// (blank-padded to 80) and an empty line.
void MSGOUT(Run& run, std::string_view line);

// Data that are legal but almost surely a mistake: one line "keldron: warning: ..." on standard
// error, never on the print file (whose bytes stay those of the run).
void warn(std::string_view text);
// Advice that would spare the user time or trouble: one line "keldron: hint: ..." on standard
// error, like a warning never on the print file.
void hint(std::string_view text);

// A real as messages show it (six significant digits).
std::string shortest(double v);
}  // namespace keldron::base
