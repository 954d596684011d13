#include "matrix/pcg.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/interrupt.hpp"
#include "base/layout.hpp"

namespace keldron::matrix {

namespace {

// A stored term of a free row at most this large is taken as an exact 0.
constexpr double NEGLIGIBLE = 1.0E-28;
// The square of NEGLIGIBLE in 8-byte reals: heads whose square is at most this are not used as
// divisors of the change measure (the change counts absolutely there).
constexpr double NEGLIGIBLE_SQ = NEGLIGIBLE * NEGLIGIBLE;
static_assert(NEGLIGIBLE_SQ == 9.999999999999999E-57);
// Iterations between two looks at the interruption flag: one pass of a regional model runs for
// minutes, and a signal must end it in well under a second, at no cost the iterations would show.
constexpr int INTERRUPT_EVERY = 256;

}  // namespace

void write_all_fixed(base::Run& run) {
  static const std::string text = "--- ALL VARIABLE(HEAD) ARE FIXED.\t\t  SO,NO CALCULATED IN PCG ";
  run.units.out(base::Units::PRINT).put(text);
  run.units.console().put(text);
  run.units.console().flush();
}

SolveResult solver_success(base::Run& run, int it, double EPSX) {
  static const base::Layout line("(' *** SUCCESS TO CONVERGENCE IN SOLVER -- IT =',I5,'    EPSX=',D15.7)");
  base::write(run.units.out(base::Units::PRINT), line, {static_cast<std::int32_t>(it), EPSX});
  base::MSGOUT(run, base::format_text(80, line, {static_cast<std::int32_t>(it), EPSX}));
  return SolveResult{it, EPSX, false};
}

[[noreturn]] void solver_failure(base::Run& run, std::int32_t ITMAX) {
  static const base::Layout line("(' *** FAILURE TO CONVERGENCE IN SOLVER -- ITMAX =',I5)");
  base::write(run.units.out(base::Units::PRINT), line, {ITMAX});
  base::MSGOUT(run, base::format_text(80, line, {ITMAX}));
  throw base::StopCode(999, "the linear solver did not converge in ITMAX = " + std::to_string(ITMAX) +
                                " iterations (step " + std::to_string(run.st.ISTEP) +
                                "); raise SOLV TOLERANCE (time control, columns 61-70) or check the "
                                "transmissivities and heads of the data");
}

namespace {

// The iteration produced an infinite or undefined value (overflow, or heads that were not finite
// on entry). Going on to the iteration limit would only hide it: name the first node concerned.
[[noreturn]] void not_finite(const base::Run& run, int it, double alpha) {
  const base::Model& m = run.m;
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
  throw base::InputError("PCG SOLVER: ITERATION " + std::to_string(it) + " FAILS AT NODE " +
                        std::to_string(node) + ": " + what +
                        " (THE EQUATIONS OF THE PASS CANNOT BE SOLVED: CHECK THE MESH, THE MATERIAL "
                        "TABLES AND THE BOUNDARY CONDITIONS)");
}

// The start residual of free row i is not finite: name the value that made it so, a head of the
// row first (free or fixed), then the row itself.
[[noreturn]] void not_finite_start(const base::Run& run, std::int32_t i) {
  const base::Model& m = run.m;
  for (std::int32_t p = m.IPOINT(i); p < m.IPOINT(i + 1); ++p) {
    const std::int32_t j = m.ICOL(p);
    if (!std::isfinite(m.H(j)))
      throw base::InputError("PCG SOLVER: THE HEAD OF NODE " + std::to_string(j) +
                            " IS NOT A FINITE NUMBER AT THE START OF THE SOLUTION (IT ENTERS THE EQUATION OF NODE " +
                            std::to_string(i) + ")");
  }
  throw base::InputError("PCG SOLVER: THE EQUATION OF NODE " + std::to_string(i) +
                        " HAS NO FINITE RESIDUAL AT THE START OF THE SOLUTION (RIGHT-HAND SIDE, "
                        "MATRIX TERMS OR THEIR PRODUCTS WITH THE HEADS)");
}

}  // namespace

std::int32_t iteration_limit(const base::Run& run) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(5LL * run.ctl.NUMNP, INT32_MAX));
}

