// Small meshes and runs set up by hand for the matrix and flow tests: a grid builder, the counts,
// element arrays and structure of a run over a mesh, materials at full thickness, print file and
// console in memory, and the comparisons these tests share.
#pragma once

#include <array>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/model.hpp"

namespace keldron::test {

struct Mesh {
  std::vector<std::array<double, 2>> xy;
  std::vector<std::array<int, 4>> ix;
  std::vector<int> mat;
};

// nx x ny nodes row by row, spacing 1; quadrilaterals of material 1. With `rng`, corners moved by
// up to `jitter`, materials 1 or 2 at random, and a `split_share` of the cells as pairs of triangles.
Mesh grid(int nx, int ny, double jitter = 0.0, std::mt19937* rng = nullptr, double split_share = 0.0);

// Counts and element arrays of the mesh (NUMNP = its nodes + `extra_nodes` without elements,
// NUMMAT 2, NMAT1 3, LD 2, back-ups in memory), the structure of the element scan, the final
// partition and the coordinates.
void set_up_mesh(base::Run& r, const Mesh& g, int extra_nodes = 0);

// IPOINT, ICOL and NWK as the element-by-node scan defines them.
void scan_structure(base::Run& r);

// Materials 1 to 3 at full thickness: one layer of `thickness` with transmissibility T and storage S.
void set_materials(base::Run& r, const std::array<double, 3>& T, const std::array<double, 3>& S, double thickness);

// Print file and console in memory; the console has nothing to read.
void capture_print_and_console(base::Run& r, std::string& prn, std::string& con, const std::string& prn_name = "memory",
                               const std::string& con_in_name = "console", const std::string& con_out_name = "memory");

// The run of the solver and iteration tests: set_up_mesh, SOLTOL 1E-8, materials 1 and 2 with T 4
// and 0.5, S 0.2 and 0.05 over a thickness of 1000 (material 3: T 1, S 0.1), print file and console
// in memory.
void build_solver_run(base::Run& r, const Mesh& g, int extra_nodes, std::string& prn, std::string& con);

// The console form of a progress line: an empty record, the line in 80 columns, an empty record.
std::string msgout(std::string line);

// Bitwise equality of two arrays (so that -0 and +0 differ too).
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// A fresh directory /tmp/<prefix>XXXXXX.
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace keldron::test
