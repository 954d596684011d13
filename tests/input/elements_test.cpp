/*
 * Checks how element records become the connectivity table and how a finished mesh is tested for
 * bad corners and areas. The reader tests pass record text through Fixture, call read_elements and
 * compare stored values, the printed table or the error. The check tests skip the reader: they
 * write corners and coordinates straight into the model after allocate_final, then compare what
 * check_elements prints and returns. Model indices start at 1, so loops that fill it from
 * zero-based arrays subtract 1.
 */
#include "input/elements.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/layout.hpp"
#include "support/e2e.hpp"
#include "support/input_fixture.hpp"

namespace keldron::input {
namespace {

using test::lines_of;

std::string reference(const std::string& name) { return test::reference_file("mesh_polar", name); }

// NUMEL is set before allocate_elements, which has just the Run to size the element arrays by. A
// nonzero IFREEE selects free-form records instead of fixed columns.
struct Fixture : test::InputFixture {
  Fixture(std::int32_t NUMEL, const std::string& data, std::int32_t IFREEE = 0) {
    run->ctl.NUMEL = NUMEL;
    run->ctl.IFREEE = IFREEE;
    base::allocate_elements(*run);
    attach(data);
  }
  std::array<std::int32_t, 4> ix(std::int64_t e) const {
    return {run->m.IX(e, 1), run->m.IX(e, 2), run->m.IX(e, 3), run->m.IX(e, 4)};
  }
};

// The reference mesh: generation between records 5, 9 and 12, blank fourth corners, "1500" with
// implied decimals, generated elements without an infiltration function.
TEST(ElementRecords, ReferenceMeshTableAndGeneration) {
  const std::string data = lines_of(reference("input/case.dat"), 5, 11) + "NEXT GROUP\n";
  Fixture f(12, data);
  read_elements(*f.run);
  EXPECT_EQ(test::first_difference(lines_of(reference("expected/case.prn"), 2, 13), f.printed), "");
  // Element 6 has no record of its own: it is element 5 with its corners raised by 1. Element 11
  // is two such steps from element 9.
  EXPECT_EQ(f.ix(6), (std::array<std::int32_t, 4>{3, 8, 9, 4}));
  EXPECT_EQ(f.ix(11), (std::array<std::int32_t, 4>{9, 14, 15, 10}));
  EXPECT_EQ(f.run->m.EPAR(10), 1.5);
  EXPECT_EQ(f.run->m.INFN(6), 0);
  std::string next;
  ASSERT_TRUE(f.run->units.in(base::Units::INPUT).next(next));
  EXPECT_EQ(next, "NEXT GROUP");
}

// Eight values make one element: its number, four corners, MAT, EPAR and INFN. Element 3 takes
// three of them from one line and five from the next, separated by commas as well as blanks.
TEST(ElementRecords, FreeFormOverSeveralLinesAndGeneratedTriangles) {
  // Element 1 is a triangle (corner 4 = 0), element 3 is given, element 2 generated from 1.
  Fixture f(4, "1 1 2 3 0 1 2.5 7\n3, 5,6,\n 8 7 2 0.5 1\n4 4 5 9 9 -1 1.0 2\n", /*IFREEE=*/1);
  read_elements(*f.run);
  EXPECT_EQ(f.ix(1), (std::array<std::int32_t, 4>{1, 2, 3, 3}));
  // The zero fourth corner becomes a copy of corner 3 before generation. Raising the raw 0 by 1
  // would give the quadrilateral {2, 3, 4, 1}.
  EXPECT_EQ(f.ix(2), (std::array<std::int32_t, 4>{2, 3, 4, 4}));  // still a triangle
  EXPECT_EQ(f.ix(3), (std::array<std::int32_t, 4>{5, 6, 8, 7}));
  EXPECT_EQ(f.ix(4), (std::array<std::int32_t, 4>{4, 5, 9, 9}));
  EXPECT_EQ(f.run->m.MAT(2), 1);
  EXPECT_EQ(f.run->m.EPAR(2), 2.5);  // a point typed in free form: no implied decimals
  EXPECT_EQ(f.run->m.INFN(1), 7);
  // Generation carries MAT and EPAR over from the element before but not INFN, so the 7 of element
  // 1 stops there.
  EXPECT_EQ(f.run->m.INFN(2), 0);
  EXPECT_EQ(f.run->m.EPAR(3), 0.5);
  EXPECT_EQ(f.run->m.MAT(4), -1);
  // Compares the first printed line with its newline. If nothing was printed, npos + 1 wraps to 0
  // and the empty text fails the comparison.
  EXPECT_EQ(f.printed.substr(0, f.printed.find('\n') + 1),
            "          1          1          2          3          3          1 0.250E+01      7\n");
}

TEST(ElementRecords, OutOfOrderNumbersAreRejected) {
  struct Case {
    const char* name;
    std::string data;
    const char* message_part;
  };
  const std::string e1 = "         1         1         2         3                   1       1.0    1\n";
  const std::string e2 = "         2         2         3         4                   1       1.0    1\n";
  const std::string e5 = "         5         2         3         4                   1       1.0    1\n";
  // Gaps are filled from the element before, so the first record must be element 1 and the numbers
  // must rise.
  const std::vector<Case> cases = {
      {"first record not element 1", e2 + e5, "expected element 1"},
      {"the same number twice", e1 + e1 + e5, "must rise"},
      {"a lower number", e1 + e2 + e2, "must rise"},
      {"a number above NUMEL", e1 + "         9         1         2         3\n", "above the number of elements"},
      {"element 0 first", "         0         1         2         3\n", "expected element 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(5, c.data);
    try {
      read_elements(*f.run);
      ADD_FAILURE() << "accepted";
    } catch (const base::InputError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("ELEMENT RECORDS"), std::string::npos) << what;
      EXPECT_NE(what.find(c.message_part), std::string::npos) << what;
    }
  }
  // Elements are generated between two records, so with NUMEL = 3 and just element 1 given, the
  // reader needs another record and meets the end of the file.
  Fixture short_file(3, "         1         1         2         3\n");
  EXPECT_THROW(read_elements(*short_file.run), base::FatalIoError);
}

// Nodes on a unit grid; the elements of each case are checked alone.
struct CheckCase {
  const char* name;
  std::array<std::int32_t, 4> ix;
  int node_messages;
  int area_messages;
};

TEST(ElementChecks, MessagesPerFailedTest) {
  // Node k at (x, y): 1 (0,0), 2 (1,0), 3 (1,1), 4 (0,1), 5 (2,0) on the line through 1 and 2.
  const std::vector<std::array<double, 2>> xy = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 0}};
  // The area test takes corners (1,2,3) and, for a quadrilateral, (1,3,4); zero area counts as
  // negative. A clockwise quadrilateral thus gives two messages, and 1 2 3 1 gives one. Equal
  // corners give two node messages, except corners 3 and 4, which mark a triangle. A corner
  // outside 1 to NUMNP gives one and no area message follows: {-4, 2, -4, 3} has two for range and
  // two for equality.
  const std::vector<CheckCase> cases = {
      {"counter-clockwise triangle", {1, 2, 3, 3}, 0, 0},
      {"counter-clockwise quadrilateral", {1, 2, 3, 4}, 0, 0},
      {"quadrilateral 1 2 3 1", {1, 2, 3, 1}, 2, 1},
      {"clockwise triangle", {1, 3, 2, 2}, 0, 1},
      {"clockwise quadrilateral", {1, 4, 3, 2}, 0, 2},
      {"collinear corners", {1, 2, 5, 5}, 0, 1},
      {"corner NUMNP passes", {1, 5, 3, 3}, 0, 0},
      {"corner NUMNP + 1", {1, 2, 6, 6}, 1, 0},
      {"corner 0", {0, 2, 3, 3}, 1, 0},
      {"negative corner twice", {-4, 2, -4, 3}, 4, 0},
  };
  // One by one, and on threads (a mesh that fails there is checked again one by one for the messages).
  for (const int threads : {1, 3}) {
    for (const CheckCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      // Element 1 is the case, element 2 a good triangle after it: every element is tested.
      Fixture f(2, "");
      f.run->opt.parallel.threads = threads;
      // Lets a mesh of two elements be checked on threads.
      f.run->opt.parallel.min_records = 1;
      f.run->ctl.NUMNP = 5;
      base::allocate_final(*f.run);
      for (int k = 1; k <= 4; ++k) {
        f.run->m.IX(1, k) = c.ix[static_cast<std::size_t>(k - 1)];
        // Nodes 1, 2 and 4 run counter-clockwise, so element 2 adds no message.
        f.run->m.IX(2, k) = std::array<std::int32_t, 4>{1, 2, 4, 4}[static_cast<std::size_t>(k - 1)];
      }
      for (int i = 1; i <= 5; ++i) {
        f.run->m.X(i) = xy[static_cast<std::size_t>(i - 1)][0];
        f.run->m.Y(i) = xy[static_cast<std::size_t>(i - 1)][1];
      }
      const int flag = check_elements(*f.run);
      std::string expected;
      // Node messages are expected ahead of area messages, so their order is tested too.
      for (int n = 0; n < c.node_messages; ++n)
        expected += base::free_text({"ERROR ELEMENT =", 1, " : NODE NUMBER ERROR "}) + "\n";
      for (int n = 0; n < c.area_messages; ++n)
        expected += base::free_text({"ERROR ELEMENT  AREA IS NEGATIVE ", 1}) + "\n";
      EXPECT_EQ(test::first_difference(expected, f.printed), "");
      // The flag tells whether something failed, not how often: four messages still give 1.
      EXPECT_EQ(flag, c.node_messages + c.area_messages > 0 ? 1 : 0);
    }
  }
}

// Spells out the printed text with its spacing. The test above builds its expectation with
// free_text and would not notice a change in that formatting.
TEST(ElementChecks, MessageTexts) {
  Fixture f(1, "");
  f.run->ctl.NUMNP = 3;
  base::allocate_final(*f.run);
  for (int k = 1; k <= 4; ++k) f.run->m.IX(1, k) = std::array<std::int32_t, 4>{1, 2, 2, 3}[static_cast<std::size_t>(k - 1)];
  // Coordinates not set here are expected to be 0 after allocation, which puts the nodes at (0,0),
  // (1,0) and (0,1). Corners 1, 3 and 4 then enclose an area of 0.5 and pass.
  f.run->m.X(2) = 1.0;
  f.run->m.Y(3) = 1.0;
  EXPECT_EQ(check_elements(*f.run), 1);
  // Corners 2 and 3 are equal (two messages); (1,2,2) has no area.
  const std::string node = " ERROR ELEMENT =           1  : NODE NUMBER ERROR \n";
  EXPECT_EQ(f.printed, node + node + " ERROR ELEMENT  AREA IS NEGATIVE            1\n");
}

}  // namespace
}  // namespace keldron::input
