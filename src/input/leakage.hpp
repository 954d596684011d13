// The files beside the data file that options name: the head-dependent boundaries (--leakage) and
// the node groups of the group budget (--groups), both read with the one table reader.
#pragma once

#include <string>

#include "base/model.hpp"

namespace keldron::input {

inline constexpr std::int32_t LEAKY = -1;  // the row's node field named an element ("element:E")

// Reads run.opt.leakage_file into run.leakage, every row checked against the model read: nodes and
// elements, the codes of the nodes, the head functions. A cover's element gives one term per
// corner with its leakance in C, to be weighed by the corner's share of the element's area.
void read_leakage(base::Run& run);
// Refuses a row at a node whose code holds its head; `when` says at which reading the code came.
void check_leakage_codes(const base::Run& run, const std::string& when);
// Reads run.opt.groups_file into run.node_groups (groups in order of appearance).
void read_node_groups(base::Run& run);

}  // namespace keldron::input
