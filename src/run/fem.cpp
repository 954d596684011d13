/*
 * Drives one run from its input to the time loop, with all state carried in Run. The time control
 * is read first because the summary prints it and it decides which tables are read next. Each
 * later stage starts only if the checks before it passed; otherwise FEM returns early, and the
 * point of return decides which records have been written by then. PhaseTimer objects in short
 * scopes assign the work to the input and output phases.
 */
#include "run/fem.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/interrupt.hpp"
#include "base/layout.hpp"
#include "flow/timeloop.hpp"
#include "input/control.hpp"
#include "input/elements.hpp"
#include "input/functions.hpp"
#include "input/leakage.hpp"
#include "input/materials.hpp"
#include "input/nodes.hpp"
#include "matrix/leakage.hpp"
#include "output/files.hpp"

namespace keldron::run {
using namespace base;  // the driver stands on the ground floor

namespace {

void run_summary(Run& run) {
  static const Layout gap("(/,/)");
  static const Layout banner("(/,' *** KELDRON ** QUASI-3D ** HORIZONTAL PLANE FLOW ***',/)");
  static const Layout prob0("(/,' *** INIT.STEADY ---> NON-STEADY ---> FINAL STAEDY STATE PROBLEM ***',/,/)");
  static const Layout prob1("(/,' *** NON-STEADY ---> FINAL STAEDY STATE PROBLEM ***',/,/)");
  static const Layout prob2("(/,' *** ONLY NON-STEADY STATE PROBLEM ***',/,/)");
  static const Layout prob_m1("(/,' *** ONLY STEADY STATE PROBLEM ***',/,/)");
  static const Layout prob_m2("(/,' *** INIT.STEADY ---> NON-STEADY STATE PROBLEM ***',/,/)");
  static const Layout confined("(/,' ======  CONFINED AQUIFER PROBLEM ======',/,/)");
  static const Layout unconfined("(/,' ******  UNCONFINED AQUIFER PROBLEM *****',/,/)");
  static const Layout sizes(
      "('TITLE ',20A4,/,/,' NUMBER OF NODAL POINTS-------',I10,/,"
      "' NUMBER OF ELEMENTS-----------',I10,/,' NUMBER OF MATERIALS----------',I10,/,"
      "' MAX NUMBER OF ITERATIONS-----',I5,/,' TBEL (TP FROM BASE-LINE)-----',E10.3,/)");
  static const Layout functions(
      "(/,' INDEX OF BOUNDARY VARIABLE HEAD--- ',I3,/,' NUMBER OF VARIABLE NODE----------- ',I3,/,"
      "' NUMBER OF FUNCTION---------------- ',I3,/)");
  // The 1P scale factor holds for every later E item of the layout, so 0.5 prints as 5.000E-01
  // here but as 0.500E+00 under the plain E10.3 of the sizes layout.
  static const Layout times(
      "(/,' INITIAL TIME----------- ',1P,E10.3,/,' MAXIMUM TIME----------- ',E10.3,/,"
      "' MULTIPLY FACTOR-------- ',E10.3,/,' FINAL TIME------------- ',E10.3,/,"
      "' SOLV TOLERANCE--------- ',E10.3,/,' PRINT OUT STEP-(NT)---- ',I5,/,"
      "' PRINT STEP-(NPRINT)---- ',I5,/,' MINIMUM ERROR---------- ',E10.3,/,"
      "' INFILTRATION RATE------ ',E10.3,/)");
  static const Layout file9("(/,/,' **** FINAL TIME STEP HEAD & NODE INFORMATION WRITETO FILE NO.9 *****',/,/)");
  static const Layout print_times_head("(' ** PRINT OUT TIME *** ')");
  static const Layout print_times("(1P,10E10.3)");

  const Control& c = run.ctl;
  TextOut& prn = run.units.out(Units::PRINT);
  write(prn, gap, {});
  write(prn, banner, {});
  // An IPROB outside -2 to 2 prints no problem line and the summary simply goes on; IAQF other
  // than 0 or 1 is treated likewise.
  switch (c.IPROB) {
    case 0: write(prn, prob0, {}); break;
    case 1: write(prn, prob1, {}); break;
    case 2: write(prn, prob2, {}); break;
    case -1: write(prn, prob_m1, {}); break;
    case -2: write(prn, prob_m2, {}); break;
    default: break;
  }
  if (c.IAQF == 0) write(prn, confined, {});
  if (c.IAQF == 1) write(prn, unconfined, {});

  // The 20A4 item needs exactly 20 texts of 4 characters, so the title is padded or cut to 80
  // first. The pieces are taken as views of this string, which must stay unchanged until the
  // write.
  std::string title = c.TITLE;
  title.resize(80, ' ');
  std::vector<Out> values;
  for (std::size_t k = 0; k < 80; k += 4) values.emplace_back(std::string_view(title).substr(k, 4));
  values.insert(values.end(), {Out(c.NUMNP), Out(c.NUMEL), Out(c.NMAT1 - 1), Out(c.MAXIT), Out(c.TBEL)});
  write(prn, sizes, values);
  write(prn, functions, {c.IVHEAD, c.NVN, c.NFP});
  write(prn, times, {c.DT0, c.DTMAX, c.TMULT, c.TEND, c.SOLTOL, c.NT, c.NPRINT, c.ERRMIN, c.RINF0});
  if (c.IFILE9 > 0) write(prn, file9, {});
  write(prn, print_times_head, {});
  values.clear();
  // The test for NT > 0 comes before the cast because a negative NT, such as -1, would turn into a
  // huge unsigned number and min would then pick the whole table. TPRINT is indexed from 1, hence
  // the loop up to and including nt; 12 times give a line of ten and a line of two.
  const auto nt = std::min<std::size_t>(c.NT > 0 ? static_cast<std::size_t>(c.NT) : 0, run.m.TPRINT.size());
  for (std::size_t k = 1; k <= nt; ++k) values.emplace_back(run.m.TPRINT(static_cast<std::int64_t>(k)));
  write(prn, print_times, values);
}

void read_rest_of_input(Run& run, int& node_error) {
  const Control& c = run.ctl;
  Model& m = run.m;
  input::read_materials(run);
  if (c.IVHEAD == 1) input::read_boundary_functions(run, m.VHHEAD, m.VHTIME, c.NFP, c.NVN, 1);
  if (c.IINF == 1) input::read_infiltration_functions(run);
  if (c.IVQ == 1) input::read_boundary_functions(run, m.VQVAL, m.VQTIME, c.NQP, c.NDQ, 2);
  // Node trouble is reported in two places, this return value and run.st.node_errors, and both
  // must be 0 for the input to count as good, here and in FEM.
  node_error = input::NPIN(run);
  if (c.NGROUP != 0) input::read_groups(run);
  // Function numbers are checked before any pass can look a table up outside its columns.
  if (node_error == 0 && run.st.node_errors == 0) input::check_function_numbers(run);
}

// Closing outputs of a run that stops before the analysis: a step-0 record of the input state.
void closing_outputs(Run& run) { output::write_zero_time(run); }

}  // namespace

void FEM(Run& run) {
  static const Layout mesh_only("(' **** MESH CHECK ONLY!! NORMAL TERMINATION *****')");

  int node_error = 0;
  {
    // The braces end the timer's life before check_interrupt is called.
    PhaseTimer t(run.times, Phase::INPUT);
    input::read_time_control(run);
    run_summary(run);
    read_rest_of_input(run, node_error);
  }
  // Reading a regional model's data takes a while: an interruption during it ends the run here,
  // before anything is written to the result files.
  check_interrupt();
  // Node errors end the run without the mesh block or a step-0 record; element errors, found
  // later, leave both behind.
  if (node_error != 0 || run.st.node_errors > 0) return;

  if (!run.opt.quiet) MSGOUT(run, " ALL INPUT DATA HAVE BEEN READ !");
  {
    PhaseTimer t(run.times, Phase::OUTPUT);
    output::write_mesh_block(run);
  }

  int element_errors = 0;
  {
    PhaseTimer t(run.times, Phase::INPUT);
    element_errors = input::check_elements(run);
  }
  if (element_errors != 0) {
    closing_outputs(run);
    return;
  }
  // The files beside the data file, checked against the model before any pass.
  {
    PhaseTimer t(run.times, Phase::INPUT);
    input::read_leakage(run);
    matrix::weigh_covers(run);
    input::read_node_groups(run);
  }
  // Tested only after the leakage and group files are read, so a mesh check covers them too.
  if (run.ctl.IMESH == 1) {
    MSGOUT(run, " **** MESH CHECK ONLY!! NORMAL TERMINATION *****");
    write(run.units.out(Units::PRINT), mesh_only, {});
    closing_outputs(run);
    return;
  }
  // This stop writes no step-0 record, unlike the mesh check, and marks the analysis as reached
  // although time_loop is not entered.
  if (run.st.stop_before_analysis) {
    run.st.analysis_reached = true;
    return;
  }
  flow::time_loop(run);
}

}  // namespace keldron::run
