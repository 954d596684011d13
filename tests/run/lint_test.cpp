// The lint: each check on a small data file that has just that fault; on the examples and
// the reference runs only the Theis well's ringing steps and the deliberate implied decimals.
#include "run/lint.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/scratch.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;
using run::LintFinding;
using run::LintReport;

// Each test's files in a directory of its own.
class Scratch : public base::ScratchDir {
 public:
  Scratch() : base::ScratchDir("keldron-lint-test") {}
};

// A 3 x 3 node square of four quadrilaterals, fixed heads on the left and right edges: clean.
struct Fixture {
  // The real values are kept as text, so that a case can put into a field exactly what a user
  // might type, such as "10" without its point, "1 0." or a tab. text() pads them on the left to
  // 10 columns.
  struct Node {
    int n, kode, nobu;
    std::string x, y, head, q = "0.", ql = "0.", bl = "20.";
  };
  // a to d are node numbers, not indices into the nodes vector; a triangle repeats its third
  // corner as d.
  struct Element {
    int n, a, b, c, d, mat;
  };
  std::vector<Node> nodes;
  std::vector<Element> elements;
  // Numbers for the header records, which the cases change one by one. nummat also sets how many
  // material entries text() writes, so raising it alone adds a material that no element uses.
  int nummat = 1, ivhead = 0, nvn = 0, nfp = 0, implic = 0, iprob = -1;
  std::vector<std::string> extra_materials, functions;

  // Numbers the nodes row by row from the lower left, so nodes[k] is node k + 1; for example j =
  // 1, i = 2 gives node 6 at (20, 10). The cases rely on this when they edit a node by its index.
  Fixture() {
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) {
        const int n = 3 * j + i + 1;
        // The middle column has code 0, and its head of 10 is not a fixed one; the left column is
        // held at 10 and the right one at 5.
        const int kode = i == 1 ? 0 : 1;
        nodes.push_back({n, kode, 0, std::to_string(10 * i) + ".", std::to_string(10 * j) + ".",
                         i == 2 ? "5." : "10."});
      }
    // Corners run counter-clockwise: element 1 goes (0, 0), (10, 0), (10, 10), (0, 10). The mesh
    // check case swaps b and d to reverse this, which makes the area negative.
    elements = {{1, 1, 2, 5, 4, 1}, {2, 2, 3, 6, 5, 1}, {3, 4, 5, 8, 7, 1}, {4, 5, 6, 9, 8, 1}};
  }

  // The order of the records fixes the numbers in the expected messages. The title and three
  // header records come first, so elements 1 to 4 are records 5 to 8. Two more records and two for
  // the single material follow, so node 1 is record 13 and node 9 is record 21. An added element,
  // material or function moves the nodes down.
  std::string text() const {
    char buf[200];
    std::string s = "LINT FIXTURE\n";
    // The counts are taken from the vectors, so a case that appends a node or element still gives
    // a consistent header.
    std::snprintf(buf, sizeof buf, "%10zu%10zu   20%5d%10d    1    0    0    0        0.\n", nodes.size(),
                  elements.size(), implic, nummat);
    s += buf;
    s += "    1    0    1    0 0  0        0.    0\n";
    std::snprintf(buf, sizeof buf, "%5d%5d%5d    0%5d    0    0    0    0    0    0    0    0    0\n", ivhead, nvn,
                  nfp, iprob);
    s += buf;
    for (const Element& e : elements) {
      std::snprintf(buf, sizeof buf, "%10d%10d%10d%10d%10d%10d       1.0    0\n", e.n, e.a, e.b, e.c, e.d, e.mat);
      s += buf;
    }
    s += "       1.0       1.0       1.0       1.0     0.001        0.    1.E-10\n";
    for (int k = 0; k < nummat; ++k) s += "    1";
    s += "\n";
    for (int k = 0; k < nummat; ++k) s += "        0.        0.      10.0       5.0\n        0.        0.      10.0     0.001\n";
    for (const std::string& f : functions) s += f + "\n";
    for (const Node& n : nodes) {
      // Fields of 10, 5, 5 and six times 10 columns fill 80: x is in columns 21-30, the head in
      // 41-50 and bl in 71-80, as the messages quote them. A text longer than 10 characters would
      // push the later fields to the right.
      std::snprintf(buf, sizeof buf, "%10d%5d%5d%10s%10s%10s%10s%10s%10s\n", n.n, n.kode, n.nobu, n.x.c_str(),
                    n.y.c_str(), n.head.c_str(), n.q.c_str(), n.ql.c_str(), n.bl.c_str());
      s += buf;
    }
    return s;
  }
};

