// Inputs and folders a user did not mean, or that someone else prepared: names that lead out of the
// run's folder, links in place of outputs, devices in place of inputs, a second run in the same
// folder, counts no memory can hold, values the program would take silently.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;

const fs::path EXAMPLES = fs::path(KELDRON_SOURCE_DIR) / "examples";
const std::string LIST = "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n";

fs::path fresh_dir() { return new_temp_dir("keldron-robust"); }

std::string minimal_data() { return read_file(EXAMPLES / "minimal" / "case.dat"); }

// The folder `dir`/run with the minimal example in it, and `dir` beside it for whatever must not be
// touched from inside.
struct Folder {
  fs::path top = fresh_dir();
  fs::path run = top / "run";
  Folder() {
    fs::create_directories(run);
    std::ofstream(run / "WORK.LST") << LIST;
    std::ofstream(run / "case.dat") << minimal_data();
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
};

// ---- names that lead outside the folder, and links ------------------------------------------

TEST(Outside, NamesWithASlashAreRefusedAndNothingIsWrittenOutside) {
  const struct {
    const char* what;
    std::string list, replies;
    std::vector<std::string> args;
  } cases[] = {
      {"result file ../escape.txt", "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\n../escape.txt\n", "case.dat\ncase.prn\n", {}},
      {"absolute work file", "/tmp/escape.txt\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n", "case.dat\ncase.prn\n", {}},
      {"console reply ../escape.txt", LIST, "case.dat\n../escape.txt\n", {}},
      {"command-line print file", LIST, "", {"case.dat", "../escape.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    std::ofstream(f.run / "WORK.LST") << c.list;
    std::ofstream(f.run / ".stdin") << c.replies;
    std::string cmd = "cd '" + f.run.string() + "' && '" + KELDRON_EXE + "'";
    for (const auto& a : c.args) cmd += " '" + a + "'";
    cmd += " < .stdin > .stdout 2> .stderr";
    const int s = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(s));
    EXPECT_EQ(WEXITSTATUS(s), 2);
    const std::string err = read_file(f.run / ".stderr");
    EXPECT_NE(err.find("holds a '/'; a plain file name in the run's folder is expected"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(f.top / "escape.txt"));
    EXPECT_FALSE(fs::exists(f.run / "case.prn"));
  }
  EXPECT_FALSE(fs::exists("/tmp/escape.txt") && fs::file_size("/tmp/escape.txt") > 0);
}

TEST(Outside, LinksInPlaceOfOutputsAreRefusedAndTheirTargetsKept) {
  const struct {
    const char* link;
    bool dangling;
    std::vector<std::string> args;
  } cases[] = {
      {"case.prn", false, {}},
      {"RESULT.BIN", false, {}},
      {"POSTOUT.TXT", false, {}},
      {"WORK2.TMP", false, {}},
      {"RESULT.BIN", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.link) + (c.dangling ? " (dangling)" : ""));
    Folder f;
    const fs::path target = f.top / "target";
    if (!c.dangling) std::ofstream(target) << "keep me";
    fs::create_symlink(target, f.run / c.link);
    const CaseResult r = run_case_in(f.run, {});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.stderr_text.find(std::string(c.link) + " is a symbolic link; the run writes its files only under "
                                                        "their own names"),
              std::string::npos)
        << r.stderr_text;
    if (c.dangling)
      EXPECT_FALSE(fs::exists(target));
    else
      EXPECT_EQ(read_file(target), "keep me");
  }
}

TEST(Outside, TheCheckpointsTemporaryFileIsMadeNewWhateverStandsThere) {
  // A link left where the temporary file goes, and a stale temporary file of a stopped run: neither
  // receives the checkpoint, neither blocks it.
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "a stale file");
    Folder f;
    std::ofstream(f.run / "case.dat") << read_file(EXAMPLES / "river_stage" / "case.dat");
    std::ofstream(f.run / "WORK.LST") << read_file(EXAMPLES / "river_stage" / "WORK.LST");
    const fs::path target = f.top / "target";
    std::ofstream(target) << "keep me";
    if (link)
      fs::create_symlink(target, f.run / "case.prn.ckpt.tmp");
    else
      std::ofstream(f.run / "case.prn.ckpt.tmp") << "left by a stopped run";
    std::ofstream(f.run / ".stdin") << "";
    const std::string cmd = "cd '" + f.run.string() + "' && '" + KELDRON_EXE +
                            "' --checkpoint case.dat case.prn > .stdout 2> .stderr";
    const int s = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(s));
    EXPECT_EQ(WEXITSTATUS(s), 0) << read_file(f.run / ".stderr");
    EXPECT_EQ(read_file(target), "keep me");
    EXPECT_TRUE(fs::is_regular_file(f.run / "case.prn.ckpt"));
    EXPECT_FALSE(fs::exists(f.run / "case.prn.ckpt.tmp"));
  }
}

