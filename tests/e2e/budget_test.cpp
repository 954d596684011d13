// The water budget files of `keldron --budget` on whole runs: the closure of every converged output
// of every example, end-to-end case and reference run; the budgets of the zones adding up to the
// model's; analytic strips (recharge, two materials in series, a seepage face) and the Theis well;
// the rest of the run unchanged by the option; the table of `keldron-post --budget`.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "output/result_reader.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE = KELDRON_SOURCE_DIR;
const fs::path E2E = KELDRON_E2E_DIR;

struct InOut {
  double in = 0, out = 0;
};
// One output's rows: component (or ZONE_k) -> in, out; the closure rows keep their value in `in`.
using Rows = std::map<std::string, InOut>;
struct Output {
  std::string when;  // "step,time"
  Rows model;
  std::map<int, Rows> zones;
};

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream s(line);
  for (std::string x; std::getline(s, x, ',');) f.push_back(x);
  if (!line.empty() && line.back() == ',') f.push_back("");
  return f;
}

double number(const std::string& t) { return t.empty() ? 0.0 : std::stod(t); }

// Reads BUDGET.CSV and ZONEBUDGET.CSV of a run directory, in output order.
std::vector<Output> read_budgets(const fs::path& dir) {
  std::vector<Output> outs;
  std::map<std::string, std::size_t> index;
  std::istringstream b(read_file(dir / "BUDGET.CSV"));
  std::string line;
  std::getline(b, line);
  EXPECT_EQ(line, "step,time,component,in,out");
  while (std::getline(b, line)) {
    const auto f = fields(line);
    EXPECT_EQ(f.size(), 5u) << line;
    if (f.size() != 5) continue;
    const std::string when = f[0] + "," + f[1];
    if (!index.count(when)) {
      index[when] = outs.size();
      outs.push_back({when, {}, {}});
    }
    outs[index[when]].model[f[2]] = {number(f[3]), number(f[4])};
  }
  std::istringstream z(read_file(dir / "ZONEBUDGET.CSV"));
  std::getline(z, line);
  EXPECT_EQ(line, "step,time,zone,component,in,out");
  while (std::getline(z, line)) {
    const auto f = fields(line);
    EXPECT_EQ(f.size(), 6u) << line;
    if (f.size() != 6) continue;
    const std::string when = f[0] + "," + f[1];
    EXPECT_TRUE(index.count(when)) << "zone rows of an output the model budget lacks: " << line;
    if (index.count(when)) outs[index[when]].zones[std::stoi(f[2])][f[3]] = {number(f[4]), number(f[5])};
  }
  return outs;
}

const char* const COMPONENTS[] = {"PRESCRIBED_HEAD", "STAGE", "SEEPAGE", "WELLS", "INFILTRATION", "STORAGE"};

struct BudgetRun {
  int status = -1;
  fs::path dir;
  std::vector<Output> outputs;
};

// Copies the input folder to a fresh directory and runs `keldron [options] case.dat case.prn`.
BudgetRun run_dir(const fs::path& input, const std::string& options = "--budget") {
  BudgetRun r;
  r.dir = new_temp_dir("keldron-budget");
  for (const auto& e : fs::directory_iterator(input))
    if (e.is_regular_file()) fs::copy_file(e.path(), r.dir / e.path().filename());
  const std::string cmd = "cd '" + r.dir.string() + "' && timeout 300 '" + KELDRON_EXE + "' " + options +
                          " case.dat case.prn > .stdout 2> .stderr < /dev/null";
  const int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (options.find("--budget") != std::string::npos) r.outputs = read_budgets(r.dir);
  return r;
}

