/*
 * Loads band 1 of a raster through a table of functions in a separately loaded GDAL module, then
 * interpolates levels from the cells held in memory. The constructor does all the reading; at()
 * uses only the copied grid, so it needs no further GDAL call. Coordinates are turned into cell
 * positions with the geotransform, whose steps may be negative.
 */
#include "pre/raster.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "base/module.hpp"
#include "pre/raster_module.hpp"

namespace keldron::pre {

namespace {

std::string num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

}  // namespace

Raster::Raster(const std::filesystem::path& file) : name_(file.string()) {
  std::string why;
  const base::ModuleSpec spec{"libkeldron_gdal.so", "keldron_raster_stamp", "keldron_raster_module",
                              RASTER_MODULE_LAYOUT, sizeof(RasterModule),   KELDRON_GDAL_MODULE,
                              KELDRON_BUILD_TREE};
  const auto* gdal = base::module_table<RasterModule>(spec, why);
  if (gdal == nullptr) throw std::runtime_error(name_ + ": GDAL cannot be loaded to read the raster: " + why);
  RasterGrid grid;
  gdal->read_band1(name_, grid);
  x0_ = grid.x0;
  dx_ = grid.dx;
  y0_ = grid.y0;
  dy_ = grid.dy;
  nx_ = grid.nx;
  ny_ = grid.ny;
  nodata_ = grid.nodata;
  v_ = std::move(grid.values);
}

double Raster::at(double x, double y, const std::string& what) const {
  // Position in cells, from the raster's corner: column u, row w.
  const double u = (x - x0_) / dx_, w = (y - y0_) / dy_;
  // Written as a negated test so that a NaN coordinate, which fails all comparisons, is refused
  // too.
  if (!(u >= 0.0 && u <= static_cast<double>(nx_) && w >= 0.0 && w <= static_cast<double>(ny_)))
    throw std::runtime_error(name_ + ": " + what + " lies outside the raster (x " + num(std::min(x0_, x0_ + dx_ * nx_)) +
                             " to " + num(std::max(x0_, x0_ + dx_ * nx_)) + ", y " +
                             num(std::min(y0_, y0_ + dy_ * ny_)) + " to " + num(std::max(y0_, y0_ + dy_ * ny_)) + ")");
  // Between cell centres; half a cell from the edge the edge cells hold.
  auto span = [](double p, std::size_t n, std::size_t& i0, std::size_t& i1, double& f) {
    // Cell i has its centre at i + 0.5. With n = 10, p = 2.75 gives c = 2.25, so cells 2 and 3
    // with f = 0.25; p = 10 is held at c = 9, where both indices are 9 and f is 0.
    double c = p - 0.5;
    if (c < 0.0) c = 0.0;
    if (c > static_cast<double>(n - 1)) c = static_cast<double>(n - 1);
    i0 = static_cast<std::size_t>(std::floor(c));
    i1 = std::min(i0 + 1, n - 1);
    f = c - static_cast<double>(i0);
  };
  std::size_t c0, c1, r0, r1;
  double fu, fw;
  span(u, nx_, c0, c1, fu);
  span(w, ny_, r0, r1, fw);
  auto cell = [&](std::size_t r, std::size_t c, double weight) {
    const double v = v_[r * nx_ + c];
    // A cell of zero weight may hold no data: a point exactly on a cell centre needs that cell
    // alone. A NaN no-data value needs isnan because it does not equal itself.
    if (weight > 0.0 && ((nodata_ && (v == *nodata_ || (std::isnan(*nodata_) && std::isnan(v)))) || std::isnan(v)))
      throw std::runtime_error(name_ + ": " + what + " needs the cell of column " + std::to_string(c + 1) + ", row " +
                               std::to_string(r + 1) + ", which holds no data");
    // Returning 0.0 matters for an unused NaN cell, since 0 * NaN would spoil the sum.
    return weight > 0.0 ? weight * v : 0.0;
  };
  return cell(r0, c0, (1 - fu) * (1 - fw)) + cell(r0, c1, fu * (1 - fw)) + cell(r1, c0, (1 - fu) * fw) +
         cell(r1, c1, fu * fw);
}

}  // namespace keldron::pre
