// keldron-model on whole projects: analytic heads with the wells given by coordinates, the
// examples made as projects against their hand-made data files, scenarios in folders of their
// own, the period of a steady+transient study, and the tutorial of examples/study as it stands.
#ifdef KELDRON_MODEL_EXE
#include <gmsh.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "base/model.hpp"
#include "base/scratch.hpp"
#include "output/result_reader.hpp"
#include "run/check_input.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;

class Dir : public base::ScratchDir {
 public:
  explicit Dir(const std::string& name) : base::ScratchDir("keldron-model-test-" + name) {}
  fs::path operator/(const std::string& f) const { return path() / f; }
};

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

using Tool = ToolRun;

Tool keldron_model(const fs::path& dir, const std::string& args) { return run_tool(dir, KELDRON_MODEL_EXE, args); }

using Heads = ResultHeads;

// The largest head difference over every output, nodes matched by their coordinates.
double worst_difference(const Heads& a, const Heads& b, double tol) {
  EXPECT_EQ(a.x.size(), b.x.size());
  EXPECT_EQ(a.outputs.size(), b.outputs.size());
  if (a.x.size() != b.x.size() || a.outputs.size() != b.outputs.size()) return 1e300;
  double worst = 0.0;
  for (std::size_t i = 0; i < a.x.size(); ++i) {
    std::size_t match = b.x.size();
    for (std::size_t j = 0; j < b.x.size(); ++j)
      if (std::abs(a.x[i] - b.x[j]) <= tol && std::abs(a.y[i] - b.y[j]) <= tol) match = j;
    if (match == b.x.size()) {
      ADD_FAILURE() << "node " << i + 1 << " at (" << a.x[i] << ", " << a.y[i] << ") is lost";
      return 1e300;
    }
    for (std::size_t o = 0; o < a.outputs.size(); ++o)
      worst = std::max(worst, std::abs(a.outputs[o][i] - b.outputs[o][match]));
  }
  return worst;
}

// A line of a CSV file that begins with `prefix`, or "".
std::string row(const std::string& csv, const std::string& prefix) {
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return line;
  return "";
}

// ------------------------------------------------------------------ Thiem

// A confined aquifer of transmissibility 50 in a circle of radius 1000 held at 100, a well
// pumping 500, given by its coordinates only.
const char* const CIRCLE_GEO = R"(R = 1000; lc_out = 100;
Point(1) = {0, 0, 0, 5};
Point(2) = {R, 0, 0, lc_out}; Point(3) = {0, R, 0, lc_out}; Point(4) = {-R, 0, 0, lc_out}; Point(5) = {0, -R, 0, lc_out};
Circle(1) = {2, 1, 3}; Circle(2) = {3, 1, 4}; Circle(3) = {4, 1, 5}; Circle(4) = {5, 1, 2};
Curve Loop(1) = {1, 2, 3, 4};
Plane Surface(1) = {1};
Physical Surface("Aquifer") = {1};
Physical Curve("Outer") = {1, 2, 3, 4};
)";

std::string thiem_project(const std::string& mesh, double x, double y) {
  return "name = \"thiem\"\nmesh = \"" + mesh + "\"\n" + R"([run]
solver = "pcg"
tolerance = 1e-12
[nodes]
head = 100
bl = 50
[materials.Sand]
layers = [ { width = 10, permeability = 5, storage = 0.001 } ]
[zones.Aquifer]
material = "Sand"
[boundaries.Outer]
head = 100
[wells.P1]
x = )" + std::to_string(x) + "\ny = " + std::to_string(y) + "\nrate = -500\nsize = 5\n";
}

