// The tables beside the data file that the program reads (the leakage file, the node groups of a
// project), with the header the caller expects: fields as base/csv reads them (libcsv: "a,b" quoted,
// a doubled quote for a quote, blanks around a field not part of it, empty lines skipped), and a
// refusal naming file, row and column for everything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldron::input {

class CsvTable {
 public:
  struct Row {
    long line = 0;                    // line number in the file, the header being line 1
    std::vector<std::string> fields;  // as many as the header has columns
  };

  // Reads `path`; throws base::FatalIoError when it cannot be read, base::InputError when its
  // header is not `header` or a row has another number of fields.
  static CsvTable read(const std::string& path, const std::vector<std::string_view>& header);
  // The same from text in memory (`name` for messages).
  static CsvTable parse(std::string name, std::string_view text, const std::vector<std::string_view>& header);

  const std::string& name() const { return name_; }
  const std::vector<Row>& rows() const { return rows_; }

  // A refusal of column `col` (0-based) of `row`: "FILE, row R, column C (NAME): what".
  [[noreturn]] void refuse(const Row& row, std::size_t col, const std::string& what) const;
  // Field `col` of `row` as an integer / a finite real; std::nullopt for an empty field unless
  // `required`, when an empty field is refused.
  std::optional<std::int64_t> integer(const Row& row, std::size_t col, bool required) const;
  std::optional<double> real(const Row& row, std::size_t col, bool required) const;
  // `text` as a whole number, std::nullopt when it is not one.
  static std::optional<std::int64_t> whole_number(std::string_view text);

 private:
  std::string name_;
  std::vector<std::string> header_;
  std::vector<Row> rows_;
};

}  // namespace keldron::input
