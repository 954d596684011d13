/*
 * Builds a rectangular finite-element mesh and passes it on, with the physics of a case, either as
 * fixed-column text or as the arrays of a run in memory. Both routes take node values and ground
 * level from the same helpers, so a file and an in-memory run describe one problem. The control
 * values also decide how much work storage WORK.LST asks for. In memory the elements are loaded
 * first, the nodes once their arrays exist.
 */
#include "mesh.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "run/program.hpp"

namespace keldron::bench {

namespace {

constexpr std::int64_t INT32_LIMIT = std::numeric_limits<std::int32_t>::max();

// The width is a minimum: 123456 in 5 columns comes out as 6 characters and shifts the rest of the
// record, so values must fit their field.
std::string int_field(std::int64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%*lld", width, static_cast<long long>(v));
  return buf;
}

std::string blank_field(int width) { return std::string(static_cast<std::size_t>(width), ' '); }

// Coordinates along one axis: n nodes, first spacing h, each next spacing `grade` times the last.
std::vector<double> axis(std::int32_t n, double h, double grade) {
  std::vector<double> c(static_cast<std::size_t>(n));
  // With n = 4, h = 10 and grade = 2 this gives 0, 10, 30, 70.
  double pos = 0.0, step = h;
  for (std::int32_t k = 0; k < n; ++k) {
    c[static_cast<std::size_t>(k)] = pos;
    pos += step;
    step *= grade;
  }
  return c;
}

bool in_block(const CellBlock& b, std::int32_t i, std::int32_t j) {
  return i >= b.i0 && i <= b.i1 && j >= b.j0 && j <= b.j1;
}

double thickness_of(const CaseOptions& c) {
  if (c.thickness > 0.0) return c.thickness;
  return c.IAQF == 1 ? 150.0 : 20.0;
}
double ground_of(const CaseOptions& c) { return c.ground > 0.0 ? c.ground : thickness_of(c); }

struct NodeValues {
  std::int32_t KODE = 0;
  double HEAD = 0.0, Q = 0.0;
};

NodeValues node_values(const Mesh& mesh, const CaseOptions& c, std::int32_t i, std::int32_t j) {
  NodeValues v;
  v.HEAD = c.head0;
  // The array order is the priority, since the loop stops at the first side that has a value: with
  // left = 110 and bottom = 90, node (1,1) gets 110. An empty side is passed over, so bottom or
  // top can then still fix the corner.
  const std::optional<double>* sides[] = {i == 1 ? &c.left : nullptr, i == mesh.nx ? &c.right : nullptr,
                                          j == 1 ? &c.bottom : nullptr, j == mesh.ny ? &c.top : nullptr};
  for (const auto* s : sides)
    if (s != nullptr && s->has_value()) {
      v.KODE = 1;
      v.HEAD = **s;
      break;
    }
  // Integer division picks the centre: column 6 of 11, column 5 of 10. A centre node with a fixed
  // head gets no well, as can happen when nx is 2 and the centre lies on the left side.
  if (c.well_q != 0.0 && v.KODE == 0 && i == (mesh.nx + 1) / 2 && j == (mesh.ny + 1) / 2) v.Q = c.well_q;
  return v;
}

// Upper bound of the stored terms: a structured node couples with at most six others through the
// cells around it (the diagonals all run the same way), plus its diagonal.
std::int64_t nwk_bound(const Mesh& mesh) { return 7LL * mesh.NUMNP; }

}  // namespace

// Looks for a text that reads back exactly, and settles for the nearest one when no exact text
// fits: in ten columns 110 becomes 110.0, 1e-8 becomes 1.e-08, and 1/3 becomes 0.33333333, which
// leaves no blank. A NaN or infinity is refused, and so is a value that no form can fit.
std::string real_field(double v, int width) {
  if (!std::isfinite(v)) throw std::invalid_argument("a data field cannot hold " + std::to_string(v));
  auto with_point = [](const std::string& s) {
    if (s.find('.') != std::string::npos) return s;
    const auto e = s.find_first_of("eE");
    return e == std::string::npos ? s + "." : s.substr(0, e) + "." + s.substr(e);
  };
  // Needs s no longer than width, as the unsigned subtraction would wrap; both uses below check
  // the length first.
  auto padded = [width](const std::string& s) { return std::string(static_cast<std::size_t>(width) - s.size(), ' ') + s; };
  char buf[64];
  // The shortest text that reads back as the same double, fixed notation first; one column is
  // kept blank when it can be, so that the fields of a record stay readable.
  for (int room : {width - 1, width}) {
    for (const char* form : {"%.*f", "%.*g"}) {
      // Index 3 is the conversion letter here. %g starts at 1 because it treats precision 0 as 1.
      for (int p = form[3] == 'f' ? 0 : 1; p <= 17; ++p) {
        std::snprintf(buf, sizeof buf, form, p, v);
        if (std::strtod(buf, nullptr) != v) continue;
        std::string s = with_point(buf);
        if (s.back() == '.' && static_cast<int>(s.size()) < width - 1) s += '0';
        if (static_cast<int>(s.size()) <= room) return padded(s);
        break;
      }
    }
  }
  // Otherwise the closest of the fixed and scientific forms that fit.
  std::string best;
  double best_error = INFINITY;
  for (int p = 1; p <= 17; ++p) {
    for (const char* form : {"%.*f", "%#.*E"}) {
      // In the scientific form index 3 is the star, so p counts significant digits there and
      // decimals in the fixed form.
      std::snprintf(buf, sizeof buf, form, form[3] == 'f' ? p : p - 1, v);
      const std::string s = with_point(buf);
      if (static_cast<int>(s.size()) > width) continue;
      const double error = std::fabs(std::strtod(s.c_str(), nullptr) - v);
      if (error < best_error) best = s, best_error = error;
    }
  }
  if (best.empty()) throw std::invalid_argument("value " + std::to_string(v) + " does not fit a field");
  return padded(best);
}

Mesh make_mesh(const MeshOptions& o) {
  if (o.nx < 2 || o.ny < 2) throw std::invalid_argument("a mesh needs at least 2 x 2 nodes");
  // Written as !(v > 0) so that a NaN is rejected too.
  if (!(o.dx > 0.0) || !(o.dy > 0.0) || !(o.grade_x > 0.0) || !(o.grade_y > 0.0))
    throw std::invalid_argument("spacings and grading ratios must be positive");
  // The products are formed in 64 bits, so the limit test sees the true count before it is
  // narrowed: 50000 x 50000 nodes make 2.5e9 and are refused.
  const std::int64_t nn = std::int64_t(o.nx) * o.ny;
  const std::int64_t ne = std::int64_t(o.nx - 1) * (o.ny - 1) * (o.triangles ? 2 : 1);
  if (nn > INT32_LIMIT || ne > INT32_LIMIT)
    throw std::invalid_argument("the mesh has more nodes or elements than a 4-byte integer counts");
  Mesh m;
  m.nx = o.nx;
  m.ny = o.ny;
  m.NUMNP = static_cast<std::int32_t>(nn);
  m.NUMEL = static_cast<std::int32_t>(ne);
  const auto xs = axis(o.nx, o.dx, o.grade_x), ys = axis(o.ny, o.dy, o.grade_y);
  m.x.reserve(static_cast<std::size_t>(nn));
  m.y.reserve(static_cast<std::size_t>(nn));
  // x runs fastest, which puts node n at index n - 1 as Mesh::node numbers it; the writers and
  // loaders rely on this order.
  for (std::int32_t j = 1; j <= o.ny; ++j)
    for (std::int32_t i = 1; i <= o.nx; ++i) {
      m.x.push_back(xs[static_cast<std::size_t>(i - 1)]);
      m.y.push_back(ys[static_cast<std::size_t>(j - 1)]);
    }
  if (o.materials < 1) throw std::invalid_argument("at least one material");
  m.materials = o.materials;
  // A small linear congruential generator: the same blocks from the same seed everywhere.
  std::uint64_t state = o.seed;
  // Without a block size, one block covers the whole mesh. The number of blocks rounds up: 10
  // cells in blocks of 4 give (11 - 2) / 4 + 1 = 3, the last one narrower.
  const std::int32_t bw = o.block > 0 ? o.block : std::max(o.nx, o.ny);
  const std::int32_t bx = (o.nx - 2) / bw + 1, by = (o.ny - 2) / bw + 1;
  std::vector<std::int32_t> block_mat(static_cast<std::size_t>(bx) * by, 1);
  if (o.materials > 1)
    for (auto& b : block_mat) {
      // Unsigned overflow wraps by definition, and the upper bits are used because the low bits of
      // such a generator repeat after short periods. Each block takes one draw, row by row.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      b = 1 + static_cast<std::int32_t>((state >> 33) % static_cast<std::uint64_t>(o.materials));
    }
  m.ix.reserve(static_cast<std::size_t>(ne));
  m.mat.reserve(static_cast<std::size_t>(ne));
  for (std::int32_t j = 1; j < o.ny; ++j)
    for (std::int32_t i = 1; i < o.nx; ++i) {
      const std::int32_t n1 = m.node(i, j), n2 = m.node(i + 1, j), n3 = m.node(i + 1, j + 1),
                         n4 = m.node(i, j + 1);
      const bool off = std::any_of(o.inactive.begin(), o.inactive.end(),
                                   [&](const CellBlock& b) { return in_block(b, i, j); });
      auto add = [&](std::array<std::int32_t, 4> corners) {
        m.ix.push_back(corners);
        // The corners are already stored, so size() is the 1-based number of this element: a
        // setting of 5 turns off elements 5, 10 and so on. Triangles count singly, so half a cell
        // can be inactive.
        const bool every = o.inactive_every > 0 && (m.ix.size() % static_cast<std::size_t>(o.inactive_every)) == 0;
        // Cell (6,5) with blocks of 4 and bx = 3 reads index (4 / 4) * 3 + 5 / 4 = 4.
        m.mat.push_back(off || every ? 0 : block_mat[static_cast<std::size_t>((j - 1) / bw) * bx + (i - 1) / bw]);
      };
      if (o.triangles) {
        // Repeating the third corner marks a triangle; write_data_file tests for it and leaves the
        // field blank. Both halves share the diagonal n1-n3.
        add({n1, n2, n3, n3});
        add({n1, n3, n4, n4});
      } else {
        add({n1, n2, n3, n4});
      }
    }
  return m;
}

// Holds the values as they stand after reading, while write_data_file writes some options raw:
// NPRINT 0 is 3 here but 0 in the file, and a negative SOLTOL keeps its sign only there.
base::Control control_for(const Mesh& mesh, const CaseOptions& c) {
  base::Control k;
  k.NUMNP = mesh.NUMNP;
  k.NUMEL = mesh.NUMEL;
  k.MAXIT = c.MAXIT;
  k.NUMMAT = mesh.materials;
  k.NMAT1 = mesh.materials + 1;
  k.LD = 1 + 2;  // one layer, read as 1: raised by 2
  k.MAXREC = 4;
  k.IVELO = c.IVELO;
  k.IMESH = c.IMESH;
  k.TBEL = c.TBEL;
  k.IFILE9 = 1;
  k.NPRINT = c.NPRINT > 0 ? c.NPRINT : 3;
  k.ISAVE = c.ISAVE;
  k.RELAX = c.RELAX;
  k.NVN = k.NFP = k.NDQ = k.NQP = k.NIF = k.NIP = 1;
  k.IPROB = c.IPROB;
  k.IAQF = c.IAQF;
  k.NT = static_cast<std::int32_t>(c.print_times.size());
  // At least 1 even with no print times, like the counts set to 1 above although the file gives
  // them as 0.
  k.NTP = std::max(1, k.NT);
  k.DT0 = c.DT0;
  k.DTMAX = c.DTMAX;
  k.TMULT = c.TMULT;
  k.TEND = c.TEND;
  k.ERRMIN = c.ERRMIN;
  k.RINF0 = c.RINF0;
  k.SOLTOL = c.SOLTOL == 0.0 ? 1.0e-8 : std::fabs(c.SOLTOL);
  return k;
}

void write_data_file(std::ostream& out, const Mesh& mesh, const CaseOptions& c) {
  const base::Control k = control_for(mesh, c);
  std::string title = c.title.substr(0, 80);
  title.resize(80, ' ');
  out << title << '\n';
  // (2I10,2I5,I10,4I5,F10.0)
  out << int_field(k.NUMNP, 10) << int_field(k.NUMEL, 10) << int_field(k.MAXIT, 5) << int_field(0, 5)
      << int_field(k.NUMMAT, 10) << int_field(1, 5) << int_field(0, 5) << int_field(k.IVELO, 5)
      << int_field(k.IMESH, 5) << real_field(k.TBEL) << '\n';
  // (4I5,I2,I3,F10.0,I5)
  out << int_field(k.IFILE9, 5) << int_field(c.NPRINT, 5) << int_field(k.ISAVE, 5) << int_field(0, 5)
      << int_field(0, 2) << int_field(0, 3) << real_field(k.RELAX) << int_field(0, 5) << '\n';
  // (16I5): IVHEAD NVN NFP IINF IPROB IAQF NT IFREEN IFREEE IVQ NDQ NQP NIF NIP
  const std::int32_t rec4[14] = {0, 0, 0, 0, k.IPROB, k.IAQF, k.NT, 0, 0, 0, 0, 0, 0, 0};
  for (auto v : rec4) out << int_field(v, 5);
  out << '\n';

  // Elements, (6I10,E10.3,I5); a triangle's fourth corner is left blank.
  std::string line;
  for (std::int32_t e = 1; e <= mesh.NUMEL; ++e) {
    const auto& ix = mesh.ix[static_cast<std::size_t>(e - 1)];
    line = int_field(e, 10);
    line += int_field(ix[0], 10);
    line += int_field(ix[1], 10);
    line += int_field(ix[2], 10);
    line += ix[3] == ix[2] ? blank_field(10) : int_field(ix[3], 10);
    line += int_field(mesh.mat[static_cast<std::size_t>(e - 1)], 10);
    line += real_field(1.0);
    line += int_field(1, 5);
    out << line << '\n';
  }

  // Time control (7F10.0) and the print-out times, seven to a record.
  for (double v : {k.DT0, k.DTMAX, k.TMULT, k.TEND, k.ERRMIN, k.RINF0, c.SOLTOL}) out << real_field(v);
  out << '\n';
  // Nine times make records of seven and two; with none, no record is written.
  for (std::size_t t = 0; t < c.print_times.size(); ++t) {
    out << real_field(c.print_times[t]);
    if (t % 7 == 6 || t + 1 == c.print_times.size()) out << '\n';
  }

  // One material of one layer: (16I5) layer count, then (width, permeability) and (width, storage)
  // pairs with (8E10.3), the first pair of each set standing for the base.
  const double T = thickness_of(c);
  // With several materials: the layer counts sixteen to a record, then each material's pairs.
  for (std::int32_t mat = 1; mat <= mesh.materials; ++mat)
    out << int_field(1, 5) << (mat % 16 == 0 || mat == mesh.materials ? "\n" : "");
  for (std::int32_t mat = 1; mat <= mesh.materials; ++mat) {
    // f runs from 0 to 1: three materials with contrast 100 get 1, 10 and 100 times the base
    // permeability. A single material would divide by zero, hence the separate case.
    const double f = mesh.materials > 1 ? double(mat - 1) / (mesh.materials - 1) : 0.0;
    const double K = c.permeability * std::pow(c.contrast, f);
    out << real_field(0.0) << real_field(0.0) << real_field(T) << real_field(K) << '\n';
    out << real_field(0.0) << real_field(0.0) << real_field(T) << real_field(c.storage) << '\n';
  }

  // Nodes, (I10,2I5,6E10.3): N KODE NOBU X Y HEAD Q QL BL.
  const std::string bl = real_field(ground_of(c)), zero = real_field(0.0);
  for (std::int32_t j = 1; j <= mesh.ny; ++j)
    for (std::int32_t i = 1; i <= mesh.nx; ++i) {
      const std::int32_t n = mesh.node(i, j);
      const NodeValues v = node_values(mesh, c, i, j);
      line = int_field(n, 10);
      line += int_field(v.KODE, 5);
      line += int_field(0, 5);
      line += real_field(mesh.x[static_cast<std::size_t>(n - 1)]);
      line += real_field(mesh.y[static_cast<std::size_t>(n - 1)]);
      line += real_field(v.HEAD);
      line += v.Q != 0.0 ? real_field(v.Q) : zero;
      line += zero;
      line += bl;
      out << line << '\n';
    }

  // A run that starts with a steady state and goes on transient reads a new boundary condition
  // group after it: none here.
  if (k.IPROB == 0 || k.IPROB == -2) out << int_field(0, 5) << '\n';
}

std::string work_list(const Mesh& mesh, const CaseOptions& c) {
  std::string s = "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n";
  // The bound of seven terms per node is used instead of the true count, so no matrix structure
  // has to be built first; 121 nodes give 847.
  const run::StoragePositions p = run::final_positions(control_for(mesh, c), nwk_bound(mesh));
  // The structure stages need 3 x NUMEL reals before the final layout exists.
  const std::int64_t bd = std::max<std::int64_t>(p.BD - 1, 3LL * mesh.NUMEL), ib = p.IB - 1;
  // Both sizes are written when either one exceeds its minimum, since they are told apart by
  // position; the smaller one is then raised to its minimum.
  if (bd > run::BD_MINIMUM || ib > run::IB_MINIMUM) {
    if (bd > INT32_LIMIT || ib > INT32_LIMIT)
      throw std::invalid_argument("the case needs work arrays larger than WORK.LST can request");
    // The names fill records 1 to 4, so seven empty ones bring the sizes to 12 and 13.
    for (int r = 5; r <= 11; ++r) s += "\n";
    s += std::to_string(std::max<std::int64_t>(bd, run::BD_MINIMUM)) + "\n";
    s += std::to_string(std::max<std::int64_t>(ib, run::IB_MINIMUM)) + "\n";
  }
  return s;
}

// Existing files of the same names are replaced. An oversized case throws from work_list only
// after the data file has been written.
void write_case(const std::string& dir, const std::string& data_name, const Mesh& mesh,
                const CaseOptions& c) {
  std::filesystem::create_directories(dir);
  const auto base = std::filesystem::path(dir);
  {
    std::ofstream f(base / data_name, std::ios::binary);
    if (!f) throw std::runtime_error("cannot create " + (base / data_name).string());
    write_data_file(f, mesh, c);
    if (!f) throw std::runtime_error("cannot write " + (base / data_name).string());
  }
  std::ofstream w(base / "WORK.LST", std::ios::binary);
  w << work_list(mesh, c);
  if (!w) throw std::runtime_error("cannot write " + (base / "WORK.LST").string());
}

// The counts must be in run.ctl before the allocation, which receives nothing but the run.
void load_elements(base::Run& run, const Mesh& mesh) {
  run.ctl.NUMNP = mesh.NUMNP;
  run.ctl.NUMEL = mesh.NUMEL;
  base::allocate_elements(run);
  for (std::int32_t e = 1; e <= mesh.NUMEL; ++e) {
    const auto& ix = mesh.ix[static_cast<std::size_t>(e - 1)];
    for (int k = 1; k <= 4; ++k) run.m.IX(e, k) = ix[static_cast<std::size_t>(k - 1)];
    run.m.MAT(e) = mesh.mat[static_cast<std::size_t>(e - 1)];
    run.m.EPAR(e) = 1.0;
    run.m.INFN(e) = 1;
  }
}

void load_nodes(base::Run& run, const Mesh& mesh, const CaseOptions& c) {
  base::Model& m = run.m;
  const double bl = ground_of(c);
  for (std::int32_t j = 1; j <= mesh.ny; ++j)
    for (std::int32_t i = 1; i <= mesh.nx; ++i) {
      const std::int32_t n = mesh.node(i, j);
      const NodeValues v = node_values(mesh, c, i, j);
      m.X(n) = mesh.x[static_cast<std::size_t>(n - 1)];
      m.Y(n) = mesh.y[static_cast<std::size_t>(n - 1)];
      m.KODE(n) = v.KODE;
      m.NOBU(n) = 0;
      // H starts equal to HEAD; the data file has just the one head column.
      m.HEAD(n) = m.H(n) = v.HEAD;
      m.Q(n) = v.Q;
      m.QL(n) = 0.0;
      m.BL(n) = bl;
    }
}

}  // namespace keldron::bench
