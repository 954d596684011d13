// Malformed and out-of-model inputs, run through the executable as a user runs it: each row names
// what is wrong, the exit status, where the message goes and a part of it. Rows are variations of
// the bundled minimal example (12 nodes, 6 elements, one material, steady confined flow), so each
// shows one fault on an otherwise sound case.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/wait.h>

#include "base/scratch.hpp"
#include "run/lint.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

// Contents of the run list WORK.LST, one file name a line: records 1 to 3 are the work files,
// record 4 is the result file, which the tests read back as RESULT.BIN. The name rows of the first
// test replace this text as a whole, so the names there must keep the same order.
const std::string WORK_LST = "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n";

// The data file as lines, edited by fixed columns (1-based, right-justified as the layouts read).
struct Data {
  // Held without their newlines; text() puts them back. The index is 0-based, while the program's
  // messages count records from 1, so lines[13] is what a message calls record 14.
  std::vector<std::string> lines;

  // Reads the example afresh at each call, so an edit made for one row cannot reach another. A
  // final newline adds no empty last line, because the loop ends once start equals the text's
  // size; a last line without a newline is still taken, through the npos branch.
  static Data minimal() {
    Data d;
    const std::string text = read_file(std::string(KELDRON_SOURCE_DIR) + "/examples/minimal/case.dat");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      d.lines.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return d;
  }
  // Overwrites one fixed-width field and leaves the other columns alone. For example set(REC4, 21,
  // 5, "2") writes four blanks and the 2, so that the digit stands in column 25. The value must be
  // no longer than the width, as the count of leading blanks is an unsigned difference. A line
  // number outside the data throws from at().
  Data& set(std::size_t line, std::size_t column, std::size_t width, const std::string& value) {
    std::string& l = lines.at(line);
    // Trailing blanks may be absent from the file's line, so a short line is first filled with
    // blanks up to the end of the field; otherwise replace() could start beyond the end and throw,
    // or put the value in the wrong columns.
    if (l.size() < column - 1 + width) l.resize(column - 1 + width, ' ');
    l.replace(column - 1, width, std::string(width - value.size(), ' ') + value);
    // Returning the object lets edits be chained, also on the temporary that minimal() gives. Such
    // a chain has to be used or copied within the same statement, since the reference does not
    // keep the temporary alive.
    return *this;
  }
  // The new line takes index `before`, and the lines from there on move up by one. The line
  // constants of the minimal example are then one too low for everything behind it, which is why
  // transient() has line numbers of its own.
  Data& insert(std::size_t before, const std::string& line) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(before), line);
    return *this;
  }
  // Cuts the data after `count` lines, so the first missing record is number count + 1:
  // keep(TIME_CONTROL) leaves records 1 to 8, and the program meets the end of the file at record
  // 9. The count should not exceed the present number of lines, as resize() would then add empty
  // ones.
  Data& keep(std::size_t count) {
    lines.resize(count);
    return *this;
  }
  Data& add(const std::string& line) {
    lines.push_back(line);
    return *this;
  }
  // Ends every line with a newline, the last one too. A Data without lines gives an empty text,
  // which is how the empty data file of the first row is made.
  std::string text() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// Line numbers (0-based) of the minimal example.
constexpr std::size_t REC2 = 1, REC3 = 2, REC4 = 3, ELEM1 = 4, TIME_CONTROL = 8, LAYERS = 9, NODE1 = 12,
                      LAST_NODE = 20;

// A transient run of problem type 2 with one print-out time at 2.0: steps 1, 2, 3 of length 1.
Data transient() {
  Data d = Data::minimal();
  // Columns 21-25 of record 4 hold the problem type and columns 31-35 the number of print-out
  // times NT. NT has to agree with the print-out record inserted below: with NT = 0 that record
  // would be taken for the material data that come next.
  d.set(REC4, 21, 5, "2").set(REC4, 31, 5, "1");
  // The fields are INITIAL TIME, MAXIMUM TIME and FINAL TIME. MULTIPLY FACTOR in columns 21-30
  // stays as the example has it; the refusals expected below quote it as 1, which is why the steps
  // keep their length.
  d.set(TIME_CONTROL, 1, 10, "1.0").set(TIME_CONTROL, 11, 10, "1.0").set(TIME_CONTROL, 31, 10, "3.0");
  // The print-out times follow the time control directly, as record 10. Materials and nodes
  // therefore start one line later than in the minimal example.
  d.insert(TIME_CONTROL + 1, "       2.0");
  return d;
}
constexpr std::size_t T_LAYERS = LAYERS + 1, T_NODE1 = NODE1 + 1;  // line numbers in transient()

// transient() with one head function of two points after the materials, followed by node 1.
Data with_head_function(const std::string& pairs, const std::string& node1_kode, const std::string& node1_nobu) {
  Data d = transient();
  // The three fields are IVHEAD, the number of head functions NVN and the points of each, NFP.
  // They announce the single two-point table inserted below, so counts and table must be changed
  // together.
  d.set(REC4, 1, 5, "1").set(REC4, 6, 5, "1").set(REC4, 11, 5, "2");
  // The text holds value and time in turn, ten columns each: "10.0, 0., 12.0, 10.0" is head 10 at
  // time 0 and head 12 at time 10. The table becomes record 14 and pushes node 1 to record 15,
  // hence T_NODE1 + 1 in the next line.
  d.insert(T_NODE1, pairs);
  d.set(T_NODE1 + 1, 11, 5, node1_kode).set(T_NODE1 + 1, 16, 5, node1_nobu);
  return d;
}

// Problem type 0 with a new boundary condition group after the data (one node record).
Data with_new_group(const std::string& time_record, const std::string& node_record) {
  Data d = transient();
  d.set(REC4, 21, 5, "0");
  // transient() has 22 records, so the count becomes record 23, the time record 24 and the node
  // record 25. The places expected in the new group's messages rest on these numbers. The count of
  // 1 goes with the single node record added.
  d.add("    1").add(time_record);
  d.add(node_record);
  return d;
}

std::filesystem::path case_input(const std::string& name) {
  return std::filesystem::path(KELDRON_E2E_DIR) / "cases" / name / "input";
}

// Selects the set of checks made on a finished run. Stderr asks for the message as the whole of
// standard error; PrintAndConsole also wants it on the print file and the console; StopCode wants
// the bare digits first; PrintOnly and Warning expect a print file that still ends with the
// termination record.
enum class Where { Stderr, PrintAndConsole, StopCode, PrintOnly, Warning };

struct Row {
  const char* what;
  // A function and not a ready map, so that the files are built when the row is run, inside its
  // SCOPED_TRACE. Rows that use the database or another helper can capture it from the test's
  // scope.
  std::function<std::map<std::string, std::string>()> files;
  // What the system reports is the low eight bits of the exit value, so stop codes are written
  // modulo 256: 1111 gives 87 and 2222 gives 174. The full code is checked through the digits on
  // standard error.
  int status;
  Where where;
  std::string message;  // standard error's whole line after "keldron: ", the stop code, or a part of the record
};

// The keys are file names in the run's folder. "case.dat" has to match the first reply given to
// the program and the file name that the expected messages start with.
std::map<std::string, std::string> files_of(const Data& d, const std::string& work = WORK_LST) {
  return {{"WORK.LST", work}, {"case.dat", d.text()}};
}

