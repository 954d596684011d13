/*
 * Checks how element_step adds one element's conductance, storage and infiltration shares into the
 * global arrays, using hand-computed values on tiny meshes. Each test calls build to give a run
 * its mesh, sparse row structure and one-material table, then sets any infiltration, steps the
 * elements and reads the conductance rows back through row. Elements accumulate in the same
 * arrays, so each case starts from a fresh run.
 */
#include "matrix/element.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace keldron::matrix {
namespace {

// One material at full thickness (heads above the ground level), transmissibility T and storage S,
// and a structure given row by row (diagonal first).
void build(base::Run& run, const std::vector<std::array<double, 2>>& xy, const std::vector<std::array<int, 4>>& ix,
           const std::vector<std::vector<int>>& rows, double T, double S) {
  base::Control& c = run.ctl;
  c.NUMNP = static_cast<int>(xy.size());
  c.NUMEL = static_cast<int>(ix.size());
  c.NUMMAT = 1;
  c.NMAT1 = 2;
  c.LD = 2;
  base::allocate_elements(run);
  for (int e = 1; e <= c.NUMEL; ++e) {
    for (int k = 1; k <= 4; ++k) run.m.IX(e, k) = ix[e - 1][k - 1];
    run.m.MAT(e) = 1;
  }
  // IPOINT has one entry more than there are nodes, so row n always ends just before IPOINT(n +
  // 1), the last row included. Row lengths 4, 3, 4, 3 give 1, 5, 8, 12, 15.
  run.m.IPOINT.assign(xy.size() + 1);
  run.m.IPOINT(1) = 1;
  std::vector<int> cols;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const auto n = static_cast<std::int64_t>(j);
    run.m.IPOINT(n + 2) = run.m.IPOINT(n + 1) + static_cast<int>(rows[j].size());
    cols.insert(cols.end(), rows[j].begin(), rows[j].end());
  }
  run.m.NWK = static_cast<int>(cols.size());
  run.m.ICOL.assign(cols.size());
  std::copy(cols.begin(), cols.end(), run.m.ICOL.data());
  base::allocate_final(run);
  for (int i = 1; i <= c.NUMNP; ++i) {
    run.m.X(i) = xy[i - 1][0];
    run.m.Y(i) = xy[i - 1][1];
    run.m.H(i) = 10.0;
    run.m.BL(i) = 0.0;
  }
  run.m.NPT(1) = 2;
  run.m.TWIDTH(2, 1) = 100.0;
  run.m.TTRANS(2, 1) = T;
  run.m.TSTOR(2, 1) = S;
}

// SK of row `node` in position order.
std::vector<double> row(const base::Run& run, int node) {
  // IPOINT counts from 1 while data() counts from 0, hence the - 1 at both ends; the second
  // pointer is one past the row's last term.
  return {run.m.SK.data() + run.m.IPOINT(node) - 1, run.m.SK.data() + run.m.IPOINT(node + 1) - 1};
}

using Rows = std::vector<std::vector<double>>;

TEST(ElementStep, RightTriangleWithTransmissibilityFour) {
  base::Run run;
  // Repeating the third corner marks a triangle. Its area is 0.5, so the diagonal at the right
  // angle is 4 * 0.5 * (1 + 1) = 4 and each leg's coupling is -2.
  build(run, {{0, 0}, {1, 0}, {0, 1}}, {{1, 2, 3, 3}}, {{1, 2, 3}, {2, 1, 3}, {3, 1, 2}}, 4.0, 0.3);
  run.m.RINF(1) = 3.0;
  run.m.EPAR(1) = 2.0;
  element_step(run, 1);
  // Rows (4,-2,-2), (-2,2,0), (-2,0,2) of EK in each row's stored order.
  EXPECT_EQ((Rows{row(run, 1), row(run, 2), row(run, 3)}), (Rows{{4, -2, -2}, {2, -2, 0}, {2, -2, 0}}));
  // Infiltration and storage are split equally over the corners: 1.0 and 0.05 each. PDIR and DIAG
  // hold the element's T and S undivided.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_DOUBLE_EQ(run.m.QCAL(i), 3.0 * 2.0 * 0.5 / 3.0) << "node " << i;
    EXPECT_DOUBLE_EQ(run.m.PRES(i), 0.5 * 0.3 / 3.0) << "node " << i;
    EXPECT_EQ(run.m.PDIR(i), 4.0);
    EXPECT_EQ(run.m.DIAG(i), 0.3);
  }
}

