// keldron-mesh on Gmsh meshes: Thiem's well on a circular mesh of triangles and of quadrilaterals,
// the four .msh formats giving one data file, every example carried to .msh and back with the
// same heads, and the errors of the mapping file and of the model.
#include <gmsh.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "base/model.hpp"
#include "base/scratch.hpp"
#include "output/result_reader.hpp"
#include "run/check_input.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;

// Each test's files in a directory of its own.
class Dir : public base::ScratchDir {
 public:
  explicit Dir(const std::string& name) : base::ScratchDir("keldron-mesh-test-" + name) {}
  fs::path operator/(const std::string& f) const { return path() / f; }
};

// Binary mode keeps line ends as given, and the stream closes on return, so a tool started next
// reads the complete text.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

using Tool = ToolRun;

// File names in args are relative to dir: the tests pass "well.geo" and afterwards look for d /
// "case.dat".
Tool keldron_mesh(const fs::path& dir, const std::string& args) { return run_tool(dir, KELDRON_MESH_EXE, args); }

// The last name is the file from which the tests read the heads after a run.
const char* const WORK_LST = "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n";

using Heads = ResultHeads;

// ------------------------------------------------------------------ Thiem

// A confined aquifer of transmissibility 50 in a circle of radius 1000 at head 100, a well pumping
// 500 at its centre; the mesh is fine at the well and coarse at the rim.
const char* const WELL_GEO = R"(R = 1000; lc_out = 100; lc_in = 5;
Point(1) = {0, 0, 0, lc_in};
Point(2) = {R, 0, 0, lc_out}; Point(3) = {0, R, 0, lc_out}; Point(4) = {-R, 0, 0, lc_out}; Point(5) = {0, -R, 0, lc_out};
Circle(1) = {2, 1, 3}; Circle(2) = {3, 1, 4}; Circle(3) = {4, 1, 5}; Circle(4) = {5, 1, 2};
Curve Loop(1) = {1, 2, 3, 4};
Plane Surface(1) = {1};
Point{1} In Surface{1};
Physical Surface("Aquifer") = {1};
Physical Curve("Outer") = {1, 2, 3, 4};
Physical Point("Well") = {1};
)";

// The raw string opens directly with the title, so no empty line comes before it. The blanks
// within the lines are part of the text handed to the tool.
const char* const WELL_TEMPLATE = R"(THIEM: ONE WELL IN A CIRCULAR CONFINED AQUIFER
         3         1   20    0         1    1    0    0    0        0.
    1    0    1    0 0  0        0.    0
    0    0    0    0   -1    0    0    0    0    0    0    0    0    0
         1         1         2         3         0         1       1.0    0
       1.0       1.0       1.0       1.0     0.001        0.    1.E-12
    1
        0.        0.      10.0       5.0
        0.        0.      10.0     0.001
         1    1    0        0.        0.      100.        0.        0.       50.
         2    1    0       10.        0.      100.        0.        0.       50.
         3    0    0        0.       10.      100.        0.        0.       50.
)";

const char* const WELL_MAP = R"(template = "base.dat"
[nodes]
head = 100.0
bl = 50.0          # below the heads: the aquifer stays confined
[group.Aquifer]
material = 1
[group.Outer]
head = 100.0
[group.Well]
discharge = -500.0
)";

// The map names its template "base.dat", so the second file must keep exactly that name.
void write_well_case(const Dir& d) {
  write_file(d / "well.geo", WELL_GEO);
  write_file(d / "base.dat", WELL_TEMPLATE);
  write_file(d / "map.toml", WELL_MAP);
}

