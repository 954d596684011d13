#include "post/gis.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>

#include "base/errors.hpp"
#include "post/groups.hpp"
#include "post/observations.hpp"

#ifdef KELDRON_HAVE_TOML
#include <toml++/toml.h>
#endif
#ifdef KELDRON_HAVE_GDAL
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>
#endif

namespace keldron::post {

Grid grid_over(const PointLocator& where, double cell, int bands) {
  if (!(cell > 0) || !std::isfinite(cell))
    throw base::InputError("--cell " + std::to_string(cell) + ": the cell size must be a positive number");
  if (!(where.xmax() > where.xmin()) || !(where.ymax() > where.ymin()))
    throw base::InputError("the mesh has no active element with an area to lay a raster over");
  Grid g;
  g.cell = cell;
  g.x0 = std::floor(where.xmin() / cell) * cell;
  g.y1 = std::ceil(where.ymax() / cell) * cell;
  const double nx = std::ceil((where.xmax() - g.x0) / cell), ny = std::ceil((g.y1 - where.ymin()) / cell);
  const double cells = std::max(nx, 1.0) * std::max(ny, 1.0);
  if (!(cells <= static_cast<double>(MAX_CELLS)))
    throw base::InputError("--cell " + std::to_string(cell) + ": a raster of " + std::to_string(nx) + " x " +
                           std::to_string(ny) + " cells over the mesh is more than the " +
                           std::to_string(MAX_CELLS) + " cells allowed: give a larger cell size");
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0 && cells * 8.0 * (bands + 1) > 0.5 * static_cast<double>(pages) * page)
    throw base::InputError("--cell " + std::to_string(cell) + ": the raster's " + std::to_string(bands) +
                           " bands would need more than half the memory of this machine: give a larger cell size");
  g.nx = static_cast<std::int64_t>(std::max(nx, 1.0));
  g.ny = static_cast<std::int64_t>(std::max(ny, 1.0));
  return g;
}

Raster sample(const PointLocator& where, const Grid& grid,
              const output::ResultState& state, const output::ResultState* reference,
              const std::vector<std::string>& names) {
  Raster r;
  r.grid = grid;
  r.names = names;
  const auto cells = static_cast<std::size_t>(grid.nx * grid.ny);
  r.values.assign(names.size(), std::vector<double>(cells, NO_DATA));
  for (const auto& n : names)
    if (n == "drawdown" && reference == nullptr)
      throw base::InputError("the drawdown band needs a reference output, and the result file holds one output");
  auto head = [&](std::int32_t n) { return state.HEAD(n); };
  auto ref = [&](std::int32_t n) { return reference->HEAD(n); };
  for (std::int64_t j = 0; j < grid.ny; ++j) {
    for (std::int64_t i = 0; i < grid.nx; ++i) {
      const auto w = where.locate(grid.centre_x(i), grid.centre_y(j));
      if (!w) continue;
      const auto at = static_cast<std::size_t>(j * grid.nx + i);
      for (std::size_t b = 0; b < names.size(); ++b) {
        if (names[b] == "head") {
          r.values[b][at] = (*w)(head);
        } else if (names[b] == "drawdown") {
          r.values[b][at] = (*w)(ref) - (*w)(head);
        } else {
          r.values[b][at] = state.DSAT(w->element);
        }
      }
    }
  }
  return r;
}

