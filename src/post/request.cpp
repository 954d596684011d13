/*
 * Checks a parsed command line and carries it out. complete_request() turns the raw option words
 * into typed fields, with complete_gis() handling the map options, and throws UsageError on
 * contradictions. run_request() relies on those fields: it prints the budget tables, then builds
 * one sink per output asked for and feeds them all from one reader in convert(). So
 * complete_request() must run first, and once only, since it fills in a default name that a second
 * call could take for a given --name.
 */
#include "post/request.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/errors.hpp"
#include "output/budget.hpp"
#include "post/node_list.hpp"
#include "post/observations.hpp"
#include "post/sink.hpp"
#include "post/tables.hpp"
#include "post/vtu.hpp"

namespace keldron::post {

namespace fs = std::filesystem;

namespace {

// One row per option that takes a value. The table feeds both the messages of needs() and the list
// of options_with_values(), so a new option of this kind is entered here once.
struct Needs {
  const char* option;
  const char* what;
};
constexpr Needs NEEDS[] = {
    {"--vtu", "an output directory"},
    {"--name", "a base name"},
    {"--csv-nodes", "a node list and a file"},
    {"--csv-field", "an output number and a file"},
    {"--csv-elements", "an output number and a file"},
    {"--obs", "an observation file and a file"},
    {"--geotiff", "an output number and a file"},
    {"--contours", "an output number and a file"},
    {"--gpkg-mesh", "a file"},
    {"--cell", "a cell size"},
    {"--interval", "a contour interval"},
    {"--bands", "a list of bands"},
    {"--crs", "a coordinate reference system"},
};

// --bands head,drawdown -> the names of BAND_NAMES ("thickness" stands for saturated thickness).
std::vector<std::string> parse_bands(const std::string& list) {
  std::vector<std::string> bands;
  std::size_t at = 0;
  // The test is <= so that the empty item after a trailing comma is seen and refused: "head," has
  // size 5 and the second round starts at 5. Without a trailing comma, at ends one past the size
  // and the loop stops.
  while (at <= list.size()) {
    const std::size_t end = std::min(list.find(',', at), list.size());
    std::string b = list.substr(at, end - at);
    if (b == "thickness") b = "saturated thickness";
    if (std::find(BAND_NAMES.begin(), BAND_NAMES.end(), b) == BAND_NAMES.end())
      throw UsageError("--bands: \"" + list.substr(at, end - at) + "\" is not a band: give head, drawdown or thickness");
    // Compared after the renaming, so "thickness" and "saturated thickness" count as the same
    // band.
    if (std::find(bands.begin(), bands.end(), b) != bands.end())
      throw UsageError("--bands: " + b + " given twice");
    bands.push_back(b);
    at = end + 1;
  }
  return bands;
}

// The maps for GIS asked for, checked against each other.
void complete_gis(Request& o) {
  GisRequest& g = o.gis;
  if (!o.geotiff_arg.empty()) {
    g.geotiff_k = parse_output_number("--geotiff", o.geotiff_arg[0]);
    g.geotiff = o.geotiff_arg[1];
    if (!o.cell_given) throw UsageError("--geotiff needs the cell size of the raster: --cell S");
  }
  if (!o.contours_arg.empty()) {
    g.contours_k = parse_output_number("--contours", o.contours_arg[0]);
    g.contours = o.contours_arg[1];
    if (!o.interval_given) throw UsageError("--contours needs the contour interval: --interval I");
  }
  g.mesh = o.gpkg_mesh;
  for (const std::string* f : {&g.geotiff, &g.contours, &g.mesh})
    if (*f == "-") throw UsageError("a GeoTIFF or GeoPackage is written to a file, not to standard output");
  // With no map asked for, the options that only shape maps are refused instead of being silently
  // ignored.
  if (!g.any()) {
    for (const auto& [given, option] : {std::pair{o.cell_given, "--cell"}, {o.interval_given, "--interval"},
                                        {!o.bands_arg.empty(), "--bands"}, {!o.crs.empty(), "--crs"}})
      if (given) throw UsageError(std::string(option) + " applies to --geotiff, --contours and --gpkg-mesh only");
    return;
  }
  // The negated comparison catches NaN along with zero and negative sizes; isfinite() catches
  // infinity.
  if (o.cell_given && !(o.cell > 0 && std::isfinite(o.cell)))
    throw UsageError("--cell: the cell size must be a positive number");
  if (o.interval_given && !(o.interval > 0 && std::isfinite(o.interval)))
    throw UsageError("--interval: the contour interval must be a positive number");
  if (!o.bands_arg.empty()) {
    // A requested raster has geotiff_k 0 for the last output or a positive number, so a negative
    // value means that --geotiff was not given.
    if (g.geotiff_k < 0) throw UsageError("--bands applies to --geotiff only");
    g.bands = parse_bands(o.bands_arg);
  }
  g.cell = o.cell;
  g.interval = o.interval;
  g.folder = fs::path(o.result).parent_path().string();
  // An explicit --crs wins; otherwise the system is looked up from the folder of the result file.
  g.crs = o.crs.empty() ? project_crs(g.folder) : o.crs;
}

}  // namespace

std::string needs(std::string_view option) {
  // Options outside the table get the general wording below.
  for (const Needs& n : NEEDS)
    if (option == n.option) return std::string(n.option) + " needs " + n.what;
  return std::string(option) + " needs a value";
}

const std::vector<std::string>& options_with_values() {
  // Built on the first call and kept for the life of the program, so callers may hold the
  // reference.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const Needs& n : NEEDS) v.emplace_back(n.option);
    return v;
  }();
  return names;
}

