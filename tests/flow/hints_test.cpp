/*
 * Drives the run's advice on standard error without solving anything: the tests set step numbers,
 * heads, solver names and iteration counts by hand and compare the captured text. One Hints object
 * is fed a whole sequence of calls, because it carries what it has seen from one call to the next,
 * both to recognise an oscillation and to say a thing once. The idle process hint is a free
 * function and needs no run.
 */
#include "flow/hints.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "matrix/solver.hpp"

namespace keldron::flow {
namespace {

// A transient run of `nodes` free nodes with central time weighting, its heads at the end of a step
// set by the test.
std::unique_ptr<base::Run> transient_run(std::int32_t nodes) {
  auto run = std::make_unique<base::Run>();
  run->ctl.NUMNP = nodes;
  run->ctl.IPROB = 1;
  run->ctl.IMPLIC = 0;
  // The threshold of the oscillation warning scales with this tolerance, so the noise case below
  // depends on its value.
  run->ctl.SOLTOL = 1e-8;
  run->m.H.assign(static_cast<std::size_t>(nodes), 50.0);
  run->m.KODE.assign(static_cast<std::size_t>(nodes), 0);
  return run;
}

// Standard error of the steps, node 1's head given for each step from step 1 on (the steady state
// before at 50).
std::string steps(base::Run& run, const std::vector<double>& heads) {
  // Each call builds its own Hints, so a warning already given in one case cannot silence the
  // next.
  Hints hints(run);
  testing::internal::CaptureStderr();
  run.st.ISTEP = 0;
  // Step 0 records the starting head of 50; without it the change of step 1 would have nothing to
  // be measured from.
  hints.step_ended(run);
  for (std::size_t k = 0; k < heads.size(); ++k) {
    run.st.ISTEP = static_cast<std::int32_t>(k) + 1;
    // Only node 1 moves. In a run of three nodes the others stay at 50, so one swinging node must
    // be enough for the warning.
    run.m.H(1) = heads[k];
    hints.step_ended(run);
  }
  return testing::internal::GetCapturedStderr();
}

const std::string RINGS_FROM_1 =
    "keldron: warning: heads oscillate from step 1 (time weighting IMPLIC 0 with steps this long); IMPLIC 1 damps it\n";

// The pumped well of the report: 48.6572 / 48.6906 every step after the first fall.
std::vector<double> ringing(std::size_t steps) {
  std::vector<double> heads;
  // From 50, step 1 falls by 1.3428, step 2 rises by 0.0334 and step 3 falls by 0.0334, so the
  // sign alternates from the very first step.
  for (std::size_t k = 0; k < steps; ++k) heads.push_back(k % 2 == 0 ? 48.6572 : 48.6906);
  return heads;
}

TEST(Hints, OscillationIsTenStepsOfAlternatingChangeAboveTenTolerances) {
  const double small = 10 * 1e-8 * 49.0;  // 10 tolerances of a 49 m head: not above
  std::vector<double> paused = ringing(12);
  // Entries 4, 5 and 6 are then all 48.6572, so step 7 brings no change either. Steps 1 to 5 and 8
  // to 12 leave two runs of five alternating changes, each short of ten.
  paused[5] = paused[4];  // no change at step 6: the flips are counted again from there
  std::vector<double> noise;
  // After the fall from 50 to 49 the head swings by about 4.9e-6, which is the threshold itself
  // for a head of 49.
  for (std::size_t k = 0; k < 12; ++k) noise.push_back(k % 2 == 0 ? 49.0 : 49.0 + small);
  struct Case {
    const char* what;
    std::vector<double> heads;
    std::string err;
  };
  const Case cases[] = {
      {"alternating from step 1", ringing(10), RINGS_FROM_1},
      {"said once", ringing(20), RINGS_FROM_1},
      {"nine alternating steps only", ringing(9), ""},
      {"a fall settling", {49.0, 48.8, 48.7, 48.65, 48.64, 48.63, 48.63, 48.62, 48.62, 48.61, 48.61}, ""},
      {"a pause breaks the run", paused, ""},
      {"changes within the solver's noise", noise, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = transient_run(3);
    EXPECT_EQ(steps(*run, c.heads), c.err);
  }
}

TEST(Hints, NoOscillationWarningForBackwardStepsHeldHeadsOrQuietRuns) {
  const std::vector<double> rings = ringing(12);
  // A single node in each run leaves no other node that could raise or hide the warning.
  auto backward = transient_run(1);
  backward->ctl.IMPLIC = 1;
  EXPECT_EQ(steps(*backward, rings), "");
  auto held = transient_run(1);
  held->m.KODE(1) = 3;  // a head function may swing as it likes
  EXPECT_EQ(steps(*held, rings), "");
  auto quiet = transient_run(1);
  quiet->opt.quiet = true;
  EXPECT_EQ(steps(*quiet, rings), "");
  auto other_weight = transient_run(1);
  other_weight->ctl.IMPLIC = 2;  // central too, and named as it was read
  // Matching the number 2 shows that the message takes the weighting from the control data and not
  // from fixed text.
  EXPECT_NE(steps(*other_weight, rings).find("time weighting IMPLIC 2 with"), std::string::npos);
}

TEST(Hints, SlowExactSolvesOnLargeMeshesSuggestTheMultigridSolverOnce) {
  const bool amg = matrix::solver_unavailable("amg").empty();
  // The expected wording follows the build that runs the test: an empty answer from
  // solver_unavailable means amg can be used at once.
  const std::string hint = amg ? "keldron: hint: --solver amg solves this mesh in a few tens of iterations (see "
                                 "docs/solvers.md)\n"
                               : "keldron: hint: --solver amg, in a build with PETSc, solves this mesh in a few tens "
                                 "of iterations (see docs/solvers.md)\n";
  struct Case {
    std::int32_t nodes;
    const char* solver;
    int iterations;
    bool quiet;
    std::string err;
  };
  // The pairs sit on both sides of the limits: 2001 iterations bring the hint and 2000 do not,
  // 50000 nodes count as large and 49999 do not. A run already on amg gets no hint however many
  // iterations it takes.
  const Case cases[] = {
      {50000, "pcg", 2001, false, hint},   {50000, "pcg-reference", 5000, false, hint},
      {50000, "pcg", 2000, false, ""},     {49999, "pcg", 9000, false, ""},
      {1000000, "amg", 9000, false, ""},   {1000000, "pcg", 9000, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nodes) + " nodes, " + c.solver + " " + std::to_string(c.iterations));
    auto run = std::make_unique<base::Run>();
    run->ctl.NUMNP = c.nodes;
    run->ctl.IPROB = -1;
    run->opt.quiet = c.quiet;
    Hints hints(*run);
    testing::internal::CaptureStderr();
    hints.solved(*run, c.solver, c.iterations);
    hints.solved(*run, c.solver, c.iterations);  // once per run
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  }
}

TEST(Hints, IdleMpiProcessesAreNamed) {
  testing::internal::CaptureStderr();
  hint_idle_processes(2, "pcg");
  // Four processes check the plural wording and the count of idle ones, 4 - 1 = 3, where two
  // processes give the singular.
  hint_idle_processes(4, "pcg-reference");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "keldron: hint: started by mpirun on 2 processes, but the solver pcg runs on one: process 0 runs alone and "
            "the other process stays idle; --solver amg shares the solves among them (see docs/solvers.md)\n"
            "keldron: hint: started by mpirun on 4 processes, but the solver pcg-reference runs on one: process 0 runs "
            "alone and the other 3 stay idle; --solver amg shares the solves among them (see docs/solvers.md)\n");
}

}  // namespace
}  // namespace keldron::flow
