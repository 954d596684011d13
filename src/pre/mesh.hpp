// A two-dimensional finite-element mesh as a mesh generator hands it over: nodes, linear
// triangles and quadrilaterals, and the named physical groups of the model. Independent of where
// the mesh came from, so that conversion and its tests need no mesh generator.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace keldron::pre {

struct Mesh {
  struct Element {
    std::array<std::size_t, 4> v{};  // node indices; a triangle uses the first three
    int corners = 3;
    std::size_t group = 0;  // the physical surface group it belongs to (index into groups)
  };
  struct Group {
    std::string name;
    int dim = 2;                     // 0 point, 1 curve, 2 surface
    std::vector<int> entities;       // the model entities of the group, for messages
    std::vector<std::size_t> nodes;  // points and curves: their node indices
  };
  std::vector<double> x, y;  // node coordinates
  std::vector<Element> elements;
  std::vector<Group> groups;
  // The mesh edges of each physical curve, by its name, as node index pairs: for what is given per
  // unit of a curve's length.
  std::map<std::string, std::vector<std::array<std::size_t, 2>>> curve_edges;
  std::vector<std::size_t> embedded;  // node indices of points embedded while meshing, in the order asked
};

// The mesh as bytes and back (it comes so from the process that meshed it); every field of Mesh
// travels, and unpack_mesh refuses bytes that end early or run on.
std::string pack_mesh(const Mesh& mesh);
Mesh unpack_mesh(const std::string& bytes);

// A matrix row holds a node and every node it shares an element with: the program refuses a mesh
// with a row of more than this many terms (stop code 0).
constexpr std::size_t MAX_ROW_TERMS = 300;
// Throws std::runtime_error naming `file`, the node (from 1, as generated), its coordinates and its
// number of terms, when a row of the mesh would hold more than MAX_ROW_TERMS.
void check_row_terms(const Mesh& mesh, const std::string& file);

}  // namespace keldron::pre