void complete_request(Request& o) {
  // A two-word option cut short by the end of the line.
  for (const auto& [words, option] : {std::pair{&o.nodes_arg, "--csv-nodes"}, {&o.field_arg, "--csv-field"},
                                      {&o.elements_arg, "--csv-elements"}, {&o.obs_arg, "--obs"},
                                      {&o.geotiff_arg, "--geotiff"}, {&o.contours_arg, "--contours"}})
    if (!words->empty() && words->size() != 2) throw UsageError(needs(option));
  // The check above has settled that a non-empty argument holds exactly two words, which the [0]
  // and [1] from here on rely on.
  if (!o.nodes_arg.empty()) {
    // Group names are looked up beside the result file. For a bare file name the parent path is
    // empty, which means the current directory.
    o.nodes = parse_node_list("--csv-nodes", o.nodes_arg[0], fs::path(o.result).parent_path());
    o.nodes_csv = o.nodes_arg[1];
  }
  if (!o.field_arg.empty()) {
    o.field = true;
    o.field_k = parse_output_number("--csv-field", o.field_arg[0]);
    o.field_csv = o.field_arg[1];
  }
  if (!o.elements_arg.empty()) {
    o.elements = true;
    o.elements_k = parse_output_number("--csv-elements", o.elements_arg[0]);
    o.elements_csv = o.elements_arg[1];
  }
  if (!o.obs_arg.empty()) {
    o.obs_csv = o.obs_arg[0];
    o.obs_out = o.obs_arg[1];
  }
  complete_gis(o);
  // Catches --vtu given with an empty directory, which would otherwise look like --vtu not given
  // at all.
  if (o.vtu_given && o.vtu_dir.empty()) throw UsageError(needs("--vtu"));
  if (o.name_given && (o.name.empty() || o.name.find('/') != std::string::npos))
    throw UsageError("--name: give a plain file name without a directory");
  if (o.result.empty()) throw UsageError("no result file given");
  if (!o.converts() && !o.budget)
    throw UsageError(
        "nothing to do: give --vtu, --csv-nodes, --csv-field, --csv-elements, --obs, --geotiff, --contours, "
        "--gpkg-mesh, --list or --budget");
  // Must come before the default name is set below, or each run without --vtu would be refused for
  // a name nobody gave.
  if (!o.vtu() && !o.name.empty()) throw UsageError("--name applies to --vtu only");
  if (!o.vtu() && o.vtu_ascii) throw UsageError("--vtu-ascii applies to --vtu only");
  // runs/a/RESULT.BIN gives the name RESULT. A path ending in a slash has no stem and falls to the
  // fixed name on the next line.
  if (o.name.empty()) o.name = fs::path(o.result).stem().string();
  if (o.name.empty()) o.name = "result";
}

void run_request(const Request& o) {
  // The budget tables come from the run's BUDGET.CSV beside the result file, not from the file itself.
  if (o.budget) print(output::budget_file_tables(fs::path(o.result).parent_path().string()));
  // A request for the budget alone ends here, without opening the result file.
  if (!o.converts()) return;
  // The observation points are read before the result file, whose mesh then locates them.
  std::vector<Observation> points;
  // Reading the points first means that a fault in the observation file is reported before the
  // result file is opened.
  if (!o.obs_csv.empty()) points = read_observations(o.obs_csv);
  // Declared before the sinks, so that the reader and its mesh outlive the sinks built on them.
  output::ResultReader reader(o.result);
  const output::ResultMesh& m = reader.mesh();
  std::vector<std::unique_ptr<Sink>> sinks;
  if (o.list) sinks.push_back(list_sink());
  if (o.vtu()) sinks.push_back(vtu_sink(m, o.vtu_dir, o.name, o.vtu_ascii));
  if (!o.nodes.empty()) sinks.push_back(node_series_sink(m, o.nodes, o.nodes_csv));
  if (o.field) sinks.push_back(field_sink(m, o.field_k, o.field_csv, false));
  // The last argument is what sets the element table apart from the field table above; each has
  // its own output number and file.
  if (o.elements) sinks.push_back(field_sink(m, o.elements_k, o.elements_csv, true));
  // points is moved away here and must not be used afterwards; the sink owns the rows from now on.
  if (!o.obs_csv.empty()) sinks.push_back(std::make_unique<ObservationSink>(m, std::move(points), o.obs_out, o.obs_csv));
  if (o.gis.any()) sinks.push_back(gis_sink(m, o.gis));
  convert(reader, sinks);
}

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // The result of fputs() needs no test of its own, because ferror() still shows its failure.
  // Flushing now brings a full disk to light here and not unnoticed at exit.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    throw base::FatalIoError(std::string("standard output: cannot write: ") + std::strerror(errno));
}

}  // namespace keldron::post
