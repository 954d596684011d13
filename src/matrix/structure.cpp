#include "matrix/structure.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/errors.hpp"
#include "base/layout.hpp"

namespace keldron::matrix {

namespace {

constexpr int MAXROW = 300;          // fixed length of the neighbour list of one row, diagonal included
constexpr std::int32_t PROGRESS = 10000;  // a console line every this many nodes shows a long build moving

// The active elements around each node, in ascending element order (a counting sort over the
// elements), so that a row is built from the elements that touch its node in the order a scan of all
// elements would meet them. Corner numbers outside 1..NUMNP start no row and are never stored as a
// column: such a mesh fails the element checks before anything is assembled.
class Incidence {
 public:
  Incidence(const base::Model& m, std::int32_t NUMNP, std::int32_t NUMEL)
      : m_(m), NUMNP_(NUMNP), start_(static_cast<std::size_t>(NUMNP) + 1, 0),
        mark_(static_cast<std::size_t>(NUMNP) + 1, 0) {
    // Node c's elements end up at elems_[start_[c-1] .. start_[c]).
    for_each_corner(NUMEL, [&](std::int32_t, std::int32_t c) { ++start_[static_cast<std::size_t>(c)]; });
    for (std::size_t j = 1; j < start_.size(); ++j) start_[j] += start_[j - 1];
    elems_.resize(static_cast<std::size_t>(start_.back()));
    std::vector<std::int32_t> next(start_.begin(), start_.end() - 1);
    for_each_corner(NUMEL, [&](std::int32_t e, std::int32_t c) {
      elems_[static_cast<std::size_t>(next[static_cast<std::size_t>(c) - 1]++)] = e;
    });
  }

  // Row j: the diagonal, then, element by element and sub-triangle by sub-triangle ((N1,N2,N3),
  // then (N1,N3,N4) for a quadrilateral), the corners of every sub-triangle that has j as a corner,
  // in the order N1, second, third, each once.
  void row(std::int32_t j, std::vector<std::int32_t>& out) {
    out.clear();
    out.push_back(j);
    mark_[static_cast<std::size_t>(j)] = j;
    const auto b = static_cast<std::size_t>(start_[static_cast<std::size_t>(j) - 1]);
    const auto end = static_cast<std::size_t>(start_[static_cast<std::size_t>(j)]);
    for (std::size_t p = b; p < end; ++p) {
      const std::int32_t e = elems_[p];
      const std::int32_t N1 = m_.IX(e, 1), N2 = m_.IX(e, 2), N3 = m_.IX(e, 3), N4 = m_.IX(e, 4);
      const std::array<std::int32_t, 3> tri[2] = {{N1, N2, N3}, {N1, N3, N4}};
      const int ntri = N4 == N3 ? 1 : 2;
      for (int t = 0; t < ntri; ++t) {
        if (tri[t][0] != j && tri[t][1] != j && tri[t][2] != j) continue;
        for (std::int32_t c : tri[t]) {
          if (!in_mesh(c) || mark_[static_cast<std::size_t>(c)] == j) continue;
          mark_[static_cast<std::size_t>(c)] = j;
          out.push_back(c);
        }
      }
    }
  }

 private:
  bool in_mesh(std::int32_t c) const { return c >= 1 && c <= NUMNP_; }

  // Calls f(e, c) for every active element e, in ascending order, and each of its distinct corner
  // nodes c inside the mesh.
  template <class F>
  void for_each_corner(std::int32_t NUMEL, F f) const {
    for (std::int32_t e = 1; e <= NUMEL; ++e) {
      if (m_.MAT(e) <= 0) continue;
      for (int k = 1; k <= 4; ++k) {
        const std::int32_t c = m_.IX(e, k);
        bool seen = !in_mesh(c);
        for (int l = 1; l < k && !seen; ++l) seen = m_.IX(e, l) == c;
        if (!seen) f(e, c);
      }
    }
  }

