// A project into a run folder: the data file (made by the mesh conversion of src/pre from a
// template written here), WORK.LST, and the files that name what the nodes became (groups.csv,
// wells.csv), the project as built and the scenario that owns the folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "model/project.hpp"

namespace keldron::model {

struct BuildOptions {
  std::filesystem::path dir;  // the run folder; empty: runs/SCENARIO beside the project
  std::string scenario;       // empty: the project's name
  bool force = false;         // build over a folder of another scenario
  bool quiet = false;         // no summary on standard output
  std::filesystem::path mesh_cache;  // meshes made before (pre::GmshOptions::cache); empty: none
};

struct WellNode {
  std::string name;
  double x = 0, y = 0;
  std::size_t node = 0;   // node number in the data file
  double distance = 0;    // from the given point to the node (0 when embedded in the mesh)
};

struct Built {
  std::filesystem::path dir;
  std::string scenario;
  std::string solver;
  std::size_t nodes = 0, elements = 0;
  std::vector<WellNode> wells;
};

// The solver a project runs with: its own, else amg where the build has it, else pcg.
std::string project_solver(const Project& p);

// Builds the folder. Errors of the project or its files throw ProjectError; a folder that belongs
// to another scenario throws FolderTaken (unless `force`).
struct FolderTaken : std::runtime_error {
  using std::runtime_error::runtime_error;
};
Built build(const Project& project, const BuildOptions& options);

}  // namespace keldron::model