// Joins the kinds in the order found, with repeats kept, so that one comparison catches a finding
// that is lacking, extra or out of place.
std::string kinds(const LintReport& r) {
  std::string s;
  for (const LintFinding& f : r.findings) s += (s.empty() ? "" : " ") + f.kind;
  return s;
}

// The full text of the findings, one per line, mainly shown when a comparison fails.
std::string listing(const LintReport& r) {
  std::string s;
  for (const LintFinding& f : r.findings) s += run::format_finding(f, "case.dat") + "\n";
  return s;
}

TEST(Lint, EachCheckFlagsItsCaseAndNothingElse) {
  const Scratch scratch;
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    // One slip may give two findings: "10" read with three implied decimals is 0.01, which puts
    // node 2 almost on node 1 and so also stretches an element.
    std::string kinds;  // the findings, in order
    // 0 without findings, 1 for warnings, 2 when the data cannot be read or the mesh check fails.
    int status;
    std::string in_message;  // a piece of the first finding's line
  };
  const std::vector<Case> cases = {
      {"clean", [](Fixture&) {}, "", 0, ""},
      {"implied decimal", [](Fixture& f) { f.nodes[1].x = "10"; }, "implied-decimal aspect-ratio", 1,
       "record 14, columns 21-30 (E10.3): warning: \"10\" has no decimal point and reads as 0.01"},
      {"zero without a point is harmless", [](Fixture& f) { f.nodes[1].q = "0"; }, "", 0, ""},
      {"implied decimal with an exponent", [](Fixture& f) { f.nodes[1].head = "1E1"; }, "implied-decimal", 1,
       "type \"1.E1\" if 10 is meant"},
      {"blanks inside a number", [](Fixture& f) { f.nodes[1].head = "1 0."; }, "straddle", 1, "\"1 0.\" has blanks"},
      {"number across a field edge",
       [](Fixture& f) {
         f.nodes[1].ql = "       12.";  // 12.5 typed one column too far right: the 5 spills into BL
         f.nodes[1].bl = "5         ";
       },
       "implied-decimal straddle", 1, "columns 71-80"},
      {"comma in a fixed field", [](Fixture& f) { f.nodes[1].bl = "20.,"; }, "comma", 1, "a comma ends the field"},
      {"tab in a fixed field", [](Fixture& f) { f.nodes[1].bl = "\t20."; }, "tab read", 2, "error: a tab"},
      {"node of no element",
       [](Fixture& f) { f.nodes.push_back({10, 1, 0, "30.", "30.", "5."}); }, "unused-node", 1, "case.dat, record 22: warning: node 10 belongs to no element"},
      {"coincident nodes",
       [](Fixture& f) {
         // Node 10 at node 9's place takes its place in element 4.
         f.nodes.push_back({10, 1, 0, "20.", "20.", "5."});
         // Element 4 was the sole user of node 9, so after this change node 9 belongs to no
         // element. That is why unused-node is expected beside coincident-nodes.
         f.elements[3].c = 10;
       },
       "unused-node coincident-nodes", 1, "record 21: warning: node 9 belongs to no element"},
      {"small angle",
       [](Fixture& f) {
         // Element 4 becomes the two triangles 5-6-9 and 5-9-8, the first with its third corner near the edge 5-6.
         f.elements[3] = {4, 5, 6, 9, 9, 1};
         f.elements.push_back({5, 5, 9, 8, 8, 1});
         // Moves node 9 from (20, 20) to (20, 10.5). Seen from node 5 at (10, 10), the corners 6
         // and 9 are then 0.5 apart at a distance of 10, an angle of about 3 degrees.
         f.nodes[8].y = "10.5";
       },
       "small-angle", 1, "case.dat, record 8: warning: element 4 has an angle of"},
      {"stretched element",
       [](Fixture& f) {
         // Lifts the bottom row from y = 0 to 9.5, just under the row at 10. Elements 1 and 2
         // become 10 wide and 0.5 high, a ratio of 20, hence two findings of the same kind.
         for (int n : {0, 1, 2}) f.nodes[static_cast<std::size_t>(n)].y = "9.5";
       },
       "aspect-ratio aspect-ratio", 1, "case.dat, record 5: warning: element 1 has an aspect ratio of 20 (above 10)"},
      {"unused material",
       [](Fixture& f) { f.nummat = 2; }, "unused-material", 1, "material 2 is used by no element"},
      {"unused function",
       [](Fixture& f) {
         f.ivhead = 1;
         f.nvn = 2;
         f.nfp = 2;
         f.functions = {"       10.        0.       10.       10.", "       12.        0.       12.       10."};
         // Node 1 follows head function 1, so of the two functions written just function 2 is left
         // without a node.
         f.nodes[0].kode = 3;
         f.nodes[0].nobu = 1;
       },
       "unused-function", 1, "head function 2 is used by no node"},
      {"code without its function",
       [](Fixture& f) {
         // The same node as in the case before, but ivhead stays 0 and no functions are written,
         // so the reader itself refuses the record.
         f.nodes[0].kode = 3;
         f.nodes[0].nobu = 1;
       },
       "read", 2, "NODE RECORDS: case.dat, record 13, columns 11-15: node 1 with KODE 3 follows a head function, "
                  "but no head functions were read (IVHEAD = 0"},
      {"a failing mesh check", [](Fixture& f) { std::swap(f.elements[0].b, f.elements[0].d); }, "mesh-check", 2,
       "ERROR ELEMENT  AREA IS NEGATIVE"},
      // Elements of 100 m2, S = 0.001, T = 50: a diffusion time of 0.002 against steps of 1.
      {"central steps longer than the mesh's diffusion time", [](Fixture& f) { f.iprob = 2; }, "time-weighting", 1,
       "case.dat, record 5: warning: IMPLIC = 0 (central differences after the first step) with MAXIMUM TIME = 1 "
       "above 0.002, the diffusion time S A / T of element 1"},
      {"backward steps are damped", [](Fixture& f) {
         // Differs from the case before just in implic, which shows that the time-weighting
         // warning depends on it.
         f.iprob = 2;
         f.implic = 1;
       }, "", 0, ""},
      {"a field the reader refuses", [](Fixture& f) { f.nodes[1].x = "10.x"; }, "read", 2,
       "case.dat, record 14, columns 21-30 (E10.3): \"10.x\" is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps one case's edits out of the next.
    Fixture f;
    c.change(f);
    const LintReport r = run::lint_data(f.text(), "case.dat", scratch.path());
    EXPECT_EQ(kinds(r), c.kinds) << listing(r);
    EXPECT_EQ(r.status(), c.status);
    // front() of an empty vector is undefined. When a finding is lacking, the comparison of the
    // kinds has already reported it.
    if (!c.in_message.empty() && !r.findings.empty()) {
      EXPECT_NE(run::format_finding(r.findings.front(), "case.dat").find(c.in_message), std::string::npos)
          << listing(r);
    }
  }
}

