// One fuzz input: WORK.LST, a NUL byte, the data file, and optionally a second NUL byte and the bytes
// of an address database (fort.55). An input without a NUL byte is a data file read with a plain
// run list. Shared by the libFuzzer target and the corpus replay of the normal test build.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/model.hpp"
#include "base/parallel.hpp"
#include "input/control.hpp"
#include "run/check_input.hpp"

namespace keldron::fuzz {

struct FuzzInput {
  std::string_view work_list, data;
  std::optional<std::string_view> dbase;
};

inline constexpr std::string_view PLAIN_WORK_LIST = "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n";

inline FuzzInput split(std::string_view bytes) {
  FuzzInput in;
  const auto first = bytes.find('\0');
  if (first == std::string_view::npos) {
    in.work_list = PLAIN_WORK_LIST;
    in.data = bytes;
    return in;
  }
  in.work_list = bytes.substr(0, first);
  const std::string_view rest = bytes.substr(first + 1);
  const auto second = rest.find('\0');
  in.data = rest.substr(0, second);
  if (second != std::string_view::npos) in.dbase = rest.substr(second + 1);
  return in;
}

inline std::string join(std::string_view work_list, std::string_view data) {
  std::string s(work_list);
  s += '\0';
  s += data;
  return s;
}

// Counts the fuzzer may ask for. The program handles any count (huge ones end with a storage stop
// or a clear message), but a fuzzer that allocates and prints a million-node mesh per input finds
// nothing faster; such inputs are skipped. The counts are read with the program's own reader.
inline constexpr std::int64_t MAX_COUNT = 20000;     // NUMNP, NUMEL, NT
inline constexpr std::int64_t MAX_TABLE = 1000000;   // entries of one material or function table

inline bool within_limits(std::string_view data) {
  base::Run r;
  std::string print;
  r.units.attach_in(base::Units::INPUT, base::TextIn::from_string("DATA", std::string(data), base::Units::INPUT));
  r.units.attach_out(base::Units::PRINT, base::TextOut::to_string(&print));
  try {
    input::read_control_records(r);
  } catch (const base::FatalIoError&) {
    return true;  // the run ends at the same record
  } catch (const base::InputError&) {
    return true;  // a count refused where it is read: the run ends there as well
  }
  const base::Control& c = r.ctl;
  auto count_ok = [](std::int64_t n) { return n <= MAX_COUNT; };
  auto table_ok = [](std::int64_t a, std::int64_t b) {
    return std::max<std::int64_t>(a, 0) * std::max<std::int64_t>(b, 0) <= MAX_TABLE;
  };
  return count_ok(c.NUMNP) && count_ok(c.NUMEL) && count_ok(c.NT) && table_ok(c.LD, std::int64_t(c.NUMMAT) + 1) &&
         table_ok(c.NFP, c.NVN) && table_ok(c.NIP, c.NIF) && table_ok(c.NQP, c.NDQ);
}

// Runs one input twice, reading one record after the other and reading ahead in batches of a few
// records parsed on threads, which must end alike to the byte; returns false when it was skipped
// for its counts. A difference throws: it is a finding.
inline bool run_one(std::string_view bytes, const std::string& dir, run::InputCheck* out = nullptr) {
  const FuzzInput in = split(bytes);
  if (!within_limits(in.data)) return false;
  run::InputCheckHooks one_by_one, batches;
  one_by_one.parallel = base::Parallelism{1, 1, 1};
  batches.parallel = base::Parallelism{3, 1, 5};
  run::InputCheck r = run::check_input_in_memory(in.work_list, in.data, dir, in.dbase, one_by_one);
  const run::InputCheck b = run::check_input_in_memory(in.work_list, in.data, dir, in.dbase, batches);
  const char* differs = b.end != r.end           ? "the way the run ended"
                        : b.status != r.status   ? "the exit status"
                        : b.message != r.message ? "the message"
                        : b.print != r.print     ? "the print file"
                        : b.console != r.console ? "the console"
                                                 : nullptr;
  if (differs != nullptr)
    throw std::logic_error(std::string("reading in batches on threads changed ") + differs + ": \"" + b.message +
                           "\" against \"" + r.message + "\"");
  if (out) *out = std::move(r);
  return true;
}

}  // namespace keldron::fuzz
