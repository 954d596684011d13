// Meshes from Gmsh, through its C++ API: a .msh file (2.2 or 4.1, ASCII or binary) as it stands, or a
// .geo model that Gmsh meshes here. Built only when the Gmsh library is found.
#pragma once

#include <filesystem>
#include <optional>

#include "pre/mesh.hpp"

namespace keldron::pre {

struct GmshOptions {
  bool recombine = false;  // .geo: recombine the triangles into quadrilaterals
  double size_factor = 1.0;  // .geo: factor on every mesh size (Mesh.MeshSizeFactor)
  std::optional<std::filesystem::path> save;  // write the mesh there as well (.msh, any format Gmsh writes)
  double max_seconds = 600;  // the reading and meshing are stopped after this long (a .geo's loop may not end)
};

// Reads (or makes) the mesh. Failures, Gmsh's own errors among them, throw std::runtime_error
// naming the file and, where there is one, the physical group or model entity. A .geo is scanned
// first (pre/geo_scan.hpp), a .msh's counts are checked against the memory the process may use,
// Gmsh works in a child process stopped after max_seconds (pre/isolated.hpp), and a mesh whose
// matrix would have a row the program refuses is refused here.
Mesh read_gmsh(const std::filesystem::path& file, const GmshOptions& options = {});

}  // namespace keldron::pre