// The closure of one budget, checked against its own rows: the totals are the sums of the
// components, and in - out stays below `tol` of the inflow.
void check_closure(const Rows& rows, double tol, const std::string& what) {
  double in = 0, out = 0;
  for (const auto& [name, v] : rows) {
    if (name == "TOTAL" || name == "IN-OUT" || name == "PERCENT_DISCREPANCY") continue;
    EXPECT_GE(v.in, 0.0) << what << " " << name;
    EXPECT_GE(v.out, 0.0) << what << " " << name;
    in += v.in;
    out += v.out;
  }
  ASSERT_TRUE(rows.count("TOTAL")) << what;
  EXPECT_NEAR(rows.at("TOTAL").in, in, 1e-12 * std::max(1.0, in)) << what;
  EXPECT_NEAR(rows.at("TOTAL").out, out, 1e-12 * std::max(1.0, out)) << what;
  EXPECT_DOUBLE_EQ(rows.at("IN-OUT").in, rows.at("TOTAL").in - rows.at("TOTAL").out) << what;
  EXPECT_LE(std::abs(in - out), tol * std::max(in, 1e-300)) << what << ": in " << in << " out " << out;
}

bool transient(const Rows& model) { return model.at("STORAGE").in != 0.0 || model.at("STORAGE").out != 0.0; }

std::vector<fs::path> every_input() {
  std::vector<fs::path> dirs;
  for (const char* ex : {"minimal", "pumping_well_polar", "valley_unconfined", "river_stage", "newbc_iprob0"})
    dirs.push_back(SOURCE / "examples" / ex);
  for (const char* group : {"cases", "reference", "budget"})
    for (const auto& e : fs::directory_iterator(E2E / group))
      if (fs::is_directory(e.path() / "input")) dirs.push_back(e.path() / "input");
  return dirs;
}

TEST(Budget, EveryConvergedOutputClosesAndTheZonesAddUpToTheModel) {
  int outputs = 0;
  for (const fs::path& input : every_input()) {
    SCOPED_TRACE(input.string());
    const BudgetRun r = run_dir(input);
    for (const Output& o : r.outputs) {
      ++outputs;
      const double tol = transient(o.model) ? 1e-5 : 1e-6;
      check_closure(o.model, tol, o.when);
      for (const auto& [z, rows] : o.zones) check_closure(rows, tol, o.when + " zone " + std::to_string(z));
      // Net flow of every component over the zones is the model's; the exchanges cancel in pairs.
      const double scale = std::max(o.model.at("TOTAL").in, 1e-300);
      for (const char* c : COMPONENTS) {
        double net = 0;
        for (const auto& [z, rows] : o.zones) net += rows.at(c).in - rows.at(c).out;
        EXPECT_NEAR(net, o.model.at(c).in - o.model.at(c).out, 1e-9 * scale) << o.when << " " << c;
      }
      for (const auto& [z, rows] : o.zones)
        for (const auto& [name, v] : rows) {
          if (name.rfind("ZONE_", 0) != 0) continue;
          const int other = std::stoi(name.substr(5));
          ASSERT_TRUE(o.zones.count(other)) << name;
          const InOut back = o.zones.at(other).at("ZONE_" + std::to_string(z));
          EXPECT_EQ(v.in, back.out) << o.when << " zones " << z << " and " << other;
          EXPECT_EQ(v.out, back.in) << o.when << " zones " << z << " and " << other;
        }
    }
  }
  EXPECT_GT(outputs, 40);
}

TEST(Budget, RechargeStripSendsAllItsRechargeOutAtTheHeldEnds) {
  const BudgetRun r = run_dir(E2E / "budget" / "recharge_strip" / "input");
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.outputs.size(), 1u);
  const Rows& b = r.outputs[0].model;
  // 0.001 m/d over 60 m x 10 m.
  EXPECT_NEAR(b.at("INFILTRATION").in, 0.6, 1e-15);
  EXPECT_NEAR(b.at("PRESCRIBED_HEAD").out, 0.6, 1e-12);
  EXPECT_EQ(b.at("PRESCRIBED_HEAD").in, 0.0);
  for (const char* c : {"STAGE", "SEEPAGE", "WELLS", "STORAGE"}) EXPECT_EQ(b.at(c).in + b.at(c).out, 0.0) << c;
}

