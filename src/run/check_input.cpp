/*
 * Runs the program's own start-up and input reading on texts in memory and reports how it ended.
 * The database file is prepared first, then the units are attached, then main_program runs with a
 * flag that stops it before the analysis. If that point is reached, the new boundary condition
 * group is read as well for the problem types that have one. The exceptions that end a run become
 * fields of InputCheck, and the printed text collected up to then is kept.
 */
#include "run/check_input.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/errors.hpp"
#include "base/model.hpp"
#include "base/units.hpp"
#include "input/newbc.hpp"
#include "run/program.hpp"

namespace keldron::run {
using namespace base;  // the driver stands on the ground floor

namespace {

// Start-up on memory: the run list is read as start-up reads it, the console replies are fixed.
WorkSizes attach_in_memory(Run& run, std::string_view work_list, std::string_view data, const std::string& dir,
                           std::string* print, std::string* console, std::string* post,
                           const std::string& data_name) {
  Units& u = run.units;
  u.set_console(TextIn::from_string("stdin", "DATA\nPRINT\n"), TextOut::to_string(console, "stdout"));
  u.set_default_dir(dir);
  auto list = TextIn::from_string("WORK.LST", std::string(work_list), Units::RUNLIST);
  // The run list is read before its unit is attached, because attaching moves the reader away.
  const WorkRequest request = read_work_list(*list, run.work_names);
  u.attach_in(Units::RUNLIST, std::move(list));
  // These match the console replies above; the name the caller chose for messages goes only to the
  // data reader below.
  run.data_name = "DATA";
  run.print_name = "PRINT";
  u.attach_binary(Units::WORK_SK, BinaryFile::open(dir + "/unit2"));
  u.attach_binary(Units::WORK_H, BinaryFile::open(dir + "/unit3"));
  u.attach_binary(Units::WORK_STEP, BinaryFile::open(dir + "/unit4"));
  auto in = TextIn::from_string(data_name, std::string(data), Units::INPUT);
  in->check_as_data(true);
  u.attach_in(Units::INPUT, std::move(in));
  u.attach_out(Units::PRINT, TextOut::to_string(print, "PRINT"));
  u.attach_binary(Units::RESULT, BinaryFile::open(dir + "/unit9"));
  u.attach_out(Units::POST, TextOut::to_string(post, "POSTOUT.TXT"));
  return work_sizes(request);
}

// Clears both database files that an earlier check in the same folder may have left. The error
// code overload is used because a missing file is normal. An empty text is still a given database
// and writes an empty file; only nullopt leaves none.
void prepare_database(const std::string& dir, std::optional<std::string_view> dbase) {
  const std::string path = dir + "/fort.55";
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(dir + "/fort.56", ec);
  if (!dbase) return;
  std::ofstream f(path, std::ios::binary);
  f.write(dbase->data(), static_cast<std::streamsize>(dbase->size()));
}

}  // namespace

InputCheck check_input_in_memory(std::string_view work_list, std::string_view data, const std::string& dir,
                                 std::optional<std::string_view> dbase) {
  return check_input_in_memory(work_list, data, dir, dbase, InputCheckHooks{});
}

InputCheck check_input_in_memory(std::string_view work_list, std::string_view data, const std::string& dir,
                                 std::optional<std::string_view> dbase, const InputCheckHooks& hooks) {
  prepare_database(dir, dbase);
  InputCheck result;
  // Receives the post output and is then dropped. It stands outside the block because the Run
  // writes into it and must go first.
  std::string post;
  {
    // The Run owns the files; it goes before the texts it writes into are returned.
    auto run = std::make_unique<Run>();
    if (hooks.parallel) run->opt.parallel = *hooks.parallel;
    try {
      const WorkSizes sizes =
          attach_in_memory(*run, work_list, data, dir, &result.print, &result.console, &post, hooks.data_name);
      // The observer goes on after the data unit exists and before main_program starts to read, or
      // fields would be missed.
      if (hooks.fields) run->units.in(Units::INPUT).observe(hooks.fields);
      run->st.stop_before_analysis = true;
      main_program(*run, sizes);
      result.status = shortfall_status(run->st.shortfall);
      // A plan beyond the work sizes ends the program before the nodes: there is no model to
      // look at (its counts may be billions).
      if (run->st.shortfall == Shortfall::MemoryOver) result.message = run->st.shortfall_reason;
      else if (hooks.before_newbc) hooks.before_newbc(*run);
      // When the analysis is not reached and nothing is thrown, end keeps its default, Normal.
      if (run->st.analysis_reached) {
        result.end = InputCheck::End::Analysis;
        if (run->ctl.IPROB == 0 || run->ctl.IPROB == -2) {
          // A stop while reading this group, or in a hook, is caught below and replaces the
          // Analysis set just above.
          input::read_new_boundary_conditions(*run);
          if (hooks.after_newbc) hooks.after_newbc(*run);
        }
      }
    } catch (const StopCode& e) {
      result.end = InputCheck::End::StopCode;
      result.status = stop_status(e.code());
      result.message = e.what();
    } catch (const PlainStop& e) {
      result.end = InputCheck::End::PlainStop;
      result.status = exit_status::STEADY_NOT_CONVERGED;
      result.message = e.what();
    } catch (const FatalIoError& e) {
      result.end = InputCheck::End::FatalIo;
      result.status = exit_status::DATA;
      result.message = e.what();
    } catch (const InputError& e) {
      result.end = InputCheck::End::Input;
      result.status = exit_status::DATA;
      result.message = e.located();
    }
    // Runs after a normal end and after the four caught exceptions alike, so that result holds the
    // output up to the stop before the Run is destroyed.
    run->units.flush_all();
  }
  return result;
}

}  // namespace keldron::run
