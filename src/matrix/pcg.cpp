#include "matrix/pcg.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "run/console.hpp"
#include "run/errors.hpp"
#include "run/layout.hpp"

namespace keldron::matrix {

namespace {

// A stored term of a free row at most this large is taken as an exact 0.
constexpr double NEGLIGIBLE = 1.0E-28;
// The square of NEGLIGIBLE in 8-byte reals: heads whose square is at most this are not used as
// divisors of the change measure (the change counts absolutely there).
constexpr double NEGLIGIBLE_SQ = NEGLIGIBLE * NEGLIGIBLE;
static_assert(NEGLIGIBLE_SQ == 9.999999999999999E-57);

void write_all_fixed(run::Run& run) {
  static const std::string text = "--- ALL VARIABLE(HEAD) ARE FIXED.\t\t  SO,NO CALCULATED IN PCG ";
  run.units.out(run::Units::PRINT).put(text);
  run.units.console().put(text);
  run.units.console().flush();
}

SolveResult success(run::Run& run, int it, double EPSX) {
  static const run::Layout line("(' *** SUCCESS TO CONVERGENCE IN SOLVER -- IT =',I5,'    EPSX=',D15.7)");
  run::write(run.units.out(run::Units::PRINT), line, {static_cast<std::int32_t>(it), EPSX});
  run::MSGOUT(run, run::format_text(80, line, {static_cast<std::int32_t>(it), EPSX}));
  return SolveResult{it, EPSX, false};
}

[[noreturn]] void failure(run::Run& run, std::int32_t ITMAX) {
  static const run::Layout line("(' *** FAILURE TO CONVERGENCE IN SOLVER -- ITMAX =',I5)");
  run::write(run.units.out(run::Units::PRINT), line, {ITMAX});
  run::MSGOUT(run, run::format_text(80, line, {ITMAX}));
  throw run::StopCode(999);
}

// The iteration produced an infinite or undefined value (overflow, or heads that were not finite
// on entry). Going on to the iteration limit would only hide it: name the first node concerned.
[[noreturn]] void not_finite(const run::Run& run, int it, double alpha) {
  const run::Model& m = run.m;
  const std::int32_t NUMNP = run.ctl.NUMNP;
  std::int32_t node = 0;
  const char* what = "THE HEAD CHANGES OVERFLOW";
  for (std::int32_t i = 1; i <= NUMNP && node == 0; ++i) {
    if (m.KODE(i) <= 0 && !std::isfinite(m.H(i))) {
      node = i;
      what = "ITS HEAD IS NOT A FINITE NUMBER";
    }
  }
  for (std::int32_t i = 1; i <= NUMNP && node == 0; ++i) {
    if (m.KODE(i) <= 0 && !std::isfinite(m.PRES(i))) {
      node = i;
      what = "ITS RESIDUAL IS NOT A FINITE NUMBER";
    }
  }
  // Otherwise the change measure overflowed: the first infinite change, or the largest one.
  if (node == 0) {
    double largest = -1.0;
    for (std::int32_t i = 1; i <= NUMNP; ++i) {
      if (m.KODE(i) > 0) continue;
      const double dx = std::fabs(m.PDIR(i) * alpha);
      if (!std::isfinite(dx)) {
        node = i;
        break;
      }
      if (dx > largest) {
        largest = dx;
        node = i;
      }
    }
  }
  throw run::InputError("PCG SOLVER: ITERATION " + std::to_string(it) + " FAILS AT NODE " +
                        std::to_string(node) + ": " + what +
                        " (THE EQUATIONS OF THE PASS CANNOT BE SOLVED: CHECK THE MESH, THE MATERIAL "
                        "TABLES AND THE BOUNDARY CONDITIONS)");
}

// The start residual of free row i is not finite: name the value that made it so, a head of the
// row first (free or fixed), then the row itself.
[[noreturn]] void not_finite_start(const run::Run& run, std::int32_t i) {
  const run::Model& m = run.m;
  for (std::int32_t p = m.IPOINT(i); p < m.IPOINT(i + 1); ++p) {
    const std::int32_t j = m.ICOL(p);
    if (!std::isfinite(m.H(j)))
      throw run::InputError("PCG SOLVER: THE HEAD OF NODE " + std::to_string(j) +
                            " IS NOT A FINITE NUMBER AT THE START OF THE SOLUTION (IT ENTERS THE EQUATION OF NODE " +
                            std::to_string(i) + ")");
  }
  throw run::InputError("PCG SOLVER: THE EQUATION OF NODE " + std::to_string(i) +
                        " HAS NO FINITE RESIDUAL AT THE START OF THE SOLUTION (RIGHT-HAND SIDE, "
                        "MATRIX TERMS OR THEIR PRODUCTS WITH THE HEADS)");
}

std::int32_t iteration_limit(const run::Run& run) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(5LL * run.ctl.NUMNP, INT32_MAX));
}

