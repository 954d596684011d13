// The table of Gmsh's side of the meshes in the Gmsh module (libkeldron_gmsh.so), which
// pre/gmsh_mesh.cpp loads in the child process that reads or makes a mesh. Raise GMSH_MODULE_LAYOUT
// whenever the table or what its functions take changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/module.hpp"
#include "pre/gmsh_mesh.hpp"

namespace keldron::pre {

inline constexpr std::uint32_t GMSH_MODULE_LAYOUT = 2;

// What the module takes from the program: a folder of its own for Gmsh's scratch files, and the
// program's way of writing a number in a message.
struct GmshHost {
  std::filesystem::path scratch;
  std::string (*shortest)(double);
};

struct GmshModule {
  // The mesh of a .msh or .geo file; failures throw std::runtime_error naming the file.
  Mesh (*mesh)(const std::filesystem::path& file, const GmshOptions& options, const GmshHost& host);
};

}  // namespace keldron::pre

extern "C" const keldron::base::ModuleStamp keldron_gmsh_stamp;
extern "C" const keldron::pre::GmshModule* keldron_gmsh_module();
