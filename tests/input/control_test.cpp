/*
 * Feeds short decks held in strings to the readers of the control records and of the time control
 * group, then compares the fields they leave in a Run. A deck goes in through run_on, which gives
 * a test a fresh Run, so cases share no state. Several tests then take one more record with
 * next_record: if it is the marker put after the group, the reader took exactly its own records.
 * The time control tests set NT and size TPRINT by hand where they need them, since no control
 * records are read there first.
 */
#include "input/control.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/errors.hpp"
#include "support/input_fixture.hpp"

namespace keldron::input {
namespace {

// Right-justifies v in w columns: field(-5, 5) gives "   -5". The number must fit, because the
// width subtraction is unsigned and would wrap to a huge count for a longer one.
std::string field(long v, int w) {
  std::string s = std::to_string(v);
  return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

std::unique_ptr<base::Run> run_on(const std::string& data) {
  auto r = std::make_unique<base::Run>();
  test::attach_data(*r, data);
  return r;
}

// Takes the record off the same unit the reader used, so a second call gives the one after it. At
// the end of the data the expectation fails but the test runs on.
std::string next_record(base::Run& r) {
  std::string rec;
  EXPECT_TRUE(r.units.in(base::Units::INPUT).next(rec));
  return rec;
}

TEST(ControlRecords, EveryFieldFromItsColumns) {
  const std::string data =
      "A TITLE WITH  TWO BLANKS AND TRAILING ONES    \n"
      //        NUMNP     NUMEL MAXIT IMPL    NUMMAT   LD MREC IVEL IMSH      TBEL
      "      1234        56    7    1       123    9    2    1    1      -2.5\n"
      // IF9 NPRT ISAV IPOL NG IVELD RELAX IDBASE
      "    1    5    1    1 7 -1      0.25    3\n"
      "    1    2    3    1   -2    1    4    1    1    1    6    7    8    9   99\n"
      "NEXT GROUP\n";
  auto r = run_on(data);
  read_control_records(*r);
  const base::Control& c = r->ctl;
  std::string title = "A TITLE WITH  TWO BLANKS AND TRAILING ONES    ";
  // The reader keeps the title at a full 80 columns, trailing blanks included, so the expected
  // text is padded to match.
  title.resize(80, ' ');
  EXPECT_EQ(c.TITLE, title);
  EXPECT_EQ(c.NUMNP, 1234);
  EXPECT_EQ(c.NUMEL, 56);
  EXPECT_EQ(c.MAXIT, 7);
  EXPECT_EQ(c.IMPLIC, 1);
  EXPECT_EQ(c.NUMMAT, 123);
  // The record holds 9 and the reader stores one more; small values are raised differently, see
  // DefaultsApplyInColumnOrder.
  EXPECT_EQ(c.LD, 10);
  EXPECT_EQ(c.MAXREC, 2);
  EXPECT_EQ(c.IVELO, 1);
  EXPECT_EQ(c.IMESH, 1);
  EXPECT_EQ(c.TBEL, -2.5);
  EXPECT_EQ(c.IFILE9, 1);
  EXPECT_EQ(c.NPRINT, 5);
  EXPECT_EQ(c.ISAVE, 1);
  EXPECT_EQ(c.IPOLAR, 1);
  EXPECT_EQ(c.NGROUP, 7);
  EXPECT_EQ(c.IVELD, -1);
  EXPECT_EQ(c.RELAX, 0.25);
  EXPECT_EQ(c.IDBASE, 3);
  EXPECT_EQ(c.IVHEAD, 1);
  EXPECT_EQ(c.NVN, 2);
  EXPECT_EQ(c.NFP, 3);
  EXPECT_EQ(c.IINF, 1);
  EXPECT_EQ(c.IPROB, -2);
  EXPECT_EQ(c.IAQF, 1);
  EXPECT_EQ(c.NT, 4);
  EXPECT_EQ(c.NTP, 4);
  EXPECT_EQ(c.IFREEN, 1);
  EXPECT_EQ(c.IFREEE, 1);
  EXPECT_EQ(c.IVQ, 1);
  EXPECT_EQ(c.NDQ, 6);
  EXPECT_EQ(c.NQP, 7);
  EXPECT_EQ(c.NIF, 8);
  EXPECT_EQ(c.NIP, 9);
  // Columns 71-80 of record 4 are not read, and the next group starts on the next record.
  EXPECT_EQ(next_record(*r), "NEXT GROUP");
}

// Rows are filled by position, ten values read and then ten expected, so moving a member here
// changes what the table means. The last pair differs in name: NT goes in and NTP comes out.
struct DefaultCase {
  int LD, MAXREC, NPRINT, NVN, NFP, NDQ, NQP, NIF, NIP, NT;  // as read (blank = 0)
  int want_LD, want_MAXREC, want_NPRINT, want_NVN, want_NFP, want_NDQ, want_NQP, want_NIF, want_NIP,
      want_NTP;
};

TEST(ControlRecords, DefaultsApplyInColumnOrder) {
  const DefaultCase cases[] = {
      // LD MREC NPRT NVN NFP NDQ NQP NIF NIP  NT | after the defaults
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 3, 1, 1, 1, 1, 1, 1, 1},
      {1, -1, -5, 2, 5, 3, 0, 4, 6, 3, 3, 4, 3, 2, 5, 3, 5, 4, 6, 3},  // NQP takes NFP
      {7, 9, 2, 0, 0, 0, 7, 0, 0, 10, 8, 9, 2, 1, 1, 1, 7, 1, 1, 10},
      {-3, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 4, 3, 1, 1, 1, 1, 1, 1, 1},
  };
  for (const auto& k : cases) {
    // Record 3 stops after NPRINT, so its later columns read as blank.
    const std::string data = "T\n" + field(10, 10) + field(4, 10) + field(0, 5) + field(0, 5) + field(1, 10) +
                             field(k.LD, 5) + field(k.MAXREC, 5) + "\n" + field(0, 5) + field(k.NPRINT, 5) +
                             "\n" + field(0, 5) + field(k.NVN, 5) + field(k.NFP, 5) + field(0, 5) + field(0, 5) +
                             field(0, 5) + field(k.NT, 5) + field(0, 5) + field(0, 5) + field(0, 5) +
                             field(k.NDQ, 5) + field(k.NQP, 5) + field(k.NIF, 5) + field(k.NIP, 5) + "\n";
    auto r = run_on(data);
    read_control_records(*r);
    const base::Control& c = r->ctl;
    SCOPED_TRACE("LD " + std::to_string(k.LD) + " NFP " + std::to_string(k.NFP) + " NQP " + std::to_string(k.NQP));
    // LD grows by 1 for 7 (to 8) but by 2 for -3, 0 and 1 (to -1, 2 and 3). A negative LD is
    // neither replaced nor refused.
    EXPECT_EQ(c.LD, k.want_LD);
    EXPECT_EQ(c.MAXREC, k.want_MAXREC);
    EXPECT_EQ(c.NPRINT, k.want_NPRINT);
    EXPECT_EQ(c.NVN, k.want_NVN);
    EXPECT_EQ(c.NFP, k.want_NFP);
    EXPECT_EQ(c.NDQ, k.want_NDQ);
    // A zero NQP takes NFP, not a fixed 1: with NFP = 5 it becomes 5. NFP has to be settled before
    // it.
    EXPECT_EQ(c.NQP, k.want_NQP);
    EXPECT_EQ(c.NIF, k.want_NIF);
    EXPECT_EQ(c.NIP, k.want_NIP);
    EXPECT_EQ(c.NTP, k.want_NTP);
  }
}

// A table count or NT below 0 means nothing, used or not: refused with its columns.
TEST(ControlRecords, NegativeCountsOfRecord4AreRefused) {
  const struct {
    int column;
    const char* name;
  } counts[] = {{6, "NVN"}, {11, "NFP"}, {31, "NT"}, {51, "NDQ"}, {56, "NQP"}, {61, "NIF"}, {66, "NIP"}};
  for (const auto& k : counts) {
    std::string record4(70, ' ');
    // Columns count from 1 and string offsets from 0, so NT in columns 31-35 is written at offset
    // 30. The other counts stay blank and read as 0, which leaves the -1 as the one value to
    // refuse.
    record4.replace(static_cast<std::size_t>(k.column - 1), 5, "   -1");
    auto r = run_on("T\n        10         4\n\n" + record4 + "\n");
    try {
      read_control_records(*r);
      ADD_FAILURE() << k.name << " = -1 was accepted";
    } catch (const base::InputError& e) {
      EXPECT_EQ(e.text(), "CONTROL RECORD 4 (case.dat, record 4, columns " + std::to_string(k.column) + "-" +
                              std::to_string(k.column + 4) + "): " + k.name + " = -1; expected a count of 0 or more");
    }
  }
}

TEST(ControlRecords, ShortRecordsReadAsBlankFields) {
  // Four empty records are complete input, unlike missing ones, which are fatal in the next test.
  // NUMNP has no default and stays 0.
  auto r = run_on("\n\n\n\n");
  read_control_records(*r);
  const base::Control& c = r->ctl;
  EXPECT_EQ(c.TITLE, std::string(80, ' '));
  EXPECT_EQ(c.NUMNP, 0);
  EXPECT_EQ(c.LD, 2);
  EXPECT_EQ(c.NQP, 1);
  EXPECT_EQ(c.NTP, 1);
}

TEST(ControlRecords, EndOfFileAndBadFieldsAreFatal) {
  const std::string two = "T\n        10         4\n";
  // FatalIoError covers what cannot be read, a missing record or a malformed number; a readable
  // but forbidden count gives InputError, as above. The bad-field cases have their four records,
  // so the end of the file cannot be what stops them.
  const std::string cases[] = {
      "",                                         // no title
      two,                                        // records 3 and 4 missing
      two + "    1\n",                            // record 4 missing
      "T\n       1O0         4\n\n\n",            // a letter in NUMNP
      "T\n        10         4\n    1    x\n\n",  // a letter in NPRINT
      "T\n        10         4    1    0         1    2    0    0    0  1..5\n\n\n",  // two points in TBEL
  };
  for (const auto& data : cases) {
    auto r = run_on(data);
    EXPECT_THROW(read_control_records(*r), base::FatalIoError) << data;
  }
}

TEST(TimeControl, SolverToleranceIsAbsoluteWithADefault) {
  // The tolerance lands in columns 61-70, after six ten-column fields. Its sign is dropped, so
  // -1.E-06 gives 1e-06, while 0, -0 and a missing field give 1e-08.
  const std::pair<std::string, double> cases[] = {
      {"", 1e-08}, {"        0.", 1e-08}, {"   -1.E-06", 1e-06}, {"    1.E-10", 1e-10}, {"       -0.", 1e-08}};
  for (const auto& [tol, want] : cases) {
    auto r = run_on("       1.0       2.0       1.5       5.0    0.0001     0.003" + tol + "\nMATERIALS\n");
    r->m.TPRINT.assign(1);
    read_time_control(*r);
    const base::Control& c = r->ctl;
    EXPECT_EQ(c.DT0, 1.0);
    EXPECT_EQ(c.DTMAX, 2.0);
    EXPECT_EQ(c.TMULT, 1.5);
    EXPECT_EQ(c.TEND, 5.0);
    EXPECT_EQ(c.ERRMIN, 0.0001);
    EXPECT_EQ(c.RINF0, 0.003);
    EXPECT_EQ(c.SOLTOL, want) << "'" << tol << "'";
    // NT = 0: nothing more is read.
    EXPECT_EQ(next_record(*r), "MATERIALS");
  }
}

TEST(TimeControl, PrintOutTimesTakeSevenPerRecord) {
  // One time, a full record, one time more than that, and a third record. With 7, a reader that
  // fetched another record after the full one would swallow MATERIALS.
  for (int nt : {1, 7, 8, 15}) {
    std::string data = "       1.0\n";
    for (int k = 1; k <= nt; ++k) {
      data += field(k, 9) + ".";
      if (k % 7 == 0 || k == nt) data += "\n";
    }
    data += "MATERIALS\n";
    auto r = run_on(data);
    r->ctl.NT = nt;
    // Sized before the call, as the reader refuses an NT larger than the array instead of growing
    // it.
    r->m.TPRINT.assign(static_cast<std::size_t>(nt));
    read_time_control(*r);
    for (int k = 1; k <= nt; ++k) EXPECT_EQ(r->m.TPRINT(k), k) << "NT " << nt;
    EXPECT_EQ(next_record(*r), "MATERIALS") << "NT " << nt;
  }
}

TEST(TimeControl, MissingTimesAreFatalAndTooManyAreRejected) {
  auto r = run_on("       1.0\n       1.0\n");  // eight times announced, seven on the record, no second
  r->ctl.NT = 8;
  r->m.TPRINT.assign(8);
  EXPECT_THROW(read_time_control(*r), base::FatalIoError);

  auto small = run_on("       1.0\n       1.0\n");
  // The record has room for seven times, so three could be read without reaching the end of the
  // file: the InputError comes from the size of TPRINT.
  small->ctl.NT = 3;
  small->m.TPRINT.assign(1);  // room for the count first read, not for a larger one
  EXPECT_THROW(read_time_control(*small), base::InputError);
}

}  // namespace
}  // namespace keldron::input
