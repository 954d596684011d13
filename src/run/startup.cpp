// Start of a run: the console dialogue, the run list WORK.LST and the unit table.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/layout.hpp"
#include "base/units.hpp"
#include "output/budget.hpp"
#include "output/leakage.hpp"
#include "flow/checkpoint.hpp"
#include "run/program.hpp"

namespace keldron::run {
using namespace base;  // the driver stands on the ground floor

namespace {

// File names are 20-character texts: a reply or record is cut or padded to 20 characters, as
// `(A)` into a CHARACTER*20 does, and the trailing blanks are then not part of the name.
constexpr std::size_t NAME_LENGTH = 20;

// An echoed name is cut, with a mark, so that a name of megabytes cannot fill standard error.
constexpr std::size_t SHOWN_LENGTH = 60;

// A name as a message shows it: control characters spelt out, at most SHOWN_LENGTH characters.
std::string shown_name(const std::string& record) {
  std::string shown;
  for (const char c : record.substr(0, std::min(record.size(), SHOWN_LENGTH))) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", u);
      shown += b;
    } else {
      shown.push_back(c);
    }
  }
  if (record.size() > SHOWN_LENGTH) shown += "[...]";
  return shown;
}

// A name is never cut without a word: characters other than blanks beyond the 20th would be lost,
// and the run would then write over another file (RESULTS_OF_CASE_0001_v2.BIN over
// RESULTS_OF_CASE_0001), so such a name is refused, as is one holding a control character (a NUL
// byte would end the name early). A name holding '/' would reach a file outside the run's folder
// (../x.prn, /etc/...): the files of a run are plain names in its folder, which -C chooses.
// `where` says where the name was read.
std::string name_from(const std::string& record, const std::string& where) {
  const std::string shown = shown_name(record);
  if (record.size() > NAME_LENGTH && record.find_first_not_of(' ', NAME_LENGTH) != std::string::npos)
    throw FatalIoError(where + ": the file name \"" + shown + "\" is longer than " + std::to_string(NAME_LENGTH) +
                       " characters; a name of at most " + std::to_string(NAME_LENGTH) + " characters is expected");
  std::string name = record.substr(0, NAME_LENGTH);
  const auto last = name.find_last_not_of(' ');
  name.resize(last == std::string::npos ? 0 : last + 1);
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      throw FatalIoError(where + ": the file name \"" + shown +
                         "\" holds a control character; letters, digits, blanks and punctuation are expected");
  }
  if (name.find('/') != std::string::npos)
    throw FatalIoError(where + ": the file name \"" + shown +
                       "\" holds a '/'; a plain file name in the run's folder is expected (-C DIR runs in DIR)");
  if (name == "." || name == "..")
    throw FatalIoError(where + ": \"" + name + "\" is a folder, not a file name");
  return name;
}

// One record read with `(A)` into a 20-character name; the end of the file here is fatal.
std::string read_name(TextIn& in, const std::string& what) {
  std::string record;
  if (!in.next(record))
    throw FatalIoError(in.name() + ", record " + std::to_string(in.record_number() + 1) + ": end of file where " +
                       what + " was expected");
  // A name takes the first 20 columns of its record.
  return name_from(record, in.name() + ", record " + std::to_string(in.record_number()) + ", columns 1-" +
                               std::to_string(NAME_LENGTH));
}

// Lets the free-form reads of records 12 and 13 tell an end of the file (the normal end of the run
// list) from a value that is not an integer (fatal).
class EndWatch final : public TextIn {
 public:
  explicit EndWatch(TextIn& in) : in_(in) {}
  const std::string& name() const override { return in_.name(); }
  int unit() const override { return in_.unit(); }
  bool ended() const { return ended_; }

 protected:
  bool next_record(std::string& record) override {
    if (in_.next(record)) return true;
    ended_ = true;
    return false;
  }
  long records_read() const override { return in_.record_number(); }

 private:
  TextIn& in_;
  bool ended_ = false;
};

// Reads one integer in free form; false (target unchanged) when the file ends first.
bool read_size(EndWatch& in, std::int32_t& target) {
  try {
    read_free(in, {In(target)});
  } catch (const FatalIoError&) {
    if (in.ended()) return false;
    throw;
  }
  return !in.ended();
}

