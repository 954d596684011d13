// The multigrid solvers on whole runs: the same heads as the exact solver to the stated tolerance
// on steady, transient and unconfined runs with seepage, on one process and on two under mpirun;
// their failure the exact solver's; and a build without PETSc refusing them in so many words.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "output/result_reader.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string prn, console, err;
  std::vector<output::ResultState> states;
};

std::string result_name(const fs::path& dir) {
  std::ifstream w(dir / "WORK.LST");
  std::string line;
  for (int k = 0; k < 4; ++k) std::getline(w, line);
  line.erase(line.find_last_not_of(" \r") + 1);
  return line;
}

// Runs the case of `input` in a fresh copy, `keldron ARGS case.dat case.prn`, behind `launcher`
// (mpirun ...) when given.
Outcome run_with(const fs::path& input, const std::string& args, const std::string& launcher = "",
                 const std::string& env = "") {
  const fs::path dir = new_temp_dir("keldron-amg");
  for (const auto& f : fs::directory_iterator(input)) fs::copy(f.path(), dir / f.path().filename());
  // Open MPI keeps memory to the end on purpose: the leak check of a sanitizer build would fail it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string cmd = "cd '" + dir.string() + "' && env ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : "") +
                          "detect_leaks=0 OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 " + env +
                          " timeout 300 " + launcher + " '" + KELDRON_EXE + "' " + args +
                          " case.dat case.prn < /dev/null > .stdout 2> .stderr";
  const int status = std::system(cmd.c_str());
  Outcome o;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.prn = read_file(dir / "case.prn");
  o.console = read_file(dir / ".stdout");
  o.err = read_file(dir / ".stderr");
  const fs::path result = dir / result_name(dir);
  if (o.status == 0 && fs::exists(result)) {
    output::ResultReader reader(result.string());
    output::ResultState s;
    while (reader.next(s)) o.states.push_back(s);
  }
  return o;
}

std::vector<std::string> solver_lines(const std::string& prn) {
  std::vector<std::string> v;
  std::istringstream in(prn);
  for (std::string line; std::getline(in, line);)
    if (line.find("CONVERGENCE IN SOLVER") != std::string::npos) v.push_back(line);
  return v;
}

// The largest head difference relative to the exact run's head (1 where heads are below 1), over
// every output; the outputs must be the same steps with the same boundary codes.
double head_difference(const Outcome& exact, const Outcome& fast, const std::string& what) {
  EXPECT_EQ(exact.states.size(), fast.states.size()) << what;
  double worst = 0.0;
  for (std::size_t k = 0; k < std::min(exact.states.size(), fast.states.size()); ++k) {
    const auto &a = exact.states[k], &b = fast.states[k];
    EXPECT_EQ(a.ISTEP, b.ISTEP) << what << " output " << k + 1;
    EXPECT_EQ(a.TIME, b.TIME) << what << " output " << k + 1;
    for (std::size_t n = 0; n < a.HEAD.size(); ++n) {
      EXPECT_EQ(a.KODE.data()[n], b.KODE.data()[n]) << what << " output " << k + 1 << " node " << n + 1;
      const double d = std::fabs(a.HEAD.data()[n] - b.HEAD.data()[n]) / std::max(1.0, std::fabs(a.HEAD.data()[n]));
      worst = std::max(worst, d);
    }
  }
  return worst;
}

const fs::path SOURCE = KELDRON_SOURCE_DIR;

#if KELDRON_HAVE_PETSC

// The relative head tolerance of the multigrid solvers against the exact one.
constexpr double HEAD_TOLERANCE = 1.0E-6;

struct Case {
  const char* name;
  fs::path dir;
};

const Case CASES[] = {
    {"steady, polar mesh with a well", SOURCE / "examples/pumping_well_polar"},
    {"transient river stage", SOURCE / "examples/river_stage"},
    {"unconfined valley with seepage", SOURCE / "examples/valley_unconfined"},
    {"steady then transient with new conditions", SOURCE / "examples/newbc_iprob0"},
    {"unconfined with seepage, back-ups in memory", SOURCE / "tests/e2e/reference/unconf_seep_isave1/input"},
};

TEST(AmgRuns, AgreeWithTheExactSolverOnEveryOutput) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const Outcome exact = run_with(c.dir, "");
    ASSERT_EQ(exact.status, 0) << exact.err;
    ASSERT_FALSE(exact.states.empty());
    for (const char* solver : {"amg", "amg-gamg"}) {
      SCOPED_TRACE(solver);
      const Outcome fast = run_with(c.dir, std::string("--solver ") + solver);
      ASSERT_EQ(fast.status, 0) << fast.err;
      // The same warnings as the exact solver's (the Theis well's ringing steps), nothing more.
      EXPECT_EQ(fast.err, exact.err);
      EXPECT_LE(head_difference(exact, fast, c.name), HEAD_TOLERANCE);
      // One success line per solve, in the exact solver's layout.
      const auto lines = solver_lines(fast.prn);
      EXPECT_EQ(lines.size(), solver_lines(exact.prn).size());
      for (const std::string& l : lines) EXPECT_EQ(l.rfind(" *** SUCCESS TO CONVERGENCE IN SOLVER -- IT =", 0), 0u) << l;
    }
  }
}

