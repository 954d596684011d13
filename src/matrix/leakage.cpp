#include "matrix/leakage.hpp"

#include "matrix/properties.hpp"

namespace keldron::matrix {

namespace {

using Term = base::LeakageTerm;

// The switch a term takes for the head h at its node.
Term::State state_for(const Term& t, double h) {
  if (t.REF > LEAKAGE_OFF) return Term::State::Off;
  switch (t.kind) {
    case Term::Kind::River: return h > t.bottom ? Term::State::Linear : Term::State::Floor;
    case Term::Kind::Drain: return h > t.REF ? Term::State::Linear : Term::State::Off;  // a drain never feeds
    case Term::Kind::General:
    case Term::Kind::Leaky: return Term::State::Linear;
  }
  return Term::State::Linear;
}

// The time weighting of the pass, as the assembly takes it.
double weight(const base::Run& run) {
  const base::RunState& st = run.st;
  return (st.ISTEP > 1 && run.ctl.IMPLIC != 1 && st.IFINAL <= 0) ? 2.0 : 1.0;
}

}  // namespace

void weigh_covers(base::Run& run) {
  const base::Model& m = run.m;
  for (Term& t : run.leakage.terms) {
    if (t.element == 0) continue;
    // The sub-triangles of the element step, fanned from the first corner: each gives a third of
    // its area to each of its corners.
    const std::int32_t e = t.element;
    const int nn = base::corners(m, e);
    double share = 0.0;
    for (int s = 1; s <= nn - 2; ++s) {
      const std::int32_t i = m.IX(e, 1), j = m.IX(e, s + 1), k = m.IX(e, s + 2);
      if (t.node != i && t.node != j && t.node != k) continue;
      const double D2 = (m.X(j) - m.X(i)) * (m.Y(k) - m.Y(i)) - (m.X(i) - m.X(k)) * (m.Y(i) - m.Y(j));
      share = share + 0.5 * D2 / 3.0;
    }
    t.C = t.C * share;
  }
}

void begin_leakage_pass(base::Run& run) {
  if (!run.leakage.on) return;
  base::Model& m = run.m;
  const double TIME = run.st.TIME;
  for (Term& t : run.leakage.terms) {
    t.REF = t.reference;
    if (t.function != 0) {
      // The functions were checked when the file was read: they exist and have two points or more.
      t.REF = lookup_linear(m.VHTIME.col(t.function), m.VHHEAD.col(t.function), run.ctl.NFP, TIME).value_or(t.reference);
    }
    const bool element_live = t.element == 0 || (m.MAT(t.element) >= 1 && m.MAT(t.element) <= run.ctl.NMAT1);
    t.applied = m.KODE(t.node) <= 0 && element_live;
    t.state = state_for(t, m.H(t.node));
  }
}

void add_leakage_terms(base::Run& run, double w) {
  if (!run.leakage.on) return;
  base::Model& m = run.m;
  for (const Term& t : run.leakage.terms) {
    if (!t.applied) continue;
    const std::int32_t i = t.node;
    switch (t.state) {
      case Term::State::Linear:
        // w (C REF) - (w - 1) C HEAD: central differences take C (H + HEAD) / 2 over the step.
        m.SK(m.IPOINT(i)) = m.SK(m.IPOINT(i)) + t.C;
        m.RHS(i) = m.RHS(i) + w * t.C * t.REF - (w - 1.0) * t.C * m.HEAD(i);
        break;
      case Term::State::Floor:
        m.RHS(i) = m.RHS(i) + w * t.C * (t.REF - t.bottom);
        break;
      case Term::State::Off: break;
    }
  }
}

void leakage_flows(base::Run& run) {
  if (!run.leakage.on) return;
  const base::Model& m = run.m;
  const bool central = weight(run) == 2.0;
  for (Term& t : run.leakage.terms) {
    t.flow = 0.0;
    if (!t.applied) continue;
    const std::int32_t i = t.node;
    const double h = central ? (m.H(i) + m.HEAD(i)) * 0.5 : m.H(i);
    if (t.state == Term::State::Linear) t.flow = t.C * (t.REF - h);
    if (t.state == Term::State::Floor) t.flow = t.C * (t.REF - t.bottom);
  }
}

int leakage_switches_contradicted(const base::Run& run) {
  if (!run.leakage.on) return 0;
  int n = 0;
  for (const Term& t : run.leakage.terms)
    if (t.applied && run.m.KODE(t.node) <= 0 && state_for(t, run.m.H(t.node)) != t.state) ++n;
  return n;
}

}  // namespace keldron::matrix
