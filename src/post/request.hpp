// What keldron-post is asked to do, once its command line is read: the checks between options, and
// the one pass that feeds every conversion asked for. A new conversion adds its words here, its
// check in complete_request() and its sink in run_request().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "post/gis.hpp"

namespace keldron::post {

struct Request {
  std::string result;                     // the result file
  std::string vtu_dir, name;              // --vtu DIR, --name NAME
  bool vtu_given = false, name_given = false;  // on the line, even with an empty value
  bool vtu_ascii = false, list = false, budget = false;
  std::vector<std::string> nodes_arg, field_arg, elements_arg, obs_arg;  // as given: two words each
  // Filled from the words above by complete_request().
  std::vector<std::int32_t> nodes;
  std::string nodes_csv;
  bool field = false, elements = false;
  std::int64_t field_k = 0, elements_k = 0;
  std::string field_csv, elements_csv, obs_csv, obs_out;
  // The maps for GIS: --geotiff K FILE, --contours K FILE (two words each), --gpkg-mesh FILE and
  // the options they share; filled into `gis` by complete_request().
  std::vector<std::string> geotiff_arg, contours_arg;
  std::string gpkg_mesh, bands_arg, crs;
  double cell = 0, interval = 0;
  bool cell_given = false, interval_given = false;
  GisRequest gis;

  bool vtu() const { return !vtu_dir.empty(); }
  bool converts() const {
    return vtu() || !nodes.empty() || field || elements || list || !obs_csv.empty() || gis.any();
  }
};

// "--csv-field needs an output number and a file": what an option lacks when its value is missing.
std::string needs(std::string_view option);
// The options that take a value, for the tool to recognise CLI11's word for one left without it.
const std::vector<std::string>& options_with_values();

// Checks the words of the line against each other and reads the node lists (group names from the
// folder of the result file) and output numbers; a fault throws UsageError.
void complete_request(Request& r);

// Prints the budget tables when asked, then converts in one pass (post/sink.hpp).
void run_request(const Request& r);

// Text on standard output, which may itself fail (a full disk): FatalIoError.
void print(const std::string& text);

}  // namespace keldron::post
