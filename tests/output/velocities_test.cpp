#include "output/velocities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/units.hpp"

namespace keldron::output {
namespace {

// Elements with one material whose layer table is level 0..10 against transmissibility 0..K.
struct Mesh {
  base::Run run;
  std::string prn;
  Mesh(int nn, int ne, double K = 1.0) {
    run.units.attach_out(base::Units::PRINT, base::TextOut::to_string(&prn, "case.prn"));
    base::Control& c = run.ctl;
    c.NUMNP = nn;
    c.NUMEL = ne;
    c.NMAT1 = 2;
    c.LD = 2;
    c.IVELO = 1;
    base::allocate_elements(run);
    base::allocate_final(run);
    base::Model& m = run.m;
    m.NPT(1) = 2;
    m.TWIDTH(1, 1) = 0;
    m.TWIDTH(2, 1) = 10;
    m.TTRANS(1, 1) = 0;
    m.TTRANS(2, 1) = K;
  }
  void node(int i, double x, double y, double h, double bl = 0.0) {
    run.m.X(i) = x;
    run.m.Y(i) = y;
    run.m.H(i) = h;
    run.m.BL(i) = bl;
  }
  void element(int e, int a, int b, int c, int d, int mat = 1) {
    run.m.IX(e, 1) = a;
    run.m.IX(e, 2) = b;
    run.m.IX(e, 3) = c;
    run.m.IX(e, 4) = d;
    run.m.MAT(e) = mat;
  }
  std::vector<std::string> lines() {
    run.units.flush_all();
    std::vector<std::string> out;
    std::istringstream in(prn);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

const std::string HEAD_DEG = "       ELEM      V(X)       V(Y)        VV     DEGREE        ";

TEST(Velocities, TriangleWithLinearHeadsPrintsItsGradient) {
  Mesh t(3, 1);
  t.node(1, 0, 0, 0);
  t.node(2, 4, 0, 4);
  t.node(3, 0, 3, 3);
  t.element(1, 1, 2, 3, 3);
  velocities(t.run);
  EXPECT_NEAR(t.run.m.VX(1), -1.0, 1e-14);
  EXPECT_NEAR(t.run.m.VY(1), -1.0, 1e-14);
  EXPECT_EQ(t.run.m.DSAT(1), 10.0);  // mean head above the mean ground: full thickness
  const auto lines = t.lines();
  const std::vector<std::string> expected = {
      "",
      "",
      HEAD_DEG + HEAD_DEG,
      "",
      " " + std::string("           1   -1.000E+00 -1.000E+00  1.414E+00  -135.0     ") +
          "           0    0.000E+00  0.000E+00  0.000E+00     0.0",
      " ",
      " MAX. VELOCITY = 0.141E+01     AT ELEMENT NO.         1",
      " MIN. VELOCITY = 0.141E+01     AT ELEMENT NO.         1",
      "",
  };
  EXPECT_EQ(lines, expected);
}

TEST(Velocities, QuadrilateralGivesTheExactGradient) {
  Mesh t(4, 1, 2.0);
  auto h = [](double x, double y) { return 2 * x - 3 * y + 5; };
  // Corners in an order that does not start at the origin.
  t.node(1, 2, 0, h(2, 0));
  t.node(2, 3, 2, h(3, 2));
  t.node(3, 0, 1.5, h(0, 1.5));
  t.node(4, 0, 0, h(0, 0));
  t.element(1, 1, 2, 3, 4);
  velocities(t.run);
  EXPECT_NEAR(t.run.m.VX(1), -4.0, 1e-13);
  EXPECT_NEAR(t.run.m.VY(1), 6.0, 1e-13);
}

TEST(Velocities, DirectionRules) {
  struct Case {
    double vx, vy;
    const char* degree;
  };
  const std::vector<Case> cases = {{-1, 0, "   180.0"}, {0, -1, "   -90.0"}, {1, 1, "    45.0"},
                                   {-1, 1, "   135.0"}, {0, 0, "   -90.0"}, {1, 0, "     0.0"},
                                   {0, 1, "    90.0"},  {-1, -1, "  -135.0"}, {2, -1, "   -26.6"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.vx) + "," + std::to_string(k.vy));
    Mesh t(3, 1);
    // Head -(vx x + vy y) with K = 1 gives the flow vector (vx, vy).
    auto h = [&](double x, double y) { return 20.0 - (k.vx * x + k.vy * y); };
    t.node(1, 0, 0, h(0, 0));
    t.node(2, 1, 0, h(1, 0));
    t.node(3, 0, 1, h(0, 1));
    t.element(1, 1, 2, 3, 3);
    velocities(t.run);
    EXPECT_EQ(t.lines()[4].substr(48, 8), k.degree);
  }
}

TEST(Velocities, SaturatedDepthRulesAndInactiveElements) {
  // Element 1 partly saturated, element 2 inactive, element 3 with a material above the group
  // material (no table column: treated as inactive).
  Mesh t(3, 3);
  t.node(1, 0, 0, 0, 6);
  t.node(2, 1, 0, -1, 6);
  t.node(3, 0, 1, 0, 6);
  t.element(1, 1, 2, 3, 3);
  t.element(2, 1, 2, 3, 3, 0);
  t.element(3, 1, 2, 3, 3, 3);
  t.run.m.DSAT(2) = 7.0;
  velocities(t.run);
  const double w = (0.0 / 3 + -1.0 / 3 + 0.0 / 3) - 6.0 + 10.0;
  EXPECT_DOUBLE_EQ(t.run.m.DSAT(1), w);
  EXPECT_NEAR(t.run.m.VX(1), w / 10.0, 1e-14);  // K interpolated at w, gradient -1 in x
  EXPECT_EQ(t.run.m.VX(2), 0.0);
  EXPECT_EQ(t.run.m.DSAT(2), 7.0);  // inactive: depth untouched
  EXPECT_EQ(t.run.m.VX(3), 0.0);
  const auto lines = t.lines();
  const std::string zeros = "    0.000E+00  0.000E+00  0.000E+00   -90.0     ";
  // A closing 5X writes nothing at the end of a record.
  EXPECT_EQ(lines[4].substr(61), "           2" + zeros.substr(0, zeros.size() - 5));
  EXPECT_EQ(lines[5].substr(0, 61), std::string("            3").append(zeros));
  // Element 1 is the only active one: both extremes.
  EXPECT_EQ(lines[7], " MAX. VELOCITY = 0.367E+00     AT ELEMENT NO.         1");
  EXPECT_EQ(lines[8], " MIN. VELOCITY = 0.367E+00     AT ELEMENT NO.         1");

  // Mean head more than the full thickness below the mean ground: dry, no flow.
  Mesh d(3, 1);
  d.node(1, 0, 0, 0, 20);
  d.node(2, 1, 0, -1, 20);
  d.node(3, 0, 1, 0, 20);
  d.element(1, 1, 2, 3, 3);
  velocities(d.run);
  EXPECT_EQ(d.run.m.DSAT(1), 9.999999682655225E-21);
  EXPECT_EQ(d.run.m.VX(1), 0.0);
  EXPECT_EQ(d.run.m.VY(1), 0.0);
}

TEST(Velocities, EqualExtremesGoToTheLaterElement) {
  Mesh t(3, 3);
  t.node(1, 0, 0, 5);
  t.node(2, 1, 0, 4);
  t.node(3, 0, 1, 5);
  for (int e = 1; e <= 3; ++e) t.element(e, 1, 2, 3, 3);
  t.run.ctl.IVELO = 0;  // extremes only
  velocities(t.run);
  EXPECT_EQ(t.lines(), (std::vector<std::string>{" ", " MAX. VELOCITY = 0.100E+01     AT ELEMENT NO.         3",
                                                 " MIN. VELOCITY = 0.100E+01     AT ELEMENT NO.         3", ""}));
}

TEST(Velocities, DepthDividedForm) {
  // A square with heads 5 - x: every product is exact, so the flow is (1, -0.0) as the arithmetic
  // gives it, at full depth 10.
  Mesh t(4, 1);
  t.node(1, 0, 0, 5);
  t.node(2, 2, 0, 3);
  t.node(3, 2, 2, 3);
  t.node(4, 0, 2, 5);
  t.element(1, 1, 2, 3, 4);
  t.run.ctl.IVELD = 1;
  velocities(t.run);
  const std::string head = "  ELEM      V(X)       V(Y)      V(X)/D    V(Y)/D    ";
  const std::vector<std::string> expected = {
      "",
      "",
      head + head,
      "",
      " " + std::string("           1    1.000E+00 -0.000E+00  1.000E-01 -0.000E+00  ") +
          "           0    0.000E+00  0.000E+00  0.000E+00  0.000E+00",
      " ",
      " MAX. VELOCITY = 0.100E+01     AT ELEMENT NO.         1",
      " MIN. VELOCITY = 0.100E+01     AT ELEMENT NO.         1",
      "",
      " ",
      " MAX. VELOCITY/D = 0.100E+00     AT ELEMENT NO.         1",
      " MIN. VELOCITY/D = 0.100E+00     AT ELEMENT NO.         1",
      "",
  };
  EXPECT_EQ(t.lines(), expected);
}

// A strip of quadrilaterals whose heads repeat every four elements (equal speeds in every share
// of the elements), with inactive elements and partly saturated ones: the table, the extremes and the
// element values are those of the one-by-one loop whatever the number of threads, and so is the
// failure at an element whose material has no layer table.
TEST(Velocities, TheSameOnThreads) {
  static constexpr int NUMEL = 41;
  auto strip = [](bool by_depth, int bad_element) {
    auto t = std::make_unique<Mesh>(2 * (NUMEL + 1), NUMEL);
    for (int k = 1; k <= NUMEL + 1; ++k) {
      const double h = 5.0 + 0.75 * (k % 4) - 0.5 * (k % 2);
      t->node(2 * k - 1, k, 0, h, 3.0 + (k % 3));
      t->node(2 * k, k, 1, h + 0.25 * (k % 4), 2.0);
    }
    // Inactive elements, elements above the group material, and (material 2 has no layer table)
    // the one that fails.
    for (int e = 1; e <= NUMEL; ++e) {
      const int mat = e == bad_element ? 2 : e % 7 == 0 ? 0 : e % 11 == 0 ? 3 : 1;
      t->element(e, 2 * e - 1, 2 * e + 1, 2 * e + 2, 2 * e, mat);
    }
    t->run.ctl.IVELD = by_depth ? 1 : 0;
    return t;
  };
  struct Outcome {
    std::vector<std::string> lines;
    std::vector<double> values;
    std::string error;
  };
  auto run = [&](bool by_depth, int bad_element, int threads) {
    auto t = strip(by_depth, bad_element);
    t->run.opt.parallel.threads = threads;
    t->run.opt.parallel.min_records = 1;
    Outcome o;
    try {
      velocities(t->run);
    } catch (const base::InputError& e) {
      o.error = e.what();
    }
    o.lines = t->lines();
    for (int e = 1; e <= NUMEL; ++e)
      for (const double v : {t->run.m.VX(e), t->run.m.VY(e), t->run.m.DSAT(e)}) o.values.push_back(v);
    return o;
  };
  for (const bool by_depth : {false, true}) {
    for (const int bad_element : {0, 30}) {
      SCOPED_TRACE(std::string(by_depth ? "by depth" : "degrees") + ", bad element " + std::to_string(bad_element));
      const Outcome one = run(by_depth, bad_element, 1);
      ASSERT_EQ(one.lines.size(), bad_element > 0 ? 18u : (by_depth ? 33u : 29u));
      EXPECT_EQ(one.error.empty(), bad_element == 0);
      for (const int threads : {2, 3, 5}) {
        SCOPED_TRACE(threads);
        const Outcome many = run(by_depth, bad_element, threads);
        EXPECT_EQ(many.lines, one.lines);
        EXPECT_EQ(many.error, one.error);
        if (bad_element == 0) {
          EXPECT_EQ(many.values, one.values);
        }
      }
    }
  }
}

}  // namespace
}  // namespace keldron::output
