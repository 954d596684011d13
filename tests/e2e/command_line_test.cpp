// The command line of keldron as a script uses it: the two file names instead of the console
// replies, -C DIR, the name rules, --help and --version, and the progress options.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "matrix/solver.hpp"
#include "mesh.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

const std::string PROMPT = "KEY IN INPUT DATA FILE NAME";

Files minimal() { return read_dir(std::string(KELDRON_SOURCE_DIR) + "/examples/minimal"); }

// Everything the run leaves, but its console replies and the test's own files.
void expect_same_outputs(const CaseResult& expected, const CaseResult& actual) {
  for (const char* f : {"case.prn", "RESULT.BIN", "fort.55"}) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(actual.has(f));
    EXPECT_EQ(first_difference(expected.file(f), actual.file(f)), "");
  }
  EXPECT_EQ(mask_postout_seconds(expected.file("POSTOUT.TXT")), mask_postout_seconds(actual.file("POSTOUT.TXT")));
}

TEST(CommandLine, FileNamesReplaceTheConsoleQuestions) {
  const CaseResult asked = run_case(minimal());
  ASSERT_EQ(asked.exit_status, 0) << asked.stderr_text;
  const CaseResult named = run_case_args(minimal(), {"case.dat", "case.prn"});
  EXPECT_EQ(named.exit_status, 0) << named.stderr_text;
  EXPECT_EQ(named.stderr_text, "");
  EXPECT_EQ(named.console.find(PROMPT), std::string::npos) << named.console;
  // The console differs by the two prompts only.
  EXPECT_TRUE(asked.console.ends_with(named.console));
  expect_same_outputs(asked, named);
}

TEST(CommandLine, DirectoryOptionRunsThere) {
  const CaseResult asked = run_case(minimal());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-C", "job", "case.dat", "case.prn"}, std::vector<std::string>{"--directory=job"}}) {
    SCOPED_TRACE(args.front());
    const bool named = args.size() > 1;
    const CaseResult r = run_case_args(minimal(), args, named ? "" : "case.dat\ncase.prn\n", "job");
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    expect_same_outputs(asked, r);
    // Nothing is made in the directory the process started in.
    for (const auto& entry : fs::directory_iterator(r.dir.parent_path()))
      EXPECT_TRUE(entry.path().filename() == "job" || entry.path().filename().string().front() == '.')
          << entry.path();
  }
  const CaseResult missing = run_case_args(minimal(), {"-C", "nowhere", "case.dat", "case.prn"});
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_EQ(missing.stderr_text, "keldron: cannot run in the directory nowhere: No such file or directory\n");
}

TEST(CommandLine, NamesFollowTheReplyRule) {
  const std::string twenty = "case-of-twenty-chars";  // 20 characters: the longest name
  ASSERT_EQ(twenty.size(), 20u);
  Files files = minimal();
  files[twenty] = files.at("case.dat");
  const CaseResult longest = run_case_args(files, {twenty, "print-of-twenty-char"});
  EXPECT_EQ(longest.exit_status, 0) << longest.stderr_text;
  EXPECT_TRUE(longest.has("print-of-twenty-char"));
  // Blanks at the end are not part of a name, as in a reply.
  const CaseResult blanks = run_case_args(minimal(), {"case.dat   ", "case.prn "});
  EXPECT_EQ(blanks.exit_status, 0) << blanks.stderr_text;
  EXPECT_TRUE(blanks.has("case.prn"));

  struct Refused {
    std::vector<std::string> args;
    std::string message;  // the line after "keldron: "
  };
  const Refused refused[] = {
      {{twenty + "x", "case.prn"},
       "DATA: the name 'case-of-twenty-charsx' is 21 characters long; file names have at most 20 characters"},
      {{"case.dat", "print-of-twenty-chars"},
       "PRINT: the name 'print-of-twenty-chars' is 21 characters long; file names have at most 20 characters"},
      {{"   ", "case.prn"}, "DATA: a file name may not be empty"},
      {{"case.dat"}, "PRINT: the print file name is required after the data file name"},
      {{"a", "b", "c"}, "The following argument was not expected: c"},
      {{"--frobnicate"}, "The following argument was not expected: --frobnicate"},
      {{"--solver", "lu", "case.dat", "case.prn"},
       "--solver: unknown solver 'lu'; this build offers " + [] {
         std::string known;
         for (const std::string& n : matrix::solver_names()) known += (known.empty() ? "" : ", ") + n;
         return known;
       }()},
      {{"--quiet", "--progress", "case.dat", "case.prn"}, "--progress excludes --quiet"},
  };
  for (const Refused& k : refused) {
    SCOPED_TRACE(k.args.front());
    const CaseResult r = run_case_args(minimal(), k.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.stderr_text, "keldron: " + k.message + " (keldron --help shows the command line)\n");
    EXPECT_EQ(r.console, "");
    EXPECT_FALSE(r.has("case.prn")) << "a refused line runs nothing";
  }
}

