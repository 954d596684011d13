// GDAL's side of the levels from rasters (pre/raster.hpp), in the GDAL module (libkeldron_gdal.so)
// beside the GIS exports: a program that reads no raster never maps GDAL.
#include <gdal_priv.h>
#include <memory>
#include <stdexcept>
#include <string>

#include "pre/raster_module.hpp"

namespace keldron::pre {
namespace {

// Lets unique_ptr close the dataset on the throwing paths as well as at the normal end.
struct Closer {
  void operator()(GDALDataset* d) const { GDALClose(d); }
};

void read_band1(const std::string& name, RasterGrid& out) {
  GDALAllRegister();
  // Keeps GDAL from printing its own message; the text stays available through CPLGetLastErrorMsg
  // for the exception. The handler is popped before any throw, so the push stays balanced.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  std::unique_ptr<GDALDataset, Closer> ds(static_cast<GDALDataset*>(GDALOpen(name.c_str(), GA_ReadOnly)));
  CPLPopErrorHandler();
  if (!ds) throw std::runtime_error(name + ": not a raster GDAL reads (" + CPLGetLastErrorMsg() + ")");
  if (ds->GetRasterCount() < 1) throw std::runtime_error(name + ": the raster has no band");
  double gt[6];
  if (ds->GetGeoTransform(gt) != CE_None)
    throw std::runtime_error(name + ": the raster has no georeference (geotransform)");
  // Raster::at finds the column from x alone and the row from y alone, which holds only when both
  // cross terms are zero.
  if (gt[2] != 0.0 || gt[4] != 0.0) throw std::runtime_error(name + ": a rotated raster grid is not supported");
  out.x0 = gt[0];
  out.dx = gt[1];
  out.y0 = gt[3];
  out.dy = gt[5];
  out.nx = static_cast<std::size_t>(ds->GetRasterXSize());
  out.ny = static_cast<std::size_t>(ds->GetRasterYSize());
  GDALRasterBand* band = ds->GetRasterBand(1);
  int has = 0;
  const double nd = band->GetNoDataValue(&has);
  // GetNoDataValue returns a number even when the band defines none; only the flag tells.
  if (has) out.nodata = nd;
  out.values.resize(out.nx * out.ny);
  // Equal source and buffer sizes mean no resampling, and spacings of 0 pack the cells row by row,
  // as Raster::at indexes them.
  if (band->RasterIO(GF_Read, 0, 0, static_cast<int>(out.nx), static_cast<int>(out.ny), out.values.data(),
                     static_cast<int>(out.nx), static_cast<int>(out.ny), GDT_Float64, 0, 0) != CE_None)
    throw std::runtime_error(name + ": band 1 cannot be read (" + CPLGetLastErrorMsg() + ")");
}

}  // namespace
}  // namespace keldron::pre

extern "C" const keldron::base::ModuleStamp keldron_raster_stamp = {
    keldron::pre::RASTER_MODULE_LAYOUT, sizeof(keldron::pre::RasterModule), KELDRON_VERSION};

// The C linkage keeps the name unmangled, so that it matches the string Raster's constructor gives
// to the loader.
extern "C" const keldron::pre::RasterModule* keldron_raster_module() {
  static const keldron::pre::RasterModule module{keldron::pre::read_band1};
  return &module;
}
