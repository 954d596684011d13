/*
 * Checks the printed text and stored values of the head, drawdown and leakage tables. Each test
 * fills the arrays of a small run whose print unit writes into a string, calls the printing
 * function and compares the string with what is expected. A row has a fixed number of entries, so
 * several expectations turn on how an unfilled row is completed with zeros. The drawdown tests
 * call their function twice on one run, because the call at step 0 stores the heads that the later
 * one subtracts.
 */
#include "output/results.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/units.hpp"

namespace keldron::output {
namespace {

struct Nodes {
  base::Run run;
  std::string prn;
  explicit Nodes(int nn) {
    // The print unit works on this object's own prn through a pointer, so a Nodes must stay where
    // it was built: a copy would still write into the first object's string.
    run.units.attach_out(base::Units::PRINT, base::TextOut::to_string(&prn, "case.prn"));
    run.ctl.NUMNP = nn;
    base::allocate_final(run);
  }
  // Flushing comes first because buffered output is not yet in prn. The text is that of the whole
  // run so far and is not cleared between calls.
  std::string print() {
    run.units.flush_all();
    return prn;
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string rep(const std::string& s, int n) {
  std::string r;
  for (int k = 0; k < n; ++k) r += s;
  return r;
}

TEST(ResultsHeads, TableSumsAndHighestHead) {
  Nodes t(5);
  base::Model& m = t.run.m;
  t.run.ctl.TBEL = 10;
  const std::int32_t kode[] = {1, 0, 0, 4, 0};
  // Less TBEL the heads print as 10, 5.5, 2, 5.5 and 1; the flows add up by sign to 1.5 + 3 = 4.5
  // and -2 - 0.25 = -2.25.
  const double h[] = {20, 15.5, 12, 15.5, 11}, q[] = {1.5, -2.0, 0.0, -0.25, 3.0};
  for (int i = 1; i <= 5; ++i) {
    m.KODE(i) = kode[i - 1];
    m.H(i) = h[i - 1];
    m.QCAL(i) = q[i - 1];
  }
  print_heads(t.run);
  const std::string zero = "          0  0.00000E+00  0.00000E+00";
  // Node 1 is held (code 1) and does not count for Hedmax; nodes 2 and 4 tie and the later wins;
  // the table shows heads above TBEL, Hedmax the raw head.
  EXPECT_EQ(t.print(),
            "\n\n0" + rep("   NODE         HEAD         Q       ", 4) + "\n\n" +
                "           1  1.00000E+01  1.50000E+00          2  5.50000E+00 -2.00000E+00"
                "          3  2.00000E+00  0.00000E+00          4  5.50000E+00 -2.50000E-01\n" +
                "           5  1.00000E+00  3.00000E+00" + rep(zero, 3) + "\n" +
                "\n\n***   QP( +  ) =  4.50000E+00\n***   QM( -  ) = -2.25000E+00\n"
                "---   Hedmax =    1.55000E+01        NODE =           4\n");
}

TEST(ResultsHeads, NoCandidateLeavesHedmaxAtZeroAndNodeZero) {
  Nodes t(4);
  for (int i = 1; i <= 4; ++i) {
    t.run.m.KODE(i) = i == 4 ? 1 : 0;
    // The one positive head, 50, is at a held node, and the free nodes have -1, -2 and -3, so none
    // of them rises above zero.
    t.run.m.H(i) = i == 4 ? 50.0 : -1.0 * i;
  }
  print_heads(t.run);
  const auto lines = lines_of(t.print());
  EXPECT_EQ(lines.back(), "---   Hedmax =    0.00000E+00        NODE =           0");
  EXPECT_EQ(lines.size(), 10u);  // a multiple of four nodes: no completed line
}

TEST(ResultsDrawdown, InitialStateIsKeptThenDifferencesPrinted) {
  Nodes t(11);
  base::Model& m = t.run.m;
  for (int i = 1; i <= 11; ++i) m.H(i) = 100.0 + i;
  t.run.st.ISTEP = 0;
  drawdown(t.run);
  EXPECT_EQ(t.print(), "");
  EXPECT_EQ(m.HINIT(5), 105.0);
  EXPECT_EQ(m.DRAW(5), 0.0);

  for (int i = 1; i <= 11; ++i) m.H(i) = 100.0 + i - 0.25 * i;
  // This rise of 12345.00 takes eight characters, one more than the column has, while the other
  // nodes fall by 0.25 times their number.
  m.H(2) = 102.0 + 12345.0;
  t.run.st.ISTEP = 3;
  drawdown(t.run);
  const auto lines = lines_of(t.print());
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], " **** DRAWDOWN FORM INITIAL STEADY STATE ****(+) --> UP     (-) --> DOWN ");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], std::string("0").append(rep("NODE---DEF.  ", 10)));
  EXPECT_EQ(lines[5], "");
  // A drawdown too wide for F7.2 prints as asterisks.
  std::string first = " ";
  for (int i = 1; i <= 10; ++i) {
    char b[32];
    std::snprintf(b, sizeof b, "%11d %7.2f  ", i, -0.25 * i);
    first += i == 2 ? std::string("          2 *******  ") : std::string(b);
  }
  first.resize(first.size() - 2);  // a closing 2X writes nothing at the end of a record
  EXPECT_EQ(lines[6], first);
  EXPECT_EQ(m.DRAW(11), -2.75);
}

