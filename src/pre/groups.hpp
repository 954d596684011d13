// The named groups of a model's nodes (groups.csv): every tool that takes node numbers takes these
// names instead, so that nobody needs to know what number a well or a river became.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "pre/mesh.hpp"

namespace keldron::pre {

struct NodeGroup {
  std::string name;
  std::string kind;                 // zone, boundary, well or point
  std::vector<std::size_t> nodes;   // node numbers of the data file, ascending, no repeats
};

// The groups of a mesh under a node numbering (`number[i]`: the number of mesh node i, 0 when it
// is no node of the data file): a surface's group holds the nodes of its elements.
std::vector<NodeGroup> mesh_groups(const Mesh& mesh, const std::vector<std::size_t>& number);

// The kind a physical group of dimension `dim` has in groups.csv when nothing else is said of it.
const char* group_kind(int dim);

// Writes groups.csv (header group,kind,node; one row per node) through a temporary file renamed
// into place; a failure throws std::runtime_error naming the file.
void write_groups_csv(const std::filesystem::path& file, const std::vector<NodeGroup>& groups);

// A CSV field: quoted when it holds a comma, a quote or a line end.
std::string csv_field(const std::string& v);

// Writes `text` to `file` through a temporary name in the same folder, renamed into place, so that
// an interrupted tool leaves either the old file or the whole new one.
void write_file_atomic(const std::filesystem::path& file, const std::string& text);

}  // namespace keldron::pre