TEST(KeldronMesh, ACircularMeshWithACentralWellReproducesThiem) {
  const Dir d("thiem");
  write_well_case(d);
  // These repeat the radius, rim head and discharge written in WELL_GEO and WELL_MAP, so the two
  // places must change together. Nodes closer than r_min are left out, since the logarithm grows
  // without bound towards the well at r = 0.
  const double T = 50.0, Q = -500.0, R = 1000.0, H0 = 100.0, r_min = 20.0;
  // This gives 500 / (2 pi 50) * ln(1000 / 20) = 1.59 * 3.91, about 6.23, so the tolerance of 1.5
  // % is about 0.093.
  const double drawdown_at_r_min = -Q / (2 * std::numbers::pi * T) * std::log(R / r_min);
  for (const bool quads : {false, true}) {
    SCOPED_TRACE(quads ? "quadrilaterals" : "triangles");
    const Tool t = keldron_mesh(d.path(), std::string("well.geo --map map.toml -o case.dat") + (quads ? " --recombine" : ""));
    ASSERT_EQ(t.status, 0) << t.err;
    // The tool's own count must show none of the other element shape, so each pass tests a mesh of
    // one shape.
    EXPECT_NE(t.out.find(quads ? "(0 triangles" : ", 0 quadrilaterals"), std::string::npos) << t.out;
    // The node the well became, and its row in groups.csv.
    const auto at = t.out.find("  point Well: node ");
    ASSERT_NE(at, std::string::npos) << t.out;
    // 19 is the length of the text searched for above; the node number runs from there to the end
    // of the line.
    const std::string node = t.out.substr(at + 19, t.out.find('\n', at) - at - 19);
    EXPECT_NE(read_file(d / "groups.csv").find("\nWell,point," + node + "\n"), std::string::npos);
    const CaseResult r = run_case({{"WORK.LST", WORK_LST}, {"case.dat", read_file(d / "case.dat")}});
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    const Heads h = heads_of(r.dir / "RESULT.BIN");
    ASSERT_EQ(h.outputs.size(), 1u);
    double worst = 0.0;
    std::size_t compared = 0;
    for (std::size_t i = 0; i < h.x.size(); ++i) {
      const double rr = std::hypot(h.x[i], h.y[i]);
      if (rr < r_min) continue;
      // Q is negative for pumping, so the second term lowers the head: about 100 - 6.23 = 93.77 at
      // radius 20, and exactly 100 at the rim.
      const double thiem = H0 + Q / (2 * std::numbers::pi * T) * std::log(R / rr);
      worst = std::max(worst, std::abs(h.outputs[0][i] - thiem));
      ++compared;
    }
    // Without this count, a mesh with no node beyond r_min would leave worst at 0 and pass.
    EXPECT_GT(compared, 500u);
    // Within 1.5 % of the drawdown at 20 m, four well-element sizes from the well (measured: 0.7 % with
    // triangles, 0.8 % with quadrilaterals).
    EXPECT_LT(worst, 0.015 * drawdown_at_r_min);
  }
}

TEST(KeldronMesh, TheFourMshFormatsGiveOneDataFile) {
  const Dir d("formats");
  write_well_case(d);
  // The last argument keeps Gmsh from reading configuration files, so a user's own settings cannot
  // alter the mesh.
  gmsh::initialize(0, nullptr, false);
  gmsh::option::setNumber("General.Terminal", 0);
  gmsh::open((d / "well.geo").string());
  // The mesh is generated once and written four times, so a difference between the data files can
  // come from the format but not from the meshing.
  gmsh::model::mesh::generate(2);
  // Each entry holds the format version, the binary flag and the file name.
  const std::vector<std::tuple<double, int, std::string>> formats = {
      {2.2, 0, "v22.msh"}, {2.2, 1, "v22b.msh"}, {4.1, 0, "v41.msh"}, {4.1, 1, "v41b.msh"}};
  for (const auto& [version, binary, name] : formats) {
    gmsh::option::setNumber("Mesh.MshFileVersion", version);
    gmsh::option::setNumber("Mesh.Binary", binary);
    gmsh::write((d / name).string());
  }
  gmsh::finalize();
  std::string first;
  for (const auto& [version, binary, name] : formats) {
    SCOPED_TRACE(name);
    const Tool t = keldron_mesh(d.path(), name + " --map map.toml -o " + name + ".dat");
    ASSERT_EQ(t.status, 0) << t.err;
    const std::string data = read_file(d / (name + ".dat"));
    // The first data file becomes the reference for the other three; its comparison with itself
    // passes trivially.
    if (first.empty()) first = data;
    EXPECT_EQ(data, first);
  }
  // Four empty or nearly empty files would also be equal, so the size is checked as well.
  EXPECT_GT(first.size(), 10000u);
}

