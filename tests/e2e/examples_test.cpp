// The example data sets under examples/, run with the real executable. Each check compares the
// run with what the physics of the example says, independently of our own output: analytic
// solutions (Thiem, Theis, Dupuit) with tolerances worked out from the mesh and the time steps,
// conservation of water, the boundary codes the data prescribe, the step sequence the time control
// gives. The README of each example explains the same numbers for users.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "output/result_reader.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;

const fs::path EXAMPLES = fs::path(KELDRON_SOURCE_DIR) / "examples";

// Every example folder and whether this file checks its results (minimal is the quick-start case).
const std::vector<std::string> EXAMPLE_NAMES = {"minimal", "pumping_well_polar", "valley_unconfined",
                                                "river_stage", "newbc_iprob0", "catchment"};

struct Example {
  CaseResult run;
  std::string prn;
  output::ResultMesh mesh;
  std::vector<output::ResultState> states;  // every output of the run, in file order
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The Theis well's head rings with central steps 10^6 times its elements' diffusion time (from
// step 30, when the steps have grown to 0.005 d): the one example the run warns about. Backward
// steps would not ring, but miss Theis by more than 1 %, even five times shorter.
const std::string PUMPING_WELL_RINGS =
    "keldron: warning: heads oscillate from step 30 (time weighting IMPLIC 0 with steps this long); IMPLIC 1 damps "
    "it\n";

// What an example's run writes on standard error: no hint and no warning but the one above.
std::string expected_stderr(const std::string& name) { return name == "pumping_well_polar" ? PUMPING_WELL_RINGS : ""; }

// Runs an example in a scratch copy of its folder and reads its print file and result file.
Example run_example(const std::string& name) {
  Example ex;
  ex.run = run_case_dir(EXAMPLES / name);
  EXPECT_EQ(ex.run.exit_status, 0) << name << ":\n" << ex.run.console;
  EXPECT_EQ(ex.run.stderr_text, expected_stderr(name)) << name;
  ex.prn = ex.run.file("case.prn");
  const auto lines = lines_of(ex.prn);
  EXPECT_TRUE(!lines.empty() && lines.back() == "  ****  NORMAL TERMINATION **** ") << name << " did not end normally";
  EXPECT_EQ(ex.prn.find("ERR IN STEADY STATE"), std::string::npos) << name;
  EXPECT_EQ(ex.prn.find("RECUL="), std::string::npos) << name << ": no step of an example should need halving";
  output::ResultReader reader((ex.run.dir / "RESULT.BIN").string());
  ex.mesh = reader.mesh();
  output::ResultState s;
  while (reader.next(s)) ex.states.push_back(s);
  return ex;
}

const output::ResultState* state_at(const Example& ex, double time, bool last = false) {
  const output::ResultState* found = nullptr;
  for (const auto& s : ex.states)
    if (std::abs(s.TIME - time) < 1e-9 * std::max(1.0, time)) {
      found = &s;
      if (!last) break;
    }
  return found;
}

// The flow sums printed after every head table, in output order.
struct Sums {
  double QP = 0, QM = 0;
};
std::vector<Sums> printed_sums(const std::string& prn) {
  std::vector<Sums> sums;
  const auto lines = lines_of(prn);
  for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
    if (lines[k].rfind("***   QP( +  ) =", 0) != 0) continue;
    EXPECT_EQ(lines[k + 1].rfind("***   QM( -  ) =", 0), 0u);
    sums.push_back({std::stod(lines[k].substr(16)), std::stod(lines[k + 1].substr(16))});
  }
  return sums;
}

// Entries of every leakage-point table: node, head, surface, Q (the zero padding dropped).
struct Leak {
  int node;
  double head, surface, q;
};
std::vector<std::vector<Leak>> leakage_tables(const std::string& prn) {
  std::vector<std::vector<Leak>> tables;
  const auto lines = lines_of(prn);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (lines[k] != " *** LEAKAGE POINTS ***") continue;
    std::vector<Leak> t;
    std::size_t j = k + 1;
    while (j < lines.size() && lines[j].rfind("0    NODE", 0) != 0) ++j;
    for (++j; j < lines.size() && lines[j].empty(); ++j) {
    }
    for (; j < lines.size() && lines[j].size() >= 2 + 3 * 46 && lines[j].rfind("  ", 0) == 0; ++j) {
      for (int e = 0; e < 3; ++e) {
        const std::string f = lines[j].substr(2 + 46 * e, 46);
        Leak l{std::stoi(f.substr(0, 10)), std::stod(f.substr(10, 12)), std::stod(f.substr(22, 12)),
               std::stod(f.substr(34, 12))};
        if (l.node != 0) t.push_back(l);
      }
    }
    tables.push_back(t);
  }
  return tables;
}