// The minimal example's address database, for the reuse rows.
std::string minimal_database() {
  // The minimal example does not ask for an existing database, so this run writes fort.55 itself.
  // The status is not looked at here; the caller checks that the text is not empty.
  const CaseResult r = run_case(files_of(Data::minimal()));
  return r.file("fort.55");
}

TEST(MalformedInput, EachEndsWithItsMessageAndStatus) {
  const std::string db = minimal_database();
  // Stops the test before any row depends on the database. With an empty text the size minus 9
  // would wrap round, substr() would cut nothing, and the row of the cut database would not test
  // what it says.
  ASSERT_FALSE(db.empty());
  // Sets IDBASE to 1 in columns 36-40 of record 3. The data come in by value, and the lambda's
  // deduced return type drops the reference that set() gives, so the caller receives a copy and
  // not a reference to the dead parameter.
  auto reuse = [](Data d) { return d.set(REC3, 36, 5, "1"); };

  // Edits use 0-based line constants and messages 1-based records: a change at NODE1 + 1, index
  // 13, is reported at record 14. In the edits of transient() one more line lies before the nodes.
  // A message with an embedded NUL is given with its length, since a plain literal would end at
  // that byte.
  const std::vector<Row> rows = {
      // Truncated files: an end of file in a required record is fatal and names the file.
      {"empty data file", [] { return files_of(Data{}); }, 2, Where::Stderr, "case.dat, record 1: end of file"},
      {"data end in the time control", [] { return files_of(Data::minimal().keep(TIME_CONTROL)); }, 2, Where::Stderr,
       "case.dat, record 9: end of file"},
      {"data end in the material tables", [] { return files_of(Data::minimal().keep(LAYERS + 2)); }, 2,
       Where::Stderr, "case.dat, record 12: end of file"},
      {"data end in the node records", [] { return files_of(Data::minimal().keep(NODE1 + 3)); }, 2, Where::Stderr,
       "case.dat, record 16: end of file"},
      {"new boundary condition group cut after its count",
       [] {
         // The group's count is appended as record 23 and nothing follows, so the program finds
         // the end of the file where the group's time record, number 24, is due.
         Data d = transient();
         d.set(REC4, 21, 5, "0").add("    1");
         return files_of(d);
       },
       2, Where::Stderr, "case.dat, record 24: end of file"},
      // Letters in numeric fields.
      {"letter in a node coordinate", [] { return files_of(Data::minimal().set(NODE1 + 1, 21, 10, "1O.0")); }, 2,
       Where::Stderr, "case.dat, record 14, columns 21-30 (E10.3): \"1O.0\" is not a number"},
      {"letter in an element material", [] { return files_of(Data::minimal().set(ELEM1, 51, 10, "l")); }, 2,
       Where::Stderr, "case.dat, record 5, columns 51-60 (I10): \"l\" is not a whole number"},
      {"letter in the time control", [] { return files_of(Data::minimal().set(TIME_CONTROL, 31, 10, "ten")); }, 2,
       Where::Stderr, "case.dat, record 9, columns 31-40 (F10.0): \"ten\" is not a number"},
      {"integer too large for its field", [] { return files_of(Data::minimal().set(REC2, 1, 10, "9999999999")); },
       2, Where::Stderr, "case.dat, record 2, columns 1-10 (I10): \"9999999999\" does not fit a 4-byte integer"},
      // Out-of-range counts and numbers.
      {"negative NUMNP", [] { return files_of(Data::minimal().set(REC2, 1, 10, "-5")); }, 2, Where::PrintAndConsole,
       "CONTROL RECORD 2: NUMNP = -5; expected a count of 0 or more"},
      {"negative NUMEL", [] { return files_of(Data::minimal().set(REC2, 11, 10, "-1")); }, 2,
       Where::PrintAndConsole, "CONTROL RECORD 2: NUMEL = -1; expected a count of 0 or more"},
      {"huge NUMEL: stage 1 stops before allocating",
       [] { return files_of(Data::minimal().set(REC2, 11, 10, "2147483647")); }, 1111 % 256, Where::StopCode,
       "1111"},
      {"huge NUMNP: stage 2 stops before allocating",
       [] { return files_of(Data::minimal().set(REC2, 1, 10, "2147483647")); }, 2222 % 256, Where::StopCode,
       "2222"},
      {"node record above NUMNP", [] { return files_of(Data::minimal().set(LAST_NODE, 1, 10, "13")); }, 2,
       Where::PrintAndConsole, "NODE RECORDS: record for node 13 above the number of nodal points NUMNP = 12"},
      {"first node record not node 1", [] { return files_of(Data::minimal().set(NODE1, 1, 10, "2")); }, 2,
       Where::PrintAndConsole, "NODE RECORDS: the first record is for node 2, expected node 1"},
      {"element record above NUMEL", [] { return files_of(Data::minimal().set(ELEM1 + 3, 1, 10, "7")); }, 2,
       Where::PrintAndConsole, "ELEMENT RECORDS: record for element 7 above the number of elements NUMEL = 6"},
      {"element numbers not rising", [] { return files_of(Data::minimal().set(ELEM1 + 2, 1, 10, "3")); }, 2,
       Where::PrintAndConsole, "ELEMENT RECORDS: record for element 3 after element 3"},
      {"generation past the largest corner number",
       [] { return files_of(Data::minimal().set(ELEM1, 11, 10, "2147483647")); }, 2, Where::PrintAndConsole,
       "ELEMENT RECORDS: element 2, generated from element 1, would have corner 1 one above 2147483647; corner "
       "numbers must be node numbers"},
      {"corner 0: the element checks reject it, the termination record follows",
       [] { return files_of(Data::minimal().set(ELEM1, 11, 10, "0")); }, 3, Where::PrintOnly,
       "ERROR ELEMENT =           1  : NODE NUMBER ERROR"},
      {"coordinate beyond the range of a real",
       [] { return files_of(Data::minimal().set(REC2, 56, 5, "1").set(NODE1 + 1, 21, 10, "1.E999")); }, 2,
       Where::Stderr,
       "case.dat, record 14, columns 21-30 (E10.3): \"1.E999\" is too large for a real (the largest is about "
       "1.8E+308)"},
      // Reals that are not finite are refused where they are read, whatever the field.
      {"TBEL NaN", [] { return files_of(Data::minimal().set(REC2, 61, 10, "NaN")); }, 2, Where::Stderr,
       "case.dat, record 2, columns 61-70 (F10.0): \"NaN\" is not a number (NaN); a finite number is expected"},
      {"INITIAL TIME 1.E400", [] { return files_of(transient().set(TIME_CONTROL, 1, 10, "1.E400")); }, 2,
       Where::Stderr,
       "case.dat, record 9, columns 1-10 (F10.0): \"1.E400\" is too large for a real (the largest is about "
       "1.8E+308)"},
      {"FINAL TIME 1.E9999999", [] { return files_of(transient().set(TIME_CONTROL, 31, 10, "1.E9999999")); }, 2,
       Where::Stderr,
       "case.dat, record 9, columns 31-40 (F10.0): \"1.E9999999\" is too large for a real (the largest is about "
       "1.8E+308)"},
      {"FINAL TIME Infinity", [] { return files_of(transient().set(TIME_CONTROL, 31, 10, "Infinity")); }, 2,
       Where::Stderr, "case.dat, record 9, columns 31-40 (F10.0): \"Infinity\" is infinite; a finite number is expected"},
      {"BL NaN on a generating node record", [] { return files_of(Data::minimal().set(NODE1 + 1, 71, 10, "nan")); }, 2,
       Where::Stderr,
       "case.dat, record 14, columns 71-80 (E10.3): \"nan\" is not a number (NaN); a finite number is expected"},
      {"NaN print-out time", [] { return files_of(transient().set(TIME_CONTROL + 1, 1, 10, "NaN")); }, 2,
       Where::Stderr,
       "case.dat, record 10, columns 1-10 (F10.0): \"NaN\" is not a number (NaN); a finite number is expected"},
      {"free-form node coordinate -inf",
       [] {
         // A 1 in columns 36-40 of record 4 turns on the free-form reading of node records. Such a
         // field has no fixed columns, so the message names the item instead: -inf is the ninth
         // value of the line.
         Data d = Data::minimal().set(REC4, 36, 5, "1");
         d.lines[NODE1] = "1 1 0 0. 0. 10. 0. 0. -inf";
         return files_of(d);
       },
       2, Where::Stderr, "case.dat, record 13: \"-inf\" is infinite; a finite number is expected (item 9 of a free-form read)"},
      {"a NUL byte in a field is shown as it stands",
       [] { return files_of(Data::minimal().set(NODE1 + 1, 21, 10, std::string("1\0O", 3))); }, 2, Where::Stderr,
       std::string("case.dat, record 14, columns 21-30 (E10.3): \"1\0O\" is not a number", 65)},
      // Names that would be cut.
      {"result file name of 27 characters in WORK.LST",
       [] { return files_of(Data::minimal(), "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULTS_OF_CASE_0001_v2.BIN\n"); }, 2,
       Where::Stderr,
       "WORK.LST, record 4, columns 1-20: the file name \"RESULTS_OF_CASE_0001_v2.BIN\" is longer than 20 characters; a name of at "
       "most 20 characters is expected"},
      {"NUL byte in a work file name",
       [] { return files_of(Data::minimal(), std::string("WORK1\0.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n", 42)); },
       2, Where::Stderr,
       "WORK.LST, record 1, columns 1-20: the file name \"WORK1\\x00.TMP\" holds a control character; letters, digits, blanks and "
       "punctuation are expected"},
      // Physically impossible values.
      {"negative layer width", [] { return files_of(Data::minimal().set(LAYERS + 2, 21, 10, "-10.0")); }, 2,
       Where::PrintAndConsole,
       "MATERIAL RECORDS (case.dat, record 12, columns 21-30): material 1, layer 1: width = -10; a value of 0 or "
       "more is expected"},
      {"negative permeability", [] { return files_of(Data::minimal().set(LAYERS + 1, 31, 10, "-5.0")); }, 2,
       Where::PrintAndConsole,
       "MATERIAL RECORDS (case.dat, record 11, columns 31-40): material 1, layer 1: permeability = -5; a value of 0 "
       "or more is expected"},
      {"negative storage", [] { return files_of(Data::minimal().set(LAYERS + 2, 31, 10, "-0.001")); }, 2,
       Where::PrintAndConsole,
       "MATERIAL RECORDS (case.dat, record 12, columns 31-40): material 1, layer 1: storage coefficient = -0.001; a "
       "value of 0 or more is expected"},
      {"negative group transmissibility",
       [] {
         auto f = read_dir(case_input("groups"));
         std::string& d = f["case.dat"];
         // The search runs from the end because the group material's value is the last such field,
         // on record 29. Old and new text are both ten characters long, which keeps the later
         // columns in place. If the example no longer held this field, replace() would throw and
         // not leave the data unchanged.
         d.replace(d.rfind("       0.5"), 10, "      -0.5");
         return f;
       },
       2, Where::PrintAndConsole,
       "ELEMENT GROUP RECORDS (case.dat, record 29, columns 1-10): the group material's transmissibility = -0.5; a "
       "value of 0 or more is expected"},
      {"SOLV TOLERANCE 1.E30", [] { return files_of(Data::minimal().set(TIME_CONTROL, 61, 10, "1.E30")); }, 2,
       Where::PrintAndConsole,
       "TIME CONTROL RECORD (case.dat, record 9, columns 61-70): SOLV TOLERANCE = 1e+30; a tolerance below 1 is "
       "expected"},
      {"FINAL TIME 1.7E308", [] { return files_of(transient().set(TIME_CONTROL, 31, 10, "1.7E308")); }, 2,
       Where::PrintAndConsole,
       "time control: FINAL TIME = 1.7e+308 cannot be reached: steps of 1 would need more than 2.14748e+09 steps "
       "(INITIAL TIME 1, MAXIMUM TIME 1, MULTIPLY FACTOR 1)"},
      {"steps that shrink and never reach FINAL TIME",
       [] { return files_of(transient().set(TIME_CONTROL, 11, 10, "5.0").set(TIME_CONTROL, 21, 10, "0.5")); }, 2,
       Where::PrintAndConsole,
       "time control: FINAL TIME = 3 cannot be reached: the steps shrink and together never pass 2 (INITIAL TIME 1, "
       "MAXIMUM TIME 5, MULTIPLY FACTOR 0.5)"},
      {"NT = -1", [] { return files_of(Data::minimal().set(REC4, 31, 5, "-1")); }, 2, Where::PrintAndConsole,
       "CONTROL RECORD 4 (case.dat, record 4, columns 31-35): NT = -1; expected a count of 0 or more"},
      {"unused NIP = -3", [] { return files_of(Data::minimal().set(REC4, 66, 5, "-3")); }, 2, Where::PrintAndConsole,
       "CONTROL RECORD 4 (case.dat, record 4, columns 66-70): NIP = -3; expected a count of 0 or more"},
      // Legal but almost surely a mistake: a warning, and the run goes on.
      {"print-out times that do not increase",
       [] {
         // NT rises to 2 together with the second time, and both times share record 10, in columns
         // 1-10 and 11-20. The second time, 1.5, lies before the first, 2.0; the run is expected
         // to go on to status 0 with a warning.
         Data d = transient().set(REC4, 31, 5, "2");
         d.lines[TIME_CONTROL + 1] = "       2.0       1.5";
         return files_of(d);
       },
       0, Where::Warning,
       "print-out times (case.dat, record 10, columns 11-20): time 2 = 1.5 does not follow time 1 = 2; print-out "
       "times must increase, and a time already passed is skipped without an output"},
      {"negative MINIMUM ERROR", [] { return files_of(transient().set(TIME_CONTROL, 41, 10, "-0.001")); }, 7,
       Where::Warning,
       "time control (case.dat, record 9, columns 41-50): MINIMUM ERROR = -0.001 is negative; no head change is "
       "ever at most that, so no pass converges (a steady state ends with ERR IN STEADY STATE, a transient step is "
       "halved up to MAXREC times)"},
      {"a comma ends a number field early",
       [] { return files_of(Data::minimal().set(NODE1 + 1, 21, 10, "  10.,    ")); }, 0, Where::Warning,
       "case.dat, record 14, column 26: a comma ends the number field of columns 21-30 early; the fields after it "
       "are read from the column after the comma, not from their own columns"},
      {"element material above the tables",
       [] { return files_of(Data::minimal().set(ELEM1 + 3, 51, 10, "3")); }, 0, Where::Warning,
       "ELEMENT RECORDS: element 6 has material 3 in its element record, above the 1 material tables; it is never "
       "assembled, and free nodes that only it touches keep their start heads"},
      {"more layers than the table room", [] { return files_of(Data::minimal().set(LAYERS, 1, 5, "5")); }, 2,
       Where::PrintAndConsole,
       "MATERIAL RECORDS: material 1 has 5 layers; expected 0 to 2 (the table room LD = 3 rows, base row included)"},
      {"negative NUMMAT", [] { return files_of(Data::minimal().set(REC2, 31, 10, "-2")); }, 2,
       Where::PrintAndConsole, "MATERIAL RECORDS: the number of materials NUMMAT = -2 is negative"},
      {"51 element groups", [] { return files_of(Data::minimal().set(REC3, 21, 2, "51")); }, 2,
       Where::PrintAndConsole, "ELEMENT GROUP RECORDS: 51 groups; at most 50"},
      // Function numbers outside their tables.
      {"head function number above NVN",
       [] { return files_of(with_head_function("      10.0        0.      12.0      10.0", "3", "2")); }, 2,
       Where::PrintAndConsole, "NODE RECORDS: node 1 with KODE 3 follows head function 2; expected 1 to NVN = 1"},
      {"stage node without head functions",
       [] {
         Data d = transient();
         // No function table is inserted here, so node 1 is still at T_NODE1, not at T_NODE1 + 1
         // as in with_head_function(). KODE 13 with function 1 then asks for a head function
         // although IVHEAD = 2 had none read.
         d.set(REC4, 1, 5, "2").set(T_NODE1, 11, 5, "13").set(T_NODE1, 16, 5, "1");
         return files_of(d);
       },
       2, Where::PrintAndConsole, "no head functions were read (IVHEAD = 2)"},
      {"infiltration function number 0",
       [] {
         Data d = transient();
         // These fields announce one infiltration function (NIF, columns 61-65) of two points
         // (NIP, columns 66-70), matching the table inserted below. The element records are left
         // as they are, so element 1 still names function 0, outside the range 1 to 1.
         d.set(REC4, 16, 5, "1").set(REC4, 61, 5, "1").set(REC4, 66, 5, "2");
         d.insert(T_NODE1, "    0.0001        0.    0.0001      10.0");
         return files_of(d);
       },
       2, Where::PrintAndConsole, "ELEMENT RECORDS: element 1 follows infiltration function 0; expected 1 to NIF = 1"},
      {"new group for node 13",
       [] {
         // The example has 12 nodes, so 13 is the first number out of range. The time record is
         // sound, which leaves the node number as the only fault of the group.
         return files_of(with_new_group("       1.0       1.0       1.0       3.0     0.001    0    3",
                                        "        13    1    0      10.0        0.        0.       4.0"));
       },
       2, Where::PrintAndConsole,
       "NEW BOUNDARY CONDITION RECORDS: node record 1 is for node 13; expected 1 to NUMNP = 12"},
      {"new group with more print-out times than room",
       [] {
         // The 5 in columns 51-55 is the group's number of print-out times. The first data asked
         // for a single one through transient(), and the expected refusal names that 1 as the
         // limit.
         return files_of(with_new_group("       1.0       1.0       1.0       3.0     0.001    5    3",
                                        "         1    1    0      10.0        0.        0.       4.0"));
       },
       2, Where::PrintAndConsole, "NEW BOUNDARY CONDITION RECORDS: 5 print-out times; at most 1"},
      // Tables and times that would divide by zero or step backwards.
      {"head function with equal times at its end, rising",
       [] { return files_of(with_head_function("      10.0       0.5      12.0       0.5", "3", "1")); }, 2,
       Where::PrintAndConsole,
       "head function 1 at time 1: TABLE LOOKUP: rows 1 and 2 have the same abscissa 0.5, and the value at 1 lies "
       "on the line through them; the abscissas must rise there"},
      {"head function with equal times at its end, level",
       [] { return files_of(with_head_function("      10.0       0.5      10.0       0.5", "3", "1")); }, 2,
       Where::PrintAndConsole, "head function 1 at time 1: TABLE LOOKUP: rows 1 and 2 have the same abscissa 0.5"},
      {"zero INITIAL TIME", [] { return files_of(transient().set(TIME_CONTROL, 1, 10, "0.")); }, 2,
       Where::PrintAndConsole, "step 1 at time 0 has a step length of 0"},
      {"zero MULTIPLY FACTOR",
       [] { return files_of(transient().set(TIME_CONTROL, 11, 10, "2.0").set(TIME_CONTROL, 21, 10, "0.")); }, 2,
       Where::PrintAndConsole, "step 2 at time 1 has a step length of 0"},
      {"final time before the end of the first step",
       [] {
         Data d = transient();
         // NT goes to 0 and the print-out record goes with it; leaving it would make the program
         // read the time 2.0 as the start of the material data.
         d.set(REC4, 31, 5, "0").lines.erase(d.lines.begin() + TIME_CONTROL + 1);
         // The first step ends at INITIAL TIME 1.0, already past this FINAL TIME, so what is left
         // is 0.5 - 1.0 = -0.5, the step length in the message.
         d.set(TIME_CONTROL, 31, 10, "0.5");
         return files_of(d);
       },
       2, Where::PrintAndConsole, "has a step length of -0.5"},
      {"new group with a zero INITIAL TIME",
       [] {
         return files_of(with_new_group("        0.       1.0       1.0       3.0     0.001    0    3",
                                        "         1    1    0      10.0        0.        0.       4.0"));
       },
       2, Where::PrintAndConsole, "has a step length of 0"},
      {"print-out time already passed is skipped, normal end",
       [] {
         Data d = transient();
         // Step 1 ends at time 1, so 0.5 has been passed before the first chance to print it. The
         // run still ends normally and only the warning tells of the skipped output.
         d.lines[TIME_CONTROL + 1] = "       0.5";
         return files_of(d);
       },
       0, Where::Warning,
       "print-out time 1 = 0.5 had already passed at step 1 (time 1); it is skipped without an output"},
      {"head of 1E300 overflows the solver",
       [] { return files_of(Data::minimal().set(NODE1, 41, 10, "1.E300").set(NODE1, 11, 5, "0")); }, 2,
       Where::PrintAndConsole, "NOT A FINITE NUMBER"},
      // The address database.
      {"IDBASE without a database", [reuse] { return files_of(reuse(Data::minimal())); }, 2, Where::Stderr,
       "case.dat, record 3, columns 36-40: cannot open fort.55 for reading: No such file or directory (IDBASE = 1 "
       "reads the matrix address database "
       "written by an earlier run)"},
      {"IDBASE with a database of another node count",
       [&] {
         // The count and an added record for node 13 agree, so the data are sound on their own.
         // The fault is only that the database supplied below was written for 12 nodes.
         auto f = files_of(reuse(Data::minimal()).set(REC2, 1, 10, "13").add(
             "        13    1    0      40.0      20.0       5.0        0.        0.       4.0"));
         f["fort.55"] = db;
         return f;
       },
       1111 % 256, Where::StopCode, "1111"},
      {"IDBASE with a cut database",
       [&] {
         auto f = files_of(reuse(Data::minimal()));
         // Taking nine bytes off the end leaves the last unformatted record shorter than the
         // length its marker gives, while the beginning of the file stays readable.
         f["fort.55"] = db.substr(0, db.size() - 9);
         return f;
       },
       2, Where::Stderr, "fort.55: unformatted record damaged (shorter than its marker says)"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The second argument holds the program's replies: the data file's name, then the print file's
    // name. The checks below read case.prn for that reason.
    const CaseResult r = run_case(row.files(), "case.dat\ncase.prn\n", 60);
    // EXPECT and not ASSERT, here and in the checks below, so that one failing row does not hide
    // the results of the rows after it.
    EXPECT_EQ(r.exit_status, row.status) << r.stderr_text;
    const std::string prn = r.file("case.prn");
    switch (row.where) {
      case Where::Stderr:
        EXPECT_TRUE(r.stderr_text.starts_with("keldron: ")) << r.stderr_text;
        // Equality and not a search: a second line, or a word more than the row's message, fails
        // the row. The print file is not looked at in this case.
        EXPECT_EQ(r.stderr_text, "keldron: " + row.message + "\n");
        break;
      case Where::PrintAndConsole:
        // Standard error has the same message, in one line.
        EXPECT_TRUE(r.stderr_text.starts_with("keldron: ")) << r.stderr_text;
        EXPECT_NE(r.stderr_text.find(row.message), std::string::npos) << r.stderr_text;
        // The first newline must be the last character, which means exactly one line. On an empty
        // text both sides are the same value, npos, so it is the starts_with check above that
        // rejects a run that said nothing.
        EXPECT_EQ(r.stderr_text.find('\n'), r.stderr_text.size() - 1) << r.stderr_text;
        EXPECT_NE(prn.find(row.message), std::string::npos) << prn.substr(prn.size() > 400 ? prn.size() - 400 : 0);
        EXPECT_NE(r.console.find(row.message), std::string::npos) << r.console;
        // The message is the last record: nothing after it, the termination record included.
        EXPECT_TRUE(prn.ends_with("\n")) << "print file ends with a whole record";
        EXPECT_EQ(prn.find("NORMAL TERMINATION"), std::string::npos);
        break;
      case Where::StopCode:
        // The digits alone, then what they mean.
        EXPECT_TRUE(r.stderr_text.starts_with(row.message + "\nkeldron: stop code " + row.message + ": "))
            << r.stderr_text;
        // Two newlines mean the line with the bare code and the line that explains it, and nothing
        // more.
        EXPECT_EQ(std::count(r.stderr_text.begin(), r.stderr_text.end(), '\n'), 2) << r.stderr_text;
        break;
      case Where::PrintOnly:
        // A run that ends with the termination record but was rejected says so on standard error.
        if (row.status == 0) {
          EXPECT_EQ(r.stderr_text, "");
        } else {
          EXPECT_TRUE(r.stderr_text.starts_with("keldron: ")) << r.stderr_text;
          EXPECT_EQ(r.stderr_text.find('\n'), r.stderr_text.size() - 1) << r.stderr_text;
        }
        EXPECT_NE(prn.find(row.message), std::string::npos) << prn;
        // The element checks reject the data but the program still closes its print file with the
        // normal termination record. The exit status and the line on standard error are therefore
        // what tells such a run from a good one.
        EXPECT_TRUE(prn.ends_with("  ****  NORMAL TERMINATION **** \n")) << prn;
        break;
      // For the search a newline is put in front of the text, so that the warning is matched as a
      // whole line even when it is the first one, where no newline precedes it.
      case Where::Warning:
        // The warning is one of the lines, and every line is a warning, but for the reason of a
        // status other than 0, which comes last.
        EXPECT_NE(("\n" + r.stderr_text).find("\nkeldron: warning: " + row.message + "\n"), std::string::npos)
            << r.stderr_text;
        for (std::size_t at = 0; at < r.stderr_text.size(); at = r.stderr_text.find('\n', at) + 1) {
          // A line is the last one when the position after its newline is the end of the text.
          // With a status other than 0 that line holds the reason for the failure, so the loop
          // leaves it unchecked.
          const bool last = r.stderr_text.find('\n', at) + 1 == r.stderr_text.size();
          if (last && row.status != 0) break;
          // 18 is the length of the prefix "keldron: warning: ", so only the start of each line is
          // compared.
          EXPECT_EQ(r.stderr_text.compare(at, 18, "keldron: warning: "), 0) << r.stderr_text;
        }
        EXPECT_EQ(prn.find(row.message), std::string::npos) << "never on the print file";
        EXPECT_TRUE(prn.ends_with("  ****  NORMAL TERMINATION **** \n")) << prn;
        break;
    }
  }
}

// A refusal made after the reading, from a relation of records or a table, names the place of the
// value it refuses as a parse error does: standard error's line starts with the file, the record
// and the columns (the field of a free-form record), and keldron-lint names the same place. The
// print file keeps its message as it was, without the place.
TEST(MalformedInput, EachRefusalNamesTheFileRecordAndColumnsOfItsValue) {
  // One refused input and the place it must be reported at. Rows that leave out the last value get
  // lint = true and are checked against keldron-lint as well; rows whose fault lies outside what
  // the lint looks at give false.
  struct Place {
    const char* what;
    std::function<std::map<std::string, std::string>()> files;
    int status;
    std::string at;       // the place standard error's line starts with, after "keldron: "
    std::string message;  // the start of what follows it
    // keldron-lint refuses the same data: it reads no WORK.LST and no new group, and checks no time
    // step, function value or problem type of the analysis.
    bool lint = true;
  };
  auto groups = [](const std::string& from, const std::string& to) {
    auto f = read_dir(case_input("groups"));
    std::string& d = f["case.dat"];
    // Replaces the first match, so `from` has to be long enough to be found at the intended record
    // first. It must have the same length as `to`, or the columns after it would shift. A text
    // that is not found makes replace() throw.
    d.replace(d.find(from), from.size(), to);
    return f;
  };
  // A node record without a fault, for the row whose error must come from the group's time record
  // alone.
  const std::string good_node = "         1    1    0      10.0        0.        0.       4.0";
  // A fault in a record also reaches the elements generated from it: corner 55 of element 1 spoils
  // element 2 too, hence "rejected 2 elements". In the row for element 5, record 7 gives element 4
  // corner 12, which is valid, and generation adds one, so the refused node is 13 and the place
  // names both elements.
  const std::vector<Place> rows = {
      // Sequence and range of the node and element numbers.
      {"first node record numbered 41", [] { return files_of(Data::minimal().set(NODE1, 1, 10, "41")); }, 2,
       "case.dat, record 13, columns 1-10", "NODE RECORDS: the first record is for node 41, expected node 1"},
      {"node record above NUMNP", [] { return files_of(Data::minimal().set(LAST_NODE, 1, 10, "13")); }, 2,
       "case.dat, record 21, columns 1-10", "NODE RECORDS: record for node 13 above"},
      {"node numbers that do not rise", [] { return files_of(Data::minimal().set(NODE1 + 2, 1, 10, "2")); }, 3,
       "case.dat, record 15, columns 1-10", "node record for node 2 after node 2"},
      {"free-form first node record numbered 3",
       [] {
         Data d = Data::minimal().set(REC4, 36, 5, "1");
         d.lines[NODE1] = "3 1 0 0. 0. 10. 0. 0. 4.";
         return files_of(d);
       },
       2, "case.dat, record 13, field 1", "NODE RECORDS: the first record is for node 3"},
      {"first element record numbered 2", [] { return files_of(Data::minimal().set(ELEM1, 1, 10, "2")); }, 2,
       "case.dat, record 5, columns 1-10", "ELEMENT RECORDS: the first record is for element 2, expected element 1"},
      {"element record above NUMEL", [] { return files_of(Data::minimal().set(ELEM1 + 3, 1, 10, "7")); }, 2,
       "case.dat, record 8, columns 1-10", "ELEMENT RECORDS: record for element 7 above"},
      // The element checks, made once the nodes are in: the corner refused, or all corners of a
      // triangle of no area.
      {"corner 4 beyond NUMNP", [] { return files_of(Data::minimal().set(ELEM1, 41, 10, "55")); }, 3,
       "case.dat, record 5, columns 41-50",
       "the element checks rejected 2 elements, the first: element 1 has corner 4 at node 55, not a node from 1 "
       "to 12"},
      {"a node twice in an element", [] { return files_of(Data::minimal().set(ELEM1, 21, 10, "1")); }, 3,
       "case.dat, record 5, columns 21-30", "the element checks rejected 2 elements, the first: element 1 has node 1 at corners 1 and 2"},
      {"corners clockwise",
       [] { return files_of(Data::minimal().set(ELEM1, 21, 10, "5").set(ELEM1, 41, 10, "2")); }, 3,
       "case.dat, record 5, columns 11-50", "the element checks rejected"},
      {"a generated element's corner beyond NUMNP",
       [] { return files_of(Data::minimal().set(ELEM1 + 2, 31, 10, "12")); }, 3,
       "case.dat, record 7, columns 31-40 (element 5 generated from element 4)",
       "the element checks rejected 1 element, the first: element 5 has corner 3 at node 13"},
      {"free-form corner 4 beyond NUMNP",
       [] {
         Data d = Data::minimal().set(REC4, 41, 5, "1");
         // Field 1 is the element number, so corner 4 is field 5. The switch for free-form
         // elements is columns 41-45 of record 4, separate from the one for nodes in columns
         // 36-40.
         d.lines[ELEM1] = "1 1 2 6 55 1 1.0 0";
         return files_of(d);
       },
       3, "case.dat, record 5, field 5", "the element checks rejected 2 elements, the first: element 1 has corner 4"},
      {"material of the group material without groups",
       [] { return files_of(Data::minimal().set(ELEM1, 51, 10, "2")); }, 2, "case.dat, record 5, columns 51-60",
       "ELEMENT RECORDS: element 1 has material 2, the group material"},
      // Counts of the control records, refused where they are first used.
      {"NUMEL -1", [] { return files_of(Data::minimal().set(REC2, 11, 10, "-1")); }, 2,
       "case.dat, record 2, columns 11-20", "CONTROL RECORD 2: NUMEL = -1"},
      {"NUMMAT -2", [] { return files_of(Data::minimal().set(REC2, 31, 10, "-2")); }, 2,
       "case.dat, record 2, columns 31-40", "MATERIAL RECORDS: the number of materials NUMMAT = -2"},
      {"51 element groups", [] { return files_of(Data::minimal().set(REC3, 21, 2, "51")); }, 2,
       "case.dat, record 3, columns 21-22", "ELEMENT GROUP RECORDS: 51 groups"},
      {"problem type 7", [] { return files_of(Data::minimal().set(REC4, 21, 5, "7")); }, 2,
       "case.dat, record 4, columns 21-25", "control record 4: problem type IPROB = 7", false},
      // Material tables and element groups.
      {"more layers than the table room", [] { return files_of(Data::minimal().set(LAYERS, 1, 5, "5")); }, 2,
       "case.dat, record 10, columns 1-5", "MATERIAL RECORDS: material 1 has 5 layers"},
      {"group control node 2 beyond NUMNP", [&] { return groups("         1       0.0        11", "         1       0.0        13"); },
       2, "case.dat, record 27, columns 21-30", "ELEMENT GROUP RECORDS: group 1 has control node 13"},
      {"group element beyond NUMEL", [&] { return groups("         3         0         0", "         3         6         0"); }, 2,
       "case.dat, record 28, columns 11-20", "ELEMENT GROUP RECORDS: group 1 lists element 6"},
      // Time functions and the time control.
      {"head function number above NVN",
       [] { return files_of(with_head_function("      10.0        0.      12.0      10.0", "3", "2")); }, 2,
       "case.dat, record 15, columns 16-20", "NODE RECORDS: node 1 with KODE 3 follows head function 2"},
      {"infiltration function number 0",
       [] {
         Data d = transient();
         d.set(REC4, 16, 5, "1").set(REC4, 61, 5, "1").set(REC4, 66, 5, "2");
         // The added table shifts only the records behind it. The refused value is the function
         // number in the element record, so the expected place is record 5 and not the table.
         d.insert(T_NODE1, "    0.0001        0.    0.0001      10.0");
         return files_of(d);
       },
       2, "case.dat, record 5, columns 71-75", "ELEMENT RECORDS: element 1 follows infiltration function 0"},
      {"head function with equal times",
       [] { return files_of(with_head_function("      10.0       0.5      12.0       0.5", "3", "1")); }, 2,
       "case.dat, record 14, columns 31-40", "head function 1 at time 1: TABLE LOOKUP: rows 1 and 2", false},
      {"zero INITIAL TIME", [] { return files_of(transient().set(TIME_CONTROL, 1, 10, "0.")); }, 2,
       "case.dat, record 9, columns 1-10", "time control: step 1 at time 0 has a step length of 0", false},
      {"FINAL TIME out of reach", [] { return files_of(transient().set(TIME_CONTROL, 31, 10, "1.7E308")); }, 2,
       "case.dat, record 9, columns 31-40", "time control: FINAL TIME = 1.7e+308 cannot be reached", false},
      // The new boundary condition group, read after the first steady state.
      {"new group for node 13",
       [] {
         return files_of(with_new_group("       1.0       1.0       1.0       3.0     0.001    0    3",
                                        "        13    1    0      10.0        0.        0.       4.0"));
       },
       2, "case.dat, record 25, columns 1-10", "NEW BOUNDARY CONDITION RECORDS: node record 1 is for node 13", false},
      {"new group with more print-out times than room",
       [&] { return files_of(with_new_group("       1.0       1.0       1.0       3.0     0.001    5    3", good_node)); },
       2, "case.dat, record 24, columns 51-55", "NEW BOUNDARY CONDITION RECORDS: 5 print-out times", false},
      {"new group's node on head function 2 of 1",
       [&] {
         // Node 1 starts with KODE 1 and no function, so the first data pass and the fault appears
         // only when the new group gives the node KODE 3 with function 2. The table adds one
         // record, so the group's count is record 24, its time record 25 and its node record 26.
         Data d = with_head_function("      10.0        0.      12.0      10.0", "1", "0");
         d.set(REC4, 21, 5, "0").add("    1").add("       1.0       1.0       1.0       3.0     0.001    0    3");
         d.add("         1    3    2      10.0        0.        0.       4.0");
         return files_of(d);
       },
       2, "case.dat, record 26, columns 16-20", "NEW BOUNDARY CONDITION RECORDS: node 1 with KODE 3", false},
      // The run list and the address database.
      {"blank name of work file 1",
       [] { return files_of(Data::minimal(), "\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n"); }, 2,
       "WORK.LST, record 1, columns 1-20", "no file name given for work file 1", false},
      {"IDBASE without a database", [] { return files_of(Data::minimal().set(REC3, 36, 5, "1")); }, 2,
       "case.dat, record 3, columns 36-40", "cannot open fort.55 for reading", false},
  };

  const base::ScratchDir scratch("keldron-places");
  const std::string lint_dir = scratch.path().string();
  for (const Place& row : rows) {
    SCOPED_TRACE(row.what);
    // Kept in a variable because the run and the lint below must see the same data.
    const auto files = row.files();
    const CaseResult r = run_case(files, "case.dat\ncase.prn\n", 60);
    EXPECT_EQ(r.exit_status, row.status) << r.stderr_text;
    // Only the start is compared, since the row gives no more than the beginning of the message;
    // the next check makes sure that it all stands on one line.
    EXPECT_TRUE(r.stderr_text.starts_with("keldron: " + row.at + ": " + row.message)) << r.stderr_text;
    EXPECT_EQ(r.stderr_text.find('\n'), r.stderr_text.size() - 1) << r.stderr_text;
    // The print file's records are those of the program: the place is standard error's alone.
    EXPECT_EQ(r.file("case.prn").find(row.at), std::string::npos);
    if (!row.lint) continue;
    // The lint's first error, at the same record and columns.
    const run::LintReport lint = run::lint_data(files.at("case.dat"), "case.dat", lint_dir);
    // The findings may hold warnings before the first error, so they are passed over by level. The
    // ASSERT below must come before the iterator is used, as a lint without an error gives end().
    const auto error = std::find_if(lint.findings.begin(), lint.findings.end(),
                                    [](const run::LintFinding& f) { return f.level == run::LintFinding::Level::Error; });
    ASSERT_NE(error, lint.findings.end());
    const std::string finding = run::format_finding(*error, "case.dat");
    // The remark about a generated element is cut off before the comparison: "case.dat, record 7,
    // columns 31-40 (element 5 ...)" becomes "case.dat, record 7, columns 31-40". A place without
    // a bracket is compared whole, because substr() with npos takes everything.
    EXPECT_NE(finding.find(row.at.substr(0, row.at.find(" ("))), std::string::npos) << finding;
  }
}

// Drops the last `n` records of a text.
std::string without_last_records(std::string text, int n) {
  for (int k = 0; k < n && !text.empty(); ++k) {
    // Removes the final newline first, so that rfind() meets the newline before the last record
    // and not the one behind it. From "a\nb\nc\n" this leaves "a\nb\n". When no newline is left
    // the only record goes and the text is empty; n = 0 returns the text unchanged.
    text.pop_back();
    const auto p = text.rfind('\n');
    text.resize(p == std::string::npos ? 0 : p + 1);
  }
  return text;
}

// A run that ends early keeps every record written before its end: its print file (but the records
// of its end), result file and progress file are the beginning of those of the same run without
// the fault.
TEST(MalformedInput, EveryWayOutKeepsTheRecordsWrittenBeforeIt) {
  const std::string good_group = "         1    1    0      10.0        0.        0.       4.0";
  const std::string time_record = "       1.0       1.0       1.0       3.0     0.001    0    3";
  // The run all others are measured against. It must succeed, since a sound run that ended early
  // would have too little output for the prefix checks to mean anything.
  const CaseResult sound = run_case(files_of(with_new_group(time_record, good_group)));
  ASSERT_EQ(sound.exit_status, 0) << sound.stderr_text;

  struct Way {
    const char* what;
    Data data;
    int status;
    int end_records;  // records of the end on the print file (a data error's message)
  };
  Data cut = with_new_group(time_record, good_group);
  // Drops the group's node record but keeps its count and time record, so the steady state is
  // computed and the end of the file is met inside the new group.
  cut.keep(cut.lines.size() - 1);
  // The first two ways put one message record on the print file, to be dropped before the
  // comparison. The end of the data file is reported on standard error, so there is nothing to
  // drop and the count is 0.
  const Way ways[] = {
      {"a data error in the new group",
       with_new_group(time_record, "        99    1    0        0.        0.        0.       4.0"), 2, 1},
      {"a zero step length from the new group",
       with_new_group("        0.       1.0       1.0       3.0     0.001    0    3", good_group), 2, 1},
      {"the data file ends in the new group", cut, 2, 0},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.what);
    const CaseResult r = run_case(files_of(w.data));
    EXPECT_EQ(r.exit_status, w.status) << r.stderr_text;
    const std::string prn = without_last_records(r.file("case.prn"), w.end_records);
    // The new group's echo differs from the sound run's from the first changed value on.
    const std::string kept = prn.substr(0, prn.find(" * NEW **"));
    EXPECT_TRUE(sound.file("case.prn").starts_with(kept)) << first_difference(sound.file("case.prn"), prn);
    // An empty text is a prefix of anything, so this check makes sure that the part compared
    // reaches at least as far as the solved steady state.
    EXPECT_NE(kept.find(" *** SUCCESS TO CONVERGENCE IN SOLVER"), std::string::npos) << "the steady state is kept";
    const std::string result = r.file("RESULT.BIN"), post = mask_postout_seconds(r.file("POSTOUT.TXT"));
    // Needed for the same reason as above: without it an empty result file would pass the prefix
    // check.
    EXPECT_GT(result.size(), 0u);
    EXPECT_TRUE(sound.file("RESULT.BIN").starts_with(result)) << "result file of " << result.size() << " bytes";
    // One record of the progress file: the step finished before the new group failed. Both sides
    // of the next comparison pass through mask_postout_seconds(), so they are compared in the same
    // form.
    EXPECT_EQ(std::count(post.begin(), post.end(), '\n'), 1) << post;
    EXPECT_TRUE(mask_postout_seconds(sound.file("POSTOUT.TXT")).starts_with(post)) << post;
    EXPECT_EQ(r.file("fort.55"), sound.file("fort.55"));
  }

  // Stop code 999: the failure line is the last record; the database and the mesh block are whole.
  Data tight = Data::minimal();
  // The value is positive and below 1, so the range check on SOLV TOLERANCE accepts it, but it is
  // too small for the solver to reach. The run therefore uses up its 60 iterations and ends with
  // code 999, which the system reports as 231.
  tight.set(TIME_CONTROL, 61, 10, "1.E-300");
  const CaseResult stop = run_case(files_of(tight));
  const CaseResult plain = run_case(files_of(Data::minimal()));
  EXPECT_EQ(stop.exit_status, 999 % 256);
  EXPECT_TRUE(stop.stderr_text.starts_with("999\nkeldron: stop code 999: the linear solver did not converge in "
                                           "ITMAX = 60 iterations"))
      << stop.stderr_text;
  EXPECT_TRUE(stop.file("case.prn").ends_with(" *** FAILURE TO CONVERGENCE IN SOLVER -- ITMAX =   60\n"));
  EXPECT_EQ(stop.file("fort.55"), plain.file("fort.55"));
  EXPECT_GT(stop.file("RESULT.BIN").size(), 0u);
  // The result file of the stopped run must be a true beginning of the complete one, and the check
  // before it excludes the empty file that would pass here unnoticed.
  EXPECT_TRUE(plain.file("RESULT.BIN").starts_with(stop.file("RESULT.BIN")));

  // A steady state that does not converge: its message is the last record, with exit status 4.
  const CaseResult steady = run_case_dir(case_input("steady_failure"));
  EXPECT_EQ(steady.exit_status, 4);
  EXPECT_TRUE(steady.file("case.prn").ends_with(" ???????  ERR IN STEADY STATE ??????\n"));
  EXPECT_GT(steady.file("RESULT.BIN").size(), 0u);
}

