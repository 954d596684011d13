#include "matrix/assembly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "matrix/element.hpp"
#include "support/model_fixture.hpp"

namespace keldron::matrix {
namespace {

// A run on a grid of nx x ny nodes (numbered row by row) of quadrilaterals, of material 1 unless
// `mats` says otherwise (materials 1 to 3: T 2, 3, 5 and S 0.1, 0.2, 0.3 over a thickness of 50),
// the structure of the element scan, back-ups in memory, the print file in memory, unnamed units in
// a fresh directory.
class GlobalAssembly : public ::testing::Test {
 protected:
  base::Run run;
  std::string printed, console;
  std::filesystem::path dir;

  void SetUp() override {
    dir = test::make_temp_dir("keldron-assembly-");
    run.units.set_default_dir(dir.string());
    run.units.attach_out(base::Units::PRINT, base::TextOut::to_string(&printed));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void grid(int nx, int ny, std::vector<int> mats = {}) {
    test::Mesh g = test::grid(nx, ny);
    for (auto& xy : g.xy) xy[0] *= 1.5;
    if (!mats.empty()) g.mat = mats;
    test::set_up_mesh(run, g);
    test::set_materials(run, {2.0, 3.0, 5.0}, {0.1, 0.2, 0.3}, 50.0);
  }

  double K_times_HEAD(int i) const {
    double sum = 0.0;
    for (int p = run.m.IPOINT(i); p < run.m.IPOINT(i + 1); ++p) sum = sum + run.m.SKSAVE(p) * run.m.HEAD(run.m.ICOL(p));
    return sum;
  }
};

TEST_F(GlobalAssembly, FirstSteadyPassSwapsHeadsAndTakesTheSources) {
  grid(3, 2);
  base::Model& m = run.m;
  for (int i = 1; i <= 6; ++i) {
    m.H(i) = 20.0 + i;
    m.HEAD(i) = 10.0 + i;
    m.Q(i) = 1.0 * i;
    m.QVAR(i) = 0.5;
    m.QL(i) = -100.0;
  }
  m.KODE(1) = 1;
  m.QL(2) = 12.5;  // pass head 12 below the cut-off: no discharge
  m.QL(3) = 13.0;  // pass head exactly at the cut-off: discharge applied
  RESET(run);
  EXPECT_EQ(m.H(1), 21.0) << "a fixed node keeps its head";
  for (int i = 2; i <= 6; ++i) EXPECT_EQ(m.H(i), 10.0 + i) << "node " << i;
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(m.HEAD(i), 20.0 + i) << "node " << i;
  const std::vector<double> qcal{0.0, 0.0, 3.5, 4.5, 5.5, 6.5};
  EXPECT_EQ(m.QCAL.vec(), qcal);
  EXPECT_EQ(m.RHS.vec(), qcal);
  EXPECT_EQ(m.SK.vec(), m.SKSAVE.vec());

  // SK is exactly the sum of the element steps.
  const std::vector<double> sk = m.SK.vec();
  std::fill(m.SK.vec().begin(), m.SK.vec().end(), 0.0);
  for (int e = 1; e <= run.ctl.NUMEL; ++e) element_step(run, e);
  EXPECT_EQ(m.SK.vec(), sk);
}

struct PassCase {
  const char* name;
  int ITER, ISTEP, IFINAL;
  double hp;       // pass head of a free node with H 10 and HEAD 6 on entry
  double head_out;  // HEAD after the call
};

TEST_F(GlobalAssembly, PassHeads) {
  // RELAX 0.25 (weight 0.75 on H); DT 3 after DTOLD 1.5: F = 1.
  const PassCase cases[] = {
      {"first pass, final steady state", 0, 4, 1, 10.0, 10.0},
      {"first pass, initial steady state", 0, 0, 0, 6.0, 10.0},
      {"first pass, first transient step", 0, 1, 0, 6.0, 10.0},
      {"first pass, extrapolated", 0, 2, 0, 14.0, 10.0},
      {"later steady pass, RELAX blend", 1, 0, 0, 0.75 * 10.0 + 6.0 * (1.0 - 0.75), 6.0},
      {"later transient pass, mean", 2, 3, 0, 8.0, 6.0},
      {"later pass of the final steady state, mean", 1, 4, 1, 8.0, 6.0},
  };
  for (const auto& c : cases) {
    grid(2, 2);
    run.ctl.RELAX = 0.25;
    run.st = {};
    run.st.ITER = c.ITER, run.st.ISTEP = c.ISTEP, run.st.IFINAL = c.IFINAL;
    run.st.DT = 3.0, run.st.DTOLD = 1.5;
    for (int i = 1; i <= 4; ++i) run.m.H(i) = 10.0, run.m.HEAD(i) = 6.0, run.m.BL(i) = 0.0;
    run.m.KODE(4) = 1;
    RESET(run);
    EXPECT_EQ(run.m.H(1), c.hp) << c.name;
    EXPECT_EQ(run.m.HEAD(1), c.head_out) << c.name;
    EXPECT_EQ(run.m.H(4), 10.0) << c.name << ": fixed head";
  }
}

struct SchemeCase {
  int ISTEP, IMPLIC, IFINAL;
  double s, w;
};

TEST_F(GlobalAssembly, TimeSchemes) {
  const SchemeCase cases[] = {
      {0, 0, 0, 0, 1},  // steady: K h = Qs
      {1, 0, 0, 1, 1},  // first transient step: backward differences
      {2, 0, 0, 1, 2},  // central differences
      {5, 1, 0, 1, 1},  // IMPLIC 1: backward differences throughout
      {6, 0, 1, 0, 1},  // final steady state
  };
  for (const auto& c : cases) {
    grid(3, 3);
    run.st = {};
    run.st.ITER = 1;  // HEAD stays as set
    run.st.ISTEP = c.ISTEP;
    run.ctl.IMPLIC = c.IMPLIC;
    run.st.IFINAL = c.IFINAL;
    run.st.DT = 0.5;
    for (int i = 1; i <= 9; ++i) run.m.H(i) = 7.0 + 0.1 * i, run.m.HEAD(i) = 7.0 - 0.2 * i, run.m.Q(i) = 0.3;
    RESET(run);
    const base::Model& m = run.m;
    for (int i = 1; i <= 9; ++i) {
      double rhs = c.s != 0.0 ? (m.QCAL(i) + m.HEAD(i) * m.PRES(i) / 0.5 * c.s) * c.w : m.QCAL(i);
      if (c.w == 2.0) rhs = rhs - K_times_HEAD(i);
      EXPECT_EQ(m.RHS(i), rhs) << "ISTEP " << c.ISTEP << " node " << i;
      const int d = m.IPOINT(i);
      EXPECT_EQ(m.SK(d), c.s != 0.0 ? m.SKSAVE(d) + m.PRES(i) * c.w / 0.5 : m.SKSAVE(d)) << "ISTEP " << c.ISTEP;
      EXPECT_GT(m.PRES(i), 0.0);
    }
  }
}

TEST_F(GlobalAssembly, MaterialByMaterialAndOnlyMaterialsOneToNMAT1) {
  // Element 1 of material 2, element 2 of material 1, element 3 of material 4 (beyond NMAT1 = 3).
  grid(4, 2, {2, 1, 4});
  base::Model& m = run.m;
  for (int i = 1; i <= 8; ++i) m.H(i) = m.HEAD(i) = 10.0;
  RESET(run);
  // Nodes 2 and 6 are shared by elements 1 and 2: material 2 comes last, whatever the numbering.
  EXPECT_EQ(m.PDIR(2), 3.0);
  EXPECT_EQ(m.PDIR(6), 3.0);
  for (int i : {4, 8})
    for (int p = m.IPOINT(i); p < m.IPOINT(i + 1); ++p) EXPECT_EQ(m.SK(p), 0.0) << "row " << i;

  const std::vector<double> sk = m.SK.vec();
  std::fill(m.SK.vec().begin(), m.SK.vec().end(), 0.0);
  element_step(run, 2);
  element_step(run, 1);
  EXPECT_EQ(m.SK.vec(), sk);
}

TEST_F(GlobalAssembly, ConductanceMatrixKeptOnUnit2OrInMemory) {
  grid(3, 3);
  run.ctl.ISAVE = 0;
  for (int i = 1; i <= 9; ++i) run.m.H(i) = run.m.HEAD(i) = 5.0 + i;
  RESET(run);
  run.st.ISTEP = 1;  // a transient pass: SK gets storage terms, the record must not
  run.st.DT = 0.25;
  RESET(run);
  ASSERT_NE(run.m.SK.vec(), run.m.SKSAVE.vec());

  base::BinaryFile& f = run.units.binary(base::Units::WORK_SK);
  f.rewind();
  std::vector<std::byte> rec;
  ASSERT_TRUE(f.read_record(rec));
  std::vector<double> saved(rec.size() / sizeof(double));
  ASSERT_EQ(saved.size(), static_cast<std::size_t>(run.m.NWK));
  std::memcpy(saved.data(), rec.data(), rec.size());
  EXPECT_FALSE(f.read_record(rec)) << "one record only";
  std::fill(run.m.SK.vec().begin(), run.m.SK.vec().end(), 0.0);
  for (int e = 1; e <= run.ctl.NUMEL; ++e) element_step(run, e);
  EXPECT_EQ(saved, run.m.SK.vec());

  // In memory: SKSAVE holds K and unit 2 is never connected.
  base::Run mem;
  mem.units.set_default_dir(dir.string() + "/none");
  std::swap(mem.ctl, run.ctl);
  std::swap(mem.m, run.m);
  mem.ctl.ISAVE = 1;
  mem.st = run.st;
  RESET(mem);
  EXPECT_EQ(mem.m.SKSAVE.vec(), saved);
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

// On threads every node takes the terms of its elements in assembly order, as one by one: every
// array the pass writes is bitwise the same, for a mesh of mixed materials, triangles among the
// quadrilaterals, partly saturated and dry elements, in each time scheme.
TEST(ParallelAssembly, SameBitsAsOneByOne) {
  struct Scheme {
    int ISTEP, IMPLIC, IFINAL, ITER;
  };
  const Scheme schemes[] = {{0, 0, 0, 0}, {0, 0, 0, 2}, {1, 0, 0, 0}, {3, 0, 0, 0}, {3, 0, 0, 1}, {4, 1, 0, 0},
                            {5, 0, 1, 0}};
  struct Outcome {
    std::vector<std::vector<double>> reals;
    std::string error;
  };
  auto pass = [](const Scheme& sc, int threads, bool bad_table) {
    std::mt19937 rng(1221);
    const test::Mesh g = test::grid(29, 23, 0.3, &rng, 0.3);
    auto r = std::make_unique<base::Run>();
    r->opt.budget = true;
    r->opt.parallel = base::Parallelism{threads, 1};
    test::set_up_mesh(*r, g);
    test::set_materials(*r, {2.0, 3.0, 5.0}, {0.1, 0.2, 0.3}, 50.0);
    if (bad_table) r->m.NPT(2) = 0;  // the elements of material 2 fail, after those of material 1
    base::Model& m = r->m;
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 1; i <= r->ctl.NUMNP; ++i) {
      m.H(i) = 20.0 + 5.0 * u(rng);
      m.HEAD(i) = 20.0 + 5.0 * u(rng);
      m.BL(i) = 20.0 + 60.0 * u(rng);  // from dry to far below the water
      m.Q(i) = 0.01 * u(rng), m.QL(i) = 20.0 * u(rng), m.QVAR(i) = 0.001 * u(rng);
      m.KODE(i) = i % 17 == 0 ? 1 : 0;
    }
    for (int e = 1; e <= r->ctl.NUMEL; ++e) m.RINF(e) = 1e-3 * u(rng), m.EPAR(e) = 1.0 + u(rng);
    r->ctl.IMPLIC = sc.IMPLIC, r->ctl.RELAX = 0.7;
    r->st.ISTEP = sc.ISTEP, r->st.IFINAL = sc.IFINAL, r->st.ITER = sc.ITER;
    r->st.DT = 0.5, r->st.DTOLD = 0.25;
    Outcome o;
    try {
      RESET(*r);
    } catch (const base::InputError& e) {
      o.error = e.what();
    }
    base::BudgetTerms& b = r->budget;
    for (const auto* a : {&m.SK, &m.RHS, &m.QCAL, &m.PRES, &m.PDIR, &m.DIAG, &m.H, &m.HEAD, &m.SKSAVE, &b.ETRANS,
                          &b.ESTOR, &b.QSRC, &b.QTOT, &b.CAP})
      o.reals.push_back(a->vec());
    return o;
  };
  for (const Scheme& sc : schemes) {
    for (bool bad_table : {false, true}) {
      SCOPED_TRACE("ISTEP " + std::to_string(sc.ISTEP) + " ITER " + std::to_string(sc.ITER) +
                   (bad_table ? " bad table" : ""));
      const Outcome one = pass(sc, 1, bad_table);
      EXPECT_EQ(one.error.empty(), !bad_table) << one.error;
      for (int threads : {2, 5}) {
        const Outcome o = pass(sc, threads, bad_table);
        EXPECT_EQ(o.error, one.error);
        ASSERT_EQ(o.reals.size(), one.reals.size());
        for (std::size_t k = 0; k < o.reals.size(); ++k)
          EXPECT_TRUE(test::same_bits(o.reals[k], one.reals[k])) << "array " << k << ", threads " << threads;
      }
    }
  }
}

}  // namespace
}  // namespace keldron::matrix