TEST(Lint, OnTheExamplesAndReferenceRunsFlagsOnlyTheRingingStepsAndTheDeliberateImpliedDecimals) {
  const Scratch scratch;
  const fs::path source(KELDRON_SOURCE_DIR);
  // The Theis well rings with central steps (its tiny elements by the well, steps of 0.005 d), as
  // the run's own oscillation warning says; backward steps would miss Theis by more than 1 %.
  const std::string ringing = "time-weighting";
  for (const auto& entry : fs::directory_iterator(source / "examples")) {
    // Folders without a case.dat are passed over, and a new example that has one is linted without
    // a change here.
    if (!fs::exists(entry.path() / "case.dat")) continue;
    SCOPED_TRACE(entry.path().string());
    const LintReport r = run::lint_data(read_file(entry.path() / "case.dat"), "case.dat", scratch.path());
    EXPECT_EQ(kinds(r), entry.path().filename() == "pumping_well_polar" ? ringing : "") << listing(r);
  }
  for (const char* name : {"iprob0_newbc", "unconf_seep_isave1"}) {
    const fs::path data = source / "tests/e2e/reference" / name / "input/case.dat";
    const LintReport r = run::lint_data(read_file(data), "case.dat", scratch.path());
    // Steps of up to 2 on elements of diffusion time 0.125: the rule warns, though these heads settle.
    EXPECT_EQ(kinds(r), std::string(name) == "iprob0_newbc" ? ringing : "") << listing(r);
  }
  const LintReport r =
      run::lint_data(read_file(source / "tests/e2e/reference/mesh_polar/input/case.dat"), "case.dat", scratch.path());
  // Compares the whole listing, so the wording, the order and the column ranges of both lines are
  // fixed by this test. A third finding would fail it too.
  EXPECT_EQ(listing(r),
            "case.dat, record 10, columns 61-70 (E10.3): warning: \"1500\" has no decimal point and reads as 1.5 (its "
            "last 3 digits are decimals); type \"1500.\" if 1500 is meant [implied-decimal]\n"
            "case.dat, record 33, columns 51-60 (E10.3): warning: \"-500\" has no decimal point and reads as -0.5 (its "
            "last 3 digits are decimals); type \"-500.\" if -500 is meant [implied-decimal]\n");
  EXPECT_EQ(r.status(), 1);
}