// Every drawdown table: node -> printed drawdown (F7.2).
std::vector<std::map<int, double>> drawdown_tables(const std::string& prn) {
  std::vector<std::map<int, double>> tables;
  const auto lines = lines_of(prn);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (lines[k].rfind(" **** DRAWDOWN FORM INITIAL STEADY STATE ****", 0) != 0) continue;
    std::map<int, double> t;
    std::size_t j = k + 1;
    while (j < lines.size() && lines[j].rfind("0NODE---DEF.", 0) != 0) ++j;
    for (++j; j < lines.size() && lines[j].empty(); ++j) {
    }
    // ten entries of 21 columns, the blanks after the last one not written
    for (; j < lines.size() && lines[j].size() >= 1 + 10 * 21 - 2; ++j)
      for (int e = 0; e < 10; ++e) {
        const int node = std::stoi(lines[j].substr(1 + 21 * e, 11));
        if (node != 0) t[node] = std::stod(lines[j].substr(1 + 21 * e + 12, 7));
      }
    tables.push_back(t);
  }
  return tables;
}

std::vector<std::string> fort56_lines(const Example& ex) { return lines_of(ex.run.file("fort.56")); }
int fort56_step(const std::string& line) { return std::stoi(line.substr(0, line.find(','))); }
double fort56_time(const std::string& line) { return std::stod(line.substr(line.find(',') + 1)); }

// Recharge each node receives from its elements at a uniform rate: a third of every sub-triangle
// to each of its corners, the way a linear triangle lumps a uniform source.
std::vector<double> recharge_shares(const output::ResultMesh& m, double rate) {
  std::vector<double> share(static_cast<std::size_t>(m.NUMNP) + 1, 0.0);
  for (std::int32_t e = 1; e <= m.NUMEL; ++e) {
    if (m.MAT(e) <= 0) continue;
    for (int t = 1; t <= m.corners(e) - 2; ++t) {
      const int i = m.IX(e, 1), j = m.IX(e, t + 1), k = m.IX(e, t + 2);
      const double area = 0.5 * ((m.X(j) - m.X(i)) * (m.Y(k) - m.Y(i)) - (m.X(k) - m.X(i)) * (m.Y(j) - m.Y(i)));
      for (int n : {i, j, k}) share[static_cast<std::size_t>(n)] += rate * m.EPAR(e) * area / 3.0;
    }
  }
  return share;
}

double total_area(const output::ResultMesh& m) {
  double a = 0;
  for (double s : recharge_shares(m, 1.0)) a += s;
  return a;
}

// Exponential integral E1(u) = W(u), the Theis well function.
double well_function(double u) {
  if (u < 1.0) {
    double sum = 0, term = u;
    for (int k = 1; std::abs(term) > 1e-18 * std::max(1.0, std::abs(sum)); ++k) {
      sum += term / k;
      term *= -u / (k + 1);
    }
    return -0.57721566490153286 - std::log(u) + sum;
  }
  double f = 0;  // continued fraction, evaluated from its tail
  for (int k = 80; k >= 1; --k) f = k / (1.0 + k / (u + f));
  return std::exp(-u) / (u + f);
}

TEST(Examples, EveryFolderIsCheckedAndComplete) {
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(EXAMPLES))
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  // Examples made as projects have no data file of their own: keldron-model writes it (their
  // checks are in model_test.cpp).
  const std::vector<std::string> projects = {"study"};
  std::set<std::string> known(EXAMPLE_NAMES.begin(), EXAMPLE_NAMES.end());
  known.insert(projects.begin(), projects.end());
  EXPECT_EQ(folders, known) << "a new example needs its checks in this file";
  for (const auto& name : projects) {
    EXPECT_TRUE(fs::exists(EXAMPLES / name / "README.md")) << name;
    EXPECT_TRUE(fs::exists(EXAMPLES / name / (name + ".toml"))) << name;
  }
  for (const auto& name : EXAMPLE_NAMES) {
    EXPECT_TRUE(fs::exists(EXAMPLES / name / "WORK.LST")) << name;
    EXPECT_TRUE(fs::exists(EXAMPLES / name / "case.dat")) << name;
    if (name != "minimal") {
      EXPECT_TRUE(fs::exists(EXAMPLES / name / "README.md")) << name;
    }
  }
}

