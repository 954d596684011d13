/*
 * Turns the outputs of a result file into GIS layers. The sink copies the outputs it needs while
 * the pass calls output(), and finish() then lays a grid over the mesh, samples the fields at the
 * cell centres and hands the raster or the mesh to a writer. In a build with GDAL the writers only
 * forward to a table of functions in a module loaded on demand; otherwise they throw. Gridding and
 * sampling need no GDAL.
 */
#include "post/gis.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>

#include "base/errors.hpp"
#include "post/gis_module.hpp"
#include "post/groups.hpp"
#include "post/observations.hpp"

#ifdef KELDRON_HAVE_TOML
#include <toml++/toml.h>
#endif

namespace keldron::post {

// Rounds the west edge down and the north edge up to a multiple of the cell; the other two edges
// follow from the cell counts. With cell 100 and a mesh from (250, 40) to (1030, 310), x0 is 200
// and y1 is 400, nx is ceil(830 / 100) = 9 and ny is ceil(360 / 100) = 4, so the raster spans 200
// to 1100 and 0 to 400.
Grid grid_over(const PointLocator& where, double cell, int bands) {
  // The negated test also refuses NaN, for which a plain cell <= 0 would be false.
  if (!(cell > 0) || !std::isfinite(cell))
    throw base::InputError("--cell " + std::to_string(cell) + ": the cell size must be a positive number");
  if (!(where.xmax() > where.xmin()) || !(where.ymax() > where.ymin()))
    throw base::InputError("the mesh has no active element with an area to lay a raster over");
  Grid g;
  g.cell = cell;
  g.x0 = std::floor(where.xmin() / cell) * cell;
  g.y1 = std::ceil(where.ymax() / cell) * cell;
  // The counts stay doubles until the limits are checked: a tiny cell can give a count beyond
  // int64, and casting that would be undefined.
  const double nx = std::ceil((where.xmax() - g.x0) / cell), ny = std::ceil((g.y1 - where.ymin()) / cell);
  const double cells = std::max(nx, 1.0) * std::max(ny, 1.0);
  if (!(cells <= static_cast<double>(MAX_CELLS)))
    throw base::InputError("--cell " + std::to_string(cell) + ": a raster of " + std::to_string(nx) + " x " +
                           std::to_string(ny) + " cells over the mesh is more than the " +
                           std::to_string(MAX_CELLS) + " cells allowed: give a larger cell size");
  // Reckons 8 bytes per cell for each band and for one band more. A grid of 10,000 x 10,000 with 3
  // bands comes to 3.2e9 bytes and needs a machine with at least 6.4e9. Where sysconf gives no
  // positive answer, the test is skipped.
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
      // The element is looked up once per cell and serves every band, since the search does not
      // depend on the field.
      const auto w = where.locate(grid.centre_x(i), grid.centre_y(j));
      if (!w) continue;
      // With nx = 9, column 3 of row 2 is value 2 * 9 + 3 = 21. The GDAL writers pass the buffer
      // on in this same order.
      const auto at = static_cast<std::size_t>(j * grid.nx + i);
      for (std::size_t b = 0; b < names.size(); ++b) {
        if (names[b] == "head") {
          r.values[b][at] = (*w)(head);
        } else if (names[b] == "drawdown") {
          // A reference head of 12.0 and a present head of 9.5 give 2.5. The check before the
          // loops ensures that reference is not null here.
          r.values[b][at] = (*w)(ref) - (*w)(head);
        } else {
          // DSAT holds one value per element, so nothing is interpolated. Names are not checked:
          // whatever is neither head nor drawdown gets this field, so they must come from
          // BAND_NAMES.
          r.values[b][at] = state.DSAT(w->element);
        }
      }
    }
  }
  return r;
}

