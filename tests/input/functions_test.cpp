/*
 * Runs the readers of time functions on short in-memory input and compares the stored tables, the
 * printed text and the record left over for the next reader. The boundary reader prints each table
 * as soon as it is read, whereas the infiltration reader reads all its functions before printing,
 * and truncated input tells the two orders apart. A last table-driven test sets node codes and
 * function numbers by hand and checks which combinations check_function_numbers accepts.
 */
#include "input/functions.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "support/e2e.hpp"
#include "support/input_fixture.hpp"

namespace keldron::input {
namespace {

struct Fixture : test::InputFixture {
  // The counts are set before the allocation calls, which get nothing but the run to size the
  // arrays from.
  explicit Fixture(const std::string& data, std::int32_t NUMNP = 3, std::int32_t NUMEL = 2) {
    base::Control& c = run->ctl;
    c.NUMNP = NUMNP;
    c.NUMEL = NUMEL;
    // NVN head functions have NFP points each, NDQ discharge functions NQP points, and NIF
    // infiltration functions NIP points.
    c.NVN = 2, c.NFP = 5, c.NDQ = 1, c.NQP = 2, c.NIF = 2, c.NIP = 3;
    c.IPROB = 0;
    base::allocate_elements(*run);
    base::allocate_final(*run);
    attach(data);
  }
};

// Fields are ten columns wide and hold value, then time, four pairs to a line; the fifth pair
// therefore takes a second line.
const std::string head1 =
    "      30.0        0.      31.0       2.0      29.5       4.0  999999.0       6.0\n"
    "      30.0      10.0\n";
const std::string head2 =
    "      45.0        0.      35.0       3.0      38.0       5.0      41.0       8.0\n"
    "      42.0      12.0\n";

TEST(TimeFunctions, HeadFunctionsEachReadThenPrinted) {
  Fixture f(head1 + head2 + "NEXT\n");
  base::Model& m = f.run->m;
  // The arguments after the arrays are points per function, number of functions and kind, where 1
  // selects the HEAD heading.
  read_boundary_functions(*f.run, m.VHHEAD, m.VHTIME, 5, 2, 1);
  // Indices are point, then function, both from 1. The stored value stays exact although the table
  // shows it rounded as 1.0000E+06.
  EXPECT_EQ(m.VHHEAD(4, 1), 999999.0);
  EXPECT_EQ(m.VHTIME(5, 2), 12.0);
  EXPECT_EQ(m.VHHEAD(5, 2), 42.0);
  const std::string expected =
      "\n\n TABLE OF  HEAD   VS   TIME AT VARIABLE BOUNDARY     1\n\n"
      "  3.0000E+01  0.0000E+00  3.1000E+01  2.0000E+00  2.9500E+01  4.0000E+00  1.0000E+06  6.0000E+00"
      "  3.0000E+01  1.0000E+01\n"
      "\n\n TABLE OF  HEAD   VS   TIME AT VARIABLE BOUNDARY     2\n\n"
      "  4.5000E+01  0.0000E+00  3.5000E+01  3.0000E+00  3.8000E+01  5.0000E+00  4.1000E+01  8.0000E+00"
      "  4.2000E+01  1.2000E+01\n";
  EXPECT_EQ(test::first_difference(expected, f.printed), "");
  // The reader must stop right after its last pair, or the following input would be read out of
  // step.
  EXPECT_EQ(f.next_record(), "NEXT");

  // Each table is printed before the next function is read: with the second function missing,
  // the first one's table is out when the end of file is met.
  Fixture cut(head1);
  EXPECT_THROW(read_boundary_functions(*cut.run, cut.run->m.VHHEAD, cut.run->m.VHTIME, 5, 2, 1), base::FatalIoError);
  EXPECT_NE(cut.printed.find("BOUNDARY     1"), std::string::npos);
}

TEST(TimeFunctions, DischargeHeadingForAnyOtherKind) {
  // Only kind 1 means head; 0 and 7 get the same heading as 2.
  for (int kind : {2, 0, 7}) {
    SCOPED_TRACE(kind);
    // "-500" has no decimal point, so the implied three decimals make it -0.5, printed as
    // -5.0000E-01.
    Fixture f("      -1.0        0.      -500      10.0\n");
    read_boundary_functions(*f.run, f.run->m.VQVAL, f.run->m.VQTIME, 2, 1, kind);
    EXPECT_EQ(f.printed,
              "\n\n TABLE OF  DISCHARGE   VS   TIME AT VARIABLE BOUNDARY     1\n\n"
              " -1.0000E+00  0.0000E+00 -5.0000E-01  1.0000E+01\n");
  }
}

TEST(TimeFunctions, InfiltrationAllPairsFirstThenAllTables) {
  const std::string data =
      "     0.001        0.     0.002       5.0      12.5      10.0\n"
      "        0.        0.    0.0005       4.0     0.001      20.0\n"
      "NEXT\n";
  Fixture f(data);
  // Unlike the boundary reader it takes no counts, but uses NIF and NIP of the run: two functions
  // of three pairs, one line each.
  read_infiltration_functions(*f.run);
  EXPECT_EQ(f.run->m.FIRATE(3, 1), 12.5);
  EXPECT_EQ(f.run->m.FITIME(3, 2), 20.0);
  const std::string expected =
      "\n\n TABLE OF INFILTRATION RATE VERSUS TIME     1\n\n"
      "  0.1000E-02  0.0000E+00  0.2000E-02  0.5000E+01  0.1250E+02  0.1000E+02\n"
      "\n\n TABLE OF INFILTRATION RATE VERSUS TIME     2\n\n"
      "  0.0000E+00  0.0000E+00  0.5000E-03  0.4000E+01  0.1000E-02  0.2000E+02\n";
  EXPECT_EQ(test::first_difference(expected, f.printed), "");
  EXPECT_EQ(f.next_record(), "NEXT");

  // Keeps only the first function's line, so the end of file is met while the second is read and
  // no table has been printed yet.
  Fixture cut(data.substr(0, data.find('\n') + 1));
  EXPECT_THROW(read_infiltration_functions(*cut.run), base::FatalIoError);
  EXPECT_EQ(cut.printed, "");
}

TEST(TimeFunctions, NegativePointCountIsRejected) {
  Fixture f("\n");
  // Changed after the fixture has allocated its arrays, so the negative count reaches the reader
  // and not the allocation.
  f.run->ctl.NIP = -2;
  EXPECT_THROW(read_infiltration_functions(*f.run), base::InputError);
  EXPECT_THROW(read_boundary_functions(*f.run, f.run->m.VHHEAD, f.run->m.VHTIME, -1, 2, 1), base::InputError);
  // No functions at all: nothing is read.
  read_boundary_functions(*f.run, f.run->m.VHHEAD, f.run->m.VHTIME, 5, 0, 1);
  EXPECT_EQ(f.next_record(), "");
}

TEST(TimeFunctions, FunctionNumbersWhereTheyAreUsed) {
  struct Case {
    const char* name;
    std::int32_t IVHEAD, IVQ, IINF, IPROB, IMESH;
    // KODE and NOBU go to node 2, INFN to element 1.
    std::int32_t KODE, NOBU, INFN;  // INFN -1: element 1 inactive, no function
    const char* message_part;  // nullptr: accepted
  };
  // NVN = 2 head functions, NDQ = 1 discharge function, NIF = 2 infiltration functions.
  const std::vector<Case> cases = {
      {"head code within the tables", 1, 0, 0, 0, 0, 13, 2, 0, nullptr},
      {"head code, function above NVN", 1, 0, 0, 0, 0, 3, 3, 0, "node 2 with KODE 3 follows head function 3"},
      {"head code, function 0", 1, 0, 0, 0, 0, -14, 0, 0, "expected 1 to NVN = 2"},
      {"head code without head functions", 0, 0, 0, 0, 0, 3, 0, 0, "but no head functions were read (IVHEAD = 0)"},
      {"head switch 2: tables never read", 2, 0, 0, 0, 0, -88, 1, 0, "IVHEAD = 2"},
      {"free node, any NOBU", 1, 1, 0, 0, 0, 0, 9, 0, nullptr},
      {"discharge code within the table", 0, 1, 0, 0, 0, -6, 1, 0, nullptr},
      {"discharge code, function 2", 0, 1, 0, 0, 0, -6, 2, 0, "expected 1 to NDQ = 1"},
      {"discharge code without discharge functions", 0, 0, 0, 0, 0, -6, 2, 0, nullptr},
      {"infiltration function 0", 0, 0, 1, 0, 0, 0, 0, 0, "element 1 follows infiltration function 0"},
      {"infiltration function 2", 0, 0, 1, 0, 0, 0, 0, 2, nullptr},
      {"inactive element without a function", 0, 0, 1, 0, 0, 0, 0, -1, nullptr},
      {"infiltration function 3", 0, 0, 1, 2, 0, 0, 0, 3, "expected 1 to NIF = 2"},
      {"infiltration unused in a steady-only run", 0, 0, 1, -1, 0, 0, 0, 0, nullptr},
      {"infiltration switch 2", 0, 0, 2, 0, 0, 0, 0, 0, nullptr},
      {"mesh check only", 1, 1, 1, 0, 1, 3, 7, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("");
    base::Control& ctl = f.run->ctl;
    ctl.IVHEAD = c.IVHEAD, ctl.IVQ = c.IVQ, ctl.IINF = c.IINF, ctl.IPROB = c.IPROB, ctl.IMESH = c.IMESH;
    f.run->m.KODE(2) = c.KODE;
    f.run->m.NOBU(2) = c.NOBU;
    // The -1 marker never reaches the model: it becomes function 0 with material 0. The same
    // function 0 on an element of material 1 is refused.
    f.run->m.INFN(1) = c.INFN < 0 ? 0 : c.INFN;
    f.run->m.MAT(1) = c.INFN < 0 ? 0 : 1;
    // Element 2 is active with the valid function 1, so it adds no refusal of its own to the case
    // under test.
    f.run->m.MAT(2) = 1;
    f.run->m.INFN(2) = 1;
    if (c.message_part == nullptr) {
      EXPECT_NO_THROW(check_function_numbers(*f.run));
    } else {
      try {
        check_function_numbers(*f.run);
        ADD_FAILURE() << "accepted";
      } catch (const base::InputError& e) {
        // Matching the part particular to the case makes sure that the refusal came for the
        // intended reason.
        EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace keldron::input
