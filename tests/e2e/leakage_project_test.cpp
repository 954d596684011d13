// Head-dependent boundaries from a project file (`keldron-model`): a river on a physical curve, its
// conductance per unit length lumped to the curve's nodes by half the length of each edge at
// them; a leaky cover over a zone; the run passing the leakage file to keldron. Skipped in a build
// without the model tool (no Gmsh or toml++).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;

// A 100 by 20 rectangle with the creek on its right edge (20 long) and the held edge on its left.
// The physical names are the keys the project's `boundaries` and `zones` tables refer to, so a
// rename has to be made in both texts.
const char* const GEO = R"(lc = 5;
Point(1) = {0, 0, 0, lc}; Point(2) = {100, 0, 0, lc}; Point(3) = {100, 20, 0, lc}; Point(4) = {0, 20, 0, lc};
Line(1) = {1, 2}; Line(2) = {2, 3}; Line(3) = {3, 4}; Line(4) = {4, 1};
Curve Loop(1) = {1, 2, 3, 4};
Plane Surface(1) = {1};
Physical Curve("Creek") = {2};
Physical Curve("West") = {4};
Physical Surface("Field") = {1};
)";

// The held edge at 10 stands above the river stage of 5, and the stage above the bed at 0, so
// water runs towards the creek. The second test edits this text by searching for the recharge
// line, whose spelling must stay as it is.
const std::string PROJECT = R"(name = "strip"
title = "A STRIP DRAINED BY A CREEK"
mesh = "strip.geo"
[run]
problem = "steady"
solver = "pcg"
[nodes]
head = 10.0
[materials.sand]
layers = [{ width = 10.0, permeability = 2.0, storage = 0.001 }]
[zones.Field]
material = "sand"
recharge = 0.001
[boundaries.West]
head = 10.0
[boundaries.Creek]
river = { stage = 5.0, conductance = 2.0, bottom = 0.0 }
)";

// Splits on every comma, with no handling of quotes; the header stays as row 0.
std::vector<std::vector<std::string>> csv(const fs::path& p) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream s(line);
    for (std::string x; std::getline(s, x, ',');) f.push_back(x);
    // `getline` yields nothing after a final comma, so the empty last field is added by hand:
    // "a,b," gives three fields, not two.
    if (!line.empty() && line.back() == ',') f.push_back("");
    rows.push_back(f);
  }
  return rows;
}

// A status of -1 with an empty `dir` means the tool was not found, and the tests skip; -1 with
// `dir` set means the tool did not exit normally.
struct Built {
  int status = -1;
  fs::path dir;
  std::string err;
};

Built model_run(const std::string& project) {
  Built b;
  const fs::path tool = fs::path(KELDRON_EXE).parent_path() / "keldron-model";
  if (!fs::exists(tool)) return b;
  const fs::path dir = new_temp_dir("keldron-leakage-project");
  std::ofstream(dir / "strip.geo") << GEO;
  std::ofstream(dir / "strip.toml") << project;
  // The `cd` comes first, so the project, the `run` folder and both redirected streams all land in
  // the temporary directory.
  const std::string cmd = "cd '" + dir.string() + "' && KELDRON_BUILD_DIR='" + fs::path(KELDRON_EXE).parent_path().string() +
                          "' '" + tool.string() + "' run -q strip.toml -o run < /dev/null > .stdout 2> .stderr";
  const int st = std::system(cmd.c_str());
  b.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  b.dir = dir / "run";
  b.err = read_file(dir / ".stderr");
  return b;
}

TEST(LeakageProject, RiverOnACurveTakesItsConductanceByLengthAndRuns) {
  const Built b = model_run(PROJECT);
  if (b.status == -1 && b.dir.empty()) GTEST_SKIP() << "keldron-model is not built";
  ASSERT_EQ(b.status, 0) << b.err;
  // `leakage.csv` is the table handed to keldron, `LEAKAGE.CSV` further down the flows it reports;
  // only the case of the names differs.
  const auto leak = csv(b.dir / "leakage.csv");
  ASSERT_GE(leak.size(), 3u);
  EXPECT_EQ(leak[0], (std::vector<std::string>{"node", "kind", "conductance", "reference", "bottom", "function"}));
  double C = 0.0;
  for (std::size_t k = 1; k < leak.size(); ++k) {
    EXPECT_EQ(leak[k][1], "river");
    EXPECT_EQ(std::stod(leak[k][3]), 5.0);
    EXPECT_EQ(std::stod(leak[k][4]), 0.0);
    C += std::stod(leak[k][2]);
  }
  EXPECT_NEAR(C, 2.0 * 20.0, 1e-9);  // per metre, over the 20 m of the creek

  // The run: the river takes the water that enters at the held edge and the recharge.
  const auto flows = csv(b.dir / "LEAKAGE.CSV");
  // Equal sizes mean one header and one flow row per river node, as a steady run has a single
  // output.
  ASSERT_EQ(flows.size(), leak.size());
  const auto budget = csv(b.dir / "BUDGET.CSV");
  std::map<std::string, std::pair<double, double>> c;
  for (std::size_t k = 1; k < budget.size(); ++k)
    c[budget[k][2]] = {std::stod(budget[k][3]), budget[k][4].empty() ? 0.0 : std::stod(budget[k][4])};
  // In a steady state nothing is stored, so outflow equals inflow; the recharge part is 0.001 over
  // 100 x 20, that is 2.
  EXPECT_NEAR(c["RIVER"].second, c["PRESCRIBED_HEAD"].first + c["INFILTRATION"].first, 1e-6 * c["RIVER"].second);
  const auto groups = csv(b.dir / "GROUPBUDGET.CSV");
  bool creek = false;
  for (const auto& row : groups)
    if (row.size() == 5 && row[2] == "Creek") {
      creek = true;
      EXPECT_NEAR(std::stod(row[4]), c["RIVER"].second, 1e-12 * c["RIVER"].second);
    }
  EXPECT_TRUE(creek);
}

TEST(LeakageProject, LeakyZoneGivesOneRowPerElementAndALakeFunctionByName) {
  std::string project = PROJECT;
  // 16 is the length of the replaced text; the new keys follow it directly and so stay inside the
  // `zones.Field` table.
  project.replace(project.find("recharge = 0.001"), 16, "recharge = 0.001\nleakance = 0.002\ntop_head = \"lake\"");
  // Both values are 7, so the lake stands at 7 at any time between 0 and 10.
  project += "[functions.lake]\ntimes = [0.0, 10.0]\nvalues = [7.0, 7.0]\n";
  const Built b = model_run(project);
  if (b.status == -1 && b.dir.empty()) GTEST_SKIP() << "keldron-model is not built";
  ASSERT_EQ(b.status, 0) << b.err;
  int cover = 0;
  // The creek's river rows are in the same table, hence the filter on the kind.
  for (const auto& row : csv(b.dir / "leakage.csv"))
    if (row[1] == "leaky") {
      ++cover;
      EXPECT_EQ(row[0].rfind("element:", 0), 0u);
      // The reference is left empty because the head function supplies it; `lake`, the only
      // function, is number 1.
      EXPECT_EQ(row[3], "");
      EXPECT_EQ(row[5], "1");
    }
  // A loose bound, so that the exact number of elements the mesher makes does not matter.
  EXPECT_GT(cover, 10);
  bool lake = false;
  for (const auto& row : csv(b.dir / "LEAKAGE.CSV"))
    if (row.size() == 7 && row[3] == "leaky") lake = std::stod(row[5]) == 7.0;
  EXPECT_TRUE(lake);
}

}  // namespace
}  // namespace keldron::test
