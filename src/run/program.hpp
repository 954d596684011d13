#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "base/model.hpp"

namespace keldron::run {
// The driver works on the run state of the ground floor throughout.
using base::Control;
using base::Options;
using base::Shortfall;
using base::Run;
using base::TextIn;

// Exit statuses of keldron. 0 only when the run did all it was asked; none of the others equals
// the status of a stop code (1111, 2222, 3333 and 999 give 87, 174, 5 and 231), and 128 + N is
// left to a run ended by signal N.
namespace exit_status {
constexpr int OK = 0;
constexpr int COMMAND_LINE = 1;          // the command line was refused
constexpr int DATA = 2;                  // a file, a record or a value the program cannot handle
constexpr int REJECTED = 3;              // node records or element checks rejected the data
constexpr int STEADY_NOT_CONVERGED = 4;  // "ERR IN STEADY STATE"
constexpr int MEMORY_OVER = 6;           // "MEMORY OVER": no analysis
constexpr int STEPS_EXHAUSTED = 7;       // a step still failed after MAXREC halvings
constexpr int ROW_TOO_LONG = 8;          // stop code 0: a matrix row of more than 300 terms
}  // namespace exit_status

// The whole program: start-up dialogue, WORK.LST, unit table, storage plan, reading of the control
// and element records, matrix structure, FEM and the termination record. Returns the exit status;
// every file is flushed on every way out, and a status other than 0 comes with one line on
// standard error that starts with "keldron:" and says why (after the digits of a stop code).
// Console and working directory come from `run.units`.
int run_program(Run& run);

// The exit status of a stop code, of a run that reached its end short of what was asked, and the
// meaning of a stop code when the place that stopped gave none.
int stop_status(int code);
int shortfall_status(base::Shortfall shortfall);
std::string stop_meaning(int code);

// Start-up: processor time, the two prompts and replies, WORK.LST, opening of the units.
// Returns the requested real and integer work sizes after the size rule.
struct WorkSizes {
  long long BD = 0, IB = 0;
};
WorkSizes start_up(Run& run);
// Connects the files of the run named at start-up: the work files, the data file, the print file,
// the result file, POSTOUT.TXT and an existing fort.56. OpenMode::Empty (every new run) empties
// the files it writes; OpenMode::Keep leaves their contents for a run that carries on.
void open_run_files(Run& run, base::OpenMode mode);
// Everything after start-up up to the termination record, on the units already attached; throws
// what ends a run early (StopCode, PlainStop, FatalIoError, InputError). run_program is start-up,
// this and the handler.
void main_program(Run& run, WorkSizes sizes);

// Built-in sizes of the two work arrays: a WORK.LST request can only enlarge them.
constexpr long long BD_MINIMUM = 56000000, IB_MINIMUM = 27000000;

// The two sizes requested by WORK.LST records 12 and 13 (0 when absent).
struct WorkRequest {
  std::int32_t BD = 0, IB = 0;
};
// Reads WORK.LST records 1 to 13: the four work file names (blanks cut) and the requests.
WorkRequest read_work_list(TextIn& in, std::array<std::string, 4>& names);
WorkSizes work_sizes(WorkRequest request);

// Next free positions of BD and IB at a storage stage. 64-bit, so that absurd counts give absurd
// positions instead of wrapping round into a "fit".
struct StoragePositions {
  std::int64_t BD = 1, IB = 1;
};
StoragePositions stage1_positions(const Control& c);
StoragePositions stage2_positions(const Control& c);
StoragePositions stage3_positions(const Control& c, std::int64_t NWK);
// The final partition; NMAT1, NNSV and NWKSV are derived from NUMMAT, ISAVE and NWK here, so the
// function does not depend on lay_out_final having run.
StoragePositions final_positions(const Control& c, std::int64_t NWK);
// True when both arrays hold the positions used (next free position minus 1).
bool fits(StoragePositions p, WorkSizes s);

// Fixes NMAT1, NNSV and NWKSV of the final partition.
void lay_out_final(Run& run);
// Report of a storage stage: the print-file record and the console progress line.
void report_stage(Run& run, StoragePositions p);
// Final report and check: the console line, "STORAGE REQUIRD", and "MEMORY OVER" when the final
// partition does not fit. Returns true when it fits.
bool final_storage(Run& run, WorkSizes s);
}  // namespace keldron::run
