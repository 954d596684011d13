#include "base/csv.hpp"

#include <csv.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>


namespace keldron::base {

namespace {

// What libcsv's callbacks fill: the record being read, and the line it started on.
struct Collector {
  std::vector<CsvRow> records;
  CsvRow current;
  std::int64_t line = 0;   // the line being fed
  std::int64_t start = 0;  // the last line fed while no record was begun: where the next one starts
  bool started = false;    // a field of `current` has been seen
};

void on_field(void* data, std::size_t n, void* sink) {
  auto& c = *static_cast<Collector*>(sink);
  if (!c.started) {
    c.current.line = c.start;
    c.started = true;
  }
  c.current.fields.emplace_back(static_cast<const char*>(data), n);
}

void on_record(int, void* sink) {
  auto& c = *static_cast<Collector*>(sink);
  // A line of blanks alone is one empty field: no record.
  const bool blank = c.current.fields.size() == 1 && c.current.fields[0].empty();
  if (c.started && !blank) c.records.push_back(std::move(c.current));
  c.current = CsvRow{};
  c.started = false;
}

struct Parser {
  csv_parser p{};
  Parser() {
    if (csv_init(&p, CSV_STRICT | CSV_STRICT_FINI) != 0) throw std::bad_alloc();
  }
  ~Parser() { csv_free(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::optional<std::size_t> CsvTable::column(std::string_view name) const {
  for (std::size_t k = 0; k < header.size(); ++k)
    if (header[k] == name) return k;
  return std::nullopt;
}

std::string CsvTable::where(const CsvRow& row, std::size_t col) const {
  return path + ", line " + std::to_string(row.line) + ", column " + header.at(col);
}

std::vector<CsvRow> csv_records(std::string_view text, const std::string& path) {
  Parser parser;
  Collector c;
  // Fed line by line so that every record knows the line it starts on.
  // A spreadsheet's byte-order mark is no part of the first column's name.
  std::size_t at = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    ++c.line;
    // A line fed while the parser is between records (libcsv's state 0, "row not begun") is where
    // the next record starts, also when a quoted field of it runs over several lines.
    if (parser.p.pstate == 0) c.start = c.line;
    const std::size_t n = end - at;
    if (csv_parse(&parser.p, text.data() + at, n, on_field, on_record, &c) != n) throw CsvSyntaxError(path, c.line);
    at = end;
  }
  if (csv_fini(&parser.p, on_field, on_record, &c) != 0) throw CsvSyntaxError(path, c.line);
  return std::move(c.records);
}

CsvTable parse_csv(std::string_view text, const std::string& path) {
  std::vector<CsvRow> records = csv_records(text, path);
  CsvTable t;
  t.path = path;
  if (records.empty()) throw FatalIoError(path + ": empty file: the first line names the columns");
  t.header = std::move(records.front().fields);
  for (std::size_t k = 1; k < records.size(); ++k) {
    CsvRow& r = records[k];
    if (r.fields.size() != t.header.size())
      throw FatalIoError(path + ", line " + std::to_string(r.line) + ": " + std::to_string(r.fields.size()) +
                         " fields where the header names " + std::to_string(t.header.size()));
    t.rows.push_back(std::move(r));
  }
  return t;
}

CsvTable read_csv(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw FatalIoError(path + ": cannot open: " + std::strerror(errno));
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) throw FatalIoError(path + ": cannot read: " + std::strerror(errno));
  return parse_csv(s.str(), path);
}

std::optional<double> csv_real(const CsvTable& t, const CsvRow& row, std::size_t col) {
  const std::string& s = row.fields.at(col);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v))
    throw InputError(t.where(row, col) + ": " + quoted(s) + " is not a number");
  return v;
}

std::int32_t csv_count(const CsvTable& t, const CsvRow& row, std::size_t col) {
  const std::string& s = row.fields.at(col);
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 1)
    throw InputError(t.where(row, col) + ": " + quoted(s) + " is not a whole number from 1 up");
  return v;
}

}  // namespace keldron::base
