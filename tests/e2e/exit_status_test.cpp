// Every exit status of keldron with the line it writes on standard error, as a script sees them:
// one row per way a run ends. The numbers are the documented ones (README, exit-status table), so
// a status that moves breaks this table.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace keldron::test {
namespace {

using Files = std::map<std::string, std::string>;

const std::string WORK_LST = "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n";
const std::string SOURCE = KELDRON_SOURCE_DIR;

Files example(const std::string& dir) { return read_dir(dir); }
Files minimal() { return example(SOURCE + "/examples/minimal"); }
// The std::string wrapper lets + join the path pieces. Two rows quote record numbers and values
// from these inputs, so editing a case can also change the text expected below.
Files e2e_case(const std::string& name) { return example(std::string(KELDRON_E2E_DIR) + "/cases/" + name + "/input"); }

// The minimal example with record `line` (0-based) of its data file changed in columns
// `column`..`column + width - 1` to `value`, right-justified.
Files edited(std::size_t line, std::size_t column, std::size_t width, const std::string& value) {
  // A private copy of the example, so no edit reaches another row. at() throws if case.dat is
  // absent, where operator[] would quietly add an empty file.
  Files f = minimal();
  std::string& data = f.at("case.dat");
  std::size_t begin = 0;
  // Steps past one newline per record. The record must exist: a failed find gives npos, and npos +
  // 1 wraps to 0, which would restart the search at the first record.
  for (std::size_t k = 0; k < line; ++k) begin = data.find('\n', begin) + 1;
  const std::size_t end = data.find('\n', begin);
  std::string record = data.substr(begin, end - begin);
  // Columns count from 1, string offsets from 0. Columns 56-60 need a record of at least 60
  // characters, so a shorter one is padded with blanks before offset 55 is written.
  if (record.size() < column - 1 + width) record.resize(column - 1 + width, ' ');
  // The value must fit the field: a longer one makes width - value.size() wrap around, and the
  // string constructor throws. "1" in width 5 becomes four blanks and the digit, which overwrites
  // whatever the field held.
  record.replace(column - 1, width, std::string(width - value.size(), ' ') + value);
  data.replace(begin, end - begin, record);
  return f;
}

// Node 1 in the middle of a fan of 300 triangles: its matrix row would hold 302 terms.
Files fan() {
  // The second record announces 302 nodes and 300 elements and has to agree with the loop below.
  // The data ends after the element records, so the expected stop has to come before any node
  // record is needed.
  std::string data = "FAN OF 300 TRIANGLES AROUND NODE 1\n       302       300   20    0         1    1\n"
                     "    1    0    1    0 0  0       0.5    0\n"
                     "    0    0    0    0   -1    0    0    0    0    0    0    0    0    0\n";
  char record[96];
  for (int e = 1; e <= 300; ++e) {
    // Triangle e joins nodes 1, e + 1 and e + 2, with the third corner repeated as the fourth. The
    // last one uses 301 and 302, so node 1 meets nodes 2 to 302: 301 neighbours and itself make
    // 302 terms. With 298 triangles the row would hold 300 and fit. A record takes 76 characters
    // and the terminator, within the buffer.
    std::snprintf(record, sizeof record, "%10d%10d%10d%10d%10d%10d%10s%5d\n", e, 1, e + 1, e + 2, e + 2, 1, "1.0", 0);
    data += record;
  }
  return {{"WORK.LST", WORK_LST}, {"case.dat", data}};
}

struct Row {
  const char* what;
  // Called only when the row is run, so each run gets a freshly built set of files.
  std::function<Files()> files;
  std::vector<std::string> args;
  int status;
  std::string stderr_text;  // whole standard error
};

// Line numbers (0-based) of records of the minimal example.
constexpr std::size_t REC2 = 1, ELEM1 = 4, TIME_CONTROL = 8, LAST_NODE = 20;

// The rows are independent runs. Records in the messages count from 1, so the edit at ELEM1 = 4 is
// reported as record 5 and LAST_NODE = 20 as record 21; a record inserted in the minimal example
// moves both the constants and the texts.
TEST(ExitStatus, EachWayARunEndsHasItsStatusAndItsLine) {
  const std::vector<std::string> names = {"case.dat", "case.prn"};
  // A process status keeps only the low 8 bits, so stop code 1111 arrives as 87 and 999 as 231;
  // the full code is the first line of the text. The two 1111 rows differ in size: 100000000
  // elements need 600000000 integers, which a request can still give, while 2147483647 elements
  // need 12884901882, past the largest request, so the advice to raise the records gives way to
  // another message.
  const std::vector<Row> rows = {
      {"analysis complete", minimal, names, 0, ""},
      {"mesh check whose mesh passed", [] { return edited(REC2, 56, 5, "1"); }, names, 0, ""},
      {"command line refused", minimal, {"case.dat"}, 1,
       "keldron: PRINT: the print file name is required after the data file name (keldron --help shows the "
       "command line)\n"},
      {"data error", [] { return edited(LAST_NODE, 1, 10, "13"); }, names, 2,
       "keldron: case.dat, record 21, columns 1-10: NODE RECORDS: record for node 13 above the number of nodal points "
       "NUMNP = 12\n"},
      {"missing data file", minimal, {"other.dat", "case.prn"}, 2,
       "keldron: cannot open other.dat (the input data file): No such file or directory\n"},
      {"missing run list",
       [] {
         Files f = minimal();
         // The rest of the folder stays intact, so the run list is the only thing the program can
         // miss.
         f.erase("WORK.LST");
         return f;
       },
       names, 2,
       "keldron: cannot open WORK.LST (the run list): no such file in the working folder; its first four lines "
       "name the three work files and the result file the run writes, one name a line (for example WORK1.TMP, "
       "WORK2.TMP, WORK3.TMP and RESULT.BIN): write one beside the data file, or let keldron-model build the run "
       "folder\n"},
      {"element checks rejected the mesh", [] { return edited(ELEM1, 11, 10, "0"); }, names, 3,
       "keldron: case.dat, record 5, columns 11-20: the element checks rejected 1 element, the first: element 1 has "
       "corner 1 at node 0, not a node from 1 to 12; the ERROR ELEMENT records of case.prn list them all\n"},
      {"node records out of order", [] { return e2e_case("node_error"); }, names, 3,
       "keldron: case.dat, record 19, columns 1-10: node record for node 5 after node 5; node numbers must rise "
       "(ERROR IN NPIN on case.prn)\n"},
      {"steady state not converged", [] { return e2e_case("steady_failure"); }, names, 4,
       "keldron: warning: time control (case.dat, record 10, columns 41-50): MINIMUM ERROR = -1 is negative; no head "
       "change is ever at most that, so no pass converges (a steady state ends with ERR IN STEADY STATE, a transient "
       "step is halved up to MAXREC times)\n"
       "keldron: the initial steady state did not converge in MAXIT = 1 iterations: the last head change was 0 at "
       "node 12, above MINIMUM ERROR = -1 (raise MAXIT in control record 2, or MINIMUM ERROR in the time control)\n"},
      {"MEMORY OVER", [] { return edited(REC2, 31, 15, "999" + std::string(2, ' ') + "99999"); }, names, 6,
       "keldron: MEMORY OVER: no analysis; the arrays of the analysis do not fit the work arrays: raise WORK.LST "
       "record 12 (reals, now 56000000) to at least 300000381\n"},
      {"steps exhausted", [] { return e2e_case("recul"); }, names, 7,
       "keldron: warning: time control (case.dat, record 10, columns 41-50): MINIMUM ERROR = -1 is negative; no head "
       "change is ever at most that, so no pass converges (a steady state ends with ERR IN STEADY STATE, a transient "
       "step is halved up to MAXREC times)\n"
       "keldron: step 1 ending at time 0.5 did not converge in MAXIT = 1 iterations, halved MAXREC = 3 times; the "
       "analysis stopped before FINAL TIME = 10 (raise MAXIT or MINIMUM ERROR, or shorten the steps)\n"},
      {"stop code 0", fan, names, 8,
       "0\nkeldron: stop code 0: the matrix row of node 1 would hold 302 terms, more than 300: node 1 shares "
       "elements with 301 other nodes, at most 299 are possible; split the elements around it\n"},
      {"stop code 1111", [] { return edited(REC2, 11, 10, "100000000"); }, names, 1111 % 256,
       "1111\nkeldron: stop code 1111: the work arrays are too small for the element records: raise WORK.LST "
       "record 12 (reals, now 56000000) to at least 100000000 and WORK.LST record 13 (integers, now 27000000) to "
       "at least 600000000\n"},
      {"stop code 1111 beyond any request", [] { return edited(REC2, 11, 10, "2147483647"); }, names, 1111 % 256,
       "1111\nkeldron: stop code 1111: the work arrays are too small for the element records: the mesh needs "
       "2147483647 reals and 12884901882 integers, more than any WORK.LST request (at most 2147483647 each) can "
       "give\n"},
      {"stop code 999", [] { return edited(TIME_CONTROL, 61, 10, "1.E-300"); }, names, 999 % 256,
       "999\nkeldron: stop code 999: the linear solver did not converge in ITMAX = 60 iterations (step 0); raise "
       "SOLV TOLERANCE (time control, columns 61-70) or check the transmissivities and heads of the data\n"},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure message, since all rows share the same two checks.
    SCOPED_TRACE(row.what);
    const CaseResult r = run_case_args(row.files(), row.args);
    // EXPECT rather than ASSERT: a wrong status still lets the text be compared and the remaining
    // rows run.
    EXPECT_EQ(r.exit_status, row.status);
    // Compares the whole stream, so an additional warning fails the row, and the empty text of the
    // first two rows demands silence.
    EXPECT_EQ(r.stderr_text, row.stderr_text);
  }
}

}  // namespace
}  // namespace keldron::test