void check_thiem(const fs::path& result, double xw, double yw) {
  const double T = 50.0, Q = -500.0, R = 1000.0, H0 = 100.0, r_min = 20.0;
  const Heads h = heads_of(result);
  ASSERT_EQ(h.outputs.size(), 1u);
  double worst = 0.0;
  std::size_t compared = 0;
  for (std::size_t i = 0; i < h.x.size(); ++i) {
    const double r = std::hypot(h.x[i] - xw, h.y[i] - yw);
    if (r < r_min || std::hypot(h.x[i], h.y[i]) > R - 1) continue;
    worst = std::max(worst, std::abs(h.outputs[0][i] - (H0 + Q / (2 * std::numbers::pi * T) * std::log(R / r))));
    ++compared;
  }
  EXPECT_GT(compared, 300u);
  // Within 1.5 % of the drawdown at 20 m (as keldron-mesh's Thiem case).
  EXPECT_LT(worst, 0.015 * -Q / (2 * std::numbers::pi * T) * std::log(R / r_min));
}

TEST(KeldronModel, AWellByItsCoordinatesReproducesThiem) {
  const Dir d("thiem");
  write_file(d / "well.geo", CIRCLE_GEO);
  write_file(d / "thiem.toml", thiem_project("well.geo", 0.0, 0.0));
  const Tool t = keldron_model(d.path(), "run thiem.toml");
  ASSERT_EQ(t.status, 0) << t.err;
  const fs::path run = d / "runs/thiem";
  check_thiem(run / "RESULT.BIN", 0.0, 0.0);
  // Embedded in the model before meshing: a node exactly at the well.
  const std::string wells = read_file(run / "wells.csv");
  const std::string p1 = row(wells, "P1,");
  ASSERT_FALSE(p1.empty()) << wells;
  EXPECT_EQ(p1.substr(p1.size() - 6), ",0,0,0") << p1;
  const std::string node = p1.substr(3, p1.find(',', 3) - 3);
  EXPECT_NE(read_file(run / "groups.csv").find("\nP1,well," + node + "\n"), std::string::npos);
  EXPECT_NE(t.out.find("well P1: node " + node + ", 0 from (0, 0)"), std::string::npos) << t.out;
  for (const char* f : {"case.dat", "WORK.LST", "project.toml", "scenario.txt", "BUDGET.CSV", "case.prn"})
    EXPECT_TRUE(fs::exists(run / f)) << f;
  EXPECT_NE(read_file(run / "scenario.txt").find("scenario = thiem\n"), std::string::npos);
}

