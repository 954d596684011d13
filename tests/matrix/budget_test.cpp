#include "matrix/budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "matrix/assembly.hpp"
#include "support/model_fixture.hpp"

namespace keldron::matrix {
namespace {

// The budget's element terms are the assembly's: scattered in assembly order they give the saved
// conductance matrix bit for bit, and their shares and capacities the assembled nodal terms, on a
// distorted mesh of quadrilaterals and triangles of two materials, in a transient pass with
// recharge and with heads below the top, so that the properties follow the heads.
TEST(BudgetTerms, ElementTermsAreTheAssembledOnes) {
  std::mt19937 rng(16);
  const test::Mesh g = test::grid(6, 5, 0.3, &rng, 0.4);
  base::Run run;
  run.opt.budget = true;
  const auto dir = test::make_temp_dir("keldron-budget-");
  run.units.set_default_dir(dir.string());
  std::string printed;
  run.units.attach_out(base::Units::PRINT, base::TextOut::to_string(&printed));
  test::set_up_mesh(run, g);
  // Two layers, so that a head inside the upper one changes the transmissibility.
  base::Model& m = run.m;
  for (int k = 1; k <= 3; ++k) {
    run.m.NPT(k) = 2;
    m.TWIDTH(1, k) = 0.0;
    m.TWIDTH(2, k) = 30.0;
    m.TTRANS(1, k) = 0.0;
    m.TTRANS(2, k) = 30.0 * k;
    m.TSTOR(1, k) = 0.0;
    m.TSTOR(2, k) = 0.01 * k;
  }
  ASSERT_TRUE(run.budget.on);
  for (int i = 1; i <= run.ctl.NUMNP; ++i) {
    m.H(i) = 20.0 + std::uniform_real_distribution<double>(-5.0, 5.0)(rng);
    m.HEAD(i) = m.H(i) + 0.5;
    m.BL(i) = 30.0;
    m.QL(i) = -1e9;
    m.Q(i) = i % 7 == 0 ? -2.0 : 0.0;
  }
  m.KODE(1) = 1;
  for (int e = 1; e <= run.ctl.NUMEL; ++e) {
    m.RINF(e) = 0.001 * (1 + e % 3);
    m.EPAR(e) = 1.0;
  }
  run.st.ISTEP = 1;
  run.st.ITER = 1;
  run.st.DT = 2.0;
  RESET(run);

  std::vector<double> sk(m.SKSAVE.size(), 0.0), cap(m.PRES.size(), 0.0), inf(m.PRES.size(), 0.0);
  std::vector<int> order;
  for (int mat = 1; mat <= run.ctl.NMAT1; ++mat)
    for (int e = 1; e <= run.ctl.NUMEL; ++e)
      if (m.MAT(e) == mat) order.push_back(e);
  bool distinct = false;
  for (const int e : order) {
    const ElementTerms t = element_terms(m, e, run.budget.ETRANS(e), run.budget.ESTOR(e));
    distinct = distinct || run.budget.ETRANS(e) != run.budget.ETRANS(order.front());
    for (int r = 0; r < t.nn; ++r) {
      cap[t.N[r] - 1] += t.cap[r];
      inf[t.N[r] - 1] += t.inf[r];
      for (int p = m.IPOINT(t.N[r]); p < m.IPOINT(t.N[r] + 1); ++p)
        for (int s = 0; s < t.nn; ++s)
          if (t.N[s] == m.ICOL(p)) {
            sk[p - 1] = sk[p - 1] + t.EK[r][s];
            break;
          }
    }
  }
  EXPECT_TRUE(distinct) << "the case must have elements of different transmissibility";
  EXPECT_TRUE(test::same_bits(sk, std::vector<double>(m.SKSAVE.vec().begin(), m.SKSAVE.vec().end())));
  for (int i = 1; i <= run.ctl.NUMNP; ++i) {
    EXPECT_NEAR(cap[i - 1], run.budget.CAP(i), 1e-12 * run.budget.CAP(i)) << "node " << i;
    EXPECT_NEAR(inf[i - 1], run.budget.QTOT(i) - run.budget.QSRC(i), 1e-15) << "node " << i;
  }
  EXPECT_EQ(run.budget.QSRC(7), -2.0);
  std::filesystem::remove_all(dir);
}

TEST(BudgetTerms, CodesGoToTheirComponents) {
  const struct {
    int kode;
    Component c;
  } cases[] = {{1, Component::PrescribedHead}, {3, Component::PrescribedHead}, {5, Component::PrescribedHead},
               {13, Component::Stage},         {14, Component::Stage},          {4, Component::Seepage},
               {33, Component::Wells},         {0, Component::Wells},           {-6, Component::Wells},
               {-3, Component::Wells},         {-13, Component::Wells},         {-88, Component::Wells}};
  for (const auto& c : cases) EXPECT_EQ(node_component(c.kode), c.c) << c.kode;
}

}  // namespace
}  // namespace keldron::matrix
