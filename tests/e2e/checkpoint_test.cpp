// Checkpoint and resume as a user meets them: a checkpointing run killed with SIGKILL at random
// instants (some inside a checkpoint write), resumed, gives the outputs of a run that never
// stopped, byte for byte; a resume from a changed data file or WORK.LST or from a damaged
// checkpoint is refused and leaves the outputs alone.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mesh.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;

#ifdef KELDRON_SANITIZE
constexpr int KILLS_PER_CASE = 3;
#else
constexpr int KILLS_PER_CASE = 10;
#endif

const std::vector<std::string> OUTPUTS = {"case.prn", "RESULT.BIN", "fort.56", "POSTOUT.TXT"};

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

fs::path fresh_dir(const std::string& tag) { return new_temp_dir("keldron-ckpt-" + tag); }

// The executable in `dir` with `args`; standard output and error are appended to .stdout/.stderr.
pid_t spawn(const fs::path& dir, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(".stdout", O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int err = ::open(".stderr", O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KELDRON_EXE));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KELDRON_EXE, argv.data());
    ::_exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run(const fs::path& dir, const std::vector<std::string>& args) { return wait_for(spawn(dir, args)); }

const std::vector<std::string> CHECKPOINT = {"--checkpoint-every", "2", "case.dat", "case.prn"};
const std::vector<std::string> RESUME = {"--resume", "case.dat", "case.prn"};

// A generated unconfined case on 20 x 20 nodes: steady state, a new boundary condition group that
// starts two wells, transient steps with print-out times, and (when the pass limit is small) steps
// that have to be halved.
std::map<std::string, std::string> generated_case(std::int32_t IPROB, std::int32_t ISAVE, std::int32_t MAXIT,
                                                  const char* Q) {
  bench::MeshOptions mo;
  mo.nx = mo.ny = 20;
  bench::CaseOptions co;
  co.IPROB = IPROB;
  co.IAQF = 1;
  co.MAXIT = MAXIT;
  co.ISAVE = ISAVE;
  co.NPRINT = 5;
  co.DT0 = 0.5, co.DTMAX = 2.0, co.TMULT = 1.2, co.TEND = 100.0;
  co.print_times = {30.0, 60.0, 90.0};
  const bench::Mesh mesh = bench::make_mesh(mo);
  std::ostringstream data;
  bench::write_data_file(data, mesh, co);
  std::string text = data.str();
  // The generator ends with an empty group; this one replaces it.
  text.resize(text.rfind("    0\n"));
  text += "    2\n       2.0       8.0       1.3     300.0    0.0005    3    4\n      10.0      50.0     120.0\n";
  text += std::string("       210    0    0     105.0") + Q + "      80.0     150.0\n";
  text += std::string("       150    0    0     105.0") + Q + "      90.0     150.0\n";
  return {{"case.dat", text}, {"WORK.LST", bench::work_list(mesh, co)}};
}

std::map<std::string, std::string> case_files(const fs::path& input_dir) { return read_dir(input_dir); }

fs::path lay_out(const std::map<std::string, std::string>& files, const std::string& tag) {
  const fs::path dir = fresh_dir(tag);
  for (const auto& [name, text] : files) write_file(dir / name, text);
  return dir;
}

std::string output(const fs::path& dir, const std::string& name) {
  const std::string text = read_file(dir / name);
  return name == "POSTOUT.TXT" ? mask_postout_seconds(text) : text;
}

struct Tally {
  int resumed = 0, inside_write = 0, before_first = 0, after_end = 0;
};

