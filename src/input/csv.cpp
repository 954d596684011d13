/*
 * Loads a comma-separated file whose header must match a given list exactly, then converts single
 * fields to numbers on request. Reading a path only gathers the text and hands it to the parser,
 * which checks the header and the field count of every row before a table is returned. Rows keep
 * their text and starting line, so a conversion that fails later can still name the row, column
 * and header.
 */
#include "input/csv.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "base/csv.hpp"
#include "base/errors.hpp"

namespace keldron::input {

CsvTable CsvTable::read(const std::string& path, const std::vector<std::string_view>& header) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::FatalIoError("cannot open " + path + ": no such file, or it cannot be read");
  std::ostringstream text;
  // An empty file leaves the text empty, and parse then reports the absent header.
  text << in.rdbuf();
  if (in.bad()) throw base::FatalIoError("cannot read " + path);
  return parse(path, text.str(), header);
}

CsvTable CsvTable::parse(std::string name, std::string_view text, const std::vector<std::string_view>& header) {
  CsvTable t;
  t.name_ = std::move(name);
  for (const std::string_view h : header) t.header_.emplace_back(h);
  std::string expected;
  for (const std::string_view h : header) expected += (expected.empty() ? "" : ",") + std::string(h);

  // The fields as libcsv reads them, each record with the line it starts on.
  std::vector<base::CsvRow> records;
  try {
    // A syntax error is turned into an input error here, so callers see the same kind of exception
    // for bad quoting as for a bad header or row.
    records = base::csv_records(text, t.name_);
  } catch (const base::CsvSyntaxError& e) {
    throw base::InputError(t.name_ + ", row " + std::to_string(e.line()) +
                           ": a quoted field is not closed where it should be");
  }
  bool header_seen = false;
  for (base::CsvRow& record : records) {
    const std::vector<std::string>& fields = record.fields;
    const std::string where = t.name_ + ", row " + std::to_string(record.line);
    if (!header_seen) {
      // The sizes are compared first, which keeps both indexes in range in the loop. Names must
      // agree in order and spelling.
      bool same = fields.size() == header.size();
      for (std::size_t k = 0; same && k < fields.size(); ++k) same = fields[k] == header[k];
      if (!same) throw base::InputError(where + ": the header line " + expected + " is expected");
      header_seen = true;
      continue;
    }
    if (fields.size() != header.size())
      throw base::InputError(where + ": " + std::to_string(header.size()) + " fields (" + expected +
                             ") are expected, found " + std::to_string(fields.size()));
    // The fields can be moved out because this record is not looked at again.
    t.rows_.push_back({static_cast<long>(record.line), std::move(record.fields)});
  }
  // Reached without a header only when there was no record at all; a header with no rows gives a
  // valid, empty table.
  if (!header_seen) throw base::InputError(t.name_ + ": empty; the header line " + expected + " is expected");
  return t;
}

// Always throws, so the callers need no return after it. The zero-based col is printed from 1.
void CsvTable::refuse(const Row& row, std::size_t col, const std::string& what) const {
  throw base::InputError(name_ + ", row " + std::to_string(row.line) + ", column " + std::to_string(col + 1) + " (" +
                         header_.at(col) + "): " + what);
}

std::optional<std::int64_t> CsvTable::integer(const Row& row, std::size_t col, bool required) const {
  const std::string& f = row.fields.at(col);
  if (f.empty()) {
    if (required) refuse(row, col, "a whole number is expected, the field is empty");
    return std::nullopt;
  }
  const std::optional<std::int64_t> v = whole_number(f);
  if (!v) refuse(row, col, "a whole number is expected, found \"" + f + "\"");
  return v;
}

// The whole text must be consumed: "12" gives 12, while "12.0" stops at the point and gives no
// value, as do a leading space, a plus sign or an overflow.
std::optional<std::int64_t> CsvTable::whole_number(std::string_view text) {
  std::int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> CsvTable::real(const Row& row, std::size_t col, bool required) const {
  const std::string& f = row.fields.at(col);
  if (f.empty()) {
    if (required) refuse(row, col, "a number is expected, the field is empty");
    return std::nullopt;
  }
  double v = 0.0;
  const auto r = std::from_chars(f.data(), f.data() + f.size(), v);
  // Tested before the general error so that 1e999, a well-formed number, gets its own message.
  if (r.ec == std::errc::result_out_of_range) refuse(row, col, "\"" + f + "\" lies beyond the range of a real");
  if (r.ec != std::errc() || r.ptr != f.data() + f.size()) refuse(row, col, "a number is expected, found \"" + f + "\"");
  // Needed because from_chars accepts "inf" and "nan" as numbers.
  if (!std::isfinite(v)) refuse(row, col, "a finite number is expected, found \"" + f + "\"");
  return v;
}

}  // namespace keldron::input
