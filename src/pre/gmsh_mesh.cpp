#include "pre/gmsh_mesh.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/console.hpp"
#include "base/memory.hpp"
#include "base/module.hpp"
#include "base/scratch.hpp"
#include "pre/geo_scan.hpp"
#include "pre/gmsh_module.hpp"
#include "pre/isolated.hpp"

namespace keldron::pre {

namespace {

// A .msh declares its counts before its records: a count no memory can hold is refused before
// Gmsh allocates for it. Gmsh keeps some hundred bytes a node and an element.
void check_msh_counts(const std::filesystem::path& path) {
  constexpr double BYTES_PER_ITEM = 200.0;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  bool binary = false, four = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "$MeshFormat") {
      double version = 0;
      int type = 0;
      std::getline(in, line);
      std::istringstream(line) >> version >> type;
      binary = type == 1;
      four = version >= 4.0;
      continue;
    }
    if (line != "$Nodes" && line != "$Elements") continue;
    const std::string block = line;
    double count = 0;
    if (binary && four) {
      std::uint64_t head[2] = {0, 0};  // entity blocks, then the count
      in.read(reinterpret_cast<char*>(head), sizeof head);
      count = static_cast<double>(head[1]);
    } else {
      std::getline(in, line);
      std::istringstream words(line);
      double first = 0;
      words >> first;
      if (four) words >> count;
      else count = first;
    }
    base::check_memory(BYTES_PER_ITEM * count, path.string() + ", " + block + ": a count of " +
                                                   std::to_string(static_cast<long long>(count)));
    if (block == "$Elements") return;
  }
}

}  // namespace

Mesh read_gmsh(const std::filesystem::path& path, const GmshOptions& options) {
  const std::string file = path.string();
  if (!std::filesystem::is_regular_file(path)) throw std::runtime_error(file + ": no such file");
  if (!(options.size_factor > 0.0) || !std::isfinite(options.size_factor))
    throw std::runtime_error(file + ": a size factor of " + std::to_string(options.size_factor) +
                             "; a factor above 0 is expected");
  if (!(options.max_seconds > 0.0))
    throw std::runtime_error(file + ": a time limit above 0 seconds is expected");
  if (path.extension() == ".geo")
    scan_geo(path);
  else
    check_msh_counts(path);
  const std::string bytes = run_isolated(
      [&] {
        // Loaded here, in the child: the process that asked for the mesh never maps Gmsh.
        std::string why;
        const base::ModuleSpec spec{"libkeldron_gmsh.so", "keldron_gmsh_stamp", "keldron_gmsh_module",
                                    GMSH_MODULE_LAYOUT,   sizeof(GmshModule),   KELDRON_GMSH_MODULE,
                                    KELDRON_BUILD_TREE};
        const auto* gmsh = base::module_table<GmshModule>(spec, why);
        if (gmsh == nullptr) throw std::runtime_error(file + ": Gmsh cannot be loaded: " + why);
        const base::ScratchDir scratch("keldron-geo");
        const GmshHost host{scratch.path(), base::shortest};
        return pack_mesh(gmsh->mesh(path, options, host));
      },
      options.max_seconds, file);
  Mesh mesh = unpack_mesh(bytes);
  check_row_terms(mesh, file);
  return mesh;
}

}  // namespace keldron::pre