TEST(Budget, FlowAcrossTheBoundaryOfTwoMaterialsIsTheSeriesFlux) {
  const BudgetRun r = run_dir(E2E / "budget" / "two_materials" / "input");
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.outputs.size(), 1u);
  const Output& o = r.outputs[0];
  ASSERT_EQ(o.zones.size(), 2u);
  // T = 20 and 5 m2/d over 30 m each, heads 20 and 10 m, 10 m wide: 10 / (30/20 + 30/5) x 10.
  const double q = 10.0 / (30.0 / 20.0 + 30.0 / 5.0) * 10.0;
  EXPECT_NEAR(o.zones.at(1).at("ZONE_2").out, q, 1e-9 * q);
  EXPECT_EQ(o.zones.at(1).at("ZONE_2").in, 0.0);
  EXPECT_NEAR(o.zones.at(2).at("ZONE_1").in, q, 1e-9 * q);
  EXPECT_NEAR(o.zones.at(1).at("PRESCRIBED_HEAD").in, q, 1e-9 * q);
  EXPECT_NEAR(o.zones.at(2).at("PRESCRIBED_HEAD").out, q, 1e-9 * q);
  EXPECT_NEAR(o.model.at("PRESCRIBED_HEAD").in, q, 1e-9 * q);
}

TEST(Budget, SeepageOutIsTheDischargeOfTheSeepageNodes) {
  const BudgetRun r = run_dir(E2E / "budget" / "seepage_strip" / "input");
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.outputs.size(), 1u);
  output::ResultReader reader((r.dir / "RESULT.BIN").string());
  output::ResultState s;
  ASSERT_TRUE(reader.next(s));
  double seep = 0;
  int nodes = 0;
  for (std::int32_t n = 1; n <= reader.mesh().NUMNP; ++n)
    if (s.KODE(n) == 4) {
      seep -= s.QCAL(n);
      ++nodes;
    }
  ASSERT_GT(nodes, 0) << "the case must have seepage nodes";
  const Rows& b = r.outputs[0].model;
  EXPECT_GT(seep, 1.0);
  EXPECT_NEAR(b.at("SEEPAGE").out, seep, 1e-12 * seep);
  EXPECT_EQ(b.at("SEEPAGE").in, 0.0);
  // What the held left end lets in leaves through the seepage face and the held right end.
  EXPECT_NEAR(b.at("PRESCRIBED_HEAD").in, b.at("SEEPAGE").out + b.at("PRESCRIBED_HEAD").out, 1e-9 * seep);
}

// pumping_well_polar: 1000 m3/d from the centre of a confined disc held at r = 2000 m (see its
// README). Early on nearly all of the pumped water is released from storage; later the held rim
// takes a growing share; in every step storage release = pumping - inflow over the rim.
TEST(Budget, TheisWellTakesFromStorageWhatTheRimDoesNotGive) {
  const BudgetRun r = run_dir(SOURCE / "examples" / "pumping_well_polar");
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.outputs.size(), 5u);
  double rim_before = -1;
  for (std::size_t k = 0; k + 1 < r.outputs.size(); ++k) {
    const Rows& b = r.outputs[k].model;
    SCOPED_TRACE(r.outputs[k].when);
    EXPECT_DOUBLE_EQ(b.at("WELLS").out, 1000.0);
    const double release = b.at("STORAGE").in - b.at("STORAGE").out;
    const double rim = b.at("PRESCRIBED_HEAD").in - b.at("PRESCRIBED_HEAD").out;
    EXPECT_NEAR(release, 1000.0 - rim, 1e-5 * 1000.0);
    EXPECT_GT(rim, rim_before);
    rim_before = rim;
  }
  // At t = 0.01 d the cone (r^2 S / 4 T t = 0.08 at 100 m) has not reached the rim at all.
  EXPECT_LT(r.outputs[0].model.at("PRESCRIBED_HEAD").in, 1e-6 * 1000.0);
  // The final steady state: all of it over the rim, no storage.
  const Rows& steady = r.outputs.back().model;
  EXPECT_EQ(steady.at("STORAGE").in + steady.at("STORAGE").out, 0.0);
  EXPECT_NEAR(steady.at("PRESCRIBED_HEAD").in, 1000.0, 1e-6 * 1000.0);
}

