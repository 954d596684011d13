#include "matrix/properties.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/errors.hpp"

namespace keldron::matrix {

namespace {

// Callers pass whole table columns; a row count beyond the column is a programming error, never a
// read past the end of the table.
void check_rows(std::span<const double> A, std::span<const double> B, int n) {
  if (n > static_cast<int>(A.size()) || n > static_cast<int>(B.size()))
    throw std::out_of_range("table lookup: " + std::to_string(n) + " rows asked of a column of " +
                            std::to_string(std::min(A.size(), B.size())));
}

std::string number(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.7g", v);
  return b;
}

}  // namespace

std::optional<double> lookup_linear(std::span<const double> A, std::span<const double> B, int n, double x) {
  if (n < 2) return std::nullopt;
  check_rows(A, B, n);
  // Row numbers below are 1-based as in the tables; A[k - 1] is A(k).
  int k = 2;
  if (x > A[1]) {
    k = n;
    for (int r = 3; r <= n; ++r) {
      if (x <= A[r - 1]) {
        k = r;
        break;
      }
    }
  }
  const double a0 = A[k - 2], a1 = A[k - 1], b0 = B[k - 2], b1 = B[k - 1];
  // Equal abscissas inside a table are a step; only a segment of no length that must be
  // interpolated or extrapolated on would divide by zero.
  if (a1 == a0)
    throw SegmentWithoutLength("TABLE LOOKUP: rows " + std::to_string(k - 1) + " and " + std::to_string(k) +
                                   " have the same abscissa " + number(a0) + ", and the value at " + number(x) +
                                   " lies on the line through them; the abscissas must rise there",
                               k);
  return b0 + (x - a0) * (b1 - b0) / (a1 - a0);
}

std::optional<double> lookup_step(std::span<const double> A, std::span<const double> B, int n, double x) {
  if (n < 2) return std::nullopt;
  check_rows(A, B, n);
  // The strict test makes a level equal to a tabulated one take the next row's value.
  int k = n;
  for (int r = 2; r <= n - 1; ++r) {
    if (x < A[r - 1]) {
      k = r;
      break;
    }
  }
  return B[k - 1];
}

ElementProperties element_properties(const base::Run& run, std::int32_t e) {
  const base::Model& m = run.m;
  const std::int32_t mat = m.MAT(e);
  const std::int32_t N = (mat >= 1 && mat <= run.ctl.NMAT1) ? m.NPT(mat) : 0;
  if (N < 1 || N > run.ctl.LD)
    throw base::InputError(base::element_field_at(run, e, 6), "ELEMENT " + std::to_string(e) + ": MATERIAL " +
                                                                  std::to_string(mat) + " HAS " + std::to_string(N) +
                                                                  " TABLE ROWS, EXPECTED 1 TO " +
                                                                  std::to_string(run.ctl.LD) + " (MATERIAL TABLES)");

  const int nc = base::corners(m, e);
  const double dnc = nc;
  // Each term is divided before it is added: the means must round exactly this way.
  double HAVG = 0.0, BLAVG = 0.0;
  for (int c = 1; c <= nc; ++c) HAVG = HAVG + m.H(m.IX(e, c)) / dnc;
  for (int c = 1; c <= nc; ++c) BLAVG = BLAVG + m.BL(m.IX(e, c)) / dnc;

  ElementProperties p;
  p.ETRANS = m.TTRANS(N, mat);
  p.ESTOR = m.TSTOR(N, mat);
  if (HAVG < BLAVG) {
    const double WSAT = m.TWIDTH(N, mat) - BLAVG + HAVG;
    if (WSAT <= 0.0) {
      // A dry element keeps a trace of conductance so that its rows stay solvable.
      p.ETRANS = 1.0E-15;
      p.ESTOR = 0.0;
    } else if (N >= 2) {
      const auto width = m.TWIDTH.col(mat);
      try {
        p.ETRANS = *lookup_linear(width, m.TTRANS.col(mat), N, WSAT);
      } catch (const SegmentWithoutLength& s) {
        throw base::InputError(base::layer_width_at(run, mat, N, s.row()), s.text());
      }
      p.ESTOR = *lookup_step(width, m.TSTOR.col(mat), N, WSAT);
    }
  }
  return p;
}

}  // namespace keldron::matrix
