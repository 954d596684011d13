// The main program: start-up, the storage plan with its three stages, the final partition, FEM
// and the termination record, and the one handler through which every run ends.
#include "run/program.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/interrupt.hpp"
#include "base/layout.hpp"
#include "base/memory.hpp"
#include "base/reserve.hpp"
#include "flow/checkpoint.hpp"
#include "input/control.hpp"
#include "input/elements.hpp"
#include "matrix/structure.hpp"
#include "run/fem.hpp"
#include "run/progress.hpp"

namespace keldron::run {
using namespace base;  // the driver stands on the ground floor

namespace {

// Sums of products of 4-byte counts (LD x NMAT1 three times over...) can exceed 64 bits; they are
// summed exactly and only the result is clamped, which keeps every comparison with a work size
// (at most 2^31 - 1) exact.
__extension__ typedef __int128 wide;

std::int64_t clamp64(wide v) {
  constexpr wide lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

// I7 shows anything from 10000000 on as seven asterisks, so a clamped value prints the same.
std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

const Layout& stage_layout() {
  static const Layout layout("('***  BD = ',I7,'   *** IB = ',I7)");
  return layout;
}

// What to write in WORK.LST so that `p` fits: records 12 and 13 hold the two sizes. A need beyond
// the largest request a 4-byte integer holds cannot be met by any run list.
std::string work_list_advice(StoragePositions p, WorkSizes s) {
  constexpr std::int64_t LARGEST = std::numeric_limits<std::int32_t>::max();
  const std::int64_t bd = p.BD - 1, ib = p.IB - 1;
  if (bd > LARGEST || ib > LARGEST)
    return "the mesh needs " + std::to_string(bd) + " reals and " + std::to_string(ib) +
           " integers, more than any WORK.LST request (at most " + std::to_string(LARGEST) + " each) can give";
  std::string advice;
  if (bd > s.BD)
    advice = "raise WORK.LST record 12 (reals, now " + std::to_string(s.BD) + ") to at least " + std::to_string(bd);
  if (ib > s.IB)
    advice += std::string(advice.empty() ? "raise" : " and") + " WORK.LST record 13 (integers, now " +
              std::to_string(s.IB) + ") to at least " + std::to_string(ib);
  return advice;
}

void stage(Run& run, StoragePositions p, WorkSizes s, int stop_code, const char* what) {
  report_stage(run, p);
  if (!fits(p, s))
    throw StopCode(stop_code, std::string("the work arrays are too small for ") + what + ": " + work_list_advice(p, s));
}

// Columns first to first + 9 of control record 2.
std::string record_at_of(const Control& c, int first) {
  return c.RECORD2_AT + ", columns " + std::to_string(first) + "-" + std::to_string(first + 9);
}

// A mesh count below 0 has no meaning and would size the arrays negatively.
void require_count(const Control& c, std::int64_t n, const char* name, int first) {
  if (n < 0)
    throw InputError(record_at_of(c, first), "CONTROL RECORD 2: " + std::string(name) + " = " + std::to_string(n) +
                                                 "; expected a count of 0 or more");
}

template <class F>
void allocate(const std::string& what, F&& f) {
  try {
    f();
  } catch (const std::bad_alloc&) {
    throw InputError("STORAGE: not enough memory for " + what);
  } catch (const std::length_error&) {
    throw InputError("STORAGE: not enough memory for " + what);
  }
}

// A count of control record 2 as a message names it: where it was read, its columns, its value.
std::string count_of(const Control& c, const char* name, int first, int last, std::int64_t value) {
  return "CONTROL RECORD 2 (" + c.RECORD2_AT + ", columns " + std::to_string(first) + "-" + std::to_string(last) +
         "): " + name + " = " + std::to_string(value);
}
std::string NUMNP_of(const Control& c) { return count_of(c, "NUMNP", 1, 10, c.NUMNP); }
// Two counts whose product sizes a table of the final partition.
std::string pair_of(const std::string& record, const std::string& at, const char* a, int a_first, std::int64_t a_value,
                    const char* b, int b_first, std::int64_t b_value) {
  return record + " (" + at + ", columns " + std::to_string(a_first) + "-" + std::to_string(a_first + 4) + " and " +
         std::to_string(b_first) + "-" + std::to_string(b_first + (b_first == 31 ? 9 : 4)) + "): " + a + " = " +
         std::to_string(a_value) + " and " + b + " = " + std::to_string(b_value);
}
std::string NUMEL_of(const Control& c) { return count_of(c, "NUMEL", 11, 20, c.NUMEL); }

// The bytes the element arrays (IX, MAT, EPAR, INFN) and the structure's build (IPOINT and the
// node-to-element list beside it) take.
double element_bytes(const Control& c) { return 32.0 * std::max(c.NUMEL, 0); }
double structure_bytes(const Control& c) { return 8.0 * (std::max(c.NUMNP, 0) + 2.0) + 16.0 * std::max(c.NUMEL, 0); }

// The counts behind the largest part of the final partition, as a message names them.
std::string largest_tables(const Control& c) {
  auto product = [](std::int64_t a, std::int64_t b) { return a > 0 && b > 0 ? double(a) * double(b) : 0.0; };
  const std::string r2 = "CONTROL RECORD 2", r4 = "CONTROL RECORD 4";
  const struct {
    double reals;
    std::string counts;
  } parts[] = {
      {15.0 * std::max(c.NUMNP, 0) + 5.0 * std::max(c.NUMEL, 0), NUMNP_of(c) + " and " + NUMEL_of(c)},
      {3.0 * product(c.LD, std::int64_t(c.NUMMAT) + 1), pair_of(r2, c.RECORD2_AT, "LD", 41, c.LD, "NUMMAT", 31, c.NUMMAT)},
      {2.0 * product(c.NFP, c.NVN), pair_of(r4, c.RECORD4_AT, "NVN", 6, c.NVN, "NFP", 11, c.NFP)},
      {2.0 * product(c.NQP, c.NDQ), pair_of(r4, c.RECORD4_AT, "NDQ", 51, c.NDQ, "NQP", 56, c.NQP)},
      {2.0 * product(c.NIP, c.NIF), pair_of(r4, c.RECORD4_AT, "NIF", 61, c.NIF, "NIP", 66, c.NIP)},
  };
  const auto* top = &parts[0];
  for (const auto& p : parts)
    if (p.reals > top->reals) top = &p;
  return top->counts;
}

struct Lengths {
  wide BD = 0, IB = 0;
};

// Positions the final arrays really take: negative table counts (NVN, NFP, ... stay as read) shrink
// the totals of the plan but give empty arrays, so the room allocated is the sum of the positive
// lengths only.
Lengths allocated_lengths(const Control& c, std::int64_t NWK) {
  auto pos = [](wide v) { return v > 0 ? v : wide(0); };
  const wide NUMEL = c.NUMEL, NUMNP = c.NUMNP, nwk = NWK, NMAT1 = wide(c.NUMMAT) + 1;
  const wide NNSV = c.ISAVE >= 1 ? NUMNP : 1, NWKSV = c.ISAVE >= 1 ? nwk : 1;
  Lengths l;
  l.BD = 5 * pos(NUMEL) + 15 * pos(NUMNP) + pos(nwk) + 3 * pos(wide(c.LD) * NMAT1) +
         2 * pos(wide(c.NFP) * c.NVN) + 2 * pos(wide(c.NIP) * c.NIF) + 2 * pos(wide(c.NQP) * c.NDQ) +
         std::max(1, c.NT) + 4 * pos(NNSV) + pos(NWKSV);
  l.IB = 6 * pos(NUMEL) + pos(NUMNP + 1) + pos(nwk) + 3 * pos(NUMNP) + pos(NMAT1) + pos(NNSV);
  return l;
}

// The bytes the arrays of the analysis will take, from the counts of the control records: the
// final partition (the matrix estimated at nine terms a row, as on quadrilaterals) and, for the
// multigrid solvers, their own copy of the free rows with the multigrid hierarchy (measured on a
// generated 10^6-node mesh: about 30 bytes a matrix term and 30 a node).
std::size_t analysis_bytes(const Run& run) {
  const Control& c = run.ctl;
  if (c.NUMNP <= 0 || c.NUMEL <= 0) return 0;
  const double n = c.NUMNP, e = c.NUMEL, nwk = 9.0 * n;
  double bytes = 8.0 * (nwk + 15.0 * n + 4.0 * e) + 12.0 * n;
  if (c.ISAVE >= 1) bytes += 8.0 * (4.0 * n + nwk);
  if (run.opt.budget) bytes += 8.0 * (2.0 * e + 5.0 * n) + 4.0 * n;
  if (c.IMESH != 1 && run.opt.solver.rfind("amg", 0) == 0) bytes += 30.0 * nwk + 30.0 * n;
  return bytes < 1.0e18 ? static_cast<std::size_t>(bytes) : 0;
}

}  // namespace

void main_program(Run& run, WorkSizes sizes) {
  static const Layout normal_end("(/,'  ****  NORMAL TERMINATION **** ')");
  Control& c = run.ctl;
  Model& m = run.m;

  if (!run.opt.quiet) MSGOUT(run, "--- START ---");
  {
    PhaseTimer t(run.times, Phase::INPUT);
    input::read_control_records(run);
  }
  // The pages of the analysis's arrays are faulted in beside the reading of the elements and the
  // building of the structure, and given to the arrays when they are made (not with --threads 1).
  // A reserve beyond the memory the process may use is not taken: the checks of the arrays below
  // then refuse the counts with their exact needs.
  const std::size_t planned = analysis_bytes(run);
  base::PageReserve reserve(run.opt.parallel.threads_for(static_cast<std::size_t>(std::max(c.NUMNP, 0))) > 1 &&
                                    planned <= usable_memory().bytes
                                ? planned
                                : 0);

  stage(run, stage1_positions(c), sizes, 1111, "the element records");
  require_count(c, c.NUMEL, "NUMEL", 11);
  check_memory(element_bytes(c), NUMEL_of(c) + ": the element arrays");
  allocate("the element arrays (NUMEL = " + std::to_string(c.NUMEL) + ")", [&] { allocate_elements(run); });
  {
    PhaseTimer t(run.times, Phase::INPUT);
    input::read_elements(run);
  }

  stage(run, stage2_positions(c), sizes, 2222, "the row pointers of the matrix structure");
  require_count(c, c.NUMNP, "NUMNP", 1);
  check_memory(element_bytes(c) + structure_bytes(c), NUMNP_of(c) + " with " + NUMEL_of(c) + ": the matrix structure");
  allocate("the row pointers (NUMNP = " + std::to_string(c.NUMNP) + ")",
           [&] { m.IPOINT.assign(static_cast<std::size_t>(c.NUMNP) + 1); });
  // The build keeps a node-to-element list beside the row pointers: it needs memory of its own.
  {
    PhaseTimer t(run.times, Phase::STRUCTURE);
    allocate("the matrix structure (NUMNP = " + std::to_string(c.NUMNP) + ")", [&] { m.NWK = matrix::COLHT(run); });
  }
  if (m.NWK < 0) throw std::logic_error("matrix structure: negative NWK " + std::to_string(m.NWK));

  stage(run, stage3_positions(c, m.NWK), sizes, 3333, "the column indices of the matrix structure");
  check_memory(element_bytes(c) + structure_bytes(c) + 4.0 * static_cast<double>(m.NWK),
               NUMNP_of(c) + " with " + NUMEL_of(c) + ": the column indices of the matrix structure (NWK = " +
                   std::to_string(m.NWK) + ")");
  allocate("the column indices (NWK = " + std::to_string(m.NWK) + ")",
           [&] { m.ICOL.assign(static_cast<std::size_t>(m.NWK)); });
  {
    PhaseTimer t(run.times, Phase::STRUCTURE);
    allocate("the matrix structure (NWK = " + std::to_string(m.NWK) + ")", [&] { matrix::ADRSK(run); });
  }

  lay_out_final(run);
  if (final_storage(run, sizes)) {
    const Lengths used = allocated_lengths(c, m.NWK);
    if (used.BD > sizes.BD || used.IB > sizes.IB)
      throw InputError("STORAGE: the arrays of the final partition need " + std::to_string(clamp64(used.BD)) +
                       " reals and " + std::to_string(clamp64(used.IB)) +
                       " integers, more than the work sizes; a negative table count in control record 4 "
                       "or a negative LD or NUMMAT in control record 2 offsets the storage totals");
    // IPOINT and ICOL stay; every other array of the plan is made now.
    check_memory(element_bytes(c) + 4.0 * (static_cast<double>(c.NUMNP) + 1 + static_cast<double>(m.NWK)) +
                     8.0 * static_cast<double>(used.BD) + 4.0 * static_cast<double>(used.IB),
                 largest_tables(c) + ": the arrays of the final partition");
    reserve.release();
    allocate("the arrays of the final partition", [&] { allocate_final(run, reserve.bytes() > 0); });
    FEM(run);
  }
  write(run.units.out(Units::PRINT), normal_end, {});
}

namespace {

// The bytes as they are: a message may quote a field holding a NUL byte.
void to_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// One line on the print file and on standard error: which signal, and the step and time the run
// had reached; every output before that step is whole.
void report_interruption(Run& run, int signal) {
  const std::string where = "at step " + std::to_string(run.st.ISTEP) + ", time " + shortest(run.st.TIME);
  std::string resume;
  if (run.opt.checkpoint && run.ckpt.current) {
    // Between steps the run writes a checkpoint before it stops; a signal inside a solve leaves the
    // last one, which may be of a step before the one just ended.
    if (run.ckpt.step == run.st.ISTEP && run.ckpt.time == run.st.TIME)
      resume = "; " + flow::checkpoint_path(run) + " holds the step's end: --resume continues from it";
    else
      resume = "; " + flow::checkpoint_path(run) + " holds an earlier step's end: --resume continues from step " +
               std::to_string(run.ckpt.step) + ", time " + shortest(run.ckpt.time);
  }
  to_stderr("keldron: interrupted by " + signal_name(signal) + " " + where +
            "; the outputs of the steps before are complete" + resume + "\n");
  try {
    if (run.units.has_out(Units::PRINT))
      run.units.out(Units::PRINT).put(" *** RUN INTERRUPTED BY " + signal_name(signal) + " " + where + " ***");
  } catch (const std::exception& e) {
    to_stderr(std::string("keldron: ") + e.what() + "\n");
  }
}

}  // namespace

StoragePositions stage1_positions(const Control& c) {
  const wide NUMEL = c.NUMEL;
  return {clamp64(NUMEL + 1), clamp64(6 * NUMEL + 1)};
}

StoragePositions stage2_positions(const Control& c) {
  const wide NUMEL = c.NUMEL, NUMNP = c.NUMNP;
  return {clamp64(3 * NUMEL + 1), clamp64(6 * NUMEL + NUMNP + 2)};
}

StoragePositions stage3_positions(const Control& c, std::int64_t NWK) {
  const wide NUMEL = c.NUMEL, NUMNP = c.NUMNP;
  return {clamp64(3 * NUMEL + 1), clamp64(6 * NUMEL + NUMNP + 2 + wide(NWK))};
}

StoragePositions final_positions(const Control& c, std::int64_t NWK) {
  const wide NUMEL = c.NUMEL, NUMNP = c.NUMNP, nwk = NWK, NMAT1 = wide(c.NUMMAT) + 1;
  const wide T = wide(c.LD) * NMAT1, P = wide(c.NFP) * c.NVN, R = wide(c.NIP) * c.NIF, S = wide(c.NQP) * c.NDQ;
  const wide NTP = std::max(1, c.NT);
  const wide NNSV = c.ISAVE >= 1 ? NUMNP : 1, NWKSV = c.ISAVE >= 1 ? nwk : 1;
  const wide bd = 5 * NUMEL + 15 * NUMNP + nwk + 3 * T + 2 * P + 2 * R + 2 * S + NTP + 4 * NNSV + NWKSV;
  const wide ib = 6 * NUMEL + 4 * NUMNP + nwk + NMAT1 + NNSV + 1;
  return {clamp64(bd + 1), clamp64(ib + 1)};
}

// Compared as next free position minus 1 against the size, written so that a position clamped at
// the lower end of 64 bits cannot overflow.
bool fits(StoragePositions p, WorkSizes s) { return p.BD <= s.BD + 1 && p.IB <= s.IB + 1; }

void lay_out_final(Run& run) {
  Control& c = run.ctl;
  // A NUMMAT of 2^31 - 1 leaves no room for the group material; such a plan ends in MEMORY OVER
  // (NPT alone exceeds any integer work size), so the saturated value is never used.
  c.NMAT1 = c.NUMMAT < std::numeric_limits<std::int32_t>::max() ? c.NUMMAT + 1 : c.NUMMAT;
  c.NTP = std::max(1, c.NT);
  c.NNSV = c.ISAVE >= 1 ? c.NUMNP : 1;
  c.NWKSV = c.ISAVE >= 1 ? run.m.NWK : 1;
}

void report_stage(Run& run, StoragePositions p) {
  const Out values[] = {Out(clamp32(p.BD)), Out(clamp32(p.IB))};
  write(run.units.out(Units::PRINT), stage_layout(), values);
  if (!run.opt.quiet) MSGOUT(run, format_text(80, stage_layout(), values));
}

bool final_storage(Run& run, WorkSizes s) {
  static const Layout required("(/,' STORAGE REQUIRD ',' BD= ',I7,' IB= ',I7)");
  static const Layout memory_over("(' !! ERROR !!! MEMORY OVER !! ')");
  const StoragePositions p = final_positions(run.ctl, run.m.NWK);
  const Out values[] = {Out(clamp32(p.BD)), Out(clamp32(p.IB))};
  if (!run.opt.quiet) MSGOUT(run, format_text(80, stage_layout(), values));
  write(run.units.out(Units::PRINT), required, values);
  if (fits(p, s)) return true;
  MSGOUT(run, " !! ERROR !!! MEMORY OVER !! ");
  write(run.units.out(Units::PRINT), memory_over, {});
  run.st.shortfall = Shortfall::MemoryOver;
  run.st.shortfall_reason = "MEMORY OVER: no analysis; the arrays of the analysis do not fit the work arrays: " +
                            work_list_advice(p, s);
  return false;
}

int stop_status(int code) { return code == 0 ? exit_status::ROW_TOO_LONG : code; }

int shortfall_status(Shortfall shortfall) {
  switch (shortfall) {
    case Shortfall::None: return exit_status::OK;
    case Shortfall::Rejected: return exit_status::REJECTED;
    case Shortfall::MemoryOver: return exit_status::MEMORY_OVER;
    case Shortfall::StepsExhausted: return exit_status::STEPS_EXHAUSTED;
  }
  return exit_status::DATA;
}

std::string stop_meaning(int code) {
  switch (code) {
    case 1111: return "the work arrays are too small for the element records: raise WORK.LST records 12 and 13";
    case 2222: return "the work arrays are too small for the row pointers: raise WORK.LST records 12 and 13";
    case 3333: return "the work arrays are too small for the column indices: raise WORK.LST records 12 and 13";
    case 999: return "the linear solver did not converge: raise SOLV TOLERANCE (time control, columns 61-70)";
    case 0: return "a matrix row would hold more than 300 terms: split the elements around the node";
    default: return "the run stopped";
  }
}

namespace {

// One line: a message that spans lines (none should) is joined.
std::string one_line(std::string text) {
  for (char& ch : text)
    if (ch == '\n' || ch == '\r') ch = ' ';
  return text;
}

void why(const std::string& text) { to_stderr("keldron: " + one_line(text) + "\n"); }

}  // namespace

int run_program(Run& run) {
  // The live line for a person at a terminal; with standard error redirected there is none.
  std::unique_ptr<TerminalProgress> progress;
  const auto mode = run.opt.progress;
  if (mode == Options::Progress::On || (mode == Options::Progress::Auto && ::isatty(2) == 1)) {
    progress = std::make_unique<TerminalProgress>(stderr);
    run.progress = progress.get();
  }
  // The line goes before anything else is written to standard error, and before the end.
  auto end_progress = [&] {
    if (!progress) return;
    progress->clear();
    run.progress = nullptr;
  };

  int status = exit_status::OK;
  std::string reported;  // a file error already on standard error
  try {
    const WorkSizes sizes = start_up(run);
    // From here a signal ends the run at a safe point; the dialogue before keeps the default.
    install_interrupt_handlers();
    main_program(run, sizes);
    end_progress();
    status = shortfall_status(run.st.shortfall);
    if (status != exit_status::OK) why(run.st.shortfall_reason);
  } catch (const Interrupted& e) {
    end_progress();
    status = 128 + e.signal();
    report_interruption(run, e.signal());
  } catch (const StopCode& e) {
    end_progress();
    status = stop_status(e.code());
    // The digits alone first: the code is the message, and scripts read it back as it stands.
    to_stderr(std::to_string(e.code()) + "\n");
    why("stop code " + std::to_string(e.code()) + ": " + (e.reason().empty() ? stop_meaning(e.code()) : e.reason()));
  } catch (const PlainStop& e) {
    end_progress();
    status = exit_status::STEADY_NOT_CONVERGED;
    why(e.what());
  } catch (const FatalIoError& e) {
    end_progress();
    status = exit_status::DATA;
    reported = e.text();
    why(e.text());
  } catch (const InputError& e) {
    end_progress();
    status = exit_status::DATA;
    try {
      if (run.units.has_out(Units::PRINT)) run.units.out(Units::PRINT).put(e.text());
      run.units.console().put("");
      run.units.console().put(e.text());
      run.units.console().put("");
      why(e.located());
    } catch (const std::exception& again) {
      reported = again.what();
      to_stderr("keldron: " + e.located() + "\nkeldron: " + again.what() + "\n");
    }
  } catch (const std::bad_alloc&) {
    end_progress();
    status = exit_status::DATA;
    why("not enough memory");
  } catch (const std::exception& e) {
    end_progress();
    status = exit_status::DATA;
    why(e.what());
  }
  end_progress();
  // Every file is closed, each failure named once: results that cannot be written are a failed
  // run, whatever ended it (a full disk often shows only at the last flush or at the close).
  for (const std::string& failed : run.units.close_all()) {
    if (failed != reported) why(failed);
    if (status == exit_status::OK) status = exit_status::DATA;
  }
  restore_interrupt_handlers();
  return status;
}

}  // namespace keldron::run
