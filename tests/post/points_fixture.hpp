// The shared table of interpolation cases (tests/post/data/points, read by the Python tests too)
// as a result file in a temporary directory.
#pragma once

#include <filesystem>
#include <string>

namespace keldron::test {

inline const std::filesystem::path POINTS_DATA = std::filesystem::path(KELDRON_SOURCE_DIR) / "tests/post/data/points";

// A fresh temporary directory.
std::filesystem::path temp_dir(const std::string& prefix);

// Writes the result file of nodes.csv, elements.csv and outputs.csv of `data` to `path`: the
// record layout of a run's result file, with QL = BL = NOBU = EPAR = 0, KODE = 1, QCAL = node
// number and VX, VY, DSAT = element number, 0, 1.
void write_points_result(const std::filesystem::path& data, const std::filesystem::path& path);

}  // namespace keldron::test
