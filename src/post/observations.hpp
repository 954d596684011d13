// Observation points: the heads a run gives at points of the plane named by their coordinates,
// compared with heads measured there.
//
// obs.csv (read): header `name,x,y` or `name,x,y,time,head` (columns in any order, others refused);
// several rows of one name are that point's measured series and must give the same x and y; a row
// without time is compared with the last output; a row without head measures nothing (the point is
// only followed).
//
// OBS.CSV (written): header `name,step,time,x,y,simulated,observed,residual`; for each point in order
// of first appearance, its rows in time order: one per output of the result file (file order; its
// step and time, the simulated head at the point; observed and residual blank unless a measurement
// falls on it), and one per measurement at a time between two outputs (step blank, the simulated
// head interpolated linearly in time between those two outputs). residual = observed - simulated.
// A measurement at the time of an output belongs to the first output at that time; one without time
// to the last output. The simulated head at a point is the element's own interpolation of the nodal
// heads (post/interpolation.hpp), as the result file holds them (H - TBEL, the printed head table's
// base line): measured heads are compared on that base line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "post/interpolation.hpp"
#include "post/sink.hpp"

namespace keldron::post {

inline constexpr const char* OBSERVATIONS_FILE = "obs.csv";
inline constexpr const char* OBSERVED_HEADS_FILE = "OBS.CSV";

// One row of obs.csv.
struct Observation {
  std::string name;
  double x = 0, y = 0;
  std::optional<double> time;  // none: the last output
  std::optional<double> head;  // none: nothing measured
  std::int64_t line = 0;       // of obs.csv, for messages
};

// Reads obs.csv; every fault (a missing column, a value that is not a number, one name at two
// places) throws with the file, line and column.
std::vector<Observation> read_observations(const std::string& path);

// Which output a time selects, for the measured rows: outputs `times` in file order; `at` the
// first output whose time equals t, else `before` the first output k with times[k] < t <
// times[k + 1] (the value is then (1 - w) * value[k] + w * value[k + 1] with w = (t - times[k]) /
// (times[k + 1] - times[k])); neither when t lies outside the outputs' times. Indices from 0.
struct TimeSelection {
  std::optional<std::size_t> at;
  std::optional<std::size_t> before;
  double w = 0.0;
};
TimeSelection select_time(const std::vector<double>& times, double t);

// The conversion into OBS.CSV, fed by the single pass; the points are located in the mesh at once,
// so a point outside it is refused (InputError naming the point and its line) before any output is
// read. A measured time outside the outputs' times is refused at finish(); when the file ended inside
// an output such rows keep their observed head with simulated and residual blank.
class ObservationSink : public Sink {
 public:
  ObservationSink(const output::ResultMesh& mesh, std::vector<Observation> observations, std::string path,
                  std::string obs_name);
  void output(const output::ResultState& s) override;
  void finish(std::int64_t outputs, bool complete) override;

 private:
  struct Point {
    std::string name;
    double x, y;
    PointWeights where;
    std::vector<const Observation*> measured;
  };
  std::vector<Observation> observations_;
  std::vector<Point> points_;
  std::string path_, obs_name_;
  std::vector<std::int32_t> steps_;
  std::vector<double> times_;
  std::vector<std::vector<double>> heads_;  // [output][point]
};

// OBS.CSV of a result file and an obs.csv.
void write_observations(const std::string& result_path, const std::string& obs_path, const std::string& out_path);

// OBS.CSV of the run folder `dir`: its obs.csv, the result file named by record 4 of its WORK.LST
// (RESULT.BIN when the folder has no WORK.LST), written to dir/OBS.CSV. False, with nothing written,
// when the folder has no obs.csv.
bool write_run_observations(const std::filesystem::path& dir);

}  // namespace keldron::post
