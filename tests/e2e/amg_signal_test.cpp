// A signal that arrives inside one multigrid solve, as a user meets it: the run ends at the solve's
// next look at the signal, long before the solve would have ended, with the status and the lines
// of an interruption between passes, on one process and on two; a checkpointing run keeps its last
// checkpoint, and the run resumed from it reaches the outputs of a run that was never interrupted.
//
// PETSc's own monitor (-ksp_monitor) writes a line per iteration to the console: the sign that the
// solve is under way, and the count of the iterations it did before and after the signal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "mesh.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

#if KELDRON_HAVE_PETSC

namespace fs = std::filesystem;

const std::string MPIRUN = KELDRON_MPIEXEC;

fs::path fresh_dir(const std::string& tag) { return new_temp_dir("keldron-amg-signal-" + tag); }

// Starts `keldron -q ARGS case.dat case.prn` in `dir`, behind mpirun when `processes` > 1, with
// PETSc's monitor on; the console goes to console.txt, standard error to stderr.txt.
pid_t start(const fs::path& dir, std::vector<std::string> args, int processes) {
  args.insert(args.begin(), "-q");
  args.insert(args.end(), {"case.dat", "case.prn"});
  std::vector<std::string> command;
  if (processes > 1)
    command = {MPIRUN, "--oversubscribe", "-np", std::to_string(processes), "-x", "PETSC_OPTIONS", KELDRON_EXE};
  else
    command = {KELDRON_EXE};
  command.insert(command.end(), args.begin(), args.end());
  std::fflush(nullptr);  // the child would write the test's own pending output again
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // a group of its own, for a job that hangs (see finish)
    if (::chdir(dir.c_str()) != 0 || std::freopen("/dev/null", "r", stdin) == nullptr ||
        std::freopen("console.txt", "w", stdout) == nullptr || std::freopen("stderr.txt", "w", stderr) == nullptr)
      ::_exit(127);
    ::setenv("PETSC_OPTIONS", "-ksp_monitor", 1);
    ::setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    ::setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    // Open MPI keeps memory to the end on purpose: not the run's leak.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", ((asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0").c_str(), 1);
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// A job that hangs (processes left waiting for each other) is a failure, not a test that never ends.
constexpr auto HANG = std::chrono::seconds(120);

int finish(pid_t pid) {
  int status = 0;
  for (const auto t0 = std::chrono::steady_clock::now(); ::waitpid(pid, &status, WNOHANG) != pid;) {
    if (std::chrono::steady_clock::now() - t0 > HANG) {
      ADD_FAILURE() << "the run did not end in " << HANG.count() << " s";
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(2000);
  }
  return status;
}

// The monitor's lines on the console so far: how many solves have started, and the iteration the
// last one has reached.
struct Progress {
  int solves = 0;
  long iteration = -1;
};

Progress progress(const fs::path& dir) {
  Progress p;
  std::istringstream in(read_file(dir / "console.txt"));
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(" KSP Residual norm ");
    if (at == std::string::npos) continue;
    const long it = std::strtol(line.substr(0, at).c_str(), nullptr, 10);
    if (it == 0) ++p.solves;
    p.iteration = it;
  }
  return p;
}

// Waits until solve `solve` (from 1) has done `iterations` iterations; false when the run ended
// before (its wait status in `status`).
bool wait_inside_solve(const fs::path& dir, pid_t pid, int solve, long iterations, int& status) {
  for (const auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < HANG;) {
    const Progress p = progress(dir);
    if (p.solves > solve || (p.solves == solve && p.iteration >= iterations)) return true;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    ::usleep(2000);
  }
  ADD_FAILURE() << "solve " << solve << " did not reach iteration " << iterations << " in " << HANG.count() << " s";
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

// The signal as a batch system sends it: to every process of the job, the others before process 0,
// which still needs them to end its solve.
void send(pid_t pid, int processes, int signal) {
  if (processes == 1) {
    ::kill(pid, signal);
    return;
  }
  std::vector<pid_t> ranks = mpi_ranks_of(pid);
  ASSERT_EQ(ranks.size(), static_cast<std::size_t>(processes));
  for (std::size_t r = ranks.size(); r-- > 0;) ::kill(ranks[r], signal);
}

std::string last_line(const std::string& text) {
  const std::size_t from = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
  return from == std::string::npos ? text : text.substr(from + 1);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The iterations a run may still do once the signal is sent: the solve looks at every iteration on
// one process and every 16 on several, and the test itself may be a little late reading the console
// before it signals. The solves below take a thousand iterations and more.
constexpr long LATE = 100;

// One steady pass whose one solve takes each solver over a thousand iterations (amg to its limit of
// 2000 in 6 s, amg-gamg 1500 in 19 s on one process here): a tolerance no solve reaches before the
// residual is exactly zero, on blocks of permeabilities five and ten decades apart.
void write_long_steady_case(const fs::path& dir, const std::string& solver) {
  bench::MeshOptions mo;
  mo.nx = mo.ny = 300;
  bench::CaseOptions co;
  co.SOLTOL = 1.0e-300;
  if (solver == "amg") {
    mo.materials = 8, mo.block = 25;
    co.contrast = 1.0e5;
  } else {
    mo.materials = 50, mo.block = 2;
    co.contrast = 1.0e10;
  }
  bench::write_case(dir.string(), "case.dat", bench::make_mesh(mo), co);
}

TEST(AmgSignals, ASignalInsideTheSolveEndsTheRunAtOnce) {
  struct Case {
    const char* solver;
    int processes;
    int signal;
  };
  const Case cases[] = {
      {"amg", 1, SIGTERM}, {"amg", 1, SIGINT}, {"amg", 2, SIGTERM},
      {"amg-gamg", 1, SIGTERM}, {"amg-gamg", 1, SIGINT}, {"amg-gamg", 2, SIGTERM},
  };
  for (const Case& c : cases) {
    const std::string name = c.signal == SIGINT ? "SIGINT" : "SIGTERM";
    SCOPED_TRACE(std::string(c.solver) + ", " + std::to_string(c.processes) + " process(es), " + name);
    if (c.processes > 1 && MPIRUN.empty()) continue;
    const fs::path dir = fresh_dir("steady");
    write_long_steady_case(dir, c.solver);
    const pid_t pid = start(dir, {"--solver", c.solver}, c.processes);
    int status = 0;
    ASSERT_TRUE(wait_inside_solve(dir, pid, 1, 20, status)) << "the run ended before its solve:\n"
                                                            << read_file(dir / "stderr.txt");
    const Progress at_signal = progress(dir);
    const auto t0 = std::chrono::steady_clock::now();
    send(pid, c.processes, c.signal);
    status = finish(pid);
    const double after = seconds_since(t0);
    const Progress at_end = progress(dir);
    std::printf("[          ] %s, %d process(es), %s at iteration %ld: the solve ended at iteration %ld, the job "
                "%.3f s later\n",
                c.solver, c.processes, name.c_str(), at_signal.iteration, at_end.iteration, after);

    const std::string err = read_file(dir / "stderr.txt"), prn = read_file(dir / "case.prn");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal) << err;
    // The solve ended where the signal found it: no second solve, no end of this one in the print file.
    EXPECT_EQ(at_end.solves, 1);
    EXPECT_LE(at_end.iteration, at_signal.iteration + LATE);
    EXPECT_EQ(prn.find("CONVERGENCE IN SOLVER"), std::string::npos) << last_line(prn);
    // The interruption's lines, and nothing of the solver's own (under mpirun, Open MPI's report of
    // the status follows).
    const std::string line =
        "keldron: interrupted by " + name + " at step 0, time 0; the outputs of the steps before are complete\n";
    if (c.processes == 1)
      EXPECT_EQ(err, line);
    else
      EXPECT_TRUE(err.starts_with(line)) << err;
    EXPECT_EQ(last_line(prn), " *** RUN INTERRUPTED BY " + name + " at step 0, time 0 ***\n");
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
  }
}

// Four steps of length 1 on a smaller mesh of the same kind, each solve some 170 iterations (1.1 s
// for the run on one process), an output every `every` steps.
void write_transient_case(const fs::path& dir, std::int32_t every) {
  bench::MeshOptions mo;
  mo.nx = mo.ny = 200;
  mo.materials = 8, mo.block = 25;
  bench::CaseOptions co;
  co.contrast = 1.0e5;
  co.SOLTOL = 1.0e-150;
  co.IPROB = 2;
  co.NPRINT = every;
  co.DT0 = 1.0, co.DTMAX = 1.0, co.TMULT = 1.0, co.TEND = 4.0;
  bench::write_case(dir.string(), "case.dat", bench::make_mesh(mo), co);
}

const std::vector<std::string> OUTPUTS = {"case.prn", "RESULT.BIN", "fort.55", "fort.56", "POSTOUT.TXT"};

std::string output(const fs::path& dir, const std::string& name) {
  const std::string text = read_file(dir / name);
  return name == "POSTOUT.TXT" ? mask_postout_seconds(text) : text;
}

// A checkpointing run signalled inside the solve of a step after its last checkpoint: that
// checkpoint stays as it was, the run says where --resume continues, and the resumed run ends with
// the outputs of a checkpointing run that was never interrupted.
TEST(AmgSignals, ACheckpointingRunKeepsItsLastCheckpointAndResumes) {
  struct Case {
    int processes;
    std::int32_t every;  // output (and checkpoint) interval in steps
    int solve;           // the solve the signal comes in, that of this step
    const char* resume;  // what the run says of its checkpoint
  };
  const Case cases[] = {
      {1, 1, 3, "case.prn.ckpt holds the step's end: --resume continues from it"},
      {2, 2, 4, "case.prn.ckpt holds an earlier step's end: --resume continues from step 3, time 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.processes) + " process(es), an output every " + std::to_string(c.every) +
                 " steps, a signal in step " + std::to_string(c.solve));
    if (c.processes > 1 && MPIRUN.empty()) continue;
    const std::vector<std::string> solver = {"--solver", "amg"};
    auto with = [&](const char* option) {
      std::vector<std::string> args = solver;
      args.push_back(option);
      return args;
    };
    const fs::path ref = fresh_dir("ckpt-ref"), dir = fresh_dir("ckpt");
    write_transient_case(ref, c.every);
    write_transient_case(dir, c.every);
    const pid_t reference = start(ref, with("--checkpoint"), c.processes);

    const pid_t pid = start(dir, with("--checkpoint"), c.processes);
    int status = 0;
    ASSERT_TRUE(wait_inside_solve(dir, pid, c.solve, 1, status)) << read_file(dir / "stderr.txt");
    const std::string checkpoint = read_file(dir / "case.prn.ckpt");
    ASSERT_FALSE(checkpoint.empty());
    send(pid, c.processes, SIGTERM);
    status = finish(pid);
    const std::string err = read_file(dir / "stderr.txt"), prn = read_file(dir / "case.prn");
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << err;
    EXPECT_EQ(progress(dir).solves, c.solve);
    const std::string step = std::to_string(c.solve);
    EXPECT_TRUE(err.starts_with("keldron: interrupted by SIGTERM at step " + step + ", time " + step +
                                "; the outputs of the steps before are complete; " + c.resume + "\n"))
        << err;
    EXPECT_EQ(last_line(prn), " *** RUN INTERRUPTED BY SIGTERM at step " + step + ", time " + step + " ***\n");
    // The solve of that step ended unfinished: one success line for each step before.
    std::size_t ends = 0;
    for (std::size_t at = prn.find("SUCCESS TO CONVERGENCE IN SOLVER"); at != std::string::npos;
         at = prn.find("SUCCESS TO CONVERGENCE IN SOLVER", at + 1))
      ++ends;
    EXPECT_EQ(ends, static_cast<std::size_t>(c.solve - 1));
    EXPECT_EQ(read_file(dir / "case.prn.ckpt"), checkpoint) << "the last checkpoint was not kept";
    EXPECT_FALSE(fs::exists(dir / "case.prn.ckpt.tmp"));

    ASSERT_EQ(WEXITSTATUS(finish(start(dir, with("--resume"), c.processes))), 0) << read_file(dir / "stderr.txt");
    ASSERT_EQ(WEXITSTATUS(finish(reference)), 0) << read_file(ref / "stderr.txt");
    EXPECT_EQ(read_file(dir / "stderr.txt"), read_file(ref / "stderr.txt"));
    for (const std::string& name : OUTPUTS) {
      SCOPED_TRACE(name);
      EXPECT_EQ(first_difference(output(ref, name), output(dir, name)), "");
    }
    if (!::testing::Test::HasFailure()) {
      fs::remove_all(ref);
      fs::remove_all(dir);
    }
  }
}

#endif

}  // namespace
}  // namespace keldron::test