TEST(ResultsDrawdown, LastLineCompletedWithZeroEntries) {
  Nodes t(11);
  // No heads are set here: both calls see the same values, so node 11 shows 0.00 and nine zero
  // entries fill up its row.
  t.run.st.ISTEP = 0;
  drawdown(t.run);
  t.run.st.ISTEP = 1;
  drawdown(t.run);
  const auto lines = lines_of(t.print());
  EXPECT_EQ(lines.back(), " " + std::string("         11    0.00  ") + rep("          0    0.00  ", 8) +
                              "          0    0.00");
}

// Nodes flagged as seepage points (code 4, head at the ground, discharging).
void seepage(Nodes& t, const std::vector<int>& nodes) {
  for (int i = 1; i <= t.run.ctl.NUMNP; ++i) {
    t.run.m.KODE(i) = 0;
    t.run.m.H(i) = 10;
    t.run.m.BL(i) = 12;
    t.run.m.QCAL(i) = -1;
  }
  for (int i : nodes) {
    t.run.m.KODE(i) = 4;
    t.run.m.H(i) = 12;
    t.run.m.QCAL(i) = -0.5 * i;
  }
}

TEST(ResultsLeakage, TableTextAndSelection) {
  Nodes t(5);
  seepage(t, {2, 4});
  // Set after seepage, which overwrites the values of every node.
  t.run.m.KODE(1) = 4;  // code 4 but not discharging
  t.run.m.H(1) = 12;
  t.run.m.QCAL(1) = 0.0;
  t.run.m.KODE(5) = 4;  // code 4 below the ground
  t.run.m.H(5) = 11.9;
  leakage_points(t.run);
  EXPECT_EQ(t.print(), "\n *** LEAKAGE POINTS ***\n\n0" +
                           rep("    NODE      HEAD        SURFACE        Q     ", 3) + "\n\n" +
                           "           2   1.200E+01   1.200E+01  -1.000E+00         4   1.200E+01   1.200E+01"
                           "  -2.000E+00         0   0.000E+00   0.000E+00   0.000E+00\n");
}

TEST(ResultsLeakage, ZeroLineCompletionRules) {
  struct Case {
    const char* what;
    int nodes;
    std::vector<int> seep;
    std::size_t table_lines;
  };
  const std::vector<Case> cases = {
      {"no seepage node: one line of zeros", 4, {}, 1},
      {"three nodes ending at the last node: one line", 5, {2, 4, 5}, 1},
      {"three nodes and a further node: a line of zeros follows", 6, {2, 4, 5}, 2},
      {"four nodes: the second line completed", 6, {1, 2, 3, 6}, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Nodes t(k.nodes);
    seepage(t, k.seep);
    leakage_points(t.run);
    const auto lines = lines_of(t.print());
    ASSERT_GE(lines.size(), 5u);
    // The five heading records are left out of the count; the assertion above keeps the unsigned
    // subtraction from wrapping.
    EXPECT_EQ(lines.size() - 5, k.table_lines);
    const std::string zero_entry = "         0   0.000E+00   0.000E+00   0.000E+00";
    // Just the third case meets this: with 6 nodes and points 2, 4 and 5, the row is full while
    // node 6 is still to come.
    if (k.seep.size() == 3 && k.table_lines == 2) {
      EXPECT_EQ(lines.back(), "  " + rep(zero_entry, 3));
    }
  }
}

}  // namespace
}  // namespace keldron::output
