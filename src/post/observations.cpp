/*
 * Compares simulated heads with measured ones at named points. read_observations() checks the
 * rows, the ObservationSink constructor merges them into one Point per name and locates it,
 * output() stores the head of each point for one output, and finish() matches the measurements to
 * the stored times through select_time() and writes the table. Nothing is written before finish(),
 * because a measurement can be placed only once the output times are known. The two write
 * functions at the end set up this chain for given paths or for a run folder.
 */
#include "post/observations.hpp"

#include <algorithm>
#include <fstream>
#include <map>

#include "base/csv.hpp"
#include "base/errors.hpp"
#include "post/out_file.hpp"
#include "post/text.hpp"

namespace keldron::post {

namespace fs = std::filesystem;

std::vector<Observation> read_observations(const std::string& path) {
  const base::CsvTable t = base::read_csv(path);
  for (const std::string& h : t.header)
    if (h != "name" && h != "x" && h != "y" && h != "time" && h != "head")
      throw base::InputError(path + ", line 1: unknown column \"" + h + "\" (the columns are name, x, y, time, head)");
  auto required = [&](const char* name) {
    const auto c = t.column(name);
    if (!c) throw base::InputError(path + ", line 1: no column \"" + name + "\" (the header is name,x,y[,time,head])");
    return *c;
  };
  const std::size_t cn = required("name"), cx = required("x"), cy = required("y");
  const auto ct = t.column("time"), ch = t.column("head");
  std::vector<Observation> obs;
  // Holds indices, not pointers, because obs may move its rows as it grows.
  std::map<std::string, std::size_t> first;  // name -> its first row in obs
  for (const base::CsvRow& row : t.rows) {
    Observation o;
    o.line = row.line;
    o.name = row.fields[cn];
    if (o.name.empty()) throw base::InputError(t.where(row, cn) + ": a point needs a name");
    auto coordinate = [&](std::size_t c) {
      const auto v = base::csv_real(t, row, c);
      if (!v) throw base::InputError(t.where(row, c) + ": a point needs both coordinates");
      return *v;
    };
    o.x = coordinate(cx);
    o.y = coordinate(cy);
    if (ct) o.time = base::csv_real(t, row, *ct);
    if (ch) o.head = base::csv_real(t, row, *ch);
    // emplace() leaves an existing entry alone, so later rows are checked against the first row of
    // their name. The index is taken before the row is pushed below and so is the row's own.
    const auto [it, fresh] = first.emplace(o.name, obs.size());
    if (!fresh) {
      const Observation& f = obs[it->second];
      // The comparison is exact: 10 and 10.0 agree, 10 and 10.001 do not.
      if (f.x != o.x || f.y != o.y)
        throw base::InputError(path + ", line " + std::to_string(o.line) + ": point " + o.name + " at (" +
                               number_text(o.x) + ", " + number_text(o.y) + ") where line " +
                               std::to_string(f.line) + " puts it at (" + number_text(f.x) + ", " +
                               number_text(f.y) + "): one name, one place");
    }
    obs.push_back(std::move(o));
  }
  return obs;
}

TimeSelection select_time(const std::vector<double>& times, double t) {
  TimeSelection s;
  // Equal times are sought through the whole list before any interpolation, so an output at
  // exactly t wins even if an earlier pair of outputs encloses t.
  for (std::size_t k = 0; k < times.size(); ++k)
    if (times[k] == t) {
      s.at = k;
      return s;
    }
  for (std::size_t k = 0; k + 1 < times.size(); ++k)
    if (times[k] < t && t < times[k + 1]) {
      s.before = k;
      // The strict test above means the divisor is positive. With times 0, 10, 30 and t = 15,
      // before is 1 and w = 5 / 20 = 0.25.
      s.w = (t - times[k]) / (times[k + 1] - times[k]);
      return s;
    }
  return s;
}

ObservationSink::ObservationSink(const output::ResultMesh& mesh, std::vector<Observation> observations,
                                 std::string path, std::string obs_name)
    : observations_(std::move(observations)), path_(std::move(path)), obs_name_(std::move(obs_name)) {
  // The locator is needed only here, since each point keeps its own nodes and weights.
  const PointLocator locator(mesh);
  std::map<std::string, std::size_t> index;
  // Loops over the member, not the moved-from parameter. The pointers kept in measured point into
  // observations_, which must therefore not be resized or reordered afterwards.
  for (const Observation& o : observations_) {
    auto [it, fresh] = index.emplace(o.name, points_.size());
    if (fresh) {
      const auto w = locator.locate(o.x, o.y);
      if (!w)
        throw base::InputError(obs_name_ + ", line " + std::to_string(o.line) + ": point " + o.name + " at (" +
                               number_text(o.x) + ", " + number_text(o.y) +
                               ") lies outside the mesh (no active element holds it)");
      points_.push_back({o.name, o.x, o.y, *w, {}});
    }
    // Rows without a head still create their point but never enter measured, which lets finish()
    // dereference head without a test.
    if (o.head) points_[it->second].measured.push_back(&o);
  }
}

void ObservationSink::output(const output::ResultState& s) {
  steps_.push_back(s.ISTEP);
  times_.push_back(s.TIME);
  std::vector<double> h(points_.size());
  // Reducing the field to one value per point at once keeps memory to points times outputs,
  // whatever the size of the mesh.
  for (std::size_t p = 0; p < points_.size(); ++p) h[p] = points_[p].where(s.HEAD);
  heads_.push_back(std::move(h));
}

namespace {

void append_optional(std::string& x, const std::optional<double>& v) {
  // The comma comes before the value and is written even for a blank, so the columns stay in
  // place.
  x += ',';
  if (v) append_number(x, *v);
}

}  // namespace

// Sorts each point's measurements into three groups: on an output, between two outputs, or outside
// them. The text is gathered whole and written last, so a measurement refused on the way leaves
// OBS.CSV untouched.
void ObservationSink::finish(std::int64_t, bool complete) {
  const std::size_t n = times_.size();
  std::string x = "name,step,time,x,y,simulated,observed,residual\n";
  for (std::size_t p = 0; p < points_.size(); ++p) {
    const Point& pt = points_[p];
    std::vector<std::vector<const Observation*>> at(n);
    std::vector<std::vector<std::pair<double, const Observation*>>> between(n);
    std::vector<const Observation*> outside;
    for (const Observation* o : pt.measured) {
      if (!o->time) {
        // Without any output there is no last one to compare with, and the row falls through to
        // the refusal below.
        if (n > 0) {
          at[n - 1].push_back(o);
          continue;
        }
      } else {
        const TimeSelection s = select_time(times_, *o->time);
        if (s.at) {
          at[*s.at].push_back(o);
          continue;
        }
        if (s.before) {
          between[*s.before].push_back({s.w, o});
          continue;
        }
      }
      // A file cut short may have lost the very outputs this row needs, so the row is refused only
      // when the file is complete.
      if (complete) {
        std::string why = !o->time ? " has no time, and the result file holds no output to compare it with"
                                   : " measured at time " + number_text(*o->time) + ", outside the times of the outputs";
        if (o->time)
          why += n > 0 ? " (" + number_text(times_.front()) + " to " + number_text(times_.back()) + ")"
                       : std::string(" (the result file holds none)");
        throw base::InputError(obs_name_ + ", line " + std::to_string(o->line) + ": " + pt.name + why);
      }
      outside.push_back(o);
    }
    auto row = [&](std::optional<std::int32_t> step, std::optional<double> time, std::optional<double> sim,
                   const Observation* o) {
      x += csv_field(pt.name);
      x += ',';
      if (step) append_number(x, *step);
      append_optional(x, time);
      append_optional(x, pt.x);
      append_optional(x, pt.y);
      append_optional(x, sim);
      append_optional(x, o ? o->head : std::nullopt);
      append_optional(x, o && sim ? std::optional<double>(*o->head - *sim) : std::nullopt);
      x += '\n';
    };
    for (std::size_t k = 0; k < n; ++k) {
      const double h = heads_[k][p];
      // An output without measurements gets one plain row; one with several gets a row for each,
      // repeating the simulated head.
      if (at[k].empty()) row(steps_[k], times_[k], h, nullptr);
      for (const Observation* o : at[k]) row(steps_[k], times_[k], h, o);
      // Ordering by w is ordering by time within the interval, and the stable sort keeps rows of
      // equal time in the order of obs.csv.
      std::stable_sort(between[k].begin(), between[k].end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [w, o] : between[k]) {
        // k + 1 exists because select_time() sets before only where a next output follows. Heads
        // 10 and 14 with w = 0.25 give 11, and a measured 10.5 then has the residual -0.5.
        const double sim = (1.0 - w) * h + w * heads_[k + 1][p];
        row(std::nullopt, *o->time, sim, o);
      }
    }
    for (const Observation* o : outside) row(std::nullopt, o->time, std::nullopt, o);
  }
  write_file(path_, x);
}

void write_observations(const std::string& result_path, const std::string& obs_path, const std::string& out_path) {
  output::ResultReader reader(result_path);
  std::vector<std::unique_ptr<Sink>> sinks;
  // The reader comes first because the sink's constructor needs the mesh to locate the points.
  sinks.push_back(std::make_unique<ObservationSink>(reader.mesh(), read_observations(obs_path), out_path, obs_path));
  convert(reader, sinks);
}

namespace {

// Record 4 of the folder's WORK.LST, as the program reads it (trailing blanks are no part of a name).
std::string result_name(const fs::path& dir) {
  // A folder without WORK.LST gets the default name, but a WORK.LST of fewer than four lines is an
  // error.
  std::ifstream f(dir / "WORK.LST");
  if (!f) return "RESULT.BIN";
  std::string line;
  for (int k = 1; k <= 4; ++k)
    if (!std::getline(f, line))
      throw base::FatalIoError((dir / "WORK.LST").string() + ": no record 4 (the result file's name)");
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

bool write_run_observations(const fs::path& dir) {
  const fs::path obs = dir / OBSERVATIONS_FILE;
  if (!fs::exists(obs)) return false;
  // An absolute name in WORK.LST replaces dir when the paths are joined.
  write_observations((dir / result_name(dir)).string(), obs.string(), (dir / OBSERVED_HEADS_FILE).string());
  return true;
}

}  // namespace keldron::post