// The data files are what their generator scripts write, so that they can be changed and rebuilt.
TEST(Examples, DataFilesAreWhatTheirGeneratorsWrite) {
  for (const auto& name : EXAMPLE_NAMES) {
    const fs::path script = EXAMPLES / name / "make_case.py";
    if (!fs::exists(script)) continue;
    const fs::path out =
        fs::temp_directory_path() / ("keldron-example-" + name + "-" + std::to_string(::getpid()) + ".dat");
    const std::string cmd = "cd '" + (EXAMPLES / name).string() + "' && /usr/bin/python3 make_case.py > '" +
                            out.string() + "'";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    EXPECT_EQ(first_difference(read_file(EXAMPLES / name / "case.dat"), read_file(out)), "") << name;
    fs::remove(out);
  }
}

TEST(Examples, TheisWellFunctionOfTheseChecks) {
  // Tabulated values of W(u): the helper must be right before it judges the model.
  EXPECT_NEAR(well_function(1e-4), 8.63322, 1e-5);
  EXPECT_NEAR(well_function(0.01), 4.03793, 1e-5);
  EXPECT_NEAR(well_function(0.5), 0.559774, 1e-6);
  EXPECT_NEAR(well_function(1.0), 0.219384, 1e-6);
  EXPECT_NEAR(well_function(2.0), 0.0489005, 1e-7);
  EXPECT_NEAR(well_function(5.0), 0.00114830, 1e-8);
}

// minimal: confined flow between two fixed-head edges (10 m at x = 0, 5 m at x = 30 m) is linear.
TEST(Examples, MinimalStripHasTheLinearHead) {
  const Example ex = run_example("minimal");
  ASSERT_EQ(ex.states.size(), 1u);
  for (std::int32_t n = 1; n <= ex.mesh.NUMNP; ++n)
    EXPECT_NEAR(ex.states[0].HEAD(n), 10.0 - 5.0 * ex.mesh.X(n) / 30.0, 1e-6) << "node " << n;
}

// pumping_well_polar: Q = 1000 m3/d from a well at the centre of a confined aquifer of T = 500 m2/d
// and S = 2e-4, held at 100 m on the circle r = 2000 m. Problem type 1: the transient stage is
// compared with Theis, the final steady state with Thiem.
constexpr double PW_Q = 1000.0, PW_T = 500.0, PW_S = 2.0e-4, PW_R = 2000.0, PW_H0 = 100.0;
constexpr int PW_RAYS = 48;

double thiem_drawdown(double r) { return PW_Q / (2 * std::numbers::pi * PW_T) * std::log(PW_R / r); }
double theis_drawdown(double r, double t) {
  return PW_Q / (4 * std::numbers::pi * PW_T) * well_function(r * r * PW_S / (4 * PW_T * t));
}

