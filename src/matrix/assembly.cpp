#include "matrix/assembly.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/parallel.hpp"
#include "matrix/element.hpp"
#include "matrix/leakage.hpp"
#include "matrix/properties.hpp"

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

// f(i) for the nodes 1..NUMNP, shared out over the threads.
template <class F>
void each_node(std::int32_t NUMNP, int threads, const F& f) {
  if (threads <= 1) {
    for (std::int32_t i = 1; i <= NUMNP; ++i) f(i);
    return;
  }
  base::run_chunks(static_cast<std::size_t>(NUMNP), threads, [&](std::size_t b, std::size_t e) {
    for (auto i = static_cast<std::int32_t>(b) + 1; i <= static_cast<std::int32_t>(e); ++i) f(i);
  });
}

// Whether every element has its corners in the mesh and its properties without a fault. Only then
// are the elements stepped on threads: a fault is reported by the one-by-one step, at its element,
// with every element before it stepped.
bool plain_elements(const base::Run& run, const std::vector<std::int32_t>& order, int threads) {
  std::atomic<bool> plain{true};
  const std::int32_t NUMNP = run.ctl.NUMNP;
  base::run_chunks(order.size(), threads, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e && plain.load(std::memory_order_relaxed); ++k) {
      const std::int32_t el = order[k];
      for (int c = 1; c <= 4; ++c)
        if (run.m.IX(el, c) < 1 || run.m.IX(el, c) > NUMNP) plain = false;
      try {
        element_properties(run, el);
      } catch (...) {
        plain = false;
      }
    }
  });
  return plain;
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

  // The switches of the head-dependent boundaries follow the heads of the pass before.
  begin_leakage_pass(run);

  // 1. Pass heads and nodal sources.
  const bool first_pass = st.ITER <= 0;
  const bool extrapolate = first_pass && st.IFINAL <= 0 && st.ISTEP > 1;
  // Extrapolation from the last two steps to the middle of the new one.
  const double F = extrapolate ? (st.DT * 0.5) / st.DTOLD : 0.0;
  const double a = 1.0 - c.RELAX;
  auto pass_head = [&](std::int32_t i) {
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
  };
  // Threads share out the nodes, the elements around them and the terms of their rows; every
  // value is computed from the same terms in the same order as one by one. A pass starts them
  // several times: it needs more nodes than a read of records to gain by them.
  const int threads = run.opt.parallel.threads_for(static_cast<std::size_t>(std::max(NUMNP, 0)) / 8);
  each_node(NUMNP, threads, pass_head);

  base::BudgetTerms& b = run.budget;
  if (b.on) {
    b.QSRC.vec() = m.QCAL.vec();
    b.s = s;
    b.w = w;
    b.DT = st.DT;
  }

  // 2. and 3. The conductance matrix, element by element in assembly order.
  const std::vector<std::int32_t> order = assembly_order(run);
  if (threads > 1 && plain_elements(run, order, threads)) {
    base::run_chunks(m.SK.size(), threads, [&](std::size_t from, std::size_t to) {
      std::fill(m.SK.data() + from, m.SK.data() + to, 0.0);
    });
    // Each thread takes the elements at its nodes in assembly order and writes its nodes alone.
    base::run_chunks(static_cast<std::size_t>(NUMNP), threads, [&](std::size_t from, std::size_t to) {
      const auto after = static_cast<std::int32_t>(from), last = static_cast<std::int32_t>(to);
      const base::Model& mm = m;
      for (const std::int32_t el : order) {
        bool touches = false;
        for (int k = 1; k <= 4; ++k) touches = touches || (mm.IX(el, k) > after && mm.IX(el, k) <= last);
        if (touches) element_step_within(run, el, after, last);
      }
    });
  } else {
    std::fill(m.SK.vec().begin(), m.SK.vec().end(), 0.0);
    for (const std::int32_t e : order) element_step(run, e);
  }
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
    base::run_chunks(NWK, threads, [&](std::size_t from, std::size_t to) {
      std::copy(K.begin() + static_cast<std::ptrdiff_t>(from), K.begin() + static_cast<std::ptrdiff_t>(to),
                m.SKSAVE.data() + from);
    });
  } else {
    base::BinaryFile& f = run.units.binary(base::Units::WORK_SK);
    f.rewind();
    f.write_array(K);
  }

  // 5. Storage terms and right-hand side.
  // Row i reads its own terms of SK alone, before its diagonal takes the storage term.
  each_node(NUMNP, threads, [&](std::int32_t i) {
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
  });

  // 6. Head-dependent boundaries: after the conductance matrix is kept, so that FIXQ and the
  // budget read K alone.
  add_leakage_terms(run, w);
}

}  // namespace keldron::matrix
