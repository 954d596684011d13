// keldron-bench: the performance figures of the program, each measured against its yardstick in
// the same process (or, for memory, the same run), on generated structured meshes:
//   structure  COLHT/ADRSK against the element-by-node scan, and ns per stored term at 1e6 nodes
//   solver     SOLV against SOLV_reference, and its bandwidth against a STREAM triad
//   writer     the head table through the record layout writer against an snprintf writer
//   memory     peak resident size of a whole steady run against the storage report's positions
//   vtu        keldron-post's compressed .vtu of that run against its text form: size, identical read-back
//   checkpoint a checkpoint write against the same arrays written raw, and a transient run with a
//              checkpoint at every output against the same run without
//   amg        whole runs with --solver amg against the exact solver, 1 against 4 MPI processes
//   ensemble   members of a 1e4-node case on a local Dask cluster of every core against the same
//              members one after the other, and the time per member against the bare program
// Figures go to standard output as "name: value (target)"; details to standard error.
#include <stdlib.h>  // mkdtemp

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/layout.hpp"
#include "base/units.hpp"
#include "flow/checkpoint.hpp"
#include "case_run.hpp"
#include "matrix/pcg.hpp"
#include "matrix/structure.hpp"
#include "mesh.hpp"
#include "output/result_reader.hpp"
#include "run/program.hpp"