TEST(Examples, PumpingWellAgreesWithThiemAndTheis) {
  const Example ex = run_example("pumping_well_polar");
  const auto& m = ex.mesh;
  ASSERT_EQ(m.NUMNP, 2689);
  // Outputs at the four print-out times (the last one is TEND = 0.3 d) and the final steady state
  // at TEND, one step later.
  ASSERT_EQ(ex.states.size(), 5u);
  const auto& steady = ex.states.back();
  EXPECT_DOUBLE_EQ(steady.TIME, 0.3);
  EXPECT_EQ(steady.ISTEP, ex.states[3].ISTEP + 1);
  EXPECT_NE(ex.prn.find("***** FINAL STEADY STATE *****"), std::string::npos);

  // Thiem. Along a ray the linear elements between radii r and q r conduct 2 pi T (1 + q) / (2 (q - 1))
  // instead of 2 pi T / ln q: 0.41 % too much for the graded rings (q = 1.25), less on the uniform
  // outer rings (q < 1.2); the 48-sided polygons have a perimeter 0.07 % short of the circles'. The
  // drawdown is a sum of ring increments, so its error stays below about 0.5 %: 0.6 % allowed.
  constexpr double thiem_tolerance = 0.006;
  for (std::int32_t n = 2; n <= m.NUMNP; ++n) {
    const double r = std::hypot(m.X(n), m.Y(n));
    const double s = PW_H0 - steady.HEAD(n), expected = thiem_drawdown(r);
    EXPECT_NEAR(s, expected, thiem_tolerance * expected + 1e-9) << "node " << n << " at r = " << r;
  }
  // The well node itself: with n equal triangles around it the centre row reads
  // n T tan(pi/n) (h_centre - h_ring1) = -Q, so it stands at Thiem's level of the radius
  // r1 exp(-2 pi / (n tan(pi/n))), about 0.135 r1 (r1 = 0.5 m, the first ring).
  const double r1 = std::hypot(m.X(2), m.Y(2));
  const double r_well = r1 * std::exp(-2 * std::numbers::pi / (PW_RAYS * std::tan(std::numbers::pi / PW_RAYS)));
  EXPECT_NEAR(PW_H0 - steady.HEAD(1), thiem_drawdown(r_well), thiem_tolerance * thiem_drawdown(r_well));
  EXPECT_EQ(steady.KODE(1), 0);

  // The flow vector (T times the head gradient, per unit width) points at the well with the size
  // Q / (2 pi r) at the element's centre. Over an element between r and 1.25 r the mean gradient of
  // the linear pieces, ln(q) / (q - 1) / r, differs from the one at the centre by under 0.5 %, and the
  // heads carry the error above: 1 % allowed. By symmetry there is no flow around the well.
  constexpr double flux_tolerance = 0.01;
  for (std::int32_t e = 1; e <= m.NUMEL; ++e) {
    double xc = 0, yc = 0;
    for (int k = 1; k <= m.corners(e); ++k) {
      xc += m.X(m.IX(e, k)) / m.corners(e);
      yc += m.Y(m.IX(e, k)) / m.corners(e);
    }
    const double r = std::hypot(xc, yc);
    if (r < 5.0 || r > 1500.0) continue;
    const double radial = (steady.VX(e) * xc + steady.VY(e) * yc) / r;
    const double around = (steady.VY(e) * xc - steady.VX(e) * yc) / r;
    const double expected = -PW_Q / (2 * std::numbers::pi * r);
    EXPECT_NEAR(radial, expected, flux_tolerance * std::abs(expected)) << "element " << e << " at r = " << r;
    EXPECT_LT(std::abs(around), 1e-3 * std::abs(expected)) << "element " << e;
  }

  // Conservation: at steady state the outer circle supplies exactly what the well takes; before,
  // storage supplies the rest, less and less of it as the cone spreads.
  const auto sums = printed_sums(ex.prn);
  ASSERT_EQ(sums.size(), ex.states.size());
  for (const auto& s : sums) EXPECT_NEAR(s.QM, -PW_Q, 1e-6 * PW_Q) << "only the well takes water out";
  EXPECT_NEAR(sums.back().QP, PW_Q, 1e-4 * PW_Q);
  for (std::size_t k = 1; k < sums.size(); ++k) EXPECT_GT(sums[k].QP, sums[k - 1].QP);

  // Theis, at 0.03 d and 0.1 d, between 5 m and 400 m from the well. Space: as for Thiem, 0.5 %.
  // Time: Crank-Nicolson after a first backward step, steps growing by 1.2 up to 0.005 d, so
  // dt/t <= 0.17 at these times and the second-order error stays near 0.2 %. The boundary has
  // barely been reached: it supplies under 5 % of the pumping (checked below), and its effect
  // 1600 m inside is far smaller. 1 % allowed.
  constexpr double theis_tolerance = 0.01;
  for (double t : {0.03, 0.1}) {
    const auto* s = state_at(ex, t);
    ASSERT_NE(s, nullptr) << "no output at t = " << t;
    EXPECT_LT(sums[static_cast<std::size_t>(s - ex.states.data())].QP, 0.05 * PW_Q);
    int compared = 0;
    for (std::int32_t n = 2; n <= m.NUMNP; ++n) {
      const double r = std::hypot(m.X(n), m.Y(n));
      if (r < 5.0 || r > 400.0) continue;
      const double expected = theis_drawdown(r, t);
      EXPECT_NEAR(PW_H0 - s->HEAD(n), expected, theis_tolerance * expected) << "node " << n << " r " << r << " t " << t;
      ++compared;
    }
    EXPECT_GE(compared, 19 * PW_RAYS);
  }
  // By 0.3 d the boundary is felt: it supplies a good part of the pumping, and near it (the last
  // 300 m) the fixed head keeps the drawdown well below the infinite aquifer's.
  const auto* late = state_at(ex, 0.3);
  ASSERT_NE(late, nullptr);
  EXPECT_GT(sums[static_cast<std::size_t>(late - ex.states.data())].QP, 0.25 * PW_Q);
  for (std::int32_t n = 2; n <= m.NUMNP; ++n) {
    const double r = std::hypot(m.X(n), m.Y(n));
    if (r > 1700.0) {
      EXPECT_LT(PW_H0 - late->HEAD(n), 0.8 * theis_drawdown(r, 0.3)) << "node " << n;
    }
  }
  // Heads stay above the top of the aquifer (80 m): the aquifer is confined throughout.
  for (const auto& s : ex.states)
    for (std::int32_t n = 1; n <= m.NUMNP; ++n) ASSERT_GT(s.HEAD(n), m.BL(n));
}

