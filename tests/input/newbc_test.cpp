/*
 * Checks the reader that replaces time control, print-out times and the boundary values of listed
 * nodes in the middle of a run. A group starts with its node count, followed by a time record, the
 * print-out times if there are some, and one record per node; a count of 0 ends it at once. The
 * tests preset old values, run the reader, then check what was replaced, what was kept, the echo
 * and the next record. Errors in the group carry its record heading in the message.
 */
#include "input/newbc.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "support/e2e.hpp"
#include "support/input_fixture.hpp"

namespace keldron::input {
namespace {

using test::lines_of;

std::string reference(const std::string& name) { return test::reference_file("iprob0_newbc", name); }

// NTP is the room for print-out times and NT the number in use, equal at the start. NPRINT 5 and
// DT0 99.0 are old values that no input here contains, so a test can tell whether the reader
// replaced them.
struct Fixture : test::InputFixture {
  Fixture(const std::string& data, std::int32_t NUMNP, std::int32_t NTP) {
    base::Control& c = run->ctl;
    c.NUMNP = NUMNP;
    c.NT = NTP;
    c.NTP = NTP;
    c.NPRINT = 5;
    c.DT0 = 99.0;
    base::allocate_elements(*run);
    base::allocate_final(*run);
    attach(data);
  }
};

// The group of the reference run with a new boundary condition group: its echo and the values it
// replaces.
TEST(NewBoundaryConditions, ReferenceGroupEchoAndValues) {
  // Takes just the group's five records out of the reference input, so the end of file afterwards
  // shows that all of them were used.
  Fixture f(lines_of(reference("input/case.dat"), 45, 49), 28, 2);
  base::Model& m = f.run->m;
  // Node 9 starts free with head 16.0, so the later KODE 1 and H 15.5 must come from its record.
  // Node 10 gets a head of its own to show that nodes outside the list are left alone.
  m.KODE(9) = 0;
  m.H(9) = 16.0;
  m.H(10) = 17.0;
  read_new_boundary_conditions(*f.run);
  EXPECT_EQ(test::first_difference(lines_of(reference("expected/case.prn"), 184, 208), f.printed), "");
  const base::Control& c = f.run->ctl;
  // The new initial step goes both to the running state and to the control value.
  EXPECT_EQ(f.run->st.DT, 0.5);
  EXPECT_EQ(c.DT0, 0.5);
  EXPECT_EQ(c.DTMAX, 4.0);
  EXPECT_EQ(c.TMULT, 2.0);
  EXPECT_EQ(c.TEND, 12.0);
  EXPECT_EQ(c.ERRMIN, 0.0001);
  EXPECT_EQ(c.NT, 2);
  EXPECT_EQ(c.NPRINT, 2);
  EXPECT_EQ(m.TPRINT.vec(), (std::vector<double>{2.0, 7.0}));
  EXPECT_EQ(m.KODE(9), 1);
  EXPECT_EQ(m.H(9), 15.5);  // held at once at its new head
  EXPECT_EQ(m.HEAD(12), 16.0);
  EXPECT_EQ(m.Q(12), -5.0);  // F10.0: no implied decimals
  EXPECT_EQ(m.QL(12), 2.0);
  EXPECT_EQ(m.H(10), 17.0);  // not listed: unchanged
  EXPECT_EQ(f.next_record(), "<end of file>");
}

TEST(NewBoundaryConditions, NoNodesReadsNothingMore) {
  // The second record looks like a time record, so a reader that went on past the count would take
  // it and change DT0.
  Fixture f("    0\n       0.5       4.0\n", 4, 1);
  read_new_boundary_conditions(*f.run);
  EXPECT_EQ(f.printed, "");
  EXPECT_EQ(f.run->ctl.DT0, 99.0);
  EXPECT_EQ(f.next_record(), "       0.5       4.0");
}

TEST(NewBoundaryConditions, NoPrintOutTimesAndADefaultPrintStep) {
  // NT = 0: no print-out time record; the node record follows at once. NPRINT 0 becomes 3.
  Fixture f("    1\n       1.0       2.0       1.5       9.0     0.001    0    0\n"
            "         3    1    4       100        0.        0.       50.\n"
            "NEXT\n",
            4, 1);
  // Columns of the node record are node, KODE, NOBU, HEAD, Q, QL and BL. The head is typed as 100
  // and stays 100.0, since these fields have no implied decimals.
  read_new_boundary_conditions(*f.run);
  EXPECT_EQ(f.run->ctl.NT, 0);
  EXPECT_EQ(f.run->ctl.NPRINT, 3);
  EXPECT_EQ(f.run->m.HEAD(3), 100.0);
  EXPECT_EQ(f.run->m.NOBU(3), 4);
  // The echo shows NPRINT after the default is applied, 3 and not the typed 0. The print-out time
  // heading appears even with no times to list.
  const std::string expected =
      "\n\n\n\n  *****  NEW  BOUNDARY CONDITION  ******\n\n\n"
      "\n * NEW **  INITIAL TIME-----------  1.000E+00\n"
      " * NEW **  MAXIMUM TIME-----------  2.000E+00\n"
      " * NEW **  MULTIPLY FACTOR--------  1.500E+00\n"
      " * NEW **  FINAL TIME-------------  9.000E+00\n"
      " * NEW **  PRINT OUT STEP-(NT)----     0\n"
      " * NEW **  PRINT STEP-(NPRINT)----     3\n"
      " * NEW **  MINIMUM ERROR----------  1.000E-03\n\n"
      "\n *** NEW PRINT OUT TIME INFORMATION *** \n"
      "\n"
      "\n\n    NODE NO.         KODE        KM     KB      HEAD              Q             QL             BL\n\n"
      "           3         1         4    1.00000E+02    0.00000E+00    0.00000E+00    5.00000E+01\n";
  EXPECT_EQ(test::first_difference(expected, f.printed), "");
  EXPECT_EQ(f.next_record(), "NEXT");
}

TEST(NewBoundaryConditions, GroupsOutsideTheModelAreRejected) {
  struct Case {
    const char* name;
    std::string data;
    const char* message_part;
  };
  // A valid time record with NT 1 and NPRINT 2, then its one print-out time, so that the rows
  // using it fail at a node record and not earlier.
  const std::string time_nt1 = "       1.0       2.0       1.5       9.0     0.001    1    2\n       3.0\n";
  // The second row has a good record for node 1 first, so the message must count records and name
  // number 2. The third row ends after its time record: NT 2 exceeds the room for 1 and has to be
  // refused before print-out times are read.
  const std::vector<Case> cases = {
      {"node 0", "    1\n" + time_nt1 + "         0    1\n", "is for node 0"},
      {"node above NUMNP", "    2\n" + time_nt1 + "         1    1\n         5    1\n", "node record 2 is for node 5"},
      {"more print-out times than room", "    1\n       1.0       2.0       1.5       9.0     0.001    2    2\n",
       "2 print-out times; at most 1"},
      {"a head code with a function that does not exist", "    1\n" + time_nt1 + "         2    3    2\n",
       "node 2 with KODE 3 follows head function 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.data, 4, 1);
    // One head function is switched on so that the last row, which asks for function 2, is out of
    // range. With IVHEAD 0 the number would not be checked.
    f.run->ctl.IVHEAD = 1;
    f.run->ctl.NVN = 1;
    try {
      read_new_boundary_conditions(*f.run);
      ADD_FAILURE() << "accepted";
    } catch (const base::InputError& e) {
      EXPECT_NE(std::string(e.what()).find("NEW BOUNDARY CONDITION RECORDS"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  // With no count record at all the reader must report the end of file as FatalIoError and not
  // take it as a count of 0.
  Fixture eof("", 4, 1);
  EXPECT_THROW(read_new_boundary_conditions(*eof.run), base::FatalIoError);
}

}  // namespace
}  // namespace keldron::input
