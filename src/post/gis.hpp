// Results as layers for a GIS: a north-up raster of the heads (GeoTIFF), contour lines of the head
// and the mesh itself (GeoPackage), written through GDAL. Built with GDAL when the build finds it;
// without it every writer throws, saying so.
//
// The raster's cells are squares of side `cell` whose edges lie on multiples of the cell size, so
// that rasters of one model at one cell size line up cell for cell in a GIS. A cell's value is the
// field at the cell's centre, interpolated with the shape functions of the element holding it (the
// point interpolation of post/interpolation.hpp); a centre on no active element is no data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output/result_reader.hpp"
#include "post/interpolation.hpp"
#include "post/sink.hpp"

namespace keldron::post {

// Float32's lowest value: what GIS software takes for "no data" in a Float64 raster as well, and far
// from any head.
inline constexpr double NO_DATA = -3.4028234663852886e38;

// Largest raster a request may ask for: a mistyped cell size (1 instead of 100) would otherwise ask
// for gigabytes before anything is written.
inline constexpr std::int64_t MAX_CELLS = 200'000'000;

// Columns nx, rows ny; the top left corner (x0, y1); row 0 is the northern row.
struct Grid {
  double x0 = 0, y1 = 0, cell = 1;
  std::int64_t nx = 0, ny = 0;
  double centre_x(std::int64_t i) const { return x0 + (static_cast<double>(i) + 0.5) * cell; }
  double centre_y(std::int64_t j) const { return y1 - (static_cast<double>(j) + 0.5) * cell; }
};

// The grid over the active elements of the mesh; throws base::InputError when the
// cell size is not positive and finite or the grid would exceed MAX_CELLS (or the memory of
// `bands` bands of doubles).
Grid grid_over(const PointLocator& where, double cell, int bands);

// Bands a raster may hold: head (H - TBEL, as the result file holds it), drawdown (the reference
// output's head less this one's: positive where the head fell) and saturated thickness (DSAT of the
// element holding the cell centre).
inline const std::vector<std::string> BAND_NAMES = {"head", "drawdown", "saturated thickness"};

struct Raster {
  Grid grid;
  std::vector<std::string> names;             // band names, in band order
  std::vector<std::vector<double>> values;    // per band, nx * ny values row by row, NO_DATA off the mesh
};

// Samples the bands `names` (of BAND_NAMES) of `state`; `reference` is needed for the drawdown.
Raster sample(const PointLocator& where, const Grid& grid,
              const output::ResultState& state, const output::ResultState* reference,
              const std::vector<std::string>& names);

// A point the run folder names (a well, an observation point) for the mesh layers.
struct NamedPoint {
  std::string name;
  std::string kind;   // well, point, observation
  double x = 0, y = 0;
};

// Writes the raster as a GeoTIFF (Float64, one band per field with its name as the band's
// description, the no-data value set, deflate-compressed); `crs` (EPSG:25832, a WKT, a PROJ string:
// anything GDAL's SetFromUserInput reads) or none when empty.
void write_geotiff(const std::string& path, const Raster& raster, const std::string& crs);

// Contour lines of band `band` every `interval` (levels at whole multiples of it) as a GeoPackage
// layer "contours" with the fields "id" and "head", made by GDAL's contour generator from the raster
// (its cell centres, as the raster's values stand for them).
void write_contours(const std::string& path, const Raster& raster, std::size_t band, double interval,
                    const std::string& crs);

// The mesh as a GeoPackage: layer "elements" (polygons: element, material, vx, vy, dsat), layer
// "nodes" (points: node, code, head, discharge) and, when there are any, "points" (name, kind).
void write_mesh(const std::string& path, const output::ResultMesh& mesh, const output::ResultState& state,
                const std::vector<NamedPoint>& points, const std::string& crs);

// Whether this build can write them (it made the GIS module).
bool have_gis();

// What keldron-post is asked to export (0 for an output: the last).
struct GisRequest {
  std::int64_t geotiff_k = -1, contours_k = -1;   // -1: not asked for
  std::string geotiff, contours, mesh;             // files
  double cell = 0;                                 // 0: not given
  double interval = 0;
  std::vector<std::string> bands;                  // empty: every band the file can give
  std::string crs;                                 // empty: none
  std::string folder;                              // the run folder, for its named points
  bool any() const { return geotiff_k >= 0 || contours_k >= 0 || !mesh.empty(); }
};

// The points a run folder names: its wells (wells.csv, at their given points), the well and point
// groups of one node in groups.csv (at their nodes) and the observation points (obs.csv).
std::vector<NamedPoint> named_points(const output::ResultMesh& mesh, const std::string& folder);

// The crs of the project file of `folder` (project.toml's `crs`), or empty when there is none.
std::string project_crs(const std::string& folder);

// The exports as a conversion of the single pass: keeps the first output (the drawdown's reference)
// and the outputs asked for, and writes the files at the end.
std::unique_ptr<Sink> gis_sink(const output::ResultMesh& mesh, GisRequest request);

}  // namespace keldron::post