struct NamedFile {
  std::string name;
  std::string role;
};

// Two units on one file would overwrite each other's records (a print file named like the data
// file would destroy the data before they are read), so every file of the run must be a file of
// its own. Names that do not exist yet are compared by their normal form.
void check_distinct(const std::vector<NamedFile>& files) {
  namespace fs = std::filesystem;
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      const fs::path a(files[i].name), b(files[j].name);
      std::error_code ec;
      bool same = fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
      if (!same) same = a.lexically_normal() == b.lexically_normal();
      if (same)
        throw FatalIoError("the file " + files[j].name + " is named both as " + files[i].role + " and as " +
                           files[j].role + "; every file of a run must be a file of its own");
    }
  }
}

void require_name(const std::string& name, const std::string& what, const std::string& where = {}) {
  if (name.empty()) throw FatalIoError((where.empty() ? "" : where + ": ") + "no file name given for " + what);
}

}  // namespace

WorkRequest read_work_list(TextIn& in, std::array<std::string, 4>& names) {
  static const char* const roles[4] = {"work file 1", "work file 2", "work file 3", "the result file"};
  for (std::size_t k = 0; k < names.size(); ++k) names[k] = read_name(in, std::string("the name of ") + roles[k]);

  WorkRequest request;  // both 0 before record 5: an end from there on leaves them 0
  EndWatch watch(in);
  std::string scratch;
  for (int record = 5; record <= 11; ++record)
    if (!watch.next(scratch)) return request;
  if (!read_size(watch, request.BD)) return request;
  read_size(watch, request.IB);
  return request;
}

WorkSizes work_sizes(WorkRequest request) {
  return {std::max<long long>(request.BD, BD_MINIMUM), std::max<long long>(request.IB, IB_MINIMUM)};
}

WorkSizes start_up(Run& run) {
  static const Layout prompt_data("(/,/,' KEY IN INPUT DATA FILE NAME [EX. B:DATA1.DAT] ====> ')");
  static const Layout prompt_print("(/,' KEY IN OUTPUT FILE NAME     [EX. B:DATA1.PRN] ====> ')");

  run.st.start_cpu = cpu_seconds();
  run.times.start_cpu = run.st.start_cpu;
  run.times.start_wall = wall_seconds();
  run.st.node_errors = 0;

  Units& u = run.units;
  if (run.opt.data_name && run.opt.print_name) {
    // Names from the command line follow the reply rule: blanks at the end are not part of them.
    run.data_name = name_from(*run.opt.data_name, "the command line (data file)");
    run.print_name = name_from(*run.opt.print_name, "the command line (print file)");
  } else {
    write(u.console(), prompt_data, {});
    u.console().flush();
    run.data_name = read_name(u.console_in(), "the name of the input data file");
    write(u.console(), prompt_print, {});
    u.console().flush();
    run.print_name = read_name(u.console_in(), "the name of the print file");
  }

  WorkRequest request;
  {
    std::error_code ec;
    if (!std::filesystem::exists("WORK.LST", ec))
      throw FatalIoError(
          "cannot open WORK.LST (the run list): no such file in the working folder; its first four lines name the "
          "three work files and the result file the run writes, one name a line (for example WORK1.TMP, "
          "WORK2.TMP, WORK3.TMP and RESULT.BIN): write one beside the data file, or let keldron-model build the "
          "run folder");
    auto list = TextIn::open_file("WORK.LST", Units::RUNLIST);
    // Before anything is read or written: a second run in the folder is refused here, and the
    // files of the run that holds it stay as that run writes them.
    run.lock.take("WORK.LST");
    request = read_work_list(*list, run.work_names);
    // A request below 0 asks for nothing: the run goes on with the built-in size, which a user who
    // typed a sign by mistake must hear of.
    const struct {
      long long value, minimum;
      int record;
      const char* what;
    } requests[] = {{request.BD, BD_MINIMUM, 12, "reals"}, {request.IB, IB_MINIMUM, 13, "integers"}};
    for (const auto& r : requests)
      if (r.value < 0)
        warn("WORK.LST, record " + std::to_string(r.record) + ": a request of " + std::to_string(r.value) + " " +
             r.what + " is below 0; the built-in " + std::to_string(r.minimum) + " are used");
    u.attach_in(Units::RUNLIST, std::move(list));  // stays connected, as every unit of the run
  }

  const auto& w = run.work_names;
  require_name(w[0], "work file 1", "WORK.LST, record 1, columns 1-20");
  require_name(w[1], "work file 2", "WORK.LST, record 2, columns 1-20");
  require_name(w[2], "work file 3", "WORK.LST, record 3, columns 1-20");
  require_name(w[3], "the result file", "WORK.LST, record 4, columns 1-20");
  require_name(run.data_name, "the input data file");
  require_name(run.print_name, "the print file");
  std::vector<NamedFile> files = {{"WORK.LST", "the run list"},
                                  {w[0], "work file 1 (WORK.LST record 1)"},
                                  {w[1], "work file 2 (WORK.LST record 2)"},
                                  {w[2], "work file 3 (WORK.LST record 3)"},
                                  {run.data_name, "the input data file"},
                                  {run.print_name, "the print file"},
                                  {w[3], "the result file (WORK.LST record 4)"},
                                  {"POSTOUT.TXT", "the list of outputs POSTOUT.TXT"},
                                  {"fort.55", "the matrix address database fort.55"},
                                  {"fort.56", "the output step list fort.56"}};
  if (run.opt.budget) {
    files.push_back({output::BUDGET_FILE, "the water budget"});
    files.push_back({output::ZONE_BUDGET_FILE, "the zone budget"});
  }
  if (run.opt.groups_file) {
    files.push_back({*run.opt.groups_file, "the node groups (--groups)"});
    files.push_back({output::GROUP_BUDGET_FILE, "the group budget (unit 33)"});
  }
  if (run.opt.leakage_file) {
    files.push_back({*run.opt.leakage_file, "the leakage file (--leakage)"});
    files.push_back({output::LEAKAGE_FILE, "the leakage flows (unit 32)"});
  }
  // The checkpoint and its temporary file are written over at every output: they must not be a
  // file the run reads or writes otherwise.
  if (run.opt.checkpoint || run.opt.resume) {
    files.push_back({flow::checkpoint_path(run), "the checkpoint"});
    files.push_back({flow::checkpoint_path(run) + ".tmp", "the checkpoint's temporary file"});
  }
  check_distinct(files);

  // A resumed run keeps what its files hold until the checkpoint has been checked.
  open_run_files(run, run.opt.resume ? OpenMode::Keep : OpenMode::Empty);
  return work_sizes(request);
}

