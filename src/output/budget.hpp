// The water budget files of the --budget option: BUDGET.CSV (the model by component) and
// ZONEBUDGET.CSV (each material zone and its exchanges), one block per result output; and the
// table a person reads, made from BUDGET.CSV.
#pragma once

#include <string>
#include <string_view>

#include "base/model.hpp"

namespace keldron::output {

inline constexpr const char* BUDGET_FILE = "BUDGET.CSV";
inline constexpr const char* ZONE_BUDGET_FILE = "ZONEBUDGET.CSV";
inline constexpr const char* GROUP_BUDGET_FILE = "GROUPBUDGET.CSV";

// Opens (empties) both files, and GROUPBUDGET.CSV with --groups, and writes their header rows.
void open_budget_files(base::Run& run);
// Rows of the latest pass at a result output.
void write_budget(base::Run& run);

// The numbers of the CSV files: the shortest text that reads back as the same double.
std::string csv_number(double v);
// A text field of a CSV file, quoted when it holds a comma, a quote, a line end or edge blanks.
std::string csv_field(const std::string& text);

// The budget of every output in `csv` (the text of a BUDGET.CSV) as printed tables; `name` is
// the file's name for messages. Throws base::InputError on a row that is not a budget row.
std::string budget_tables(std::string_view csv, const std::string& name);
// The same for the BUDGET.CSV of directory `dir` ("" is the working directory); a missing file
// throws base::FatalIoError.
std::string budget_file_tables(const std::string& dir);

}  // namespace keldron::output
