#include "flow/hints.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/console.hpp"
#include "matrix/solver.hpp"

namespace keldron::flow {

namespace {

bool transient(const base::Run& run) { return run.st.ISTEP >= 1 && run.st.IFINAL <= 0; }

}  // namespace

Hints::Hints(const base::Run& run) : quiet_(run.opt.quiet) {
  // Every time weighting but IMPLIC 1 centres the steps after the first; a run without transient
  // steps has nothing to watch.
  watching_ = !quiet_ && run.ctl.IMPLIC != 1 && run.ctl.IPROB >= 0 && run.ctl.NUMNP > 0;
  if (watching_) {
    const auto n = static_cast<std::size_t>(run.ctl.NUMNP);
    last_head_.assign(n, 0.0);
    last_sign_.assign(n, 0);
    flips_.assign(n, 0);
    first_step_.assign(n, 0);
  }
}

void Hints::solved(base::Run& run, std::string_view solver, int iterations) {
  if (quiet_ || slow_said_ || iterations <= SLOW_SOLVE_ITERATIONS || run.ctl.NUMNP < SLOW_SOLVE_NODES) return;
  if (solver == "amg" || solver == "amg-gamg") return;
  slow_said_ = true;
  if (run.progress) run.progress->before_stderr();
  if (matrix::solver_unavailable("amg").empty())
    base::hint("--solver amg solves this mesh in a few tens of iterations (see docs/solvers.md)");
  else
    base::hint("--solver amg, in a build with PETSc, solves this mesh in a few tens of iterations (see "
               "docs/solvers.md)");
}

void Hints::step_ended(base::Run& run) {
  if (!watching_ || oscillation_said_) return;
  const base::Model& m = run.m;
  const std::size_t n = last_head_.size();
  if (m.H.size() != n || m.KODE.size() != n) return;
  if (!have_heads_ || !transient(run)) {
    // The heads a transient step starts from; nothing changed sign yet.
    for (std::size_t i = 0; i < n; ++i) last_head_[i] = m.H(static_cast<std::int64_t>(i) + 1);
    have_heads_ = true;
    return;
  }
  // The solver's tolerance is relative to the heads: a smaller change may be its own noise.
  const double tolerance = OSCILLATION_TOLERANCES * run.ctl.SOLTOL;
  const std::int32_t step = run.st.ISTEP;
  for (std::size_t i = 0; i < n; ++i) {
    const auto node = static_cast<std::int64_t>(i) + 1;
    const double head = m.H(node);
    const double change = head - last_head_[i];
    last_head_[i] = head;
    // Held heads follow their boundary functions, which may swing as the user wants.
    const bool counts = m.KODE(node) <= 0 && std::abs(change) > tolerance * std::max(std::abs(head), 1.0);
    const std::int8_t sign = counts ? (change > 0.0 ? 1 : -1) : 0;
    if (sign != 0 && last_sign_[i] == -sign) {
      if (flips_[i] == 0) first_step_[i] = step - 1;
      ++flips_[i];
    } else {
      flips_[i] = 0;
    }
    last_sign_[i] = sign;
    if (flips_[i] >= OSCILLATION_STEPS - 1) {
      oscillation_said_ = true;
      if (run.progress) run.progress->before_stderr();
      base::warn("heads oscillate from step " + std::to_string(first_step_[i]) + " (time weighting IMPLIC " +
                 std::to_string(run.ctl.IMPLIC) + " with steps this long); IMPLIC 1 damps it");
      return;
    }
  }
}

void hint_idle_processes(int processes, std::string_view solver) {
  const std::string others = processes == 2 ? "the other process stays" : "the other " + std::to_string(processes - 1) + " stay";
  base::hint("started by mpirun on " + std::to_string(processes) + " processes, but the solver " + std::string(solver) +
             " runs on one: process 0 runs alone and " + others +
             " idle; --solver amg shares the solves among them (see docs/solvers.md)");
}

}  // namespace keldron::flow