void open_run_files(Run& run, OpenMode mode) {
  Units& u = run.units;
  const auto& w = run.work_names;
  u.attach_binary(Units::WORK_SK, BinaryFile::open(w[0], mode));
  u.attach_binary(Units::WORK_H, BinaryFile::open(w[1], mode));
  u.attach_binary(Units::WORK_STEP, BinaryFile::open(w[2], mode));
  auto data = TextIn::open_file(run.data_name, Units::INPUT);
  data->check_as_data(true);
  u.attach_in(Units::INPUT, std::move(data));
  if (run.opt.checkpoint || run.opt.resume) flow::fingerprint_inputs(run);
  if (run.opt.resume) {
    // The outputs of the run being resumed are left as they are until its checkpoint has been
    // checked and the input read again; the time loop then cuts them back and continues them.
    flow::load_checkpoint(run);
    flow::silence_outputs(run);
    return;
  }
  u.attach_out(Units::PRINT, TextOut::create_file(run.print_name, mode));
  u.attach_binary(Units::RESULT, BinaryFile::open(w[3], mode));
  u.attach_out(Units::POST, TextOut::create_file("POSTOUT.TXT", mode));
  // Emptied when the run opens them, so that a run that fails early leaves no older rows.
  if (run.opt.budget) output::open_budget_files(run);
  if (run.opt.leakage_file) output::open_leakage_file(run);
  // The step list is connected at the first output, which a run that stops early never reaches:
  // an earlier run's list is connected now (emptied, unless kept), so that it cannot pass for this
  // run's. It is not created here: a run without outputs leaves no step list, as before.
  std::error_code ec;
  if (std::filesystem::exists("fort.56", ec)) u.attach_out(Units::STEPLIST, TextOut::create_file("fort.56", mode));
}

}  // namespace keldron::run