  const base::Model& m_;
  std::int32_t NUMNP_;
  std::vector<std::int32_t> start_;  // see the constructor
  std::vector<std::int32_t> elems_;
  std::vector<std::int32_t> mark_;   // mark_[c] == j: c already in row j
};

void check_node_count(std::int32_t NUMNP) {
  if (NUMNP < 1)
    throw base::InputError("CONTROL RECORDS: the number of nodal points NUMNP = " + std::to_string(NUMNP) +
                          "; a mesh needs at least one node");
}

[[noreturn]] void bad_database(const base::BinaryFile& f, const std::string& what) {
  throw base::FatalIoError(f.name() + ": not a matrix address database of this mesh: " + what);
}

// Reads database record `number` holding exactly `count` 4-byte integers into `to`.
void read_integers(base::BinaryFile& f, int number, std::size_t count, std::int32_t* to) {
  std::vector<std::byte> bytes;
  if (!f.read_record(bytes))
    throw base::FatalIoError(f.name() + ": end of file before record " + std::to_string(number) +
                            " of the matrix address database");
  if (bytes.size() != 4 * count)
    bad_database(f, "record " + std::to_string(number) + " has " + std::to_string(bytes.size()) +
                        " bytes, expected " + std::to_string(4 * count));
  if (count > 0) std::memcpy(to, bytes.data(), bytes.size());
}

void progress(base::Run& run, const char* text, std::int32_t j) {
  if (j % PROGRESS == 0) base::write_free(run.units.console(), {text, j});
}

void ensure_size(base::Array1<std::int32_t>& a, std::int64_t n) {
  if (a.size() != static_cast<std::size_t>(n)) a.assign(static_cast<std::size_t>(n));
}

}  // namespace

std::int32_t COLHT(base::Run& run) {
  const std::int32_t NUMNP = run.ctl.NUMNP;
  check_node_count(NUMNP);
  const std::int32_t NUMNP1 = NUMNP + 1;
  base::Model& m = run.m;
  ensure_size(m.IPOINT, NUMNP1);
  base::TextOut& console = run.units.console();

  if (run.ctl.IDBASE != 0) {
    base::write_free(console, {" START READING PCG-MATRIX"});
    // Read only: a missing database is reported, never created empty.
    base::BinaryFile* opened = nullptr;
    try {
      opened = &run.units.binary_for_reading(base::Units::DBASE);
    } catch (const base::FatalIoError& e) {
      throw base::FatalIoError(e.text() + " (IDBASE = " + std::to_string(run.ctl.IDBASE) +
                               " reads the matrix address database written by an earlier run)");
    }
    base::BinaryFile& db = *opened;
    std::int32_t head[2] = {0, 0};
    read_integers(db, 1, 2, head);
    const std::int32_t NUMNP0 = head[0], NWK = head[1];
    base::write_free(console, {"NUMNP0,NWK=,", NUMNP0, NWK});
    if (NUMNP0 != NUMNP1) {
      base::write_free(console, {"--- PCG-MATRIX ADDRESS DATA BASE DIFFERENT "});
      throw base::StopCode(1111, db.name() + " is the address database of a mesh of " + std::to_string(NUMNP0 - 1) +
                                     " nodes, this mesh has NUMNP = " + std::to_string(NUMNP) +
                                     "; set IDBASE (control record 3, columns 36-40) to 0 to build it again");
    }
    read_integers(db, 2, static_cast<std::size_t>(NUMNP1), m.IPOINT.data());
    // Everything after relies on these pointers; a damaged file must not send it outside ICOL.
    if (m.IPOINT(1) != 1) bad_database(db, "the first row does not start at 1");
    for (std::int32_t j = 1; j <= NUMNP; ++j) {
      const std::int64_t len = static_cast<std::int64_t>(m.IPOINT(j + 1)) - m.IPOINT(j);
      if (len < 1 || len > MAXROW)
        bad_database(db, "row " + std::to_string(j) + " has " + std::to_string(len) + " terms");
    }
    if (m.IPOINT(NUMNP1) - 1 != NWK)
      bad_database(db, "the row pointers end at " + std::to_string(m.IPOINT(NUMNP1)) + " but NWK is " +
                           std::to_string(NWK));
    base::write_free(console, {" FINISH READING PCG-MATRIX-IS"});
    m.NWK = NWK;
    return NWK;
  }

  Incidence inc(m, NUMNP, run.ctl.NUMEL);
  std::vector<std::int32_t> row;
  row.reserve(MAXROW + 1);
  std::int64_t next = 1;
  m.IPOINT(1) = 1;
  for (std::int32_t j = 1; j <= NUMNP; ++j) {
    progress(run, "sub. COLHT on searching node=", j);
    inc.row(j, row);
    if (row.size() > static_cast<std::size_t>(MAXROW))
      throw base::StopCode(0, "the matrix row of node " + std::to_string(j) + " would hold " +
                                  std::to_string(row.size()) + " terms, more than " + std::to_string(MAXROW) +
                                  ": node " + std::to_string(j) + " shares elements with " +
                                  std::to_string(row.size() - 1) + " other nodes, at most " +
                                  std::to_string(MAXROW - 1) + " are possible; split the elements around it");
    next += static_cast<std::int64_t>(row.size());
    if (next - 1 > std::numeric_limits<std::int32_t>::max())
      throw base::InputError("ELEMENT RECORDS: the matrix structure of this mesh has more terms than can be counted");
    m.IPOINT(j + 1) = static_cast<std::int32_t>(next);
  }
  const std::int32_t NWK = m.IPOINT(NUMNP1) - 1;
  // The file is touched only now: a build that stops leaves no database behind.
  base::BinaryFile& db = run.units.binary(base::Units::DBASE);
  db.write_record(base::RecordBuilder().i32(NUMNP1).i32(NWK).bytes());
  db.write_array<std::int32_t>(m.IPOINT.span());
  m.NWK = NWK;
  return NWK;
}

void ADRSK(base::Run& run) {
  const std::int32_t NUMNP = run.ctl.NUMNP;
  check_node_count(NUMNP);
  base::Model& m = run.m;
  const std::int32_t NWK = m.NWK;
  if (m.IPOINT.size() != static_cast<std::size_t>(NUMNP) + 1 || m.IPOINT(NUMNP + 1) - 1 != NWK)
    throw std::logic_error("ADRSK: IPOINT and NWK do not come from COLHT on this mesh");
  ensure_size(m.ICOL, NWK);
  base::TextOut& console = run.units.console();
  base::write_free(console, {" NWK in ADRSK, ", NWK});

  if (run.ctl.IDBASE != 0) {
    base::write_free(console, {" START READING PCG-MATRIX-ISP"});
    base::BinaryFile& db = run.units.binary_for_reading(base::Units::DBASE);
    read_integers(db, 3, static_cast<std::size_t>(NWK), m.ICOL.data());
    for (std::int32_t j = 1; j <= NUMNP; ++j) {
      if (m.ICOL(m.IPOINT(j)) != j) bad_database(db, "row " + std::to_string(j) + " does not start with its diagonal");
      for (std::int32_t p = m.IPOINT(j); p < m.IPOINT(j + 1); ++p)
        if (m.ICOL(p) < 1 || m.ICOL(p) > NUMNP)
          bad_database(db, "row " + std::to_string(j) + " names node " + std::to_string(m.ICOL(p)));
    }
    base::write_free(console, {" FINISH READING PCG-MATRIX-ISP"});
    return;
  }

  Incidence inc(m, NUMNP, run.ctl.NUMEL);
  std::vector<std::int32_t> row;
  row.reserve(MAXROW + 1);
  for (std::int32_t j = 1; j <= NUMNP; ++j) {
    progress(run, "sub. ADRSK on searching node=", j);
    inc.row(j, row);
    const std::int32_t first = m.IPOINT(j);
    if (row.size() != static_cast<std::size_t>(m.IPOINT(j + 1) - first))
      throw std::logic_error("ADRSK: row " + std::to_string(j) + " differs from its count in COLHT");
    std::copy(row.begin(), row.end(), m.ICOL.data() + (first - 1));
  }
  base::BinaryFile& db = run.units.binary(base::Units::DBASE);
  db.write_array<std::int32_t>(m.ICOL.span());
  db.flush();
}

bool structure_by_scan(const base::Model& m, std::int32_t NUMNP, std::int32_t NUMEL,
                       std::vector<std::int32_t>& IPOINT, std::vector<std::int32_t>& ICOL) {
  // Element e's smallest and largest corner numbers, kept as reals as in the work array.
  std::vector<double> BD(2 * static_cast<std::size_t>(std::max(NUMEL, 0)));
  for (std::int32_t e = 1; e <= NUMEL; ++e) {
    std::int32_t lo = m.IX(e, 1), hi = m.IX(e, 1);
    for (int k = 2; k <= 4; ++k) {
      lo = std::min(lo, m.IX(e, k));
      hi = std::max(hi, m.IX(e, k));
    }
    BD[2 * static_cast<std::size_t>(e) - 2] = lo;
    BD[2 * static_cast<std::size_t>(e) - 1] = hi;
  }
  auto scanned = [&](std::int32_t e, std::int32_t j) {
    return m.MAT(e) > 0 && BD[2 * static_cast<std::size_t>(e) - 2] <= j && j <= BD[2 * static_cast<std::size_t>(e) - 1];
  };
  auto triangle = [&](std::int32_t e, int t) -> std::array<std::int32_t, 3> {
    if (t == 0) return {m.IX(e, 1), m.IX(e, 2), m.IX(e, 3)};
    return {m.IX(e, 1), m.IX(e, 3), m.IX(e, 4)};
  };

  IPOINT.assign(static_cast<std::size_t>(NUMNP) + 1, 0);
  IPOINT[0] = 1;
  std::array<std::int32_t, MAXROW> list{};
  for (std::int32_t j = 1; j <= NUMNP; ++j) {
    list[0] = j;
    int k = 1;
    for (std::int32_t e = 1; e <= NUMEL; ++e) {
      if (!scanned(e, j)) continue;
      const int ntri = m.IX(e, 3) == m.IX(e, 4) ? 1 : 2;
      for (int t = 0; t < ntri; ++t) {
        const auto tri = triangle(e, t);
        if (tri[0] != j && tri[1] != j && tri[2] != j) continue;
        for (std::int32_t c : tri) {
          bool found = false;
          for (int l = 0; l < k; ++l) found = found || list[static_cast<std::size_t>(l)] == c;
          if (found) continue;
          if (k == MAXROW) return false;
          list[static_cast<std::size_t>(k++)] = c;
        }
      }
    }
    IPOINT[static_cast<std::size_t>(j)] = IPOINT[static_cast<std::size_t>(j) - 1] + k;
  }
  const std::int32_t NWK = IPOINT[static_cast<std::size_t>(NUMNP)] - 1;

  ICOL.assign(static_cast<std::size_t>(NWK), 0);
  for (std::int32_t j = 1; j <= NUMNP; ++j) {
    const std::int32_t first = IPOINT[static_cast<std::size_t>(j) - 1];
    const std::int32_t n = IPOINT[static_cast<std::size_t>(j)] - first;
    auto at = [&](std::int32_t f) -> std::int32_t& { return ICOL[static_cast<std::size_t>(first + f - 1)]; };
    at(0) = j;
    std::int32_t f = 1;
    for (std::int32_t e = 1; e <= NUMEL; ++e) {
      if (f == n) break;
      if (!scanned(e, j)) continue;
      const int ntri = m.IX(e, 3) == m.IX(e, 4) ? 1 : 2;
      for (int t = 0; t < ntri; ++t) {
        const auto tri = triangle(e, t);
        if (tri[0] != j && tri[1] != j && tri[2] != j) continue;
        for (std::int32_t c : tri) {
          bool found = false;
          for (std::int32_t l = 0; l < f; ++l) found = found || at(l) == c;
          if (!found && f < n) at(f++) = c;
        }
      }
    }
  }
  return true;
}

}  // namespace keldron::matrix