// The print file of an amg run is the exact run's but for the solver lines and the digits the
// tolerance allows: the same lines, and nothing but numbers differ.
TEST(AmgRuns, PrintFileHasTheSameLines) {
  const fs::path dir = SOURCE / "examples/river_stage";
  const Outcome exact = run_with(dir, ""), fast = run_with(dir, "--solver amg");
  ASSERT_EQ(fast.status, 0) << fast.err;
  std::istringstream a(exact.prn), b(fast.prn);
  std::string la, lb;
  int lines = 0;
  while (std::getline(a, la)) {
    ASSERT_TRUE(std::getline(b, lb)) << "the amg print file ends after " << lines << " lines";
    ++lines;
    ASSERT_EQ(la.size(), lb.size()) << "line " << lines << ":\n" << la << "\n" << lb;
    // The solver lines differ in their counts; elsewhere only digits may.
    const bool solver_line = la.find("CONVERGENCE IN SOLVER") != std::string::npos;
    const auto numeric = [&](char ch) { return std::isdigit(static_cast<unsigned char>(ch)) || (solver_line && ch == ' '); };
    for (std::size_t k = 0; k < la.size(); ++k) {
      if (la[k] != lb[k]) {
        ASSERT_TRUE(numeric(la[k]) && numeric(lb[k])) << "line " << lines << ":\n" << la << "\n" << lb;
      }
    }
  }
  EXPECT_FALSE(std::getline(b, lb)) << "the amg print file has more lines";
}

// Two processes: process 0 alone writes; the heads are those of the one-process run. Then with
// --timings, the table on standard error. GAMG's smoother sweeps differently across processes
// (within each one's rows), so it is run there as well.
TEST(AmgRuns, TwoMpiProcessesGiveTheOneProcessHeads) {
  const std::string mpirun = KELDRON_MPIEXEC;
  if (mpirun.empty()) GTEST_SKIP() << "no mpirun found at configuration";
  for (const Case& c : {CASES[1], CASES[2]}) {
    for (const std::string solver : {"amg", "amg-gamg"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + solver);
      const Outcome one = run_with(c.dir, "--solver " + solver);
      const Outcome two = run_with(c.dir, "--solver " + solver + " --timings", mpirun + " --oversubscribe -np 2");
      ASSERT_EQ(one.status, 0) << one.err;
      ASSERT_EQ(two.status, 0) << two.err;
      EXPECT_LE(head_difference(one, two, c.name), HEAD_TOLERANCE);
      EXPECT_EQ(solver_lines(two.prn).size(), solver_lines(one.prn).size());
      for (const char* phase : {"\ninput ", "\nstructure ", "\nassembly ", "\nsolve ", "\noutput ", "\ntotal "})
        EXPECT_NE(two.err.find(phase), std::string::npos) << phase << " missing from:\n" << two.err;
    }
  }
  // A plain solver under mpirun: process 0 runs alone, the others wait for it and leave; the run
  // says so once (not with -q, and not without mpirun).
  const Outcome exact = run_with(CASES[1].dir, ""), pcg2 = run_with(CASES[1].dir, "", mpirun + " --oversubscribe -np 2");
  ASSERT_EQ(pcg2.status, 0) << pcg2.err;
  EXPECT_EQ(pcg2.prn, exact.prn);
  EXPECT_EQ(exact.err.find("hint:"), std::string::npos) << exact.err;
  EXPECT_NE(pcg2.err.find("keldron: hint: started by mpirun on 2 processes, but the solver pcg runs on one: process 0 "
                          "runs alone and the other process stays idle"),
            std::string::npos)
      << pcg2.err;
  EXPECT_EQ(pcg2.err.find("hint:"), pcg2.err.rfind("hint:")) << pcg2.err;
  const Outcome quiet2 = run_with(CASES[1].dir, "-q", mpirun + " --oversubscribe -np 2");
  ASSERT_EQ(quiet2.status, 0) << quiet2.err;
  EXPECT_EQ(quiet2.err.find("hint:"), std::string::npos) << quiet2.err;
}

// A solve that does not converge in the iteration limit: the exact solver's failure line and stop
// 999, the PETSc reason on standard error; no process is left behind.
TEST(AmgRuns, NonConvergenceIsTheSolverFailure) {
  const std::string mpirun = KELDRON_MPIEXEC;
  const fs::path dir = SOURCE / "examples/pumping_well_polar";
  std::vector<std::string> launchers = {""};
  if (!mpirun.empty()) launchers.push_back(mpirun + " --oversubscribe -np 2");
  for (const std::string& launcher : launchers) {
    SCOPED_TRACE(launcher);
    const Outcome o = run_with(dir, "--solver amg", launcher, "PETSC_OPTIONS='-keldron_amg_max_it 1'");
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.prn.find(" *** FAILURE TO CONVERGENCE IN SOLVER -- ITMAX =    1"), std::string::npos) << o.prn;
    EXPECT_NE(o.err.find("DIVERGED_ITS"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("999"), std::string::npos) << o.err;
  }
}

#else

TEST(AmgRuns, ABuildWithoutPetscSaysTheSolverIsUnavailable) {
  const Outcome o = run_with(SOURCE / "examples/minimal", "--solver amg");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("'amg' is unavailable: this keldron was built without PETSc"), std::string::npos) << o.err;
  EXPECT_EQ(o.prn, "");
}

#endif

// --timings adds the table on standard error and changes no byte of the files.
TEST(Timings, TableOnStandardErrorOnly) {
  const fs::path dir = SOURCE / "examples/river_stage";
  const Outcome plain = run_with(dir, ""), timed = run_with(dir, "--timings");
  ASSERT_EQ(timed.status, 0);
  EXPECT_EQ(timed.prn, plain.prn);
  EXPECT_EQ(timed.console, plain.console);
  EXPECT_EQ(plain.err, "");
  std::istringstream in(timed.err);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string name;
    double wall = -1, cpu = -1;
    f >> name >> wall >> cpu;
    if (name == "phase") continue;
    EXPECT_TRUE(f && wall >= 0 && cpu >= 0) << line;
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"input", "structure", "assembly", "solve", "output", "other", "total"}));
}

}  // namespace
}  // namespace keldron::test
