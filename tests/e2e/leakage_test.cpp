// Head-dependent boundaries (`keldron --leakage`) on whole runs over generated strips: the analytic
// answers of a river, a river below its bottom, drains that flow and run dry, several switches at
// once and a leaky cover (the cosh profile, at second order under refinement); a river switched on
// in the transient stage with the budget closed at every step; the same heads from every solver,
// the same bytes with threads; refusals of bad rows; checkpoints; and the group budget.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "output/result_reader.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;

std::string ival(long v, int w) {
  std::string s = std::to_string(v);
  return std::string(static_cast<std::size_t>(std::max<int>(0, w - static_cast<int>(s.size()))), ' ') + s;
}

// A real in ten columns with its decimal point.
std::string rval(double v) {
  char b[32];
  std::string s;
  for (int d = 6; d >= 0; --d) {
    std::snprintf(b, sizeof b, "%.*f", d, v);
    s = b;
    if (s.find('.') == std::string::npos) s += '.';
    if (s.size() <= 10 && (v == 0.0 || std::fabs(std::stod(s) - v) <= 1e-9 * std::fabs(v))) break;
    s.clear();
  }
  if (s.empty()) {
    std::snprintf(b, sizeof b, "%.3E", v);
    s = b;
  }
  return std::string(10 - s.size(), ' ') + s;
}

// A confined strip of nx - 1 quadrilaterals dx long and W wide, transmissivity T = 2 x 10 m.
struct Strip {
  int nx = 7;
  double dx = 10.0, W = 10.0, perm = 2.0, width = 10.0, stor = 0.001;
  int MAXIT = 30, IPROB = -1, IMPLIC = 0, NPRINT = 1;
  double DT = 1.0, DTMAX = 1.0, TMULT = 1.0, TEND = 1.0, ERRMIN = 1e-9, RINF = 0.0;
  std::function<double(int)> head = [](int) { return 10.0; };  // initial head by column
  std::function<int(int)> kode = [](int col) { return col == 0 ? 1 : 0; };
  std::vector<std::vector<std::pair<double, double>>> functions;  // (value, time) per head function

  int nodes() const { return 2 * nx; }
  std::string data() const {
    const int NUMNP = 2 * nx, NUMEL = nx - 1;
    std::string t = std::string("LEAKAGE STRIP").append(67, ' ') + "\n";
    t += ival(NUMNP, 10) + ival(NUMEL, 10) + ival(MAXIT, 5) + ival(IMPLIC, 5) + ival(1, 10) + ival(2, 5) +
         ival(4, 5) + ival(0, 5) + ival(0, 5) + rval(0.0) + "\n";
    t += ival(0, 5) + ival(NPRINT, 5) + ival(1, 5) + ival(0, 5) + ival(0, 2) + ival(0, 3) + rval(0.0) + ival(0, 5) + "\n";
    const int NVN = static_cast<int>(functions.size());
    const int NFP = NVN > 0 ? static_cast<int>(functions[0].size()) : 0;
    for (int v : {NVN > 0 ? 1 : 0, NVN, NFP, 0, IPROB, 0, 0, 0, 0, 0, 0, 0, 0, 0}) t += ival(v, 5);
    t += "\n";
    for (int e = 1; e <= NUMEL; ++e) {
      const int a = 2 * e - 1;
      t += ival(e, 10) + ival(a, 10) + ival(a + 2, 10) + ival(a + 3, 10) + ival(a + 1, 10) + ival(1, 10) + rval(1.0) +
           ival(1, 5) + "\n";
    }
    for (double v : {DT, DTMAX, TMULT, TEND, ERRMIN, RINF, 1e-13}) t += rval(v);
    t += "\n" + ival(1, 5) + "\n";
    t += rval(0) + rval(0) + rval(width) + rval(perm) + "\n";
    t += rval(0) + rval(0) + rval(width) + rval(stor) + "\n";
    for (const auto& f : functions) {
      for (std::size_t k = 0; k < f.size(); ++k) {
        t += rval(f[k].first) + rval(f[k].second);
        if (k % 4 == 3 || k + 1 == f.size()) t += "\n";
      }
    }
    for (int n = 1; n <= NUMNP; ++n) {
      const int col = (n - 1) / 2;
      t += ival(n, 10) + ival(kode(col), 5) + ival(0, 5) + rval(col * dx) + rval(n % 2 ? 0.0 : W) + rval(head(col)) +
           rval(0.0) + rval(0.0) + rval(0.0) + "\n";
    }
    if (IPROB == 0 || IPROB == -2) t += ival(0, 5) + "\n";
    return t;
  }
};

