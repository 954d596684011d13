#include "matrix/pcg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "matrix/assembly.hpp"
#include "matrix/solver.hpp"
#include "support/model_fixture.hpp"

namespace keldron::matrix {
namespace {

using test::grid;
using test::Mesh;
using test::msgout;
using test::same_bits;

// A run over the mesh: materials 1 and 2 (T 4 and 0.5, S 0.2 and 0.05) at full thickness, the
// structure of the element scan, back-ups in memory, print file and console in memory.
class PcgSolver : public ::testing::Test {
 protected:
  base::Run run;
  std::string printed, console;

  void build(const Mesh& g, int extra_nodes = 0) { build(run, g, extra_nodes, printed, console); }

  static void build(base::Run& r, const Mesh& g, int extra_nodes, std::string& prn, std::string& con) {
    test::build_solver_run(r, g, extra_nodes, prn, con);
  }
};

struct SingleCase {
  double h0, SOLTOL;
  int IT;
  double EPSX;
};

// The fast solver against the direct transcription: iteration count, EPSX, heads and every work
// vector bit for bit, and the same printed and console text.
void expect_same_solve(const SolveResult& a, const SolveResult& b, const base::Run& fast, const base::Run& ref,
                       const std::string& prn_fast, const std::string& prn_ref, const std::string& con_fast,
                       const std::string& con_ref) {
  EXPECT_GT(a.iterations, 3);
  EXPECT_EQ(a.iterations, b.iterations);
  EXPECT_EQ(std::memcmp(&a.EPSX, &b.EPSX, sizeof(double)), 0);
  EXPECT_TRUE(same_bits(fast.m.H.vec(), ref.m.H.vec()));
  EXPECT_TRUE(same_bits(fast.m.SK.vec(), ref.m.SK.vec()));
  EXPECT_TRUE(same_bits(fast.m.RHS.vec(), ref.m.RHS.vec()));
  EXPECT_TRUE(same_bits(fast.m.PRES.vec(), ref.m.PRES.vec()));
  EXPECT_TRUE(same_bits(fast.m.PDIR.vec(), ref.m.PDIR.vec()));
  EXPECT_TRUE(same_bits(fast.m.DIAG.vec(), ref.m.DIAG.vec()));
  EXPECT_EQ(fast.m.NFLAG.vec(), ref.m.NFLAG.vec());
  EXPECT_EQ(prn_fast, prn_ref);
  EXPECT_EQ(con_fast, con_ref);
}

TEST_F(PcgSolver, SingleFreeNode) {
  // Right triangle, T 4: row 1 is (4, -2, -2); fixed heads 1 and 3 give b' = 8 and the head 2.
  const SingleCase cases[] = {
      {10.0, 1.0E-8, 2, 0.0},  // exact after one iteration, EPSX 0.8 too large; then residual 0
      {2.5, 0.5, 1, 0.2},       // |2 - 2.5| / 2.5 within the tolerance
      {1.0E-30, 3.0, 1, 2.0},   // a start head near 0: the change counts absolutely
      {2.0, 1.0E-8, 1, 0.0},    // the start head already solves the equation
  };
  for (const auto& c : cases) {
    base::Run r;
    std::string prn, con;
    build(r, Mesh{{{0, 0}, {1, 0}, {0, 1}}, {{1, 2, 3, 3}}, {1}}, 0, prn, con);
    r.ctl.SOLTOL = c.SOLTOL;
    RESET(r);
    r.m.KODE(2) = r.m.KODE(3) = 1;
    r.m.H(1) = c.h0, r.m.H(2) = 1.0, r.m.H(3) = 3.0;
    const SolveResult res = SOLV(r);
    EXPECT_EQ(res.iterations, c.IT) << "h0 " << c.h0;
    EXPECT_DOUBLE_EQ(res.EPSX, c.EPSX) << "h0 " << c.h0;
    EXPECT_DOUBLE_EQ(r.m.H(1), 2.0) << "h0 " << c.h0;
    EXPECT_EQ(r.m.H(2), 1.0);
    EXPECT_EQ(r.m.H(3), 3.0);
  }
  build(Mesh{{{0, 0}, {1, 0}, {0, 1}}, {{1, 2, 3, 3}}, {1}});
  RESET(run);
  run.m.KODE(2) = run.m.KODE(3) = 1;
  run.m.H(1) = 10.0, run.m.H(2) = 1.0, run.m.H(3) = 3.0;
  SOLV(run);
  const std::string line = " *** SUCCESS TO CONVERGENCE IN SOLVER -- IT =    2    EPSX=  0.0000000D+00";
  EXPECT_EQ(printed, line + "\n");
  EXPECT_EQ(console, msgout(line));
}

TEST_F(PcgSolver, AllHeadsFixed) {
  const std::string line = "--- ALL VARIABLE(HEAD) ARE FIXED.\t\t  SO,NO CALCULATED IN PCG \n";
  build(grid(3, 2));
  for (int i = 1; i <= 6; ++i) run.m.KODE(i) = 1, run.m.H(i) = i;
  RESET(run);
  const SolveResult res = SOLV(run);
  EXPECT_TRUE(res.all_fixed);
  EXPECT_EQ(printed, line);
  EXPECT_EQ(console, line);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(run.m.H(i), i);

  base::Run empty;
  std::string prn, con;
  build(empty, Mesh{}, 0, prn, con);
  EXPECT_TRUE(SOLV(empty).all_fixed);
  EXPECT_EQ(prn, line);
  EXPECT_EQ(con, line);
}

TEST_F(PcgSolver, NegligibleTermsOfFreeRowsBecomeZeroInSK) {
  build(grid(3, 2));
  RESET(run);
  run.m.KODE(4) = 1;
  for (int i = 1; i <= 6; ++i) run.m.H(i) = 1.0;
  // Row 1 is (1, 2, 5, 4): its term of node 5, across the square's diagonal, is 0 in exact
  // arithmetic. Row 4 is fixed.
  ASSERT_EQ(run.m.ICOL(run.m.IPOINT(1) + 2), 5);
  run.m.SK(run.m.IPOINT(1) + 2) = 1.0E-30;
  run.m.SK(run.m.IPOINT(4) + 1) = -1.0E-30;
  SOLV(run);
  EXPECT_EQ(run.m.SK(run.m.IPOINT(1) + 2), 0.0);
  EXPECT_EQ(run.m.SK(run.m.IPOINT(4) + 1), -1.0E-30);
}

TEST_F(PcgSolver, FreeNodeWithoutEquationKeepsItsHead) {
  build(grid(3, 3), 1);  // node 10 belongs to no element: its row is a zero diagonal
  RESET(run);
  for (int i = 1; i <= 10; ++i) run.m.H(i) = 5.0;
  run.m.KODE(1) = 1, run.m.H(1) = 9.0;
  run.m.KODE(9) = 1, run.m.H(9) = 1.0;
  run.m.H(10) = 123.0;
  const SolveResult res = SOLV(run);
  EXPECT_EQ(run.m.H(10), 123.0);
  EXPECT_GT(res.iterations, 0);
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(std::isfinite(run.m.H(i))) << "node " << i;
  for (int k = 1; k <= 10; ++k) EXPECT_NE(run.m.NFLAG(k), 10);
  EXPECT_NEAR(run.m.H(5), 5.0, 1.0E-6) << "the middle of the symmetric square";
}

TEST_F(PcgSolver, ConfinedStripGivesTheLinearHead) {
  build(grid(11, 2));
  RESET(run);
  for (int j : {0, 1}) {
    run.m.KODE(j * 11 + 1) = 1, run.m.H(j * 11 + 1) = 10.0;
    run.m.KODE(j * 11 + 11) = 1, run.m.H(j * 11 + 11) = 0.0;
  }
  for (int pass = 0; pass < 2; ++pass) {  // the second solve starts from the solution
    run.st.ITER = pass;
    RESET(run);
    SOLV(run);
  }
  for (int i = 1; i <= 22; ++i) EXPECT_NEAR(run.m.H(i), 10.0 - ((i - 1) % 11), 1.0E-7) << "node " << i;
}

TEST_F(PcgSolver, IterationLimitStopsWithCode999) {
  build(grid(3, 2));
  RESET(run);
  for (int i = 1; i <= 6; ++i) run.m.H(i) = 1.0 + i;
  run.m.KODE(1) = 1;
  run.ctl.SOLTOL = -1.0;  // a tolerance no change can meet
  try {
    SOLV(run);
    FAIL() << "no stop";
  } catch (const base::StopCode& s) {
    EXPECT_EQ(s.code(), 999);
  }
  const std::string line = " *** FAILURE TO CONVERGENCE IN SOLVER -- ITMAX =   30";
  EXPECT_EQ(printed, line + "\n");
  EXPECT_EQ(console, msgout(line));
}

TEST_F(PcgSolver, NonFiniteValuesStopNamingTheNode) {
  struct Case {
    int node;
    double h, rhs;
    const char* expected;
  };
  const Case cases[] = {
      {3, std::nan(""), 0.0, "THE HEAD OF NODE 3 IS NOT A FINITE NUMBER"},
      {4, INFINITY, 0.0, "THE HEAD OF NODE 4 IS NOT A FINITE NUMBER"},  // fixed: enters free rows
      {2, 1.0, 1.0E300, "ITERATION 1 FAILS AT NODE"},                    // the change overflows
  };
  for (const auto& c : cases) {
    base::Run r;
    std::string prn, con;
    build(r, grid(3, 2), 0, prn, con);
    RESET(r);
    r.m.KODE(4) = 1;
    for (int i = 1; i <= 6; ++i) r.m.H(i) = 1.0;
    r.m.H(c.node) = c.h;
    r.m.RHS(c.node) = c.rhs;
    try {
      SOLV(r);
      ADD_FAILURE() << "no stop for node " << c.node;
    } catch (const base::InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST_F(PcgSolver, FastSolverIsBitIdenticalToTheReference) {
  struct Case {
    int nx, ny;
    unsigned seed;
    bool transient;
    int isolated;  // free nodes without elements
  };
  const Case cases[] = {{5, 4, 1, false, 0}, {17, 9, 2, true, 0}, {30, 25, 3, false, 2},
                        {41, 37, 4, true, 1}, {12, 60, 5, true, 0}};
  for (const auto& c : cases) {
    std::mt19937 rng(c.seed);
    const Mesh g = grid(c.nx, c.ny, 0.2, &rng, 0.4);
    base::Run fast, ref;
    std::string prn_fast, con_fast, prn_ref, con_ref;
    build(fast, g, c.isolated, prn_fast, con_fast);
    build(ref, g, c.isolated, prn_ref, con_ref);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    base::Model& m = fast.m;
    for (int i = 1; i <= fast.ctl.NUMNP; ++i) {
      m.HEAD(i) = 20.0 + 5.0 * u(rng);
      m.H(i) = m.HEAD(i) + u(rng) - 0.5;
      m.Q(i) = u(rng) < 0.1 ? 2.0 * u(rng) - 1.0 : 0.0;
      m.QL(i) = -1.0E10;
      m.KODE(i) = u(rng) < 0.08 ? 1 : 0;
    }
    m.KODE(1) = 1;
    m.H(2) = 0.0;  // a free head at 0: the change counts absolutely there
    for (int e = 1; e <= fast.ctl.NUMEL; ++e) m.RINF(e) = 0.001 * u(rng), m.EPAR(e) = 1.0;
    fast.st.ISTEP = c.transient ? 2 : 0;
    fast.st.ITER = 1;
    fast.st.DT = 0.7;
    RESET(fast);
    ref.m = fast.m;
    ref.st = fast.st;
    const SolveResult a = make_solver("pcg")->solve(fast);
    const SolveResult b = make_solver("pcg-reference")->solve(ref);
    SCOPED_TRACE("mesh " + std::to_string(c.nx) + " x " + std::to_string(c.ny));
    expect_same_solve(a, b, fast, ref, prn_fast, prn_ref, con_fast, con_ref);
  }
}

// The mesh with its nodes numbered in a random order: rows reach columns far ahead of and behind
// themselves, and neighbouring rows have different lengths.
Mesh renumbered(const Mesh& g, std::mt19937& rng) {
  std::vector<int> number(g.xy.size());
  for (std::size_t k = 0; k < number.size(); ++k) number[k] = static_cast<int>(k) + 1;
  std::shuffle(number.begin(), number.end(), rng);
  Mesh r = g;
  for (std::size_t k = 0; k < g.xy.size(); ++k) r.xy[static_cast<std::size_t>(number[k] - 1)] = g.xy[k];
  for (auto& e : r.ix)
    for (int& n : e) n = number[static_cast<std::size_t>(n - 1)];
  return r;
}

// A fan of `rays` triangles around one node (numbered after the first ring) inside `rings` rings
// of quadrilaterals: one row of rays + 1 terms among rows of five to seven.
Mesh fan(int rays, int rings) {
  Mesh g;
  std::vector<int> ring_node(static_cast<std::size_t>(rays * rings));
  int next = 1;
  const auto add = [&](double x, double y) {
    g.xy.push_back({x, y});
    return next++;
  };
  for (int r = 0; r < rings; ++r) {
    for (int k = 0; k < rays; ++k) {
      const double a = 2.0 * 3.141592653589793 * k / rays;
      ring_node[static_cast<std::size_t>(r * rays + k)] = add((r + 1) * std::cos(a), (r + 1) * std::sin(a));
    }
    if (r == 0) add(0.0, 0.0);
  }
  const int centre = rays + 1;
  const auto at = [&](int r, int k) { return ring_node[static_cast<std::size_t>(r * rays + (k % rays))]; };
  for (int k = 0; k < rays; ++k) {
    g.ix.push_back({centre, at(0, k), at(0, k + 1), at(0, k + 1)});
    g.mat.push_back(1);
    for (int r = 0; r + 1 < rings; ++r) {
      g.ix.push_back({at(r, k), at(r + 1, k), at(r + 1, k + 1), at(r, k + 1)});
      g.mat.push_back(1 + (k + r) % 2);
    }
  }
  return g;
}

// The fast solver takes the free rows in runs of consecutive nodes, blocks of rows, groups of four
// rows (unrolled when all four have seven terms) and pairs of rows; these meshes put runs across
// block edges, runs of every length modulo four, rows of seven terms and of other lengths side by
// side, and columns far from their rows. Every vector the solver leaves must equal the reference's, bit for bit.
TEST_F(PcgSolver, FastSolverIsBitIdenticalOnRunsBlocksAndFarColumns) {
  struct Case {
    const char* what;
    int nx, ny;
    double split_share;  // share of cells as two triangles
    double fixed_share;  // nodes fixed at random besides node 1
    bool renumber, transient;
    int fan_rays;  // a fan mesh of this many rays (and nx rings) instead of the grid
  };
  const Case cases[] = {
      {"one long run of rows of seven", 150, 12, 1.0, 0.0, false, true, 0},
      {"runs of 66 rows, quadrilaterals", 67, 9, 0.0, 0.0, false, false, 0},
      {"short runs", 45, 31, 0.5, 0.15, false, true, 0},
      {"random numbering", 30, 22, 0.6, 0.05, true, false, 0},
      {"random numbering, one run", 40, 25, 1.0, 0.0, true, true, 0},
      {"a row of 49 terms", 7, 0, 0.0, 0.0, false, true, 48},
  };
  unsigned seed = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(seed++);
    Mesh g = c.fan_rays > 0 ? fan(c.fan_rays, c.nx) : grid(c.nx, c.ny, 0.2, &rng, c.split_share);
    if (c.renumber) g = renumbered(g, rng);
    base::Run fast, ref;
    std::string prn_fast, con_fast, prn_ref, con_ref;
    build(fast, g, 0, prn_fast, con_fast);
    build(ref, g, 0, prn_ref, con_ref);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    base::Model& m = fast.m;
    const int NUMNP = fast.ctl.NUMNP;
    for (int i = 1; i <= NUMNP; ++i) {
      m.HEAD(i) = 20.0 + 5.0 * u(rng);
      m.H(i) = m.HEAD(i) + u(rng) - 0.5;
      m.Q(i) = u(rng) < 0.1 ? 2.0 * u(rng) - 1.0 : 0.0;
      m.QL(i) = -1.0E10;
      m.KODE(i) = u(rng) < c.fixed_share ? 1 : 0;
    }
    m.KODE(1) = 1;
    if (c.split_share == 0.0 && c.fan_rays == 0)  // the right column fixed: runs of nx - 1 rows
      for (int j = 1; j <= c.ny; ++j) m.KODE(j * c.nx) = 1;
    for (int e = 1; e <= fast.ctl.NUMEL; ++e) m.RINF(e) = 0.001 * u(rng), m.EPAR(e) = 1.0;
    fast.st.ISTEP = c.transient ? 2 : 0;
    fast.st.ITER = 1;
    fast.st.DT = 0.7;
    RESET(fast);
    ref.m = fast.m;
    ref.st = fast.st;

    // The meshes are what the case says: the longest reach of a row, the rows of seven terms, the
    // longest row.
    int reach = 0, rows_of_seven = 0, longest = 0;
    for (int i = 1; i <= NUMNP; ++i) {
      rows_of_seven += m.IPOINT(i + 1) - m.IPOINT(i) == 7 ? 1 : 0;
      longest = std::max(longest, m.IPOINT(i + 1) - m.IPOINT(i));
      for (int p = m.IPOINT(i); p < m.IPOINT(i + 1); ++p) reach = std::max(reach, std::abs(m.ICOL(p) - i));
    }
    if (c.renumber) {
      EXPECT_GT(reach, NUMNP / 2);
    } else if (c.fan_rays == 0) {
      EXPECT_LE(reach, c.nx + 1);
      EXPECT_GT(rows_of_seven, NUMNP * 3 / 4);
    } else {
      EXPECT_EQ(longest, c.fan_rays + 1);
    }

    const SolveResult a = make_solver("pcg")->solve(fast);
    const SolveResult b = make_solver("pcg-reference")->solve(ref);
    expect_same_solve(a, b, fast, ref, prn_fast, prn_ref, con_fast, con_ref);
  }
}

TEST(SolverSeam, NamesTheSolversAndRefusesAnUnknownOne) {
  const std::vector<std::string> names = solver_names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), "pcg");
  for (const std::string& n : names) EXPECT_EQ(make_solver(n)->name(), n);
  try {
    make_solver("cholesky");
    FAIL() << "an unknown solver was accepted";
  } catch (const base::InputError& e) {
    EXPECT_NE(std::string(e.what()).find("unknown solver 'cholesky'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("pcg-reference"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace keldron::matrix
