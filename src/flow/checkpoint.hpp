// Checkpoint and resume: the state of a run written at a point where the time loop can be entered
// again, and read back so that a run killed at any instant continues with outputs byte for byte
// those of a run that never stopped.
//
// The checkpoint is taken right after a step has been advanced (the next pass starts with a fresh
// back-up), so the arrays every pass rewrites before reading them (SK, SKSAVE, HSAVE, KSAVE, RHS,
// PRES, PDIR, DIAG, NFLAG, QVAR, RINF and the work files of units 2, 3 and 4) are not part of it,
// nor those every output computes before it writes them (VX, VY, DRAW).
// Neither are the arrays fixed by the input (IX, EPAR, INFN, X, Y) or the matrix structure (IPOINT,
// ICOL): a resumed run reads its input again without a word, which rebuilds them and the address
// database exactly as the first time, and then takes the rest from the checkpoint.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>

#include "base/model.hpp"

namespace keldron::flow {

// The outputs whose length a checkpoint records and a resume cuts back to: every file the run
// appends to. A unit not yet connected at the checkpoint is connected again on first use.
struct CheckpointedOutput {
  int unit;
  bool binary;
};
inline constexpr CheckpointedOutput CHECKPOINTED_OUTPUTS[] = {
    {base::Units::PRINT, false},
    {base::Units::RESULT, true},
    {base::Units::POST, false},
    {base::Units::STEPLIST, false},
    {base::Units::BUDGET, false},  // the budget files, when the run writes them (--budget)
    {base::Units::ZONE_BUDGET, false},
    {base::Units::LEAKAGE, false},       // LEAKAGE.CSV (--leakage)
    {base::Units::GROUP_BUDGET, false},  // GROUPBUDGET.CSV (--groups)
};

// 2: the fingerprints of the leakage and groups files; 3: the solver's identity heads the scalars.
inline constexpr std::uint32_t CHECKPOINT_VERSION = 3;

// The checkpoint file of a run: beside the print file, its name with ".ckpt" added.
std::string checkpoint_path(const base::Run& run);

// A fast 64-bit hash (four lanes of multiply-rotate rounds on 32-byte blocks); `seed` chains pieces.
std::uint64_t hash64(const void* data, std::size_t n, std::uint64_t seed = 0);

// Hashes the data file, WORK.LST and the files of --leakage and --groups into run.ckpt (start-up
// of a checkpointing or resumed run).
void fingerprint_inputs(base::Run& run);

// The model arrays the checkpoint holds, in their order in the file (the benchmark writes the same
// arrays raw as the yardstick of the checkpoint's cost).
template <class M, class F>
void state_arrays(M& m, F&& f) {
  f(m.MAT.vec()), f(m.KODE.vec()), f(m.NOBU.vec()), f(m.H.vec()), f(m.HEAD.vec()), f(m.Q.vec()), f(m.QL.vec());
  f(m.BL.vec()), f(m.QCAL.vec()), f(m.HINIT.vec()), f(m.DSAT.vec());
  f(m.TPRINT.vec()), f(m.NPT.vec()), f(m.TWIDTH.vec()), f(m.TTRANS.vec()), f(m.TSTOR.vec()), f(m.VHHEAD.vec());
  f(m.VHTIME.vec()), f(m.FIRATE.vec()), f(m.FITIME.vec()), f(m.VQVAL.vec()), f(m.VQTIME.vec());
}

// Writes the checkpoint: the outputs are flushed and synced first, then the state goes to a
// temporary file that is synced and renamed over the previous checkpoint.
void write_checkpoint(base::Run& run);

// Reads the checkpoint of the run into run.ckpt.image and checks its header, checksum and the
// fingerprints of the data file and WORK.LST; a refusal throws FatalIoError with the reason.
void load_checkpoint(base::Run& run);

// Start-up of a resumed run: every checkpointed output and the console are replaced by sinks that
// keep nothing, so that reading the input again writes nothing twice.
void silence_outputs(base::Run& run);

// At the entry of the time loop of a resumed run: the state of the checkpoint replaces what the
// input gave, the outputs are cut back to their recorded lengths and connected again, the data file
// is brought to the record the run had reached, and the processor-time origin is shifted so that
// the progress file keeps counting.
void restore_checkpoint(base::Run& run);

}  // namespace keldron::flow