// Builds with a mesh cache mesh a .geo once: a second build of the same files and options takes the
// mesh from the cache (a keldron-model without its Gmsh module builds it), byte for byte the same
// folder; a changed model, an included file or a well moved is meshed anew, and a damaged entry is
// one to replace, never a mesh to use.
TEST(KeldronModel, AMeshCacheMeshesTheSameModelOnce) {
  const Dir d("mesh-cache");
  write_file(d / "size.geo", "lc_in = 5;\n");
  write_file(d / "well.geo", std::string("Include \"size.geo\";\n") + CIRCLE_GEO);
  write_file(d / "thiem.toml", thiem_project("well.geo", 0.0, 0.0));
  // An installed keldron-model without the Gmsh module: it can build only from the cache.
  fs::create_directories(d / "prefix/bin");
  fs::copy_file(KELDRON_MODEL_EXE, d / "prefix/bin/keldron-model");
  const std::string without_gmsh = (d / "prefix/bin/keldron-model").string();
  auto build = [&](const std::string& exe, const std::string& dir) {
    return run_tool(d.path(), exe, "build thiem.toml -q --force --mesh-cache cache -o " + dir);
  };
  const Tool first = build(KELDRON_MODEL_EXE, "a");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(std::distance(fs::directory_iterator(d / "cache"), fs::directory_iterator()), 1);
  const Tool again = build(without_gmsh, "b");
  ASSERT_EQ(again.status, 0) << again.err;
  for (const char* f : {"case.dat", "groups.csv", "wells.csv"})
    EXPECT_EQ(read_file(d / "b" / f), read_file(d / "a" / f)) << f;
  const Tool plain = run_tool(d.path(), KELDRON_MODEL_EXE, "build thiem.toml -q --force -o c");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(read_file(d / "c/case.dat"), read_file(d / "a/case.dat"));

  struct Change {
    const char* what;
    std::function<void()> make, undo;
  };
  const Change changes[] = {
      {"the model", [&] { write_file(d / "well.geo", std::string("Include \"size.geo\";\n") + CIRCLE_GEO + "\n"); },
       [&] { write_file(d / "well.geo", std::string("Include \"size.geo\";\n") + CIRCLE_GEO); }},
      {"an included file", [&] { write_file(d / "size.geo", "lc_in = 6;\n"); },
       [&] { write_file(d / "size.geo", "lc_in = 5;\n"); }},
      {"a well moved", [&] { write_file(d / "thiem.toml", thiem_project("well.geo", 1.0, 0.0)); },
       [&] { write_file(d / "thiem.toml", thiem_project("well.geo", 0.0, 0.0)); }},
      {"a damaged entry",
       [&] {
         const fs::path entry = fs::directory_iterator(d / "cache")->path();
         std::string bytes = read_file(entry);
         bytes[bytes.size() - 10] ^= 1;
         write_file(entry, bytes);
       },
       [] {}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    c.make();
    const Tool miss = build(without_gmsh, "d");
    EXPECT_EQ(miss.status, 2) << miss.err;
    EXPECT_NE(miss.err.find("well.geo: Gmsh cannot be loaded: no module libkeldron_gmsh.so at "), std::string::npos)
        << miss.err;
    c.undo();
  }
  // The damaged entry is replaced by the next build that meshes, and serves again.
  const Tool remeshed = build(KELDRON_MODEL_EXE, "e");
  ASSERT_EQ(remeshed.status, 0) << remeshed.err;
  const Tool hit = build(without_gmsh, "f");
  ASSERT_EQ(hit.status, 0) << hit.err;
  EXPECT_EQ(read_file(d / "f/case.dat"), read_file(d / "a/case.dat"));
}

// The model meshed elsewhere (a .msh): the well goes to the nearest node, at the distance reported;
// two wells on one node are refused.
TEST(KeldronModel, OnAMeshFileAWellTakesTheNearestNode) {
  const Dir d("msh");
  write_file(d / "well.geo", std::string(CIRCLE_GEO) + "Point{1} In Surface{1};\n");
  gmsh::initialize(0, nullptr, false);
  gmsh::option::setNumber("General.Terminal", 0);
  gmsh::open((d / "well.geo").string());
  gmsh::model::mesh::generate(2);
  gmsh::write((d / "well.msh").string());
  gmsh::finalize();
  write_file(d / "thiem.toml", thiem_project("well.msh", 0.3, 0.4));
  const Tool t = keldron_model(d.path(), "run thiem.toml");
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find(", 0.5 from (0.3, 0.4)"), std::string::npos) << t.out;
  EXPECT_EQ(row(read_file(d / "runs/thiem/wells.csv"), "P1,").substr(row(read_file(d / "runs/thiem/wells.csv"), "P1,").find(",0.3,")),
            ",0.3,0.4,0.5");
  check_thiem(d / "runs/thiem/RESULT.BIN", 0.0, 0.0);

  write_file(d / "two.toml", thiem_project("well.msh", 0.3, 0.4) + "[wells.P2]\nx = -0.2\ny = 0.1\nrate = -1\n");
  const Tool two = keldron_model(d.path(), "build two.toml -o two");
  EXPECT_EQ(two.status, 2);
  EXPECT_NE(two.err.find("two.toml:"), std::string::npos) << two.err;
  EXPECT_NE(two.err.find("the wells P1 and P2 fall on one node, at (0, 0)"), std::string::npos) << two.err;
}

// ------------------------------------------------------------------ scenarios