namespace {

// The fast solver's iteration. The free nodes form runs of consecutive node numbers; the rows of a
// run lie one after the other in SK, so the iteration indexes SK and the node vectors directly and
// keeps its work values where the method keeps them (PRES, PDIR, DIAG, and RHS for the row
// products). Each iteration makes two passes over the free rows:
// - the row products q = SK p with rho and pq, preceded (from the second iteration on) by the new
//   search direction of the previous iteration, computed a little ahead of the rows that read it;
// - the head and residual update with sum and zq.
// Every sum keeps its order: a row's product runs over its terms in position order from 0, and the
// cross-row sums run over the free nodes in increasing order. Only independent chains are
// interleaved and the paired operations act on each value alone, so the results are bit-identical
// to the plain loops.
//
// A solve at a million nodes moves a couple of hundred megabytes per iteration. The node vectors
// stream well by themselves; the matrix, read through its row starts, is requested a little ahead
// of use (asking for the node vectors as well only slows the passes down).

// A run of consecutive free nodes, 0-based, end exclusive.
struct Span {
  std::int32_t begin, end;
};

// Rows per block of the products: the search direction runs at least one block ahead of them.
constexpr std::int32_t BLOCK = 64;
// How far ahead of the rows being multiplied the matrix terms are requested, in bytes of SK.
constexpr std::uintptr_t PREFETCH_BYTES = 2048;

// Asks for the cache line at `address` (a hint: it never faults, whatever the address).
inline void prefetch(std::uintptr_t address) { __builtin_prefetch(reinterpret_cast<const void*>(address)); }
inline std::uintptr_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

struct Iteration {
  const double* __restrict SK;
  const std::int32_t* __restrict ICOL;
  const std::int32_t* __restrict IPOINT;
  double* __restrict H;
  double* __restrict PRES;
  double* __restrict PDIR;
  double* __restrict RHS;
  const double* __restrict DIAG;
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
    const double* __restrict r = PRES;
    const double* __restrict d = DIAG;
    while (us < nspans && ui < target) {
      const std::int32_t e = std::min(spans[us].end, target);
      for (std::int32_t k = ui; k < e; ++k) p[k] = r[k] / d[k] + p[k] * beta;
      ui = e;
      if (ui == spans[us].end && ++us < nspans) ui = spans[us].begin;
    }
  }

  // The products of four rows of L terms each from position s0 on, unrolled.
  template <int L>
  void four_rows(std::int32_t s0, double* a) const {
    const double* __restrict sk = SK + s0;
    const std::int32_t* __restrict col = ICOL + s0;
    const double* __restrict p = PDIR;
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
#pragma GCC unroll 16
    for (int t = 0; t < L; ++t) {
      a0 = a0 + sk[t] * p[col[t] - 1];
      a1 = a1 + sk[L + t] * p[col[L + t] - 1];
      a2 = a2 + sk[2 * L + t] * p[col[2 * L + t] - 1];
      a3 = a3 + sk[3 * L + t] * p[col[3 * L + t] - 1];
    }
    a[0] = a0, a[1] = a1, a[2] = a2, a[3] = a3;
  }

