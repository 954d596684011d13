#include "matrix/element.hpp"

#include "matrix/properties.hpp"

namespace keldron::matrix {

namespace {

// The element step, with the values of the nodes for which mine(node) holds written and those of
// the other nodes left alone; the terms each node receives, and their order, are the same whatever
// `mine` says.
template <class Mine>
void step(base::Run& run, std::int32_t e, const Mine& mine) {
  base::Model& m = run.m;
  double EK[4][4] = {};  // local corners 0..3; a quadrilateral leaves EK[1][3] and EK[3][1] at 0
  const int nn = base::corners(m, e);
  std::int32_t N[4];
  for (int c = 0; c < 4; ++c) N[c] = m.IX(e, c + 1);

  const ElementProperties props = element_properties(run, e);
  if (run.budget.on && mine(N[0])) {
    run.budget.ETRANS(e) = props.ETRANS;
    run.budget.ESTOR(e) = props.ESTOR;
  }
  // The corner values are kept in PDIR and DIAG. A sub-triangle takes the values stored at its
  // three nodes, which are this element's own, just stored: they are used as they are, so that no
  // node is read that another element may be writing.
  for (int c = 0; c < nn; ++c) {
    if (!mine(N[c])) continue;
    m.PDIR(N[c]) = props.ETRANS;
    m.DIAG(N[c]) = props.ESTOR;
  }
  const double q = m.RINF(e) * m.EPAR(e);
  const double Pi = props.ETRANS, Pj = props.ETRANS, Pk = props.ETRANS;
  const double Si = props.ESTOR, Sj = props.ESTOR, Sk = props.ESTOR;

  for (int t = 1; t <= nn - 2; ++t) {
    const int loc[3] = {0, t, t + 1};
    const std::int32_t i = N[0], j = N[t], k = N[t + 1];
    const double xi = m.X(i), yi = m.Y(i), xj = m.X(j), yj = m.Y(j), xk = m.X(k), yk = m.Y(k);
    const double b[3] = {yj - yk, yk - yi, yi - yj};
    const double c[3] = {xk - xj, xi - xk, xj - xi};
    const double D2 = (xj - xi) * (yk - yi) - (xi - xk) * (yi - yj);
    const double A = 0.5 * D2;
    const double TM = (Pk + Pi + Pj) / 3.0;
    const double G = (TM * 0.5) / D2;
    for (int r = 0; r < 3; ++r)
      for (int s = 0; s < 3; ++s) EK[loc[r]][loc[s]] = EK[loc[r]][loc[s]] + G * (b[r] * b[s] + c[r] * c[s]);

    const double share = q * A / 3.0;
    if (mine(i)) m.QCAL(i) = m.QCAL(i) + share;
    if (mine(j)) m.QCAL(j) = m.QCAL(j) + share;
    if (mine(k)) m.QCAL(k) = m.QCAL(k) + share;

    // Row sums of the consistent mass matrix of the linear triangle.
    if (mine(i)) m.PRES(i) = m.PRES(i) + A * (2.0 * Si + Sj + Sk) / 12.0;
    if (mine(j)) m.PRES(j) = m.PRES(j) + A * (Si + 2.0 * Sj + Sk) / 12.0;
    if (mine(k)) m.PRES(k) = m.PRES(k) + A * (Si + Sj + 2.0 * Sk) / 12.0;
  }

  // Scatter by walking each corner's row; a term whose column has no place in the row (a structure
  // built for other materials) is dropped.
  const std::int32_t* ICOL = m.ICOL.data();
  double* SK = m.SK.data();
  for (int r = 0; r < nn; ++r) {
    const std::int32_t row = N[r];
    if (!mine(row)) continue;
    const std::int32_t p_end = m.IPOINT(row + 1) - 1;
    for (std::int32_t p = m.IPOINT(row) - 1; p < p_end; ++p) {
      const std::int32_t col = ICOL[p];
      for (int s = 0; s < nn; ++s) {
        if (N[s] == col) {
          SK[p] = SK[p] + EK[r][s];
          break;
        }
      }
    }
  }
}

}  // namespace

void element_step(base::Run& run, std::int32_t e) {
  step(run, e, [](std::int32_t) { return true; });
}

void element_step_within(base::Run& run, std::int32_t e, std::int32_t after, std::int32_t last) {
  step(run, e, [after, last](std::int32_t n) { return n > after && n <= last; });
}

}  // namespace keldron::matrix