std::vector<NamedPoint> named_points(const output::ResultMesh& mesh, const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<NamedPoint> points;
  const fs::path dir(folder.empty() ? "." : folder);
  auto named = [&](const std::string& name) {
    return std::any_of(points.begin(), points.end(), [&](const NamedPoint& p) { return p.name == name; });
  };
  // A well given by coordinates is shown where it was given; the physical points of the mesh where
  // their node lies.
  if (fs::exists(dir / WELLS_FILE))
    for (const Well& w : read_wells((dir / WELLS_FILE).string())) points.push_back({w.name, "well", w.x, w.y});
  if (fs::exists(dir / GROUPS_FILE)) {
    for (const NodeGroup& g : read_groups((dir / GROUPS_FILE).string())) {
      if ((g.kind != "well" && g.kind != "point") || g.nodes.size() != 1 || named(g.name)) continue;
      const std::int32_t n = g.nodes.front();
      if (n >= 1 && n <= mesh.NUMNP) points.push_back({g.name, g.kind, mesh.X(n), mesh.Y(n)});
    }
  }
  if (fs::exists(dir / OBSERVATIONS_FILE)) {
    for (const Observation& o : read_observations((dir / OBSERVATIONS_FILE).string()))
      if (!named(o.name)) points.push_back({o.name, "observation", o.x, o.y});  // once per measured series
  }
  return points;
}

std::string project_crs(const std::string& folder) {
  const std::filesystem::path path = std::filesystem::path(folder.empty() ? "." : folder) / "project.toml";
  if (!std::filesystem::exists(path)) return {};
#ifdef KELDRON_HAVE_TOML
  try {
    const toml::table t = toml::parse_file(path.string());
    const auto crs = t["crs"];
    if (!crs) return {};
    if (!crs.is_string()) throw base::InputError(path.string() + ": crs must be a text, e.g. crs = \"EPSG:25832\"");
    return std::string(*crs.value<std::string_view>());
  } catch (const toml::parse_error& e) {
    throw base::InputError(path.string() + ", line " + std::to_string(e.source().begin.line) +
                           ": not a project file: " + std::string(e.description()));
  }
#else
  throw base::InputError(path.string() + ": reading its crs needs toml++, which this keldron-post was built without: "
                         "give --crs");
#endif
}

namespace {

// Keeps what the exports need of the single pass over the result file.
class GisSink : public Sink {
 public:
  GisSink(const output::ResultMesh& mesh, GisRequest r) : m_(mesh), r_(std::move(r)), where_(mesh) {}

  void output(const output::ResultState& s) override {
    if (s.number == 1) first_ = s;
    last_ = s;
    if (r_.geotiff_k > 0 && s.number == r_.geotiff_k) tif_ = s;
    if (r_.contours_k > 0 && s.number == r_.contours_k) lines_ = s;
  }

  void finish(std::int64_t outputs, bool complete) override {
    if (!complete) return;  // the pass reports the damage; nothing half-known is exported
    auto pick = [&](std::int64_t k, const char* option, const output::ResultState& kept) -> const output::ResultState& {
      if (k == 0) return last_;
      if (k > outputs)
        throw UsageError(std::string(option) + ": output " + std::to_string(k) + " asked for, but the file holds " +
                         std::to_string(outputs) + " output" + (outputs == 1 ? "" : "s"));
      return kept;
    };
    if (outputs == 0) throw base::FatalIoError(r_.geotiff + r_.contours + r_.mesh + ": the result file holds no output");
    const output::ResultState* reference = outputs > 1 ? &first_ : nullptr;
    if (r_.geotiff_k >= 0) {
      const auto& s = pick(r_.geotiff_k, "--geotiff", tif_);
      std::vector<std::string> bands = r_.bands;
      if (bands.empty()) {
        bands = {"head"};
        if (reference) bands.push_back("drawdown");
        bands.push_back("saturated thickness");
      }
      const Grid g = grid_over(where_, r_.cell, static_cast<int>(bands.size()));
      write_geotiff(r_.geotiff, sample(where_, g, s, reference, bands), r_.crs);
    }
    if (r_.contours_k >= 0) {
      const auto& s = pick(r_.contours_k, "--contours", lines_);
      double cell = r_.cell;
      // A thousandth of the mesh's larger side: contours a person cannot tell from the mesh's own.
      if (cell == 0) cell = std::max(where_.xmax() - where_.xmin(), where_.ymax() - where_.ymin()) / 1000.0;
      const Grid g = grid_over(where_, cell, 1);
      write_contours(r_.contours, sample(where_, g, s, nullptr, {"head"}), 0, r_.interval, r_.crs);
    }
    if (!r_.mesh.empty()) write_mesh(r_.mesh, m_, last_, named_points(m_, r_.folder), r_.crs);
  }

