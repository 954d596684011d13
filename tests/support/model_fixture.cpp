/*
 * Builds small meshes and loads them into a run without a data file. A grid is made with 0-based
 * vectors holding 1-based node numbers; the set-up copies it into the run's 1-based arrays, scans
 * it for the matrix structure and then fills in coordinates. Materials and in-memory output are
 * added afterwards.
 */
#include "support/model_fixture.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "base/units.hpp"
#include "matrix/structure.hpp"

namespace keldron::test {

Mesh grid(int nx, int ny, double jitter, std::mt19937* rng, double split_share) {
  Mesh g;
  std::uniform_real_distribution<double> u(-1.0, 1.0), p(0.0, 1.0);
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i)
      g.xy.push_back({i + (rng ? jitter * u(*rng) : 0.0), j + (rng ? jitter * u(*rng) : 0.0)});
  for (int j = 0; j + 1 < ny; ++j)
    for (int i = 0; i + 1 < nx; ++i) {
      // Corners run counter-clockwise. With nx = 3, the cell at i = 0, j = 1 has nodes 4, 5, 8, 7.
      const int n1 = j * nx + i + 1, n2 = n1 + 1, n3 = n1 + nx + 1, n4 = n1 + nx;
      const int m = rng ? 1 + static_cast<int>(p(*rng) * 2.0) : 1;
      if (rng && p(*rng) < split_share) {
        // A triangle repeats its third node as the fourth. Both halves take material m, keeping
        // mat as long as ix.
        g.ix.push_back({n1, n2, n3, n3});
        g.ix.push_back({n1, n3, n4, n4});
        g.mat.insert(g.mat.end(), {m, m});
      } else {
        g.ix.push_back({n1, n2, n3, n4});
        g.mat.push_back(m);
      }
    }
  return g;
}

void scan_structure(base::Run& r) {
  std::vector<std::int32_t> ipoint, icol;
  if (!matrix::structure_by_scan(r.m, r.ctl.NUMNP, r.ctl.NUMEL, ipoint, icol))
    throw std::logic_error("test mesh has a row of more than 300 terms");
  r.m.IPOINT.assign(ipoint.size());
  std::copy(ipoint.begin(), ipoint.end(), r.m.IPOINT.data());
  r.m.NWK = static_cast<int>(icol.size());
  r.m.ICOL.assign(icol.size());
  std::copy(icol.begin(), icol.end(), r.m.ICOL.data());
}

void set_up_mesh(base::Run& r, const Mesh& g, int extra_nodes) {
  base::Control& c = r.ctl;
  c.NUMNP = static_cast<int>(g.xy.size()) + extra_nodes;
  c.NUMEL = static_cast<int>(g.ix.size());
  c.NUMMAT = 2;
  c.NMAT1 = 3;
  c.LD = 2;
  c.ISAVE = 1;
  base::allocate_elements(r);
  for (int e = 1; e <= c.NUMEL; ++e) {
    for (int k = 1; k <= 4; ++k) r.m.IX(e, k) = g.ix[e - 1][k - 1];
    r.m.MAT(e) = g.mat[e - 1];
  }
  // The scan needs the element nodes filled in above, and it sets NWK, which is copied to NWKSV
  // before the final allocation.
  scan_structure(r);
  c.NNSV = c.NUMNP;
  c.NWKSV = r.m.NWK;
  base::allocate_final(r);
  // Only mesh nodes get coordinates here; the extra nodes come after them in the numbering.
  for (int n = 1; n <= static_cast<int>(g.xy.size()); ++n) r.m.X(n) = g.xy[n - 1][0], r.m.Y(n) = g.xy[n - 1][1];
}

void set_materials(base::Run& r, const std::array<double, 3>& T, const std::array<double, 3>& S, double thickness) {
  for (int m = 1; m <= 3; ++m) {
    // The single layer sits at index 2, and NPT names that index.
    r.m.NPT(m) = 2;
    r.m.TWIDTH(2, m) = thickness;
    r.m.TTRANS(2, m) = T[static_cast<std::size_t>(m - 1)];
    r.m.TSTOR(2, m) = S[static_cast<std::size_t>(m - 1)];
  }
}

void capture_print_and_console(base::Run& r, std::string& prn, std::string& con, const std::string& prn_name,
                               const std::string& con_in_name, const std::string& con_out_name) {
  r.units.attach_out(base::Units::PRINT, base::TextOut::to_string(&prn, prn_name));
  r.units.set_console(base::TextIn::from_string(con_in_name, ""), base::TextOut::to_string(&con, con_out_name));
}

void build_solver_run(base::Run& r, const Mesh& g, int extra_nodes, std::string& prn, std::string& con) {
  r.ctl.SOLTOL = 1.0E-8;
  set_up_mesh(r, g, extra_nodes);
  set_materials(r, {4.0, 0.5, 1.0}, {0.2, 0.05, 0.1}, 1000.0);
  capture_print_and_console(r, prn, con);
}

std::string msgout(std::string line) {
  // Shorter lines are padded and longer ones cut, so the result has 83 characters.
  line.resize(80, ' ');
  return "\n" + line + "\n\n";
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a directory like " + tmpl);
  // The directory stays until the caller removes it.
  return tmpl;
}

}  // namespace keldron::test