TEST(CommandLine, HelpAndVersion) {
  const CaseResult help = run_case_args({}, {"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.stderr_text, "");
  EXPECT_TRUE(help.console.starts_with(std::string("keldron ") + KELDRON_VERSION + ":")) << help.console;
  for (const char* option : {"Usage: keldron [OPTIONS] [DATA] [PRINT]", "-C,--directory DIR", "--solver", "--progress",
                             "-q,--quiet", "--version"})
    EXPECT_NE(help.console.find(option), std::string::npos) << option;
  EXPECT_EQ(run_case_args({}, {"-h"}).console, help.console);

  const CaseResult version = run_case_args({}, {"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.console, std::string("keldron ") + KELDRON_VERSION + "\n");
  EXPECT_EQ(version.stderr_text, "");
}

// Standard error is a file here: no progress line unless --progress asks for it, and then the line
// is cleared at the end and the run's files are the same.
TEST(CommandLine, ProgressLineOnlyWhenAskedForOffATerminal) {
  const Files transient = read_dir(std::string(KELDRON_SOURCE_DIR) + "/examples/river_stage");
  const CaseResult plain = run_case_args(transient, {"case.dat", "case.prn"});
  ASSERT_EQ(plain.exit_status, 0) << plain.stderr_text;
  EXPECT_EQ(plain.stderr_text, "");
  const CaseResult quiet = run_case_args(transient, {"-q", "case.dat", "case.prn"});
  EXPECT_EQ(quiet.stderr_text, "");
  expect_same_outputs(plain, quiet);

  const CaseResult shown = run_case_args(transient, {"--progress", "case.dat", "case.prn"});
  EXPECT_EQ(shown.exit_status, 0) << shown.stderr_text;
  EXPECT_EQ(shown.console, plain.console);
  expect_same_outputs(plain, shown);
  const std::string& e = shown.stderr_text;
  EXPECT_TRUE(e.starts_with("\rkeldron: steady state, step 0  time 0  iteration 1  solver ")) << e;
  EXPECT_EQ(e.find('\n'), std::string::npos) << "rewritten in place, never a new line";
  // Cleared at the end: blanks over the line, the cursor back at its start.
  EXPECT_TRUE(e.ends_with(" \r")) << e;
}

// -q keeps the console lines of the analysis and drops those that only show the run moving: the
// start, the storage reports, the structure build (a line every 10000 nodes), the end of the input.
TEST(CommandLine, QuietConsoleKeepsTheLinesOfTheAnalysisOnly) {
  bench::MeshOptions mo;
  mo.nx = 101;
  mo.ny = 100;  // 10100 nodes: one line of each structure pass
  bench::CaseOptions co;
  co.well_q = -0.05;
  const bench::Mesh mesh = bench::make_mesh(mo);
  std::ostringstream data;
  bench::write_data_file(data, mesh, co);
  const Files files = {{"case.dat", data.str()}, {"WORK.LST", bench::work_list(mesh, co)}};
  const CaseResult plain = run_case_args(files, {"case.dat", "case.prn"});
  ASSERT_EQ(plain.exit_status, 0) << plain.stderr_text;
  const CaseResult quiet = run_case_args(files, {"-q", "case.dat", "case.prn"});
  ASSERT_EQ(quiet.exit_status, 0) << quiet.stderr_text;
  expect_same_outputs(plain, quiet);

  const char* const moving[] = {"--- START ---", "***  BD =", "sub. COLHT on searching node=       10000",
                                "sub. ADRSK on searching node=       10000", "NWK in ADRSK", "ALL INPUT DATA HAVE BEEN READ"};
  for (const char* line : moving) {
    EXPECT_NE(plain.console.find(line), std::string::npos) << line;
    EXPECT_EQ(quiet.console.find(line), std::string::npos) << line;
  }
  // What is left is the plain console's lines of the analysis, in order: the title, the time and
  // the solver line, each framed by empty lines.
  std::istringstream in(quiet.console);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 9u) << quiet.console;
  EXPECT_TRUE(lines[1].starts_with("KELDRON-MESHGEN STRUCTURED MESH")) << quiet.console;
  EXPECT_TRUE(lines[4].starts_with(" TIME=   0.00000E+00 STEP=     0")) << quiet.console;
  EXPECT_TRUE(lines[7].starts_with(" *** SUCCESS TO CONVERGENCE IN SOLVER")) << quiet.console;
  EXPECT_TRUE(plain.console.ends_with(quiet.console));
}

}  // namespace
}  // namespace keldron::test