TEST(KeldronModel, ScenariosLeaveFoldersOfTheirOwn) {
  const Dir d("scenarios");
  write_file(d / "well.geo", CIRCLE_GEO);
  write_file(d / "thiem.toml", thiem_project("well.geo", 100.0, 0.0));
  const Tool base = keldron_model(d.path(), "run thiem.toml --scenario base");
  ASSERT_EQ(base.status, 0) << base.err;
  const std::string base_result = read_file(d / "runs/base/RESULT.BIN");
  const auto base_time = fs::last_write_time(d / "runs/base/RESULT.BIN");
  // A scenario's name of any length: the data file's 20-character names stay inside the folder.
  const std::string pump2_name = "pump2-with-twice-the-rate-of-the-base-scenario";
  const Tool pump2 = keldron_model(d.path(), "run thiem.toml --scenario " + pump2_name + " --set wells.P1.rate=-1000");
  ASSERT_EQ(pump2.status, 0) << pump2.err;
  fs::rename(d / ("runs/" + pump2_name), d / "runs/pump2");
  write_file(d / "runs/pump2/scenario.txt", "project = " + (d / "thiem.toml").string() + "\nscenario = pump2\n");
  EXPECT_EQ(read_file(d / "runs/base/RESULT.BIN"), base_result);
  EXPECT_EQ(fs::last_write_time(d / "runs/base/RESULT.BIN"), base_time);
  // Twice the rate, twice the drawdown (a linear problem).
  const Heads a = heads_of(d / "runs/base/RESULT.BIN"), b = heads_of(d / "runs/pump2/RESULT.BIN");
  ASSERT_EQ(a.x.size(), b.x.size());
  for (std::size_t i = 0; i < a.x.size(); i += 50) EXPECT_NEAR(100.0 - b.outputs[0][i], 2 * (100.0 - a.outputs[0][i]), 1e-7);
  EXPECT_NE(read_file(d / "runs/pump2/project.toml").find("-1000"), std::string::npos);

  // Another scenario's folder is refused; --force overrides.
  const Tool taken = keldron_model(d.path(), "run thiem.toml --scenario pump2 -o runs/base");
  EXPECT_EQ(taken.status, 2);
  EXPECT_NE(taken.err.find("runs/base holds the scenario 'base' of "), std::string::npos) << taken.err;
  EXPECT_NE(taken.err.find("--force"), std::string::npos);
  EXPECT_EQ(read_file(d / "runs/base/RESULT.BIN"), base_result);
  const Tool forced = keldron_model(d.path(), "build thiem.toml --scenario pump2 -o runs/base --force");
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(read_file(d / "runs/base/scenario.txt").find("scenario = pump2"), std::string::npos);
  // A folder of hand-made files is no scenario's: refused too.
  fs::create_directories(d / "mine");
  write_file(d / "mine/case.dat", "x");
  EXPECT_EQ(keldron_model(d.path(), "build thiem.toml -o mine").status, 2);
  EXPECT_EQ(read_file(d / "mine/case.dat"), "x");
  // A project error: status 2, one line naming the file and line.
  write_file(d / "bad.toml", thiem_project("well.geo", 0.0, 0.0) + "depth = 3\n");
  const Tool bad = keldron_model(d.path(), "run bad.toml");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("keldron-model: " + (d / "bad.toml").string() + ":20: unknown key 'depth'", 0), 0u) << bad.err;
}

// ------------------------------------------------------------------ steady state, then pumping

