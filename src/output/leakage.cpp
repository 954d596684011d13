#include "output/leakage.hpp"

#include <algorithm>
#include <vector>

#include "output/budget.hpp"

namespace keldron::output {

namespace {

using Term = base::LeakageTerm;

const char* kind_name(Term::Kind k) {
  switch (k) {
    case Term::Kind::River: return "river";
    case Term::Kind::Drain: return "drain";
    case Term::Kind::General: return "general";
    case Term::Kind::Leaky: return "leaky";
  }
  return "?";
}

}  // namespace

void open_leakage_file(base::Run& run) {
  run.units.attach_out(base::Units::LEAKAGE, base::TextOut::create_file(LEAKAGE_FILE));
  run.units.out(base::Units::LEAKAGE).put("step,time,node,kind,head,reference,flow");
}

void write_leakage(base::Run& run) {
  if (!run.units.has_out(base::Units::LEAKAGE)) return;
  base::TextOut& f = run.units.out(base::Units::LEAKAGE);
  const std::string when = std::to_string(run.st.ISTEP) + "," + csv_number(run.st.TIME) + ",";
  // By node, the rows of a node in the order of the file, then its cover as one row.
  std::vector<const Term*> terms;
  for (const Term& t : run.leakage.terms) terms.push_back(&t);
  std::stable_sort(terms.begin(), terms.end(), [](const Term* a, const Term* b) {
    const bool ca = a->kind == Term::Kind::Leaky, cb = b->kind == Term::Kind::Leaky;
    return a->node != b->node ? a->node < b->node : ca < cb;
  });
  for (std::size_t k = 0; k < terms.size();) {
    const Term& t = *terms[k];
    const std::string where = when + std::to_string(t.node) + "," + kind_name(t.kind) + "," + csv_number(run.m.H(t.node)) + ",";
    if (t.kind != Term::Kind::Leaky) {
      f.put(where + csv_number(t.REF) + "," + csv_number(t.flow));
      ++k;
      continue;
    }
    // The cover's reference at the node: its elements' heads above it weighted by conductance, so
    // that the row's flow is the conductance times the difference.
    double C = 0.0, CH = 0.0, flow = 0.0;
    bool same = true;
    for (; k < terms.size() && terms[k]->node == t.node; ++k) {
      C = C + terms[k]->C;
      CH = CH + terms[k]->C * terms[k]->REF;
      flow = flow + terms[k]->flow;
      same = same && terms[k]->REF == t.REF;
    }
    f.put(where + csv_number(same || C == 0.0 ? t.REF : CH / C) + "," + csv_number(flow));
  }
}

}  // namespace keldron::output