// The order of reading sets the precedence: wells, then groups, then observations, and a later
// entry whose name is already listed is dropped. Wells are not compared with each other, so two
// rows of one name give two points. A file that does not exist is passed over.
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
      // Node numbers count from 1, and the groups file is read without knowledge of the mesh, so
      // the range is tested before the coordinates are fetched. A node outside it drops the point
      // without an error.
      if (n >= 1 && n <= mesh.NUMNP) points.push_back({g.name, g.kind, mesh.X(n), mesh.Y(n)});
    }
  }
  if (fs::exists(dir / OBSERVATIONS_FILE)) {
    for (const Observation& o : read_observations((dir / OBSERVATIONS_FILE).string()))
      if (!named(o.name)) points.push_back({o.name, "observation", o.x, o.y});  // once per measured series
  }
  return points;
}

// A missing file and a missing key both give an empty string, while a crs of another type or a
// file that does not parse throws. Without toml++ the mere presence of the file throws, because
// whether it holds a crs cannot be found out.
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

  // last_ is overwritten each time because the number of outputs is known only in finish(). At
  // most four states are held, however long the file is.
  void output(const output::ResultState& s) override {
    if (s.number == 1) first_ = s;
    last_ = s;
    if (r_.geotiff_k > 0 && s.number == r_.geotiff_k) tif_ = s;
    if (r_.contours_k > 0 && s.number == r_.contours_k) lines_ = s;
  }

  void finish(std::int64_t outputs, bool complete) override {
    if (!complete) return;  // the pass reports the damage; nothing half-known is exported
    // Output 0 means the last one. With 5 outputs in the file, a request for 7 was never matched
    // in output(), so its kept state is still empty and the error is raised instead.
    auto pick = [&](std::int64_t k, const char* option, const output::ResultState& kept) -> const output::ResultState& {
      if (k == 0) return last_;
      if (k > outputs)
        throw UsageError(std::string(option) + ": output " + std::to_string(k) + " asked for, but the file holds " +
                         std::to_string(outputs) + " output" + (outputs == 1 ? "" : "s"));
      return kept;
    };
    // Must come before pick(), which for output 0 would hand out a last_ that was never filled.
    if (outputs == 0) throw base::FatalIoError(r_.geotiff + r_.contours + r_.mesh + ": the result file holds no output");
    // With a single output there is nothing to compare with: the default bands leave drawdown out,
    // and a request that names it is refused in sample().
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
  // Held by reference, so the mesh must outlive the sink.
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

namespace {

// GDAL's writers, loaded the first time an export asks for them.
const GisModule* gis_module(std::string& why) {
  const base::ModuleSpec spec{"libkeldron_gdal.so", "keldron_gis_stamp", "keldron_gis_module", GIS_MODULE_LAYOUT,
                              sizeof(GisModule),    KELDRON_GDAL_MODULE, KELDRON_BUILD_TREE};
  return base::module_table<GisModule>(spec, why);
}

// Turns a failed load into an exception that carries the reason, so the writers below can call
// through the table without a null check.
const GisModule& gis_module_for(const std::string& path) {
  std::string why;
  const GisModule* m = gis_module(why);
  if (m == nullptr) throw base::FatalIoError(path + ": the GIS exports cannot be loaded: " + why);
  return *m;
}

}  // namespace

// Whether this build made the module; loading it is left to the first export, so that a start of
// keldron-post without one does not map GDAL.
bool have_gis() { return true; }

void write_geotiff(const std::string& path, const Raster& raster, const std::string& crs) {
  gis_module_for(path).write_geotiff(path, raster, crs);
}

void write_contours(const std::string& path, const Raster& raster, std::size_t band, double interval,
                    const std::string& crs) {
  gis_module_for(path).write_contours(path, raster, band, interval, crs);
}

void write_mesh(const std::string& path, const output::ResultMesh& mesh, const output::ResultState& state,
                const std::vector<NamedPoint>& points, const std::string& crs) {
  gis_module_for(path).write_mesh(path, mesh, state, points, crs);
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