// The natural steady state, then the well switched on: the new boundary condition record takes
// the well node's head of the steady state, so the transient starts from it with no head typed.
TEST(KeldronModel, APeriodStartsFromTheHeadsOfTheInitialSteadyState) {
  const Dir d("period");
  write_file(d / "well.geo", CIRCLE_GEO);
  std::string project = thiem_project("well.geo", 200.0, 100.0);
  project.replace(project.find("rate = -500"), 11, "rate = 0.0");
  project.replace(project.find("[run]\n"), 6, "[run]\nproblem = \"steady+transient+steady\"\n");
  project += "[time]\nend = 10.0\nfirst_step = 0.01\nmultiplier = 1.5\nmax_step = 2.0\noutputs = [1.0, 10.0]\n";
  project.replace(project.find("material = \"Sand\"\n"), 18, "material = \"Sand\"\nrecharge = 0.0001\n");
  write_file(d / "steady.toml", std::string(project).replace(project.find("+transient+steady"), 17, ""));
  project += "[[periods]]\nwells = { P1 = { rate = -500.0 } }\n";
  write_file(d / "p.toml", project);
  const Tool t = keldron_model(d.path(), "run p.toml");
  ASSERT_EQ(t.status, 0) << t.err;
  const fs::path run = d / "runs/thiem";
  const Heads h = heads_of(run / "RESULT.BIN");
  ASSERT_EQ(h.outputs.size(), 4u);  // step 0, the two print-out times, the final steady state
  const std::string p1 = row(read_file(run / "wells.csv"), "P1,");
  const std::size_t node = std::stoul(p1.substr(3, p1.find(',', 3) - 3));
  // The data file's last record: that node, free, pumping, at the steady head (ten columns).
  const std::string data = read_file(run / "case.dat");
  const std::string last = data.substr(data.rfind('\n', data.size() - 2) + 1);
  EXPECT_EQ(std::stoul(last.substr(0, 10)), node) << last;
  EXPECT_EQ(std::stod(last.substr(30, 10)), -500.0) << last;
  const double steady = h.outputs[0][node - 1];
  EXPECT_NEAR(std::stod(last.substr(20, 10)), steady, 5.01e-7) << last;  // to its ten columns
  // Step 0 is the steady state of a steady run of the same project, to the last bit.
  const Tool alone = keldron_model(d.path(), "run steady.toml -o alone");
  ASSERT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(heads_of(d / "alone/RESULT.BIN").outputs[0], h.outputs[0]);
  // Drawdown grows at the well, and the final steady state lies below the transient.
  EXPECT_LT(h.outputs[1][node - 1], steady);
  EXPECT_LT(h.outputs[2][node - 1], h.outputs[1][node - 1]);
  EXPECT_LE(h.outputs[3][node - 1], h.outputs[2][node - 1] + 1e-9);
}

// ------------------------------------------------------------------ the examples as projects

#ifdef KELDRON_HAVE_GDAL
TEST(KeldronModel, TheCatchmentProjectGivesTheHeadsOfItsDataFile) {
  const fs::path ex = fs::path(KELDRON_SOURCE_DIR) / "examples/catchment";
  const Dir d("catchment");
  for (const char* f : {"catchment.geo", "catchment.toml", "ground.asc"}) fs::copy_file(ex / f, d / f);
  // The hand-made data file's solver, so that the two runs solve the same equations the same way.
  const Tool t = keldron_model(d.path(), "run catchment.toml --set run.solver=pcg");
  ASSERT_EQ(t.status, 0) << t.err;
  const CaseResult hand = run_case_dir(ex);
  ASSERT_EQ(hand.exit_status, 0) << hand.stderr_text;
  const double worst = worst_difference(heads_of(hand.dir / "RESULT.BIN"), heads_of(d / "runs/catchment/RESULT.BIN"), 1e-6);
  EXPECT_LT(worst, 1e-9);  // measured: 0, the same data file but its title and unused control values
  EXPECT_NE(read_file(d / "runs/catchment/groups.csv").find("\nWaterWorks,boundary,382\n"), std::string::npos);
}
#endif

