/*
 * Writes the water budgets as CSV during a run and turns the whole-model file back into text
 * tables afterwards. The opening function attaches the outputs and puts their headers, so it must
 * run before the first write; each write then adds the rows of one step. The reading side relies
 * on the five-column layout of the whole-model file, including the empty last field that closure
 * rows carry. Zone rows have a sixth column and are not read here.
 */
#include "output/budget.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "matrix/budget.hpp"

namespace keldron::output {

// Without a precision, to_chars gives the shortest text that reads back as the same double, with a
// point as decimal mark in every locale. 32 characters hold any double in this form; no
// terminating zero is written, so the length comes from r.ptr.
std::string csv_number(double v) {
  char b[32];
  const auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}

namespace {

using matrix::Component;


// The closure of a budget: in - out, and that in percent of the inflow (0 when nothing enters).
double percent(double in, double out) { return in != 0.0 ? (in - out) / in * 100.0 : 0.0; }

// row_start must already end with a comma. Components are taken by their enumerator values 0 to
// count - 1.
void put_components(const std::string& row_start, base::TextOut& f, const matrix::Budget& b, int count) {
  for (int k = 0; k < count; ++k) {
    const auto c = static_cast<Component>(k);
    f.put(row_start + matrix::component_name(c) + "," + csv_number(b[c].in) + "," + csv_number(b[c].out));
  }
}

// The last two rows have one value each and end in a comma, which keeps the column count constant.
// With in = 200 and out = 199 they hold 1 and 0.5.
void put_closure(const std::string& row_start, base::TextOut& f, double in, double out) {
  f.put(row_start + "TOTAL," + csv_number(in) + "," + csv_number(out));
  f.put(row_start + "IN-OUT," + csv_number(in - out) + ",");
  f.put(row_start + "PERCENT_DISCREPANCY," + csv_number(percent(in, out)) + ",");
}

}  // namespace

void open_budget_files(base::Run& run) {
  run.units.attach_out(base::Units::BUDGET, base::TextOut::create_file(BUDGET_FILE));
  run.units.attach_out(base::Units::ZONE_BUDGET, base::TextOut::create_file(ZONE_BUDGET_FILE));
  run.units.out(base::Units::BUDGET).put("step,time,component,in,out");
  run.units.out(base::Units::ZONE_BUDGET).put("step,time,zone,component,in,out");
  // The group output exists only when a groups file was given; write_budget tests for the attached
  // output, not for the option.
  if (run.opt.groups_file) {
    run.units.attach_out(base::Units::GROUP_BUDGET, base::TextOut::create_file(GROUP_BUDGET_FILE));
    run.units.out(base::Units::GROUP_BUDGET).put("step,time,group,in,out");
  }
}

// Quotes a name that holds a separator, quote or line break, or that starts or ends with a space;
// inner quotes are doubled, so a"b becomes "a""b". An empty name is quoted too: the search for a
// non-space then gives npos, and back() is not reached, which would be undefined on an empty
// string.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos && text.find_first_not_of(' ') == 0 &&
      text.back() != ' ')
    return text;
  std::string q = "\"";
  for (const char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

void write_budget(base::Run& run) {
  const std::string when = std::to_string(run.st.ISTEP) + "," + csv_number(run.st.TIME) + ",";
  base::TextOut& f = run.units.out(base::Units::BUDGET);
  const matrix::Budget b = matrix::model_budget(run);
  // The same count serves the model and each zone, so their blocks list the same components.
  const int listed = matrix::listed_components(run);
  put_components(when, f, b, listed);
  put_closure(when, f, b.total_in(), b.total_out());

  base::TextOut& z = run.units.out(base::Units::ZONE_BUDGET);
  for (const matrix::ZoneBudget& zb : matrix::zone_budgets(run)) {
    const std::string zs = when + std::to_string(zb.zone) + ",";
    put_components(zs, z, zb.own, listed);
    for (const auto& [other, x] : zb.exchange)
      z.put(zs + "ZONE_" + std::to_string(other) + "," + csv_number(x.in) + "," + csv_number(x.out));
    put_closure(zs, z, zb.total_in(), zb.total_out());
  }

  if (!run.units.has_out(base::Units::GROUP_BUDGET)) return;
  base::TextOut& g = run.units.out(base::Units::GROUP_BUDGET);
  for (const matrix::GroupBudget& gb : matrix::group_budgets(run))
    g.put(when + csv_field(gb.group->name) + "," + csv_number(gb.flow.in) + "," + csv_number(gb.flow.out));
}

namespace {

// Keeps empty fields, so a line ending in a comma yields an empty last one. Quotes have no special
// meaning here. The views point into the line's text and must not outlive it.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> f;
  std::size_t p = 0;
  for (;;) {
    const std::size_t c = line.find(',', p);
    f.push_back(line.substr(p, c == std::string_view::npos ? std::string_view::npos : c - p));
    if (c == std::string_view::npos) return f;
    p = c + 1;
  }
}

// The whole field must be a number: from_chars stops at the first character it can't use, so "12x"
// is refused by the end-pointer test. Spaces and a leading plus sign fail as well.
double parse_number(std::string_view t, bool* ok) {
  double v = 0.0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  *ok = !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
  return v;
}

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

}  // namespace

