// Conversion of a mesh into a data file, on meshes built here (no mesh generator needed): the reals
// of the records, the numbering, the boundary kinds and the errors that name what is wrong.
#include "pre/convert.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <string>

#include "base/layout.hpp"
#include "base/units.hpp"
#include "pre/renumber.hpp"
#include "run/lint.hpp"
#include "base/scratch.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;
using pre::Mapping;
using pre::Mesh;

// Each test's files in a directory of its own.
class Scratch : public base::ScratchDir {
 public:
  Scratch() : base::ScratchDir("keldron-pre-test") {}
};

TEST(Real10, AlwaysADecimalPointInTenColumnsAndTheValueReadsBack) {
  // E10.3 puts the point before the last three digits of a field that has none: 100 would come
  // back as 0.1. That is why real10 has to write a point in whole numbers too.
  const base::Layout e103("(E10.3)");
  struct Case {
    double v;
    const char* text;  // "" when only the reading back is checked
  };
  for (const Case& c : std::vector<Case>{{0.0, "0."},
                                         {-0.0, "0."},
                                         {100.0, "100."},
                                         {-500.0, "-500."},
                                         {1.22070312, "1.22070312"},
                                         {5823456.78, "5823456.78"},
                                         {-474.41063, "-474.41063"},
                                         {1e-7, ".0000001"},
                                         {1.2345678e-7, "1.23457E-7"},
                                         {1e12, "1.E12"},
                                         {-123456789.5, "-1.23457E8"},
                                         {2.0 / 3.0, ".666666667"},
                                         {-2.0 / 3.0, "-.66666667"}}) {
    const std::string s = pre::real10(c.v);
    SCOPED_TRACE(s);
    EXPECT_LE(s.size(), 10u);
    EXPECT_NE(s.find('.'), std::string::npos);
    if (*c.text) {
      EXPECT_EQ(s, c.text);
    }
    // Starts at 1 so that the zero cases pass only if the field was really read.
    double back = 1.0;
    auto in = base::TextIn::from_string("field", std::string(10 - s.size(), ' ') + s);
    base::read(*in, e103, {back});
    // The loosest cases keep six digits: -123456789.5 comes back as -123457000, off by about
    // 1.7e-6 of its size. The tiny added term covers zero, where the relative part vanishes.
    EXPECT_NEAR(back, c.v, std::abs(c.v) * 5e-5 + 1e-300);
    // Between these sizes ten columns hold more digits: -.66666667 is off by 3.3e-9, about 5e-9 of
    // the value. 5823456.78 lies above the range and gets just the wider check.
    if (std::abs(c.v) > 1e-3 && std::abs(c.v) < 1e6) {
      EXPECT_NEAR(back, c.v, std::abs(c.v) * 1e-8);
    }
  }
  EXPECT_THROW(pre::real10(std::nan("")), std::runtime_error);
}

TEST(Renumber, ReverseCuthillMcKeeNarrowsAShuffledStrip) {
  // A strip of 2 x 60 nodes, quadrilaterals, node indices shuffled.
  Mesh mesh;
  const std::size_t n = 60;
  // perm maps a place on the strip to a node index: place 2i + j is column i, row j.
  std::vector<std::size_t> perm(2 * n);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), std::mt19937(7));
  mesh.x.resize(2 * n);
  mesh.y.resize(2 * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < 2; ++j) {
      mesh.x[perm[2 * i + j]] = static_cast<double>(i);
      mesh.y[perm[2 * i + j]] = static_cast<double>(j);
    }
  // Each of the 59 elements runs counter-clockwise from its lower left node; i + 1 < n stops one
  // column short of the end.
  for (std::size_t i = 0; i + 1 < n; ++i)
    mesh.elements.push_back({{perm[2 * i], perm[2 * i + 2], perm[2 * i + 3], perm[2 * i + 1]}, 4, 0});
  std::vector<std::size_t> identity(2 * n);
  std::iota(identity.begin(), identity.end(), 0);
  const auto order = pre::reverse_cuthill_mckee(mesh);
  // Sorting must give 0 to 119 again; a missing or repeated index would show here.
  std::vector<std::size_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, identity);  // a permutation
  // Shows that the shuffle did spoil the numbering, so the bound on the next line is earned by the
  // reordering. Numbered column by column, an element has nodes 2i to 2i + 3, a spread of 3.
  EXPECT_GT(pre::bandwidth(mesh, identity), 20u);
  EXPECT_LE(pre::bandwidth(mesh, order), 3u);
}

// A 20 x 20 square of four quadrilaterals, some listed clockwise; fixed heads left and right, a
// well in the middle.
struct Square {
  Mesh mesh;
  Mapping map;
  Square() {
    // The node index is 3j + i, row by row from the lower left: left side 0, 3, 6, right side 2,
    // 5, 8, centre 4. The groups below use these indexes.
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) {
        mesh.x.push_back(10.0 * i);
        mesh.y.push_back(10.0 * j);
      }
    // The second and fourth are clockwise: 1, 4, 5, 2 goes from (10, 0) up to (10, 10), across to
    // (20, 10) and down.
    mesh.elements = {{{0, 1, 4, 3}, 4, 0}, {{1, 4, 5, 2}, 4, 0}, {{3, 4, 7, 6}, 4, 0}, {{4, 7, 8, 5}, 4, 0}};
    mesh.groups = {{"Aquifer", 2, {1}, {}}, {"Left", 1, {1}, {0, 3, 6}}, {"Right", 1, {2}, {2, 5, 8}},
                   {"Well", 0, {9}, {4}}};
    // Only a name for messages: the mapping is filled in here, not read from a file.
    map.file = "map.toml";
    map.nodes.head = 10.0;
    map.nodes.bl = 20.0;
    map.groups["Aquifer"].material = 1;
    map.groups["Left"].head = 10.0;
    map.groups["Right"].head = 5.0;
    map.groups["Well"].discharge = -1.0;
    map.groups["Well"].floor = 2.0;
  }
};

