// The project file: every key and value error names the file and line (or the --set), integers
// are reals, --set reaches every scalar by its dotted key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/scratch.hpp"
#include "model/project.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;

const char* const PROJECT = R"(name = "p"
mesh = "m.geo"
[run]
tolerance = 1e-9
[materials.Sand]
layers = [ { width = 25, permeability = 5, storage = 1e-4 },
           { width = 5.0, permeability = 1.0, storage = 0.2 } ]
[zones.Aquifer]
material = "Sand"
recharge = 0.0005
[boundaries.River]
head = 50.0
[wells.P1]
x = 10
y = 20.5
rate = -1500
[functions.stage]
times = [0, 10]
values = [50, 51]
)";

// dir must stay declared before path, because members are initialised in declaration order and
// path is built from dir. The temporary stream closes at the end of its statement, so the text is
// on disk before a test reads it.
struct File {
  base::ScratchDir dir{"keldron-project-test"};
  fs::path path;
  explicit File(const std::string& text) : path(dir.path() / "model.toml") {
    std::ofstream(path) << text;
  }
};

// Gives the error text, or an empty string when the project is accepted; as every expected message
// is non-empty, an accepted project fails its case. Other exception types pass through and fail
// the test.
std::string error_of(const std::string& text, const std::vector<std::string>& sets = {}) {
  const File f(text);
  try {
    model::read_project(f.path, sets);
  } catch (const model::ProjectError& e) {
    return e.what();
  }
  return "";
}

TEST(Project, IntegersAreRealsAndSetsReachEveryScalar) {
  const File f(PROJECT);
  // Array positions in a dotted key count from 1: layers.2 changes layers[1] below, while
  // layers[0] keeps the file's values.
  const model::Project p =
      model::read_project(f.path, {"materials.Sand.layers.2.permeability=12.5", "wells.P1.rate=-3000",
                                   "run.solver=pcg", "boundaries.River.head=49", "nodes.bl=30"});
  ASSERT_EQ(p.materials.size(), 1u);
  EXPECT_EQ(p.materials[0].layers[0].width, 25.0);
  EXPECT_EQ(p.materials[0].layers[0].permeability, 5.0);  // typed "5": five, not five thousandths
  EXPECT_EQ(p.materials[0].layers[1].permeability, 12.5);
  ASSERT_EQ(p.wells.size(), 1u);
  EXPECT_EQ(p.wells[0].x, 10.0);
  EXPECT_EQ(*p.wells[0].condition.discharge, -3000.0);
  EXPECT_EQ(*p.solver, "pcg");
  EXPECT_EQ(*p.boundaries.at("River").head, 49.0);
  EXPECT_EQ(p.bl, 30.0);
  // The relative mesh name is resolved against the directory of the project file.
  EXPECT_EQ(p.mesh, f.dir.path() / "m.geo");
  // The project as built: the sets applied, the file names absolute.
  EXPECT_NE(p.effective_toml.find("-3000"), std::string::npos) << p.effective_toml;
  EXPECT_NE(p.effective_toml.find((f.dir.path() / "m.geo").string()), std::string::npos);
}

TEST(Project, ErrorsNameTheFileAndLine) {
  const std::string base = PROJECT;
  // Edits a fresh copy, so the cases stay independent. Only the first occurrence is replaced, and
  // a from that is not in the text makes replace throw std::out_of_range.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> sets;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown key", with("recharge = 0.0005", "rechrage = 0.0005"), {}, "model.toml:10: unknown key 'rechrage' in [zones.Aquifer]"},
      {"wrong type", with("head = 50.0", "head = \"fifty\""), {}, "model.toml:12: 'head' must be a number"},
      {"syntax", with("[run]", "[run"), {}, "model.toml:3:"},
      {"unknown material", with("material = \"Sand\"", "material = \"Gravel\""), {}, "model.toml:8: [zones.Aquifer] names the material 'Gravel'"},
      {"unknown function", with("head = 50.0", "stage_function = \"gauge\""), {}, "model.toml:11: no [functions.gauge]"},
      {"unknown set key", base, {"wells.P1.depth=3"}, "--set wells.P1.depth: unknown key 'depth' in [wells.P1]"},
      {"set value of the wrong type", base, {"run.tolerance=small"}, "--set run.tolerance: 'tolerance' must be a number"},
      {"set layer out of range", base, {"materials.Sand.layers.3.width=1"}, "--set materials.Sand.layers.3.width: '3' is no index of an array of 2"},
      {"set without a value", base, {"wells.P1.rate"}, "--set wells.P1.rate: expected KEY=VALUE"},
      {"bad problem", with("[run]", "[run]\nproblem = \"stationary\""), {}, "model.toml:4: problem 'stationary'"},
      {"periods in a steady run", base + "[[periods]]\nwells = { P1 = { rate = -1.0 } }\n", {}, "model.toml:20: periods change the boundaries after an initial steady state"},
      {"period names no well", with("[run]", "[run]\nproblem = \"steady+transient\"") + "[time]\nend = 10.0\n[[periods]]\nwells = { P9 = { rate = -1.0 } }\n", {}, "the period names the well 'P9'"},
      {"a well named like a zone", base + "[wells.Aquifer]\nx = 1\ny = 1\n", {}, "the well 'Aquifer' has the name of a zone or boundary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e = error_of(c.text, c.sets);
    // A substring is enough, so the directory before model.toml does not matter.
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace keldron::test
