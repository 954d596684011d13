// The water budget of a solved pass, by component over the whole model and by zone (material),
// from the terms the assembly and FIXQ produced (kept in run.budget by the --budget option).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "base/model.hpp"

namespace keldron::matrix {

enum class Component : int {
  PrescribedHead, Stage, Seepage, Wells, Infiltration, Storage,
  // The head-dependent boundaries of --leakage; a budget without them has the first six only.
  River, Drain, GeneralHead, LeakyCover
};
constexpr int COMPONENTS = 10;
constexpr int PLAIN_COMPONENTS = 6;
// The components a budget file lists for this run.
inline int listed_components(const base::Run& run) { return run.leakage.on ? COMPONENTS : PLAIN_COMPONENTS; }
// The component's name in the budget files.
const char* component_name(Component c);
// Component of the discharge of a node with code `kode` (a held head for kode > 0, a prescribed
// discharge otherwise).
Component node_component(std::int32_t kode);
// Component of the flow of a head-dependent boundary.
Component leakage_component(base::LeakageTerm::Kind kind);

// Water entering (in >= 0) and leaving (out >= 0) the aquifer through one component.
struct InOut {
  double in = 0.0, out = 0.0;
  void add(double v) {
    if (v > 0.0)
      in = in + v;
    else if (v < 0.0)
      out = out - v;
  }
};

struct Budget {
  std::array<InOut, COMPONENTS> c{};
  InOut& operator[](Component k) { return c[static_cast<std::size_t>(k)]; }
  const InOut& operator[](Component k) const { return c[static_cast<std::size_t>(k)]; }
  double total_in() const;
  double total_out() const;
};

// A zone (a material number, the group material included): its own components, and what it
// exchanges with each adjacent zone (in: from that zone into this one).
struct ZoneBudget {
  std::int32_t zone = 0;
  Budget own;
  std::map<std::int32_t, InOut> exchange;
  double total_in() const;
  double total_out() const;
};

// Keeps codes, heads and discharges right after FIXQ, before the pass iteration changes codes.
void keep_solution(base::Run& run);

// The model's budget of the latest pass.
Budget model_budget(const base::Run& run);

// Zone budgets of the latest pass, by zone number. A node shared by several zones passes its own
// discharge to the lowest-numbered zone among them; the water the other zones' elements take at
// that node is their exchange with that zone.
std::vector<ZoneBudget> zone_budgets(const base::Run& run);

// The budget of each boundary and well group of run.node_groups (in their order) of the latest
// pass: what enters and leaves the aquifer at its nodes through held heads, prescribed
// discharges and the rows of the leakage file at them (rivers, drains, general heads; a leaky
// cover is its zone's), from the same nodal flows as the model budget.
struct GroupBudget {
  const base::NodeGroup* group = nullptr;
  InOut flow;
};
std::vector<GroupBudget> group_budgets(const base::Run& run);

// The local terms of element e as the assembly forms them with the properties it used: the
// conductance matrix, the infiltration shares and the capacities (row sums of the mass matrix).
struct ElementTerms {
  int nn = 0;
  std::int32_t N[4] = {};
  double EK[4][4] = {};
  double inf[4] = {};
  double cap[4] = {};
};
ElementTerms element_terms(const base::Model& m, std::int32_t e, double ETRANS, double ESTOR);

}  // namespace keldron::matrix