std::string budget_tables(std::string_view csv, const std::string& name) {
  std::string out;
  std::string block_key;
  long line_no = 0;
  std::size_t p = 0;
  bool header_seen = false;
  while (p < csv.size()) {
    std::size_t e = csv.find('\n', p);
    if (e == std::string_view::npos) e = csv.size();
    std::string_view line = csv.substr(p, e - p);
    // Stepping past the line end also ends the loop when the last line has no newline. Blank lines
    // are skipped below but still counted, which keeps the line numbers in messages right.
    p = e + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const auto f = split(line);
    auto bad = [&](const std::string& what) {
      return base::InputError(name + ", line " + std::to_string(line_no) + ": " + what);
    };
    if (!header_seen) {
      if (line != "step,time,component,in,out") throw bad("the header row step,time,component,in,out is expected");
      header_seen = true;
      continue;
    }
    if (f.size() != 5) throw bad("5 fields (step,time,component,in,out) are expected, found " +
                                 std::to_string(f.size()));
    // ok_out starts true because an empty out field is valid and is then not parsed.
    bool ok_step = false, ok_time = false, ok_in = false, ok_out = true;
    const double step = parse_number(f[0], &ok_step);
    const double time = parse_number(f[1], &ok_time);
    const double in = parse_number(f[3], &ok_in);
    const bool has_out = !f[4].empty();
    const double o = has_out ? parse_number(f[4], &ok_out) : 0.0;
    if (!ok_step || !ok_time || !ok_in || !ok_out || f[2].empty())
      throw bad("a step, a time, a component and numbers are expected");
    const std::string key = std::string(f[0]) + "," + std::string(f[1]);
    // A new table starts when the step or time text differs from the row before, so rows of one
    // step must be adjacent.
    if (key != block_key) {
      block_key = key;
      out += "\n WATER BUDGET AT STEP " + std::to_string(static_cast<long long>(step)) + ", TIME " +
             fmt("%.6G", time) + "\n\n";
      char h[64];
      std::snprintf(h, sizeof h, " %-22s%16s%16s\n", "", "IN", "OUT");
      out += h;
    }
    const std::string comp(f[2]);
    // The rule spans the label and both number columns: 22 + 16 + 16 = 54.
    if (comp == "TOTAL") out += " " + std::string(54, '-') + "\n";
    char b[128];
    if (has_out)
      std::snprintf(b, sizeof b, " %-22s%16.6E%16.6E\n", comp.c_str(), in, o);
    else if (comp == "PERCENT_DISCREPANCY")
      std::snprintf(b, sizeof b, " %-22s%16.6E %%\n", comp.c_str(), in);
    else
      std::snprintf(b, sizeof b, " %-22s%16.6E\n", comp.c_str(), in);
    out += b;
  }
  // Reached without a header only when the text is empty or has nothing but blank lines.
  if (!header_seen) throw base::InputError(name + ": empty; a budget file starts with its header row");
  return out;
}

// An empty dir means the current directory. The path is also passed on as the name shown in parse
// errors.
std::string budget_file_tables(const std::string& dir) {
  const std::string path = dir.empty() ? std::string(BUDGET_FILE) : dir + "/" + BUDGET_FILE;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::FatalIoError("cannot open " + path + ": write it with keldron --budget");
  std::ostringstream text;
  text << in.rdbuf();
  return budget_tables(text.str(), path);
}

}  // namespace keldron::output