 private:
  const output::ResultMesh& m_;
  GisRequest r_;
  PointLocator where_;
  output::ResultState first_, last_, tif_, lines_;
};

}  // namespace

std::unique_ptr<Sink> gis_sink(const output::ResultMesh& mesh, GisRequest request) {
  return std::make_unique<GisSink>(mesh, std::move(request));
}

#ifdef KELDRON_HAVE_GDAL

bool have_gis() { return true; }

namespace {

struct Closer {
  void operator()(GDALDataset* d) const { GDALClose(d); }
};
using Dataset = std::unique_ptr<GDALDataset, Closer>;

[[noreturn]] void gdal_failed(const std::string& path, const std::string& what) {
  const std::string why = CPLGetLastErrorMsg();
  throw base::FatalIoError(path + ": cannot " + what + (why.empty() ? "" : " (" + why + ")"));
}

// The spatial reference the user named, or none.
std::unique_ptr<OGRSpatialReference> reference_system(const std::string& crs) {
  if (crs.empty()) return nullptr;
  auto srs = std::make_unique<OGRSpatialReference>();
  if (srs->SetFromUserInput(crs.c_str()) != OGRERR_NONE)
    throw base::InputError("crs \"" + crs + "\": not a coordinate reference system GDAL knows (e.g. EPSG:25832)");
  // x east, y north, whatever axis order the authority gives the system.
  srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return srs;
}

GDALDriver* driver(const char* name) {
  GDALAllRegister();
  GDALDriver* d = GetGDALDriverManager()->GetDriverByName(name);
  if (d == nullptr) throw base::FatalIoError(std::string("GDAL has no ") + name + " driver in this installation");
  return d;
}

// Written beside the target and renamed over it once GDAL has closed it, so that an interrupted
// export leaves no half file under the name.
class Staged {
 public:
  // The part keeps the extension, which GDAL's drivers look at.
  explicit Staged(std::string path) : path_(std::move(path)) {
    const std::filesystem::path p(path_);
    part_ = (p.parent_path() / (p.stem().string() + ".part" + std::to_string(static_cast<long>(getpid())) +
                                p.extension().string()))
                .string();
    std::error_code ec;
    std::filesystem::remove(part_, ec);
  }
  ~Staged() {
    if (!done_) {
      std::error_code ec;
      std::filesystem::remove(part_, ec);
    }
  }
  const std::string& part() const { return part_; }
  void commit() {
    std::error_code ec;
    std::filesystem::rename(part_, path_, ec);
    if (ec) throw base::FatalIoError(path_ + ": cannot write: " + ec.message());
    done_ = true;
  }