  // The products of the four rows from ip[0] on, of any lengths (row k from ip[k] to ip[k+1]): in
  // step up to the shortest row, then each row's remaining terms. Kept out of line, so that the
  // common case keeps its registers.
  [[gnu::noinline]] void four_rows(const std::int32_t* ip, double* a) const {
    const std::int32_t s0 = ip[0] - 1, s1 = ip[1] - 1, s2 = ip[2] - 1, s3 = ip[3] - 1, s4 = ip[4] - 1;
    // The caller requested the first 32 terms ahead; longer rows request the rest here.
    const std::uintptr_t base = address_of(SK) + PREFETCH_BYTES;
    const std::uintptr_t end = base + 8 * static_cast<std::uintptr_t>(s4);
    for (std::uintptr_t at = base + 8 * static_cast<std::uintptr_t>(s0 + 32); at < end; at += 64) prefetch(at);
    const double* __restrict sk = SK;
    const std::int32_t* __restrict col = ICOL;
    const double* __restrict p = PDIR;
    const std::int32_t n = std::min(std::min(s1 - s0, s2 - s1), std::min(s3 - s2, s4 - s3));
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    for (std::int32_t t = 0; t < n; ++t) {
      a0 = a0 + sk[s0 + t] * p[col[s0 + t] - 1];
      a1 = a1 + sk[s1 + t] * p[col[s1 + t] - 1];
      a2 = a2 + sk[s2 + t] * p[col[s2 + t] - 1];
      a3 = a3 + sk[s3 + t] * p[col[s3 + t] - 1];
    }
    a[0] = row_tail(a0, s0 + n, s1);
    a[1] = row_tail(a1, s1 + n, s2);
    a[2] = row_tail(a2, s2 + n, s3);
    a[3] = row_tail(a3, s3 + n, s4);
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
    const double* __restrict p = PDIR;
    const double* __restrict r = PRES;
    double* __restrict q = RHS;
    double rho = 0.0, pq = 0.0;
    // Row i alone, as the rows at the edges of a block.
    const auto single = [&](std::int32_t i) {
      const double a = row_tail(0.0, IPOINT[i] - 1, IPOINT[i + 1] - 1);
      q[i] = a;
      rho = rho + r[i] * p[i];
      pq = pq + p[i] * a;
    };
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
          const std::int32_t* const ip = IPOINT + i;
          const std::int32_t s0 = ip[0] - 1;
          // The matrix terms and column numbers of the rows a little further on (32 terms, the
          // four rows of 7 below).
          const std::uintptr_t sk_at = address_of(SK + s0) + PREFETCH_BYTES;
          const std::uintptr_t col_at = address_of(ICOL + s0) + PREFETCH_BYTES / 2;
          prefetch(sk_at);
          prefetch(sk_at + 64);
          prefetch(sk_at + 128);
          prefetch(sk_at + 192);
          prefetch(col_at);
          prefetch(col_at + 64);
          double a[4];
          if (((ip[1] - ip[0] - 7) | (ip[2] - ip[1] - 7) | (ip[3] - ip[2] - 7) | (ip[4] - ip[3] - 7)) == 0)
            four_rows<7>(s0, a);  // the rows of a structured mesh and most rows of a graded one
          else
            four_rows(ip, a);
          for (int k = 0; k < 4; ++k) {
            q[i + k] = a[k];
            rho = rho + r[i + k] * p[i + k];
            pq = pq + p[i + k] * a[k];
          }
        }
        for (; i < b1; ++i) single(i);
      }
    }
    rho_out = rho;
    pq_out = pq;
  }

  // H = H + alpha p, PRES = PRES - alpha q, with sum = sum dx^2 / v and zq = sum (PRES / DIAG) q.
  void update_heads(double alpha, double& sum_out, double& zq_out) const {
    double* __restrict h = H;
    double* __restrict r = PRES;
    const double* __restrict p = PDIR;
    const double* __restrict q = RHS;
    const double* __restrict d = DIAG;
    double sum = 0.0, zq = 0.0;
    for (std::size_t s = 0; s < nspans; ++s) {
      std::int32_t k = spans[s].begin;
      const std::int32_t end = spans[s].end;
#if defined(__SSE2__)
      // Two rows at a time, each with exactly the scalar operations of its own row; the two sums
      // take the terms one by one in node order. (The compiler's own pairing of the loop, with
      // the sums in a separate loop, is much slower.)
      const __m128d alpha2 = _mm_set1_pd(alpha), tiny = _mm_set1_pd(NEGLIGIBLE_SQ), one = _mm_set1_pd(1.0);
      for (; k + 2 <= end; k += 2) {
        const __m128d x = _mm_loadu_pd(h + k);
        const __m128d dx = _mm_mul_pd(_mm_loadu_pd(p + k), alpha2);
        const __m128d xx = _mm_mul_pd(x, x);
        const __m128d small = _mm_cmple_pd(xx, tiny);
        const __m128d v = _mm_or_pd(_mm_and_pd(small, one), _mm_andnot_pd(small, xx));
        const __m128d t = _mm_div_pd(_mm_mul_pd(dx, dx), v);
        sum = sum + _mm_cvtsd_f64(t);
        sum = sum + _mm_cvtsd_f64(_mm_unpackhi_pd(t, t));
        _mm_storeu_pd(h + k, _mm_add_pd(dx, x));
        const __m128d qk = _mm_loadu_pd(q + k);
        const __m128d rk = _mm_sub_pd(_mm_loadu_pd(r + k), _mm_mul_pd(alpha2, qk));
        _mm_storeu_pd(r + k, rk);
        const __m128d u = _mm_mul_pd(_mm_div_pd(rk, _mm_loadu_pd(d + k)), qk);
        zq = zq + _mm_cvtsd_f64(u);
        zq = zq + _mm_cvtsd_f64(_mm_unpackhi_pd(u, u));
      }
#endif
      for (; k < end; ++k) {
        const double x = h[k];
        const double dx = p[k] * alpha;
        double v = x * x;
        if (v <= NEGLIGIBLE_SQ) v = 1.0;
        sum = sum + dx * dx / v;
        h[k] = dx + x;
        r[k] = r[k] - alpha * q[k];
        zq = zq + (r[k] / d[k]) * q[k];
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

SolveResult SOLV(base::Run& run) {
  base::Model& m = run.m;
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

  Iteration work{SK, ICOL, IPOINT, H, PRES, PDIR, RHS, DIAG, spans.data(), spans.size(), NUMNP, reach};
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
    if (EPSX - SOLTOL <= 0.0 || pq == 0.0) return solver_success(run, it, EPSX);
    if (it >= ITMAX) solver_failure(run, ITMAX);
    if (it % INTERRUPT_EVERY == 0) base::check_interrupt();
    beta = zq / (-pq);
  }
}

SolveResult SOLV_reference(base::Run& run) {
  base::Model& m = run.m;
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
    if (EPSX - SOLTOL <= 0.0 || pq == 0.0) return solver_success(run, it, EPSX);
    if (it >= ITMAX) solver_failure(run, ITMAX);
    if (it % INTERRUPT_EVERY == 0) base::check_interrupt();
    const double beta = zq / (-pq);
    for (std::int32_t k = 1; k <= nf; ++k) {
      const std::int32_t i = m.NFLAG(k);
      m.PDIR(i) = m.PRES(i) / m.DIAG(i) + m.PDIR(i) * beta;
    }
  }
}

}  // namespace keldron::matrix