// valley_unconfined: 0.5 mm/d of recharge on a valley 3000 m x 4000 m drained by its river and by
// seepage on its lower slopes; steady state.
constexpr double VU_RECHARGE = 5.0e-4, VU_RIVER_X = 1500.0;

TEST(Examples, ValleyBalancesRechargeAgainstRiverAndSeepage) {
  const Example ex = run_example("valley_unconfined");
  const auto& m = ex.mesh;
  ASSERT_EQ(ex.states.size(), 1u);
  const auto& s = ex.states[0];
  EXPECT_EQ(s.ISTEP, 0);

  // The printed sums balance: the iteration stops when no head moves by more than 1 cm, so the
  // last code changes leave a small residue, far below 0.1 % of the flow.
  const auto sums = printed_sums(ex.prn);
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_GT(sums[0].QP, 0.0);
  EXPECT_LT(std::abs(sums[0].QP + sums[0].QM), 1e-3 * sums[0].QP);

  // The river and the seepage faces discharge the whole recharge: 6000 m3/d on 12 km2. A held
  // node's computed Q is its recharge share less what leaves the aquifer there.
  const auto share = recharge_shares(m, VU_RECHARGE);
  const double recharge = VU_RECHARGE * total_area(m);
  EXPECT_NEAR(recharge, 6000.0, 1e-6);
  double river = 0, seepage = 0;
  int seeping = 0, seeping_west = 0, seeping_east = 0;
  for (std::int32_t n = 1; n <= m.NUMNP; ++n) {
    const double out = share[static_cast<std::size_t>(n)] - s.QCAL(n);
    const double d = std::abs(m.X(n) - VU_RIVER_X);
    if (s.KODE(n) == 1) {
      river += out;
      EXPECT_LT(s.QCAL(n), 0.0) << "the river gains along its whole length, node " << n;
    } else if (s.KODE(n) == 4) {
      seepage += out;
      ++seeping;
      (m.X(n) < VU_RIVER_X ? seeping_west : seeping_east) += 1;
      EXPECT_EQ(s.HEAD(n), m.BL(n)) << "a seepage node is held at the ground, node " << n;
      // Seepage appears where the slopes flatten towards the river: there the full aquifer,
      // T of about 27 m2/d, times the ground slope, 0.042 sin(pi d / 1500), can no longer carry
      // the recharge from upslope, 0.0005 (1500 - d) m2/d: about 280 m from the river. Nearer
      // the river the river itself draws the water table down again.
      EXPECT_GT(d, 100.0) << "node " << n;
      EXPECT_LT(d, 400.0) << "node " << n;
    } else {
      EXPECT_LE(s.KODE(n), 0);
      EXPECT_LE(s.HEAD(n), m.BL(n)) << "a free node stands at or below the ground, node " << n;
    }
  }
  EXPECT_NEAR(river + seepage, recharge, 1e-3 * recharge);
  EXPECT_GT(river, 0.0);
  EXPECT_GT(seepage, 0.0);
  EXPECT_GT(seeping_west, 50);
  EXPECT_GT(seeping_east, 50);

  // The leakage table lists exactly the discharging seepage nodes, at their ground level.
  const auto tables = leakage_tables(ex.prn);
  ASSERT_EQ(tables.size(), 1u);
  std::set<int> listed, expected;
  for (const auto& l : tables[0]) {
    listed.insert(l.node);
    // printed with four significant digits
    EXPECT_NEAR(l.head, m.BL(l.node), 5e-4 * m.BL(l.node));
    EXPECT_NEAR(l.surface, m.BL(l.node), 5e-4 * m.BL(l.node));
    EXPECT_LT(l.q, 0.0);
  }
  for (std::int32_t n = 1; n <= m.NUMNP; ++n)
    if (s.KODE(n) == 4 && s.QCAL(n) < 0) expected.insert(n);
  EXPECT_EQ(listed, expected);
  EXPECT_GE(static_cast<int>(listed.size()), seeping * 9 / 10) << "nearly every seepage node discharges";
}

