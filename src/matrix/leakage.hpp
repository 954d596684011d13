// The head-dependent boundaries in the linear system (--leakage): each term's reference at the
// time of the pass, its switch taken from the heads of the pass before, its conductance on the
// diagonal and its inflow on the right-hand side with the step's time weighting, and its flow in
// the solution for the budget and LEAKAGE.CSV.
#pragma once

#include "base/model.hpp"

namespace keldron::matrix {

// Head-function values above this switch a term off, as they release a code-3 node.
inline constexpr double LEAKAGE_OFF = 888888.0;

// Weighs the terms of each leaky cover by its corner's share of the element's area, the shares
// the element's recharge is lumped by (once, after the leakage file is read).
void weigh_covers(base::Run& run);

// Start of an assembly, before the pass heads replace H: the references at TIME and the switches
// from the heads in H, which hold the solution of the pass before (the step's start on its first).
void begin_leakage_pass(base::Run& run);
// End of an assembly: C on the diagonal, C REF on the right-hand side, weighted as the storage
// terms are (w = 2: central differences, the flow taken at the mean of HEAD and H).
void add_leakage_terms(base::Run& run, double w);
// After FIXQ: the flow of every term in the new heads.
void leakage_flows(base::Run& run);
// The terms whose switch the heads in H now contradict (the pass iteration goes on while any do).
int leakage_switches_contradicted(const base::Run& run);
// Whether node i carries a row of its own (it is then never made a seepage node).
inline bool leakage_node(const base::Run& run, std::int32_t i) {
  return run.leakage.on && run.leakage.named[static_cast<std::size_t>(i)];
}

}  // namespace keldron::matrix
