// The parallel paths under faults, as a user meets them: the file writers without a thread to be
// had, an MPI job whose process 0 fails inside a command, a batch system's SIGTERM to every
// process, concurrent multigrid runs starting MPI at once, and a program that finds a multigrid
// module of another build. Faults come from the library in tests/faults (LD_PRELOAD).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

const fs::path SOURCE = KELDRON_SOURCE_DIR;

fs::path fresh_dir(const std::string& tag) { return new_temp_dir("keldron-par-" + tag); }

void copy_case(const fs::path& from, const fs::path& to) {
  for (const auto& f : fs::directory_iterator(from))
    if (f.is_regular_file()) fs::copy_file(f.path(), to / f.path().filename());
}

struct Outcome {
  int status = -1;
  std::string err;
};

// `env [ENV] timeout 120 [LAUNCHER] EXE ARGS case.dat case.prn` in `dir`.
Outcome run_in(const fs::path& dir, const std::string& env, const std::string& args, const std::string& launcher = "",
               const std::string& exe = KELDRON_EXE) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string cmd = "cd '" + dir.string() + "' && env ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : "") +
                          "detect_leaks=0 OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 " + env +
                          " timeout 120 " + launcher + " '" + exe + "' " + args +
                          " case.dat case.prn < /dev/null > .stdout 2> .stderr";
  const int s = std::system(cmd.c_str());
  return {WIFEXITED(s) ? WEXITSTATUS(s) : -1, read_file(dir / ".stderr")};
}

const std::vector<std::string> OUTPUTS = {"case.prn", "RESULT.BIN", "fort.56", "fort.55"};

#ifdef KELDRON_FAULTS_LIB
// Under a task limit no thread can be started: the writers, the read-ahead and the page reserve
// work on the run's own thread, and the files are those of a run with threads.
TEST(NoThreads, TheRunWritesItsFilesItself) {
  const fs::path ref = fresh_dir("threads-ref");
  copy_case(SOURCE / "examples/river_stage", ref);
  ASSERT_EQ(run_in(ref, "", "").status, 0);
  for (const char* threads : {"--threads 1", ""}) {
    SCOPED_TRACE(threads);
    const fs::path dir = fresh_dir("threads");
    copy_case(SOURCE / "examples/river_stage", dir);
    const Outcome o = run_in(dir, std::string("LD_PRELOAD='") + KELDRON_FAULTS_LIB + "' KELDRON_FAULT_NO_THREADS=1",
                             threads);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    for (const std::string& name : OUTPUTS) EXPECT_EQ(read_file(dir / name), read_file(ref / name)) << name;
    EXPECT_EQ(mask_postout_seconds(read_file(dir / "POSTOUT.TXT")), mask_postout_seconds(read_file(ref / "POSTOUT.TXT")));
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
  }
  fs::remove_all(ref);
}
#endif

#if KELDRON_HAVE_PETSC

const std::string MPIRUN = KELDRON_MPIEXEC;

// A generated transient case of nx x nx nodes, `steps` steps of length 1, an output every step.
void write_transient(const fs::path& dir, int nx, double steps) {
  bench::MeshOptions mo;
  mo.nx = mo.ny = nx;
  bench::CaseOptions co;
  co.IPROB = 2;
  co.NPRINT = 1;
  co.DT0 = 1.0, co.DTMAX = 1.0, co.TMULT = 1.0, co.TEND = steps;
  co.well_q = -0.5;
  const bench::Mesh mesh = bench::make_mesh(mo);
  std::ofstream data(dir / "case.dat");
  bench::write_data_file(data, mesh, co);
  std::ofstream(dir / "WORK.LST") << bench::work_list(mesh, co);
}

// Process 0 runs out of memory right after it has broadcast a new structure, before the
// collectives that hand out the rows: the job ends with the message, not in a hang.
TEST(MpiFaults, AFailureInsideACommandEndsTheJob) {
  if (MPIRUN.empty()) GTEST_SKIP() << "no mpirun found at configuration";
#ifndef KELDRON_FAULTS_LIB
  GTEST_SKIP() << "no fault library in this build";
#else
  const fs::path dir = fresh_dir("mpi-fault");
  write_transient(dir, 60, 5.0);
  const auto t0 = std::chrono::steady_clock::now();
  const Outcome o = run_in(dir, "", "--solver amg",
                           MPIRUN + " --oversubscribe -x LD_PRELOAD='" + KELDRON_FAULTS_LIB +
                               "' -x KELDRON_FAULT_AFTER_COMMAND=1 -np 2");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_NE(o.status, 124) << "the job hung";
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_NE(o.err.find("keldron: not enough memory"), std::string::npos) << o.err;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
#endif
}

