/*
 * Loads band 1 of a raster into memory as doubles and interpolates values from it. The constructor
 * opens the dataset, keeps the geotransform, size and no-data value, and copies the cells, so at()
 * works from the members without going back to GDAL. at() turns a coordinate into a position in
 * cells, finds the two columns and two rows around it and adds up the weighted cells.
 */
#include "pre/raster.hpp"

#include <cmath>
#include <cstdio>
#include <gdal_priv.h>
#include <memory>
#include <stdexcept>

namespace keldron::pre {

namespace {

std::string num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// Lets unique_ptr close the dataset on every way out of the constructor, the throws included.
struct Closer {
  void operator()(GDALDataset* d) const { GDALClose(d); }
};

}  // namespace

Raster::Raster(const std::filesystem::path& file) : name_(file.string()) {
  GDALAllRegister();
  // GDAL's own message is kept off standard error while the file is opened; its text is still
  // there for the exception below.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  std::unique_ptr<GDALDataset, Closer> ds(static_cast<GDALDataset*>(GDALOpen(name_.c_str(), GA_ReadOnly)));
  CPLPopErrorHandler();
  if (!ds) throw std::runtime_error(name_ + ": not a raster GDAL reads (" + CPLGetLastErrorMsg() + ")");
  if (ds->GetRasterCount() < 1) throw std::runtime_error(name_ + ": the raster has no band");
  double gt[6];
  if (ds->GetGeoTransform(gt) != CE_None)
    throw std::runtime_error(name_ + ": the raster has no georeference (geotransform)");
  // Elements 2 and 4 are the rotation terms. With both zero, x depends on the column alone and y
  // on the row alone, which the two separate divisions in at() rely on.
  if (gt[2] != 0.0 || gt[4] != 0.0) throw std::runtime_error(name_ + ": a rotated raster grid is not supported");
  x0_ = gt[0];
  dx_ = gt[1];
  y0_ = gt[3];
  dy_ = gt[5];
  nx_ = static_cast<std::size_t>(ds->GetRasterXSize());
  ny_ = static_cast<std::size_t>(ds->GetRasterYSize());
  GDALRasterBand* band = ds->GetRasterBand(1);
  int has = 0;
  const double nd = band->GetNoDataValue(&has);
  if (has) nodata_ = nd;
  v_.resize(nx_ * ny_);
  if (band->RasterIO(GF_Read, 0, 0, static_cast<int>(nx_), static_cast<int>(ny_), v_.data(), static_cast<int>(nx_),
                     static_cast<int>(ny_), GDT_Float64, 0, 0) != CE_None)
    throw std::runtime_error(name_ + ": band 1 cannot be read (" + CPLGetLastErrorMsg() + ")");
}

double Raster::at(double x, double y, const std::string& what) const {
  // Position in cells, from the raster's corner: column u, row w.
  const double u = (x - x0_) / dx_, w = (y - y0_) / dy_;
  // Written as a negated condition so that a NaN position fails too. The outer edges count as
  // inside: with x0 = 100, dx = 10 and 5 columns, x = 150 gives u = 5 and passes.
  if (!(u >= 0.0 && u <= static_cast<double>(nx_) && w >= 0.0 && w <= static_cast<double>(ny_)))
    throw std::runtime_error(name_ + ": " + what + " lies outside the raster (x " + num(std::min(x0_, x0_ + dx_ * nx_)) +
                             " to " + num(std::max(x0_, x0_ + dx_ * nx_)) + ", y " +
                             num(std::min(y0_, y0_ + dy_ * ny_)) + " to " + num(std::max(y0_, y0_ + dy_ * ny_)) + ")");
  // Between cell centres; half a cell from the edge the edge cells hold.
  auto span = [](double p, std::size_t n, std::size_t& i0, std::size_t& i1, double& f) {
    // Centres lie at half cells, hence the shift: p = 1.75 gives c = 1.25, so cells 1 and 2 with f
    // = 0.25. p = 0.3 gives -0.2, which is clamped to cell 0.
    double c = p - 0.5;
    if (c < 0.0) c = 0.0;
    if (c > static_cast<double>(n - 1)) c = static_cast<double>(n - 1);
    i0 = static_cast<std::size_t>(std::floor(c));
    // On the last cell both indices are n - 1 and f is 0, so nothing is read past the end.
    i1 = std::min(i0 + 1, n - 1);
    f = c - static_cast<double>(i0);
  };
  std::size_t c0, c1, r0, r1;
  double fu, fw;
  span(u, nx_, c0, c1, fu);
  span(w, ny_, r0, r1, fw);
  auto cell = [&](std::size_t r, std::size_t c, double weight) {
    const double v = v_[r * nx_ + c];
    // A no-data cell matters only if it has weight, so a point exactly on a valid centre can be
    // read beside a gap. NaN needs isnan, as it never compares equal to itself.
    if (weight > 0.0 && ((nodata_ && (v == *nodata_ || (std::isnan(*nodata_) && std::isnan(v)))) || std::isnan(v)))
      throw std::runtime_error(name_ + ": " + what + " needs the cell of column " + std::to_string(c + 1) + ", row " +
                               std::to_string(r + 1) + ", which holds no data");
    return weight > 0.0 ? weight * v : 0.0;
  };
  return cell(r0, c0, (1 - fu) * (1 - fw)) + cell(r0, c1, fu * (1 - fw)) + cell(r1, c0, (1 - fu) * fw) +
         cell(r1, c1, fu * fw);
}

}  // namespace keldron::pre