// river_stage: three stretches of a river whose stage follows its gauge (mean bed of the stretch
// plus the depth of a flood hydrograph), over a floodplain and a hillside; one-day steps for 60 days.
struct Stretch {
  double mean_bed;
};
const Stretch RS_STRETCHES[] = {{50.65}, {52.0}, {53.35}};  // beds at y = 325, 1000, 1675 m
const double RS_DEPTH[][2] = {{-1.0, 0.0}, {-1.0, 10.0}, {2.0, 12.0}, {1.0, 16.0},
                              {-0.2, 25.0}, {-1.0, 40.0}, {-1.0, 100.0}};  // (depth, day)
constexpr double RS_FOOT = 300.0;  // where the floodplain meets the hillside

double rs_stage(int stretch, double t) {
  const double bed = RS_STRETCHES[stretch - 1].mean_bed;
  for (std::size_t k = 1; k < std::size(RS_DEPTH); ++k)
    if (t <= RS_DEPTH[k][1]) {
      const double a = RS_DEPTH[k - 1][1], b = RS_DEPTH[k][1];
      return (bed + RS_DEPTH[k - 1][0]) + (t - a) * (RS_DEPTH[k][0] - RS_DEPTH[k - 1][0]) / (b - a);
    }
  return bed + RS_DEPTH[std::size(RS_DEPTH) - 1][0];
}

TEST(Examples, RiverStageFollowsItsGaugesAndTheSlopeSeeps) {
  const Example ex = run_example("river_stage");
  const auto& m = ex.mesh;

  // Steps of one day (INITIAL TIME 1, MULTIPLY FACTOR 1) after the initial steady state, so step
  // n ends on day n. Results at step 0, at the print-out times 12, 16, 25, 40, at every 10th step
  // and at TEND = 60.
  const std::vector<int> steps = {0, 10, 12, 16, 20, 25, 30, 40, 50, 60};
  const auto list = fort56_lines(ex);
  ASSERT_EQ(list.size(), steps.size()) << ex.run.file("fort.56");
  ASSERT_EQ(ex.states.size(), steps.size());
  for (std::size_t k = 0; k < steps.size(); ++k) {
    EXPECT_EQ(fort56_step(list[k]), steps[k]);
    EXPECT_NEAR(fort56_time(list[k]), steps[k], 1e-6);
    EXPECT_EQ(ex.states[k].ISTEP, steps[k]);
    EXPECT_NEAR(ex.states[k].TIME, steps[k], 1e-9);
  }

  const auto tables = leakage_tables(ex.prn);
  ASSERT_EQ(tables.size(), ex.states.size());
  std::vector<double> channel(ex.states.size(), 0.0);
  for (std::size_t k = 0; k < ex.states.size(); ++k) {
    const auto& s = ex.states[k];
    int dry_above_water = 0;
    std::set<int> seeping;
    for (std::int32_t n = 1; n <= m.NUMNP; ++n) {
      if (m.X(n) == 0.0) {
        // A stage node follows its gauge: held at the stage while it stands at or above the bed;
        // below it, held at the bed while the groundwater drains into the channel (14), otherwise
        // free with the water table at or below the bed (-13).
        ASSERT_GE(m.NOBU(n), 1);
        ASSERT_LE(m.NOBU(n), 3);
        const double v = rs_stage(m.NOBU(n), s.TIME);
        if (v >= m.BL(n)) {
          EXPECT_EQ(s.KODE(n), 13) << "node " << n << " day " << s.TIME;
          EXPECT_NEAR(s.HEAD(n), v, 1e-9) << "node " << n << " day " << s.TIME;
        } else if (s.KODE(n) == 14) {
          EXPECT_EQ(s.HEAD(n), m.BL(n)) << "node " << n << " day " << s.TIME;
        } else {
          EXPECT_EQ(s.KODE(n), -13) << "node " << n << " day " << s.TIME;
          EXPECT_LE(s.HEAD(n), m.BL(n)) << "node " << n << " day " << s.TIME;
          ++dry_above_water;
        }
        channel[k] += s.QCAL(n);
      } else if (s.KODE(n) == 4) {
        // Seepage on the hillside, where the weathered rock can no longer carry the recharge from
        // upslope down the flattening slope; the gravel of the floodplain takes it away below.
        EXPECT_GT(m.X(n), RS_FOOT) << "node " << n;
        EXPECT_LT(m.X(n), 700.0) << "node " << n;
        EXPECT_EQ(s.HEAD(n), m.BL(n));
        if (s.QCAL(n) < 0) seeping.insert(n);
      } else {
        EXPECT_LE(s.HEAD(n), m.BL(n)) << "node " << n << " day " << s.TIME;
      }
    }
    EXPECT_GT(seeping.size(), 20u) << "day " << s.TIME;
    std::set<int> listed;
    for (const auto& l : tables[k]) listed.insert(l.node);
    EXPECT_EQ(listed, seeping) << "leakage table of day " << s.TIME;
    // Before and long after the flood the well's cone lies under the upper stretch: a dry channel
    // above the water table there.
    if (s.TIME == 0.0 || s.TIME >= 40.0) {
      EXPECT_GT(dry_above_water, 0) << "day " << s.TIME;
    }
  }
  // The channel drains the aquifer in the dry season, loses water to the banks at the flood peak
  // (day 12, every stage above its bed) and drains the bank storage back afterwards, faster than
  // before the flood.
  EXPECT_LT(channel[0], 0.0);
  EXPECT_GT(channel[2], 0.0);
  EXPECT_LT(channel[5], channel[0]);
  EXPECT_LT(channel.back(), 0.0);
}

