// Levels from rasters (GeoTIFF or any raster GDAL reads): band 1, sampled bilinearly between the
// cell centres. Built only when GDAL is found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keldron::pre {

class Raster {
 public:
  // Reads band 1 whole. A missing or unreadable file, or a rotated grid, throws std::runtime_error.
  explicit Raster(const std::filesystem::path& file);

  // The bilinear value at (x, y) from the four cell centres around it (within half a cell of the
  // edge, the edge cells). Outside the raster, or where a cell used is a no-data cell, throws
  // std::runtime_error naming the raster, `what` (the node) and the cell.
  double at(double x, double y, const std::string& what) const;

  std::size_t columns() const { return nx_; }
  std::size_t rows() const { return ny_; }

 private:
  std::string name_;
  std::size_t nx_ = 0, ny_ = 0;
  double x0_ = 0, dx_ = 1, y0_ = 0, dy_ = -1;  // geotransform without rotation
  std::vector<double> v_;                     // row by row from the top
  std::optional<double> nodata_;
};

}  // namespace keldron::pre