// Kills a checkpointing run of `files` at `kills` random instants, resumes each (a second kill hits
// every other resumed run as well), and compares every output, the exit status and standard error
// with those of the uninterrupted run, which ends with status `want` (7: the halvings ran out).
// With `budget` every run writes the budget files too, and they must be continued as well. With a
// `solver` every run uses it; one that keeps state between solves (multigrid) starts afresh at
// every checkpoint, so that the reference is then the checkpointing run that was not killed.
void kill_and_resume(const std::string& tag, const std::map<std::string, std::string>& files, int kills,
                     std::mt19937& rng, Tally& t, int want = 0, bool budget = false, const std::string& solver = "") {
  // -q: these cases ring with central steps, and a resumed run watches for that afresh from its
  // checkpoint, so the oscillation warning would come at another step; standard error here is the
  // runs' ends.
  auto with = [&](std::vector<std::string> args) {
    if (budget) args.insert(args.begin(), "--budget");
    if (!solver.empty()) args.insert(args.begin(), {"--solver", solver});
    args.insert(args.begin(), "-q");
    return args;
  };
  std::vector<std::string> RESUME = with(test::RESUME);
  // The multigrid solvers start afresh at every checkpoint: a resume must take them as often.
  if (!solver.empty()) RESUME.insert(RESUME.begin(), {"--checkpoint-every", "2"});
  const std::vector<std::string> CHECKPOINT = with(test::CHECKPOINT);
  std::vector<std::string> OUTPUTS = test::OUTPUTS;
  if (budget) OUTPUTS.insert(OUTPUTS.end(), {"BUDGET.CSV", "ZONEBUDGET.CSV"});
  // The length of a checkpointing run sets the range of the instants.
  const fs::path timing = lay_out(files, tag + "-time");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run(timing, CHECKPOINT), want) << read_file(timing / ".stderr");
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::uniform_int_distribution<long> instant(0, static_cast<long>(span.count()) + 1);
  fs::path ref = timing;
  if (solver.empty()) {
    ref = lay_out(files, tag + "-ref");
    ASSERT_EQ(run(ref, with({"case.dat", "case.prn"})), want) << read_file(ref / ".stderr");
    fs::remove_all(timing);
  }
  const std::string ref_stderr = read_file(ref / ".stderr");

  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE(tag + " kill " + std::to_string(k));
    const fs::path dir = lay_out(files, tag);
    std::vector<std::string> args = CHECKPOINT;
    bool finished = false;
    for (int stop = 0; stop < (k % 2 == 0 ? 1 : 2) && !finished; ++stop) {
      const pid_t pid = spawn(dir, args);
      std::this_thread::sleep_for(std::chrono::microseconds(instant(rng)));
      ::kill(pid, SIGKILL);
      const int status = wait_for(pid);
      finished = status == want;
      if (finished) {
        ++t.after_end;
        break;
      }
      ASSERT_EQ(status, 128 + SIGKILL) << read_file(dir / ".stderr");
      // A temporary file left behind: the kill came inside a checkpoint write. The next run
      // writes over it; it is removed here only so that the next kill is counted right.
      if (fs::exists(dir / "case.prn.ckpt.tmp")) {
        ++t.inside_write;
        fs::remove(dir / "case.prn.ckpt.tmp");
      }
      if (fs::exists(dir / "case.prn.ckpt")) {
        args = RESUME;
        ++t.resumed;
      } else {
        ++t.before_first;  // killed before its first checkpoint: the user starts it again
        args = CHECKPOINT;
      }
    }
    // A run that had ended before the kill leaves its last checkpoint: a resume from it repeats the
    // last steps and must give the same files again.
    if (!finished || fs::exists(dir / "case.prn.ckpt")) {
      ASSERT_EQ(run(dir, finished ? RESUME : args), want) << read_file(dir / ".stderr");
    }
    // Standard error gathers every run in the folder: the end's message once for each run that got there.
    const std::string err = read_file(dir / ".stderr");
    if (ref_stderr.empty() || err.empty()) EXPECT_EQ(err, ref_stderr);
    for (std::size_t p = 0; !ref_stderr.empty() && p < err.size(); p += ref_stderr.size())
      EXPECT_EQ(err.substr(p, ref_stderr.size()), ref_stderr);
    for (const std::string& name : OUTPUTS) {
      SCOPED_TRACE(name);
      EXPECT_EQ(first_difference(output(ref, name), output(dir, name)), "");
    }
    if (::testing::Test::HasFailure()) return;  // the directory is kept for a look
    fs::remove_all(dir);
  }
  fs::remove_all(ref);
}