// A strip 1000 long between a river (x = 0, held at 50) and a divide (x = 1000), recharged at N:
// h(x) = 50 + N (L x - x^2 / 2) / T, with observation points given by their coordinates.
TEST(KeldronModel, ARechargeStripReproducesItsParabola) {
  const Dir d("strip");
  write_file(d / "strip.geo", R"(lc = 25;
Point(1) = {0, 0, 0, lc}; Point(2) = {1000, 0, 0, lc}; Point(3) = {1000, 100, 0, lc}; Point(4) = {0, 100, 0, lc};
Line(1) = {1, 2}; Line(2) = {2, 3}; Line(3) = {3, 4}; Line(4) = {4, 1};
Curve Loop(1) = {1, 2, 3, 4};
Plane Surface(1) = {1};
Physical Surface("Strip") = {1};
Physical Curve("River") = {4};
)");
  write_file(d / "obs.csv", "name,x,y\nA,250,50\nB,500,30\nC,900,70\n");
  write_file(d / "strip.toml", R"(name = "strip"
mesh = "strip.geo"
[run]
solver = "pcg"
tolerance = 1e-12
[nodes]
head = 50
bl = 0
[materials.Sand]
layers = [ { width = 20, permeability = 10, storage = 0.1 } ]
[zones.Strip]
material = "Sand"
recharge = 0.001
[boundaries.River]
head = 50
[observations]
file = "obs.csv"
)");
  const Tool t = keldron_model(d.path(), "run strip.toml");
  ASSERT_EQ(t.status, 0) << t.err;
  const double N = 0.001, T = 200.0, L = 1000.0;
  auto exact = [&](double x) { return 50.0 + N * (L * x - x * x / 2) / T; };
  const Heads h = heads_of(d / "runs/strip/RESULT.BIN");
  double worst = 0.0;
  for (std::size_t i = 0; i < h.x.size(); ++i) worst = std::max(worst, std::abs(h.outputs[0][i] - exact(h.x[i])));
  // Linear elements on an unstructured mesh: within 0.1 % of the 2.5 rise (measured: 1.6e-4).
  EXPECT_LT(worst, 2.5e-3);
  EXPECT_EQ(read_file(d / "runs/strip/obs.csv"), read_file(d / "obs.csv"));

  // Transient recharge from a function in a file, on the project's clock (start 5): the data file counts
  // from the start, the table holds the function's values, the steady recharge is the one rate.
  const std::string text = read_file(d / "strip.toml");
  std::string transient = text;
  transient.replace(transient.find("recharge = 0.001"), 16,
                    "recharge = 0.002\nrecharge_function = \"rain\"\n[functions.rain]\nfile = \"rain.csv\"\n"
                    "[time]\nstart = 5.0\nend = 25.0\nfirst_step = 1.0");
  write_file(d / "rain.csv", "time,value\n5,0.001\n15.0,0.003\n25,0.002\n");
  transient.replace(transient.find("[run]\n"), 6, "[run]\nproblem = \"transient\"\n");
  write_file(d / "rain.toml", transient);
  const Tool rain = keldron_model(d.path(), "run rain.toml -o rain");
  ASSERT_EQ(rain.status, 0) << rain.err;
  const std::string data = read_file(d / "rain/case.dat");
  std::istringstream records(data);
  std::vector<std::string> lines;
  for (std::string l; std::getline(records, l);) lines.push_back(l);
  ASSERT_GT(lines.size(), 4u);
  EXPECT_EQ(lines[3].substr(15, 10), "    1    2") << lines[3];  // IINF 1, IPROB 2
  EXPECT_NE(data.find("\n      .001        0.      .003       10.      .002       20.\n"), std::string::npos);
  EXPECT_NE(data.find("\n        1.       20.        1.       20.      .001      .002    1.E-12\n"), std::string::npos);
  EXPECT_DOUBLE_EQ(heads_of(d / "rain/RESULT.BIN").time.back(), 20.0);
  // OBS.CSV at the points: the parabola to the interpolation error of the elements.
  const std::string obs = read_file(d / "runs/strip/OBS.CSV");
  ASSERT_EQ(obs.rfind("name,step,time,x,y,simulated,observed,residual\n", 0), 0u) << obs;
  for (const auto& [name, x] : std::vector<std::pair<std::string, double>>{{"A", 250}, {"B", 500}, {"C", 900}}) {
    const std::string r = row(obs, name + ",");
    ASSERT_FALSE(r.empty()) << obs;
    std::vector<std::string> f;
    std::stringstream in(r);
    for (std::string c; std::getline(in, c, ',');) f.push_back(c);
    ASSERT_GE(f.size(), 6u) << r;
    // Within a 25-long element the parabola bends by N h^2 / (8 T) = 4e-4 off its chord.
    EXPECT_NEAR(std::stod(f[5]), exact(x), 1e-3) << r;
  }
}

