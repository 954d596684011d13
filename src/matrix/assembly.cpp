#include "matrix/assembly.hpp"

#include <algorithm>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "matrix/element.hpp"

namespace keldron::matrix {

namespace {

// Elements in assembly order: by material 1..NMAT1, and by element number within a material. The
// material order fixes the summation order of SK, QCAL and PRES; a counting sort gives the same
// sequence as passing over the element list once per material, in one pass.
std::vector<std::int32_t> assembly_order(const base::Run& run) {
  const std::int32_t NUMEL = run.ctl.NUMEL, NMAT1 = run.ctl.NMAT1;
  std::vector<std::int32_t> start(static_cast<std::size_t>(std::max(NMAT1, 0)) + 2, 0);
  for (std::int32_t e = 1; e <= NUMEL; ++e) {
    const std::int32_t mat = run.m.MAT(e);
    if (mat >= 1 && mat <= NMAT1) ++start[static_cast<std::size_t>(mat) + 1];
  }
  for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
  std::vector<std::int32_t> order(static_cast<std::size_t>(start.back()));
  for (std::int32_t e = 1; e <= NUMEL; ++e) {
    const std::int32_t mat = run.m.MAT(e);
    if (mat >= 1 && mat <= NMAT1) order[static_cast<std::size_t>(start[static_cast<std::size_t>(mat)]++)] = e;
  }
  return order;
}

}  // namespace

void RESET(base::Run& run) {
  const base::Control& c = run.ctl;
  const base::RunState& st = run.st;
  base::Model& m = run.m;
  const std::int32_t NUMNP = c.NUMNP;

  // Time scheme: s switches the storage terms on (transient step), w = 2 gives central differences.
  const double s = (st.ISTEP > 0 && st.IFINAL <= 0) ? 1.0 : 0.0;
  const double w = (st.ISTEP > 1 && c.IMPLIC != 1 && st.IFINAL <= 0) ? 2.0 : 1.0;

  // 1. Pass heads and nodal sources.
  const bool first_pass = st.ITER <= 0;
  const bool extrapolate = first_pass && st.IFINAL <= 0 && st.ISTEP > 1;
  // Extrapolation from the last two steps to the middle of the new one.
  const double F = extrapolate ? (st.DT * 0.5) / st.DTOLD : 0.0;
  const double a = 1.0 - c.RELAX;
  for (std::int32_t i = 1; i <= NUMNP; ++i) {
    m.RHS(i) = 0.0;
    m.PRES(i) = 0.0;
    double hp;
    if (first_pass) {
      if (st.IFINAL > 0)
        hp = m.H(i);
      else if (st.ISTEP <= 1)
        hp = m.HEAD(i);
      else
        hp = (m.H(i) - m.HEAD(i)) * F + m.H(i);
      m.HEAD(i) = m.H(i);
    } else if (st.ISTEP <= 0) {
      hp = a * m.H(i) + m.HEAD(i) * (1.0 - a);
    } else {
      hp = (m.HEAD(i) + m.H(i)) * 0.5;
    }
    if (m.KODE(i) <= 0) {
      m.H(i) = hp;
      m.QCAL(i) = hp >= m.QL(i) ? m.Q(i) + m.QVAR(i) : 0.0;
    } else {
      m.QCAL(i) = 0.0;
    }
  }

  base::BudgetTerms& b = run.budget;
  if (b.on) {
    b.QSRC.vec() = m.QCAL.vec();
    b.s = s;
    b.w = w;
    b.DT = st.DT;
  }

  // 2. and 3. The conductance matrix, element by element in assembly order.
  std::fill(m.SK.vec().begin(), m.SK.vec().end(), 0.0);
  for (const std::int32_t e : assembly_order(run)) element_step(run, e);
  if (b.on) {
    b.QTOT.vec() = m.QCAL.vec();
    b.CAP.vec() = m.PRES.vec();
  }

  // 4. Keep K for the nodal flows of the fixed nodes.
  const auto NWK = static_cast<std::size_t>(m.NWK);
  const std::span<const double> K(m.SK.data(), NWK);
  if (c.ISAVE > 0) {
    if (m.SKSAVE.size() < NWK)
      throw std::logic_error("RESET: SKSAVE holds " + std::to_string(m.SKSAVE.size()) + " terms, NWK is " +
                             std::to_string(NWK));
    std::copy(K.begin(), K.end(), m.SKSAVE.data());
  } else {
    base::BinaryFile& f = run.units.binary(base::Units::WORK_SK);
    f.rewind();
    f.write_array(K);
  }

  // 5. Storage terms and right-hand side.
  for (std::int32_t i = 1; i <= NUMNP; ++i) {
    if (s != 0.0)
      m.RHS(i) = (m.QCAL(i) + m.HEAD(i) * m.PRES(i) / st.DT * s) * w;
    else
      m.RHS(i) = m.QCAL(i) * w;
    if (w == 2.0) {
      // K * HEAD over row i, taken before the row's own storage term is added.
      double sum = 0.0;
      for (std::int32_t p = m.IPOINT(i); p < m.IPOINT(i + 1); ++p) sum = sum + m.SK(p) * m.HEAD(m.ICOL(p));
      m.RHS(i) = m.RHS(i) - sum;
    }
    if (s != 0.0) m.SK(m.IPOINT(i)) = m.SK(m.IPOINT(i)) + m.PRES(i) * w / st.DT;
  }
}

}  // namespace keldron::matrix