// A batch system's time limit: SIGTERM to every process of the job. Process 0 finishes its step,
// leaves a checkpoint of its end and says so; the other one waits for it and leaves when told.
TEST(MpiFaults, SigtermToEveryProcessIsProcessZerosToHandle) {
  if (MPIRUN.empty()) GTEST_SKIP() << "no mpirun found at configuration";
  const fs::path dir = fresh_dir("mpi-term");
  write_transient(dir, 30, 100000.0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0 || std::freopen("/dev/null", "r", stdin) == nullptr ||
        std::freopen(".stdout", "w", stdout) == nullptr || std::freopen(".stderr", "w", stderr) == nullptr)
      ::_exit(127);
    ::setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    ::setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    // Open MPI keeps memory to the end: not the run's leak.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::execl(MPIRUN.c_str(), MPIRUN.c_str(), "--oversubscribe", "-np", "2", KELDRON_EXE, "--solver", "amg",
            "--checkpoint", "case.dat", "case.prn", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<pid_t> ranks;
  for (int wait = 0; wait < 30000 && (ranks.size() < 2 || !fs::exists(dir / "case.prn.ckpt")); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ranks.size() < 2) ranks = mpi_ranks_of(pid);
  }
  ASSERT_EQ(ranks.size(), 2u);
  // The other process first, as a batch system may signal them in any order: process 0 still
  // needs it to finish its step.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(ranks[1], SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(ranks[0], SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string err = read_file(dir / ".stderr");
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << err;
  EXPECT_NE(err.find("keldron: interrupted by SIGTERM at step "), std::string::npos) << err;
  EXPECT_NE(err.find("case.prn.ckpt holds the step's end: --resume continues from it"), std::string::npos) << err;
  const std::string prn = read_file(dir / "case.prn");
  EXPECT_NE(prn.find(" *** RUN INTERRUPTED BY SIGTERM at step "), std::string::npos);
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

// An ensemble's runs: many multigrid runs started at once, each alone (no mpirun), each starting
// MPI; none may fail, and none leaves its session folder behind.
TEST(ConcurrentStarts, ManyMultigridRunsAtOnceAllSucceed) {
#ifdef KELDRON_SANITIZE
  constexpr int RUNS = 15;
#else
  constexpr int RUNS = 90;  // 3 of 90 failed before each run had a folder of its own
#endif
  constexpr int AT_ONCE = 15;
  const fs::path tmp = fresh_dir("mpi-tmp");
  std::vector<fs::path> dirs;
  for (int k = 0; k < RUNS; ++k) {
    dirs.push_back(fresh_dir("concurrent"));
    copy_case(SOURCE / "examples/minimal", dirs.back());
  }
  int failed = 0;
  std::string first_failure;
  for (int start = 0; start < RUNS; start += AT_ONCE) {
    std::vector<std::thread> runs;
    std::vector<Outcome> outcomes(AT_ONCE);
    for (int k = start; k < std::min(RUNS, start + AT_ONCE); ++k)
      runs.emplace_back([&, k] { outcomes[k - start] = run_in(dirs[k], "TMPDIR='" + tmp.string() + "'", "--solver amg"); });
    for (auto& t : runs) t.join();
    for (int k = start; k < std::min(RUNS, start + AT_ONCE); ++k) {
      const Outcome& o = outcomes[k - start];
      if (o.status == 0) continue;
      ++failed;
      if (first_failure.empty()) first_failure = "status " + std::to_string(o.status) + ": " + o.err;
    }
  }
  EXPECT_EQ(failed, 0) << first_failure;
  // Every run removed its own session folder.
  EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
  if (!::testing::Test::HasFailure()) {
    for (const auto& d : dirs) fs::remove_all(d);
    fs::remove_all(tmp);
  }
}

// A start of MPI that cannot be made (no folder for its session where TMPDIR says) is the run's own
// message and status, not Open MPI's report alone.
TEST(ConcurrentStarts, AStartThatCannotBeMadeIsAKeldronError) {
  const fs::path dir = fresh_dir("no-tmp");
  copy_case(SOURCE / "examples/minimal", dir);
  const Outcome o = run_in(dir, "TMPDIR=/proc/no-such-folder", "--solver amg");
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_TRUE(o.err.starts_with("keldron: MPI cannot be started: no folder for its session can be made at "
                                "/proc/no-such-folder/keldron-mpi-"))
      << o.err;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

// A program outside its build tree takes the module installed with it and no other; a module that
// cannot be used is named with the reason.
TEST(PetscModule, AnInstalledProgramUsesItsOwnModuleOrSaysWhy) {
  struct Case {
    const char* what;
    const char* module;  // copied to lib/keldron/libkeldron_petsc.so ("" none, "garbage")
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"its own module", KELDRON_PETSC_MODULE_FILE, 0, ""},
      {"no module installed", "", 2, "no module libkeldron_petsc.so at "},
      {"a damaged module", "garbage", 2, "lib/keldron/libkeldron_petsc.so: "},
      {"a module of another build", KELDRON_FOREIGN_MODULE, 2, "a module of keldron 0.9.0 (layout 1), not of this keldron"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path prefix = fresh_dir("installed");
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib/keldron");
    fs::copy_file(KELDRON_EXE, prefix / "bin/keldron");
    const fs::path module = prefix / "lib/keldron/libkeldron_petsc.so";
    if (std::string(c.module) == "garbage")
      std::ofstream(module) << std::string(4096, 'x');
    else if (*c.module != '\0')
      fs::copy_file(c.module, module);
    const fs::path dir = prefix / "run";
    fs::create_directories(dir);
    copy_case(SOURCE / "examples/minimal", dir);
    const Outcome o = run_in(dir, "", "--solver amg", "", (prefix / "bin/keldron").string());
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.status != 0) {
      EXPECT_NE(o.err.find("keldron: the PETSc solvers cannot be loaded: "), std::string::npos) << o.err;
      EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(prefix);
  }
}

#endif

}  // namespace
}  // namespace keldron::test