// The fast solver's iteration. The free nodes form runs of consecutive node numbers; the rows of a
// run lie one after the other in SK, so the iteration indexes SK and the node vectors directly and
// keeps its work values where the method keeps them (PRES, PDIR, DIAG, and RHS for the row
// products). Each iteration makes two passes over the free rows:
// - the row products q = SK p with rho and pq, preceded (from the second iteration on) by the new
//   search direction of the previous iteration, computed a little ahead of the rows that read it;
// - the head and residual update with sum and zq.
// Every sum keeps its order: a row's product runs over its terms in position order from 0, and the
// cross-row sums run over the free nodes in increasing order. Only independent chains are
// interleaved, so the results are bit-identical to the plain loops.

// A run of consecutive free nodes, 0-based, end exclusive.
struct Span {
  std::int32_t begin, end;
};

// Rows per block: the per-row values buffered in a block stay in the first-level cache.
constexpr std::int32_t BLOCK = 256;
// How far ahead of the rows being multiplied the matrix terms are requested, in bytes of SK.
constexpr std::ptrdiff_t PREFETCH_BYTES = 2048;
// The same for the node vectors of the head update, in rows.
constexpr std::int32_t PREFETCH_ROWS = 256;

struct Iteration {
  const double* __restrict SK;
  const std::int32_t* __restrict ICOL;
  const std::int32_t* __restrict IPOINT;
  double* __restrict H;
  double* __restrict PRES;
  double* __restrict PDIR;
  double* __restrict RHS;
  const double* __restrict DIAG;
  // Preconditioned residual PRES / DIAG of the latest head update, by node (free nodes only).
  double* __restrict Z;
  const Span* spans;
  std::size_t nspans;
  std::int32_t NUMNP;
  // Largest distance from a free row to a column of it above the row: the search direction must be
  // new up to that far ahead of the rows being multiplied.
  std::int32_t reach;

  // Cursor of the search-direction update: every free node before (span us, node ui) has its new
  // PDIR.
  std::size_t us = 0;
  std::int32_t ui = 0;

  // PDIR = PRES / DIAG + PDIR x beta for the free nodes before `target`.
  void advance_direction(std::int32_t target, double beta) {
    double* __restrict p = PDIR;
    const double* __restrict z = Z;
    while (us < nspans && ui < target) {
      const std::int32_t e = std::min(spans[us].end, target);
      for (std::int32_t k = ui; k < e; ++k) p[k] = z[k] + p[k] * beta;
      ui = e;
      if (ui == spans[us].end && ++us < nspans) ui = spans[us].begin;
    }
  }

  // One row's product, its terms from position `from` on added to `acc`.
  double row_tail(double acc, std::int32_t from, std::int32_t to) const {
    for (std::int32_t p = from; p < to; ++p) acc = acc + SK[p] * PDIR[ICOL[p] - 1];
    return acc;
  }

