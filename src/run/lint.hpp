// The lint of a data file: reads it with the program's own readers (and stops where the analysis
// would start) and reports what reads without complaint but is very likely not what was meant:
// reals typed without their decimal point where the implied decimals change the value, numbers cut
// by a field edge, commas and tabs in fixed fields, nodes of no element, coincident nodes, thin or
// stretched elements, materials and functions never used, boundary codes without their function.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace keldron::run {

struct LintFinding {
  enum class Level { Warning, Error };
  Level level = Level::Warning;
  std::string kind;         // a short name of the check, e.g. "implied-decimal" (README lists them)
  long record = 0;          // record of the data file, 0 when the finding is about the model
  std::size_t first = 0;    // columns, from 1, when about a field
  std::size_t last = 0;
  bool fields = false;      // first and last count the fields of a free-form record, not columns
  std::string item;         // the layout item of the field, e.g. "E10.3"
  std::string what;         // what was found
  std::string fix;          // how to put it right
};

struct LintReport {
  std::vector<LintFinding> findings;
  // 0 when clean, 1 with warnings only, 2 with an error.
  int status() const;
  std::size_t count(LintFinding::Level level) const;
};

// Lints `data`, the text of a data file called `name` in the messages. The program's readers need
// a directory for the work and result files of the run they start: `scratch_dir`, which must exist.
LintReport lint_data(std::string_view data, const std::string& name, const std::string& scratch_dir);

// One line: "NAME, record R, columns A-B (E10.3): warning: WHAT; FIX".
std::string format_finding(const LintFinding& f, const std::string& name);

}  // namespace keldron::run
