// Start-up: the run list WORK.LST record by record, and the dialogue and opening of the units in a
// scratch working directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/errors.hpp"
#include "run/program.hpp"

namespace keldron::run {
using namespace base;  // the driver stands on the ground floor
namespace {

namespace fs = std::filesystem;

// Each name ends its own record, so text appended to this string starts at record 5, and text
// appended to NAMES + IGNORED starts at record 12.
const std::string NAMES = "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n";
const std::string IGNORED = "any\ntext\nat all: 123 abc\n\n\n,,,\n/ slash\n";  // records 5 to 11

// The list is parsed from memory; the name WORK.LST given here is the one error messages carry.
// `names_out` is filled only after a successful read, so a refused list leaves the caller's array
// as it was.
WorkRequest work_list(const std::string& content, std::array<std::string, 4>* names_out = nullptr) {
  auto in = TextIn::from_string("WORK.LST", content, Units::RUNLIST);
  std::array<std::string, 4> names;
  const WorkRequest r = read_work_list(*in, names);
  if (names_out) *names_out = names;
  return r;
}

TEST(WorkList, RecordsAndTheirEnds) {
  struct Case {
    const char* what;
    std::string content;
    // Requests exactly as the list gives them, 0 where it ends before the value. Small ones such
    // as 10 and 20 are not raised at this stage; start_up returns the enlarged sizes.
    std::int32_t BD, IB;
  };
  // Record 12 gives BD and record 13 gives IB, except that blank records before either value are
  // skipped: "\n  \n 5000\n\n7000" still yields 5000 and 7000. Whatever follows the first number
  // on a record is dropped, so "60000000, 7" does not make IB 7.
  const Case cases[] = {
      {"four records", NAMES, 0, 0},
      {"four records without a final line end", "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN", 0, 0},
      {"eleven records", NAMES + IGNORED, 0, 0},
      {"twelve records", NAMES + IGNORED + "  60000000\n", 60000000, 0},
      {"thirteen records", NAMES + IGNORED + "10\n20\n", 10, 20},
      {"large requests", NAMES + IGNORED + "60000000\n30000000\n", 60000000, 30000000},
      {"blank records before a value are passed over", NAMES + IGNORED + "\n  \n 5000\n\n7000", 5000, 7000},
      {"each value starts a new record", NAMES + IGNORED + "60000000, 7\n30000000 8\n99\n", 60000000, 30000000},
      {"nothing after record 13 is read", NAMES + IGNORED + "1\n2\nnot a number\n", 1, 2},
      {"blank records to the end", NAMES + IGNORED + "\n\n\n", 0, 0},
      {"CR LF line ends", "W1\r\nW2\r\nW3\r\nR\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n11\r\n 12\r\n 13\r\n", 12, 13},
  };
  for (const auto& k : cases) {
    std::array<std::string, 4> names;
    const WorkRequest r = work_list(k.content, &names);
    EXPECT_EQ(r.BD, k.BD) << k.what;
    EXPECT_EQ(r.IB, k.IB) << k.what;
  }
}

// The first name fills all 20 columns and must come back whole. Leading blanks belong to a name,
// trailing ones do not.
TEST(WorkList, NamesAreTwentyCharactersWithoutTrailingBlanks) {
  std::array<std::string, 4> names;
  work_list("exactly twenty chars\n  leading kept   \nWORK3.TMP                       \nR\n", &names);
  EXPECT_EQ(names[0], "exactly twenty chars");
  EXPECT_EQ(names[1], "  leading kept");
  EXPECT_EQ(names[2], "WORK3.TMP");  // blanks beyond the 20th character are no loss
  EXPECT_EQ(names[3], "R");
}

// A name is never cut without a word: what would be lost, or a control character, is refused.
TEST(WorkList, NamesThatWouldBeCutOrHoldControlCharactersAreRefused) {
  // Whole messages are compared, so record number, columns and the \x form of control characters
  // are fixed too. Cutting the 27-character name at 20 would leave RESULTS_OF_CASE_0001, a
  // plausible name for a different file. The explicit length 19 is needed because the zero byte
  // would otherwise end the literal after WORK1.
  const struct {
    std::string list;
    std::string message;
  } cases[] = {
      {"W1\nW2\nW3\nRESULTS_OF_CASE_0001_v2.BIN\n",
       "WORK.LST, record 4, columns 1-20: the file name \"RESULTS_OF_CASE_0001_v2.BIN\" is longer than 20 characters; a name of "
       "at most 20 characters is expected"},
      {std::string("WORK1\0.TMP\nW2\nW3\nR\n", 19),
       "WORK.LST, record 1, columns 1-20: the file name \"WORK1\\x00.TMP\" holds a control character; letters, digits, blanks "
       "and punctuation are expected"},
      {"W1\n\tTAB\nW3\nR\n",
       "WORK.LST, record 2, columns 1-20: the file name \"\\x09TAB\" holds a control character; letters, digits, blanks and "
       "punctuation are expected"},
  };
  for (const auto& k : cases) {
    std::array<std::string, 4> names;
    try {
      work_list(k.list, &names);
      ADD_FAILURE() << k.message;
    } catch (const base::FatalIoError& e) {
      EXPECT_EQ(e.text(), k.message);
    }
  }
}

TEST(WorkList, MissingNamesAndNonIntegerSizesAreFatal) {
  // All four names are required, whereas the sizes may be absent; a size that is present must be a
  // 32-bit integer. So 60000000.0 fails for its decimal point and 3000000000 for exceeding
  // 2147483647. The last list has a good BD and fails on IB.
  const std::string cases[] = {
      "",
      "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\n",
      NAMES + IGNORED + "abc\n",
      NAMES + IGNORED + "1.5\n",
      NAMES + IGNORED + "60000000.0\n",
      NAMES + IGNORED + "3000000000\n",
      NAMES + IGNORED + "60000000\nx\n",
  };
  for (const auto& content : cases) EXPECT_THROW(work_list(content), FatalIoError) << content;
}

// Runs the test body in a fresh scratch directory as the working directory.
class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "keldron-startup-XXXXXX").string();
    // mkdtemp writes the real name over the X's in `t`, so `dir` can be set only afterwards. A
    // failure leaves SetUp here, before the working directory is changed.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir = t;
    previous = fs::current_path();
    fs::current_path(dir);
  }
  void TearDown() override {
    // Step out of the scratch directory before deleting it, since the working directory belongs to
    // the whole process and later tests use it. The error code keeps a failed removal from
    // throwing.
    fs::current_path(previous);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Replaces any earlier content. The temporary stream closes at the end of the statement, so the
  // text is in the file before the next call opens it.
  static void put(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }
  // A missing file also gives "", so a check that a file was emptied needs a separate check that
  // it exists.
  static std::string get(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The run writes its console text into the fixture's `console`, which is cleared here, so a test
  // should finish with one run before making the next.
  std::unique_ptr<keldron::base::Run> make_run(const std::string& replies) {
    auto run = std::make_unique<keldron::base::Run>();
    console.clear();
    run->units.set_console(TextIn::from_string("stdin", replies), TextOut::to_string(&console, "stdout"));
    return run;
  }

  fs::path dir, previous;
  std::string console;
};

TEST_F(StartUp, DialogueWorkListAndUnits) {
  put("WORK.LST", NAMES + IGNORED + "60000000\n");
  put("case.dat", "TITLE OF THE RUN\nSECOND\n");
  // This file and RESULT.BIN start with old content so that the checks below can tell an emptied
  // file from one left alone.
  put("POSTOUT.TXT", "old progress lines that must go\n");
  put("RESULT.BIN", "an earlier run's result file");
  auto run = make_run("case.dat                    \ncase.prn\n");  // blanks beyond 20 are no loss
  const WorkSizes sizes = start_up(*run);
  // Output may still be buffered; flush before looking at the console text or at files.
  run->units.flush_all();

  EXPECT_EQ(console,
            "\n\n KEY IN INPUT DATA FILE NAME [EX. B:DATA1.DAT] ====> \n"
            "\n KEY IN OUTPUT FILE NAME     [EX. B:DATA1.PRN] ====> \n");
  EXPECT_EQ(run->data_name, "case.dat");
  EXPECT_EQ(run->print_name, "case.prn");
  EXPECT_EQ(run->work_names, (std::array<std::string, 4>{"WORK1.TMP", "WORK2.TMP", "WORK3.TMP", "RESULT.BIN"}));
  // The request of 60000000 exceeds the minimum of 56000000 and is kept. The list stops at record
  // 12, so IB is requested as 0 and comes out as its minimum, 27000000.
  EXPECT_EQ(sizes.BD, 60000000);
  EXPECT_EQ(sizes.IB, 27000000);
  EXPECT_EQ(run->st.node_errors, 0);

  std::string rec;
  // start_up opens the data file but consumes none of it: the first record is still the next one.
  ASSERT_TRUE(run->units.in(Units::INPUT).next(rec));
  EXPECT_EQ(rec, "TITLE OF THE RUN");
  run->units.out(Units::PRINT).put("printed");
  run->units.flush_all();
  EXPECT_EQ(get("case.prn"), "printed\n");
  EXPECT_EQ(get("POSTOUT.TXT"), "");  // reused and overwritten from the start
  for (const char* f : {"WORK1.TMP", "WORK2.TMP", "WORK3.TMP", "RESULT.BIN"}) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(get("RESULT.BIN"), "");  // emptied when opened
  // Units 55 and 56 connect on first use only.
  EXPECT_FALSE(fs::exists("fort.55"));
  EXPECT_FALSE(fs::exists("fort.56"));
}

TEST_F(StartUp, MissingFilesAndRepliesAreFatal) {
  {
    // Each step adds one more of the needed files, so that the next missing item causes the
    // failure. The inner scopes destroy a run before the following one opens the same names.
    auto run = make_run("case.dat\ncase.prn\n");
    EXPECT_THROW(start_up(*run), FatalIoError);  // no WORK.LST
  }
  put("WORK.LST", NAMES);
  {
    auto run = make_run("case.dat\ncase.prn\n");
    EXPECT_THROW(start_up(*run), FatalIoError);  // no data file
    // Units 2, 3 and 4 are opened before the data file, the print file after it.
    EXPECT_TRUE(fs::exists("WORK3.TMP"));
    EXPECT_FALSE(fs::exists("case.prn"));
  }
  put("case.dat", "T\n");
  // Missing replies, and a reply that would be cut beyond its 20th character.
  for (const char* replies : {"", "case.dat\n", "\ncase.prn\n", "case.dat\n\n", "case.dat            and more\ncase.prn\n"}) {
    auto run = make_run(replies);
    EXPECT_THROW(start_up(*run), FatalIoError) << "replies '" << replies << "'";
  }
}

// Refusal has to come before a shared file is emptied, hence the content checks after each throw.
// Files count as the same by identity, not spelling, and fort.55 is refused as a work file even
// though unit 55 is not yet connected.
TEST_F(StartUp, TwoUnitsOnOneFileAreRefused) {
  put("case.dat", "DATA THAT MUST SURVIVE\n");
  struct Case {
    std::string work_list, replies;
  };
  const Case cases[] = {
      {NAMES, "case.dat\ncase.dat\n"},    // print file over the data file
      {NAMES, "case.dat\n./case.dat\n"},  // the same file under another spelling
      {NAMES, "case.dat\nWORK.LST\n"},
      {"WORK1.TMP\nWORK1.TMP\nWORK3.TMP\nRESULT.BIN\n", "case.dat\ncase.prn\n"},
      {"WORK1.TMP\nWORK2.TMP\nWORK3.TMP\ncase.dat\n", "case.dat\ncase.prn\n"},
      {"WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nPOSTOUT.TXT\n", "case.dat\ncase.prn\n"},
      {"fort.55\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n", "case.dat\ncase.prn\n"},
  };
  for (const auto& k : cases) {
    // The list is rewritten for each case, but case.dat is written just once, so damage done by
    // one case would show.
    put("WORK.LST", k.work_list);
    auto run = make_run(k.replies);
    EXPECT_THROW(start_up(*run), FatalIoError) << k.work_list << k.replies;
    EXPECT_EQ(get("case.dat"), "DATA THAT MUST SURVIVE\n");
    EXPECT_EQ(get("WORK.LST"), k.work_list);
  }
}

}  // namespace
}  // namespace keldron::run