// newbc_iprob0: the natural steady state between two rivers, then a well of 500 m3/d switched on by
// the new boundary condition group, a year of pumping and the final steady state.
constexpr double NB_LX = 2000.0, NB_H1 = 18.0, NB_H2 = 16.0, NB_BASE = 5.0, NB_K = 10.0, NB_R = 3.0e-4;
constexpr double NB_Q = 500.0;
constexpr int NB_WELL = 632;  // the node at (800 m, 750 m)

double dupuit(double x) {
  const double a = (NB_H1 - NB_BASE) * (NB_H1 - NB_BASE), b = (NB_H2 - NB_BASE) * (NB_H2 - NB_BASE);
  return NB_BASE + std::sqrt(a + (b - a) * x / NB_LX + NB_R / NB_K * x * (NB_LX - x));
}

TEST(Examples, WellSwitchedOnAfterTheInitialSteadyState) {
  const Example ex = run_example("newbc_iprob0");
  const auto& m = ex.mesh;
  ASSERT_NEAR(m.X(NB_WELL), 800.0, 1e-9);
  ASSERT_NEAR(m.Y(NB_WELL), 750.0, 1e-9);
  EXPECT_NE(ex.prn.find("  *****  NEW  BOUNDARY CONDITION  ******"), std::string::npos);

  // Initial steady state: the Dupuit water table. The element transmissibility taken at the mean
  // corner head makes each element's flux exactly the difference of the Dupuit potential
  // K (h - base)^2 / 2 for a water table that varies along x only, so only the iteration limit
  // (no head moved by more than 1e-4 m in the last pass, and the passes contract fast) remains.
  const auto& initial = ex.states.front();
  EXPECT_EQ(initial.ISTEP, 0);
  for (std::int32_t n = 1; n <= m.NUMNP; ++n)
    EXPECT_NEAR(initial.HEAD(n), dupuit(m.X(n)), 1e-4) << "node " << n;
  EXPECT_NEAR(initial.QCAL(NB_WELL), recharge_shares(m, NB_R)[NB_WELL], 1e-9) << "the well is off";

  // Outputs at the four print-out times 1, 10, 30, 100 d, at TEND = 365 d and the final steady
  // state there, one step later.
  const auto list = fort56_lines(ex);
  ASSERT_EQ(list.size(), 7u);
  ASSERT_EQ(ex.states.size(), 7u);
  const double times[] = {0, 1, 10, 30, 100, 365, 365};
  for (std::size_t k = 0; k < 7; ++k) {
    EXPECT_NEAR(fort56_time(list[k]), times[k], 1e-6);
    EXPECT_NEAR(ex.states[k].TIME, times[k], 1e-9);
  }
  EXPECT_EQ(fort56_step(list[6]), fort56_step(list[5]) + 1);
  EXPECT_NE(ex.prn.find("***** FINAL STEADY STATE *****"), std::string::npos);

  // Drawdown tables from step 1 on: negative at the well, deeper at every output, deepest at the
  // final steady state, which is the limit of constant pumping; no node ever rises.
  const auto tables = drawdown_tables(ex.prn);
  ASSERT_EQ(tables.size(), 6u);
  double previous = 0;
  for (std::size_t k = 0; k < tables.size(); ++k) {
    ASSERT_EQ(tables[k].size(), static_cast<std::size_t>(m.NUMNP));
    const double draw = tables[k].at(NB_WELL);
    EXPECT_LT(draw, previous) << "output " << k + 1;
    previous = draw;
    // the table prints H - HINIT rounded to centimetres
    EXPECT_NEAR(draw, ex.states[k + 1].HEAD(NB_WELL) - initial.HEAD(NB_WELL), 0.0051);
    for (const auto& [node, d] : tables[k]) EXPECT_LE(d, 0.0) << "node " << node << " output " << k + 1;
  }

  // Water balance. Both steady states balance; at the final one the rivers give exactly the well's
  // 500 m3/d more (less drainage and some induced inflow). After one day the cone has not reached
  // them: the well lives on storage.
  const auto sums = printed_sums(ex.prn);
  ASSERT_EQ(sums.size(), 7u);
  for (std::size_t k : {std::size_t{0}, std::size_t{6}})
    EXPECT_LT(std::abs(sums[k].QP + sums[k].QM), 1e-6 * sums[k].QP) << "output " << k;
  auto held = [&](const output::ResultState& s) {
    double q = 0;
    for (std::int32_t n = 1; n <= m.NUMNP; ++n)
      if (s.KODE(n) > 0) q += s.QCAL(n);
    return q;
  };
  EXPECT_NEAR(held(ex.states[6]) - held(initial), NB_Q, 1e-4 * NB_Q);
  EXPECT_NEAR(held(ex.states[1]) - held(initial), 0.0, 1e-3);
  for (std::size_t k = 1; k < 7; ++k) EXPECT_NEAR(ex.states[k].QCAL(NB_WELL) - initial.QCAL(NB_WELL), -NB_Q, 1e-9);
}