 private:
  std::string path_, part_;
  bool done_ = false;
};

Dataset memory_raster(const Raster& raster, std::size_t band, const OGRSpatialReference* srs) {
  Dataset ds(driver("MEM")->Create("", static_cast<int>(raster.grid.nx), static_cast<int>(raster.grid.ny), 1,
                                   GDT_Float64, nullptr));
  if (!ds) gdal_failed("memory", "make a raster");
  double gt[6] = {raster.grid.x0, raster.grid.cell, 0.0, raster.grid.y1, 0.0, -raster.grid.cell};
  ds->SetGeoTransform(gt);
  if (srs) ds->SetSpatialRef(srs);
  GDALRasterBand* b = ds->GetRasterBand(1);
  b->SetNoDataValue(NO_DATA);
  if (b->RasterIO(GF_Write, 0, 0, static_cast<int>(raster.grid.nx), static_cast<int>(raster.grid.ny),
                  const_cast<double*>(raster.values[band].data()), static_cast<int>(raster.grid.nx),
                  static_cast<int>(raster.grid.ny), GDT_Float64, 0, 0, nullptr) != CE_None)
    gdal_failed("memory", "fill a raster");
  return ds;
}

Dataset vector_file(const Staged& out) {
  Dataset ds(driver("GPKG")->Create(out.part().c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  if (!ds) gdal_failed(out.part(), "create a GeoPackage");
  return ds;
}

OGRLayer* layer(GDALDataset& ds, const std::string& path, const char* name, const OGRSpatialReference* srs,
                OGRwkbGeometryType type, const std::vector<std::pair<const char*, OGRFieldType>>& fields) {
  // GDAL 3.6 takes the reference system by a pointer to non-const, though it only copies it.
  OGRLayer* l = ds.CreateLayer(name, const_cast<OGRSpatialReference*>(srs), type, nullptr);
  if (l == nullptr) gdal_failed(path, std::string("create the layer ") + name);
  for (const auto& [field, kind] : fields) {
    OGRFieldDefn def(field, kind);
    if (l->CreateField(&def) != OGRERR_NONE) gdal_failed(path, std::string("create the field ") + field);
  }
  return l;
}

void add(OGRLayer* l, const std::string& path, OGRFeature& f) {
  if (l->CreateFeature(&f) != OGRERR_NONE) gdal_failed(path, "write a feature");
}

}  // namespace

void write_geotiff(const std::string& path, const Raster& raster, const std::string& crs) {
  const auto srs = reference_system(crs);
  Staged out(path);
  {
    char** options = nullptr;
    options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
    options = CSLSetNameValue(options, "PREDICTOR", "3");
    options = CSLSetNameValue(options, "TILED", "YES");
    options = CSLSetNameValue(options, "BIGTIFF", "IF_SAFER");
    Dataset ds(driver("GTiff")->Create(out.part().c_str(), static_cast<int>(raster.grid.nx),
                                       static_cast<int>(raster.grid.ny), static_cast<int>(raster.names.size()),
                                       GDT_Float64, options));
    CSLDestroy(options);
    if (!ds) gdal_failed(path, "create the GeoTIFF");
    double gt[6] = {raster.grid.x0, raster.grid.cell, 0.0, raster.grid.y1, 0.0, -raster.grid.cell};
    ds->SetGeoTransform(gt);
    if (srs) ds->SetSpatialRef(srs.get());
    for (std::size_t b = 0; b < raster.names.size(); ++b) {
      GDALRasterBand* band = ds->GetRasterBand(static_cast<int>(b + 1));
      band->SetDescription(raster.names[b].c_str());
      band->SetNoDataValue(NO_DATA);
      if (band->RasterIO(GF_Write, 0, 0, static_cast<int>(raster.grid.nx), static_cast<int>(raster.grid.ny),
                         const_cast<double*>(raster.values[b].data()), static_cast<int>(raster.grid.nx),
                         static_cast<int>(raster.grid.ny), GDT_Float64, 0, 0, nullptr) != CE_None)
        gdal_failed(path, "write band " + std::to_string(b + 1));
    }
    CPLErrorReset();
    ds.reset();  // GDAL writes the file out on closing
    if (CPLGetLastErrorType() >= CE_Failure) gdal_failed(path, "write the GeoTIFF");
  }
  out.commit();
}

void write_contours(const std::string& path, const Raster& raster, std::size_t band, double interval,
                    const std::string& crs) {
  if (!(interval > 0) || !std::isfinite(interval))
    throw base::InputError("--interval: the contour interval must be a positive number");
  const auto srs = reference_system(crs);
  const Dataset grid = memory_raster(raster, band, srs.get());
  Staged out(path);
  {
    Dataset ds = vector_file(out);
    OGRLayer* l = layer(*ds, path, "contours", srs.get(), wkbLineString, {{"id", OFTInteger}, {"head", OFTReal}});
    char** options = nullptr;
    options = CSLSetNameValue(options, "LEVEL_INTERVAL", CPLSPrintf("%.17g", interval));
    options = CSLSetNameValue(options, "NODATA", CPLSPrintf("%.17g", NO_DATA));
    options = CSLSetNameValue(options, "ID_FIELD", "0");
    options = CSLSetNameValue(options, "ELEV_FIELD", "1");
    ds->StartTransaction();
    const CPLErr err = GDALContourGenerateEx(grid->GetRasterBand(1), l, options, nullptr, nullptr);
    CSLDestroy(options);
    if (err != CE_None) gdal_failed(path, "draw the contour lines");
    if (ds->CommitTransaction() != OGRERR_NONE) gdal_failed(path, "write the contour lines");
  }
  out.commit();
}

void write_mesh(const std::string& path, const output::ResultMesh& mesh, const output::ResultState& state,
                const std::vector<NamedPoint>& points, const std::string& crs) {
  const auto srs = reference_system(crs);
  Staged out(path);
  {
    Dataset ds = vector_file(out);
    OGRLayer* elements = layer(*ds, path, "elements", srs.get(), wkbPolygon,
                               {{"element", OFTInteger}, {"material", OFTInteger}, {"vx", OFTReal},
                                {"vy", OFTReal}, {"dsat", OFTReal}});
    ds->StartTransaction();
    for (std::int32_t e = 1; e <= mesh.NUMEL; ++e) {
      OGRFeature f(elements->GetLayerDefn());
      f.SetField(0, e);
      f.SetField(1, mesh.MAT(e));
      f.SetField(2, state.VX(e));
      f.SetField(3, state.VY(e));
      f.SetField(4, state.DSAT(e));
      OGRLinearRing ring;
      for (int k = 1; k <= mesh.corners(e); ++k) {
        const std::int32_t n = mesh.IX(e, k);
        if (n >= 1 && n <= mesh.NUMNP) ring.addPoint(mesh.X(n), mesh.Y(n));
      }
      ring.closeRings();
      OGRPolygon polygon;
      polygon.addRing(&ring);
      f.SetGeometry(&polygon);
      add(elements, path, f);
    }
    OGRLayer* nodes = layer(*ds, path, "nodes", srs.get(), wkbPoint,
                            {{"node", OFTInteger}, {"code", OFTInteger}, {"head", OFTReal}, {"discharge", OFTReal}});
    for (std::int32_t n = 1; n <= mesh.NUMNP; ++n) {
      OGRFeature f(nodes->GetLayerDefn());
      f.SetField(0, n);
      f.SetField(1, state.KODE(n));
      f.SetField(2, state.HEAD(n));
      f.SetField(3, state.QCAL(n));
      OGRPoint p(mesh.X(n), mesh.Y(n));
      f.SetGeometry(&p);
      add(nodes, path, f);
    }
    if (!points.empty()) {
      OGRLayer* named = layer(*ds, path, "points", srs.get(), wkbPoint, {{"name", OFTString}, {"kind", OFTString}});
      for (const auto& q : points) {
        OGRFeature f(named->GetLayerDefn());
        f.SetField(0, q.name.c_str());
        f.SetField(1, q.kind.c_str());
        OGRPoint p(q.x, q.y);
        f.SetGeometry(&p);
        add(named, path, f);
      }
    }
    if (ds->CommitTransaction() != OGRERR_NONE) gdal_failed(path, "write the mesh");
  }
  out.commit();
}

#else

bool have_gis() { return false; }

namespace {
[[noreturn]] void without_gdal(const std::string& path) {
  throw base::FatalIoError(path + ": GIS exports need GDAL, which this keldron-post was built without "
                           "(install libgdal-dev and build again)");
}
}  // namespace

void write_geotiff(const std::string& path, const Raster&, const std::string&) { without_gdal(path); }
void write_contours(const std::string& path, const Raster&, std::size_t, double, const std::string&) {
  without_gdal(path);
}
void write_mesh(const std::string& path, const output::ResultMesh&, const output::ResultState&,
                const std::vector<NamedPoint>&, const std::string&) {
  without_gdal(path);
}

#endif

}  // namespace keldron::post
