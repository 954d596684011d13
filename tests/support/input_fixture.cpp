/*
 * Feeds record readers from memory: a string is attached as the input unit and print output goes
 * to another string. Attach the data before asking for records; the fixture must outlive printing,
 * since the print unit holds a pointer to its string.
 */
#include "support/input_fixture.hpp"

#include <filesystem>
#include <sstream>

#include "base/units.hpp"
#include "support/e2e.hpp"

namespace keldron::test {

std::string lines_of(const std::string& text, int first, int last) {
  std::istringstream in(text);
  std::string line, out;
  // A last line without a line feed gains one here.
  for (int n = 1; std::getline(in, line) && n <= last; ++n)
    if (n >= first) out += line + "\n";
  return out;
}

std::string reference_file(const std::string& run_name, const std::string& name) {
  return read_file(std::filesystem::path(KELDRON_E2E_DIR) / "reference" / run_name / name);
}

void attach_data(base::Run& r, const std::string& data) {
  r.units.attach_in(base::Units::INPUT, base::TextIn::from_string("case.dat", data, base::Units::INPUT));
}

void InputFixture::attach(const std::string& data) {
  attach_data(*run, data);
  run->units.attach_out(base::Units::PRINT, base::TextOut::to_string(&printed, "case.prn"));
}

std::string InputFixture::next_record() {
  std::string rec;
  return run->units.in(base::Units::INPUT).next(rec) ? rec : "<end of file>";
}

}  // namespace keldron::test
