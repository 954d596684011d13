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

  // Compact working set of the free rows (0-based): node, row range in SK, residual, diagonal,
  // row product q and preconditioned residual z. Built once per call; the iteration then runs
  // without tests on KODE and without allocation.
  struct Row {
    std::int32_t node, begin, end;
  };
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(NUMNP));
  std::vector<double> r, d;
  r.reserve(static_cast<std::size_t>(NUMNP));
  d.reserve(static_cast<std::size_t>(NUMNP));

  std::int32_t nf = 0;
  for (std::int32_t i = 0; i < NUMNP; ++i) {
    if (KODE[i] > 0) continue;
    const std::int32_t p0 = IPOINT[i] - 1, p1 = IPOINT[i + 1] - 1;
    double di = SK[p0];
    if (std::fabs(di) <= NEGLIGIBLE) SK[p0] = di = 0.0;
    double prod = di * H[ICOL[p0] - 1];
    for (std::int32_t p = p0 + 1; p < p1; ++p) {
      if (std::fabs(SK[p]) <= NEGLIGIBLE) SK[p] = 0.0;
      prod = prod + SK[p] * H[ICOL[p] - 1];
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
    rows.push_back({i, p0, p1});
    r.push_back(PRES[i]);
    d.push_back(di);
  }
  std::fill(NFLAG + nf, NFLAG + NUMNP, 0);
  if (nf == 0) {
    write_all_fixed(run);
    return SolveResult{0, 0.0, true};
  }

  const std::size_t n = rows.size();
  std::vector<double> qv(n), z(n);
  const Row* const R = rows.data();
  double* const rr = r.data();
  const double* const dd = d.data();
  double* const q = qv.data();
  double* const zz = z.data();

  // Puts the compact work values back where the method keeps them (PRES, DIAG, RHS of free rows).
  auto store_back = [&] {
    for (std::size_t k = 0; k < n; ++k) {
      PRES[R[k].node] = rr[k];
      RHS[R[k].node] = q[k];
    }
  };

  for (int it = 1;; ++it) {
    // rho = r.p, q = SK p (full rows: fixed columns add exactly 0, PDIR being 0 there), pq = p.q
    double rho = 0.0, pq = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::int32_t i = R[k].node;
      rho = rho + rr[k] * PDIR[i];
      double qi = 0.0;
      for (std::int32_t p = R[k].begin; p < R[k].end; ++p) qi = qi + SK[p] * PDIR[ICOL[p] - 1];
      pq = pq + PDIR[i] * qi;
      q[k] = qi;
    }
    const double alpha = pq != 0.0 ? rho / pq : 0.0;

    double sum = 0.0, zq = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::int32_t i = R[k].node;
      const double x = H[i];
      const double dx = PDIR[i] * alpha;
      double v = x * x;
      if (v <= NEGLIGIBLE_SQ) v = 1.0;
      sum = sum + dx * dx / v;
      H[i] = dx + x;
      rr[k] = rr[k] - alpha * q[k];
      zz[k] = rr[k] / dd[k];
      zq = zq + zz[k] * q[k];
    }
    const double EPSX = std::sqrt(sum);
    if (!std::isfinite(EPSX)) {
      store_back();
      not_finite(run, it, alpha);
    }
    if (EPSX - SOLTOL <= 0.0 || pq == 0.0) {
      store_back();
      return success(run, it, EPSX);
    }
    if (it >= ITMAX) {
      store_back();
      failure(run, ITMAX);
    }
    const double beta = zq / (-pq);
    for (std::size_t k = 0; k < n; ++k) {
      const std::int32_t i = R[k].node;
      PDIR[i] = zz[k] + PDIR[i] * beta;
    }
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