TEST(Outside, TheDataFileMayBeReadThroughALink) {
  Folder f;
  fs::rename(f.run / "case.dat", f.top / "shared.dat");
  fs::create_symlink(f.top / "shared.dat", f.run / "case.dat");
  const CaseResult r = run_case_in(f.run, {});
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
}

// ---- inputs that are no files, and names of any length --------------------------------------

TEST(Inputs, ADeviceOrAFolderInPlaceOfAnInputIsRefusedByName) {
  const struct {
    const char* name;
    const char* target;  // a link to it, or a folder when empty
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {"case.dat", "/dev/zero", {}, "case.dat is not a regular file"},
      {"WORK.LST", "/dev/zero", {}, "WORK.LST is not a regular file"},
      {"case.dat", "", {}, "case.dat is not a regular file (a folder)"},
      {"case.prn.ckpt", "", {"--resume", "case.dat", "case.prn"}, "case.prn.ckpt is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" -> ") + (*c.target ? c.target : "a folder"));
    Folder f;
    fs::remove(f.run / c.name);
    if (*c.target)
      fs::create_symlink(c.target, f.run / c.name);
    else
      fs::create_directory(f.run / c.name);
#ifdef KELDRON_SANITIZE
    // AddressSanitizer reserves terabytes of address space for its shadow: no limit on it there.
    const std::string limit = "";
#else
    const std::string limit = "ulimit -v 4000000 2>/dev/null; ";
#endif
    std::string cmd = "cd '" + f.run.string() + "' && " + limit + "timeout 20 '" + KELDRON_EXE + "'";
    for (const auto& a : c.args) cmd += " '" + a + "'";
    cmd += " < /dev/null > .stdout 2> .stderr";
    if (c.args.empty()) cmd = "cd '" + f.run.string() + "' && printf 'case.dat\\ncase.prn\\n' | timeout 20 '" +
                              KELDRON_EXE + "' > .stdout 2> .stderr";
    const int s = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(s));
    EXPECT_EQ(WEXITSTATUS(s), 2);
    const std::string err = read_file(f.run / ".stderr");
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
    EXPECT_LT(err.size(), 400u) << err;
  }
}

TEST(Inputs, AnEchoedNameIsCutToSixtyCharactersWithAMark) {
  const std::string huge(10u << 20, 'n');
  for (const bool in_list : {true, false}) {
    SCOPED_TRACE(in_list ? "WORK.LST record 1" : "console reply");
    const CaseResult r = run_case({{"WORK.LST", (in_list ? huge + "\n" : LIST.substr(0, 10)) + LIST.substr(10)},
                                   {"case.dat", minimal_data()}},
                                  in_list ? "case.dat\ncase.prn\n" : huge + "\ncase.prn\n");
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.stderr_text.find("\"" + std::string(60, 'n') + "[...]\" is longer than 20 characters"),
              std::string::npos)
        << r.stderr_text.substr(0, 300);
    EXPECT_LT(r.stderr_text.size(), 400u);
  }
}

// ---- counts no memory can hold ---------------------------------------------------------------

// The minimal example with a field of control record 2 (from column `at` + 1) replaced.
std::string with_record2(std::size_t at, const std::string& value) {
  std::string data = minimal_data();
  data.replace(data.find('\n') + 1 + at, value.size(), value);
  return data;
}