TEST(CheckpointE2E, RunsKilledAtRandomInstantsResumeToTheSameOutputs) {
  std::mt19937 rng(14);
  Tally t;
  // Steady state, new boundary condition group, transient steps and the final steady state,
  // back-ups on work files.
  kill_and_resume("iprob0", generated_case(0, 0, 20, "      -1.0"), KILLS_PER_CASE, rng, t, 0, true);
  // Steady state, new group and steps halved again and again, back-ups in memory.
  kill_and_resume("halving", generated_case(-2, 1, 2, "      -1.9"), KILLS_PER_CASE, rng, t, 7);
  std::printf("[          ] %d resumes, %d kills inside a checkpoint write, %d before the first checkpoint, "
              "%d after the end\n",
              t.resumed, t.inside_write, t.before_first, t.after_end);
  EXPECT_GT(t.resumed, 0);
}

#if KELDRON_HAVE_PETSC
// The multigrid solvers keep a hierarchy from solve to solve; a resumed run continues them exactly.
TEST(CheckpointE2E, MultigridRunsKilledAtRandomInstantsResumeToTheSameOutputs) {
#ifdef KELDRON_SANITIZE
  // Open MPI keeps memory to the end: not the run's leak.
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
  std::mt19937 rng(30);
  Tally t;
  for (const char* solver : {"amg", "amg-gamg"})
    kill_and_resume(std::string("iprob0-") + solver, generated_case(0, 0, 20, "      -1.0"), KILLS_PER_CASE / 3 + 1,
                    rng, t, 0, false, solver);
  std::printf("[          ] %d resumes, %d kills inside a checkpoint write, %d before the first checkpoint\n", t.resumed,
              t.inside_write, t.before_first);
  EXPECT_GT(t.resumed, 0);
}
#endif

