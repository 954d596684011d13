/*
 * Turns the physical groups of a mesh into lists of data file node numbers and writes such lists
 * as CSV rows. The lists of mesh_groups have the form write_groups_csv takes, which builds the
 * whole text in memory before write_file_atomic sees it. The target's name is touched only by the
 * final rename.
 */
#include "pre/groups.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace keldron::pre {

const char* group_kind(int dim) { return dim == 2 ? "zone" : dim == 1 ? "boundary" : "point"; }

std::vector<NodeGroup> mesh_groups(const Mesh& mesh, const std::vector<std::size_t>& number) {
  std::vector<NodeGroup> out(mesh.groups.size());
  for (std::size_t g = 0; g < mesh.groups.size(); ++g) {
    out[g].name = mesh.groups[g].name;
    out[g].kind = group_kind(mesh.groups[g].dim);
    for (std::size_t i : mesh.groups[g].nodes)
      if (number[i]) out[g].nodes.push_back(number[i]);
  }
  // Surface nodes come from element corners; e.group indexes mesh.groups, so out must keep that
  // order.
  for (const Mesh::Element& e : mesh.elements)
    for (int j = 0; j < e.corners; ++j) out[e.group].nodes.push_back(number[e.v[static_cast<std::size_t>(j)]]);
  // Neighbouring elements share corners: 1 2 3 and 2 3 4 are collected as 1 2 3 2 3 4. unique
  // drops only adjacent repeats, so the sort must come first to leave 1 2 3 4.
  for (NodeGroup& g : out) {
    std::sort(g.nodes.begin(), g.nodes.end());
    g.nodes.erase(std::unique(g.nodes.begin(), g.nodes.end()), g.nodes.end());
  }
  return out;
}

void write_file_atomic(const std::filesystem::path& file, const std::string& text) {
  // The process number keeps two processes writing the same file off each other's temporary.
  const std::filesystem::path tmp = file.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    // Buffered bytes go out now, so that a full disk shows in the stream's state before the
    // rename.
    f.flush();
    if (!f) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw std::runtime_error(file.string() + ": cannot write it");
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error(file.string() + ": cannot write it (" + ec.message() + ")");
  }
}

// A name with a comma, a quote or a line end goes in quotes, its quotes doubled, as CSV readers expect.
std::string csv_field(const std::string& v) {
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string q = "\"";
  // For example, a"b becomes "a""b".
  for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

void write_groups_csv(const std::filesystem::path& file, const std::vector<NodeGroup>& groups) {
  std::string text = "group,kind,node\n";
  for (const NodeGroup& g : groups)
    for (std::size_t n : g.nodes) text += csv_field(g.name) + "," + g.kind + "," + std::to_string(n) + "\n";
  write_file_atomic(file, text);
}

}  // namespace keldron::pre
