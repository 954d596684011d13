// Meshes from Gmsh, through its C++ API: a .msh file (2.2 or 4.1, ASCII or binary) as it stands, or a
// .geo model that Gmsh meshes here. Built only when the Gmsh library is found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pre/mesh.hpp"

namespace keldron::pre {

struct GmshOptions {
  bool recombine = false;  // .geo: recombine the triangles into quadrilaterals
  double size_factor = 1.0;  // .geo: factor on every mesh size (Mesh.MeshSizeFactor)
  std::optional<std::filesystem::path> save;  // write the mesh there as well (.msh, any format Gmsh writes)
  // A folder of meshes made before: a .geo model of the same files (the model and every file it
  // includes or merges, byte for byte) and the same options is taken from there without Gmsh, and a
  // new mesh is put there. Not with `save`, which asks Gmsh to write; a .msh is always read anew.
  std::optional<std::filesystem::path> cache;
  double max_seconds = 600;  // the reading and meshing are stopped after this long (a .geo's loop may not end)
  // .geo meshed here: points put into the surface under them before meshing, so that each becomes a
  // node (a well given by its coordinates). `name` is for messages; `size` the mesh size there (0: the
  // sizes around it decide).
  struct Point {
    std::string name;
    double x = 0, y = 0, size = 0;
  };
  std::vector<Point> embed;
};

// Reads (or makes) the mesh. Failures, Gmsh's own errors among them, throw std::runtime_error
// naming the file and, where there is one, the physical group or model entity. A .geo is scanned
// first (pre/geo_scan.hpp), a .msh's counts are checked against the memory the process may use,
// Gmsh works in a child process stopped after max_seconds (pre/isolated.hpp), and a mesh whose
// matrix would have a row the program refuses is refused here.
// With points to embed, `Mesh::embedded` holds their nodes when the mesh was made here, and stays
// empty when the file brought its own mesh (the caller then takes the nearest nodes).
Mesh read_gmsh(const std::filesystem::path& file, const GmshOptions& options = {});

}  // namespace keldron::pre