const std::string WORK_LST = "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n";
const std::string HEADER = "node,kind,conductance,reference,bottom,function\n";

struct Outcome {
  int status = -1;
  fs::path dir;
  std::string err;
  std::string file(const std::string& name) const { return read_file(dir / name); }
};

// Runs `keldron ARGS case.dat case.prn` in a new directory holding the strip, the leakage file
// (when not empty) and `extra`, behind `launcher` when given.
Outcome run_strip(const Strip& s, const std::string& leakage, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& extra = {}, const std::string& launcher = "") {
  Outcome r;
  r.dir = new_temp_dir("keldron-leakage");
  std::map<std::string, std::string> files = extra;
  files["case.dat"] = s.data();
  files["WORK.LST"] = WORK_LST;
  if (!leakage.empty()) files["leak.csv"] = leakage;
  for (const auto& [name, text] : files) std::ofstream(r.dir / name, std::ios::binary) << text;
  std::string words;
  for (const std::string& a : args) words += " '" + a + "'";
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string cmd = "cd '" + r.dir.string() + "' && env ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : "") +
                          "detect_leaks=0 OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 timeout 300 " +
                          launcher + " '" + KELDRON_EXE + "'" + words +
                          " case.dat case.prn < /dev/null > .stdout 2> .stderr";
  const int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = read_file(r.dir / ".stderr");
  return r;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream s(line);
  for (std::string x; std::getline(s, x, ',');) f.push_back(x);
  if (!line.empty() && line.back() == ',') f.push_back("");
  return f;
}

struct LeakRow {
  int step = 0, node = 0;
  double time = 0, head = 0, reference = 0, flow = 0;
  std::string kind;
};
std::vector<LeakRow> leakage_rows(const Outcome& r) {
  std::istringstream in(r.file("LEAKAGE.CSV"));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "step,time,node,kind,head,reference,flow");
  std::vector<LeakRow> rows;
  while (std::getline(in, line)) {
    const auto f = split(line);
    EXPECT_EQ(f.size(), 7u) << line;
    if (f.size() != 7) continue;
    rows.push_back({std::stoi(f[0]), std::stoi(f[2]), std::stod(f[1]), std::stod(f[4]), std::stod(f[5]),
                    std::stod(f[6]), f[3]});
  }
  return rows;
}

// BUDGET.CSV: "step,time" -> component -> (in, out).
using Budget = std::map<std::string, std::map<std::string, std::pair<double, double>>>;
Budget budget(const Outcome& r, const std::string& name = "BUDGET.CSV", std::size_t key_fields = 1) {
  std::istringstream in(r.file(name));
  std::string line;
  std::getline(in, line);
  Budget b;
  while (std::getline(in, line)) {
    const auto f = split(line);
    std::string key;
    for (std::size_t k = 0; k < key_fields; ++k) key += (k ? "," : "") + f[2 + k];
    const std::size_t v = 2 + key_fields;
    b[f[0] + "," + f[1]][key] = {f[v].empty() ? 0.0 : std::stod(f[v]), f[v + 1].empty() ? 0.0 : std::stod(f[v + 1])};
  }
  return b;
}

std::vector<double> last_heads(const Outcome& r) {
  output::ResultReader reader((r.dir / "RESULT.BIN").string());
  output::ResultState s, last;
  while (reader.next(s)) last = s;
  return std::vector<double>(last.HEAD.data(), last.HEAD.data() + last.HEAD.size());
}

