// The table of GDAL's writers in the GDAL module (libkeldron_gdal.so), which the exports of
// post/gis.hpp call once it is loaded. Raise GIS_MODULE_LAYOUT whenever the table or what its
// functions take changes: the program takes only a module of its own layout and version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/module.hpp"
#include "post/gis.hpp"

namespace keldron::post {

inline constexpr std::uint32_t GIS_MODULE_LAYOUT = 1;

struct GisModule {
  void (*write_geotiff)(const std::string& path, const Raster& raster, const std::string& crs);
  void (*write_contours)(const std::string& path, const Raster& raster, std::size_t band, double interval,
                         const std::string& crs);
  void (*write_mesh)(const std::string& path, const output::ResultMesh& mesh, const output::ResultState& state,
                     const std::vector<NamedPoint>& points, const std::string& crs);
};

}  // namespace keldron::post

extern "C" const keldron::base::ModuleStamp keldron_gis_stamp;
extern "C" const keldron::post::GisModule* keldron_gis_module();
