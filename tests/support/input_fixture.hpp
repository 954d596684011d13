// A run whose data file is a text in memory and whose print file is captured, for the tests of
// the record readers, and the pieces of the reference runs these tests read.
#pragma once

#include <memory>
#include <string>

#include "base/model.hpp"

namespace keldron::test {

// Lines first..last (1-based, inclusive) of a text, each with its line end.
std::string lines_of(const std::string& text, int first, int last);

// A file of a reference run: `name` is relative to its folder ("input/case.dat", "expected/case.prn").
std::string reference_file(const std::string& run_name, const std::string& name);

// Attaches `data` as the data file (case.dat on the input unit).
void attach_data(base::Run& r, const std::string& data);

struct InputFixture {
  std::unique_ptr<base::Run> run = std::make_unique<base::Run>();
  std::string printed;

  // The data file and the print file (case.prn, kept in `printed`).
  void attach(const std::string& data);
  // The next record of the data file, "<end of file>" after the last.
  std::string next_record();
};

}  // namespace keldron::test
