// The words of the command line that name nodes and outputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace keldron::post {

// "12,40,100-110,River" -> 12 40 100 101 ... 110 and the nodes of River, in that order, repeats kept.
// An item of digits is a node number, digits-digits a range; any other item is the name of a group
// (groups.csv) or a well (wells.csv) of the folder `dir`. Faults throw UsageError starting with
// "OPTION: " and saying what was expected.
std::vector<std::int32_t> parse_node_list(const std::string& option, const std::string& list,
                                          const std::filesystem::path& dir);

// "1", "2", ... or "last" (0).
std::int64_t parse_output_number(const std::string& option, const std::string& text);

}  // namespace keldron::post
