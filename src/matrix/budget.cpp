#include "matrix/budget.hpp"

#include <algorithm>

namespace keldron::matrix {

namespace {

// The time weighting of FIXQ: central differences take the flows at (H + HEAD) / 2.
struct Weighting {
  double w = 0.0, d = 1.0;
};
Weighting weighting(const base::BudgetTerms& b) {
  if (b.w == 2.0) return {1.0, 2.0};
  return {};
}

// Water going into storage at node i over the step (negative: released), from the capacities of
// the assembly; a held head has no storage equation.
double storage(const base::Run& run, std::int32_t i) {
  const base::BudgetTerms& b = run.budget;
  if (b.s == 0.0 || b.KODE(i) > 0) return 0.0;
  return b.CAP(i) * (b.H(i) - run.m.HEAD(i)) / b.DT;
}

// What node i exchanges through its code: a held node's discharge less the infiltration falling
// on it (FIXQ gives a held node everything that enters it), else its prescribed discharge.
double node_discharge(const base::BudgetTerms& b, std::int32_t i) {
  const double infiltration = b.QTOT(i) - b.QSRC(i);
  return b.KODE(i) > 0 ? b.QCAL(i) - infiltration : b.QSRC(i);
}

}  // namespace

const char* component_name(Component c) {
  switch (c) {
    case Component::PrescribedHead: return "PRESCRIBED_HEAD";
    case Component::Stage: return "STAGE";
    case Component::Seepage: return "SEEPAGE";
    case Component::Wells: return "WELLS";
    case Component::Infiltration: return "INFILTRATION";
    case Component::Storage: return "STORAGE";
    case Component::River: return "RIVER";
    case Component::Drain: return "DRAIN";
    case Component::GeneralHead: return "GENERAL_HEAD";
    case Component::LeakyCover: return "LEAKY_COVER";
  }
  return "?";
}

Component node_component(std::int32_t kode) {
  if (kode <= 0 || kode == 33) return Component::Wells;
  if (kode == 13 || kode == 14) return Component::Stage;
  if (kode == 4) return Component::Seepage;
  return Component::PrescribedHead;
}

Component leakage_component(base::LeakageTerm::Kind kind) {
  switch (kind) {
    case base::LeakageTerm::Kind::River: return Component::River;
    case base::LeakageTerm::Kind::Drain: return Component::Drain;
    case base::LeakageTerm::Kind::General: return Component::GeneralHead;
    case base::LeakageTerm::Kind::Leaky: return Component::LeakyCover;
  }
  return Component::GeneralHead;
}

double Budget::total_in() const {
  double t = 0.0;
  for (const InOut& x : c) t = t + x.in;
  return t;
}

double Budget::total_out() const {
  double t = 0.0;
  for (const InOut& x : c) t = t + x.out;
  return t;
}

double ZoneBudget::total_in() const {
  double t = own.total_in();
  for (const auto& [z, x] : exchange) t = t + x.in;
  return t;
}

double ZoneBudget::total_out() const {
  double t = own.total_out();
  for (const auto& [z, x] : exchange) t = t + x.out;
  return t;
}

void keep_solution(base::Run& run) {
  base::BudgetTerms& b = run.budget;
  if (!b.on) return;
  b.KODE.vec() = run.m.KODE.vec();
  b.H.vec() = run.m.H.vec();
  b.QCAL.vec() = run.m.QCAL.vec();
}

Budget model_budget(const base::Run& run) {
  const base::BudgetTerms& b = run.budget;
  Budget out;
  for (std::int32_t i = 1; i <= run.ctl.NUMNP; ++i) {
    out[Component::Infiltration].add(b.QTOT(i) - b.QSRC(i));
    out[node_component(b.KODE(i))].add(node_discharge(b, i));
    out[Component::Storage].add(-storage(run, i));
  }
  for (const base::LeakageTerm& t : run.leakage.terms) out[leakage_component(t.kind)].add(t.flow);
  return out;
}

ElementTerms element_terms(const base::Model& m, std::int32_t e, double ETRANS, double ESTOR) {
  // The arithmetic of the element step, term for term, with the corner values it reads back.
  ElementTerms t;
  t.nn = base::corners(m, e);
  for (int c = 0; c < 4; ++c) t.N[c] = m.IX(e, c + 1);
  const double q = m.RINF(e) * m.EPAR(e);
  for (int s = 1; s <= t.nn - 2; ++s) {
    const int loc[3] = {0, s, s + 1};
    const std::int32_t i = t.N[0], j = t.N[s], k = t.N[s + 1];
    const double xi = m.X(i), yi = m.Y(i), xj = m.X(j), yj = m.Y(j), xk = m.X(k), yk = m.Y(k);
    const double bb[3] = {yj - yk, yk - yi, yi - yj};
    const double cc[3] = {xk - xj, xi - xk, xj - xi};
    const double D2 = (xj - xi) * (yk - yi) - (xi - xk) * (yi - yj);
    const double A = 0.5 * D2;
    const double TM = (ETRANS + ETRANS + ETRANS) / 3.0;
    const double G = (TM * 0.5) / D2;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        t.EK[loc[r]][loc[c]] = t.EK[loc[r]][loc[c]] + G * (bb[r] * bb[c] + cc[r] * cc[c]);
    const double share = q * A / 3.0;
    for (int r = 0; r < 3; ++r) t.inf[loc[r]] = t.inf[loc[r]] + share;
    t.cap[loc[0]] = t.cap[loc[0]] + A * (2.0 * ESTOR + ESTOR + ESTOR) / 12.0;
    t.cap[loc[1]] = t.cap[loc[1]] + A * (ESTOR + 2.0 * ESTOR + ESTOR) / 12.0;
    t.cap[loc[2]] = t.cap[loc[2]] + A * (ESTOR + ESTOR + 2.0 * ESTOR) / 12.0;
  }
  return t;
}

std::vector<ZoneBudget> zone_budgets(const base::Run& run) {
  const base::Model& m = run.m;
  const base::BudgetTerms& b = run.budget;
  const Weighting wt = weighting(b);
  const bool transient = b.s != 0.0;

  // What the elements of one zone take at one node: flow into the elements, water into their
  // storage, less the infiltration they receive.
  struct Take {
    std::int32_t node, zone;
    double flow, stored, infiltration;
  };
  std::vector<Take> takes;
  takes.reserve(static_cast<std::size_t>(std::max(run.ctl.NUMEL, 0)) * 4);
  for (std::int32_t e = 1; e <= run.ctl.NUMEL; ++e) {
    const std::int32_t zone = m.MAT(e);
    if (zone < 1 || zone > run.ctl.NMAT1) continue;  // not assembled
    const ElementTerms t = element_terms(m, e, b.ETRANS(e), b.ESTOR(e));
    for (int r = 0; r < t.nn; ++r) {
      const std::int32_t row = t.N[r];
      double flow = 0.0;
      // Only the terms the assembly could place in the row take part, as in the scatter.
      for (std::int32_t p = m.IPOINT(row); p < m.IPOINT(row + 1); ++p) {
        const std::int32_t col = m.ICOL(p);
        for (int s = 0; s < t.nn; ++s) {
          if (t.N[s] == col) {
            flow = flow + t.EK[r][s] * (b.H(col) + wt.w * m.HEAD(col));
            break;
          }
        }
      }
      const double stored =
          transient && b.KODE(row) <= 0 ? t.cap[r] * (b.H(row) - m.HEAD(row)) / b.DT : 0.0;
      takes.push_back({row, zone, flow / wt.d, stored, t.inf[r]});
    }
  }
  std::stable_sort(takes.begin(), takes.end(), [](const Take& a, const Take& c) {
    return a.node != c.node ? a.node < c.node : a.zone < c.zone;
  });

  // The head-dependent terms by node, in file order at each node.
  std::vector<const base::LeakageTerm*> terms;
  for (const base::LeakageTerm& t : run.leakage.terms) terms.push_back(&t);
  std::stable_sort(terms.begin(), terms.end(),
                   [](const base::LeakageTerm* a, const base::LeakageTerm* c) { return a->node < c->node; });
  std::size_t next_term = 0;

  std::map<std::int32_t, ZoneBudget> zones;
  for (std::size_t k = 0; k < takes.size();) {
    const std::int32_t node = takes[k].node;
    const std::int32_t owner = takes[k].zone;
    ZoneBudget& own = zones[owner];
    own.zone = owner;
    // The node's own discharge and head-dependent flows, as the model budget counts them.
    own.own[node_component(b.KODE(node))].add(node_discharge(b, node));
    while (next_term < terms.size() && terms[next_term]->node < node) ++next_term;
    for (std::size_t q = next_term; q < terms.size() && terms[q]->node == node; ++q)
      own.own[leakage_component(terms[q]->kind)].add(terms[q]->flow);
    while (k < takes.size() && takes[k].node == node) {
      const std::int32_t zone = takes[k].zone;
      double flow = 0.0, stored = 0.0, inf = 0.0;
      for (; k < takes.size() && takes[k].node == node && takes[k].zone == zone; ++k) {
        flow = flow + takes[k].flow;
        stored = stored + takes[k].stored;
        inf = inf + takes[k].infiltration;
      }
      ZoneBudget& z = zones[zone];
      z.zone = zone;
      z.own[Component::Infiltration].add(inf);
      z.own[Component::Storage].add(-stored);
      if (zone != owner) {
        const double take = flow + stored - inf;
        z.exchange[owner].add(take);
        own.exchange[zone].add(-take);
      }
    }
  }
  std::vector<ZoneBudget> list;
  list.reserve(zones.size());
  for (auto& [z, zb] : zones) list.push_back(std::move(zb));
  return list;
}

std::vector<GroupBudget> group_budgets(const base::Run& run) {
  const base::BudgetTerms& b = run.budget;
  // The head-dependent flows of each node's own rows, added in file order; a leaky cover belongs to
  // its zone, not to the curves its nodes lie on.
  std::vector<std::vector<double>> at(static_cast<std::size_t>(std::max(run.ctl.NUMNP, 0)) + 1);
  for (const base::LeakageTerm& t : run.leakage.terms)
    if (t.element == 0) at[static_cast<std::size_t>(t.node)].push_back(t.flow);
  std::vector<GroupBudget> list;
  for (const base::NodeGroup& g : run.node_groups) {
    if (g.kind != "boundary" && g.kind != "well") continue;
    GroupBudget gb;
    gb.group = &g;
    for (const std::int32_t i : g.nodes) {
      gb.flow.add(node_discharge(b, i));
      for (const double q : at[static_cast<std::size_t>(i)]) gb.flow.add(q);
    }
    list.push_back(gb);
  }
  return list;
}

}  // namespace keldron::matrix
