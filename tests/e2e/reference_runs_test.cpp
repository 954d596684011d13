// Whole runs of the executable over committed data sets: the three reference runs of an
// independent implementation and our own small cases. Each case directory holds input/ (the
// working directory) and expected/ (console.txt, stderr.txt, exit-status.txt and every file the
// run leaves). Every expected file must be reproduced byte for byte, POSTOUT.TXT apart from its
// processor-seconds field; a file the case does not expect must not appear.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;

std::string first_byte_difference(const std::string& expected, const std::string& actual) {
  if (expected == actual) return {};
  std::size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  auto byte = [&](const std::string& s) {
    return i < s.size() ? std::to_string(static_cast<unsigned char>(s[i])) : std::string("<end>");
  };
  return "byte " + std::to_string(i) + ": expected " + byte(expected) + " got " + byte(actual) +
         " (sizes " + std::to_string(expected.size()) + " and " + std::to_string(actual.size()) + ")";
}

bool is_text(const std::string& name) { return name != "RESULT.BIN" && name != "fort.55"; }

// Files a run may leave that no case pins down: the console replies, the work files.
bool unchecked(const std::string& name) {
  return name.front() == '.' || name == "WORK.LST" || name == "case.dat" || name.ends_with(".TMP");
}

void check_case(const fs::path& dir) {
  const fs::path expected_dir = dir / "expected";
  ASSERT_TRUE(fs::is_directory(dir / "input")) << dir;
  const CaseResult r = run_case_dir(dir / "input");
  const auto expected = read_dir(expected_dir);
  for (const auto& [name, text] : expected) {
    SCOPED_TRACE(dir.filename().string() + "/" + name);
    if (name == "exit-status.txt") {
      EXPECT_EQ(std::to_string(r.exit_status) + "\n", text) << "exit status";
    } else if (name == "console.txt") {
      EXPECT_EQ(first_difference(text, r.console), "");
    } else if (name == "stderr.txt") {
      EXPECT_EQ(first_difference(text, r.stderr_text), "");
    } else if (name == "POSTOUT.TXT") {
      ASSERT_TRUE(r.has(name));
      EXPECT_EQ(first_difference(mask_postout_seconds(text), mask_postout_seconds(r.file(name))), "");
    } else {
      ASSERT_TRUE(r.has(name)) << "missing output file";
      EXPECT_EQ(is_text(name) ? first_difference(text, r.file(name)) : first_byte_difference(text, r.file(name)),
                "");
    }
  }
  for (const auto& entry : fs::directory_iterator(r.dir)) {
    const std::string name = entry.path().filename().string();
    if (unchecked(name) || expected.count(name) != 0) continue;
    // The steps list is only made when something is written to it.
    EXPECT_TRUE(name == "fort.56" && fs::file_size(entry.path()) == 0)
        << dir.filename().string() << " leaves an unexpected file " << name;
  }
}

class ReferenceRun : public ::testing::TestWithParam<std::string> {};

TEST_P(ReferenceRun, ReproducesEveryOutputFile) {
  check_case(fs::path(KELDRON_E2E_DIR) / "reference" / GetParam());
}

INSTANTIATE_TEST_SUITE_P(E2E, ReferenceRun,
                         ::testing::Values("mesh_polar", "unconf_seep_isave1", "iprob0_newbc"));

}  // namespace
}  // namespace keldron::test
