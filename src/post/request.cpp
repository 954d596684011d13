#include "post/request.hpp"

#include <cerrno>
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
};

}  // namespace

std::string needs(std::string_view option) {
  for (const Needs& n : NEEDS)
    if (option == n.option) return std::string(n.option) + " needs " + n.what;
  return std::string(option) + " needs a value";
}

const std::vector<std::string>& options_with_values() {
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
                                      {&o.elements_arg, "--csv-elements"}, {&o.obs_arg, "--obs"}})
    if (!words->empty() && words->size() != 2) throw UsageError(needs(option));
  if (!o.nodes_arg.empty()) {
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
  if (o.vtu_given && o.vtu_dir.empty()) throw UsageError(needs("--vtu"));
  if (o.name_given && (o.name.empty() || o.name.find('/') != std::string::npos))
    throw UsageError("--name: give a plain file name without a directory");
  if (o.result.empty()) throw UsageError("no result file given");
  if (!o.converts() && !o.budget)
    throw UsageError("nothing to do: give --vtu, --csv-nodes, --csv-field, --csv-elements, --obs, --list or --budget");
  if (!o.vtu() && !o.name.empty()) throw UsageError("--name applies to --vtu only");
  if (!o.vtu() && o.vtu_ascii) throw UsageError("--vtu-ascii applies to --vtu only");
  if (o.name.empty()) o.name = fs::path(o.result).stem().string();
  if (o.name.empty()) o.name = "result";
}

void run_request(const Request& o) {
  // The budget tables come from the run's BUDGET.CSV beside the result file, not from the file itself.
  if (o.budget) print(output::budget_file_tables(fs::path(o.result).parent_path().string()));
  if (!o.converts()) return;
  // The observation points are read before the result file, whose mesh then locates them.
  std::vector<Observation> points;
  if (!o.obs_csv.empty()) points = read_observations(o.obs_csv);
  output::ResultReader reader(o.result);
  const output::ResultMesh& m = reader.mesh();
  std::vector<std::unique_ptr<Sink>> sinks;
  if (o.list) sinks.push_back(list_sink());
  if (o.vtu()) sinks.push_back(vtu_sink(m, o.vtu_dir, o.name, o.vtu_ascii));
  if (!o.nodes.empty()) sinks.push_back(node_series_sink(m, o.nodes, o.nodes_csv));
  if (o.field) sinks.push_back(field_sink(m, o.field_k, o.field_csv, false));
  if (o.elements) sinks.push_back(field_sink(m, o.elements_k, o.elements_csv, true));
  if (!o.obs_csv.empty()) sinks.push_back(std::make_unique<ObservationSink>(m, std::move(points), o.obs_out, o.obs_csv));
  convert(reader, sinks);
}

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    throw base::FatalIoError(std::string("standard output: cannot write: ") + std::strerror(errno));
}

}  // namespace keldron::post
