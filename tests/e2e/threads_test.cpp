// A whole run large enough for the records to be read and echoed on threads (and, with the multigrid
// solver, its rows built on threads) writes the same bytes whatever the number of threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mesh.hpp"
#include "run/command_line.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

TEST(Threads, SameFilesForEveryNumberOfThreads) {
  bench::MeshOptions mo;
  // 44521 nodes, 88200 triangles: enough records of every table for several threads (the drawdown
  // table of the transient steps has one line for ten nodes).
  mo.nx = mo.ny = 211;
  mo.triangles = true;
  bench::CaseOptions co;
  co.IPROB = 0;  // the steady state, then transient steps with drawdowns
  co.DT0 = 1.0, co.DTMAX = 1.0, co.TEND = 2.0;
  co.well_q = -0.05;
  co.SOLTOL = 1.0e-3;  // few solver iterations: the sanitizer builds run this test too
  co.IVELO = 1;        // the element velocity table as well
  const bench::Mesh mesh = bench::make_mesh(mo);
  std::ostringstream data;
  bench::write_data_file(data, mesh, co);
  const std::map<std::string, std::string> files = {{"case.dat", data.str()}, {"WORK.LST", bench::work_list(mesh, co)}};

  // The multigrid solver builds its rows and fills their values on threads as well.
  std::vector<std::vector<std::string>> solvers = {{}};
#if KELDRON_HAVE_PETSC
  solvers.push_back({"--solver", "amg"});
#endif
  for (const std::vector<std::string>& solver : solvers) {
    SCOPED_TRACE(solver.empty() ? "pcg" : solver.back());
    // Open MPI keeps memory to the end on purpose: the leak check of a sanitizer build would fail
    // every multigrid run.
    const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    if (!solver.empty()) setenv("ASAN_OPTIONS", (asan + ":detect_leaks=0").c_str(), 1);
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.begin(), solver.begin(), solver.end());
      return args;
    };
    const CaseResult one = run_case_args(files, with({"--threads", "1", "case.dat", "case.prn"}));
    ASSERT_EQ(one.exit_status, 0) << one.stderr_text;
    ASSERT_GT(one.file("case.prn").size(), 5000000u);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--threads", "4", "case.dat", "case.prn"},
                                                 std::vector<std::string>{"case.dat", "case.prn"}}) {
      SCOPED_TRACE(args[0]);
      const CaseResult many = run_case_args(files, with(args));
      EXPECT_EQ(many.exit_status, 0) << many.stderr_text;
      EXPECT_EQ(many.stderr_text, one.stderr_text);
      EXPECT_EQ(many.console, one.console);
      for (const char* name : {"case.prn", "RESULT.BIN", "fort.55"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(many.file(name) == one.file(name)) << first_difference(one.file(name), many.file(name));
      }
    }
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
  }
}

TEST(Threads, TheOptionTakesACountFromZero) {
  auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "keldron");
    return run::parse_command_line(static_cast<int>(args.size()), args.data());
  };
  EXPECT_EQ(parse({}).options.parallel.threads, 0);
  EXPECT_EQ(parse({"--threads", "3"}).options.parallel.threads, 3);
  for (const char* n : {"-1", "many", "257"}) {
    SCOPED_TRACE(n);
    const run::CommandLine cl = parse({"--threads", n});
    EXPECT_TRUE(cl.exit_now);
    EXPECT_EQ(cl.exit_status, 1);
  }
}

}  // namespace
}  // namespace keldron::test