  // q = SK p for the free rows into RHS, with rho = sum PRES x PDIR and pq = sum PDIR x q; with
  // `update`, the new search direction from the previous iteration's beta first.
  template <bool update>
  void products(double beta, double& rho_out, double& pq_out) {
    if (update) {
      us = 0;
      ui = spans[0].begin;
    }
    const double* __restrict sk = SK;
    const std::int32_t* __restrict col = ICOL;
    const double* __restrict p = PDIR;
    const double* __restrict r = PRES;
    double* __restrict q = RHS;
    const char* const pf_sk = reinterpret_cast<const char*>(SK) + PREFETCH_BYTES;
    const char* const pf_col = reinterpret_cast<const char*>(ICOL) + PREFETCH_BYTES / 2;
    double rho = 0.0, pq = 0.0;
    for (std::size_t s = 0; s < nspans; ++s) {
      const std::int32_t span_end = spans[s].end;
      for (std::int32_t b0 = spans[s].begin; b0 < span_end; b0 += BLOCK) {
        const std::int32_t b1 = std::min(span_end, b0 + BLOCK);
        if (update)
          advance_direction(static_cast<std::int32_t>(std::min<std::int64_t>(NUMNP, std::int64_t{b1} + reach)),
                            beta);
        std::int32_t i = b0;
        // Four rows at a time: their products are independent chains, each summed in its own order.
        for (; i + 4 <= b1; i += 4) {
          const std::int32_t s0 = IPOINT[i] - 1, s1 = IPOINT[i + 1] - 1, s2 = IPOINT[i + 2] - 1,
                             s3 = IPOINT[i + 3] - 1, s4 = IPOINT[i + 4] - 1;
          // The matrix streams through once per iteration, too fast for the hardware's own
          // prefetching: ask for the terms and column numbers of the rows a little further on (a
          // hint only, which never faults). Written out here: as a function of its own the
          // compiler takes it for one without effect and drops it.
          __builtin_prefetch(pf_sk + 8 * std::ptrdiff_t{s0});
          __builtin_prefetch(pf_sk + 8 * std::ptrdiff_t{s1});
          __builtin_prefetch(pf_sk + 8 * std::ptrdiff_t{s2});
          __builtin_prefetch(pf_sk + 8 * std::ptrdiff_t{s3});
          __builtin_prefetch(pf_col + 4 * std::ptrdiff_t{s0});
          __builtin_prefetch(pf_col + 4 * std::ptrdiff_t{s2});
          const std::int32_t n = std::min(std::min(s1 - s0, s2 - s1), std::min(s3 - s2, s4 - s3));
          double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
          for (std::int32_t t = 0; t < n; ++t) {
            a0 = a0 + sk[s0 + t] * p[col[s0 + t] - 1];
            a1 = a1 + sk[s1 + t] * p[col[s1 + t] - 1];
            a2 = a2 + sk[s2 + t] * p[col[s2 + t] - 1];
            a3 = a3 + sk[s3 + t] * p[col[s3 + t] - 1];
          }
          a0 = row_tail(a0, s0 + n, s1);
          a1 = row_tail(a1, s1 + n, s2);
          a2 = row_tail(a2, s2 + n, s3);
          a3 = row_tail(a3, s3 + n, s4);
          q[i] = a0, q[i + 1] = a1, q[i + 2] = a2, q[i + 3] = a3;
          rho = rho + r[i] * p[i];
          pq = pq + p[i] * a0;
          rho = rho + r[i + 1] * p[i + 1];
          pq = pq + p[i + 1] * a1;
          rho = rho + r[i + 2] * p[i + 2];
          pq = pq + p[i + 2] * a2;
          rho = rho + r[i + 3] * p[i + 3];
          pq = pq + p[i + 3] * a3;
        }
        for (; i < b1; ++i) {
          const double a = row_tail(0.0, IPOINT[i] - 1, IPOINT[i + 1] - 1);
          q[i] = a;
          rho = rho + r[i] * p[i];
          pq = pq + p[i] * a;
        }
      }
    }
    rho_out = rho;
    pq_out = pq;
  }

  // H = H + alpha p, PRES = PRES - alpha q, with sum = sum dx^2 / v and zq = sum (PRES / DIAG) q.
  // The per-row terms of a block are computed first (independent, so the compiler can pair them),
  // then added to the two sums in node order.
  void update_heads(double alpha, double& sum_out, double& zq_out) {
    double* __restrict h = H;
    double* __restrict r = PRES;
    const double* __restrict p = PDIR;
    const double* __restrict q = RHS;
    const double* __restrict d = DIAG;
    double dx2v[BLOCK], zqk[BLOCK];
    const auto address = [](const double* v) { return reinterpret_cast<std::uintptr_t>(v); };
    const std::uintptr_t h_at = address(h), r_at = address(r), p_at = address(p), q_at = address(q),
                         d_at = address(d), z_at = address(Z);
    double sum = 0.0, zq = 0.0;
    for (std::size_t s = 0; s < nspans; ++s) {
      const std::int32_t span_end = spans[s].end;
      for (std::int32_t b0 = spans[s].begin; b0 < span_end; b0 += BLOCK) {
        const std::int32_t n = std::min(span_end - b0, BLOCK);
        double* __restrict hb = h + b0;
        double* __restrict rb = r + b0;
        const double* __restrict pb = p + b0;
        const double* __restrict qb = q + b0;
        const double* __restrict db = d + b0;
        double* __restrict zb = Z + b0;
        for (std::int32_t k = 0; k < n; ++k) {
          const double x = hb[k];
          const double dx = pb[k] * alpha;
          double v = x * x;
          if (v <= NEGLIGIBLE_SQ) v = 1.0;
          dx2v[k] = dx * dx / v;
          hb[k] = dx + x;
          const double rk = rb[k] - alpha * qb[k];
          rb[k] = rk;
          const double zk = rk / db[k];
          zb[k] = zk;
          zqk[k] = zk * qb[k];
        }
        // The two sums wait on their own additions: meanwhile, ask for the vectors of the
        // rows a little further on.
        const std::uintptr_t ahead = sizeof(double) * static_cast<std::uintptr_t>(b0 + PREFETCH_ROWS);
        for (std::int32_t k = 0; k < n; ++k) {
          if (k % 8 == 0) {
            const std::uintptr_t at = ahead + sizeof(double) * static_cast<std::uintptr_t>(k);
            __builtin_prefetch(reinterpret_cast<const void*>(h_at + at), 1);
            __builtin_prefetch(reinterpret_cast<const void*>(r_at + at), 1);
            __builtin_prefetch(reinterpret_cast<const void*>(p_at + at));
            __builtin_prefetch(reinterpret_cast<const void*>(q_at + at));
            __builtin_prefetch(reinterpret_cast<const void*>(d_at + at));
            __builtin_prefetch(reinterpret_cast<const void*>(z_at + at), 1);
          }
          sum = sum + dx2v[k];
          zq = zq + zqk[k];
        }
      }
    }
    sum_out = sum;
    zq_out = zq;
  }
};

}  // namespace