// The pumping-well example as a project: its mesh (as the program reads its polar data file)
// carried into a .msh, the well given by its coordinates, the time control in the project's words.
TEST(KeldronModel, ThePumpingWellProjectGivesTheHeadsOfItsDataFile) {
  const fs::path ex = fs::path(KELDRON_SOURCE_DIR) / "examples/pumping_well_polar";
  const Dir d("pumping");
  std::vector<double> X, Y;
  std::vector<std::int32_t> KODE;
  std::vector<std::vector<std::size_t>> elements;
  run::InputCheckHooks hooks;
  hooks.before_newbc = [&](const base::Run& r) {
    for (std::int32_t n = 1; n <= r.ctl.NUMNP; ++n) {
      X.push_back(r.m.X(n));
      Y.push_back(r.m.Y(n));
      KODE.push_back(r.m.KODE(n));
    }
    for (std::int32_t e = 1; e <= r.ctl.NUMEL; ++e) {
      std::vector<std::size_t> c;
      for (int j = 1; j <= base::corners(r.m, e); ++j) c.push_back(static_cast<std::size_t>(r.m.IX(e, j)));
      elements.push_back(c);
    }
  };
  run::check_input_in_memory(read_file(ex / "WORK.LST"), read_file(ex / "case.dat"), d.path().string(), std::nullopt, hooks);
  ASSERT_FALSE(X.empty());
  gmsh::initialize(0, nullptr, false);
  gmsh::option::setNumber("General.Terminal", 0);
  gmsh::model::add("well");
  const int s = gmsh::model::addDiscreteEntity(2);
  std::vector<std::size_t> tags, tri, quad, outer;
  std::vector<double> xyz;
  for (std::size_t n = 0; n < X.size(); ++n) {
    tags.push_back(n + 1);
    xyz.insert(xyz.end(), {X[n], Y[n], 0.0});
    if (KODE[n] == 1) outer.push_back(n + 1);
  }
  gmsh::model::mesh::addNodes(2, s, tags, xyz);
  for (const auto& c : elements) (c.size() == 3 ? tri : quad).insert((c.size() == 3 ? tri : quad).end(), c.begin(), c.end());
  gmsh::model::mesh::addElementsByType(s, 2, {}, tri);
  gmsh::model::mesh::addElementsByType(s, 3, {}, quad);
  gmsh::model::setPhysicalName(2, gmsh::model::addPhysicalGroup(2, {s}), "Aquifer");
  const int p = gmsh::model::addDiscreteEntity(0);
  gmsh::model::mesh::addElementsByType(p, 15, {}, outer);
  gmsh::model::setPhysicalName(0, gmsh::model::addPhysicalGroup(0, {p}), "Outer");
  gmsh::write((d / "well.msh").string());
  gmsh::finalize();
  write_file(d / "well.toml", R"(name = "well"
mesh = "well.msh"
[run]
problem = "transient+steady"
solver = "pcg"
tolerance = 1e-12
implicit = 0.5
head_change = 1e-4
[nodes]
head = 100
bl = 80
[time]
end = 0.3
first_step = 1e-4
multiplier = 1.2
max_step = 0.005
outputs = [0.01, 0.03, 0.1, 0.3]
every = 1000
[materials.Aquifer]
layers = [ { width = 20, permeability = 25, storage = 2e-4 } ]
[zones.Aquifer]
material = "Aquifer"
[boundaries.Outer]
head = 100
[wells.W]
x = 0
y = 0
rate = -1000
)");
  const Tool t = keldron_model(d.path(), "run well.toml");
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("well W: node "), std::string::npos);
  const CaseResult hand = run_case_dir(ex);
  ASSERT_EQ(hand.exit_status, 0) << hand.stderr_text;
  const Heads a = heads_of(hand.dir / "RESULT.BIN"), b = heads_of(d / "runs/well/RESULT.BIN");
  EXPECT_EQ(a.time, b.time);
  // The project writes Cartesian coordinates in nine columns where the hand-made file has polar
  // ones converted at full precision: the nodes move by up to 3e-7 of the radius, the heads by
  // (measured) 1.4e-7.
  EXPECT_LT(worst_difference(a, b, 1e-3), 1e-6);
}

