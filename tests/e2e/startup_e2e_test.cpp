// The executable as a user runs it, on the ways a run ends at start-up and in the storage plan:
// missing or damaged files, stop codes of the storage stages (checked before the arrays they
// guard are allocated, so the huge counts below cost nothing), MEMORY OVER and the bundled example.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/e2e.hpp"
#include "support/model_fixture.hpp"

namespace keldron::test {
namespace {

// Each test builds the text of a WORK.LST and a case.dat, hands them to run_case, and checks the
// exit status, standard error, console text and print file that come back. The helpers below write
// fixed-column records, so a test can push a single count past a limit and leave the other fields
// plausible. The cases follow the program's own order: opening files, reading control records,
// sizing the storage in stages, then a complete run. This text ends after record 4, so whatever a
// test appends starts at record 5; seven newlines then lead to record 12 (reals) and record 13
// (integers).
const std::string WORK_LST = "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n";
// The replies are not echoed into the captured console text, so the second prompt directly follows
// the first.
const std::string PROMPTS =
    "\n\n KEY IN INPUT DATA FILE NAME [EX. B:DATA1.DAT] ====> \n"
    "\n KEY IN OUTPUT FILE NAME     [EX. B:DATA1.PRN] ====> \n";

// The console shows a progress line as msgout frames it, while the print file holds the bare line;
// expectations for the console therefore go through here.
std::string progress(const std::string& line) { return msgout(line); }

// Right-justifies v in w columns: field(-3, 10) gives eight blanks and "-3". The number must fit,
// as 99999 just does in 5; a longer one would wrap the unsigned difference into an enormous blank
// count.
std::string field(long v, int w) {
  std::string s = std::to_string(v);
  return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

// Title and control records 2 to 4 of a confined steady run with the given sizes.
std::string control_records(long NUMNP, long NUMEL, long NUMMAT = 1, long LD = 1) {
  // Record 2 holds NUMNP in columns 1-10, NUMEL in 11-20, NUMMAT in 31-40 and LD in 41-45. The
  // text stops after record 4, so a run that passes the control records meets the end of the file
  // unless the caller appends element records.
  return "START-UP CASE\n" + field(NUMNP, 10) + field(NUMEL, 10) + field(20, 5) + field(0, 5) + field(NUMMAT, 10) +
         field(LD, 5) + "\n    1    0    1\n    0    0    0    0   -1    0\n";
}

std::string minimal_case() { return read_file(std::string(KELDRON_SOURCE_DIR) + "/examples/minimal/case.dat"); }

bool ends_with(const std::string& s, const std::string& tail) { return s.size() >= tail.size() && s.ends_with(tail); }

TEST(StartupE2E, MissingOrDamagedFilesEndWithStatusTwo) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::string names;  // a name the message must carry
    // True for the cases that fail while case.dat is being read, false for those that fail on
    // WORK.LST or on a missing data file.
    bool print_file;    // the print file was opened before the failure
  };
  const Case cases[] = {
      {"no WORK.LST", {{"case.dat", control_records(4, 1)}}, "WORK.LST", false},
      {"WORK.LST of three records", {{"WORK.LST", "W1\nW2\nW3\n"}, {"case.dat", control_records(4, 1)}}, "WORK.LST",
       false},
      {"letters in the work size", {{"WORK.LST", WORK_LST + "\n\n\n\n\n\n\nlots\n"}, {"case.dat", "T\n"}}, "WORK.LST",
       false},
      {"no data file", {{"WORK.LST", WORK_LST}}, "case.dat", false},
      {"data file ends in the control records", {{"WORK.LST", WORK_LST}, {"case.dat", "TITLE\n        10\n"}},
       "case.dat", true},
      {"letters in a numeric field",
       {{"WORK.LST", WORK_LST}, {"case.dat", "TITLE\n       1x0         1\n\n\n"}}, "case.dat", true},
      {"data file ends in the element records", {{"WORK.LST", WORK_LST}, {"case.dat", control_records(4, 2)}},
       "case.dat", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const CaseResult r = run_case(k.files);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(r.stderr_text.starts_with("keldron: ")) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find(k.names), std::string::npos) << r.stderr_text;
    // The first newline must also be the last character. On empty text both sides would be npos,
    // so it is the prefix check above that catches a silent failure.
    EXPECT_EQ(r.stderr_text.find('\n'), r.stderr_text.size() - 1) << "one line: " << r.stderr_text;
    // The prompts are expected even when WORK.LST is missing or damaged.
    EXPECT_TRUE(r.console.starts_with(PROMPTS)) << r.console;
    EXPECT_EQ(r.has("case.prn"), k.print_file);
  }
}

TEST(StartupE2E, StageOneStopsBeforeTheElementArraysExist) {
  // 6 x 5000000 integers exceed 27000000; small or absent requests do not shrink the check.
  for (const std::string& sizes : {std::string(), std::string("\n\n\n\n\n\n\n10\n20\n")}) {
    const CaseResult r = run_case({{"WORK.LST", WORK_LST + sizes}, {"case.dat", control_records(4, 5000000)}});
    // An exit status keeps only the low eight bits: 1111 arrives as 87, and 2222 in the next test
    // as 174. The full code is therefore checked in the first line of standard error.
    EXPECT_EQ(r.exit_status, 1111 % 256);
    EXPECT_EQ(r.stderr_text,
              "1111\nkeldron: stop code 1111: the work arrays are too small for the element records: raise "
              "WORK.LST record 13 (integers, now 27000000) to at least 30000000\n");
    // BD is NUMEL + 1 and IB is 6 x NUMEL + 1. Here IB is 30000001, eight digits for a seven-digit
    // field, hence the asterisks.
    EXPECT_EQ(first_difference(PROMPTS + progress("--- START ---") + progress("***  BD = 5000001   *** IB = *******"),
                               r.console),
              "");
    EXPECT_EQ(first_difference("***  BD = 5000001   *** IB = *******\n", r.file("case.prn")), "");
  }
}

TEST(StartupE2E, StageTwoStopsBeforeTheRowPointersExist) {
  // One element needs only 6 integers, so the first stage passes and the node count alone trips
  // the second: 6 + 27000000 + 1 = 27000007, the minimum named in the message.
  const std::string data = control_records(27000000, 1) +
                           "         1         1         2         3                   1       1.0    0\n";
  const CaseResult r = run_case({{"WORK.LST", WORK_LST}, {"case.dat", data}});
  EXPECT_EQ(r.exit_status, 2222 % 256);
  EXPECT_EQ(r.stderr_text,
            "2222\nkeldron: stop code 2222: the work arrays are too small for the row pointers of the matrix "
            "structure: raise WORK.LST record 13 (integers, now 27000000) to at least 27000007\n");
  const std::string print = r.file("case.prn");
  EXPECT_TRUE(print.starts_with("***  BD =       2   *** IB =       7\n")) << print;
  // The second-stage sizes must be the last line, which shows that the run went no further.
  EXPECT_TRUE(ends_with(print, "***  BD =       4   *** IB = *******\n")) << print;
  EXPECT_TRUE(ends_with(r.console, progress("***  BD =       4   *** IB = *******"))) << r.console;
}

TEST(StartupE2E, NegativeCountIsReportedOnPrintFileAndConsole) {
  const CaseResult r = run_case({{"WORK.LST", WORK_LST}, {"case.dat", control_records(4, -3)}});
  EXPECT_EQ(r.exit_status, 2);
  const std::string message = "CONTROL RECORD 2: NUMEL = -3; expected a count of 0 or more";
  // Standard error leads with the place of the count; the print file keeps the message alone.
  EXPECT_EQ(r.stderr_text, "keldron: case.dat, record 2, columns 11-20: " + message + "\n");
  EXPECT_TRUE(ends_with(r.file("case.prn"), message + "\n")) << r.file("case.prn");
  EXPECT_NE(r.console.find(message), std::string::npos) << r.console;
}

TEST(StartupE2E, MemoryOverSkipsTheAnalysisAndEndsWithItsOwnStatus) {
  // LD 100000 x NMAT1 1000: the material tables alone need 3E8 reals; nothing of it is allocated.
  std::string data = minimal_case();
  // The newline closing record 2 stays outside the replaced range, so the later records keep their
  // numbers.
  const auto record2_end = data.find('\n', data.find('\n') + 1);
  data.replace(data.find('\n') + 1, record2_end - data.find('\n') - 1,
               field(12, 10) + field(6, 10) + field(20, 5) + field(0, 5) + field(999, 10) + field(99999, 5) +
                   "    0    1    0        0.");
  const CaseResult r = run_case({{"WORK.LST", WORK_LST}, {"case.dat", data}});
  // The print file still ends with NORMAL TERMINATION, so the status is what tells this ending
  // from a completed run.
  EXPECT_EQ(r.exit_status, 6) << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.starts_with("keldron: MEMORY OVER: no analysis; ")) << r.stderr_text;
  // Only the leading digits are matched, because the other tables add to the 300000000 reals of
  // the material tables.
  EXPECT_NE(r.stderr_text.find("raise WORK.LST record 12 (reals, now 56000000) to at least 300"), std::string::npos)
      << r.stderr_text;
  const std::string print = r.file("case.prn");
  EXPECT_NE(print.find("\n STORAGE REQUIRD  BD= ******* IB= "), std::string::npos) << print;
  EXPECT_TRUE(ends_with(print, " !! ERROR !!! MEMORY OVER !! \n\n  ****  NORMAL TERMINATION **** \n")) << print;
  EXPECT_TRUE(ends_with(r.console, progress(" !! ERROR !!! MEMORY OVER !! "))) << r.console;
  EXPECT_EQ(r.console.find("ALL INPUT DATA"), std::string::npos);
}