// A complete data file for one triangle. The conversion keeps its title and controls and puts the
// mesh's counts in place of 3 nodes and 1 element; its single material is the limit for the
// mapping.
const char* const TEMPLATE =
    "SQUARE\n"
    "         3         1   20    0         1    1    0    0    0        0.\n"
    "    1    0    1    0 0  0        0.    0\n"
    "    0    0    0    0   -1    0    0    0    0    0    0    0    0    0\n"
    "         1         1         2         3         0         1       1.0    0\n"
    "       1.0       1.0       1.0       1.0     0.001        0.    1.E-10\n"
    "    1\n"
    "        0.        0.      10.0       5.0\n"
    "        0.        0.      10.0     0.001\n"
    "         1    1    0        0.        0.      10.0        0.        0.      20.0\n"
    "         2    1    0       10.        0.      10.0        0.        0.      20.0\n"
    "         3    0    0        0.       10.      10.0        0.        0.      20.0\n";

pre::Converted convert(const Square& s, const std::string& scratch, const std::string& tpl = TEMPLATE) {
  pre::ConvertInput in;
  // Borrowed pointers: the square has to outlive the call, and a temporary passed as the argument
  // does.
  in.mesh = &s.mesh;
  in.mapping = &s.map;
  in.template_text = tpl;
  in.template_name = "base.dat";
  in.scratch_dir = scratch;
  return pre::make_data_file(in);
}

TEST(Convert, ASquareGivesAFileThatTheLintPassesAndTheProgramSolves) {
  const Scratch scratch;
  const Square s;
  const pre::Converted out = convert(s, scratch.path());
  EXPECT_EQ(out.nodes, 9u);
  EXPECT_EQ(out.elements, 4u);
  EXPECT_EQ(out.quadrilaterals, 4u);
  const run::LintReport lint = run::lint_data(out.data, "case.dat", scratch.path());
  // Joined into one string so that a failure shows the findings themselves and not just how many
  // there are.
  std::string findings;
  for (const auto& f : lint.findings) findings += run::format_finding(f, "case.dat") + "\n";
  EXPECT_EQ(findings, "") << out.data;
  // Counts replaced, the records after them kept.
  EXPECT_EQ(out.data.rfind("SQUARE\n         9         4   20    0         1    1    0    0    0        0.\n"
                           "    1    0    1    0 0  0        0.    0\n",
                           0),
            0u);
  // The well: code -3, Q -1, QL 2, in the middle.
  EXPECT_NE(out.data.find("   -3    0       10.       10.       10.       -1.        2.       20."), std::string::npos)
      << out.data;

  const CaseResult r = run_case({{"WORK.LST", "W1\nW2\nW3\nRESULT.BIN\n"}, {"case.dat", out.data}});
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  // Checked besides the exit status, since two of the four elements were handed over clockwise.
  EXPECT_EQ(r.file("case.prn").find("ERROR ELEMENT"), std::string::npos);
}

TEST(Convert, ErrorsNameTheGroupTheEntityOrTheNode) {
  const Scratch scratch;
  struct Case {
    const char* name;
    std::function<void(Square&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an unmapped group", [](Square& s) { s.map.groups.erase("Right"); },
       "physical curve 'Right' (entity 2) is not in the mapping file map.toml: add a [group.Right] table"},
      {"a mapped group the mesh lacks", [](Square& s) { s.map.groups["River"].stage_function = 1; },
       "[group.River] of map.toml names no physical group of the mesh (its groups: Aquifer, Left, Right, Well)"},
      {"a node of two boundary kinds",
       [](Square& s) {
         // Node 0 already belongs to the Left curve with its fixed head, so the point group claims
         // it a second time.
         s.mesh.groups.push_back({"Corner", 0, {5}, {0}});
         s.map.groups["Corner"].discharge = -3.0;
       },
       "the node at (0, 0) is claimed by two boundary kinds: physical curve 'Left' (entity 1) (fixed head 10) and "
       "physical point 'Corner' (entity 5) (discharge -3)"},
      {"a point well that is no node of an element",
       [](Square& s) {
         // The new node gets index 9, after 0 to 8, and no element refers to it.
         s.mesh.x.push_back(5.0);
         s.mesh.y.push_back(5.0);
         s.mesh.groups[3].nodes = {9};
       },
       "physical point 'Well' (entity 9): its node at (5, 5) is not a node of any element; embed the point in its "
       "surface"},
      {"a surface without a material", [](Square& s) { s.map.groups["Aquifer"].material.reset(); },
       "physical surface 'Aquifer' (entity 1): [group.Aquifer] of map.toml gives no material"},
      {"a material the template lacks", [](Square& s) { s.map.groups["Aquifer"].material = 2; },
       "physical surface 'Aquifer' (entity 1): material 2, but the template base.dat has 1 materials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh square for each case keeps one change from reaching the next.
    Square s;
    c.change(s);
    try {
      convert(s, scratch.path());
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // The template must read as a data file.
  try {
    // The first 200 characters hold four whole records, 190 characters with their newlines, and
    // ten columns of the fifth.
    convert(Square(), scratch.path(), std::string(TEMPLATE).substr(0, 200));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("template base.dat does not read as a data file: base.dat, record"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace keldron::test
