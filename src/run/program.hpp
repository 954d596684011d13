#pragma once
#include "run/model.hpp"

namespace keldron::run {
// The whole program: start-up dialogue, WORK.LST, unit table, storage plan, reading of the control
// and element records, matrix structure, FEM and the termination record. Returns the exit status;
// every file is flushed on every way out. Console and working directory come from `run.units`.
int run_program(Run& run);

// Start-up: processor time, the two prompts and replies, WORK.LST, opening of the units.
// Returns the requested real and integer work sizes after the size rule.
struct WorkSizes {
  long long BD = 0, IB = 0;
};
WorkSizes start_up(Run& run);
}  // namespace keldron::run
