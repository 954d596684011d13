// GDAL's side of the GIS exports (post/gis.hpp), in the GDAL module (libkeldron_gdal.so): GDAL and
// the hundred libraries it brings are mapped only by the exports that need them.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "base/errors.hpp"
#include "post/gis_module.hpp"

namespace keldron::post {
namespace {

// Closing is also what writes out pending data, so the moment a Dataset is destroyed matters to
// the writers below.
struct Closer {
  void operator()(GDALDataset* d) const { GDALClose(d); }
};
using Dataset = std::unique_ptr<GDALDataset, Closer>;

// Takes the reason from GDAL's last error, so it has to be called right after the failing call,
// before another GDAL call replaces the message.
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

// Registering again leaves the drivers already present in place, so each call may do it. The
// driver belongs to GDAL's manager and must not be freed by the caller.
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
  // Runs on the error path too, while an exception is under way, so removal uses the form that
  // reports through an error code instead of throwing.
  ~Staged() {
    if (!done_) {
      std::error_code ec;
      std::filesystem::remove(part_, ec);
    }
  }
  const std::string& part() const { return part_; }
  // The dataset must be closed before this call, or the renamed file could lack data GDAL still
  // holds. done_ is set only after the rename succeeded, so after a failure the destructor still
  // deletes the part.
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

// Copies one band into a raster in memory, because the contour generator reads from a GDAL band
// and not from a plain array. The source reference may be null.
Dataset memory_raster(const Raster& raster, std::size_t band, const OGRSpatialReference* srs) {
  Dataset ds(driver("MEM")->Create("", static_cast<int>(raster.grid.nx), static_cast<int>(raster.grid.ny), 1,
                                   GDT_Float64, nullptr));
  if (!ds) gdal_failed("memory", "make a raster");
  // The order is west edge, cell width, 0, north edge, 0, negative cell height. The height is
  // negative because rows run south: with y1 = 400 and cell 100, row 1 starts at y = 300.
  double gt[6] = {raster.grid.x0, raster.grid.cell, 0.0, raster.grid.y1, 0.0, -raster.grid.cell};
  ds->SetGeoTransform(gt);
  if (srs) ds->SetSpatialRef(srs);
  GDALRasterBand* b = ds->GetRasterBand(1);
  b->SetNoDataValue(NO_DATA);
  // RasterIO takes one non-const buffer for reading and writing; with GF_Write it only reads from
  // it, which is what permits the const_cast.
  if (b->RasterIO(GF_Write, 0, 0, static_cast<int>(raster.grid.nx), static_cast<int>(raster.grid.ny),
                  const_cast<double*>(raster.values[band].data()), static_cast<int>(raster.grid.nx),
                  static_cast<int>(raster.grid.ny), GDT_Float64, 0, 0, nullptr) != CE_None)
    gdal_failed("memory", "fill a raster");
  return ds;
}

Dataset vector_file(const Staged& out) {
  // Zero width, height and bands make a dataset for vector layers only.
  Dataset ds(driver("GPKG")->Create(out.part().c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  if (!ds) gdal_failed(out.part(), "create a GeoPackage");
  return ds;
}

// The position of a field in the list is the index by which the callers fill it, so reordering a
// list means changing the SetField calls or the contour options too. The layer belongs to the
// dataset and is valid only while that is open.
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

// The inner block ends the dataset's life before commit(). If something throws inside it, the
// dataset is likewise closed first and Staged then deletes the part.
void gdal_geotiff(const std::string& path, const Raster& raster, const std::string& crs) {
  const auto srs = reference_system(crs);
  Staged out(path);
  {
    char** options = nullptr;
    options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
    // Predictor 3 is TIFF's floating-point predictor, which helps DEFLATE on smooth fields. The
    // compressed size is not known in advance, so IF_SAFER lets GDAL choose BigTIFF when the file
    // might pass the classic 4 GB limit.
    options = CSLSetNameValue(options, "PREDICTOR", "3");
    options = CSLSetNameValue(options, "TILED", "YES");
    options = CSLSetNameValue(options, "BIGTIFF", "IF_SAFER");
    Dataset ds(driver("GTiff")->Create(out.part().c_str(), static_cast<int>(raster.grid.nx),
                                       static_cast<int>(raster.grid.ny), static_cast<int>(raster.names.size()),
                                       GDT_Float64, options));
    // Freed before the null check, since gdal_failed() throws and would skip it.
    CSLDestroy(options);
    if (!ds) gdal_failed(path, "create the GeoTIFF");
    double gt[6] = {raster.grid.x0, raster.grid.cell, 0.0, raster.grid.y1, 0.0, -raster.grid.cell};
    ds->SetGeoTransform(gt);
    if (srs) ds->SetSpatialRef(srs.get());
    for (std::size_t b = 0; b < raster.names.size(); ++b) {
      // GDAL counts bands from 1, the raster's vectors from 0.
      GDALRasterBand* band = ds->GetRasterBand(static_cast<int>(b + 1));
      band->SetDescription(raster.names[b].c_str());
      band->SetNoDataValue(NO_DATA);
      if (band->RasterIO(GF_Write, 0, 0, static_cast<int>(raster.grid.nx), static_cast<int>(raster.grid.ny),
                         const_cast<double*>(raster.values[b].data()), static_cast<int>(raster.grid.nx),
                         static_cast<int>(raster.grid.ny), GDT_Float64, 0, 0, nullptr) != CE_None)
        gdal_failed(path, "write band " + std::to_string(b + 1));
    }
    // reset() returns nothing, so a failed final write, such as on a full disk, shows only in
    // GDAL's error state. Clearing it first keeps an older error from being taken for one of
    // closing.
    CPLErrorReset();
    ds.reset();  // GDAL writes the file out on closing
    if (CPLGetLastErrorType() >= CE_Failure) gdal_failed(path, "write the GeoTIFF");
  }
  out.commit();
}

void gdal_contours(const std::string& path, const Raster& raster, std::size_t band, double interval,
                    const std::string& crs) {
  // Tested before the raster is copied; the negated form also catches NaN.
  if (!(interval > 0) || !std::isfinite(interval))
    throw base::InputError("--interval: the contour interval must be a positive number");
  const auto srs = reference_system(crs);
  const Dataset grid = memory_raster(raster, band, srs.get());
  Staged out(path);
  {
    Dataset ds = vector_file(out);
    OGRLayer* l = layer(*ds, path, "contours", srs.get(), wkbLineString, {{"id", OFTInteger}, {"head", OFTReal}});
    char** options = nullptr;
    // 17 significant digits bring a double back unchanged from text. This matters most for NODATA,
    // which must equal the value in the cells, or lines would be drawn along the mesh's edge down
    // to that huge negative number.
    options = CSLSetNameValue(options, "LEVEL_INTERVAL", CPLSPrintf("%.17g", interval));
    options = CSLSetNameValue(options, "NODATA", CPLSPrintf("%.17g", NO_DATA));
    // These are field positions in the layer made above: 0 is id and 1 is head.
    options = CSLSetNameValue(options, "ID_FIELD", "0");
    options = CSLSetNameValue(options, "ELEV_FIELD", "1");
    // One transaction for all lines spares SQLite, on which GeoPackage rests, a commit for each
    // feature.
    ds->StartTransaction();
    const CPLErr err = GDALContourGenerateEx(grid->GetRasterBand(1), l, options, nullptr, nullptr);
    CSLDestroy(options);
    if (err != CE_None) gdal_failed(path, "draw the contour lines");
    if (ds->CommitTransaction() != OGRERR_NONE) gdal_failed(path, "write the contour lines");
  }
  out.commit();
}

// Writes the layers in one transaction, opened after the first layer is made and committed after
// the last, so the later layers are created inside it. Feature fields are set by position, in the
// order of the lists given to layer().
void gdal_mesh(const std::string& path, const output::ResultMesh& mesh, const output::ResultState& state,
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
        // A corner whose node number lies outside 1 to NUMNP is left out of the ring, so X and Y
        // are read only for nodes that exist.
        if (n >= 1 && n <= mesh.NUMNP) ring.addPoint(mesh.X(n), mesh.Y(n));
      }
      // Repeats the first point at the end, as a polygon ring requires: a triangle is stored with
      // 4 points.
      ring.closeRings();
      OGRPolygon polygon;
      // addRing and SetGeometry both store copies, so the ring and the polygon can be locals of
      // the loop.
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

}  // namespace
}  // namespace keldron::post

// Carries the layout number, the table size and the program version as plain data, so they can be
// compared before a function of the module is called.
extern "C" const keldron::base::ModuleStamp keldron_gis_stamp = {
    keldron::post::GIS_MODULE_LAYOUT, sizeof(keldron::post::GisModule), KELDRON_VERSION};

// The functions stand in the order of GisModule's members. The table is static, so the pointer
// stays valid while the module is loaded.
extern "C" const keldron::post::GisModule* keldron_gis_module() {
  static const keldron::post::GisModule module{keldron::post::gdal_geotiff, keldron::post::gdal_contours,
                                               keldron::post::gdal_mesh};
  return &module;
}