TEST(ElementStep, UnitSquareIsTwoTrianglesCutAlongTheFirstDiagonal) {
  base::Run run;
  build(run, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{1, 2, 3, 4}},
        {{1, 2, 3, 4}, {2, 1, 3}, {3, 1, 2, 4}, {4, 1, 3}}, 1.0, 0.6);
  element_step(run, 1);
  // The 1-3 coupling is 0 because both triangles have their right angle opposite that diagonal.
  // Node 1 collects 0.5 from each triangle, node 2 its whole 1 from one.
  EXPECT_EQ((Rows{row(run, 1), row(run, 2), row(run, 3), row(run, 4)}),
            (Rows{{1, -0.5, 0, -0.5}, {1, -0.5, -0.5}, {1, 0, -0.5, -0.5}, {1, -0.5, -0.5}}));
  // The corners on the diagonal belong to both sub-triangles.
  EXPECT_DOUBLE_EQ(run.m.PRES(1), 0.6 / 3.0);
  EXPECT_DOUBLE_EQ(run.m.PRES(3), 0.6 / 3.0);
  EXPECT_DOUBLE_EQ(run.m.PRES(2), 0.6 / 6.0);
  EXPECT_DOUBLE_EQ(run.m.PRES(4), 0.6 / 6.0);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(run.m.QCAL(i), 0.0) << "no infiltration, no source";
}

TEST(ElementStep, QuadrilateralMatchesItsTwoTrianglesBitForBit) {
  const std::vector<std::array<double, 2>> xy{{0.1, 0.2}, {1.7, 0.1}, {1.3, 1.9}, {-0.2, 1.1}};
  const std::vector<std::vector<int>> rows{{1, 2, 3, 4}, {2, 1, 3}, {3, 1, 2, 4}, {4, 1, 3}};
  base::Run quad, tris;
  build(quad, xy, {{1, 2, 3, 4}}, rows, 2.3, 0.17);
  build(tris, xy, {{1, 2, 3, 3}, {1, 3, 4, 4}}, rows, 2.3, 0.17);
  quad.m.RINF(1) = 0.01;
  quad.m.EPAR(1) = 1.0;
  for (int e = 1; e <= 2; ++e) tris.m.RINF(e) = 0.01, tris.m.EPAR(e) = 1.0;
  element_step(quad, 1);
  element_step(tris, 1);
  element_step(tris, 2);
  // The comparison has no tolerance, so a quadrilateral must round exactly as its triangles 1-2-3
  // and 1-3-4 do when stepped in that order.
  EXPECT_EQ(tris.m.SK.vec(), quad.m.SK.vec());
  EXPECT_EQ(tris.m.PRES.vec(), quad.m.PRES.vec());
  EXPECT_EQ(tris.m.QCAL.vec(), quad.m.QCAL.vec());
}

TEST(ElementStep, DryElementAddsTraceConductanceAndNoCapacity) {
  base::Run run;
  build(run, {{0, 0}, {1, 0}, {0, 1}}, {{1, 2, 3, 3}}, {{1, 2, 3}, {2, 1, 3}, {3, 1, 2}}, 4.0, 0.3);
  for (int i = 1; i <= 3; ++i) run.m.BL(i) = 500.0;  // level 100 - 500 + 10 < 0
  element_step(run, 1);
  // A dry element still conducts with T = 1.0E-15, which this triangle's geometry multiplies by 1
  // on the diagonal and by -0.5 along a leg.
  EXPECT_DOUBLE_EQ(row(run, 1)[0], 1.0E-15);
  EXPECT_DOUBLE_EQ(row(run, 1)[1], -0.5E-15);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(run.m.PRES(i), 0.0);
}

TEST(ElementStep, TermsWithoutAPlaceAreDroppedAndOthersAccumulate) {
  // Rows 2 and 3 lack their coupling: a structure built before this element became active.
  base::Run run;
  build(run, {{0, 0}, {1, 0}, {0, 1}}, {{1, 2, 3, 3}}, {{1, 2, 3}, {2, 1}, {3, 1}}, 4.0, 0.0);
  // Position 1 is the diagonal of row 1, so the expected 5 is this 1 plus the element's 4;
  // overwriting would leave 4.
  run.m.SK(1) = 1.0;  // a previous element's share
  element_step(run, 1);
  EXPECT_EQ((Rows{row(run, 1), row(run, 2), row(run, 3)}), (Rows{{5, -2, -2}, {2, -2}, {2, -2}}));
}

}  // namespace
}  // namespace keldron::matrix