// ------------------------------------------------------------------ the tutorial

// The commands of examples/study/README.md, as they stand there, in a copy of the folder, with the
// built tools on PATH (keldron-plot as the entry point an install makes of keldron.tools.plot).
TEST(KeldronModel, TheTutorialsCommandsRun) {
  const fs::path ex = fs::path(KELDRON_SOURCE_DIR) / "examples/study";
  const Dir d("tutorial");
  for (const char* f : {"study.geo", "study.toml", "obs.csv"}) fs::copy_file(ex / f, d / f);
  const std::string readme = read_file(ex / "README.md");
  std::string script = "set -e\n";
  std::size_t commands = 0;
  for (std::size_t at = readme.find("```sh\n"); at != std::string::npos; at = readme.find("```sh\n", at)) {
    at += 6;
    const std::size_t end = readme.find("```", at);
    script += readme.substr(at, end - at);
    commands += static_cast<std::size_t>(std::count(readme.begin() + static_cast<std::ptrdiff_t>(at),
                                                    readme.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    at = end + 3;
  }
  EXPECT_GE(commands, 5u);
  const fs::path bin = d / "bin";
  fs::create_directories(bin);
  const fs::path build_dir = fs::path(KELDRON_MODEL_EXE).parent_path();
  const fs::path python = fs::path(KELDRON_SOURCE_DIR) / "python";
  if (!fs::exists(build_dir / "keldron-plot")) {
    write_file(bin / "keldron-plot", "#!/bin/sh\nPYTHONPATH='" + python.string() +
                                         "' exec /usr/bin/python3 -m keldron.tools.plot \"$@\"\n");
    fs::permissions(bin / "keldron-plot", fs::perms::owner_all);
  }
  write_file(d / "tutorial.sh", script);
#ifdef KELDRON_SANITIZE
  // The default solver starts Open MPI, which keeps memory to the end on purpose.
  const std::string leaks = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" ";
#else
  const std::string leaks;
#endif
  const std::string cmd = "cd '" + d.path().string() + "' && " + leaks + "MPLBACKEND=Agg PATH='" + bin.string() + ":" +
                          build_dir.string() + ":/usr/bin:/bin' sh tutorial.sh > tutorial.out 2>&1";
  const int s = std::system(cmd.c_str());
  ASSERT_EQ(WIFEXITED(s) ? WEXITSTATUS(s) : -1, 0) << read_file(d / "tutorial.out");
  for (const char* f : {"heads.csv", "heads.png", "runs/study/RESULT.BIN", "runs/pump2/RESULT.BIN", "runs/study/groups.csv"})
    EXPECT_TRUE(fs::exists(d / f)) << f;
  // What the README says the build prints.
  const std::string out = read_file(d / "tutorial.out");
  for (const char* line : {"scenario study, 1533 nodes, 2968 elements", "well P1: node 778, 0 from (600, 450)"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  // The second well pumps twice as much in pump2: its head lies lower at the end.
  const std::string p2 = row(read_file(d / "runs/study/wells.csv"), "P2,");
  const std::size_t node = std::stoul(p2.substr(3, p2.find(',', 3) - 3));
  const Heads a = heads_of(d / "runs/study/RESULT.BIN"), b = heads_of(d / "runs/pump2/RESULT.BIN");
  EXPECT_EQ(a.outputs.front(), b.outputs.front());  // the same natural steady state
  EXPECT_LT(b.outputs.back()[node - 1], a.outputs.back()[node - 1] - 0.1);
}

}  // namespace
}  // namespace keldron::test
#endif