// A resume must solve as the checkpointed run did: another solver is refused before any output is
// touched.
TEST(CheckpointE2E, AResumeWithAnotherSolverIsRefused) {
  const fs::path dir = lay_out(generated_case(0, 0, 20, "      -1.0"), "solver");
  ASSERT_EQ(run(dir, CHECKPOINT), 0) << read_file(dir / ".stderr");
  std::map<std::string, std::string> before;
  for (const std::string& name : OUTPUTS) before[name] = read_file(dir / name);
  EXPECT_EQ(run(dir, {"--solver", "pcg-reference", "--resume", "case.dat", "case.prn"}), 2);
  const std::string err = read_file(dir / ".stderr");
  EXPECT_NE(err.find("the checkpointed run solved with pcg, this one with pcg-reference"), std::string::npos) << err;
  for (const std::string& name : OUTPUTS) EXPECT_EQ(read_file(dir / name), before[name]) << name;
  EXPECT_EQ(run(dir, RESUME), 0) << read_file(dir / ".stderr");
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

// A checkpoint an earlier run left in the folder is not this run's: a new run interrupted before
// its own first checkpoint does not recommend resuming from it.
TEST(CheckpointE2E, AnInterruptionBeforeTheFirstCheckpointNamesNoStaleOne) {
  bench::MeshOptions mo;
  mo.nx = mo.ny = 400;  // reading takes long enough for the signal to come before the time loop
  bench::CaseOptions co;
  co.IPROB = 2;
  const bench::Mesh mesh = bench::make_mesh(mo);
  std::ostringstream data;
  bench::write_data_file(data, mesh, co);
  const fs::path dir = lay_out({{"case.dat", data.str()}, {"WORK.LST", bench::work_list(mesh, co)}}, "stale");
  write_file(dir / "case.prn.ckpt", "left by an earlier run");
  int interrupted = 0;
  for (int attempt = 0; attempt < 5 && interrupted == 0; ++attempt) {
    fs::remove(dir / ".stderr");
    const pid_t pid = spawn(dir, {"--checkpoint", "case.dat", "case.prn"});
    // The echo of the input has begun: the run is past its start-up, its handlers are in place.
    for (int wait = 0; wait < 30000; ++wait) {
      std::error_code ec;
      if (fs::file_size(dir / "case.prn", ec) > 100000 && !ec) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGTERM);
    const int status = wait_for(pid);
    const std::string err = read_file(dir / ".stderr");
    if (status != 128 + SIGTERM) continue;
    if (read_file(dir / "case.prn.ckpt") != "left by an earlier run") continue;  // it had reached a checkpoint
    ++interrupted;
    EXPECT_NE(err.find("keldron: interrupted by SIGTERM"), std::string::npos) << err;
    EXPECT_EQ(err.find("--resume"), std::string::npos) << err;
  }
  EXPECT_GT(interrupted, 0);
  fs::remove_all(dir);
}

// The project's transient cases, of every problem type that steps in time (1, 2, 0 with and
// without a new group, stage switches, element groups), a few random kills each.
TEST(CheckpointE2E, EveryTransientCaseResumesToTheSameOutputs) {
  std::mt19937 rng(1414);
  Tally t;
  const fs::path e2e = KELDRON_E2E_DIR;
  for (const char* c : {"cases/discharge_iprob1", "cases/steps_iprob2", "cases/steps_tend95", "cases/infiltration_iprob0",
                        "cases/stage_switch", "cases/groups", "cases/print_time_pull", "reference/iprob0_newbc"})
    kill_and_resume(fs::path(c).filename().string(), case_files(e2e / c / "input"), 3, rng, t);
  std::printf("[          ] %d resumes, %d kills inside a checkpoint write\n", t.resumed, t.inside_write);
}

// A batch queue's time limit sends SIGTERM: a checkpointing run finishes the step in progress,
// leaves a checkpoint of its end and says so; the resumed run starts at the next step and ends
// with the files of a run that never stopped.
TEST(CheckpointE2E, AnInterruptedRunLeavesACheckpointOfItsLastStep) {
  const auto files = generated_case(0, 0, 20, "      -1.0");
  const fs::path ref = lay_out(files, "term-ref");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run(ref, {"case.dat", "case.prn"}), 0) << read_file(ref / ".stderr");
  const auto span = std::chrono::steady_clock::now() - t0;
  int interrupted = 0;
  for (const int fraction : {8, 3}) {
    SCOPED_TRACE("signal 1/" + std::to_string(fraction) + " of the run after the first checkpoint");
    const fs::path dir = lay_out(files, "term");
    const pid_t pid = spawn(dir, {"--checkpoint", "case.dat", "case.prn"});
    // Before its first checkpoint an interrupted run has nothing to resume from (it is started
    // again): the signal comes once there is one, however slowly the machine starts the run.
    for (int wait = 0; wait < 30000 && !fs::exists(dir / "case.prn.ckpt"); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(span / fraction);
    ::kill(pid, SIGTERM);
    const int status = wait_for(pid);
    if (status == 0) continue;  // the run was quicker than the reference: nothing to resume
    ++interrupted;
    ASSERT_EQ(status, 128 + SIGTERM) << read_file(dir / ".stderr");
    const std::string err = read_file(dir / ".stderr");
    EXPECT_NE(err.find("case.prn.ckpt holds the step's end: --resume continues from it"), std::string::npos) << err;
    // The step the interruption names is the one the resumed run starts with.
    const std::size_t at = err.find("at step ");
    ASSERT_NE(at, std::string::npos) << err;
    const int step = std::stoi(err.substr(at + 8));
    fs::remove(dir / ".stdout");
    ASSERT_EQ(run(dir, RESUME), 0) << read_file(dir / ".stderr");
    const std::string console = read_file(dir / ".stdout");
    const std::size_t first = console.find("STEP=");
    ASSERT_NE(first, std::string::npos) << console;
    EXPECT_EQ(std::stoi(console.substr(first + 5)), step) << console.substr(0, 400);
    for (const std::string& name : OUTPUTS) {
      SCOPED_TRACE(name);
      EXPECT_EQ(first_difference(output(ref, name), output(dir, name)), "");
    }
  }
  EXPECT_GT(interrupted, 0);
}

TEST(CheckpointE2E, ChangedInputsAndDamagedCheckpointsAreRefused) {
  const auto files = generated_case(0, 0, 20, "      -1.0");
  struct Case {
    const char* what;
    void (*spoil)(const fs::path& dir);
    const char* message;
  };
  const Case cases[] = {
      {"changed data file", [](const fs::path& d) { std::ofstream(d / "case.dat", std::ios::app) << "\n"; },
       "the data file case.dat is not the one"},
      {"changed WORK.LST", [](const fs::path& d) { std::ofstream(d / "WORK.LST", std::ios::app) << "\n"; },
       "WORK.LST is not the one"},
      {"truncated checkpoint", [](const fs::path& d) { fs::resize_file(d / "case.prn.ckpt", fs::file_size(d / "case.prn.ckpt") / 2); },
       "checkpoint damaged"},
      {"bit flipped in an array",
       [](const fs::path& d) {
         std::fstream f(d / "case.prn.ckpt", std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(static_cast<std::streamoff>(fs::file_size(d / "case.prn.ckpt") / 2));
         char c = 0;
         f.get(c);
         f.seekp(static_cast<std::streamoff>(fs::file_size(d / "case.prn.ckpt") / 2));
         f.put(static_cast<char>(c ^ 0x10));
       },
       "checksum mismatch"},
      {"bit flipped in the header",
       [](const fs::path& d) {
         std::fstream f(d / "case.prn.ckpt", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(60);
         f.put('\x7f');
       },
       "checksum mismatch"},
      {"not a checkpoint", [](const fs::path& d) { write_file(d / "case.prn.ckpt", std::string(200, 'x')); },
       "not a keldron checkpoint"},
      {"no checkpoint", [](const fs::path& d) { fs::remove(d / "case.prn.ckpt"); }, "no checkpoint"},
      {"result file cut short", [](const fs::path& d) { fs::resize_file(d / "RESULT.BIN", 100); },
       "the file was changed after the checkpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = lay_out(files, "refuse");
    ASSERT_EQ(run(dir, CHECKPOINT), 0);
    c.spoil(dir);
    std::map<std::string, std::string> before;
    for (const std::string& name : OUTPUTS) before[name] = read_file(dir / name);
    EXPECT_EQ(run(dir, RESUME), 2);
    const std::string err = read_file(dir / ".stderr");
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    for (const std::string& name : OUTPUTS) EXPECT_EQ(read_file(dir / name), before[name]) << name;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
  }
}

// The checkpoint is written over at every output: a data file or work file under its name would be
// destroyed, so such a run is refused before any file is opened.
TEST(CheckpointE2E, ACheckpointNamedLikeAnotherFileOfTheRunIsRefused) {
  auto files = generated_case(0, 0, 20, "      -1.0");
  files["x.prn.ckpt"] = files["case.dat"];
  const fs::path dir = lay_out(files, "names");
  EXPECT_EQ(run(dir, {"--checkpoint", "x.prn.ckpt", "x.prn"}), 2);
  const std::string err = read_file(dir / ".stderr");
  EXPECT_NE(err.find("the checkpoint"), std::string::npos) << err;
  EXPECT_EQ(read_file(dir / "x.prn.ckpt"), files["case.dat"]);
  EXPECT_FALSE(fs::exists(dir / "x.prn"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace keldron::test
