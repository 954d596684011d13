#include "matrix/structure.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "base/errors.hpp"
#include "base/layout.hpp"
#include "base/parallel.hpp"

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
    build(NUMEL);
  }

  // Row j: the diagonal, then, element by element and sub-triangle by sub-triangle ((N1,N2,N3),
  // then (N1,N3,N4) for a quadrilateral), the corners of every sub-triangle that has j as a corner,
  // in the order N1, second, third, each once.
  void row(std::int32_t j, std::vector<std::int32_t>& out) {
    collect(j, out, [&](std::int32_t c) {
      if (mark_[static_cast<std::size_t>(c)] == j) return true;
      mark_[static_cast<std::size_t>(c)] = j;
      return false;
    });
  }

  // The same row with marks of the caller's own (mark[c] == j: c already in row j), so that rows
  // can be built on several threads at once.
  void row_alone(std::int32_t j, std::vector<std::int32_t>& out, std::int32_t* mark) const {
    collect(j, out, [&](std::int32_t c) {
      if (mark[c] == j) return true;
      mark[c] = j;
      return false;
    });
  }

  // Built on `threads` threads, and no marks are kept: only row_alone may be called.
  Incidence(const base::Model& m, std::int32_t NUMNP, std::int32_t NUMEL, int threads)
      : m_(m), NUMNP_(NUMNP), start_(static_cast<std::size_t>(NUMNP) + 1, 0) {
    build(NUMEL, threads);
  }

 private:
  bool in_mesh(std::int32_t c) const { return c >= 1 && c <= NUMNP_; }

  void build(std::int32_t NUMEL) {
    // Node c's elements end up at elems_[start_[c-1] .. start_[c]).
    for_each_corner(1, NUMEL, [&](std::int32_t, std::int32_t c) { ++start_[static_cast<std::size_t>(c)]; });
    for (std::size_t j = 1; j < start_.size(); ++j) start_[j] += start_[j - 1];
    elems_.reset(new std::int32_t[static_cast<std::size_t>(start_.back())]);
    std::vector<std::int32_t> next(start_.begin(), start_.end() - 1);
    for_each_corner(1, NUMEL, [&](std::int32_t e, std::int32_t c) {
      elems_[static_cast<std::size_t>(next[static_cast<std::size_t>(c) - 1]++)] = e;
    });
  }

  // The same lists on threads: the elements of a node arrive in any order and are sorted after.
  void build(std::int32_t NUMEL, int threads) {
    const auto elements = [&](const auto& f) {
      base::run_chunks(static_cast<std::size_t>(std::max(NUMEL, 0)), threads, [&](std::size_t b, std::size_t e) {
        for_each_corner(static_cast<std::int32_t>(b) + 1, static_cast<std::int32_t>(e), f);
      });
    };
    elements([&](std::int32_t, std::int32_t c) {
      std::atomic_ref<std::int32_t>(start_[static_cast<std::size_t>(c)]).fetch_add(1, std::memory_order_relaxed);
    });
    for (std::size_t j = 1; j < start_.size(); ++j) start_[j] += start_[j - 1];
    // Every place is written below: the list needs no zeros first, which on a large mesh would
    // cost page faults on this one thread.
    elems_.reset(new std::int32_t[static_cast<std::size_t>(start_.back())]);
    std::vector<std::int32_t> next(start_.begin(), start_.end() - 1);
    elements([&](std::int32_t e, std::int32_t c) {
      const std::int32_t at = std::atomic_ref<std::int32_t>(next[static_cast<std::size_t>(c) - 1])
                                  .fetch_add(1, std::memory_order_relaxed);
      elems_[static_cast<std::size_t>(at)] = e;
    });
    base::run_chunks(static_cast<std::size_t>(NUMNP_), threads, [&](std::size_t b, std::size_t e) {
      for (std::size_t c = b; c < e; ++c)
        std::sort(elems_.get() + start_[c], elems_.get() + start_[c + 1]);
    });
  }

  // seen(c): whether c is in the row already (and, if not, it is from now on).
  template <class Seen>
  void collect(std::int32_t j, std::vector<std::int32_t>& out, Seen seen) const {
    out.clear();
    out.push_back(j);
    seen(j);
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
          if (!in_mesh(c) || seen(c)) continue;
          out.push_back(c);
        }
      }
    }
  }

  // Calls f(e, c) for every active element e from `first` to `last`, in ascending order, and each
  // of its distinct corner nodes c inside the mesh.
  template <class F>
  void for_each_corner(std::int32_t first, std::int32_t last, const F& f) const {
    for (std::int32_t e = first; e <= last; ++e) {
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
  std::vector<std::int32_t> start_;  // see build()
  std::unique_ptr<std::int32_t[]> elems_;
  std::vector<std::int32_t> mark_;   // mark_[c] == j: c already in row j
};

// Zeroed marks for nodes 0..NUMNP, one set per thread. Fresh zero pages from the system: only the
// pages of the nodes a thread's rows reach are ever touched.
struct Marks {
  explicit Marks(std::int32_t NUMNP)
      : p(static_cast<std::int32_t*>(std::calloc(static_cast<std::size_t>(NUMNP) + 1, sizeof(std::int32_t)))) {
    if (p == nullptr) throw std::bad_alloc();
  }
  ~Marks() { std::free(p); }
  Marks(const Marks&) = delete;
  Marks& operator=(const Marks&) = delete;
  std::int32_t* p;
};

// Builds every row alone on the threads, each with marks of its own, and hands it to use(j, row),
// which returns false to end its thread's share of the rows.
template <class Use>
void rows_on_threads(const Incidence& inc, std::int32_t NUMNP, int threads, Use&& use) {
  base::run_chunks(static_cast<std::size_t>(NUMNP), threads, [&](std::size_t b, std::size_t e) {
    std::vector<std::int32_t> row;
    row.reserve(MAXROW + 1);
    const Marks mark(NUMNP);
    for (auto j = static_cast<std::int32_t>(b) + 1; j <= static_cast<std::int32_t>(e); ++j) {
      inc.row_alone(j, row, mark.p);
      if (!use(j, row)) return;
    }
  });
}

void check_node_count(const base::Run& run, std::int32_t NUMNP) {
  if (NUMNP < 1)
    throw base::InputError(run.ctl.RECORD2_AT + ", columns 1-10",
                           "CONTROL RECORDS: the number of nodal points NUMNP = " + std::to_string(NUMNP) +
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
  if (j % PROGRESS == 0 && !run.opt.quiet) base::write_free(run.units.console(), {text, j});
}

// The console lines of the build and of reading it back, which say only that the build is moving.
void tell(base::Run& run, std::initializer_list<base::Out> values) {
  if (!run.opt.quiet) base::write_free(run.units.console(), values);
}

void ensure_size(base::Array1<std::int32_t>& a, std::int64_t n) {
  if (a.size() != static_cast<std::size_t>(n)) a.assign(static_cast<std::size_t>(n));
}

}  // namespace

std::int32_t COLHT(base::Run& run) {
  const std::int32_t NUMNP = run.ctl.NUMNP;
  check_node_count(run, NUMNP);
  const std::int32_t NUMNP1 = NUMNP + 1;
  base::Model& m = run.m;
  ensure_size(m.IPOINT, NUMNP1);

  if (run.ctl.IDBASE != 0) {
    tell(run, {" START READING PCG-MATRIX"});
    // Read only: a missing database is reported, never created empty.
    base::BinaryFile* opened = nullptr;
    try {
      opened = &run.units.binary_for_reading(base::Units::DBASE);
    } catch (const base::FatalIoError& e) {
      throw base::FatalIoError(base::record_at(run.at.file, 3, 36, 40) + ": " + e.text() +
                               " (IDBASE = " + std::to_string(run.ctl.IDBASE) +
                               " reads the matrix address database written by an earlier run)");
    }
    base::BinaryFile& db = *opened;
    std::int32_t head[2] = {0, 0};
    read_integers(db, 1, 2, head);
    const std::int32_t NUMNP0 = head[0], NWK = head[1];
    tell(run, {"NUMNP0,NWK=,", NUMNP0, NWK});
    if (NUMNP0 != NUMNP1) {
      base::write_free(run.units.console(), {"--- PCG-MATRIX ADDRESS DATA BASE DIFFERENT "});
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
    tell(run, {" FINISH READING PCG-MATRIX-IS"});
    m.NWK = NWK;
    return NWK;
  }

  auto too_long = [&](std::int32_t j, std::size_t terms) {
    return base::StopCode(0, "the matrix row of node " + std::to_string(j) + " would hold " + std::to_string(terms) +
                                 " terms, more than " + std::to_string(MAXROW) + ": node " + std::to_string(j) +
                                 " shares elements with " + std::to_string(terms - 1) + " other nodes, at most " +
                                 std::to_string(MAXROW - 1) + " are possible; split the elements around it");
  };
  auto too_many = [] {
    return base::InputError("ELEMENT RECORDS: the matrix structure of this mesh has more terms than can be counted");
  };
  std::int64_t next = 1;
  const int threads = run.opt.parallel.threads_for(static_cast<std::size_t>(NUMNP));
  if (threads > 1) {
    // Every row is counted alone on the threads, into the place of its end pointer; the pointers
    // and console lines then follow row by row as below.
    const Incidence inc(m, NUMNP, run.ctl.NUMEL, threads);
    rows_on_threads(inc, NUMNP, threads, [&](std::int32_t j, const std::vector<std::int32_t>& row) {
      m.IPOINT(j + 1) = static_cast<std::int32_t>(row.size());
      return true;
    });
    m.IPOINT(1) = 1;
    for (std::int32_t j = 1; j <= NUMNP; ++j) {
      progress(run, "sub. COLHT on searching node=", j);
      const auto terms = static_cast<std::size_t>(m.IPOINT(j + 1));
      if (terms > static_cast<std::size_t>(MAXROW)) throw too_long(j, terms);
      next += static_cast<std::int64_t>(terms);
      if (next - 1 > std::numeric_limits<std::int32_t>::max()) throw too_many();
      m.IPOINT(j + 1) = static_cast<std::int32_t>(next);
    }
  } else {
    Incidence inc(m, NUMNP, run.ctl.NUMEL);
    std::vector<std::int32_t> row;
    row.reserve(MAXROW + 1);
    m.IPOINT(1) = 1;
    for (std::int32_t j = 1; j <= NUMNP; ++j) {
      progress(run, "sub. COLHT on searching node=", j);
      inc.row(j, row);
      if (row.size() > static_cast<std::size_t>(MAXROW)) throw too_long(j, row.size());
      next += static_cast<std::int64_t>(row.size());
      if (next - 1 > std::numeric_limits<std::int32_t>::max()) throw too_many();
      m.IPOINT(j + 1) = static_cast<std::int32_t>(next);
    }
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
  check_node_count(run, NUMNP);
  base::Model& m = run.m;
  const std::int32_t NWK = m.NWK;
  if (m.IPOINT.size() != static_cast<std::size_t>(NUMNP) + 1 || m.IPOINT(NUMNP + 1) - 1 != NWK)
    throw std::logic_error("ADRSK: IPOINT and NWK do not come from COLHT on this mesh");
  ensure_size(m.ICOL, NWK);
  tell(run, {" NWK in ADRSK, ", NWK});

  if (run.ctl.IDBASE != 0) {
    tell(run, {" START READING PCG-MATRIX-ISP"});
    base::BinaryFile& db = run.units.binary_for_reading(base::Units::DBASE);
    read_integers(db, 3, static_cast<std::size_t>(NWK), m.ICOL.data());
    for (std::int32_t j = 1; j <= NUMNP; ++j) {
      if (m.ICOL(m.IPOINT(j)) != j) bad_database(db, "row " + std::to_string(j) + " does not start with its diagonal");
      for (std::int32_t p = m.IPOINT(j); p < m.IPOINT(j + 1); ++p)
        if (m.ICOL(p) < 1 || m.ICOL(p) > NUMNP)
          bad_database(db, "row " + std::to_string(j) + " names node " + std::to_string(m.ICOL(p)));
    }
    tell(run, {" FINISH READING PCG-MATRIX-ISP"});
    return;
  }

  auto differs = [](std::int32_t j) {
    return std::logic_error("ADRSK: row " + std::to_string(j) + " differs from its count in COLHT");
  };
  const int threads = run.opt.parallel.threads_for(static_cast<std::size_t>(NUMNP));
  if (threads > 1) {
    // Every row goes to its own place in ICOL, built alone on the threads; the first row that does
    // not fit stops the build after the console lines of the rows before it.
    const Incidence inc(m, NUMNP, run.ctl.NUMEL, threads);
    std::atomic<std::int32_t> bad{std::numeric_limits<std::int32_t>::max()};
    rows_on_threads(inc, NUMNP, threads, [&](std::int32_t j, const std::vector<std::int32_t>& row) {
      const std::int32_t first = m.IPOINT(j);
      if (row.size() != static_cast<std::size_t>(m.IPOINT(j + 1) - first)) {
        for (std::int32_t was = bad.load(); j < was && !bad.compare_exchange_weak(was, j);) {
        }
        return false;
      }
      std::copy(row.begin(), row.end(), m.ICOL.data() + (first - 1));
      return true;
    });
    for (std::int32_t j = 1; j <= NUMNP; ++j) {
      progress(run, "sub. ADRSK on searching node=", j);
      if (j == bad.load()) throw differs(j);
    }
  } else {
    Incidence inc(m, NUMNP, run.ctl.NUMEL);
    std::vector<std::int32_t> row;
    row.reserve(MAXROW + 1);
    for (std::int32_t j = 1; j <= NUMNP; ++j) {
      progress(run, "sub. ADRSK on searching node=", j);
      inc.row(j, row);
      const std::int32_t first = m.IPOINT(j);
      if (row.size() != static_cast<std::size_t>(m.IPOINT(j + 1) - first)) throw differs(j);
      std::copy(row.begin(), row.end(), m.ICOL.data() + (first - 1));
    }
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
