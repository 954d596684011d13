// LEAKAGE.CSV of the --leakage option: at every result output, the head, reference and flow of
// each head-dependent boundary, one row per node row of the leakage file and one per node under a
// leaky cover (its elements' terms at that node taken together).
#pragma once

#include "base/model.hpp"

namespace keldron::output {

inline constexpr const char* LEAKAGE_FILE = "LEAKAGE.CSV";

// Opens (empties) the file on its unit and writes the header row.
void open_leakage_file(base::Run& run);
// Rows of the latest pass at a result output.
void write_leakage(base::Run& run);

}  // namespace keldron::output
