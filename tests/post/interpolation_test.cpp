/*
 * Checks point location and interpolation in three ways: against a table of expected heads,
 * against a plain search through the elements of a generated mesh, and against weights worked out
 * by hand. A located point carries its element, three nodes and their weights, and calling it with
 * a nodal field gives the value there. Between two outputs, the heads found at the point are
 * blended in time.
 */
#include "post/interpolation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "base/csv.hpp"
#include "post/observations.hpp"
#include "post/points_fixture.hpp"

namespace keldron::post {
namespace {

namespace fs = std::filesystem;

// Returns copies of the outputs in file order, so an index into the list also fits the list of
// times built from it.
std::vector<output::ResultState> read_all(output::ResultReader& r) {
  std::vector<output::ResultState> all;
  output::ResultState s;
  while (r.next(s)) all.push_back(s);
  return all;
}

// Every case of the table shared with the Python tests, at one output or at a time.
TEST(PointInterpolation, SharedTableOfCases) {
  const fs::path dir = test::temp_dir("keldron-points");
  test::write_points_result(test::POINTS_DATA, dir / "RESULT.BIN");
  output::ResultReader reader((dir / "RESULT.BIN").string());
  const auto states = read_all(reader);
  std::vector<double> times;
  for (const auto& s : states) times.push_back(s.TIME);
  const PointLocator locator(reader.mesh());

  const auto cases = base::read_csv((test::POINTS_DATA / "cases.csv").string());
  // Without this, an empty table would pass the test with nothing compared.
  ASSERT_GT(cases.rows.size(), 10u);
  for (const auto& row : cases.rows) {
    const double x = *base::csv_real(cases, row, *cases.column("x"));
    const double y = *base::csv_real(cases, row, *cases.column("y"));
    // Output, time and expected may be absent in a row, so they stay optional, while x and y are
    // dereferenced at once and must be there.
    const auto output = base::csv_real(cases, row, *cases.column("output"));
    const auto time = base::csv_real(cases, row, *cases.column("time"));
    const auto expected = base::csv_real(cases, row, *cases.column("expected"));
    SCOPED_TRACE("cases.csv line " + std::to_string(row.line) + ": " + row.fields.back());
    const auto w = locator.locate(x, y);
    std::optional<double> got;
    if (w && output) {
      // The table counts outputs from 1, so output 1 is states[0]; at() throws if the number is
      // out of range.
      got = (*w)(states.at(static_cast<std::size_t>(*output) - 1).HEAD);
    } else if (w && time) {
      // Either one output matches the time, or the time lies between two and w is the share of the
      // later one. With outputs at 10 and 30, time 25 gives w = 0.75, so a quarter of the earlier
      // head is added to three quarters of the later. If neither is set, got stays empty.
      const TimeSelection s = select_time(times, *time);
      if (s.at) got = (*w)(states[*s.at].HEAD);
      if (s.before) got = (1.0 - s.w) * (*w)(states[*s.before].HEAD) + s.w * (*w)(states[*s.before + 1].HEAD);
    }
    // Must stop the test on a mismatch, since got and w are dereferenced below.
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (expected) {
      EXPECT_NEAR(*got, *expected, 1e-9);
      EXPECT_NEAR(w->weight[0] + w->weight[1] + w->weight[2], 1.0, 1e-15);
    }
  }
}

// A quadrilateral mesh with triangles among it, bent so that no edge is axis-parallel.
output::ResultMesh bent_mesh(int nx, int ny) {
  output::ResultMesh m;
  m.NUMNP = (nx + 1) * (ny + 1);
  m.X.assign(static_cast<std::size_t>(m.NUMNP));
  m.Y.assign(static_cast<std::size_t>(m.NUMNP));
  // Node numbers start at 1 and run along x first: with nx = 23, id(0, 0) is 1 and id(0, 1) is 25.
  auto id = [&](int i, int j) { return j * (nx + 1) + i + 1; };
  for (int j = 0; j <= ny; ++j)
    for (int i = 0; i <= nx; ++i) {
      m.X(id(i, j)) = i + 0.3 * std::sin(j * 0.7) + 0.1 * j;
      m.Y(id(i, j)) = j + 0.2 * std::cos(i * 1.3);
    }
  std::vector<std::array<int, 4>> cells;
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      const int a = id(i, j), b = id(i + 1, j), c = id(i + 1, j + 1), d = id(i, j + 1);
      // These cells are split along the diagonal a-c. A triangle repeats its last node to fill the
      // four places.
      if ((i + j) % 3 == 0) {
        cells.push_back({a, b, c, c});
        cells.push_back({a, c, d, d});
      } else {
        cells.push_back({a, b, c, d});
      }
    }
  m.NUMEL = static_cast<std::int32_t>(cells.size());
  m.IX.assign(cells.size(), 4);
  m.MAT.assign(cells.size(), 1);
  for (std::size_t e = 0; e < cells.size(); ++e)
    for (int k = 0; k < 4; ++k) m.IX(static_cast<std::int64_t>(e + 1), k + 1) = cells[e][static_cast<std::size_t>(k)];
  // One inactive element leaves a hole in the mesh, which the locator must skip too. The mesh
  // needs at least seven elements for this.
  m.MAT(7) = 0;
  return m;
}

// The element by element search the buckets stand in for.
std::optional<PointWeights> scan(const output::ResultMesh& m, double x, double y) {
  // Elements are tried in rising order and the first hit wins, so a point on a shared edge goes to
  // the lower number. The locator has to settle ties the same way to pass.
  for (std::int32_t e = 1; e <= m.NUMEL; ++e) {
    if (m.MAT(e) <= 0) continue;
    const std::int32_t a = m.IX(e, 1);
    // Fans out from corner 1: four corners give triangles 1-2-3 and 1-3-4, three corners just the
    // first.
    for (int t = 2; t < m.corners(e); ++t) {
      const std::int32_t b = m.IX(e, t), c = m.IX(e, t + 1);
      if (auto w = triangle_weights(x, y, m.X(a), m.Y(a), m.X(b), m.Y(b), m.X(c), m.Y(c)))
        return PointWeights{e, {a, b, c}, *w};
    }
  }
  return std::nullopt;
}

TEST(PointInterpolation, BucketsFindWhatAScanOfEveryElementFinds) {
  const output::ResultMesh m = bent_mesh(23, 17);
  const PointLocator locator(m);
  int inside = 0;
  // Points on a lattice finer than the mesh, nodes and edges among them, and beyond it.
  for (int j = -4; j <= 4 * 17 + 8; ++j)
    for (int i = -4; i <= 4 * 23 + 12; ++i) {
      // The lattice runs from -1 to 26 in x and from -1 to 19 in y, and steps of 0.25 are exact in
      // binary.
      const double x = i * 0.25, y = j * 0.25;
      const auto a = locator.locate(x, y), b = scan(m, x, y);
      ASSERT_EQ(a.has_value(), b.has_value()) << x << " " << y;
      if (!a) continue;
      ++inside;
      EXPECT_EQ(a->element, b->element);
      EXPECT_EQ(a->node, b->node);
    }
  // Guards against both searches agreeing only because they find nothing.
  EXPECT_GT(inside, 5000);
  // Every node is found, also those of the inactive element's neighbours.
  for (std::int32_t n = 1; n <= m.NUMNP; ++n) EXPECT_TRUE(locator.locate(m.X(n), m.Y(n)).has_value()) << n;
}

TEST(PointInterpolation, TriangleWeightsReproduceTheCornersAndRefuseOutside) {
  // On this unit triangle the second weight is x, the third is y and the first is what remains, 1
  // - 0.25 - 0.25 = 0.5.
  const auto w = triangle_weights(0.25, 0.25, 0, 0, 1, 0, 0, 1);
  ASSERT_TRUE(w);
  EXPECT_DOUBLE_EQ((*w)[0], 0.5);
  EXPECT_DOUBLE_EQ((*w)[1], 0.25);
  EXPECT_DOUBLE_EQ((*w)[2], 0.25);
  // Clockwise corners give the same weights.
  const auto v = triangle_weights(0.25, 0.25, 0, 0, 0, 1, 1, 0);
  ASSERT_TRUE(v);
  EXPECT_DOUBLE_EQ((*v)[1], 0.25);
  // Here the first weight would be 1 - 0.6 - 0.6 = -0.2, so the point is outside.
  EXPECT_FALSE(triangle_weights(0.6, 0.6, 0, 0, 1, 0, 0, 1));
  EXPECT_FALSE(triangle_weights(0.5, 0.5, 0, 0, 1, 1, 2, 2));  // no area
}

}  // namespace
}  // namespace keldron::post
