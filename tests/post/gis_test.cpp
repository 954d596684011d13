/*
 * Lays grids over a small mesh and checks where the cell edges fall and what the cells hold. A
 * result file is written and read back, its mesh goes to the locator, and the grid comes from the
 * locator's extent. Cell values are then compared with an interpolation done here at the same cell
 * centres.
 */
#include "post/gis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "post/points_fixture.hpp"

// The raster before GDAL sees it: where its cells lie, what they hold, what is refused. The files
// themselves are read back with GDAL by python/tests/test_gis.py.
namespace keldron::post {
namespace {

namespace fs = std::filesystem;

struct PointsRun {
  PointsRun() : dir(test::temp_dir("keldron-gis")) {
    test::write_points_result(test::POINTS_DATA, dir / "RESULT.BIN");
    reader = std::make_unique<output::ResultReader>((dir / "RESULT.BIN").string());
    // The file has to be written before the reader opens it. Pushing s copies it, so one object
    // can serve the whole loop.
    output::ResultState s;
    while (reader->next(s)) states.push_back(s);
  }
  fs::path dir;
  std::unique_ptr<output::ResultReader> reader;
  std::vector<output::ResultState> states;
};

TEST(GisGrid, CellEdgesOnMultiplesOfTheCellAndLimits) {
  PointsRun run;
  const PointLocator where(run.reader->mesh());
  for (const double cell : {0.3, 0.5, 1.0, 7.0}) {
    // std::remainder measures to the nearest multiple, so an edge a rounding error below one gives
    // a tiny negative number, where fmod would give nearly a whole cell.
    const Grid g = grid_over(where, cell, 3);
    // Whole multiples, to the rounding of a cell size such as 0.3 that no double holds exactly.
    EXPECT_LE(std::abs(std::remainder(g.x0, cell)), 1e-12 * cell) << cell;
    EXPECT_LE(std::abs(std::remainder(g.y1, cell)), 1e-12 * cell) << cell;
    EXPECT_LE(g.x0, where.xmin());
    EXPECT_GE(g.y1, where.ymax());
    // The grid is anchored at x0 and y1, so its right and lower edges follow from the cell counts.
    EXPECT_GE(g.x0 + g.nx * cell, where.xmax());
    EXPECT_LE(g.y1 - g.ny * cell, where.ymin());
  }
  for (const double bad : {0.0, -1.0, std::nan(""), HUGE_VAL})
    EXPECT_THROW(grid_over(where, bad, 1), base::InputError) << bad;
  try {
    grid_over(where, 1e-6, 1);
    FAIL() << "a raster of 10^13 cells was accepted";
  } catch (const base::InputError& e) {
    EXPECT_NE(std::string(e.what()).find("give a larger cell size"), std::string::npos) << e.what();
  }
}

TEST(GisGrid, CellsHoldTheInterpolationOrNoData) {
  PointsRun run;
  ASSERT_GE(run.states.size(), 2u);
  const PointLocator where(run.reader->mesh());
  const Grid g = grid_over(where, 0.25, 3);
  const auto& last = run.states.back();
  const auto& first = run.states.front();
  const Raster r = sample(where, g, last, &first, {"head", "drawdown", "saturated thickness"});
  ASSERT_EQ(r.values.size(), 3u);
  int on = 0, off = 0;
  for (std::int64_t j = 0; j < g.ny; ++j) {
    for (std::int64_t i = 0; i < g.nx; ++i) {
      // Bands are stored row by row: with nx = 5, cell i = 2, j = 1 is at index 7.
      const auto at = static_cast<std::size_t>(j * g.nx + i);
      const auto w = where.locate(g.centre_x(i), g.centre_y(j));
      if (!w) {
        ++off;
        for (const auto& band : r.values) EXPECT_EQ(band[at], NO_DATA);
        continue;
      }
      ++on;
      const double h = (*w)([&](std::int32_t n) { return last.HEAD(n); });
      const double h0 = (*w)([&](std::int32_t n) { return first.HEAD(n); });
      EXPECT_EQ(r.values[0][at], h);
      // Drawdown is the first head minus the last, positive where the head fell: 12 then 9 gives
      // 3.
      EXPECT_EQ(r.values[1][at], h0 - h);
      // Thickness belongs to the element, so it is taken as it is and not interpolated between
      // nodes.
      EXPECT_EQ(r.values[2][at], last.DSAT(w->element));
    }
  }
  EXPECT_GT(on, 10);
  EXPECT_GT(off, 0);  // the inactive element and the corners of the box
  // Drawdown needs a reference state; without one the request is refused.
  EXPECT_THROW(sample(where, g, last, nullptr, {"drawdown"}), base::InputError);
}

}  // namespace
}  // namespace keldron::post