// Runs `command` in the folder with `kbytes` of address space; its exit status.
int limited(const Folder& f, int kbytes, const std::string& command) {
  const std::string cmd = "cd '" + f.run.string() + "' && ulimit -v " + std::to_string(kbytes) + " && timeout 60 " +
                          command + " > .stdout 2> .stderr";
  const int s = std::system(cmd.c_str());
  return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

// The lint applies the program's own size checks first: two billion materials end it at once as
// they end the program (MEMORY OVER), instead of a finding for each unused material. The process
// runs with 2 GB of address space, so a lint that tried would fail quickly rather than swap.
TEST(Memory, TheLintStopsWhereTheProgramStops) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limit and AddressSanitizer do not mix";
#else
  Folder f;
  std::ofstream(f.run / "case.dat") << with_record2(30, "2000000000");
  EXPECT_EQ(limited(f, 2000000, "'" + std::string(KELDRON_LINT_EXE) + "' case.dat"), 2) << read_file(f.run / ".stderr");
  const std::string out = read_file(f.run / ".stdout") + read_file(f.run / ".stderr");
  EXPECT_NE(out.find("error: MEMORY OVER: no analysis"), std::string::npos) << out.substr(0, 2000);
  EXPECT_NE(out.find("[memory-over]"), std::string::npos) << out.substr(0, 2000);
  EXPECT_EQ(out.find("unused-material"), std::string::npos);
#endif
}

// A run list of two billion reals and integers with 10^9 nodes: the work sizes let the plan pass
// its first stages, the memory does not.
TEST(Memory, ACountBeyondTheMemoryIsRefusedWithItsColumnsBeforeItIsTaken) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limit and AddressSanitizer do not mix";
#else
  Folder f;
  std::ofstream(f.run / "case.dat") << with_record2(0, "1000000000");
  std::ofstream(f.run / "WORK.LST") << LIST << "\n\n\n\n\n\n\n2147483647\n2147483647\n";
  std::ofstream(f.run / ".replies") << "case.dat\ncase.prn\n";
  EXPECT_EQ(limited(f, 3000000, "'" + std::string(KELDRON_EXE) + "' < .replies"), 2);
  EXPECT_EQ(read_file(f.run / ".stderr"),
            "keldron: CONTROL RECORD 2 (case.dat, record 2, columns 1-10): NUMNP = 1000000000 with CONTROL RECORD 2 "
            "(case.dat, record 2, columns 11-20): NUMEL = 6: the matrix structure would need 8.0 GB, more than the "
            "3.1 GB this process may use (its address-space limit (RLIMIT_AS))\n");
#endif
}

// ---- values the program took silently -----------------------------------------------------------

TEST(Values, ValuesThatRanSilentlyAreRefusedOrWarnedAbout) {
  const std::string data = minimal_data();
  auto record = [&](int n) {
    std::size_t at = 0;
    for (int k = 1; k < n; ++k) at = data.find('\n', at) + 1;
    return at;
  };
  std::string head_code = data, overflow = data;
  // Node 1 (record 13): code 3, a head function, when IVHEAD is 0.
  head_code.replace(record(13) + 14, 1, "3");
  // Material 1, layer 1: a permeability of 1.7E308 (record 11) on a layer 10 wide (record 12).
  overflow.replace(record(11) + 30, 10, "   1.7E308");
  const struct {
    const char* name;
    std::string data, list;
    int status;
    std::string message;
  } cases[] = {
      {"head code without head functions", head_code, LIST, 2,
       "keldron: NODE RECORDS: case.dat, record 13, columns 11-15: node 1 with KODE 3 follows a head function, but no "
       "head functions were read (IVHEAD = 0, control record 4, columns 1-5)\n"},
      {"a transmissibility that overflows", overflow, LIST, 2,
       "keldron: MATERIAL RECORDS (case.dat, record 11, columns 31-40, and record 12, columns 21-30): material 1, "
       "layer 1: the transmissibility up to this layer (widths times permeabilities, summed from the base) overflows "
       "the range of a real; smaller values, in consistent units, are expected\n"},
      {"negative work sizes", data, LIST + "\n\n\n\n\n\n\n-5\n-7\n", 0,
       "keldron: warning: WORK.LST, record 12: a request of -5 reals is below 0; the built-in 56000000 are used\n"
       "keldron: warning: WORK.LST, record 13: a request of -7 integers is below 0; the built-in 27000000 are used\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CaseResult r = run_case({{"WORK.LST", c.list}, {"case.dat", c.data}});
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.stderr_text, c.message);
  }
}

}  // namespace
}  // namespace keldron::test