// A rerun in the folder of a complete run that stops early leaves no record of the earlier run in
// any output file: each holds what the rerun wrote, often nothing.
TEST(MalformedInput, AFailedRerunLeavesNoRecordOfTheEarlierRun) {
  struct Rerun {
    const char* what;
    Data data;
    int status;
  };
  const Rerun reruns[] = {
      {"a letter in a node record", transient().set(T_NODE1 + 1, 21, 10, "1O.0"), 2},
      {"the data file ends in the node records", transient().keep(T_NODE1 + 3), 2},
      {"ERROR IN NPIN", transient().set(T_NODE1 + 1, 1, 10, "1"), 3},
      {"MEMORY OVER", transient().set(REC4, 6, 5, "9999").set(REC4, 11, 5, "99999"), 6},
      {"stop 1111", transient().set(REC2, 11, 10, "2147483647"), 1111 % 256},
  };
  for (const Rerun& rr : reruns) {
    SCOPED_TRACE(rr.what);
    // A new complete run for each row, so that every rerun starts in a folder with full output
    // files and not in one already emptied by the row before.
    const CaseResult first = run_case(files_of(transient()));
    ASSERT_EQ(first.exit_status, 0) << first.stderr_text;
    // Without contents in these files beforehand, finding them empty after the rerun would prove
    // nothing.
    ASSERT_GT(first.file("RESULT.BIN").size(), 0u);
    ASSERT_GT(first.file("fort.56").size(), 0u);
    // Runs in the folder of the first run, over its files, where run_case() would not meet the
    // earlier output.
    const CaseResult again = run_case_in(first.dir, files_of(rr.data));
    EXPECT_EQ(again.exit_status, rr.status) << again.stderr_text;
    // None of these reaches an output: every output file is empty.
    EXPECT_EQ(again.file("RESULT.BIN"), "");
    EXPECT_EQ(again.file("POSTOUT.TXT"), "");
    EXPECT_EQ(again.file("fort.56"), "");
    // The file has to be there as well as empty: the rerun cleared the old contents but the file
    // itself remains.
    EXPECT_TRUE(again.has("fort.56"));
  }

  // A rerun that reads the address database opens it for reading only: a missing one stays missing.
  const CaseResult no_db = run_case(files_of(Data::minimal().set(REC3, 36, 5, "1")));
  // A fresh folder, so no earlier run can have left a database. Opening it in a mode that creates
  // files would leave an empty fort.55 behind and fail the next check.
  EXPECT_EQ(no_db.exit_status, 2);
  EXPECT_FALSE(no_db.has("fort.55"));
}

