// Replays the fuzz corpus (tests/fuzz/corpus) through the fuzz target's own entry in the normal
// build: every input must end in one of the four ways a run ends, or reach the analysis. A crash,
// an unexpected exception or (in the sanitizer build) a sanitizer report fails the test. The inputs
// named regress_* are past findings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "support/e2e.hpp"

namespace keldron::fuzz {
namespace {

namespace fs = std::filesystem;
using End = run::InputCheck::End;

const fs::path CORPUS = fs::path(KELDRON_SOURCE_DIR) / "tests/fuzz/corpus";

std::string scratch_dir() {
  const fs::path dir = fs::temp_directory_path() / ("keldron-replay-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir.string();
}

run::InputCheck check(const std::string& name) {
  run::InputCheck r;
  const std::string bytes = test::read_file(CORPUS / name);
  EXPECT_TRUE(run_one(bytes, scratch_dir(), &r)) << name << " is above the fuzz limits";
  return r;
}

TEST(FuzzReplay, EveryCorpusInputEndsAsARunEnds) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(CORPUS))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 10u);
  const std::string dir = scratch_dir();
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    const std::string bytes = test::read_file(f);
    run::InputCheck r;
    EXPECT_NO_THROW(run_one(bytes, dir, &r));
    if (r.end == End::FatalIo || r.end == End::Input) {
      EXPECT_FALSE(r.message.empty());
    }
  }
}

TEST(FuzzReplay, SeedsFromValidRunsReachTheAnalysis) {
  for (const char* name : {"example_minimal", "iprob0_newbc", "unconf_seep_isave1", "minimal_free_form", "groups"}) {
    SCOPED_TRACE(name);
    const run::InputCheck r = check(name);
    EXPECT_EQ(r.end, End::Analysis) << r.message;
    EXPECT_NE(r.console.find(" ALL INPUT DATA HAVE BEEN READ !"), std::string::npos);
  }
  // The new boundary condition group of problem type 0 is read too.
  EXPECT_NE(check("iprob0_newbc").print.find("NEW  BOUNDARY CONDITION"), std::string::npos);
}

TEST(FuzzReplay, OutcomesOfKnownInputs) {
  // A mesh check only, with the structure read back from a database.
  const run::InputCheck db = check("mesh_polar_idbase");
  EXPECT_EQ(db.end, End::Normal) << db.message;
  EXPECT_NE(db.console.find(" FINISH READING PCG-MATRIX-ISP"), std::string::npos);
  EXPECT_NE(db.print.find("MESH CHECK ONLY"), std::string::npos);

  // A database whose first marker asks for 2 GiB: reported, not allocated.
  const run::InputCheck big = check("regress_database_marker_2gib");
  EXPECT_EQ(big.end, End::FatalIo);
  EXPECT_NE(big.message.find("shorter than its marker says"), std::string::npos) << big.message;

  const run::InputCheck node = check("node_error");
  EXPECT_EQ(node.end, End::Normal);
  EXPECT_NE(node.print.find(" ERROR IN NPIN AT N="), std::string::npos);
}

}  // namespace
}  // namespace keldron::fuzz