// Decisions where the method leaves a division undefined, shared by both versions:
// - A free row whose diagonal is 0 (after the negligible-value rule) has no equation: the node
//   keeps its head and stays out of the free list, so it acts as a known value in other rows.
// - pq = 0 means the residual of the free rows is exactly 0: alpha is taken as 0, the heads do
//   not move, EPSX comes out 0 and the solve ends with success at that iteration.

SolveResult SOLV(run::Run& run) {
  run::Model& m = run.m;
  const std::int32_t NUMNP = run.ctl.NUMNP;
  const std::int32_t ITMAX = iteration_limit(run);
  if (NUMNP < 1) {
    write_all_fixed(run);
    return SolveResult{0, 0.0, true};
  }
  const double SOLTOL = run.ctl.SOLTOL;

  double* const SK = m.SK.data();
  const std::int32_t* const IPOINT = m.IPOINT.data();
  const std::int32_t* const ICOL = m.ICOL.data();
  const std::int32_t* const KODE = m.KODE.data();
  double* const H = m.H.data();
  double* const RHS = m.RHS.data();
  double* const PRES = m.PRES.data();
  double* const PDIR = m.PDIR.data();
  double* const DIAG = m.DIAG.data();
  std::int32_t* const NFLAG = m.NFLAG.data();

  std::fill(PRES, PRES + NUMNP, 0.0);
  std::fill(PDIR, PDIR + NUMNP, 0.0);

  std::vector<Span> spans;
  std::int32_t nf = 0, reach = 0;
  for (std::int32_t i = 0; i < NUMNP; ++i) {
    if (KODE[i] > 0) continue;
    const std::int32_t p0 = IPOINT[i] - 1, p1 = IPOINT[i + 1] - 1;
    double di = SK[p0];
    if (std::fabs(di) <= NEGLIGIBLE) SK[p0] = di = 0.0;
    double prod = di * H[ICOL[p0] - 1];
    std::int32_t last = ICOL[p0] - 1;
    for (std::int32_t p = p0 + 1; p < p1; ++p) {
      if (std::fabs(SK[p]) <= NEGLIGIBLE) SK[p] = 0.0;
      prod = prod + SK[p] * H[ICOL[p] - 1];
      last = std::max(last, ICOL[p] - 1);
    }
    if (di == 0.0) {
      DIAG[i] = 0.0;
      continue;
    }
    PRES[i] = RHS[i] - prod;
    if (!std::isfinite(PRES[i])) not_finite_start(run, i + 1);
    DIAG[i] = di;
    PDIR[i] = PRES[i] / di;
    NFLAG[nf++] = i + 1;
    reach = std::max(reach, last - i);
    if (!spans.empty() && spans.back().end == i)
      spans.back().end = i + 1;
    else
      spans.push_back({i, i + 1});
  }
  std::fill(NFLAG + nf, NFLAG + NUMNP, 0);
  if (nf == 0) {
    write_all_fixed(run);
    return SolveResult{0, 0.0, true};
  }

  std::vector<double> z(static_cast<std::size_t>(NUMNP));
  Iteration work{SK, ICOL, IPOINT, H, PRES, PDIR, RHS, DIAG, z.data(), spans.data(), spans.size(), NUMNP, reach};
  double beta = 0.0;
  for (int it = 1;; ++it) {
    double rho, pq;
    if (it == 1)
      work.products<false>(beta, rho, pq);
    else
      work.products<true>(beta, rho, pq);
    const double alpha = pq != 0.0 ? rho / pq : 0.0;

    double sum, zq;
    work.update_heads(alpha, sum, zq);
    const double EPSX = std::sqrt(sum);
    if (!std::isfinite(EPSX)) not_finite(run, it, alpha);
    if (EPSX - SOLTOL <= 0.0 || pq == 0.0) return success(run, it, EPSX);
    if (it >= ITMAX) failure(run, ITMAX);
    beta = zq / (-pq);
  }
}

