#include "flow/iteration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "matrix/assembly.hpp"
#include "matrix/pcg.hpp"
#include "support/model_fixture.hpp"

namespace keldron::flow {
namespace {

using test::grid;
using test::Mesh;
using test::msgout;
using test::same_bits;

// A run over the mesh: materials 1 and 2 (T 4 and 0.5, S 0.2 and 0.05 over a thickness of 1000),
// the structure of the element scan, back-ups in memory, print file and console in memory, unnamed
// units in a fresh directory.
class FlowIteration : public ::testing::Test {
 protected:
  base::Run run;
  std::string printed, console;
  std::filesystem::path dir;

  void SetUp() override { dir = test::make_temp_dir("keldron-iteration-"); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void build(const Mesh& g, int extra_nodes = 0) {
    build(run, g, extra_nodes, printed, console);
    run.units.set_default_dir(dir.string());
  }

  static void build(base::Run& r, const Mesh& g, int extra_nodes, std::string& prn, std::string& con) {
    test::build_solver_run(r, g, extra_nodes, prn, con);
  }
};

// A strip of 11 x 2 nodes with heads 10 held on the left and 0 on the right, solved once.
void solve_strip(base::Run& r) {
  matrix::RESET(r);
  for (int j : {0, 1}) {
    r.m.KODE(j * 11 + 1) = 1, r.m.H(j * 11 + 1) = 10.0;
    r.m.KODE(j * 11 + 11) = 1, r.m.H(j * 11 + 11) = 0.0;
  }
  matrix::RESET(r);
  matrix::SOLV(r);
}

TEST_F(FlowIteration, FIXQGivesTheDischargeOfTheFixedNodes) {
  build(grid(11, 2));
  solve_strip(run);
  FIXQ(run);
  // T 4 over a width of 1 and a gradient of 1: 4 enters on the left and leaves on the right.
  EXPECT_NEAR(run.m.QCAL(1) + run.m.QCAL(12), 4.0, 1.0E-6);
  EXPECT_NEAR(run.m.QCAL(11) + run.m.QCAL(22), -4.0, 1.0E-6);
  for (int i = 2; i <= 10; ++i) EXPECT_EQ(run.m.QCAL(i), 0.0) << "free node " << i << " keeps its source";
}

TEST_F(FlowIteration, FIXQWeightsLikeTheAssembly) {
  struct Case {
    int ISTEP, IFINAL, IMPLIC;
    double factor;  // QCAL relative to K H, with HEAD = H / 2
  };
  const Case cases[] = {{0, 0, 0, 1.0}, {1, 0, 0, 1.0}, {2, 0, 0, 0.75}, {2, 0, 1, 1.0}, {3, 1, 0, 1.0}};
  build(grid(11, 2));
  solve_strip(run);
  FIXQ(run);
  const double steady = run.m.QCAL(1);
  for (const auto& c : cases) {
    run.st.ISTEP = c.ISTEP, run.st.IFINAL = c.IFINAL, run.ctl.IMPLIC = c.IMPLIC;
    for (int i = 1; i <= 22; ++i) run.m.HEAD(i) = 0.5 * run.m.H(i);
    FIXQ(run);
    EXPECT_NEAR(run.m.QCAL(1), c.factor * steady, 1.0E-12) << "ISTEP " << c.ISTEP << " IFINAL " << c.IFINAL;
  }
}

TEST_F(FlowIteration, FIXQFromUnit2EqualsFIXQFromMemory) {
  base::Run file;
  std::string prn, con;
  build(file, grid(11, 2), 0, prn, con);
  file.units.set_default_dir(dir.string());
  file.ctl.ISAVE = 0;
  build(grid(11, 2));
  for (base::Run* r : {&run, &file}) {
    solve_strip(*r);
    r->st.ISTEP = 2;  // central weighting, with HEAD from the last RESET
  }
  std::fill(file.m.SKSAVE.vec().begin(), file.m.SKSAVE.vec().end(), 1.0E6);  // must not be read
  FIXQ(run);
  FIXQ(file);
  EXPECT_EQ(file.m.QCAL.vec(), run.m.QCAL.vec());
  EXPECT_EQ(file.m.SK.vec(), run.m.SK.vec());
}

TEST_F(FlowIteration, MissingWorkRecordIsAFatalReadError) {
  build(grid(3, 2));
  run.ctl.ISAVE = 0;
  EXPECT_THROW(FIXQ(run), base::FatalIoError);  // unit 2 empty: no assembly yet
  matrix::RESET(run);
  run.ctl.MAXIT = 5;
  run.st.ITER = 2;  // the comparison comes first, but unit 3 holds no heads
  EXPECT_THROW(pass_iteration(run), base::FatalIoError);
}

// A run without a mesh for the code rules: one node per case.
void nodes_only(base::Run& r, int n, std::string& prn, std::string& con) {
  r.ctl.NUMNP = n;
  r.ctl.NNSV = n;
  r.ctl.ISAVE = 1;
  base::allocate_elements(r);
  r.m.IPOINT.assign(static_cast<std::size_t>(n) + 1, 1);
  base::allocate_final(r);
  test::capture_print_and_console(r, prn, con);
}

struct CodeCase {
  const char* what;
  int IAQF, KODE;
  double H, BL, QCAL, Q, QL;
  int KODE_after;
  double H_after, QCAL_after;
};

TEST(PassIteration, CodeChanges) {
  const CodeCase cases[] = {
      {"head above ground: seepage", 1, 0, 10.5, 10, 0, 0, -99, 4, 10, 0},
      {"head below ground", 1, 0, 9, 10, 0, 0, -99, 0, 9, 0},
      {"any other code: seepage", 1, 2, 11, 10, 0, 0, -99, 4, 10, 0},
      {"seepage, no discharge: released", 1, 4, 10, 10, 0, 0, -99, 0, 10, 0},
      {"seepage, inflow: released", 1, 4, 10, 10, 0.3, 0, -99, 0, 10, 0},
      {"seepage, discharging: kept", 1, 4, 10, 10, -0.3, 0, -99, 4, 10, -0.3},
      {"dry channel feeding the aquifer", 1, 14, 10, 10, 0.2, 0, -99, -13, 10, 0},
      {"channel held", 1, 14, 10, 10, -0.2, 0, -99, 14, 10, -0.2},
      {"released channel above ground", 1, -13, 11, 10, 0, 0, -99, 14, 10, 0},
      {"released channel below ground", 1, -13, 9, 10, 0, 0, -99, -13, 9, 0},
      {"discharge function node", 1, -6, 11, 10, 0, 0, -99, -6, 11, 0},
      {"fixed", 1, 1, 11, 10, 0, 0, -99, 1, 11, 0},
      {"function head", 1, 3, 11, 10, 0, 0, -99, 3, 11, 0},
      {"released function head", 1, -88, 11, 10, 0, 0, -99, -88, 11, 0},
      {"code -1", 1, -1, 11, 10, 0, 0, -99, -1, 11, 0},
      {"code 5", 1, 5, 11, 10, 0, 0, -99, 5, 11, 0},
      {"stage 13", 1, 13, 11, 10, 0, 0, -99, 13, 11, 0},
      {"stage -14", 1, -14, 11, 10, 0, 0, -99, -14, 11, 0},
      {"well above ground becomes seepage", 1, -3, 11, 10, 0, 0, 5, 4, 10, 0},
      {"confined: no seepage", 0, 0, 11, 10, 0, 0, -99, 0, 11, 0},
      {"well below its floor", 0, -3, 4, 10, 0, 0, 5, 33, 5, 0},
      {"held well, pumping at least Q: released", 0, 33, 5, 10, -1, -0.5, 5, -3, 5, -1},
      {"held well, pumping less than Q", 0, 33, 5, 10, 0, -0.5, 5, 33, 5, 0},
      {"set to 33 in this pass: not released", 0, -3, 4, 10, -1, 0, 5, 33, 5, -1},
  };
  for (const auto& c : cases) {
    base::Run r;
    std::string prn, con;
    nodes_only(r, 1, prn, con);
    r.ctl.MAXIT = 10;
    r.ctl.IAQF = c.IAQF;
    r.m.KODE(1) = c.KODE, r.m.H(1) = c.H, r.m.BL(1) = c.BL, r.m.QCAL(1) = c.QCAL, r.m.Q(1) = c.Q, r.m.QL(1) = c.QL;
    EXPECT_EQ(pass_iteration(r), PassOutcome::Again) << c.what;
    EXPECT_EQ(r.m.KODE(1), c.KODE_after) << c.what;
    EXPECT_EQ(r.m.H(1), c.H_after) << c.what;
    EXPECT_EQ(r.m.QCAL(1), c.QCAL_after) << c.what;
    EXPECT_EQ(r.st.ITER, 1);
  }
}

TEST(PassIteration, NoIterationWithoutMAXIT) {
  base::Run r;
  std::string prn, con;
  nodes_only(r, 1, prn, con);
  r.ctl.IAQF = 1;
  r.m.H(1) = 11.0, r.m.BL(1) = 10.0;
  EXPECT_EQ(pass_iteration(r), PassOutcome::Converged);
  EXPECT_EQ(r.st.ITER, 0);
  EXPECT_EQ(r.m.KODE(1), 0);
  EXPECT_EQ(prn + con, "");
}

class PassComparison : public ::testing::TestWithParam<int> {};  // ISAVE

TEST_P(PassComparison, ThirdSolutionIsComparedAndTiesGoToTheLaterNode) {
  const std::filesystem::path dir = test::make_temp_dir("keldron-pass-");
  base::Run r;
  std::string prn, con;
  nodes_only(r, 6, prn, con);
  r.units.set_default_dir(dir.string());
  r.ctl.ISAVE = GetParam();
  r.ctl.MAXIT = 4;
  r.ctl.ERRMIN = 0.1;
  r.st.ISTEP = 3;  // non-steady
  for (int i = 1; i <= 6; ++i) r.m.H(i) = i;
  EXPECT_EQ(pass_iteration(r), PassOutcome::Again);
  EXPECT_EQ(pass_iteration(r), PassOutcome::Again);
  EXPECT_EQ(prn + con, "");
  r.m.H(2) += 0.5, r.m.H(4) -= 0.25, r.m.H(5) -= 0.5;
  EXPECT_EQ(pass_iteration(r), PassOutcome::Again);
  const std::string line3 = " MAXIMUM CHANGE IN PRESSURE HEAD DURING ITERATION  3 WAS  0.50000E+00 AT NODE         5";
  EXPECT_EQ(prn, "\n" + line3 + "\n");
  EXPECT_EQ(con, msgout("--- ITER =  3 EPS=   0.50000E+00 AT NODE=         5"));
  // No change at all: DMAXCH 0 at the last node.
  prn.clear(), con.clear();
  EXPECT_EQ(pass_iteration(r), PassOutcome::Converged);
  EXPECT_EQ(prn, "\n MAXIMUM CHANGE IN PRESSURE HEAD DURING ITERATION  4 WAS  0.00000E+00 AT NODE         6\n");
  // One more pass beyond MAXIT: a non-steady pass goes back to the step halving.
  r.m.H(1) += 1.0;
  EXPECT_EQ(pass_iteration(r), PassOutcome::NotConverged);
  EXPECT_EQ(r.st.ITER, 5);
  if (GetParam() == 0) EXPECT_TRUE(std::filesystem::exists(dir / "fort.3"));
  else EXPECT_FALSE(std::filesystem::exists(dir / "fort.3"));
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(PassIteration, PassComparison, ::testing::Values(0, 1),
                         [](const auto& p) { return "ISAVE" + std::to_string(p.param); });

TEST(PassIteration, SteadyPassThatDoesNotConvergeStopsTheRun) {
  base::Run r;
  std::string prn, con;
  nodes_only(r, 2, prn, con);
  r.ctl.MAXIT = 1;
  r.ctl.ERRMIN = 0.0;
  r.st.ITER = 1;
  r.st.ISTEP = 5, r.st.IFINAL = 1;  // the final steady state
  r.m.H(1) = 1.0;
  EXPECT_EQ(pass_iteration(r), PassOutcome::Again);  // stores the heads; ITER 3 next
  r.m.H(1) = 2.0;
  prn.clear(), con.clear();
  EXPECT_THROW(pass_iteration(r), base::PlainStop);
  EXPECT_EQ(prn, "\n MAXIMUM CHANGE IN PRESSURE HEAD DURING ITERATION  3 WAS  0.10000E+01 AT NODE         1\n"
                 " ???????  ERR IN STEADY STATE ??????\n");
  EXPECT_EQ(con, msgout("--- ITER =  3 EPS=   0.10000E+01 AT NODE=         1") +
                     msgout(" ???????  ERR IN STEADY STATE ??????"));
}

TEST(PassIteration, ReleaseOfCode5Nodes) {
  base::Run r;
  std::string prn, con;
  nodes_only(r, 17, prn, con);
  r.m.KODE(3) = 5, r.m.KODE(16) = 5, r.m.KODE(17) = 1;
  for (int i = 1; i <= 17; ++i) r.m.QCAL(i) = -0.5 * i, r.m.H(i) = 100.0 + i;
  r.m.QCAL(16) = -71.26;
  release_code5(r);
  EXPECT_EQ(prn,
            "                AT NODE          3      CHANGE KODE FROM 5 TO 0.         FIXED Q=     -1.500E+00\n"
            "                AT NODE         16      CHANGE KODE FROM 5 TO 0.         FIXED Q=     -7.126E+01\n");
  for (int i : {3, 16}) {
    EXPECT_EQ(r.m.KODE(i), 0);
    EXPECT_EQ(r.m.Q(i), r.m.QCAL(i));
    EXPECT_EQ(r.m.HEAD(i), r.m.H(i));
  }
  EXPECT_EQ(r.m.KODE(17), 1);
  EXPECT_EQ(r.m.Q(17), 0.0);
}

// An unconfined strip, 21 x 3 nodes, heads 18 and 16 held at its ends, recharge 0.02, the ground
// at 20 but lowered to 12 over columns 9 to 12, a well pumping 3 with its floor at 15 at node 26.
// Iterated to the steady state with the back-ups in memory or on the work files.
void unconfined_steady_state(base::Run& r) {
  r.ctl.IAQF = 1;
  r.ctl.MAXIT = 30;
  r.ctl.ERRMIN = 1.0E-5;
  r.ctl.RELAX = 0.2;
  r.ctl.SOLTOL = 1.0E-12;
  r.m.TWIDTH(2, 1) = 20.0, r.m.TTRANS(2, 1) = 10.0;
  for (int e = 1; e <= r.ctl.NUMEL; ++e) r.m.RINF(e) = 0.02, r.m.EPAR(e) = 1.0;
  for (int i = 1; i <= r.ctl.NUMNP; ++i) {
    const int col = (i - 1) % 21 + 1;
    r.m.BL(i) = (col >= 9 && col <= 12) ? 12.0 : 20.0;
    r.m.H(i) = r.m.HEAD(i) = 17.0;
    r.m.QL(i) = -1.0E10;
    if (col == 1) r.m.KODE(i) = 1, r.m.H(i) = r.m.HEAD(i) = 18.0;
    if (col == 21) r.m.KODE(i) = 1, r.m.H(i) = r.m.HEAD(i) = 16.0;
  }
  r.m.KODE(26) = -3, r.m.Q(26) = -3.0, r.m.QL(26) = 15.0;
  for (;;) {
    matrix::RESET(r);
    matrix::SOLV(r);
    FIXQ(r);
    if (pass_iteration(r) != PassOutcome::Again) break;
  }
}

TEST_F(FlowIteration, UnconfinedSteadyStateSameWithWorkFilesAndInMemory) {
  std::mt19937 rng(7);
  Mesh g1 = grid(21, 3, 0.0, &rng, 0.5);  // quadrilaterals and triangle pairs, all of material 1
  std::fill(g1.mat.begin(), g1.mat.end(), 1);
  base::Run file;
  std::string prn, con;
  build(file, g1, 0, prn, con);
  file.units.set_default_dir(dir.string());
  file.ctl.ISAVE = 0;
  build(g1);
  unconfined_steady_state(run);
  unconfined_steady_state(file);

  EXPECT_TRUE(same_bits(file.m.H.vec(), run.m.H.vec()));
  EXPECT_TRUE(same_bits(file.m.QCAL.vec(), run.m.QCAL.vec()));
  EXPECT_EQ(file.m.KODE.vec(), run.m.KODE.vec());
  EXPECT_EQ(prn, printed);
  EXPECT_EQ(con, console);
  EXPECT_TRUE(std::filesystem::exists(dir / "fort.2") && std::filesystem::exists(dir / "fort.3"));

  // The iteration did its work: seepage in the lowered stretch, the well held at its floor.
  EXPECT_GE(run.st.ITER, 3);
  EXPECT_NE(printed.find("MAXIMUM CHANGE IN PRESSURE HEAD"), std::string::npos);
  int seepage = 0;
  for (int i = 1; i <= run.ctl.NUMNP; ++i) {
    if (run.m.KODE(i) == 4) {
      ++seepage;
      EXPECT_EQ(run.m.H(i), run.m.BL(i));
      EXPECT_LT(run.m.QCAL(i), 0.0) << "a seepage node that stays discharges";
    }
  }
  EXPECT_GT(seepage, 0);
  EXPECT_EQ(run.m.KODE(26), 33);
  EXPECT_EQ(run.m.H(26), 15.0);
}

}  // namespace
}  // namespace keldron::flow
