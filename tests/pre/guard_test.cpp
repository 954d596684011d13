// What keeps a .geo file or a mesh from doing harm before and while Gmsh reads it: the scan of the
// .geo text, the child process with its time limit, and the row check. None needs Gmsh.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/scratch.hpp"
#include "pre/geo_scan.hpp"
#include "pre/isolated.hpp"
#include "pre/mesh.hpp"

namespace keldron::pre {
namespace {

namespace fs = std::filesystem;

// Turns the outcome of f into one string, so that a test can compare both cases alike: the text of
// what() when f throws a std::exception, "" when f returns. An exception of another type passes
// through and fails the test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(GeoScan, CommandsAndFilesOutsideTheModelAreRefusedWithTheirLine) {
  const base::ScratchDir d("keldron-geo-scan");
  fs::create_directories(d.path() / "model" / "parts");
  std::ofstream(d.path() / "outside.geo") << "Point(9) = {0, 0, 0};\n";
  std::ofstream(d.path() / "model" / "parts" / "inner.geo") << "Point(8) = {1, 0, 0};\n";
  std::ofstream(d.path() / "model" / "parts" / "evil.geo") << "\n\nShell \"rm -rf /\";\n";
  // The link lies inside the model folder but its target does not, so a check of the name alone
  // would accept it. The refusal depends on where the link leads.
  fs::create_symlink(d.path() / "outside.geo", d.path() / "model" / "link.geo");
  const fs::path folder = d.path() / "model";
  const struct {
    const char* name;
    std::string text, refusal;  // "" when accepted
  } cases[] = {
      {"plain geometry", "lc = 1;\nPoint(1) = {0, 0, 0, lc};\n", ""},
      {"System", "Point(1) = {0, 0, 0};\nSystem \"touch PWNED\";\n", "m.geo, line 2: System runs a command"},
      {"SystemCall", "SystemCall \"x\";", "line 1: SystemCall runs a command"},
      {"NonBlockingSystemCall", "\n\nNonBlockingSystemCall \"x\";", "line 3: NonBlockingSystemCall runs a command"},
      {"Shell", "Shell \"x\";", "line 1: Shell runs a command"},
      {"OnelabRun", "OnelabRun(\"x\", \"y\");", "line 1: OnelabRun runs a command"},
      {"words in comments and strings", "// System \"x\";\n/* Shell\n \"y\" */ Printf(\"System\");\n", ""},
      {"a comment spanning lines", "/*\n\n*/ System \"x\";", "line 3: System runs a command"},
      {"an include inside the folder", "Include \"parts/inner.geo\";", ""},
      {"an include of ..", "Include \"../outside.geo\";", "line 1: Include \"../outside.geo\" names a file outside"},
      {"an absolute include", "Include \"/etc/passwd\";", "Include \"/etc/passwd\" names a file outside"},
      {"a link leading out", "Include \"link.geo\";", "Include \"link.geo\" names a file outside"},
      {"a name made at run time", "Include StrCat(\"../\", \"x.geo\");", "Include of a file named at run time"},
      {"an included file is scanned", "Include \"parts/evil.geo\";", "parts/evil.geo, line 3: Shell runs a command"},
      {"a merge outside", "Merge \"../mesh.msh\";", "Merge \"../mesh.msh\" names a file outside"},
      {"a save outside", "Save \"/tmp/x.msh\";", "Save \"/tmp/x.msh\" names a file outside"},
      {"a save inside", "Save \"x.msh\";", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // scan_geo opens the file. Opening it also discards the text of the case before.
    std::ofstream(folder / "m.geo") << c.text;
    const std::string got = refusal([&] { scan_geo(folder / "m.geo"); });
    // Acceptance needs a branch of its own: find("") succeeds at position 0 of every string, so an
    // unexpected refusal would pass the search below.
    if (c.refusal.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_NE(got.find(c.refusal), std::string::npos) << got;
  }
}

TEST(Isolated, TheChildsAnswerItsErrorItsCrashAndItsTimeLimit) {
  // The answer holds a zero byte, so its length is given: 4 + 1 + 5 = 10 bytes. Without it the
  // string would end after "mesh", and a transfer that stops at the zero would go unnoticed.
  EXPECT_EQ(run_isolated([] { return std::string("mesh\0bytes", 10); }, 10, "m.geo"), std::string("mesh\0bytes", 10));
  // An exception thrown in the child reaches the caller as an exception with the same text; the
  // comparison is exact, so no prefix may be added.
  EXPECT_EQ(refusal([] { run_isolated([]() -> std::string { throw std::runtime_error("m.geo: bad point"); }, 10, "m.geo"); }),
            "m.geo: bad point");
  // std::abort raises a signal instead of throwing, so there is no error text to hand over; the
  // message must come from how the child ended.
  EXPECT_NE(refusal([] { run_isolated([]() -> std::string { std::abort(); }, 10, "m.geo"); })
                .find("m.geo: the mesh generator ended with Aborted (signal 6)"),
            std::string::npos);
  const std::string late = refusal([] {
    run_isolated([]() -> std::string {
      // pause() returns after a signal handler has run; the loop then waits again. The child thus
      // never answers and uses no processor time until the limit of 0.3 s stops it.
      for (;;) ::pause();
    }, 0.3, "m.geo");
  });
  EXPECT_NE(late.find("m.geo: stopped after 0.3 s (--max-seconds 0.3)"), std::string::npos) << late;
}

TEST(MeshChecks, ARowOfMoreThan300TermsIsRefusedAndAMeshTravelsWhole) {
  // A fan of triangles around node 0: node 0 shares elements with every rim node.
  auto fan = [](std::size_t rim) {
    Mesh m;
    m.x.push_back(0.0), m.y.push_back(0.0);
    for (std::size_t k = 0; k < rim; ++k) m.x.push_back(double(k)), m.y.push_back(1.0);
    // With rim nodes numbered 1 to rim there are rim - 1 triangles, and node 0 has rim neighbours.
    for (std::size_t k = 1; k < rim; ++k) {
      Mesh::Element e;
      // A triangle is stored as four corners with the third repeated: k = 1 gives 0, 1, 2, 2.
      e.v = {0, k, k + 1, k + 1};
      m.elements.push_back(e);
    }
    m.groups.push_back({"Aquifer", 2, {1}, {}});
    m.groups.push_back({"Well", 0, {7}, {0}});
    return m;
  };
  // The two calls sit on either side of the limit: 299 neighbours and the node itself make 300
  // terms, which is accepted; 300 neighbours make 301, which is refused.
  EXPECT_EQ(refusal([&] { check_row_terms(fan(299), "m.msh"); }), "");
  EXPECT_EQ(refusal([&] { check_row_terms(fan(300), "m.msh"); }),
            "m.msh: the node at (0, 0) shares elements with 300 nodes; a node may have at most 299 neighbours (a "
            "matrix row of 300 terms): make the mesh coarser there or spread its sizes");

  Mesh m = fan(5);
  m.embedded = {3, 1};
  m.curve_edges["River"] = {{{1, 2}}, {{2, 3}}};
  const Mesh back = unpack_mesh(pack_mesh(m));
  EXPECT_EQ(back.x, m.x);
  EXPECT_EQ(back.y, m.y);
  EXPECT_EQ(back.embedded, m.embedded);
  EXPECT_EQ(back.curve_edges, m.curve_edges);
  // ASSERT rather than EXPECT, because the next line indexes the vector. fan(5) has four elements,
  // so index 3 is the last one: 0, 4, 5, 5.
  ASSERT_EQ(back.elements.size(), m.elements.size());
  EXPECT_EQ(back.elements[3].v, m.elements[3].v);
  ASSERT_EQ(back.groups.size(), 2u);
  EXPECT_EQ(back.groups[1].name, "Well");
  EXPECT_EQ(back.groups[1].nodes, m.groups[1].nodes);
  // An answer cut to its first 40 bytes must throw, not come back as a partial mesh.
  EXPECT_THROW(unpack_mesh(pack_mesh(m).substr(0, 40)), std::runtime_error);
}

}  // namespace
}  // namespace keldron::pre
