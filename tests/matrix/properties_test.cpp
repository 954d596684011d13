#include "matrix/properties.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "base/errors.hpp"

namespace keldron::matrix {
namespace {

struct LookupCase {
  double x, linear, step;
};

TEST(FlowLookup, LinearAndStepOverTheLayeredTable) {
  // Levels 0, 2, 5; transmissibility 0, 10, 13; storage 0, 0.1, 0.2.
  const std::vector<double> A{0, 2, 5}, T{0, 10, 13}, S{0, 0.1, 0.2};
  const LookupCase cases[] = {
      {-1.0, -5.0, 0.1},  // below the table: first segment extended, storage of row 2
      {0.0, 0.0, 0.1},   {1.0, 5.0, 0.1},
      {2.0, 10.0, 0.2},  // a tabulated level: exact value, next row's storage
      {4.0, 12.0, 0.2},  {5.0, 13.0, 0.2},
      {8.0, 16.0, 0.2},  // beyond the table: last segment extended
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(*lookup_linear(A, T, 3, c.x), c.linear) << "x = " << c.x;
    EXPECT_EQ(*lookup_step(A, S, 3, c.x), c.step) << "x = " << c.x;
  }
}

TEST(FlowLookup, StepTakesTheUpperEndOfItsInterval) {
  const std::vector<double> A{0, 1, 2, 3}, B{0, 10, 20, 30};
  const std::array<std::array<double, 2>, 6> cases{{{0.5, 10}, {1.0, 20}, {1.5, 20}, {2.0, 30}, {3.0, 30}, {9.0, 30}}};
  for (const auto& [x, v] : cases) EXPECT_EQ(*lookup_step(A, B, 4, x), v) << "x = " << x;
  // Only rows 1..n count: row 4 is ignored with n = 3.
  EXPECT_EQ(*lookup_step(A, B, 3, 9.0), 20.0);
  EXPECT_DOUBLE_EQ(*lookup_linear(A, B, 3, 9.0), 90.0);
}

TEST(FlowLookup, FewerThanTwoRowsGiveNoValue) {
  const std::vector<double> A{0, 1}, B{0, 1};
  for (int n : {-1, 0, 1}) {
    EXPECT_FALSE(lookup_linear(A, B, n, 0.5).has_value());
    EXPECT_FALSE(lookup_step(A, B, n, 0.5).has_value());
  }
  EXPECT_THROW(lookup_linear(A, B, 3, 0.5), std::out_of_range);  // never past the column
}

// Material 1: the layered table; column 2: the group material with GTRANS 7 and GSTOR 0.05.
// Element 1 a triangle (corners 1, 2, 3, 3), element 2 a quadrilateral (1, 2, 3, 4).
class ElementPropertyRule : public ::testing::Test {
 protected:
  base::Run run;
  void SetUp() override {
    run.ctl.NUMNP = 4;
    run.ctl.NUMEL = 2;
    run.ctl.NUMMAT = 1;
    run.ctl.NMAT1 = 2;
    run.ctl.LD = 3;
    base::allocate_elements(run);
    const int ix[2][4] = {{1, 2, 3, 3}, {1, 2, 3, 4}};
    for (int e = 1; e <= 2; ++e) {
      for (int k = 1; k <= 4; ++k) run.m.IX(e, k) = ix[e - 1][k - 1];
      run.m.MAT(e) = 1;
    }
    base::allocate_final(run);
    const double table[2][3][3] = {{{0, 2, 5}, {0, 10, 13}, {0, 0.1, 0.2}},
                                   {{0, 1, 10000}, {0, 7, 0}, {0, 0.05, 0.05}}};
    for (int m = 1; m <= 2; ++m) {
      run.m.NPT(m) = 3;
      for (int i = 1; i <= 3; ++i) {
        run.m.TWIDTH(i, m) = table[m - 1][0][i - 1];
        run.m.TTRANS(i, m) = table[m - 1][1][i - 1];
        run.m.TSTOR(i, m) = table[m - 1][2][i - 1];
      }
    }
    for (int i = 1; i <= 4; ++i) run.m.BL(i) = 10.0;
  }
  void heads(double h) {
    for (int i = 1; i <= 4; ++i) run.m.H(i) = h;
  }
};

struct HeadCase {
  double HAVG, ETRANS, ESTOR;
};

TEST_F(ElementPropertyRule, SaturatedLevelOfTheLayeredMaterial) {
  const HeadCase cases[] = {
      {12.0, 13.0, 0.2},   // above the ground: full thickness
      {10.0, 13.0, 0.2},   // at the ground: full thickness
      {9.0, 12.0, 0.2},    // level 4
      {7.0, 10.0, 0.2},    // level 2, a table level: next row's storage
      {6.0, 5.0, 0.1},     // level 1
      {5.0, 1.0E-15, 0.0}, // level exactly 0: dry
      {4.0, 1.0E-15, 0.0}, // level -1: dry
  };
  for (const auto& c : cases) {
    heads(c.HAVG);
    for (int e = 1; e <= 2; ++e) {
      const auto p = element_properties(run, e);
      EXPECT_DOUBLE_EQ(p.ETRANS, c.ETRANS) << "HAVG " << c.HAVG << " element " << e;
      EXPECT_EQ(p.ESTOR, c.ESTOR) << "HAVG " << c.HAVG << " element " << e;
    }
  }
}

TEST_F(ElementPropertyRule, TriangleAveragesThreeCornersQuadrilateralFour) {
  // H 9, 9, 6 and 3 at node 4: the triangle's mean is 8 (level 3, T 11); counting its repeated
  // corner twice would give 7.5. The quadrilateral's mean is 6.75 (level 1.75, T 8.75).
  run.m.H(1) = 9, run.m.H(2) = 9, run.m.H(3) = 6, run.m.H(4) = 3;
  EXPECT_DOUBLE_EQ(element_properties(run, 1).ETRANS, 11.0);
  EXPECT_DOUBLE_EQ(element_properties(run, 2).ETRANS, 8.75);
}

TEST_F(ElementPropertyRule, MeansDivideEachTermBeforeAdding) {
  // Heads whose mean rounds differently when their sum is divided once; BLAVG 4 exactly puts the
  // level 5 - 4 + HAVG on the first segment, where T = 10 x level / 2.
  const double h[3] = {0.1, 0.1, 0.65};
  const double termwise = h[0] / 3.0 + h[1] / 3.0 + h[2] / 3.0;
  const double summed = (h[0] + h[1] + h[2]) / 3.0;
  for (int i = 1; i <= 3; ++i) run.m.H(i) = h[i - 1], run.m.BL(i) = 4.0;
  const auto T = [](double havg) { return 0.0 + (5.0 - 4.0 + havg - 0.0) * (10.0 - 0.0) / (2.0 - 0.0); };
  ASSERT_NE(T(termwise), T(summed));
  EXPECT_EQ(element_properties(run, 1).ETRANS, T(termwise));
}

TEST_F(ElementPropertyRule, GroupMaterial) {
  run.m.MAT(1) = 2;
  heads(10.0);
  EXPECT_EQ(element_properties(run, 1).ETRANS, 0.0);
  EXPECT_EQ(element_properties(run, 1).ESTOR, 0.05);
  run.m.BL(1) = run.m.BL(2) = run.m.BL(3) = 10009.0;  // level 10000 - 10009 + 10 = 1
  const auto p = element_properties(run, 1);
  EXPECT_DOUBLE_EQ(p.ETRANS, 7.0);
  EXPECT_EQ(p.ESTOR, 0.05);
}

TEST_F(ElementPropertyRule, MaterialWithoutTableRowsIsRejected) {
  run.m.NPT(1) = 0;
  heads(10.0);
  EXPECT_THROW(element_properties(run, 1), base::InputError);
  run.m.NPT(1) = 4;  // beyond LD
  EXPECT_THROW(element_properties(run, 2), base::InputError);
}

}  // namespace
}  // namespace keldron::matrix