// Counts that fit the work sizes a run list may ask for (2^31 - 1 of each) but whose arrays the
// machine cannot give: the process runs with 2 GB of address space, so each allocation fails
// quickly. AddressSanitizer reserves far more address space than that, so a sanitizer build skips.
TEST(MalformedInput, AllocationThatCannotSucceedEndsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limit and AddressSanitizer do not mix";
#else
  // Seven blank records follow the four names, so the two work sizes stand in records 12 and 13.
  // They are raised to the largest 4-byte integer because with the usual sizes these counts end
  // earlier, with a stop code or MEMORY OVER, and never reach an allocation.
  const std::string big_work = WORK_LST + "\n\n\n\n\n\n\n2147483647\n2147483647\n";
  struct Big {
    const char* what;
    Data data;
    std::string message;
  };
  // The sizes in the messages follow from the counts: 9.6 GB for 300000000 elements is 32 bytes
  // each, and 2.4 GB for as many nodes is 8 bytes each. In the last row 9999 functions of 99999
  // points are 999890001 points, about 16.0 GB at 16 bytes a point.
  const Big rows[] = {
      {"NUMEL of 300000000", Data::minimal().set(REC2, 11, 10, "300000000"),
       "CONTROL RECORD 2 (case.dat, record 2, columns 11-20): NUMEL = 300000000: the element arrays would need "
       "9.6 GB, more than the 2.0 GB this process may use (its address-space limit (RLIMIT_AS))"},
      {"NUMNP of 300000000", Data::minimal().set(REC2, 1, 10, "300000000"),
       "CONTROL RECORD 2 (case.dat, record 2, columns 1-10): NUMNP = 300000000 with CONTROL RECORD 2 (case.dat, "
       "record 2, columns 11-20): NUMEL = 6: the matrix structure would need 2.4 GB, more than the 2.0 GB this "
       "process may use (its address-space limit (RLIMIT_AS))"},
      {"head functions of 999999999 points", Data::minimal().set(REC4, 6, 5, "9999").set(REC4, 11, 5, "99999"),
       "CONTROL RECORD 4 (case.dat, record 4, columns 6-10 and 11-15): NVN = 9999 and NFP = 99999: the arrays of "
       "the final partition would need 16.0 GB, more than the 2.0 GB this process may use (its address-space "
       "limit (RLIMIT_AS))"},
  };
  for (const Big& row : rows) {
    SCOPED_TRACE(row.what);
    // run_case has no way to limit the process, so the run is started here.
    const std::filesystem::path d = new_temp_dir("keldron-big");
    const std::string dir = d.string();
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the command below starts. Binary mode writes the bytes as they are.
    for (const auto& [name, text] : files_of(row.data, big_work)) std::ofstream(d / name, std::ios::binary) << text;
    std::ofstream(d / "replies") << "case.dat\ncase.prn\n";
    // The limit is set in the shell that system() starts, so it binds the program and not the test
    // process. ulimit -v counts units of 1024 bytes: 2000000 of them are 2.048e9 bytes, the 2.0 GB
    // of the messages. A run stopped by timeout returns 124 and so fails the status check.
    const std::string cmd = "cd '" + dir + "' && ulimit -v 2000000 && timeout 120 '" + KELDRON_EXE +
                            "' < replies > console.txt 2> stderr.txt";
    const int status = std::system(cmd.c_str());
    // WEXITSTATUS has a meaning only for a process that ended by itself, so this must hold first;
    // ASSERT stops the test here otherwise.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // The whole of standard error is compared, so a further line, such as one from an uncaught
    // allocation failure, would fail the row.
    EXPECT_EQ(read_file(d / "stderr.txt"), "keldron: " + row.message + "\n");
    const std::string prn = read_file(d / "case.prn");
    EXPECT_TRUE(prn.ends_with(row.message + "\n")) << prn;
    EXPECT_NE(read_file(d / "console.txt").find(row.message), std::string::npos);
  }
#endif
}

}  // namespace
}  // namespace keldron::test
