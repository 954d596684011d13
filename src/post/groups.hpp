// The named groups of nodes of a run folder, so that a person asks for "River" or "P1" instead of
// node numbers.
//
// groups.csv: header `group,kind,node`, one row per node of a group; a group's rows need not be
// together, its nodes keep the file's order. wells.csv: header `well,node,x,y,distance` (the given
// point of a well and how far the node it became lies from it). Extra columns are ignored, so that
// the files may grow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keldron::post {

inline constexpr const char* GROUPS_FILE = "groups.csv";
inline constexpr const char* WELLS_FILE = "wells.csv";

struct NodeGroup {
  std::string name;
  std::string kind;                  // zone, boundary, well, point
  std::vector<std::int32_t> nodes;   // in file order
};

struct Well {
  std::string name;
  std::int32_t node = 0;
  double x = 0, y = 0, distance = 0;
};

// Groups in order of first appearance; faults throw with the file, line and column.
std::vector<NodeGroup> read_groups(const std::string& path);
std::vector<Well> read_wells(const std::string& path);

// The nodes of `name` in the folder `dir`: a group of groups.csv, else a well of wells.csv (its one
// node); nothing when neither file names it (a missing file names nothing).
std::optional<std::vector<std::int32_t>> named_nodes(const std::filesystem::path& dir, const std::string& name);

// The names the folder offers, groups then wells not already among them, for a message.
std::vector<std::string> group_names(const std::filesystem::path& dir);

}  // namespace keldron::post