TEST(KeldronMesh, ErrorsNameTheFileTheGroupOrTheEntity) {
  const Dir d("errors");
  write_well_case(d);
  struct Case {
    const char* name;
    std::string geo, map, args, message;
  };
  std::string loose_well = WELL_GEO;
  // 23 is the length of the statement removed. Without it the well point still exists in the
  // geometry, but the surface mesh is not made to pass through it.
  loose_well.replace(loose_well.find("Point{1} In Surface{1};"), 23, "");
  // Each case supplies both the geometry and the map, so the damage done by one does not carry
  // over to the next. The message is a part of the expected error text, not all of it.
  const std::vector<Case> cases = {
      {"a point well that is no mesh node", loose_well, WELL_MAP, "",
       "physical point 'Well' (entity 1): its node at (0, 0) is not a node of any element; embed the point"},
      {"an unknown key", WELL_GEO, std::string(WELL_MAP) + "stage = 3\n", "",
       "map.toml, line 11: unknown key 'stage' in [group.Well]"},
      {"a mistyped value", WELL_GEO, std::string(WELL_MAP).replace(std::string(WELL_MAP).find("material = 1"), 12,
                                                                   "material = \"one\""),
       "", "map.toml, line 6: 'material' must be a whole number"},
      {"a TOML syntax error", WELL_GEO, "template = \n", "", "map.toml, line 1, column"},
#ifdef KELDRON_HAVE_GDAL
      {"a raster that is not there", WELL_GEO, WELL_MAP, "--levels bl=nothing.tif", "nothing.tif: not a raster GDAL reads"},
#else
      {"levels without GDAL", WELL_GEO, WELL_MAP, "--levels bl=nothing.tif", "levels from rasters need GDAL"},
#endif
      {"a bad --levels key", WELL_GEO, WELL_MAP, "--levels top=x.tif", "--levels top=x.tif: expected bl=RASTER"},
      {"a model Gmsh refuses", "Point(1) = {0, 0;\n", WELL_MAP, "", "keldron-mesh: well.geo: Error: 'well.geo', line 1"},
      {"second-order elements", std::string(WELL_GEO) + "Mesh.ElementOrder = 2;\n", WELL_MAP, "",
       "physical surface 'Aquifer', surface 1: elements of type Triangle 6; only linear triangles and quadrilaterals"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(d / "well.geo", c.geo);
    write_file(d / "map.toml", c.map);
    const Tool t = keldron_mesh(d.path(), "well.geo --map map.toml -o case.dat " + c.args);
    EXPECT_EQ(t.status, 2);
    EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
  }
  // The intact map is in place here, so the missing mesh file is the one thing wrong.
  write_file(d / "map.toml", WELL_MAP);
  const Tool missing = keldron_mesh(d.path(), "nothing.msh --map map.toml -o case.dat");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("nothing.msh: no such file"), std::string::npos) << missing.err;
  // Help counts as success: it returns 0 and goes to the standard output, where the errors above
  // go to the error stream.
  const Tool help = keldron_mesh(d.path(), "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--levels"), std::string::npos);
}

