// Structured test meshes and complete data files on them, for the benchmarks, the tests and the
// examples: a rectangle of nx x ny nodes cut into quadrilaterals (or each cell into two triangles
// along the same diagonal the structure and the assembly use), optionally graded, with blocks of
// inactive elements, fixed-head sides, a well, and the control records of any problem type.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/model.hpp"

namespace keldron::bench {

// A block of cells (1-based cell column i, cell row j, both ends included) whose elements are
// inactive (MAT 0).
struct CellBlock {
  std::int32_t i0 = 1, i1 = 1, j0 = 1, j1 = 1;
};

struct MeshOptions {
  std::int32_t nx = 11, ny = 11;    // nodes per row and per column (at least 2 each)
  bool triangles = false;           // two triangles (N1,N2,N3), (N1,N3,N4) per cell instead of a quad
  double dx = 10.0, dy = 10.0;      // first spacing in x and in y
  double grade_x = 1.0, grade_y = 1.0;  // ratio of each spacing to the one before it
  std::vector<CellBlock> inactive;  // cells whose elements get MAT 0
  std::int32_t inactive_every = 0;  // > 0: also every n-th element is inactive
  // Heterogeneity: the cells in square blocks of `block` x `block` cells, each block one of
  // `materials` materials drawn at random (seeded, the same on every machine).
  std::int32_t materials = 1, block = 0;
  std::uint32_t seed = 1;
};

// Node n = (j-1)*nx + i for node column i and row j; elements cell by cell, row by row.
struct Mesh {
  std::int32_t nx = 0, ny = 0, NUMNP = 0, NUMEL = 0;
  std::vector<double> x, y;                         // NUMNP coordinates, node n at index n-1
  std::vector<std::array<std::int32_t, 4>> ix;      // corners, counter-clockwise; IX4 = IX3 for a triangle
  std::vector<std::int32_t> mat;                    // material 1..materials, 0 inactive
  std::int32_t materials = 1;
  std::int32_t node(std::int32_t i, std::int32_t j) const { return (j - 1) * nx + i; }
};

// Throws std::invalid_argument for sizes that give no mesh or more than 2^31 - 1 nodes/elements.
Mesh make_mesh(const MeshOptions& o);

// The physics and the run of a generated case.
struct CaseOptions {
  std::string title = "KELDRON-MESHGEN STRUCTURED MESH";
  std::int32_t IPROB = -1;  // -1 steady; 2 transient; 0, 1, -2 the combined stages
  std::int32_t IAQF = 0;    // 0 confined, 1 unconfined
  std::int32_t MAXIT = 0;   // steady/pass iteration limit (0: one solution per pass)
  std::int32_t ISAVE = 1;   // >= 1: back-ups in memory
  std::int32_t NPRINT = 0;  // print interval in steps (0: the default 3)
  std::int32_t IVELO = 0;   // > 0: element velocity table
  std::int32_t IMESH = 0;   // 1: mesh check only
  double TBEL = 0.0;
  double RELAX = 0.0;
  // fixed heads (KODE 1) on the sides; a corner node takes the left/right value first
  std::optional<double> left = 110.0, right = 100.0, bottom, top;
  double head0 = 105.0;     // starting head of the free nodes
  double well_q = 0.0;      // nodal discharge at the centre node (0: no well)
  double thickness = 0.0;   // aquifer thickness (0: 20 confined, 150 unconfined)
  double ground = 0.0;      // ground level BL (0: the thickness)
  double permeability = 1.0e-3;  // of material 1
  double contrast = 1.0;         // permeability of the last material over that of the first, the
                                 // others evenly between them on a log scale
  double storage = 1.0e-4;
  // time control
  double DT0 = 1.0, DTMAX = 10.0, TMULT = 1.5, TEND = 10.0, ERRMIN = 1.0e-3, RINF0 = 0.0;
  double SOLTOL = 1.0e-8;
  std::vector<double> print_times;
};

// The control values the data file sets, with the defaults of the readers applied (LD, NTP, ...),
// for sizing in-memory runs and for the storage positions of the case.
base::Control control_for(const Mesh& mesh, const CaseOptions& c);

// Writes the whole data file (title to the new boundary condition group) in fixed columns.
void write_data_file(std::ostream& out, const Mesh& mesh, const CaseOptions& c);
// WORK.LST: the four work-file names and, when the case needs more than the built-in work sizes,
// records 12 and 13 with the sizes to request.
std::string work_list(const Mesh& mesh, const CaseOptions& c);
// Writes `data_name` and WORK.LST into the directory (created when missing).
void write_case(const std::string& dir, const std::string& data_name, const Mesh& mesh,
                const CaseOptions& c);

// Fills a run with the mesh as the element reader would (counts, IX, MAT, EPAR, INFN), ready for
// COLHT/ADRSK.
void load_elements(base::Run& run, const Mesh& mesh);
// Once allocate_final has run: the node values of the data file (X, Y, KODE, NOBU, HEAD, H, Q, QL,
// BL), without the node reader's fixing of nodes that only inactive elements use.
void load_nodes(base::Run& run, const Mesh& mesh, const CaseOptions& c);

// A real value in an `E10.3`/`F10.0` field: always with a decimal point (so that the implied-
// decimal rule never applies), as close to the value as 10 columns allow.
std::string real_field(double v, int width = 10);

}  // namespace keldron::bench
