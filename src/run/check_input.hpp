// Reading and checking a run without solving it, on files held in memory: the run list, the data
// file and, optionally, an address database. Everything a run does before its first pass happens
// here with the program's own readers and checks; the time loop does not run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/model.hpp"

namespace keldron::run {

struct InputCheck {
  enum class End { Analysis, Normal, StopCode, PlainStop, FatalIo, Input };
  End end = End::Normal;  // Analysis: the input is complete and the first pass would start
  int status = 0;         // the exit status the program would return
  std::string message;    // what() of the exception that ended the run, if any
  std::string print;      // the print file as far as it was written
  std::string console;    // console output
};

// Runs start-up's reading of `work_list` (WORK.LST), then every phase of a run up to the first pass
// on `data` (the data file), including the new boundary condition group of problem types 0 and -2.
// The work files, the result file and units 55 and 56 are files in `dir` with fixed names (the
// names in the run list are read, not used), so nothing outside `dir` is touched; `dbase`, when
// given, is written to dir/fort.55 first (read back when IDBASE is not 0), and fort.55 is removed
// otherwise. Only the four exceptions that end a run (StopCode, PlainStop, FatalIoError,
// InputError) are outcomes; anything else propagates.
InputCheck check_input_in_memory(std::string_view work_list, std::string_view data, const std::string& dir,
                                 std::optional<std::string_view> dbase = std::nullopt);

// What a check that looks further than the program (the lint) attaches: the name the data file
// goes by in messages, the sharing of the reading over threads, an observer of its fixed-column
// fields, and a look at the run state once
// the records before the analysis are in (`before_newbc`) and once the new boundary condition
// group is in (problem types 0 and -2, when the analysis was reached).
struct InputCheckHooks {
  std::string data_name = "DATA";
  // How many records are read ahead and parsed at once (the run's default when not given).
  std::optional<base::Parallelism> parallel;
  base::FieldObserver* fields = nullptr;
  std::function<void(const base::Run&)> before_newbc;
  std::function<void(const base::Run&)> after_newbc;
};
InputCheck check_input_in_memory(std::string_view work_list, std::string_view data, const std::string& dir,
                                 std::optional<std::string_view> dbase, const InputCheckHooks& hooks);

}  // namespace keldron::run
