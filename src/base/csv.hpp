// Comma-separated tables a person or another tool wrote (obs.csv, groups.csv, wells.csv): read whole
// with libcsv, which knows the quoting rules, so that a name holding a comma or a quote survives.
//
// Invariants of a CsvTable: `header` is the first record, its names stripped of blanks; every row
// has exactly header.size() fields (a shorter or longer row is refused with its line); `line` is the
// 1-based line of the file on which the row starts; blank lines are skipped and never make a row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace keldron::base {

struct CsvRow {
  std::int64_t line = 0;            // line of the file on which the record starts
  std::vector<std::string> fields;  // as written, blanks around an unquoted field removed
};

struct CsvTable {
  std::string path;                 // the file, for messages
  std::vector<std::string> header;  // column names in file order
  std::vector<CsvRow> rows;

  // Position of the column `name`, or nothing when the header lacks it.
  std::optional<std::size_t> column(std::string_view name) const;
  // "FILE, line N, column NAME" for a message about one field.
  std::string where(const CsvRow& row, std::size_t column) const;
};

// A field whose quotes do not close where they should (libcsv's strict reading); `line` is where.
class CsvSyntaxError : public FatalIoError {
 public:
  CsvSyntaxError(const std::string& path, std::int64_t line)
      : FatalIoError(path + ", line " + std::to_string(line) +
                     ": a quoted field is not closed where it should be (a quote inside a field is written twice)"),
        line_(line) {}
  std::int64_t line() const { return line_; }

 private:
  std::int64_t line_;
};

// Every record of `text`, the header among them, each with the line it starts on; a byte-order mark
// is skipped, blank lines make no record. Malformed quotes throw CsvSyntaxError (`path` names the text).
std::vector<CsvRow> csv_records(std::string_view text, const std::string& path);

// Reads `path` whole. A missing or unreadable file, a malformed quote, an empty file or a row whose
// field count differs from the header's throws FatalIoError naming the file and line.
CsvTable read_csv(const std::string& path);
// The same over text already in memory; `path` only names it in messages.
CsvTable parse_csv(std::string_view text, const std::string& path);

// The field as a real ("5" reads as 5.0: a table has no implied decimals); a blank field is
// nothing. Anything else that is not a whole finite number throws InputError with where().
std::optional<double> csv_real(const CsvTable& t, const CsvRow& row, std::size_t column);
// The field as a whole number from 1 up; blank or anything else throws InputError with where().
std::int32_t csv_count(const CsvTable& t, const CsvRow& row, std::size_t column);

}  // namespace keldron::base