// Rows of the leakage file for both nodes of column `col` of a strip, sharing conductance C.
std::string column_rows(const Strip& s, int col, const std::string& kind, double C, double ref,
                        const std::string& bottom = "", const std::string& fn = "") {
  (void)s;
  std::string t;
  for (int n : {2 * col + 1, 2 * col + 2}) {
    char b[128];
    std::snprintf(b, sizeof b, "%d,%s,%.17g,%.17g,%s,%s\n", n, kind.c_str(), C / 2, ref, bottom.c_str(), fn.c_str());
    t += b;
  }
  return t;
}

constexpr double T = 20.0, W = 10.0, L = 60.0, h0 = 10.0;

// Held at h0 at x = 0, a river of conductance C at x = L: the linear profile, the river taking
// T W (h0 - hL) / L = C (hL - Hr), or C (bottom - Hr) once its bed hangs above the water table.
TEST(Leakage, RiverAtTheEndOfAStripTakesTheFlowThroughIt) {
  struct Case {
    const char* what;
    double C, Hr, bottom;
    bool floor;
  } cases[] = {{"river in contact", 2.0, 4.0, -100.0, false},
               {"river above the water table", 10.0, 5.0, 8.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Strip s;
    const Outcome r = run_strip(s, HEADER + column_rows(s, 6, "river", c.C, c.Hr, std::to_string(c.bottom)),
                            {"--leakage", "leak.csv", "--budget"});
    ASSERT_EQ(r.status, 0) << r.err;
    const double tw = T * W / L;
    const double Q = c.floor ? c.C * (c.bottom - c.Hr) : tw * c.C * (h0 - c.Hr) / (tw + c.C);
    const double hL = h0 - Q / tw;
    const auto rows = leakage_rows(r);
    ASSERT_EQ(rows.size(), 2u);
    double flow = 0.0;
    for (const LeakRow& row : rows) {
      EXPECT_EQ(row.kind, "river");
      EXPECT_NEAR(row.head, hL, 1e-10 * h0);
      EXPECT_EQ(row.reference, c.Hr);
      flow += row.flow;
    }
    EXPECT_NEAR(-flow, Q, 1e-10 * Q);
    const auto heads = last_heads(r);
    for (int n = 1; n <= s.nodes(); ++n) EXPECT_NEAR(heads[n - 1], h0 - Q / tw * ((n - 1) / 2) * 10.0 / L, 1e-10 * h0);
    const auto b = budget(r).begin()->second;
    EXPECT_NEAR(b.at("RIVER").second, Q, 1e-10 * Q);
    EXPECT_NEAR(b.at("PRESCRIBED_HEAD").first, Q, 1e-10 * Q);
    EXPECT_LT(std::fabs(b.at("IN-OUT").first), 1e-6 * Q);
    for (const char* k : {"DRAIN", "GENERAL_HEAD", "LEAKY_COVER"}) EXPECT_EQ(b.at(k).first + b.at(k).second, 0.0) << k;
  }
}

TEST(Leakage, DrainFlowsOnlyWhileTheHeadIsAboveIt) {
  struct Case {
    const char* what;
    double z, start;
  } cases[] = {{"a drain below the heads takes water", 6.0, 10.0},
               {"a drain above the heads runs dry, though the first pass saw it flow", 12.0, 15.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Strip s;
    s.head = [&](int col) { return col == 6 ? c.start : 10.0; };
    const double C = 3.0;
    const Outcome r = run_strip(s, HEADER + column_rows(s, 6, "drain", C, c.z), {"--leakage", "leak.csv", "--budget"});
    ASSERT_EQ(r.status, 0) << r.err;
    const double tw = T * W / L;
    const double Q = c.z < h0 ? tw * C * (h0 - c.z) / (tw + C) : 0.0;
    double flow = 0.0;
    for (const LeakRow& row : leakage_rows(r)) {
      EXPECT_NEAR(row.head, h0 - Q / tw, 1e-10 * h0);
      flow += row.flow;
    }
    EXPECT_NEAR(-flow, Q, 1e-10 * std::max(Q, 1.0));
    EXPECT_LE(flow, 0.0);
    const auto b = budget(r).begin()->second;
    EXPECT_NEAR(b.at("DRAIN").second, Q, 1e-10 * std::max(Q, 1.0));
    EXPECT_EQ(b.at("DRAIN").first, 0.0);
  }
}

// With one solution a pass nothing corrects a switch: the run says so, once.
TEST(Leakage, SwitchesLeftUncorrectedWithoutIterationsAreWarnedAbout) {
  Strip s;
  s.MAXIT = 0;
  s.head = [](int col) { return col == 6 ? 15.0 : 10.0; };
  const Outcome r = run_strip(s, HEADER + column_rows(s, 6, "drain", 3.0, 12.0), {"--leakage", "leak.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("leak.csv: at step 0, 2 switch(es) of rivers below their bottom or dry drains were taken "
                       "from the heads before the solution"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("give MAXIT > 0 in control record 2"), std::string::npos) << r.err;
}

// A river along the whole strip whose bed rises downstream: several reaches start in contact and
// hang above the water table in the end; the steady state agrees with every switch.
TEST(Leakage, SteadyStateAgreesWithEverySwitch) {
  Strip s;
  s.nx = 11;
  s.head = [](int) { return 30.0; };
  std::string rows = HEADER;
  std::map<int, double> bottom;
  for (int col = 1; col < s.nx; ++col) {
    bottom[2 * col + 1] = bottom[2 * col + 2] = 1.0 * col;
    rows += column_rows(s, col, "river", 1.0, 2.0, std::to_string(1.0 * col));
  }
  const Outcome r = run_strip(s, rows, {"--leakage", "leak.csv", "--budget"});
  ASSERT_EQ(r.status, 0) << r.err;
  int hanging = 0, contact = 0;
  for (const LeakRow& row : leakage_rows(r)) {
    const double b = bottom.at(row.node);
    if (row.head > b) {
      ++contact;
      EXPECT_NEAR(row.flow, 0.5 * (2.0 - row.head), 1e-9) << "node " << row.node;
    } else {
      ++hanging;
      EXPECT_NEAR(row.flow, 0.5 * (2.0 - b), 1e-12) << "node " << row.node;
    }
  }
  EXPECT_GE(hanging, 4);
  EXPECT_GE(contact, 4);
  const auto b = budget(r).begin()->second;
  EXPECT_LT(std::fabs(b.at("IN-OUT").first), 1e-6 * b.at("TOTAL").first);
}

// A leaky cover over a strip held at one end: h = Htop + (h0 - Htop) cosh((L - x)/l) / cosh(L/l),
// l = sqrt(T / leakance); the nodal error falls by four when the elements halve.
TEST(Leakage, LeakyCoverGivesTheCoshProfileAtSecondOrder) {
  const double leakance = 0.005, Htop = 4.0, length = 100.0;
  const double lambda = std::sqrt(T / leakance);
  std::vector<double> errors;
  for (int elements : {5, 10, 20, 40}) {
    Strip s;
    s.nx = elements + 1;
    s.dx = length / elements;
    std::string rows = HEADER;
    for (int e = 1; e <= elements; ++e) rows += "element:" + std::to_string(e) + ",leaky,0.005,4.0,,\n";
    const Outcome r = run_strip(s, rows, {"--leakage", "leak.csv", "--budget"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto heads = last_heads(r);
    // The recharge weights fan each quadrilateral from its first corner, so the two nodes of a
    // column take unequal shares; their mean is the strip's head at x.
    double worst = 0.0;
    for (int col = 0; col < s.nx; ++col) {
      const double x = col * s.dx;
      const double exact = Htop + (h0 - Htop) * std::cosh((length - x) / lambda) / std::cosh(length / lambda);
      worst = std::max(worst, std::fabs(0.5 * (heads[2 * col] + heads[2 * col + 1]) - exact));
    }
    errors.push_back(worst);
    const auto b = budget(r).begin()->second;
    EXPECT_GT(b.at("LEAKY_COVER").second, 0.0);
    EXPECT_NEAR(b.at("LEAKY_COVER").second, b.at("PRESCRIBED_HEAD").first, 1e-9 * b.at("PRESCRIBED_HEAD").first);
    // One row a node, the reference that of the cover.
    const auto leak = leakage_rows(r);
    EXPECT_EQ(leak.size(), static_cast<std::size_t>(s.nodes()));
    for (const LeakRow& row : leak) EXPECT_EQ(row.reference, Htop);
  }
  EXPECT_LT(errors.back(), 1e-3);
  for (std::size_t k = 1; k < errors.size(); ++k) {
    const double order = std::log2(errors[k - 1] / errors[k]);
    EXPECT_GT(order, 1.9) << "refinement " << k;
    EXPECT_LT(order, 2.1) << "refinement " << k;
  }
}

// The steady state without the river (its stage switched off), then transient steps with it:
// the budget closes at every step, backward and central differences alike.
TEST(Leakage, RiverSwitchedOnInTheTransientStageClosesTheBudgetAtEveryStep) {
  for (int implic : {1, 0}) {
    SCOPED_TRACE("IMPLIC " + std::to_string(implic));
    Strip s;
    s.IPROB = -2;
    s.IMPLIC = implic;
    s.DT = 0.5, s.DTMAX = 4.0, s.TMULT = 1.5, s.TEND = 20.0, s.stor = 0.01;
    s.functions = {{{999999.0, 0.0}, {999999.0, 0.9}, {5.0, 1.0}, {5.0, 100.0}}};
    const Outcome r = run_strip(s, HEADER + column_rows(s, 6, "river", 2.0, 0.0, "0.0", "1"),
                            {"--leakage", "leak.csv", "--budget"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Budget b = budget(r);
    ASSERT_GE(b.size(), 8u);
    int on = 0;
    for (const auto& [when, c] : b) {
      SCOPED_TRACE(when);
      const double in = c.at("TOTAL").first;
      EXPECT_LT(std::fabs(c.at("IN-OUT").first), 1e-9 * std::max(in, 1e-3));
      if (when.rfind("0,", 0) == 0) {
        EXPECT_EQ(c.at("RIVER").second, 0.0);
      }
      if (c.at("RIVER").second > 0.0) ++on;
    }
    EXPECT_GE(on, 6);
  }
}

// pcg, pcg-reference, the multigrid solvers and MPI on two processes give the same heads on the
// river and the cover; --threads changes no byte.
TEST(Leakage, EverySolverGivesTheSameHeadsAndThreadsChangeNoByte) {
  Strip s;
  s.nx = 21;
  s.dx = 5.0;
  std::string rows = HEADER + column_rows(s, 20, "river", 1.0, 6.0, "2.0");
  for (int e = 1; e <= 10; ++e) rows += "element:" + std::to_string(e) + ",leaky,0.002,7.5,,\n";
  rows += column_rows(s, 15, "drain", 1.5, 9.0);
  const Outcome exact = run_strip(s, rows, {"--leakage", "leak.csv", "--budget"});
  ASSERT_EQ(exact.status, 0) << exact.err;
  const auto h = last_heads(exact);

  struct Variant {
    std::vector<std::string> args;
    std::string launcher;
    double tolerance;
  };
  std::vector<Variant> variants = {{{"--solver", "pcg-reference"}, "", 0.0}};
#if KELDRON_HAVE_PETSC
  variants.push_back({{"--solver", "amg"}, "", 1e-6});
  variants.push_back({{"--solver", "amg-gamg"}, "", 1e-6});
  const std::string mpirun = KELDRON_MPIEXEC;
  if (!mpirun.empty()) variants.push_back({{"--solver", "amg"}, mpirun + " --oversubscribe -np 2", 1e-6});
#endif
  for (const Variant& v : variants) {
    std::vector<std::string> args = {"--leakage", "leak.csv", "--budget"};
    args.insert(args.end(), v.args.begin(), v.args.end());
    const Outcome other = run_strip(s, rows, args, {}, v.launcher);
    SCOPED_TRACE(v.launcher + " " + v.args.back());
    ASSERT_EQ(other.status, 0) << other.err;
    const auto g = last_heads(other);
    ASSERT_EQ(g.size(), h.size());
    for (std::size_t n = 0; n < h.size(); ++n) EXPECT_NEAR(g[n], h[n], v.tolerance * std::max(1.0, std::fabs(h[n])));
  }

  const Outcome threaded = run_strip(s, rows, {"--leakage", "leak.csv", "--budget", "--threads", "4"});
  ASSERT_EQ(threaded.status, 0) << threaded.err;
  for (const char* f : {"case.prn", "RESULT.BIN", "LEAKAGE.CSV", "BUDGET.CSV", "ZONEBUDGET.CSV"})
    EXPECT_EQ(first_difference(exact.file(f), threaded.file(f)), "") << f;
}

// An empty leakage file changes no byte of the program's own files.
TEST(Leakage, AnEmptyLeakageFileChangesNothingOfTheRun) {
  Strip s;
  s.RINF = 0.001;
  const Outcome plain = run_strip(s, "", {});
  const Outcome empty = run_strip(s, HEADER, {"--leakage", "leak.csv"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(empty.status, 0) << empty.err;
  for (const char* f : {"case.prn", "RESULT.BIN", "fort.56"})
    EXPECT_EQ(first_difference(plain.file(f), empty.file(f)), "") << f;
  EXPECT_EQ(mask_postout_seconds(plain.file("POSTOUT.TXT")), mask_postout_seconds(empty.file("POSTOUT.TXT")));
  EXPECT_EQ(empty.file("LEAKAGE.CSV"), "step,time,node,kind,head,reference,flow\n");
}

TEST(Leakage, BadRowsAreRefusedWithFileRowAndColumn) {
  struct Case {
    std::string rows, message;
  } cases[] = {
      {"15,river,1.0,5.0,4.0,\n", "leak.csv, row 2, column 1 (node): node 15 is not in the mesh; 1 to NUMNP = 14"},
      {"3,lake,1.0,5.0,,\n", "leak.csv, row 2, column 2 (kind): unknown kind \"lake\""},
      {"3,general,-1.0,5.0,,\n", "leak.csv, row 2, column 3 (conductance): a conductance of 0 or more is expected"},
      {"3,general,nan,5.0,,\n", "leak.csv, row 2, column 3 (conductance): a finite number is expected"},
      {"3,general,1.0,5.0,,2\n", "leak.csv, row 2, column 6 (function): head function 2 does not exist"},
      {"3,river,1.0,5.0,,\n", "leak.csv, row 2, column 5 (bottom): a number is expected, the field is empty"},
      {"3,drain,1.0,5.0,4.0,\n", "leak.csv, row 2, column 5 (bottom): only a river has a bed bottom"},
      {"1,general,1.0,5.0,,\n", "leak.csv, row 2, column 1 (node): node 1 has code 1"},
      {"element:9,leaky,0.1,5.0,,\n", "leak.csv, row 2, column 1 (node): element 9 is not in the mesh"},
      {"element:2,river,0.1,5.0,1.0,\n", "leak.csv, row 2, column 2 (kind): an element row"},
      {"3,general,1.0\n", "leak.csv, row 2: 6 fields (node,kind,conductance,reference,bottom,function) are expected, found 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    Strip s;
    const Outcome r = run_strip(s, HEADER + c.rows, {"--leakage", "leak.csv"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.file("LEAKAGE.CSV"), "step,time,node,kind,head,reference,flow\n");
  }
  const Outcome header = run_strip(Strip{}, "node,kind,C,reference,bottom,function\n", {"--leakage", "leak.csv"});
  EXPECT_EQ(header.status, 2);
  EXPECT_NE(header.err.find("leak.csv, row 1: the header line node,kind,conductance,reference,bottom,function"),
            std::string::npos)
      << header.err;
  const Outcome missing = run_strip(Strip{}, "", {"--leakage", "none.csv"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("none.csv"), std::string::npos) << missing.err;
}

// A resume continues LEAKAGE.CSV as an uninterrupted run writes it; a changed leakage file, or a
// resume without it, is refused.
TEST(Leakage, CheckpointsHoldTheLeakageFile) {
  Strip s;
  s.IPROB = 2;
  s.DT = 1.0, s.DTMAX = 1.0, s.TEND = 6.0, s.stor = 0.01;
  const std::string rows = HEADER + column_rows(s, 6, "river", 2.0, 4.0, "0.0");
  const Outcome whole = run_strip(s, rows, {"--leakage", "leak.csv", "--budget", "--checkpoint"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string leak = whole.file("LEAKAGE.CSV");

  auto resume = [&](const std::vector<std::string>& args) {
    std::string words;
    for (const std::string& a : args) words += " " + a;
    const std::string cmd = "cd '" + whole.dir.string() + "' && '" + KELDRON_EXE + "'" + words +
                            " --resume case.dat case.prn < /dev/null > .stdout 2> .stderr";
    const int st = std::system(cmd.c_str());
    return std::pair{WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(whole.dir / ".stderr")};
  };
  auto [ok, ok_err] = resume({"--leakage", "leak.csv", "--budget"});
  EXPECT_EQ(ok, 0) << ok_err;
  EXPECT_EQ(first_difference(leak, whole.file("LEAKAGE.CSV")), "");

  auto [without, without_err] = resume({"--budget"});
  EXPECT_EQ(without, 2);
  EXPECT_NE(without_err.find("started with --leakage"), std::string::npos) << without_err;
  std::ofstream(whole.dir / "leak.csv", std::ios::app) << "5,general,1.0,3.0,,\n";
  auto [changed, changed_err] = resume({"--leakage", "leak.csv", "--budget"});
  EXPECT_EQ(changed, 2);
  EXPECT_NE(changed_err.find("leak.csv (--leakage) is not the file the checkpointed run read"), std::string::npos)
      << changed_err;
}

// A strip under recharge drained by a river at its far end: the river's group takes all the
// recharge, and the groups add up to the budget's components.
TEST(Leakage, GroupBudgetOfARiverTakesTheRecharge) {
  Strip s;
  s.kode = [](int) { return 0; };
  s.RINF = 0.002;
  std::string groups = "group,kind,node\n";
  for (int n : {13, 14}) groups += "Creek,boundary," + std::to_string(n) + "\n";
  groups += "Divide,boundary,1\nDivide,boundary,2\nField,zone,5\n";
  const Outcome r = run_strip(s, HEADER + column_rows(s, 6, "river", 4.0, 8.0, "1.0"),
                          {"--leakage", "leak.csv", "--budget", "--groups", "groups.csv"}, {{"groups.csv", groups}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = r.file("GROUPBUDGET.CSV");
  EXPECT_EQ(text.substr(0, text.find('\n')), "step,time,group,in,out");
  const auto g = budget(r, "GROUPBUDGET.CSV").begin()->second;
  EXPECT_EQ(g.size(), 2u);  // the zone is no boundary
  const auto b = budget(r).begin()->second;
  const double recharge = 0.002 * 60.0 * 10.0;
  EXPECT_NEAR(b.at("INFILTRATION").first, recharge, 1e-15);
  EXPECT_NEAR(g.at("Creek").second, recharge, 1e-6 * recharge);
  EXPECT_EQ(g.at("Creek").first, 0.0);
  EXPECT_NEAR(g.at("Creek").second, b.at("RIVER").second, 1e-15);
  EXPECT_EQ(g.at("Divide").first + g.at("Divide").second, 0.0);

  const Outcome refused = run_strip(s, "", {"--groups", "groups.csv"}, {{"groups.csv", groups}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("--budget"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace keldron::test