SolveResult SOLV_reference(run::Run& run) {
  run::Model& m = run.m;
  const std::int32_t NUMNP = run.ctl.NUMNP;
  const std::int32_t ITMAX = iteration_limit(run);
  if (NUMNP < 1) {
    write_all_fixed(run);
    return SolveResult{0, 0.0, true};
  }
  const double SOLTOL = run.ctl.SOLTOL;

  for (std::int32_t i = 1; i <= NUMNP; ++i) {
    m.PRES(i) = 0.0;
    m.PDIR(i) = 0.0;
  }
  std::int32_t nf = 0;
  for (std::int32_t i = 1; i <= NUMNP; ++i) {
    if (m.KODE(i) > 0) continue;
    double d = m.SK(m.IPOINT(i));
    if (std::fabs(d) <= NEGLIGIBLE) {
      m.SK(m.IPOINT(i)) = 0.0;
      d = 0.0;
    }
    double prod = d * m.H(m.ICOL(m.IPOINT(i)));
    for (std::int32_t p = m.IPOINT(i) + 1; p <= m.IPOINT(i + 1) - 1; ++p) {
      if (std::fabs(m.SK(p)) <= NEGLIGIBLE) m.SK(p) = 0.0;
      prod = prod + m.SK(p) * m.H(m.ICOL(p));
    }
    if (d == 0.0) {
      m.DIAG(i) = 0.0;
      continue;
    }
    nf = nf + 1;
    m.NFLAG(nf) = i;
    m.PRES(i) = m.RHS(i) - prod;
    if (!std::isfinite(m.PRES(i))) not_finite_start(run, i);
    m.DIAG(i) = d;
    m.PDIR(i) = m.PRES(i) / d;
  }
  for (std::int32_t k = nf + 1; k <= NUMNP; ++k) m.NFLAG(k) = 0;
  if (nf == 0) {
    write_all_fixed(run);
    return SolveResult{0, 0.0, true};
  }

  for (int it = 1;; ++it) {
    double rho = 0.0, pq = 0.0;
    for (std::int32_t k = 1; k <= nf; ++k) {
      const std::int32_t i = m.NFLAG(k);
      rho = rho + m.PRES(i) * m.PDIR(i);
      double q = 0.0;
      for (std::int32_t p = m.IPOINT(i); p <= m.IPOINT(i + 1) - 1; ++p) q = q + m.SK(p) * m.PDIR(m.ICOL(p));
      pq = pq + m.PDIR(i) * q;
      m.RHS(i) = q;
    }
    const double alpha = pq != 0.0 ? rho / pq : 0.0;

    double sum = 0.0, zq = 0.0;
    for (std::int32_t k = 1; k <= nf; ++k) {
      const std::int32_t i = m.NFLAG(k);
      const double x = m.H(i);
      const double dx = m.PDIR(i) * alpha;
      double v = x * x;
      if (v <= NEGLIGIBLE_SQ) v = 1.0;
      sum = sum + dx * dx / v;
      m.H(i) = dx + x;
      m.PRES(i) = m.PRES(i) - alpha * m.RHS(i);
      zq = zq + (m.PRES(i) / m.DIAG(i)) * m.RHS(i);
    }
    const double EPSX = std::sqrt(sum);
    if (!std::isfinite(EPSX)) not_finite(run, it, alpha);
    if (EPSX - SOLTOL <= 0.0 || pq == 0.0) return success(run, it, EPSX);
    if (it >= ITMAX) failure(run, ITMAX);
    const double beta = zq / (-pq);
    for (std::int32_t k = 1; k <= nf; ++k) {
      const std::int32_t i = m.NFLAG(k);
      m.PDIR(i) = m.PRES(i) / m.DIAG(i) + m.PDIR(i) * beta;
    }
  }
}

}  // namespace keldron::matrix
