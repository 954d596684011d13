/*
 * Drives the parts of the time loop one at a time on a run of a few nodes: step advance, output
 * decision, step halving, pass header, back-up and restore, boundary functions and material
 * groups. Each test builds a Loop, writes controls and state straight into its `run`, calls one
 * function and reads the changed state or the captured text. Nothing carries over between Loops,
 * so a test that needs several passes calls the function again on the same one. The advance tests
 * share pass_times, which repeats output_due and advance_step until the analysis ends. Steady
 * passes are set up with ISTEP 0, transient ones with a positive ISTEP.
 */
#include "flow/timeloop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/errors.hpp"
#include "base/units.hpp"
#include "support/model_fixture.hpp"

namespace keldron::flow {
namespace {

namespace fs = std::filesystem;

// A run with `nn` nodes and `ne` triangles, every file in memory.
struct Loop {
  base::Run run;
  std::string prn, con;
  // The sizes must be in `run.ctl` before the two allocate calls, which dimension the arrays from
  // them. The print file and console write into `prn` and `con` long after the constructor has
  // returned, so a Loop has to stay where it was built.
  Loop(int nn = 3, int ne = 1) {
    test::capture_print_and_console(run, prn, con, "case.prn", "stdin", "stdout");
    base::Control& c = run.ctl;
    c.NUMNP = nn;
    c.NUMEL = ne;
    c.NMAT1 = 2;
    c.LD = 2;
    c.NTP = 4;
    c.MAXREC = 4;
    c.NPRINT = 1;
    c.ISAVE = 1;
    c.NNSV = nn;
    base::allocate_elements(run);
    base::allocate_final(run);
  }
  // Flushes first, because text still held by the units would otherwise be absent from the string.
  std::string print() {
    run.units.flush_all();
    return prn;
  }
  std::string console() {
    run.units.flush_all();
    return con;
  }
};

// --- step advance -----------------------------------------------------------------------------

struct StepCase {
  const char* what;
  int IPROB;
  double DT, TMULT, DTMAX, TEND;
  std::vector<double> TPRINT;
  double start_time;            // time reached by the first non-steady step
  // Only StepSequences reads this; the tests that check the returned times themselves leave it
  // empty.
  std::vector<double> expected;  // times of the passes, the first included
};

// Runs the step advance alone from step 1 at `start_time` until it ends the analysis.
std::vector<double> pass_times(Loop& l, const StepCase& k, std::vector<int>* steps = nullptr,
                               std::vector<bool>* outputs = nullptr) {
  base::Control& c = l.run.ctl;
  c.IPROB = k.IPROB;
  c.TMULT = k.TMULT;
  c.DTMAX = k.DTMAX;
  c.TEND = k.TEND;
  c.NT = static_cast<std::int32_t>(k.TPRINT.size());
  // The model arrays count from 1, the vector from 0.
  for (std::size_t j = 0; j < k.TPRINT.size(); ++j) l.run.m.TPRINT(static_cast<std::int64_t>(j + 1)) = k.TPRINT[j];
  base::RunState& s = l.run.st;
  s.DT = k.DT;
  s.TIME = k.start_time;
  s.ISTEP = 1;
  s.IFINAL = 0;
  // IPRT is the number of the next print-out time, so it starts at 1 and stands at 3 once two of
  // them have been passed.
  s.IPRT = 1;
  std::vector<double> times{s.TIME};
  if (steps) steps->push_back(s.ISTEP);
  // The bound turns an advance that does not end into a test failure instead of a hang; the
  // longest sequence here is far below 100 passes.
  for (int guard = 0; guard < 100; ++guard) {
    // The output is asked for before the advance, while TIME and ISTEP still belong to the current
    // pass. The last pass is recorded too, so outputs[j] goes with times[j].
    const bool out = output_due(l.run);
    if (outputs) outputs->push_back(out);
    if (!advance_step(l.run)) return times;
    times.push_back(s.TIME);
    if (steps) steps->push_back(s.ISTEP);
  }
  ADD_FAILURE() << "the step advance never ended";
  return times;
}

TEST(TimeLoopAdvance, StepSequences) {
  // With d the grown step length min(DT * TMULT, DTMAX): in the second case d is 3 at t = 6, and
  // the 0.5 left after t = 9 is below 0.2 d = 0.6, so the step becomes 3.5. A print-out time at
  // 3.2 stretches the step from 2 to 2.2, and growth goes on from there: 4.4 to 7.6, 8.8 to 16.4.
  // At 3.6 the step ends at 3 as planned, the next is cut to 0.6, and then come 1.2, 2.4 and 4.8.
  const std::vector<StepCase> cases = {
      {"growth capped, last step shortened onto TEND", 2, 1, 2, 3, 10, {}, 1, {1, 3, 6, 9, 10}},
      {"a step within 0.2 d of TEND is stretched onto it", 2, 1, 2, 3, 9.5, {}, 1, {1, 3, 6, 9.5}},
      {"print-out time 0.1 d beyond the natural end pulls the step", 2, 1, 2, 10, 20, {3.2}, 1,
       {1, 3.2, 7.6, 16.4, 20}},
      {"print-out time 0.3 d beyond does not", 2, 1, 2, 10, 20, {3.6}, 1, {1, 3, 3.6, 4.8, 7.2, 12, 20}},
      {"print-out time before the natural end shortens the step", 2, 1, 2, 10, 20, {2.5}, 1,
       {1, 2.5, 5.5, 11.5, 20}},
      {"a print-out time beyond TEND lands on TEND", 2, 1, 2, 10, 4, {7}, 1, {1, 3, 4}},
      {"a print-out time already passed is skipped, no step backwards", 2, 5, 1, 5, 20, {2, 8}, 5,
       {5, 8, 11, 14, 17, 20}},
      {"IPROB 1 ends with the final steady state at TEND", 1, 1, 2, 3, 10, {}, 1, {1, 3, 6, 9, 10, 10}},
      {"INITIAL TIME equal to FINAL TIME: one step", 2, 4, 2, 3, 4, {}, 4, {4}},
  };
  for (const StepCase& k : cases) {
    SCOPED_TRACE(k.what);
    Loop l;
    const std::vector<double> got = pass_times(l, k);
    // An ASSERT, since the loop below indexes both vectors; a wrong count leaves the test here and
    // the remaining cases are not run.
    ASSERT_EQ(got.size(), k.expected.size());
    for (std::size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], k.expected[j], 1e-12) << "pass " << j;
  }
}

TEST(TimeLoopAdvance, FinalSteadyStateKeepsTimeAndCountsOneMoreStep) {
  Loop l;
  std::vector<int> steps;
  // IPROB 0 ends as IPROB 1 does in the table above: the additional pass raises ISTEP and sets
  // IFINAL but leaves TIME alone.
  pass_times(l, {"", 0, 1, 2, 3, 6, {}, 1, {}}, &steps);
  // Steps 1 (t=1), 2 (t=3), 3 (t=6), then the final steady state as step 4 at t=6.
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(l.run.st.IFINAL, 1);
  EXPECT_DOUBLE_EQ(l.run.st.TIME, 6.0);
}

TEST(TimeLoopAdvance, ShortenedStepIsTheOneThatGrows) {
  Loop l;
  // 1 -> 2 (shortened to 1 by the print-out time), then 2+2, 4+4, 8+8, 16+16, ...
  std::vector<double> times = pass_times(l, {"", 2, 1, 2, 100, 50, {2}, 1, {}});
  // Exact comparison works because the times are whole numbers. The step after t = 32 would be 32
  // long and is cut to 18 by TEND.
  EXPECT_EQ(times, (std::vector<double>{1, 2, 4, 8, 16, 32, 50}));
}

TEST(TimeLoopAdvance, FirstStepAfterInitialSteadyStateIgnoresTargets) {
  Loop l;
  base::Control& c = l.run.ctl;
  c.IPROB = 2;  // no new boundary conditions are read for this type
  c.TMULT = 2;
  c.DTMAX = 10;
  c.TEND = 3;
  c.NT = 1;
  l.run.m.TPRINT(1) = 0.5;
  l.run.st.ISTEP = 0;
  l.run.st.TIME = 0;
  l.run.st.DT = 4;
  ASSERT_TRUE(advance_step(l.run));
  EXPECT_EQ(l.run.st.ISTEP, 1);
  EXPECT_DOUBLE_EQ(l.run.st.TIME, 4.0);  // beyond both the print-out time and TEND
  // Growth is left out as well: with TMULT 2 the step would have become 8.
  EXPECT_DOUBLE_EQ(l.run.st.DT, 4.0);
}

TEST(TimeLoopAdvance, SteadyOnlyRunEndsAfterItsPass) {
  Loop l;
  l.run.ctl.IPROB = -1;
  l.run.st.ISTEP = 0;
  EXPECT_TRUE(output_due(l.run));
  EXPECT_FALSE(advance_step(l.run));
}

TEST(TimeLoopOutput, PrintStepPrintOutTimesAndEnd) {
  Loop l;
  // Steps of length 1 from t = 1 make ISTEP equal to TIME, so 3, 6 and 9 are due by the step
  // number and 10 only because the analysis ends there.
  l.run.ctl.NPRINT = 3;
  std::vector<bool> outputs;
  std::vector<double> times = pass_times(l, {"", 2, 1, 1, 1, 10, {}, 1, {}}, nullptr, &outputs);
  std::vector<double> written;
  for (std::size_t j = 0; j < times.size(); ++j)
    if (outputs[j]) written.push_back(times[j]);
  EXPECT_EQ(written, (std::vector<double>{3, 6, 9, 10}));

  Loop m;
  // Larger than any step number reached, which leaves the print-out times and the end as the only
  // reasons for output.
  m.run.ctl.NPRINT = 100;
  // pass_times appends to the vector; old entries would shift the flags against the new times.
  outputs.clear();
  times = pass_times(m, {"", 2, 1, 1, 1, 6, {2, 4.5}, 1, {}}, nullptr, &outputs);
  written.clear();
  for (std::size_t j = 0; j < times.size(); ++j)
    if (outputs[j]) written.push_back(times[j]);
  EXPECT_EQ(written, (std::vector<double>{2, 4.5, 6}));
  EXPECT_EQ(m.run.st.IPRT, 3);
}

TEST(TimeLoopHalving, HalvesFromTheStepStartUntilMaxrec) {
  Loop l;
  l.run.ctl.MAXREC = 2;
  l.run.st.TIME = 6.0;
  l.run.st.DT = 4.0;
  l.run.st.DTOLD = 1.5;
  l.run.st.ITER = 7;
  // The step began at 6 - 4 = 2. The first halving gives DT 2 and TIME 4, the second DT 1 and TIME
  // 3. ITER goes back to 0 so that the repeated step has its full number of iterations.
  ASSERT_TRUE(halve_step(l.run));
  EXPECT_DOUBLE_EQ(l.run.st.TIME, 4.0);
  EXPECT_DOUBLE_EQ(l.run.st.DT, 2.0);
  EXPECT_EQ(l.run.st.ITER, 0);
  EXPECT_EQ(l.run.st.RECUL, 1);
  ASSERT_TRUE(halve_step(l.run));
  EXPECT_DOUBLE_EQ(l.run.st.TIME, 3.0);
  EXPECT_DOUBLE_EQ(l.run.st.DTOLD, 1.5);  // halvings leave the previous length alone
  EXPECT_FALSE(halve_step(l.run));        // a third halving exceeds MAXREC = 2
  EXPECT_EQ(l.run.st.RECUL, 3);
}

TEST(TimeLoopAdvance, RejectsZeroStepLengthAndUnknownProblemType) {
  Loop l;
  l.run.ctl.IPROB = 2;
  l.run.ctl.DT0 = 0.0;  // INITIAL TIME 0 in a transient run: the storage terms would divide by it
  // Written as try and catch because the message is checked too: it has to name the step length.
  try {
    time_loop(l.run);
    ADD_FAILURE() << "no error";
  } catch (const base::InputError& e) {
    EXPECT_NE(std::string(e.what()).find("step length"), std::string::npos) << e.what();
  }
  l.run.ctl.IPROB = 3;  // no such problem type: nothing would say when the analysis ends
  EXPECT_THROW(time_loop(l.run), base::InputError);
}

// --- pass header, back-up and restore ---------------------------------------------------------

TEST(TimeLoopPass, HeaderOnPrintFileAndConsole) {
  Loop l;
  // 14 characters and 66 blanks make 80; the blanks are expected in both outputs, so the title
  // must not be trimmed.
  l.run.ctl.TITLE = "TRANSIENT TEST" + std::string(66, ' ');
  l.run.st.TIME = 1.5;
  l.run.st.ISTEP = 12;
  l.run.st.IFINAL = 1;
  pass_header(l.run);
  const std::string title = "TRANSIENT TEST" + std::string(66, ' ');
  EXPECT_EQ(l.print(), "\n\n\n\n\n" + std::string(20, ' ') + title + "\n" + std::string(20, ' ') +
                           "TIME =  1.50000E+00     TIME STEP =  12\n\n" +
                           " ***** FINAL STEADY STATE *****\n\n");
  const std::string step_line = " TIME=   1.50000E+00 STEP=    12";
  EXPECT_EQ(l.console(), "\n" + title + "\n\n" + test::msgout(step_line) + " ***** FINAL STEADY STATE *****\n\n");
}

// H, HEAD and QCAL differ at each node, so a restore that mixes them up shows: with base 100, node
// 2 gets H 102, HEAD 120 and QCAL 98.
void fill_state(base::Run& r, double base) {
  for (std::int32_t i = 1; i <= r.ctl.NUMNP; ++i) {
    r.m.H(i) = base + i;
    r.m.HEAD(i) = base + 10 * i;
    r.m.QCAL(i) = base - i;
    r.m.KODE(i) = static_cast<std::int32_t>(base) + i;
  }
}

TEST(TimeLoopPass, RepeatedStepRestoresTheFirstBackUp) {
  for (int isave : {1, 0}) {
    SCOPED_TRACE("ISAVE " + std::to_string(isave));
    Loop l(4);
    l.run.ctl.ISAVE = isave;
    // The process number keeps test processes running at the same time from sharing one work file.
    const fs::path tmp = fs::temp_directory_path() / ("keldron-backup-" + std::to_string(::getpid()));
    if (isave == 0) l.run.units.attach_binary(base::Units::WORK_STEP, base::BinaryFile::open(tmp.string()));
    fill_state(l.run, 100);
    // RECUL 0 means a first attempt and saves the state; a positive RECUL brings the saved state
    // back.
    l.run.st.RECUL = 0;
    backup_or_restore(l.run);
    EXPECT_EQ(l.print(), "");
    for (int attempt = 1; attempt <= 3; ++attempt) {
      // Spoils the state before each restore. Getting the values of base 100 back three times
      // shows that a restore neither uses up the back-up nor replaces it.
      fill_state(l.run, 200 + attempt);
      l.run.st.RECUL = attempt;
      backup_or_restore(l.run);
      for (std::int32_t i = 1; i <= 4; ++i) {
        EXPECT_EQ(l.run.m.H(i), 100 + i);
        EXPECT_EQ(l.run.m.HEAD(i), 100 + 10 * i);
        EXPECT_EQ(l.run.m.QCAL(i), 100 - i);
        EXPECT_EQ(l.run.m.KODE(i), 100 + i);
      }
    }
    EXPECT_NE(l.print().find("\n\n\n                    RECUL=    3\n\n\n"), std::string::npos) << l.print();
    if (isave == 0) fs::remove(tmp);
  }
}

// --- boundary time functions ------------------------------------------------------------------

// One head function through (t=0, 10), (t=10, 0); ground level 5 at every node.
void head_function(Loop& l) {
  base::Control& c = l.run.ctl;
  c.IVHEAD = 1;
  c.NVN = 1;
  c.NFP = 2;
  // The first index is the point, the second the function; NOBU below holds the function number of
  // a node.
  l.run.m.VHHEAD.assign(2, 1);
  l.run.m.VHTIME.assign(2, 1);
  l.run.m.VHTIME(1, 1) = 0;
  l.run.m.VHHEAD(1, 1) = 10;
  l.run.m.VHTIME(2, 1) = 10;
  l.run.m.VHHEAD(2, 1) = 0;
  for (std::int32_t i = 1; i <= c.NUMNP; ++i) {
    l.run.m.BL(i) = 5;
    l.run.m.NOBU(i) = 1;
  }
}

TEST(TimeLoopFunctions, StageRuleInEveryPass) {
  struct Case {
    std::int32_t code;
    double time, head;
    std::int32_t new_code;
    double new_head;
  };
  // Value 10 - t against BL 5.
  const std::vector<Case> cases = {
      {13, 2, 1, 13, 8},   {-13, 2, 1, 13, 8}, {14, 5, 1, 13, 5},  {-14, 4, 9, 13, 6},
      {13, 6, 7, 14, 5},   {13, 6, 5, -13, 5}, {14, 8, 3, -13, 3}, {-13, 7, 5.5, 14, 5},
  };
  // The rule is the same in both kinds of pass. A value at or above BL gives code 13 and becomes
  // the head, as at t = 5 where both are 5. Below BL the old head decides: above BL gives 14 with
  // the head lowered to BL, at or below it gives -13 with the head kept. At t = 6, head 7
  // therefore ends as 14 and head 5 as -13.
  for (bool steady : {true, false}) {
    for (const Case& k : cases) {
      SCOPED_TRACE("code " + std::to_string(k.code) + " at t=" + std::to_string(k.time) +
                   (steady ? " steady" : " transient"));
      Loop l(1);
      head_function(l);
      l.run.st.ISTEP = steady ? 0 : 3;
      l.run.st.TIME = k.time;
      l.run.m.KODE(1) = k.code;
      l.run.m.H(1) = k.head;
      boundary_functions(l.run);
      EXPECT_EQ(l.run.m.KODE(1), k.new_code);
      EXPECT_DOUBLE_EQ(l.run.m.H(1), k.new_head);
    }
  }
}

TEST(TimeLoopFunctions, SwitchingRuleOnlyInTransientPasses) {
  Loop l(2);
  head_function(l);
  l.run.m.VHHEAD(2, 1) = 2000000.0;  // 10 at t=0 rising past 888888 near t=4.44
  l.run.m.KODE(1) = 3;
  l.run.m.KODE(2) = -88;
  l.run.m.H(1) = l.run.m.H(2) = 1.0;
  l.run.st.TIME = 5;
  l.run.st.ISTEP = 0;
  boundary_functions(l.run);
  EXPECT_EQ(l.run.m.KODE(1), 3);  // steady pass: codes and heads kept
  EXPECT_EQ(l.run.m.KODE(2), -88);
  EXPECT_EQ(l.run.m.H(1), 1.0);

  l.run.st.ISTEP = 2;
  boundary_functions(l.run);
  EXPECT_EQ(l.run.m.KODE(1), -88);  // released, head kept
  EXPECT_EQ(l.run.m.KODE(2), -88);
  EXPECT_EQ(l.run.m.H(1), 1.0);

  // The function now gives 200009, below the limit, so both nodes return to code 3 and take that
  // value as their head.
  l.run.st.TIME = 1;
  boundary_functions(l.run);
  const double v = 10 + (2000000.0 - 10) * 0.1;
  EXPECT_EQ(l.run.m.KODE(1), 3);
  EXPECT_EQ(l.run.m.KODE(2), 3);
  EXPECT_NEAR(l.run.m.H(1), v, 1e-6);
  EXPECT_NEAR(l.run.m.H(2), v, 1e-6);
}

TEST(TimeLoopFunctions, InfiltrationRatesAndMidStepDischarges) {
  Loop l(2, 2);
  base::Control& c = l.run.ctl;
  base::Model& m = l.run.m;
  c.RINF0 = 0.25;
  c.IINF = 1;
  c.NIF = 2;
  c.NIP = 2;
  m.FITIME.assign(2, 2);
  m.FIRATE.assign(2, 2);
  m.FITIME(1, 1) = 0, m.FITIME(2, 1) = 10, m.FIRATE(1, 1) = 1, m.FIRATE(2, 1) = 2;
  m.FITIME(1, 2) = 0, m.FITIME(2, 2) = 4, m.FIRATE(1, 2) = 0, m.FIRATE(2, 2) = 8;
  // The numbers are crossed and both elements have material 1, so the rates below come out right
  // only if INFN is looked up by element.
  m.INFN(1) = 2;
  m.INFN(2) = 1;
  m.MAT(1) = m.MAT(2) = 1;
  c.IVQ = 1;
  c.NDQ = 1;
  c.NQP = 2;
  m.VQTIME.assign(2, 1);
  m.VQVAL.assign(2, 1);
  m.VQTIME(1, 1) = 0, m.VQTIME(2, 1) = 2, m.VQVAL(1, 1) = -1, m.VQVAL(2, 1) = -3;
  m.KODE(1) = -6;
  m.NOBU(1) = 1;
  m.KODE(2) = 0;
  m.NOBU(2) = 1;
  // A leftover value: node 2 has no discharge code, and the pass must clear it although NOBU is
  // set.
  m.QVAR(2) = 99;

  l.run.st.ISTEP = 0;  // steady: the given rate; discharges at -0.5 DT, first segment extended back
  l.run.st.TIME = 0;
  l.run.st.DT = 1;
  boundary_functions(l.run);
  EXPECT_EQ(m.RINF(1), 0.25);
  EXPECT_EQ(m.RINF(2), 0.25);
  EXPECT_DOUBLE_EQ(m.QVAR(1), -0.5);
  EXPECT_EQ(m.QVAR(2), 0.0);

  l.run.st.ISTEP = 2;
  l.run.st.TIME = 3;
  l.run.st.DT = 2;
  boundary_functions(l.run);
  // Rates are taken at the end of the step, t = 3: function 2 gives 8 * 3/4 = 6 and function 1
  // gives 1 + 3/10 = 1.3. Discharges are taken at its middle, 3 - 2/2 = 2.
  EXPECT_DOUBLE_EQ(m.RINF(1), 6.0);
  EXPECT_DOUBLE_EQ(m.RINF(2), 1.3);
  EXPECT_DOUBLE_EQ(m.QVAR(1), -3.0);  // at t = 2

  // With the discharge functions switched off, the -3 of the previous pass must not remain, even
  // though the code is still -6.
  c.IVQ = 0;
  boundary_functions(l.run);
  EXPECT_EQ(m.QVAR(1), 0.0);
}

TEST(TimeLoopFunctions, FunctionNumbersOutsideTheTablesAreRejected) {
  Loop l(1);
  head_function(l);
  l.run.m.KODE(1) = 13;
  // NVN is 1, so there is no function 2.
  l.run.m.NOBU(1) = 2;
  EXPECT_THROW(boundary_functions(l.run), base::InputError);
  l.run.m.NOBU(1) = 1;
  l.run.ctl.NFP = 1;  // a single point gives no value
  EXPECT_THROW(boundary_functions(l.run), base::InputError);
}

TEST(TimeLoopGroups, ControlNodesChooseTheMaterial) {
  Loop l(3, 3);
  base::Groups& g = l.run.g;
  l.run.ctl.NGROUP = 1;
  g.NGRN1[0] = 1;
  g.NGRN2[0] = 2;
  // Entries pair up by position: element 3 goes with material 7, element 1 with material 5.
  // Element 2 is not listed and keeps its material 4 throughout.
  g.NGREL[0] = {3, 1, 0};
  g.MGSAV[0] = {7, 5, 0};
  l.run.m.MAT(2) = 4;
  // Equal heads at the two control nodes do not count as higher: the listed elements get NMAT1.
  // Once node 1 stands above node 2, 2.5 against 2, they get their materials from MGSAV back.
  l.run.m.H(1) = 2;
  l.run.m.H(2) = 2;
  switch_groups(l.run);
  EXPECT_EQ(l.run.m.MAT(3), 2);  // NMAT1
  EXPECT_EQ(l.run.m.MAT(1), 2);
  EXPECT_EQ(l.run.m.MAT(2), 4);
  l.run.m.H(1) = 2.5;
  switch_groups(l.run);
  EXPECT_EQ(l.run.m.MAT(3), 7);
  EXPECT_EQ(l.run.m.MAT(1), 5);
}

}  // namespace
}  // namespace keldron::flow