TEST(KeldronMesh, AGeoIsScannedTimedAndItsSizesCheckedBeforeAndWhileGmshRunsIt) {
  const Dir d("guard");
  write_well_case(d);
  std::string negative = WELL_GEO;
  // 12 is the length of "lc_out = 100". The rim points 2 to 5 all take this size, and the expected
  // message names point 2.
  negative.replace(negative.find("lc_out = 100"), 12, "lc_out = -100");
  const struct {
    const char* name;
    std::string geo, args, message;
  } cases[] = {
      {"a shell command", std::string(WELL_GEO) + "System \"touch PWNED\";\n", "",
       "keldron-mesh: well.geo, line 11: System runs a command"},
      {"a loop without end", std::string(WELL_GEO) + "For i In {1:1e12}\nEndFor\n", "--max-seconds 1",
       "keldron-mesh: well.geo: stopped after 1 s (--max-seconds 1)"},
      {"a negative mesh size", negative, "", "well.geo: point 2 at (1000, 0) has the mesh size -100"},
      {"a negative size factor", WELL_GEO, "--size-factor -1", "--size-factor: a finite number above 0 is expected"},
      {"a size factor nan", WELL_GEO, "--size-factor nan", "--size-factor: a finite number above 0 is expected"},
      {"a time limit of 0", WELL_GEO, "--max-seconds 0", "--max-seconds: a finite number above 0 is expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(d / "well.geo", c.geo);
    const Tool t = keldron_mesh(d.path(), "well.geo --map map.toml -o case.dat " + c.args);
    EXPECT_EQ(t.status, 2) << t.err;
    EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
    // A refused run must leave no data file, and the missing PWNED shows that the shell command
    // was not carried out. The cases share one directory, so a file left by an earlier case would
    // fail the later ones too.
    EXPECT_FALSE(fs::exists(d / "case.dat"));
    EXPECT_FALSE(fs::exists(d / "PWNED"));
  }
  // A count no memory holds is refused before Gmsh allocates for it.
  write_file(d / "big.msh", "$MeshFormat\n4.1 0 8\n$EndMeshFormat\n$Nodes\n1 2000000000 1 2000000000\n");
  // The file ends right after its node counts, so the refusal has to rest on the announced number
  // alone. The 400 GB in the message come to 200 bytes for each of the 2000000000 nodes.
  const Tool big = keldron_mesh(d.path(), "big.msh --map map.toml -o case.dat");
  EXPECT_EQ(big.status, 2);
  EXPECT_NE(big.err.find("keldron-mesh: big.msh, $Nodes: a count of 2000000000 would need 400.0 GB, more than the"),
            std::string::npos)
      << big.err;
}

// ------------------------------------------------------------------ round trip

// What the program read from a data file, node and element by node and element.
struct Model {
  // The vectors count from 0, so node n is at index n - 1, while the entries of IX remain node
  // numbers counting from 1. The element vectors run in parallel in the same way.
  std::int32_t NUMNP = 0, NUMEL = 0;
  std::vector<double> X, Y, HEAD, Q, QL, BL, EPAR;
  std::vector<std::int32_t> KODE, NOBU, MAT, INFN;
  std::vector<std::array<std::int32_t, 4>> IX;
  std::vector<int> corners;
};

// The values are copied inside a hook while the input check runs, so they are those held at that
// moment. The hook fills md by reference, which works because md outlives the check. If the hook
// is never reached, NUMNP stays 0, and the caller tests for that.
Model read_model(const std::string& data, const fs::path& scratch) {
  Model md;
  run::InputCheckHooks hooks;
  hooks.before_newbc = [&](const base::Run& r) {
    const base::Model& m = r.m;
    md.NUMNP = r.ctl.NUMNP;
    md.NUMEL = r.ctl.NUMEL;
    // The program's arrays count from 1, hence the loop bounds; push_back turns that into indices
    // from 0.
    for (std::int32_t n = 1; n <= md.NUMNP; ++n) {
      md.X.push_back(m.X(n));
      md.Y.push_back(m.Y(n));
      md.HEAD.push_back(m.HEAD(n));
      md.Q.push_back(m.Q(n));
      md.QL.push_back(m.QL(n));
      md.BL.push_back(m.BL(n));
      md.KODE.push_back(m.KODE(n));
      md.NOBU.push_back(m.NOBU(n));
    }
    for (std::int32_t e = 1; e <= md.NUMEL; ++e) {
      md.IX.push_back({m.IX(e, 1), m.IX(e, 2), m.IX(e, 3), m.IX(e, 4)});
      md.corners.push_back(base::corners(m, e));
      md.MAT.push_back(m.MAT(e));
      md.EPAR.push_back(m.EPAR(e));
      md.INFN.push_back(m.INFN(e));
    }
  };
  const run::InputCheck r = run::check_input_in_memory(WORK_LST, data, scratch.string(), std::nullopt, hooks);
  EXPECT_TRUE(r.end == run::InputCheck::End::Analysis || r.end == run::InputCheck::End::Normal) << r.message;
  return md;
}

std::string g17(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The model as a Gmsh mesh: one physical surface per (material, factor, function) and one
// physical point group per set of equal node values; and the mapping file that says so.
std::string export_msh(const Model& md, const fs::path& msh, bool binary) {
  gmsh::initialize(0, nullptr, false);
  gmsh::option::setNumber("General.Terminal", 0);
  gmsh::model::add("example");
  // Elements share a surface when all three values are exactly equal, the factor included. The
  // lists hold element indices from 0.
  std::map<std::tuple<std::int32_t, double, std::int32_t>, std::vector<std::int32_t>> surfaces;
  for (std::int32_t e = 0; e < md.NUMEL; ++e)
    surfaces[{md.MAT[static_cast<std::size_t>(e)], md.EPAR[static_cast<std::size_t>(e)],
              md.INFN[static_cast<std::size_t>(e)]}]
        .push_back(e);
  std::string map = "template = \"case.dat\"\n";
  bool first = true;
  int k = 0;
  for (const auto& [key, elements] : surfaces) {
    const int s = gmsh::model::addDiscreteEntity(2);
    // All nodes go in once, with the first surface. Node tags are valid for the whole mesh, so
    // elements of later surfaces can refer to them, and adding the nodes again would duplicate
    // tags.
    if (first) {
      std::vector<std::size_t> tags;
      std::vector<double> xyz;
      for (std::int32_t n = 0; n < md.NUMNP; ++n) {
        // The tag equals the program's node number, which lets the entries of IX serve directly as
        // Gmsh node tags below.
        tags.push_back(static_cast<std::size_t>(n + 1));
        xyz.insert(xyz.end(), {md.X[static_cast<std::size_t>(n)], md.Y[static_cast<std::size_t>(n)], 0.0});
      }
      gmsh::model::mesh::addNodes(2, s, tags, xyz);
      first = false;
    }
    std::vector<std::size_t> tri, quad;
    for (std::int32_t e : elements) {
      const auto& ix = md.IX[static_cast<std::size_t>(e)];
      const int nc = md.corners[static_cast<std::size_t>(e)];
      // Just the first nc entries of IX are taken, so a triangle's fourth entry does not reach the
      // mesh.
      for (int j = 0; j < nc; ++j) (nc == 3 ? tri : quad).push_back(static_cast<std::size_t>(ix[static_cast<std::size_t>(j)]));
    }
    // Gmsh numbers its element types: 2 is the three-node triangle, 3 the four-node quadrilateral,
    // and 15, used further down, the single point. The empty tag list leaves the numbering of the
    // elements to Gmsh.
    if (!tri.empty()) gmsh::model::mesh::addElementsByType(s, 2, {}, tri);
    if (!quad.empty()) gmsh::model::mesh::addElementsByType(s, 3, {}, quad);
    // The physical name and the table heading in the map must be the same text, as that is what
    // ties the values to the elements.
    const std::string name = "s" + std::to_string(++k);
    gmsh::model::setPhysicalName(2, gmsh::model::addPhysicalGroup(2, {s}), name);
    map += "[group." + name + "]\nmaterial = " + std::to_string(std::get<0>(key)) +
           "\ninfiltration_factor = " + g17(std::get<1>(key)) +
           "\ninfiltration_function = " + std::to_string(std::get<2>(key)) + "\n";
  }
  // Every node falls into exactly one group, so the map states the values of all nodes and none is
  // left to a default. A hundred nodes with the same six values need one group between them.
  std::map<std::tuple<std::int32_t, std::int32_t, double, double, double, double>, std::vector<std::size_t>> points;
  for (std::int32_t n = 0; n < md.NUMNP; ++n) {
    const auto i = static_cast<std::size_t>(n);
    points[{md.KODE[i], md.NOBU[i], md.HEAD[i], md.Q[i], md.QL[i], md.BL[i]}].push_back(i + 1);
  }
  // The count starts again, and the prefix "p" in place of "s" keeps the names apart from those of
  // the surfaces.
  k = 0;
  for (const auto& [key, nodes] : points) {
    const int p = gmsh::model::addDiscreteEntity(0);
    // The one-node elements refer to the tags added with the first surface; the point entity gets
    // no nodes of its own.
    gmsh::model::mesh::addElementsByType(p, 15, {}, nodes);
    const std::string name = "p" + std::to_string(++k);
    gmsh::model::setPhysicalName(0, gmsh::model::addPhysicalGroup(0, {p}), name);
    // The names are bound by position, so their order must follow the key built above: code,
    // function, head, discharge, ql, bl.
    const auto& [kode, nobu, head, q, ql, bl] = key;
    map += "[group." + name + "]\ncode = " + std::to_string(kode) + "\nfunction = " + std::to_string(nobu) +
           "\nstart_head = " + g17(head) + "\ndischarge = " + g17(q) + "\nql = " + g17(ql) + "\nbl = " + g17(bl) + "\n";
  }
  gmsh::option::setNumber("Mesh.MshFileVersion", 4.1);
  gmsh::option::setNumber("Mesh.Binary", binary ? 1 : 0);
  gmsh::write(msh.string());
  gmsh::finalize();
  return map;
}

TEST(KeldronMesh, EveryExampleGoesToMshAndBackWithTheSameHeads) {
  const fs::path examples = fs::path(KELDRON_SOURCE_DIR) / "examples";
  std::size_t cases = 0;
  // Flipped after each example, so that both forms of the format are used. The order of directory
  // entries is not specified, so which example gets which form is not fixed.
  bool binary = false;
  for (const auto& entry : fs::directory_iterator(examples)) {
    if (!fs::exists(entry.path() / "case.dat")) continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const Dir d("roundtrip-" + name);
    const std::string data = read_file(entry.path() / "case.dat");
    // The exported map names "case.dat" as its template, so the original data file must stand
    // beside it under that name.
    write_file(d / "case.dat", data);
    const Model md = read_model(data, d.path());
    ASSERT_GT(md.NUMNP, 0);
    // One call does both halves: it writes the mesh file and returns the text of the map that goes
    // with it.
    write_file(d / "map.toml", export_msh(md, d / "mesh.msh", binary));
    binary = !binary;
    const Tool t = keldron_mesh(d.path(), "mesh.msh --map map.toml -o back.dat");
    ASSERT_EQ(t.status, 0) << t.err;

    const CaseResult original = run_case_dir(entry.path());
    const CaseResult back = run_case({{"WORK.LST", read_file(entry.path() / "WORK.LST")},
                                      {"case.dat", read_file(d / "back.dat")}});
    // The two runs have to end alike, whatever the status is; the checks below then demand the
    // same number of nodes and outputs, and at least one output.
    ASSERT_EQ(original.exit_status, back.exit_status) << back.stderr_text;
    const Heads a = heads_of(original.dir / "RESULT.BIN"), b = heads_of(back.dir / "RESULT.BIN");
    ASSERT_EQ(a.x.size(), b.x.size());
    ASSERT_EQ(a.outputs.size(), b.outputs.size());
    ASSERT_GT(a.outputs.size(), 0u);
    // Node order differs: nodes are matched by their coordinates (written to ten columns).
    std::vector<std::size_t> by_x(b.x.size());
    // Indices are sorted and not the coordinates, so that x, y and the heads of a node stay
    // together.
    for (std::size_t i = 0; i < by_x.size(); ++i) by_x[i] = i;
    std::sort(by_x.begin(), by_x.end(), [&](std::size_t p, std::size_t q) { return b.x[p] < b.x[q]; });
    double extent = 1.0;
    // The largest coordinate in absolute value, but at least 1, sets the scale: an extent of 1000
    // gives a tolerance of 0.001.
    for (std::size_t i = 0; i < a.x.size(); ++i) extent = std::max({extent, std::abs(a.x[i]), std::abs(a.y[i])});
    // Node records keep a blank between fields: nine columns hold a coordinate to about 3e-7 of
    // the extent.
    const double tol = extent * 1e-6;
    double worst = 0.0;
    for (std::size_t i = 0; i < a.x.size(); ++i) {
      // The search jumps to the first node with x no smaller than a.x - tol, and the loop goes on
      // while x is within a.x + tol, comparing y on the way. Sorting by x therefore spares a scan
      // of all nodes for each one.
      auto it = std::lower_bound(by_x.begin(), by_x.end(), a.x[i] - tol,
                                 [&](std::size_t p, double v) { return b.x[p] < v; });
      // The size is no valid index and so stands for "not found", which the assertion below turns
      // into a lost node. If several nodes lie within the tolerance, the last one is taken.
      std::size_t match = b.x.size();
      for (; it != by_x.end() && b.x[*it] <= a.x[i] + tol; ++it)
        if (std::abs(b.y[*it] - a.y[i]) <= tol) match = *it;
      ASSERT_LT(match, b.x.size()) << "node " << i + 1 << " at (" << a.x[i] << ", " << a.y[i] << ") is lost";
      for (std::size_t o = 0; o < a.outputs.size(); ++o)
        worst = std::max(worst, std::abs(a.outputs[o][i] - b.outputs[o][match]));
    }
    // The solver stops on a relative change; the numbering and the values written to nine columns
    // (a blank before each) move the heads within that.
    EXPECT_LT(worst, 2e-5) << name;  // measured: at most 5e-6 (valley_unconfined, its ground levels)
    ++cases;
  }
  // Keeps the test from passing when the examples folder is nearly empty or its data files have
  // other names.
  EXPECT_GE(cases, 5u);
}

}  // namespace
}  // namespace keldron::test