TEST(StartupE2E, NegativeTableCountsCannotHideAnOversizedPartition) {
  // 3 x 1E8 reals of material tables, which two tables of -9999 x 9999 would offset in the storage
  // total: the negative counts are refused where they are read, before any storage is planned.
  std::string data = minimal_case();
  // Offsets of the first character of records 2 to 5: records 2 and 4 are swapped for new ones,
  // the title, record 3 and everything from record 5 on are kept.
  const auto r2 = data.find('\n') + 1, r3 = data.find('\n', r2) + 1, r4 = data.find('\n', r3) + 1;
  const auto r5 = data.find('\n', r4) + 1;
  data = data.substr(0, r2) + field(12, 10) + field(6, 10) + field(20, 5) + field(0, 5) + field(999, 10) +
         field(99999, 5) + "    0    1    0        0.\n" + data.substr(r3, r4 - r3) +
         "    0-9999 9999    0   -1    0    0    0    0    0    0    0-9999 9999\n" + data.substr(r5);
  const CaseResult r = run_case({{"WORK.LST", WORK_LST}, {"case.dat", data}});
  EXPECT_EQ(r.exit_status, 2) << r.stderr_text;
  const std::string print = r.file("case.prn");
  const std::string message = "CONTROL RECORD 4 (case.dat, record 4, columns 6-10): NVN = -9999; expected a count of 0 or more";
  // Without a STORAGE line, the refusal must have come before the storage plan was printed.
  EXPECT_EQ(print.find("STORAGE"), std::string::npos) << print;
  EXPECT_EQ(print.find("NORMAL TERMINATION"), std::string::npos) << print;
  EXPECT_NE(print.find(message), std::string::npos) << print;
  EXPECT_NE(r.console.find(message), std::string::npos);
}

TEST(StartupE2E, BundledExampleRunsToNormalTermination) {
  const CaseResult r = run_case_dir(std::string(KELDRON_SOURCE_DIR) + "/examples/minimal");
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  // Even a warning would fail this check.
  EXPECT_EQ(r.stderr_text, "");
  // The example has 6 elements: BD = 6 + 1 and IB = 6 x 6 + 1.
  EXPECT_TRUE(r.console.starts_with(PROMPTS + progress("--- START ---") +
                                    progress("***  BD =       7   *** IB =      37")))
      << r.console;
  const std::string print = r.file("case.prn");
  EXPECT_TRUE(print.starts_with("***  BD =       7   *** IB =      37\n")) << print;
  EXPECT_NE(print.find("\n STORAGE REQUIRD  BD= "), std::string::npos);
  EXPECT_TRUE(ends_with(print, "\n  ****  NORMAL TERMINATION **** \n")) << print;
  // Only the presence of these outputs is checked, not their contents.
  for (const char* f : {"POSTOUT.TXT", "RESULT.BIN", "fort.55"}) EXPECT_TRUE(r.has(f)) << f;
}

}  // namespace
}  // namespace keldron::test