namespace keldron::bench {
namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

struct Settings {
  std::int32_t small_side = 200;   // 4e4 nodes: structure against the scan
  std::int32_t large_side = 1000;  // 1e6 nodes: structure alone, solver, writer, memory, amg
  std::int32_t amg_side = 1000;    // 1e6 nodes: amg against the exact solver
  std::int32_t mpi_side = 2000;    // 4e6 nodes: amg on 1 and on 4 processes
  std::int32_t ensemble_nodes = 10000;  // nodes of each ensemble member
  int ensemble_members = 200;
  int ensemble_workers = 0;        // workers of the local cluster: 0 every core
  double soltol = 1.0e-4;          // of the solver and memory cases: about 700 iterations at 1e6 nodes
  int reps = 3;                    // repetitions of the short measurements (best time kept)
  int solver_reps = 2;             // repetitions of each solver call
  int triad_log2 = 25;             // elements per triad array: 2^25 doubles, far beyond any cache
  std::string keldron = KELDRON_EXE;
  std::string post = KELDRON_POST_EXE;
  std::vector<std::string> only;
  bool check_only = false;  // exit status from the comparisons alone, not from the targets
  bool wants(const std::string& part) const {
    return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
  }
};

struct Figure {
  std::string name, value, target;
  bool met = false;
};
std::vector<Figure> figures;
bool mismatch = false;

void figure(std::string name, std::string value, std::string target, bool met) {
  std::printf("%s: %s (%s)%s\n", name.c_str(), value.c_str(), target.c_str(), met ? "" : "  ** target missed **");
  std::fflush(stdout);
  figures.push_back({std::move(name), std::move(value), std::move(target), met});
}

// "4e4", "1e6": the node count a figure was measured at, in its name.
std::string size_label(std::int64_t n) {
  int e = 0;
  std::int64_t m = n;
  while (m >= 10 && m % 10 == 0) m /= 10, ++e;
  return m < 10 ? std::to_string(m) + "e" + std::to_string(e) : std::to_string(n);
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A scratch directory for fort.55, the generated case and the run's files.
class ScratchDir {
 public:
  ScratchDir() {
    std::string t = (fs::temp_directory_path() / "keldron-bench-XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    path_ = t;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A run with in-memory print file and console, its default files in `dir`.
struct MemoryRun {
  std::string print, console;  // before the run: its units write here until they are destroyed
  std::unique_ptr<base::Run> run = std::make_unique<base::Run>();
  explicit MemoryRun(const fs::path& dir) {
    run->units.attach_out(base::Units::PRINT, base::TextOut::to_string(&print, "print"));
    run->units.set_console(base::TextIn::from_string("console", ""), base::TextOut::to_string(&console, "console"));
    run->units.set_default_dir(dir.string());
  }
};

Mesh square_mesh(std::int32_t side, bool inactive_block) {
  MeshOptions o;
  o.nx = o.ny = side;
  // A block of inactive cells, so that the structure has unused nodes and short rows as well.
  if (inactive_block) o.inactive.push_back({side / 4, side / 4 + side / 10, side / 2, side / 2 + side / 10});
  return make_mesh(o);
}

// COLHT then ADRSK on a fresh run, as the main program calls them; returns the seconds taken.
double build_structure(MemoryRun& r, const Mesh& mesh) {
  base::Run& run = *r.run;
  load_elements(run, mesh);
  run.ctl.IDBASE = 0;
  const auto t0 = clock_type::now();
  run.m.IPOINT.assign(static_cast<std::size_t>(mesh.NUMNP) + 1);
  run.m.NWK = matrix::COLHT(run);
  run.m.ICOL.assign(static_cast<std::size_t>(run.m.NWK));
  matrix::ADRSK(run);
  return seconds_since(t0);
}

// ---------------------------------------------------------------------------------------------
// Structure

void structure_figures(const Settings& s, const fs::path& dir) {
  {
    const Mesh mesh = square_mesh(s.small_side, true);
    double fast = INFINITY;
    std::vector<std::int32_t> ipoint, icol;
    for (int rep = 0; rep < s.reps; ++rep) {
      MemoryRun r(dir);
      fast = std::min(fast, build_structure(r, mesh));
      if (rep == 0) ipoint = r.run->m.IPOINT.vec(), icol = r.run->m.ICOL.vec();
    }
    MemoryRun r(dir);
    load_elements(*r.run, mesh);
    std::vector<std::int32_t> scan_ipoint, scan_icol;
    const auto t0 = clock_type::now();
    const bool ok = matrix::structure_by_scan(r.run->m, mesh.NUMNP, mesh.NUMEL, scan_ipoint, scan_icol);
    const double scan = seconds_since(t0);
    const bool same = ok && scan_ipoint == ipoint && scan_icol == icol;
    note("structure at %d nodes, %d elements: NWK %zu, COLHT+ADRSK %.4f s, scan %.3f s, arrays %s", mesh.NUMNP,
         mesh.NUMEL, icol.size(), fast, scan, same ? "identical" : "DIFFERENT");
    if (!same) {
      mismatch = true;
      figure("structure_speedup_" + size_label(mesh.NUMNP), "MISMATCH", ">= 300x", false);
    } else {
      figure("structure_speedup_" + size_label(mesh.NUMNP), fixed(scan / fast, 0) + "x", ">= 300x", scan / fast >= 300.0);
    }
  }
  {
    const Mesh mesh = square_mesh(s.large_side, false);
    double best = INFINITY;
    std::int32_t NWK = 0;
    for (int rep = 0; rep < s.reps; ++rep) {
      MemoryRun r(dir);
      best = std::min(best, build_structure(r, mesh));
      NWK = r.run->m.NWK;
    }
    const double ns = best * 1e9 / NWK;
    note("structure at %d nodes: NWK %d, COLHT+ADRSK %.3f s (address database written included)", mesh.NUMNP, NWK,
         best);
    figure("structure_ns_per_term_" + size_label(mesh.NUMNP), fixed(ns, 1) + " ns", "<= 100 ns", ns <= 100.0);
  }
}

// ---------------------------------------------------------------------------------------------
// Solver

// STREAM triad a = b + s*c over arrays far larger than the caches; best of the repetitions, in
// bytes per second counted as STREAM does (three arrays of 8 bytes per element).
double triad_bandwidth(int log2_elements) {
  const std::size_t n = std::size_t(1) << log2_elements;
  std::vector<double> a(n, 0.0), b(n, 1.0), c(n, 2.0);
  const double scalar = 3.0;
  double best = INFINITY;
  for (int rep = 0; rep < 8; ++rep) {
    const auto t0 = clock_type::now();
    double* __restrict pa = a.data();
    const double* __restrict pb = b.data();
    const double* __restrict pc = c.data();
    for (std::size_t i = 0; i < n; ++i) pa[i] = pb[i] + scalar * pc[i];
    best = std::min(best, seconds_since(t0));
    b[rep] = a[n - 1 - static_cast<std::size_t>(rep)];  // keeps the loop's result in use
  }
  if (a[12345] != 7.0) throw std::logic_error("triad result");
  return 24.0 * static_cast<double>(n) / best;
}

// Conductance matrix of a uniform transmissibility on the sub-triangles of every active element,
// the same sub-triangles the structure was built from; RHS holds the nodal discharges.
void assemble_conductance(base::Run& run, double T) {
  base::Model& m = run.m;
  std::fill(m.SK.vec().begin(), m.SK.vec().end(), 0.0);
  auto add = [&](std::int32_t row, std::int32_t col, double v) {
    for (std::int32_t p = m.IPOINT(row); p < m.IPOINT(row + 1); ++p)
      if (m.ICOL(p) == col) {
        m.SK(p) += v;
        return;
      }
    throw std::logic_error("term outside the structure");
  };
  auto triangle = [&](std::int32_t n1, std::int32_t n2, std::int32_t n3) {
    const std::int32_t n[3] = {n1, n2, n3};
    double b[3], c[3];
    for (int k = 0; k < 3; ++k) {
      const std::int32_t j = n[(k + 1) % 3], l = n[(k + 2) % 3];
      b[k] = m.Y(j) - m.Y(l);
      c[k] = m.X(l) - m.X(j);
    }
    const double area2 = c[2] * b[1] - c[1] * b[2];
    for (int a = 0; a < 3; ++a)
      for (int d = 0; d < 3; ++d) add(n[a], n[d], T * (b[a] * b[d] + c[a] * c[d]) / (2.0 * area2));
  };
  for (std::int32_t e = 1; e <= run.ctl.NUMEL; ++e) {
    if (m.MAT(e) <= 0) continue;
    triangle(m.IX(e, 1), m.IX(e, 2), m.IX(e, 3));
    if (base::corners(m, e) == 4) triangle(m.IX(e, 1), m.IX(e, 3), m.IX(e, 4));
  }
  for (std::int32_t i = 1; i <= run.ctl.NUMNP; ++i) m.RHS(i) = m.KODE(i) > 0 ? 0.0 : m.Q(i);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A run in memory ready for the in-process figures: the mesh's structure, the case's control
// records, the final arrays and the nodes; `lay_out` lays the final storage out first, as a run
// does (NWK, which the structure set, survives it).
void prepare_run(MemoryRun& r, const Mesh& mesh, const CaseOptions& c, bool lay_out) {
  base::Run& run = *r.run;
  build_structure(r, mesh);
  const std::int32_t NWK = run.m.NWK;
  run.ctl = control_for(mesh, c);
  if (lay_out) {
    run::lay_out_final(run);
    run.m.NWK = NWK;
  }
  base::allocate_final(run);
  load_nodes(run, mesh, c);
}

void solver_figures(const Settings& s, const fs::path& dir) {
  const Mesh mesh = square_mesh(s.large_side, false);
  CaseOptions c;
  c.SOLTOL = s.soltol;
  c.well_q = -0.05;
  MemoryRun r(dir);
  base::Run& run = *r.run;
  prepare_run(r, mesh, c, false);
  const std::int32_t NWK = run.m.NWK;
  assemble_conductance(run, c.permeability * 20.0);
  const std::vector<double> SK0 = run.m.SK.vec(), RHS0 = run.m.RHS.vec(), H0 = run.m.H.vec();
  std::int64_t nfree = 0;
  for (std::int32_t i = 1; i <= mesh.NUMNP; ++i) nfree += run.m.KODE(i) <= 0 ? 1 : 0;

  auto solve = [&](bool reference, matrix::SolveResult& result, std::vector<double>& heads) {
    run.m.SK.vec() = SK0;
    run.m.RHS.vec() = RHS0;
    run.m.H.vec() = H0;
    const auto t0 = clock_type::now();
    result = reference ? matrix::SOLV_reference(run) : matrix::SOLV(run);
    const double t = seconds_since(t0);
    heads = run.m.H.vec();
    return t;
  };

  const double triad_before = triad_bandwidth(s.triad_log2);
  matrix::SolveResult fast{}, ref{};
  std::vector<double> h_fast, h_ref;
  double t_fast = INFINITY, t_ref = INFINITY;
  for (int rep = 0; rep < s.solver_reps; ++rep) {
    t_fast = std::min(t_fast, solve(false, fast, h_fast));
    t_ref = std::min(t_ref, solve(true, ref, h_ref));
  }
  const double triad = std::max(triad_before, triad_bandwidth(s.triad_log2));

  const bool same = fast.iterations == ref.iterations && std::memcmp(&fast.EPSX, &ref.EPSX, sizeof(double)) == 0 &&
                    same_bits(h_fast, h_ref);
  if (!same_bits(h_fast, h_ref)) {
    std::size_t count = 0, first = 0;
    for (std::size_t k = h_fast.size(); k-- > 0;)
      if (std::memcmp(&h_fast[k], &h_ref[k], sizeof(double)) != 0) ++count, first = k;
    note("solver: heads differ at %zu nodes, first node %zu: SOLV %.17g, reference %.17g", count, first + 1,
         h_fast[first], h_ref[first]);
  }
  const double per_fast = t_fast / fast.iterations, per_ref = t_ref / ref.iterations;
  const double bytes = 12.0 * NWK + 4.0 * mesh.NUMNP + 132.0 * static_cast<double>(nfree);
  const double bandwidth = bytes / per_fast;
  note("solver at %d nodes (%" PRId64 " free), NWK %d, SOLTOL %g: SOLV %d iterations EPSX %.7e in %.3f s; "
       "reference %d iterations EPSX %.7e in %.3f s; heads %s",
       mesh.NUMNP, nfree, NWK, s.soltol, fast.iterations, fast.EPSX, t_fast, ref.iterations, ref.EPSX, t_ref,
       same ? "bit-identical" : "DIFFERENT");
  note("solver: %.1f MB per iteration, %.3f ms per iteration (reference %.3f ms): %.2f GB/s; triad %.2f GB/s",
       bytes / 1e6, per_fast * 1e3, per_ref * 1e3, bandwidth / 1e9, triad / 1e9);
  if (!same) {
    mismatch = true;
    figure("solver_triad_fraction_" + size_label(mesh.NUMNP), "MISMATCH", ">= 0.85", false);
    figure("solver_time_vs_reference_" + size_label(mesh.NUMNP), "MISMATCH", "<= 0.75", false);
    return;
  }
  figure("solver_triad_fraction_" + size_label(mesh.NUMNP), fixed(bandwidth / triad, 2), ">= 0.85", bandwidth / triad >= 0.85);
  figure("solver_time_vs_reference_" + size_label(mesh.NUMNP), fixed(per_fast / per_ref, 2), "<= 0.75", per_fast / per_ref <= 0.75);
}

// ---------------------------------------------------------------------------------------------
// Record writer

// Counts what the writers produce, so that both are timed without storing 37 MB of text.
class CountingOut final : public base::TextOut {
 public:
  void put(std::string_view record) override {
    bytes_ += record.size() + 1;
    check_ = check_ * 31 + static_cast<unsigned char>(record.empty() ? 0 : record[record.size() / 2]);
  }
  void flush() override {}
  const std::string& name() const override { return name_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0, check_ = 0;
  std::string name_ = "counter";
};

// Heads and discharges as a result table has them: heads of a few digits around 100, most
// discharges 0, some of every sign and size; a handful of extremes for the byte comparison.
void table_values(std::int32_t n, std::vector<double>& head, std::vector<double>& q) {
  head.resize(static_cast<std::size_t>(n));
  q.resize(static_cast<std::size_t>(n));
  std::uint64_t state = 88172645463325252ULL;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  for (std::size_t i = 0; i < head.size(); ++i) {
    head[i] = 90.0 + 20.0 * next();
    const double u = next();
    q[i] = u < 0.9 ? 0.0 : (u < 0.95 ? -1.0 : 1.0) * std::pow(10.0, -4.0 + 6.0 * next());
  }
  const double extremes[] = {-0.0, 1e100, -1e-100, 9.999995, 0.5, 1e-300, -1.7976931348623157e308, 4.9e-324};
  for (std::size_t k = 0; k < std::size(extremes) && k < q.size(); ++k) q[k * 7] = extremes[k], head[k * 5 + 1] = -extremes[k];
}

void head_table_layout(base::TextOut& out, const std::vector<double>& head, const std::vector<double>& q) {
  static const base::Layout line("(1X,4(I11,1P,2E13.5))");
  const std::int32_t n = static_cast<std::int32_t>(head.size());
  std::array<base::Out, 12> v{base::Out(0), base::Out(0), base::Out(0), base::Out(0), base::Out(0), base::Out(0),
                             base::Out(0), base::Out(0), base::Out(0), base::Out(0), base::Out(0), base::Out(0)};
  for (std::int32_t first = 1; first <= n; first += 4) {
    for (std::int32_t k = 0; k < 4; ++k) {
      const std::int32_t i = first + k;
      const bool real = i <= n;
      v[static_cast<std::size_t>(3 * k)] = base::Out(real ? i : 0);
      v[static_cast<std::size_t>(3 * k + 1)] = base::Out(real ? head[static_cast<std::size_t>(i - 1)] : 0.0);
      v[static_cast<std::size_t>(3 * k + 2)] = base::Out(real ? q[static_cast<std::size_t>(i - 1)] : 0.0);
    }
    base::write(out, line, std::span<const base::Out>(v));
  }
}

// 1PE13.5 as printf writes it, with a three-digit exponent losing its letter.
char* put_e13_5(char* p, double v) {
  char t[32];
  int len = std::snprintf(t, sizeof t, "%.5E", v);
  char* e = std::strchr(t, 'E');
  if (t + len - e == 5) {  // "E+ddd": a three-digit exponent goes without its letter
    std::memmove(e, e + 1, 5);
    --len;
  }
  std::memset(p, ' ', static_cast<std::size_t>(13 - len));
  std::memcpy(p + 13 - len, t, static_cast<std::size_t>(len));
  return p + 13;
}

void head_table_snprintf(base::TextOut& out, const std::vector<double>& head, const std::vector<double>& q) {
  const std::int32_t n = static_cast<std::int32_t>(head.size());
  char rec[256];
  for (std::int32_t first = 1; first <= n; first += 4) {
    char* p = rec;
    *p++ = ' ';
    for (std::int32_t k = 0; k < 4; ++k) {
      const std::int32_t i = first + k;
      const bool real = i <= n;
      p += std::snprintf(p, 12, "%11d", real ? i : 0);
      p = put_e13_5(p, real ? head[static_cast<std::size_t>(i - 1)] : 0.0);
      p = put_e13_5(p, real ? q[static_cast<std::size_t>(i - 1)] : 0.0);
    }
    out.put(std::string_view(rec, static_cast<std::size_t>(p - rec)));
  }
}

std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t line = 1, col = 1;
  for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
    if (a[k] != b[k]) return "line " + std::to_string(line) + ", column " + std::to_string(col);
    if (a[k] == '\n') ++line, col = 1;
    else ++col;
  }
  return a.size() == b.size() ? "" : "line " + std::to_string(line) + " (lengths differ)";
}

void writer_figures(const Settings& s) {
  const std::int32_t n = s.large_side * s.large_side;
  std::vector<double> head, q;
  table_values(n, head, q);
  std::string by_layout, by_printf;
  head_table_layout(*base::TextOut::to_string(&by_layout), head, q);
  head_table_snprintf(*base::TextOut::to_string(&by_printf), head, q);
  const std::string diff = first_difference(by_printf, by_layout);
  if (!diff.empty() && std::getenv("KELDRON_BENCH_DUMP")) {
    std::ofstream("/tmp/by_layout.txt") << by_layout;
    std::ofstream("/tmp/by_printf.txt") << by_printf;
  }
  double t_layout = INFINITY, t_printf = INFINITY;
  std::uint64_t bytes = 0;
  for (int rep = 0; rep < s.reps; ++rep) {
    CountingOut a, b;
    auto t0 = clock_type::now();
    head_table_layout(a, head, q);
    t_layout = std::min(t_layout, seconds_since(t0));
    t0 = clock_type::now();
    head_table_snprintf(b, head, q);
    t_printf = std::min(t_printf, seconds_since(t0));
    bytes = a.bytes();
  }
  note("writer: head table of %d nodes, %" PRIu64 " bytes; layout writer %.3f s (%.0f MB/s), snprintf %.3f s "
       "(%.0f MB/s); bytes %s",
       n, bytes, t_layout, static_cast<double>(bytes) / t_layout / 1e6, t_printf,
       static_cast<double>(bytes) / t_printf / 1e6, diff.empty() ? "identical" : ("DIFFER at " + diff).c_str());
  if (!diff.empty()) {
    mismatch = true;
    figure("writer_speedup_" + size_label(n), "MISMATCH", ">= 2.5x", false);
    return;
  }
  figure("writer_speedup_" + size_label(n), fixed(t_printf / t_layout, 2) + "x", ">= 2.5x", t_printf / t_layout >= 2.5);
}

// The steady confined case of the whole-run figures: the large square with a well at its centre.
struct SteadyCase {
  Mesh mesh;
  CaseOptions c;
};
SteadyCase write_steady_case(const Settings& s, const fs::path& dir, const char* title) {
  SteadyCase sc{square_mesh(s.large_side, false), {}};
  sc.c.title = title;
  sc.c.SOLTOL = s.soltol;
  sc.c.well_q = -0.05;
  write_case(dir.string(), "case.dat", sc.mesh, sc.c);
  return sc;
}

// ---------------------------------------------------------------------------------------------
// Peak memory of a whole run

void memory_figures(const Settings& s, const fs::path& scratch) {
  const fs::path dir = scratch / "memory";
  const auto [mesh, c] = write_steady_case(s, dir, "BENCH STEADY CONFINED 1E6");
  std::int32_t NWK = 0;
  {
    MemoryRun r(scratch);
    build_structure(r, mesh);
    NWK = r.run->m.NWK;
  }

  const CaseRun cr = run_case(s.keldron, dir.string());
  const int exit_status = cr.exit_status;
  const std::string prn = read_text((dir / "case.prn").string());
  const bool normal = exit_status == 0 && prn.find("NORMAL TERMINATION") != std::string::npos;

  const double data_bytes = static_cast<double>(fs::file_size(dir / "case.dat"));
  const run::StoragePositions p = run::final_positions(control_for(mesh, c), NWK);
  const double plan = static_cast<double>(p.BD - 1) * 8.0 + static_cast<double>(p.IB - 1) * 4.0;
  const double peak = static_cast<double>(cr.peak_resident_kb) * 1024.0;
  note("memory: steady run of %d nodes, %d elements, NWK %d: exit status %d%s in %.1f s (%.1f s processor); "
       "storage report BD=%" PRId64 " IB=%" PRId64 " = %.1f MB; peak resident %.1f MB",
       mesh.NUMNP, mesh.NUMEL, NWK, exit_status, normal ? ", normal termination" : ", NOT a normal end", cr.wall_seconds,
       cr.processor_seconds,
       p.BD, p.IB, plan / 1e6, peak / 1e6);
  note("memory: the data file is %.1f MB; peak less one copy of it: %.2fx the storage report", data_bytes / 1e6,
       (peak - data_bytes) / plan);
  if (!normal) {
    note("memory: console tail:\n%s\nstderr:\n%s", read_text((dir / "console.txt").string()).substr(0, 2000).c_str(),
         read_text((dir / "stderr.txt").string()).c_str());
    mismatch = true;
    figure("peak_memory_vs_storage_" + size_label(mesh.NUMNP), "RUN FAILED", "<= 1.5x", false);
    return;
  }
  figure("peak_memory_vs_storage_" + size_label(mesh.NUMNP), fixed(peak / plan, 2) + "x", "<= 1.5x", peak / plan <= 1.5);
}

// ---------------------------------------------------------------------------------------------
// Compressed .vtu files

// The result file of the steady 1e6 run converted both ways; the text form is the yardstick. Both
// are read back with VTK and meshio (bench/vtu_readback.py), which must give identical arrays.
void vtu_figures(const Settings& s, const fs::path& scratch) {
  const fs::path dir = scratch / "vtu";
  const Mesh mesh = write_steady_case(s, dir, "BENCH STEADY CONFINED VTU").mesh;
  const CaseRun cr = run_case(s.keldron, dir.string());
  const std::string name = "vtu_compression_" + size_label(mesh.NUMNP);
  if (cr.exit_status != 0 || !fs::exists(dir / "RESULT.BIN")) {
    note("vtu: the run ended with status %d", cr.exit_status);
    mismatch = true;
    figure(name, "RUN FAILED", ">= 5x", false);
    return;
  }
  auto convert = [&](const char* form, const char* extra) {
    const std::string cmd = "cd '" + dir.string() + "' && '" + s.post + "' RESULT.BIN --vtu " + form + extra +
                            " 2> post-" + form + ".txt";
    const auto t0 = clock_type::now();
    const int status = std::system(cmd.c_str());
    const double t = seconds_since(t0);
    if (status != 0) throw std::runtime_error("keldron-post failed: " + read_text((dir / ("post-" + std::string(form) + ".txt")).string()));
    std::uintmax_t bytes = 0;
    std::string last;
    for (const auto& e : fs::directory_iterator(dir / form))
      if (e.path().extension() == ".vtu") {
        bytes += e.file_size();
        last = std::max(last, e.path().string());
      }
    return std::tuple{bytes, t, last};
  };
  const auto [binary_bytes, binary_seconds, binary_last] = convert("binary", "");
  const auto [text_bytes, text_seconds, text_last] = convert("text", " --vtu-ascii");
  const double ratio = static_cast<double>(text_bytes) / static_cast<double>(binary_bytes);
  note("vtu: %d nodes, %d elements: compressed %.1f MB in %.2f s, text %.1f MB in %.2f s", mesh.NUMNP, mesh.NUMEL,
       static_cast<double>(binary_bytes) / 1e6, binary_seconds, static_cast<double>(text_bytes) / 1e6, text_seconds);
  const std::string check = "/usr/bin/python3 '" + std::string(KELDRON_BENCH_DIR) + "/vtu_readback.py' '" + binary_last +
                            "' '" + text_last + "'";
  const auto t0 = clock_type::now();
  const int status = std::system(check.c_str());
  note("vtu: read back with VTK and meshio in %.1f s: %s", seconds_since(t0), status == 0 ? "identical" : "DIFFERENT");
  if (status != 0) {
    mismatch = true;
    figure(name, "MISMATCH", ">= 5x", false);
    return;
  }
  figure(name, fixed(ratio, 2) + "x", ">= 5x", ratio >= 5.0);
}

// Checkpoint

// The yardstick: the arrays of the checkpoint written with write(2) as they lie in memory, synced
// and renamed into place like the checkpoint, so that only its format and checksum differ.
double write_raw(base::Run& run, const fs::path& dir) {
  const std::string temp = (dir / "raw.tmp").string(), path = (dir / "raw.bin").string();
  const auto t0 = clock_type::now();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + temp);
  flow::state_arrays(run.m, [&](const auto& v) {
    const char* p = reinterpret_cast<const char*>(v.data());
    std::size_t n = v.size() * sizeof(v[0]);
    while (n > 0) {
      const ssize_t k = ::write(fd, p, n);
      if (k <= 0) throw std::runtime_error("cannot write " + temp);
      p += k;
      n -= static_cast<std::size_t>(k);
    }
  });
  if (::fsync(fd) != 0 || ::close(fd) != 0 || std::rename(temp.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot write " + path);
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (d >= 0) ::fsync(d), ::close(d);
  return seconds_since(t0);
}

void checkpoint_figures(const Settings& s, const fs::path& scratch) {
  const Mesh mesh = square_mesh(s.large_side, false);
  CaseOptions c;
  c.title = "BENCH TRANSIENT CONFINED 1E6";
  c.IPROB = 2;
  c.well_q = -0.05;
  c.DT0 = 1.0, c.DTMAX = 1.0, c.TMULT = 1.0, c.TEND = 12.0;  // 12 steps, an output every 3
  {
    const fs::path dir = scratch / "checkpoint-write";
    fs::create_directories(dir);
    MemoryRun r(dir);
    base::Run& run = *r.run;
    prepare_run(r, mesh, c, true);
    run.units.attach_in(base::Units::INPUT, base::TextIn::from_string("case.dat", "", base::Units::INPUT));
    run.print_name = (dir / "case.prn").string();
    double t_ckpt = INFINITY, t_raw = INFINITY;
    for (int rep = 0; rep < std::max(s.reps, 5); ++rep) {
      t_raw = std::min(t_raw, write_raw(run, dir));
      const auto t0 = clock_type::now();
      flow::write_checkpoint(run);
      t_ckpt = std::min(t_ckpt, seconds_since(t0));
    }
    const double bytes = static_cast<double>(fs::file_size(dir / "case.prn.ckpt"));
    note("checkpoint: %d nodes, %.1f MB checkpoint (raw arrays %.1f MB): %.3f s against %.3f s raw, best of %d",
         mesh.NUMNP, bytes / 1e6, static_cast<double>(fs::file_size(dir / "raw.bin")) / 1e6, t_ckpt, t_raw,
         std::max(s.reps, 5));
    figure("checkpoint_write_vs_raw_" + size_label(mesh.NUMNP), fixed(t_ckpt / t_raw, 2) + "x", "<= 1.5x",
           t_ckpt / t_raw <= 1.5);
  }

  const fs::path dir = scratch / "checkpoint-run";
  write_case(dir.string(), "case.dat", mesh, c);
  double plain = INFINITY, checkpointed = INFINITY;
  std::string prn_plain, prn_checkpointed;
  for (int rep = 0; rep < 3; ++rep) {
    const CaseRun a = run_case(s.keldron, dir.string());
    prn_plain = read_text((dir / "case.prn").string());
    const CaseRun b = run_case(s.keldron, dir.string(), "case.dat", "case.prn", {"--checkpoint"});
    prn_checkpointed = read_text((dir / "case.prn").string());
    if (a.exit_status != 0 || b.exit_status != 0 || prn_plain != prn_checkpointed) {
      note("checkpoint: exit statuses %d and %d, print files %s", a.exit_status, b.exit_status,
           prn_plain == prn_checkpointed ? "identical" : "DIFFERENT");
      mismatch = true;
      figure("checkpoint_overhead_transient_" + size_label(mesh.NUMNP), "MISMATCH", "<= 10 %", false);
      return;
    }
    plain = std::min(plain, a.wall_seconds);
    checkpointed = std::min(checkpointed, b.wall_seconds);
  }
  // A resume from the last checkpoint (after step 9) reads the input again and runs the last
  // steps: its files must be those of the plain run.
  const CaseRun resumed = run_case(s.keldron, dir.string(), "case.dat", "case.prn", {"--resume"});
  const bool same = resumed.exit_status == 0 && read_text((dir / "case.prn").string()) == prn_plain;
  note("checkpoint: --resume from the last checkpoint: exit status %d in %.2f s, print file %s", resumed.exit_status,
       resumed.wall_seconds, same ? "identical to the plain run's" : "DIFFERENT");
  if (!same) {
    mismatch = true;
    figure("checkpoint_overhead_transient_" + size_label(mesh.NUMNP), "MISMATCH", "<= 10 %", false);
    return;
  }
  const double overhead = 100.0 * (checkpointed / plain - 1.0);
  note("checkpoint: transient run of %d nodes, 12 steps, 4 outputs: %.2f s plain, %.2f s with --checkpoint "
       "(best of 3 each), print files identical",
       mesh.NUMNP, plain, checkpointed);
  figure("checkpoint_overhead_transient_" + size_label(mesh.NUMNP), fixed(overhead, 1) + " %", "<= 10 %", overhead <= 10.0);
}

// The multigrid solver on whole runs

struct TimedRun {
  CaseRun run;
  bool normal = false;
  // wall seconds of the phases, from --timings
  double input = -1, structure = -1, assembly = -1, solve = -1, output = -1;
  std::vector<double> heads;       // of the last output in the result file
  std::string iterations;          // the first solver line's count
};

double phase_seconds(const std::string& table, const std::string& phase) {
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string name;
    double wall = -1;
    if (f >> name >> wall && name == phase) return wall;
  }
  return -1;
}

TimedRun timed_run(const std::vector<std::string>& command, const fs::path& dir) {
  // Every run starts from the data alone: a file emptied for a new run costs the file system time
  // at its opening and at its closing (ext4 writes a file cut to nothing out when it is closed),
  // which would fall on whichever run came second.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name != "case.dat" && name != "WORK.LST") fs::remove(entry.path(), ec);
  }
  TimedRun t;
  t.run = run_command(command, dir.string());
  const std::string prn = read_text((dir / "case.prn").string());
  t.normal = t.run.exit_status == 0 && prn.find("NORMAL TERMINATION") != std::string::npos;
  const std::string err = read_text((dir / "stderr.txt").string());
  t.input = phase_seconds(err, "input");
  t.solve = phase_seconds(err, "solve");
  t.structure = phase_seconds(err, "structure");
  t.assembly = phase_seconds(err, "assembly");
  t.output = phase_seconds(err, "output");
  if (const auto at = prn.find("SOLVER -- IT ="); at != std::string::npos) t.iterations = prn.substr(at + 14, 5);
  if (!t.normal) {
    note("amg: %s in %s ended with status %d:\n%s", command.back().c_str(), dir.c_str(), t.run.exit_status,
         err.substr(0, 2000).c_str());
    return t;
  }
  output::ResultReader reader((dir / "RESULT.BIN").string());
  output::ResultState state;
  while (reader.next(state)) t.heads.assign(state.HEAD.data(), state.HEAD.data() + state.HEAD.size());
  return t;
}

// Largest head difference relative to the yardstick's head (1 where heads are below 1).
double head_difference(const TimedRun& yardstick, const TimedRun& other) {
  if (yardstick.heads.size() != other.heads.size() || yardstick.heads.empty()) return INFINITY;
  double worst = 0.0;
  for (std::size_t k = 0; k < yardstick.heads.size(); ++k)
    worst = std::max(worst, std::fabs(yardstick.heads[k] - other.heads[k]) / std::max(1.0, std::fabs(yardstick.heads[k])));
  return worst;
}

constexpr double AMG_HEAD_TOLERANCE = 1.0e-6;

// The heterogeneous case: permeabilities 1e-3 and 1 on random blocks of 10 x 10 cells, a well.
Mesh heterogeneous_mesh(std::int32_t side) {
  MeshOptions o;
  o.nx = o.ny = side;
  o.materials = 2;
  o.block = 10;
  o.seed = 1;
  return make_mesh(o);
}

void amg_figures(const Settings& s, const fs::path& scratch) {
#if KELDRON_HAVE_PETSC
  // Open MPI keeps memory to the end on purpose: the leak check of a sanitizer build would fail
  // every multigrid run.
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    setenv("ASAN_OPTIONS", (std::string(asan) + ":detect_leaks=0").c_str(), 1);
  CaseOptions c;
  c.well_q = -0.05;
  c.contrast = 1000.0;
  const std::string& k = s.keldron;
  TimedRun hetero_amg;
  // Exact against amg, whole processes, on the heterogeneous and on the homogeneous square.
  for (const bool heterogeneous : {true, false}) {
    const Mesh mesh = heterogeneous ? heterogeneous_mesh(s.amg_side) : square_mesh(s.amg_side, false);
    c.title = heterogeneous ? "BENCH AMG HETEROGENEOUS" : "BENCH AMG HOMOGENEOUS";
    const fs::path dir = scratch / (heterogeneous ? "amg_hetero" : "amg_square");
    write_case(dir.string(), "case.dat", mesh, c);
    const TimedRun exact = timed_run({k, "--timings"}, dir);
    // A multigrid run of a few seconds feels the other work of a shared machine as much as the
    // short measurements do: the best of the repetitions, as for those. The exact run, a hundred
    // times as long, is measured once.
    TimedRun amg = timed_run({k, "--solver", "amg", "--timings"}, dir);
    for (int rep = 1; rep < s.reps && amg.normal; ++rep) {
      TimedRun again = timed_run({k, "--solver", "amg", "--timings"}, dir);
      if (!again.normal || again.run.wall_seconds < amg.run.wall_seconds) amg = std::move(again);
    }
    const double diff = head_difference(exact, amg);
    const std::string name = std::string("amg_speedup_") + (heterogeneous ? "hetero_" : "square_") + size_label(mesh.NUMNP);
    const char* target = heterogeneous ? ">= 30x" : ">= 4x";
    note("amg: %s, %d nodes: exact %.2f s (solve %.2f s, IT %s), amg %.2f s (solve %.2f s, IT %s); heads within %.2e "
         "relative",
         heterogeneous ? "heterogeneous (contrast 1000, blocks of 10 x 10 cells, a well)" : "homogeneous square, a well",
         mesh.NUMNP, exact.run.wall_seconds, exact.solve, exact.iterations.c_str(), amg.run.wall_seconds, amg.solve,
         amg.iterations.c_str(), diff);
    if (!exact.normal || !amg.normal || !(diff <= AMG_HEAD_TOLERANCE)) {
      mismatch = true;
      figure(name, "MISMATCH", target, false);
      continue;
    }
    const double ratio = exact.run.wall_seconds / amg.run.wall_seconds;
    if (amg.solve > 0)
      note("amg: %s: solve phase exact/amg %.1fx; amg phases: input %.2f s, structure %.2f s, assembly %.2f s, "
           "solve %.2f s, output %.2f s, the rest %.2f s",
           heterogeneous ? "heterogeneous" : "homogeneous", exact.solve / amg.solve, amg.input, amg.structure,
           amg.assembly, amg.solve, amg.output, amg.run.wall_seconds - amg.input - amg.structure - amg.assembly - amg.solve - amg.output);
    figure(name, fixed(ratio, 1) + "x", target, ratio >= (heterogeneous ? 30.0 : 4.0));
    if (heterogeneous) hetero_amg = amg;
  }

  // The solve phase on 1 and on 4 processes.
  const std::string mpiexec = KELDRON_MPIEXEC;
  if (mpiexec.empty()) {
    note("amg: no mpirun found when the build was configured: no process figure");
    return;
  }
  setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 0);
  setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 0);
  const Mesh mesh = heterogeneous_mesh(s.mpi_side);
  c.title = "BENCH AMG MPI";
  const fs::path dir = scratch / "amg_mpi";
  write_case(dir.string(), "case.dat", mesh, c);
  const TimedRun one = timed_run({mpiexec, "--oversubscribe", "-np", "1", k, "--solver", "amg", "--timings"}, dir);
  const TimedRun four = timed_run({mpiexec, "--oversubscribe", "-np", "4", k, "--solver", "amg", "--timings"}, dir);
  const double diff = head_difference(one, four);
  const std::string name = "amg_solve_1_vs_4_processes_" + size_label(mesh.NUMNP);
  note("amg: heterogeneous, %d nodes: 1 process %.2f s (solve %.2f s, IT %s), 4 processes %.2f s (solve %.2f s, IT "
       "%s); heads within %.2e relative of each other",
       mesh.NUMNP, one.run.wall_seconds, one.solve, one.iterations.c_str(), four.run.wall_seconds, four.solve,
       four.iterations.c_str(), diff);
  if (!one.normal || !four.normal || !(diff <= AMG_HEAD_TOLERANCE) || one.solve <= 0 || four.solve <= 0) {
    mismatch = true;
    figure(name, "MISMATCH", ">= 1.5x", false);
    return;
  }
  figure(name, fixed(one.solve / four.solve, 2) + "x", ">= 1.5x", one.solve / four.solve >= 1.5);
  // The input phase grows with the mesh alone: seconds per node at 4 and at 1 times the nodes, both
  // runs without mpirun (which binds its processes to one core each, where the reading threads
  // would take turns).
  const TimedRun serial = timed_run({k, "--solver", "amg", "--timings"}, dir);
  if (hetero_amg.normal && hetero_amg.input > 0 && serial.normal && serial.input > 0) {
    const double per_node = (serial.input / mesh.NUMNP) / (hetero_amg.input / hetero_amg.heads.size());
    note("amg: input phase %.2f s at %d nodes, %.2f s at %zu nodes (under mpirun, one process: %.2f s)", serial.input,
         mesh.NUMNP, hetero_amg.input, hetero_amg.heads.size(), one.input);
    figure("input_per_node_" + size_label(mesh.NUMNP) + "_vs_" + size_label(static_cast<std::int64_t>(hetero_amg.heads.size())),
           fixed(per_node, 2) + "x", "<= 1.3x", per_node <= 1.3);
  }
#else
  (void)s;
  (void)scratch;
  note("amg: this build has no PETSc: no multigrid figures");
#endif
}

// ---------------------------------------------------------------------------------------------
// Ensembles

// The Python package runs the members (bench/ensemble_bench.py): the cluster against the same
// members one after the other, whose tables must agree in every simulated value, and the time per
// member against the bare program.
void ensemble_figures(const Settings& s, const fs::path& scratch) {
  const fs::path dir = scratch / "ensemble";
  fs::create_directories(dir);
  const std::string build = fs::path(s.keldron).parent_path().string();
  const std::string cmd = "/usr/bin/python3 '" + std::string(KELDRON_BENCH_DIR) + "/ensemble_bench.py' --build '" +
                          build + "' --meshgen '" + std::string(KELDRON_MESHGEN_EXE) + "' --nodes " +
                          std::to_string(s.ensemble_nodes) + " --members " + std::to_string(s.ensemble_members) +
                          " --workers " + std::to_string(s.ensemble_workers) + " --dir '" + dir.string() +
                          "' > '" + (dir / "figures.txt").string() + "'";
  const int status = std::system(cmd.c_str());
  int cores = 0, identical = 0;
  double speedup = 0.0, overhead = 0.0;
  const std::string line = read_text((dir / "figures.txt").string());
  const std::string speed_name = "ensemble_speedup_" + std::to_string(s.ensemble_members) + "x" +
                                 size_label(s.ensemble_nodes);
  if (status != 0 || std::sscanf(line.c_str(), "cores=%d speedup=%lf overhead=%lf identical=%d", &cores, &speedup,
                                 &overhead, &identical) != 4) {
    note("ensemble: the measurement failed (status %d): %s", status, line.c_str());
    mismatch = true;
    figure(speed_name, "RUN FAILED", ">= 0.7 x cores", false);
    return;
  }
  if (identical == 0) {
    mismatch = true;
    figure(speed_name, "MISMATCH", ">= 0.7 x cores", false);
    return;
  }
  const double target = 0.7 * cores;
  figure(speed_name, fixed(speedup, 2) + "x on " + std::to_string(cores) + " cores",
         ">= " + fixed(target, 1) + "x", speedup >= target);
  figure("ensemble_overhead_per_member_" + size_label(s.ensemble_nodes), fixed(overhead, 2) + "x", "<= 1.3x",
         overhead <= 1.3);
}

const char* const USAGE = R"(usage: keldron-bench [options]
  --only PART      structure, solver, writer, memory, vtu, checkpoint, amg or ensemble (repeatable; default all)
  --quick          small meshes (3600 to 4e4 nodes): a smoke test, not the figures
  --check          exit status 0 unless a comparison fails, whatever the timings
  --soltol V       solver tolerance of the solver and memory cases (default 1e-4)
  --reps N         repetitions of the short measurements (default 3)
  --solver-reps N  repetitions of each solver call (default 2)
  --keldron PATH   the program run by the memory and vtu figures
  --post PATH      the keldron-post of the vtu figure
)";

int main_bench(int argc, char** argv) {
  Settings s;
  for (int a = 1; a < argc; ++a) {
    const std::string opt = argv[a];
    auto value = [&]() -> std::string {
      if (a + 1 >= argc) throw std::invalid_argument(opt + " needs a value");
      return argv[++a];
    };
    if (opt == "--only") s.only.push_back(value());
    else if (opt == "--quick")
      s.small_side = 100, s.large_side = 200, s.amg_side = 60, s.mpi_side = 80, s.triad_log2 = 22,
      s.ensemble_nodes = 400, s.ensemble_members = 8, s.ensemble_workers = 2;
    else if (opt == "--check") s.check_only = true;
    else if (opt == "--soltol") s.soltol = std::stod(value());
    else if (opt == "--reps") s.reps = std::max(1, std::stoi(value()));
    else if (opt == "--solver-reps") s.solver_reps = std::max(1, std::stoi(value()));
    else if (opt == "--keldron") s.keldron = value();
    else if (opt == "--post") s.post = value();
    else if (opt == "-h" || opt == "--help") return std::fputs(USAGE, stdout), 0;
    else throw std::invalid_argument("unknown option '" + opt + "' (see --help)");
  }
  for (const auto& part : s.only)
    if (part != "structure" && part != "solver" && part != "writer" && part != "memory" && part != "vtu" &&
        part != "checkpoint" && part != "amg" && part != "ensemble")
      throw std::invalid_argument("--only: structure, solver, writer, memory, vtu, checkpoint, amg or ensemble, not '" +
                                  part + "'");
  // The runs start in their case directories.
  s.keldron = fs::absolute(s.keldron).string();
  s.post = fs::absolute(s.post).string();
  ScratchDir scratch;
  if (s.wants("structure")) structure_figures(s, scratch.path());
  if (s.wants("solver")) solver_figures(s, scratch.path());
  if (s.wants("writer")) writer_figures(s);
  if (s.wants("memory")) memory_figures(s, scratch.path());
  if (s.wants("vtu")) vtu_figures(s, scratch.path());
  if (s.wants("checkpoint")) checkpoint_figures(s, scratch.path());
  if (s.wants("amg")) amg_figures(s, scratch.path());
  if (s.wants("ensemble")) ensemble_figures(s, scratch.path());
  if (mismatch) return 1;
  if (s.check_only) return 0;
  // 1: a result differs from its yardstick; 3: a target is missed.
  return std::all_of(figures.begin(), figures.end(), [](const Figure& f) { return f.met; }) ? 0 : 3;
}

}  // namespace
}  // namespace keldron::bench

int main(int argc, char** argv) {
  try {
    return keldron::bench::main_bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keldron-bench: %s\n", e.what());
    return 2;
  }
}
