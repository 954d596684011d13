// The table of GDAL's side of the rasters in the GDAL module (libkeldron_gdal.so), which
// pre/raster.cpp loads when a raster is read. Raise RASTER_MODULE_LAYOUT whenever the table or what
// its functions take changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/module.hpp"

namespace keldron::pre {

inline constexpr std::uint32_t RASTER_MODULE_LAYOUT = 1;

// Band 1 of a raster as read: its geotransform without rotation, its size and its cells row by row
// from the top.
struct RasterGrid {
  double x0 = 0, dx = 1, y0 = 0, dy = -1;
  std::size_t nx = 0, ny = 0;
  std::vector<double> values;
  std::optional<double> nodata;
};

struct RasterModule {
  // Reads band 1 of `file` whole; a missing or unreadable file or a rotated grid throws
  // std::runtime_error naming it.
  void (*read_band1)(const std::string& file, RasterGrid& out);
};

}  // namespace keldron::pre

extern "C" const keldron::base::ModuleStamp keldron_raster_stamp;
extern "C" const keldron::pre::RasterModule* keldron_raster_module();