// catchment: a mesh made by keldron-mesh from catchment.geo, ground levels from ground.asc; steady
// flow from recharge to a river and two wells.
TEST(Examples, CatchmentDrainsItsRechargeToTheRiverAndTheWells) {
  const Example ex = run_example("catchment");
  const auto& m = ex.mesh;
  ASSERT_EQ(ex.states.size(), 1u);
  const auto& s = ex.states[0];
  const auto sums = printed_sums(ex.prn);
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_LT(std::abs(sums[0].QP + sums[0].QM), 1e-3 * sums[0].QP);

  // The mesh covers the catchment of catchment.geo: its divide encloses 11.54 km2.
  const double divide[][2] = {{0, 0},       {1500, -200}, {3200, 100},  {4200, 900}, {4000, 2200},
                              {3000, 3000}, {1600, 2800}, {500, 2300},  {-200, 1200}};
  double area = 0;
  for (std::size_t k = 0; k < std::size(divide); ++k) {
    const auto& a = divide[k];
    const auto& b = divide[(k + 1) % std::size(divide)];
    area += 0.5 * (a[0] * b[1] - b[0] * a[1]);
  }
  EXPECT_NEAR(total_area(m), area, 1e-6 * area);

  // The recharge leaves through the river and the two wells.
  constexpr double rate = 0.0004, wells = 900.0 + 300.0;
  const auto share = recharge_shares(m, rate);
  double river = 0, pumped = 0;
  int river_nodes = 0;
  for (std::int32_t n = 1; n <= m.NUMNP; ++n) {
    const int k = s.KODE(n);
    if (k == 13 || k == 14 || k == -13 || k == -14) {
      ++river_nodes;
      if (k > 0) river += share[static_cast<std::size_t>(n)] - s.QCAL(n);
    }
    const bool works = m.X(n) == 700.0 && m.Y(n) == 1950.0, farm = m.X(n) == 2800.0 && m.Y(n) == 1500.0;
    if (works || farm) {
      EXPECT_EQ(k, works ? -3 : 0) << "node " << n;  // free: the water works stays above its floor
      pumped += works ? 900.0 : 300.0;
      // The well is the lowest point within 200 m.
      for (std::int32_t j = 1; j <= m.NUMNP; ++j)
        if (j != n && std::hypot(m.X(j) - m.X(n), m.Y(j) - m.Y(n)) < 200.0) {
          EXPECT_GT(s.HEAD(j), s.HEAD(n)) << "near the well at node " << n;
        }
    }
  }
  EXPECT_EQ(pumped, wells);
  EXPECT_GT(river_nodes, 30);  // 2.7 km of river at 70 m
  EXPECT_NEAR(river + wells, rate * area, 2e-3 * rate * area);
}

}  // namespace
}  // namespace keldron::test
