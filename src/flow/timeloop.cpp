#include "flow/timeloop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/interrupt.hpp"
#include "base/layout.hpp"
#include "flow/checkpoint.hpp"
#include "flow/hints.hpp"
#include "flow/iteration.hpp"
#include "input/functions.hpp"
#include "input/leakage.hpp"
#include "input/newbc.hpp"
#include "matrix/assembly.hpp"
#include "matrix/budget.hpp"
#include "matrix/leakage.hpp"
#include "matrix/properties.hpp"
#include "matrix/solver.hpp"
#include "output/budget.hpp"
#include "output/files.hpp"
#include "output/leakage.hpp"
#include "output/results.hpp"
#include "output/velocities.hpp"

namespace keldron::flow {

using base::Out;

namespace {

constexpr double PRINT_TOL = 0.001;                // print-out times are matched to 0.001 of a step
constexpr double END_TOL = 0.0010000000474974513;  // 0.001 as a 4-byte real, widened: the end-time test
constexpr double LAND_TOL = 0.20000000298023224;   // 0.2 as a 4-byte real, widened: steps within 0.2 d land on a target
constexpr double SWITCH_OFF = 888888.0;            // head-function values above this release a code-3 node

bool steady_pass(const base::Run& run) { return run.st.ISTEP <= 0 || run.st.IFINAL > 0; }

// The 80-character title as the twenty 4-character texts of a (20A4) item.
std::vector<Out> title_words(const std::string& title80) {
  std::vector<Out> words;
  words.reserve(20);
  for (std::size_t k = 0; k < 80; k += 4) words.emplace_back(std::string_view(title80).substr(k, 4));
  return words;
}

std::string padded_title(const base::Run& run) {
  std::string t = run.ctl.TITLE;
  t.resize(80, ' ');
  return t;
}

// A time or step length as a message shows it.
std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

// Value of column `fn` of a time-function table at time t; the column must exist.
std::optional<double> function_value(const base::Run& run, const base::Array2<double>& times,
                                     const base::Array2<double>& values, int points, std::int32_t fn, double t,
                                     const char* kind, int kind_number) {
  try {
    return matrix::lookup_linear(times.col(fn), values.col(fn), points, t);
  } catch (const matrix::SegmentWithoutLength& e) {
    // The lookup knows only rows: name the function and the time, and where the repeated time stands.
    throw base::InputError(
        input::function_pair_at(run, kind_number, fn, e.row(), true),
        std::string(kind) + " function " + std::to_string(fn) + " at time " + num(t) + ": " + e.text());
  }
}

// Where a value of the time control in force was read: INITIAL TIME field 1, ... MINIMUM ERROR 5
// (the same columns in the new boundary condition group's record).
std::string time_control_at(const base::Run& run, int first_field, int last_field) {
  if (run.at.time_control == 0) return run.at.file;
  return base::record_at(run.at.file, run.at.time_control, 10 * first_field - 9, 10 * last_field);
}

bool column_exists(const base::Array2<double>& table, std::int32_t fn) {
  return fn >= 1 && static_cast<std::size_t>(fn) <= table.cols();
}

void check_step_lengths(const base::Run& run) {
  if (steady_pass(run)) return;
  // The storage terms divide by DT, and the first pass of later steps extrapolates over DTOLD.
  // The first step is INITIAL TIME long; a later one is cut by print-out and final times.
  if (!(run.st.DT > 0.0))
    throw base::InputError(run.st.DT == run.ctl.DT0 ? time_control_at(run, 1, 1) : time_control_at(run, 1, 4),
                           "time control: step " + std::to_string(run.st.ISTEP) + " at time " + num(run.st.TIME) +
                               " has a step length of " + num(run.st.DT) +
                               "; a positive INITIAL TIME, and print-out and final times ahead of the "
                               "time reached, are expected");
  if (run.st.ISTEP >= 2 && run.st.ITER <= 0 && !(run.st.DTOLD > 0.0))
    throw base::InputError(time_control_at(run, 1, 4), "time control: step " + std::to_string(run.st.ISTEP) +
                                                           " follows a step of length " + num(run.st.DTOLD) +
                                                           "; positive step lengths are expected");
}

// The time loop counts steps in a 4-byte integer.
constexpr double MAX_STEPS = 2147483647.0;

// A FINAL TIME that the steps cannot reach in a countable number of steps would keep the run going
// for ever; refused before the transient stage. The steps are followed as the loop grows them, up
// to a million; beyond, they are bounded: they grow no more than to MAXIMUM TIME (a step landing on
// a print-out or the final time may stretch by a fifth), and a shrinking series has a sum. Data
// that do not give positive step lengths are left to the step-length check.
void check_final_time(const base::Run& run) {
  const base::Control& c = run.ctl;
  if (c.IPROB == -1 || !(c.DT0 > 0.0) || !(c.TMULT > 0.0) || !(c.DTMAX > 0.0)) return;
  const std::string tail = " (INITIAL TIME " + num(c.DT0) + ", MAXIMUM TIME " + num(c.DTMAX) +
                           ", MULTIPLY FACTOR " + num(c.TMULT) + ")";
  auto refuse = [&](const std::string& why) {
    throw base::InputError(time_control_at(run, 4, 4),
                           "time control: FINAL TIME = " + num(c.TEND) + " cannot be reached: " + why + tail);
  };
  // Steps that shrink from the first on add up to a bounded time: print-out times only shorten them.
  if (c.TMULT < 1.0 && c.DT0 < c.DTMAX) {
    const double reach = c.DT0 + c.DT0 * c.TMULT / (1.0 - c.TMULT);
    if (reach < c.TEND * (1.0 - 1e-9)) refuse("the steps shrink and together never pass " + num(reach));
  }
  double t = c.DT0, dt = c.DT0;
  double steps = 1.0;
  for (int k = 0; k < 1000000; ++k) {
    if (t >= c.TEND * (1.0 - 1e-12)) return;
    const double d = std::min(dt < c.DTMAX ? dt * c.TMULT : dt, c.DTMAX);
    if (!(d > 0.0)) return;
    if (t + d == t) refuse("the steps become too short to advance the time beyond " + num(t));
    if (d == dt) {
      // From here every step has this length.
      if ((c.TEND - t) / d + steps > MAX_STEPS)
        refuse("steps of " + num(d) + " would need more than " + num(MAX_STEPS) + " steps");
      return;
    }
    t += d;
    dt = d;
    steps += 1.0;
  }
  if (t >= c.TEND) return;
  if (dt < c.DTMAX && c.TMULT < 1.0 && t + dt * c.TMULT / (1.0 - c.TMULT) < c.TEND)
    refuse("the steps shrink and together never pass " + num(t + dt * c.TMULT / (1.0 - c.TMULT)));
  const double longest = c.TMULT < 1.0 ? dt : 1.25 * c.DTMAX;
  if ((c.TEND - t) / longest + steps > MAX_STEPS)
    refuse("steps of at most " + num(longest) + " would need more than " + num(MAX_STEPS) + " steps");
}

void write_outputs(base::Run& run) {
  output::print_heads(run);
  output::velocities(run);
  output::write_results(run);
  if (run.ctl.IPROB == 0 || run.ctl.IPROB == -2) output::drawdown(run);
  if (run.ctl.IAQF == 1) output::leakage_points(run);
  // Before the code-5 release, which changes the codes and levels the budget reads.
  if (run.budget.on) output::write_budget(run);
  if (run.leakage.on) output::write_leakage(run);
  release_code5(run);
}

}  // namespace

void pass_header(base::Run& run) {
  static const base::Layout gap("(/,/)");
  static const base::Layout header("(/,/,20X,20A4,/,20X,'TIME =',1P,E13.5,5X,'TIME STEP =',I4,/)");
  static const base::Layout console_line("(' TIME=',1X,1P,E13.5,' STEP= ',1X,I4)");
  static const base::Layout final_line("(' ***** FINAL STEADY STATE *****',/)");
  base::TextOut& prn = run.units.out(base::Units::PRINT);
  const std::string title = padded_title(run);

  base::write(prn, gap, {});
  std::vector<Out> values = title_words(title);
  values.emplace_back(run.st.TIME);
  values.emplace_back(run.st.ISTEP);
  base::write(prn, header, values);

  base::MSGOUT(run, title);
  base::MSGOUT(run, base::format_text(80, console_line, {run.st.TIME, run.st.ISTEP}));
  if (run.st.IFINAL > 0) {
    base::write(run.units.console(), final_line, {});
    base::write(prn, final_line, {});
  }
}

void backup_or_restore(base::Run& run) {
  static const base::Layout recul("(/,/,20X,'RECUL=',I5,/,/)");
  base::Model& m = run.m;
  const std::int32_t NUMNP = run.ctl.NUMNP;
  const bool in_memory = run.ctl.ISAVE > 0;

  if (run.st.RECUL < 1) {
    if (in_memory) {
      for (std::int32_t i = 1; i <= NUMNP; ++i) {
        m.HSAVE(i, 1) = m.H(i);
        m.HSAVE(i, 2) = m.HEAD(i);
        m.HSAVE(i, 3) = m.QCAL(i);
        m.KSAVE(i) = m.KODE(i);
      }
    } else {
      base::BinaryFile& f = run.units.binary(base::Units::WORK_STEP);
      f.rewind();
      const auto n = static_cast<std::size_t>(NUMNP > 0 ? NUMNP : 0);
      f.write_array(std::span<const double>(m.H.data(), n));
      f.write_array(std::span<const double>(m.HEAD.data(), n));
      f.write_array(std::span<const double>(m.QCAL.data(), n));
      f.write_array(std::span<const std::int32_t>(m.KODE.data(), n));
      f.flush();
    }
    return;
  }

  if (in_memory) {
    for (std::int32_t i = 1; i <= NUMNP; ++i) {
      m.H(i) = m.HSAVE(i, 1);
      m.HEAD(i) = m.HSAVE(i, 2);
      m.QCAL(i) = m.HSAVE(i, 3);
      m.KODE(i) = m.KSAVE(i);
    }
  } else {
    base::BinaryFile& f = run.units.binary(base::Units::WORK_STEP);
    f.rewind();
    std::vector<std::byte> bytes;
    auto read_reals = [&](base::Array1<double>& target) {
      if (!f.read_record(bytes))
        throw base::FatalIoError(f.name() + ": end of file in the step back-up");
      base::RecordParser p(bytes, f.name());
      for (std::int32_t i = 1; i <= NUMNP; ++i) target(i) = p.f64();
    };
    read_reals(m.H);
    read_reals(m.HEAD);
    read_reals(m.QCAL);
    if (!f.read_record(bytes)) throw base::FatalIoError(f.name() + ": end of file in the step back-up");
    base::RecordParser p(bytes, f.name());
    for (std::int32_t i = 1; i <= NUMNP; ++i) m.KODE(i) = p.i32();
  }
  base::write(run.units.out(base::Units::PRINT), recul, {run.st.RECUL});
}

void boundary_functions(base::Run& run) {
  base::Model& m = run.m;
  const base::Control& c = run.ctl;
  const std::int32_t NUMNP = c.NUMNP, NUMEL = c.NUMEL;
  const bool steady = steady_pass(run);
  const double TIME = run.st.TIME;

  if (c.IVHEAD != 0) {
    for (std::int32_t i = 1; i <= NUMNP; ++i) {
      const std::int32_t k = m.KODE(i);
      const bool stage = k == 13 || k == -13 || k == 14 || k == -14;
      const bool switching = !steady && (k == 3 || k == -88);
      if (!stage && !switching) continue;
      const std::int32_t fn = m.NOBU(i);
      if (!column_exists(m.VHTIME, fn))
        throw base::InputError(base::node_field_at(run, i, 3),
                               "head functions: node " + std::to_string(i) + " with code " + std::to_string(k) +
                                   " names head function " + std::to_string(fn) + "; a number from 1 to " +
                                   std::to_string(m.VHTIME.cols()) + " is expected");
      const auto value = function_value(run, m.VHTIME, m.VHHEAD, c.NFP, fn, TIME, "head", 1);
      if (!value)
        throw base::InputError(run.ctl.RECORD4_AT + ", columns 11-15",
                               "head functions: function " + std::to_string(fn) + " of node " + std::to_string(i) +
                                   " has fewer than two points; at least two are expected");
      const double v = *value;
      if (stage) {
        if (v >= m.BL(i)) {
          m.KODE(i) = 13;
          m.H(i) = v;
        } else if (m.H(i) > m.BL(i)) {
          m.KODE(i) = 14;
          m.H(i) = m.BL(i);
        } else {
          m.KODE(i) = -13;
        }
      } else if (v > SWITCH_OFF) {
        m.KODE(i) = -88;
      } else {
        m.KODE(i) = 3;
        m.H(i) = v;
      }
    }
  }

  if (!steady && c.IINF == 1) {
    for (std::int32_t e = 1; e <= NUMEL; ++e) {
      const std::int32_t fn = m.INFN(e);
      if (!column_exists(m.FITIME, fn)) {
        // An inactive element takes no part in the assembly; its rate is never used.
        if (m.MAT(e) < 1) {
          m.RINF(e) = 0.0;
          continue;
        }
        throw base::InputError(base::element_field_at(run, e, 8),
                               "infiltration functions: element " + std::to_string(e) +
                                   " names infiltration function " + std::to_string(fn) + "; a number from 1 to " +
                                   std::to_string(m.FITIME.cols()) + " is expected");
      }
      const auto value = function_value(run, m.FITIME, m.FIRATE, c.NIP, fn, TIME, "infiltration", 3);
      if (!value)
        throw base::InputError(run.ctl.RECORD4_AT + ", columns 66-70",
                               "infiltration functions: function " + std::to_string(fn) + " of element " +
                                   std::to_string(e) + " has fewer than two points; at least two are expected");
      m.RINF(e) = *value;
    }
  } else {
    for (std::int32_t e = 1; e <= NUMEL; ++e) m.RINF(e) = c.RINF0;
  }

  // Discharge functions are read at the middle of the step.
  const double t_mid = TIME - 0.5 * run.st.DT;
  for (std::int32_t i = 1; i <= NUMNP; ++i) {
    m.QVAR(i) = 0.0;
    if (c.IVQ == 0 || m.KODE(i) != -6) continue;
    const std::int32_t fn = m.NOBU(i);
    if (!column_exists(m.VQTIME, fn))
      throw base::InputError(base::node_field_at(run, i, 3), "discharge functions: node " + std::to_string(i) +
                                                                 " with code -6 names discharge function " +
                                                                 std::to_string(fn) + "; a number from 1 to " +
                                                                 std::to_string(m.VQTIME.cols()) + " is expected");
    // A function with fewer than two points gives no value: no extra discharge.
    m.QVAR(i) = function_value(run, m.VQTIME, m.VQVAL, c.NQP, fn, t_mid, "discharge", 2).value_or(0.0);
  }
}

void switch_groups(base::Run& run) {
  base::Model& m = run.m;
  const base::Groups& g = run.g;
  const int groups = std::min<int>(run.ctl.NGROUP, base::Groups::MAXGROUPS);
  auto node_ok = [&](std::int32_t n) { return n >= 1 && n <= run.ctl.NUMNP; };
  for (int k = 0; k < groups; ++k) {
    const std::int32_t n1 = g.NGRN1[k], n2 = g.NGRN2[k];
    if (!node_ok(n1) || !node_ok(n2))
      throw base::InputError("element groups: group " + std::to_string(k + 1) + " has control nodes " +
                            std::to_string(n1) + " and " + std::to_string(n2) +
                            "; node numbers from 1 to " + std::to_string(run.ctl.NUMNP) + " are expected");
    const bool to_group = m.H(n1) <= m.H(n2);
    for (int j = 0; j < base::Groups::SLOTS; ++j) {
      const std::int32_t e = g.NGREL[k][j];
      if (e == 0) continue;
      if (e < 1 || e > run.ctl.NUMEL)
        throw base::InputError("element groups: group " + std::to_string(k + 1) + " lists element " +
                              std::to_string(e) + "; element numbers from 1 to " +
                              std::to_string(run.ctl.NUMEL) + " are expected");
      m.MAT(e) = to_group ? run.ctl.NMAT1 : g.MGSAV[k][j];
    }
  }
}

bool output_due(base::Run& run) {
  if (steady_pass(run)) return true;
  const base::Control& c = run.ctl;
  base::RunState& s = run.st;
  const std::int32_t nt = std::min<std::int32_t>(c.NT, static_cast<std::int32_t>(run.m.TPRINT.size()));
  if (nt >= 1 && s.IPRT <= nt && std::abs(s.TIME - run.m.TPRINT(s.IPRT)) <= s.DT * PRINT_TOL) {
    ++s.IPRT;
    return true;
  }
  if (std::abs(s.TIME - c.TEND) <= s.DT * END_TOL) return true;
  return c.NPRINT >= 1 && s.ISTEP % c.NPRINT == 0;
}

bool advance_step(base::Run& run) {
  const base::Control& c = run.ctl;
  base::RunState& s = run.st;
  if (c.IPROB == -1) return false;
  if (s.ISTEP <= 0 && (c.IPROB == 0 || c.IPROB == -2)) {
    input::read_new_boundary_conditions(run);
    input::check_leakage_codes(run, "the new boundary condition group");
    check_final_time(run);
  }
  if (s.IFINAL > 0) return false;
  ++s.ISTEP;
  if (s.ISTEP == 1) {
    // The first step after the initial steady state keeps the length read, whatever lies ahead.
    s.TIME = s.TIME + s.DT;
  } else {
    s.DTOLD = s.DT;
    if (std::abs(s.TIME - c.TEND) <= s.DT * END_TOL) {
      if (c.IPROB == 0 || c.IPROB == 1) {
        s.IFINAL = 1;
        s.ITER = 0;
        s.RECUL = 0;
        return true;
      }
      return false;
    }
    double d = s.DT < c.DTMAX ? s.DT * c.TMULT : s.DT;
    d = std::min(d, c.DTMAX);

    // A print-out time already passed (by a first step that ran over it) would give a step
    // backwards; it is skipped.
    const std::int32_t nt = std::min<std::int32_t>(c.NT, static_cast<std::int32_t>(run.m.TPRINT.size()));
    while (nt >= 1 && s.IPRT <= nt && run.m.TPRINT(s.IPRT) <= s.TIME) {
      base::warn("print-out time " + std::to_string(s.IPRT) + " = " + num(run.m.TPRINT(s.IPRT)) +
                 " had already passed at step " + std::to_string(s.ISTEP - 1) + " (time " + num(s.TIME) +
                 "); it is skipped without an output");
      ++s.IPRT;
    }

    bool landed = false;
    if (nt >= 1 && s.IPRT <= nt) {
      const double p = run.m.TPRINT(s.IPRT);
      if (s.TIME + d > p || std::abs(p - s.TIME - d) < LAND_TOL * d) {
        s.DT = p <= c.TEND ? p - s.TIME : c.TEND - s.TIME;
        landed = true;
      }
    }
    if (!landed) {
      s.DT = d;
      if (s.TIME + d > c.TEND || std::abs(c.TEND - s.TIME - d) < LAND_TOL * d) s.DT = c.TEND - s.TIME;
    }
    s.TIME = s.TIME + s.DT;
  }
  s.ITER = 0;
  s.RECUL = 0;
  return true;
}

bool halve_step(base::Run& run) {
  base::RunState& s = run.st;
  ++s.RECUL;
  s.ITER = 0;
  s.TIME = (s.TIME - s.DT) + 0.5 * s.DT;
  s.DT = 0.5 * s.DT;
  return s.RECUL <= run.ctl.MAXREC;
}

void time_loop(base::Run& run) {
  static const base::Layout steady_failure("(' ???????  ERR IN STEADY STATE ?????\?')");
  if (run.ctl.IPROB < -2 || run.ctl.IPROB > 2)
    throw base::InputError(run.ctl.RECORD4_AT + ", columns 21-25",
                           "control record 4: problem type IPROB = " + std::to_string(run.ctl.IPROB) +
                               "; one of -2, -1, 0, 1 and 2 is expected");
  base::RunState& s = run.st;
  if (run.opt.resume) {
    restore_checkpoint(run);
  } else {
    s.IFINAL = 0;
    s.RECUL = 0;
    s.ITER = 0;
    s.IPRT = 1;
    s.DT = run.ctl.DT0;
    if (run.ctl.IPROB <= 0) {
      s.ISTEP = 0;
      s.TIME = 0.0;
    } else {
      s.ISTEP = 1;
      s.TIME = s.DT;
    }
  }

  if (run.ctl.IPROB >= 1) check_final_time(run);
  const std::unique_ptr<matrix::LinearSolver> solver = matrix::make_solver(run.opt.solver);
  Hints hints(run);
  // A checkpointing run that is interrupted finishes the step in progress and leaves a checkpoint
  // of its end, so that --resume loses nothing; any other run ends at the next safe point.
  bool step_start = true;  // the loop is at the point a resumed run enters
  auto safe_point = [&](bool at_step_start) {
    if (!run.opt.checkpoint || at_step_start) base::check_interrupt();
  };
  for (;;) {
    // Safe points for an interruption: here every output of the steps before is whole, and between
    // passes nothing of this step's output has been written yet.
    safe_point(step_start);
    step_start = false;
    pass_header(run);
    backup_or_restore(run);
    check_step_lengths(run);
    boundary_functions(run);
    switch_groups(run);

    PassOutcome outcome = PassOutcome::Again;
    while (outcome == PassOutcome::Again) {
      safe_point(false);
      {
        base::PhaseTimer t(run.times, base::Phase::ASSEMBLY);
        matrix::RESET(run);
      }
      matrix::SolveResult solved;
      {
        base::PhaseTimer t(run.times, base::Phase::SOLVE);
        solved = solver->solve(run);
      }
      hints.solved(run, solver->name(), solved.iterations);
      if (run.progress) run.progress->solved(run, solved.iterations);
      FIXQ(run);
      matrix::leakage_flows(run);
      matrix::keep_solution(run);
      outcome = pass_iteration(run);
    }

    if (outcome == PassOutcome::NotConverged) {
      if (steady_pass(run)) {
        // The iteration normally stops the run itself; this keeps the end the same if it returns.
        base::write(run.units.out(base::Units::PRINT), steady_failure, {});
        base::MSGOUT(run, " ???????  ERR IN STEADY STATE ??????");
        throw base::PlainStop("the steady state at time " + num(s.TIME) + " did not converge in MAXIT = " +
                              std::to_string(run.ctl.MAXIT) + " iterations");
      }
      const std::int32_t step = s.ISTEP;
      const double time = s.TIME;
      if (!halve_step(run)) {
        // The loop ends here as it always has; the run did not reach FINAL TIME, and says so.
        s.shortfall = base::Shortfall::StepsExhausted;
        s.shortfall_reason = "step " + std::to_string(step) + " ending at time " + num(time) +
                             " did not converge in MAXIT = " + std::to_string(run.ctl.MAXIT) +
                             " iterations, halved MAXREC = " + std::to_string(run.ctl.MAXREC) +
                             " times; the analysis stopped before FINAL TIME = " + num(run.ctl.TEND) +
                             " (raise MAXIT or MINIMUM ERROR, or shorten the steps)";
        return;
      }
      continue;
    }

    hints.step_ended(run);
    const bool wrote = output_due(run);
    if (wrote) {
      base::PhaseTimer t(run.times, base::Phase::OUTPUT);
      write_outputs(run);
    }
    if (!advance_step(run)) return;
    // Here the next pass starts afresh from the state alone: the point a resumed run enters.
    const std::int32_t every = run.opt.checkpoint_every;
    const bool stopping = base::pending_signal() != 0;
    if (run.opt.checkpoint && (wrote || stopping || (every > 0 && s.ISTEP % every == 0))) {
      write_checkpoint(run);
      solver->restart();
    }
    step_start = true;
  }
}

}  // namespace keldron::flow