// The option adds its two files and changes no byte of the others.
TEST(Budget, TheOptionLeavesEveryOtherFileAsItWas) {
  const fs::path input = SOURCE / "examples" / "river_stage";
  const BudgetRun with = run_dir(input, "--budget");
  const BudgetRun without = run_dir(input, "");
  ASSERT_EQ(with.status, 0);
  ASSERT_EQ(without.status, 0);
  auto a = read_dir(with.dir), b = read_dir(without.dir);
  EXPECT_TRUE(a.count("BUDGET.CSV") && a.count("ZONEBUDGET.CSV"));
  EXPECT_FALSE(b.count("BUDGET.CSV") || b.count("ZONEBUDGET.CSV"));
  a.erase("BUDGET.CSV");
  a.erase("ZONEBUDGET.CSV");
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [name, text] : a) {
    if (name == "POSTOUT.TXT") {
      EXPECT_EQ(mask_postout_seconds(text), mask_postout_seconds(b[name]));
    } else {
      EXPECT_TRUE(text == b[name]) << name << " differs";
    }
  }
}

// A rerun empties the files it opens: a run that stops in its input leaves headers only.
TEST(Budget, AFailedRerunLeavesNoRowsOfTheRunBefore) {
  const BudgetRun ok = run_dir(E2E / "budget" / "recharge_strip" / "input");
  ASSERT_EQ(ok.status, 0);
  ASSERT_FALSE(ok.outputs.empty());
  std::string text = read_file(ok.dir / "case.dat");
  text.resize(text.size() / 2);
  {
    std::ofstream out(ok.dir / "case.dat", std::ios::binary | std::ios::trunc);
    out << text;
  }
  const std::string cmd = "cd '" + ok.dir.string() + "' && '" + KELDRON_EXE +
                          "' --budget case.dat case.prn > .stdout 2> .stderr < /dev/null";
  const int st = std::system(cmd.c_str());
  EXPECT_NE(WEXITSTATUS(st), 0);
  EXPECT_EQ(read_file(ok.dir / "BUDGET.CSV"), "step,time,component,in,out\n");
  EXPECT_EQ(read_file(ok.dir / "ZONEBUDGET.CSV"), "step,time,zone,component,in,out\n");
}

TEST(Budget, PostPrintsTheBudgetOfEveryOutputAsATable) {
  const BudgetRun r = run_dir(E2E / "budget" / "two_materials" / "input");
  ASSERT_EQ(r.status, 0);
  const fs::path tool = fs::path(KELDRON_EXE).parent_path() / "keldron-post";
  const std::string cmd = "cd '" + r.dir.string() + "' && '" + tool.string() +
                          "' RESULT.BIN --budget > .post 2> .post-err";
  const int st = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(st), 0) << read_file(r.dir / ".post-err");
  const std::string table = read_file(r.dir / ".post");
  EXPECT_NE(table.find(" WATER BUDGET AT STEP 0, TIME 0\n"), std::string::npos) << table;
  EXPECT_NE(table.find(" PRESCRIBED_HEAD           1.333333E+01    1.333333E+01\n"), std::string::npos) << table;
  EXPECT_NE(table.find(" PERCENT_DISCREPANCY"), std::string::npos) << table;
  // Without the budget file: one clear message, status 2.
  fs::remove(r.dir / "BUDGET.CSV");
  const int st2 = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(st2), 2);
  EXPECT_NE(read_file(r.dir / ".post-err").find("BUDGET.CSV"), std::string::npos);
}

}  // namespace
}  // namespace keldron::test