TEST(Lint, TheToolPrintsOneLinePerFindingAndEndsWithItsStatus) {
  const Scratch scratch;
  const fs::path source(KELDRON_SOURCE_DIR);
  // Runs the tool through the shell and hands back its exit status, with its standard output and
  // error together in out. A tool ended by a signal gives -1, which matches none of the expected
  // statuses.
  auto run_tool = [&](const std::string& args, std::string& out) {
    // The cd lets the tool be given bare file names, so the messages start with "polar.dat" and
    // not a path. A file it left in its working directory would also land here and be counted at
    // the end.
    const std::string cmd = "cd '" + scratch.path().string() + "' && '" KELDRON_LINT_EXE "' " + args + " > out.txt 2>&1";
    const int s = std::system(cmd.c_str());
    out = read_file(fs::path(scratch.path()) / "out.txt");
    return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  };
  std::string out;
  fs::copy_file(source / "tests/e2e/reference/mesh_polar/input/case.dat", fs::path(scratch.path()) / "polar.dat");
  EXPECT_EQ(run_tool("polar.dat", out), 1);
  EXPECT_NE(out.find("polar.dat, record 33, columns 51-60 (E10.3): warning: \"-500\""), std::string::npos) << out;
  EXPECT_NE(out.find("polar.dat: 0 error(s), 2 warning(s)\n"), std::string::npos) << out;
  fs::copy_file(source / "examples/minimal/case.dat", fs::path(scratch.path()) / "minimal.dat");
  // With -q a file without findings prints nothing at all, not even the line of totals.
  EXPECT_EQ(run_tool("-q minimal.dat", out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(run_tool("none.dat", out), 2);
  EXPECT_EQ(out, "keldron-lint: cannot open none.dat\n");
  EXPECT_EQ(run_tool("--version", out), 0);
  // rfind with position 0 can match just at the start of the text, so this tests the prefix and
  // leaves the version number open.
  EXPECT_EQ(out.rfind("keldron-lint ", 0), 0u);
  // Nothing is left in the case directory: the readers' files go to a scratch folder of the tool.
  std::size_t files = 0;
  // Folders are counted as well as files, so a scratch folder left behind here would also raise
  // the count.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(scratch.path())) ++files;
  EXPECT_EQ(files, 3u);  // polar.dat, minimal.dat, out.txt
}

}  // namespace
}  // namespace keldron::test
