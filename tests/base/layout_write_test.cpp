// Writing with layouts: every record compared byte for byte with what a gfortran-compiled program
// writes for the same layout and values, plus the few rules that need no compiler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/layout.hpp"
#include "base/layout_internal.hpp"
#include "support/fortran_oracle.hpp"
#include "support/layout_values.hpp"

namespace keldron::base {
namespace {

using testing::fortran_text;
using namespace testing::values;

struct Case {
  std::string layout;
  std::vector<Val> values;
};

std::vector<std::string> ours(const Case& c) {
  struct Sink : RecordSink {
    std::vector<std::string> recs;
    void put(std::string_view r) override { recs.emplace_back(r); }
  } sink;
  const std::vector<Out> outs = outs_of(c.values);
  const Layout layout(c.layout);
  write_records(sink, layout, outs);
  return sink.recs;
}

// Writes every case with gfortran (each preceded by a marker record) and returns the records of
// each case.
std::vector<std::vector<std::string>> gfortran_writes(const std::vector<Case>& cases) {
  std::string src = "program oracle\n  implicit none\n";
  for (std::size_t k = 0; k < cases.size(); ++k) {
    src += "  write(*,'(A)') '@@'\n  write(*," + fortran_text(cases[k].layout) + ")";
    for (std::size_t j = 0; j < cases[k].values.size(); ++j)
      src += (j == 0 ? " " : ", ") + fortran_value(cases[k].values[j]);
    src += "\n";
  }
  src += "end program oracle\n";
  const auto recs = testing::split_records(testing::run_fortran(src));
  std::vector<std::vector<std::string>> out;
  for (const std::string& r : recs) {
    if (r == "@@")
      out.emplace_back();
    else if (!out.empty())
      out.back().push_back(r);
  }
  return out;
}

std::string show(const Case& c) {
  std::string s = c.layout + " with";
  for (std::size_t j = 0; j < c.values.size() && j < 6; ++j) {
    const Val& v = c.values[j];
    s += " ";
    if (v.kind == Out::Kind::Int) s += std::to_string(v.i);
    if (v.kind == Out::Kind::Real) {
      char b[40];
      std::snprintf(b, sizeof b, "%.17g", v.r);
      s += b;
    }
    if (v.kind == Out::Kind::Text) s += "\"" + v.t + "\"";
  }
  if (c.values.size() > 6) s += " ... (" + std::to_string(c.values.size()) + " values)";
  return s;
}

// Compares record by record and reports the first differing record and column of a case.
void compare_with_gfortran(const std::vector<Case>& cases) {
  ASSERT_TRUE(testing::have_gfortran()) << testing::missing_gfortran;
  const auto expected = gfortran_writes(cases);
  ASSERT_EQ(expected.size(), cases.size());
  int failures = 0;
  for (std::size_t k = 0; k < cases.size() && failures < 25; ++k) {
    const auto got = ours(cases[k]);
    const auto& want = expected[k];
    bool same = got.size() == want.size();
    std::string where;
    for (std::size_t r = 0; r < std::min(got.size(), want.size()); ++r) {
      if (got[r] == want[r]) continue;
      std::size_t col = 0;
      while (col < got[r].size() && col < want[r].size() && got[r][col] == want[r][col]) ++col;
      where = "record " + std::to_string(r + 1) + ", column " + std::to_string(col + 1) +
              "\n  gfortran: \"" + want[r] + "\"\n  ours:     \"" + got[r] + "\"";
      same = false;
      break;
    }
    if (where.empty() && !same)
      where = std::to_string(want.size()) + " records from gfortran, " + std::to_string(got.size()) + " from us";
    if (!same) {
      ++failures;
      ADD_FAILURE() << show(cases[k]) << ": " << where;
    }
  }
}

// The kind of value each position takes in a layout, for one pass (to the first restart).
std::vector<detail::Op> kinds_of_one_pass(const Layout& layout) {
  struct Probe {
    std::vector<detail::Op> kinds;
    bool restarted = false;
    bool more() const { return !restarted && kinds.size() < 1000; }
    void restart() { restarted = true; }
    void data(const detail::Item& it) { kinds.push_back(it.op); }
    void other(const detail::Item&) {}
  } probe;
  bool any = false;
  for (const auto& it : layout.impl().items) any = any || detail::takes_value(it.op);
  if (any) detail::walk(layout.impl(), probe);
  return probe.kinds;
}

class Values {
 public:
  Values() : rng_(20261221) {}

  std::int32_t integer() {
    static const std::int32_t pool[] = {0, 1, -1, 7, 42, -42, 999, 1000, -1234, 12345, 99999, 123456,
                                        9999999, 10000000, -2147483647, 2147483647,
                                        std::numeric_limits<std::int32_t>::min()};
    if (pick(3) == 0) return pool[pick(std::size(pool))];
    return static_cast<std::int32_t>(pick(200000)) - 100000;
  }

  // Mostly ordinary magnitudes of a report, some special.
  double real() {
    static const double pool[] = {0.0, -0.0, 1.0, -1.0, 0.5, -0.25, 15.5, 45.25, 0.125, 2.5, 1e100, -1e100,
                                  1e-100, 1e99, 9.99996e98, 0.99995, 9.9996, 123456.0, -0.0125,
                                  std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), 5e-324,
                                  std::numeric_limits<double>::max()};
    if (pick(4) == 0) return pool[pick(std::size(pool))];
    return magnitude(-8, 8);
  }

  // A random mantissa times 10**e, e in [lo, hi], random sign.
  double magnitude(int lo, int hi) {
    std::uniform_real_distribution<double> m(1.0, 10.0);
    const int e = lo + static_cast<int>(pick(static_cast<std::size_t>(hi - lo + 1)));
    const double x = m(rng_) * std::pow(10.0, e);
    return pick(2) == 0 ? x : -x;
  }

  // Values whose decimal rounding is on a knife edge: binary ties and near-ties.
  double tie() {
    const double denom[] = {2, 4, 8, 16, 32, 1024};
    const double x = static_cast<double>(pick(20000)) / denom[pick(std::size(denom))];
    return pick(2) == 0 ? x : -x;
  }

  // Any bit pattern but NaN payloads: every exponent, subnormals included.
  double bits() {
    for (;;) {
      std::uint64_t b = rng_();
      double x = 0.0;
      std::memcpy(&x, &b, sizeof x);
      if (std::isfinite(x)) return x;
    }
  }

  std::string text() {
    static const char* pool[] = {"", "a", "ab", "abc", "TITL", "E OF", "abc  ", "NODE", "x'y",
                                 "a text of some length", "  lead"};
    return pool[pick(std::size(pool))];
  }

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

 private:
  std::mt19937_64 rng_;
};

// Values for n positions of a layout, cycling through its kinds.
std::vector<Val> values_for(const std::vector<detail::Op>& kinds, std::size_t n, Values& gen) {
  std::vector<Val> v;
  for (std::size_t k = 0; k < n && !kinds.empty(); ++k) {
    switch (kinds[k % kinds.size()]) {
      case detail::Op::Int: v.push_back(vi(gen.integer())); break;
      case detail::Op::Text:
      case detail::Op::TextAll: v.push_back(vt(gen.text())); break;
      default: v.push_back(vr(gen.real())); break;
    }
  }
  return v;
}

// Every layout the program writes, as it stands in the program's records.
const char* const program_layouts[] = {
    R"((' !! ERROR !!! MEMORY OVER !! '))",
    R"((' ',/,' MAX. VELOCITY =',E10.3,5X,'AT ELEMENT NO.',I10,/,' MIN. VELOCITY =',E10.3,5X,'AT ELEMENT NO.',I10,/))",
    R"((' ',/,' MAX. VELOCITY/D =',E10.3,5X,'AT ELEMENT NO.',I10,/,' MIN. VELOCITY/D =',E10.3,5X,'AT ELEMENT NO.',I10,/))",
    R"((' ** PRINT OUT TIME *** '))",
    R"((' *** FAILURE TO CONVERGENCE IN SOLVER -- ITMAX =',I5))",
    R"((' *** SUCCESS TO CONVERGENCE IN SOLVER -- IT =',I5,'    EPSX=',D15.7))",
    R"((' **** MESH CHECK ONLY!! NORMAL TERMINATION *****'))",
    R"((' ***** FINAL STEADY STATE *****',/))",
    R"((' ???????  ERR IN STEADY STATE ??????'))",
    R"((' ERROR IN NPIN AT N=',I10))",
    R"((' TIME=',1X,1P,E13.5,' STEP= ',1X,I4))",
    R"(('***  BD = ',I7,'   *** IB = ',I7))",
    R"(('--- ITER =',I3,' EPS= ',E13.5,' AT NODE=',I10))",
    R"(('0',3('    NODE      HEAD        SURFACE        Q     '),/))",
    R"(('TITLE ',20A4,/,/,' NUMBER OF NODAL POINTS-------',I10,/,' NUMBER OF ELEMENTS-----------',I10,/,' NUMBER OF MATERIALS----------',I10,/,' MAX NUMBER OF ITERATIONS-----',I5,/,' TBEL (TP FROM BASE-LINE)-----',E10.3,/))",
    R"((/,'  ****  NORMAL TERMINATION **** '))",
    R"((/,' * NEW **  INITIAL TIME----------- ',1P,E10.3,/,' * NEW **  MAXIMUM TIME----------- ',E10.3,/,' * NEW **  MULTIPLY FACTOR-------- ',E10.3,/,' * NEW **  FINAL TIME------------- ',E10.3,/,' * NEW **  PRINT OUT STEP-(NT)---- ',I5,/,' * NEW **  PRINT STEP-(NPRINT)---- ',I5,/,' * NEW **  MINIMUM ERROR---------- ',E10.3,/))",
    R"((/,' *** INIT.STEADY ---> NON-STEADY ---> FINAL STAEDY STATE PROBLEM ***',/,/))",
    R"((/,' *** INIT.STEADY ---> NON-STEADY STATE PROBLEM ***',/,/))",
    R"((/,' *** KELDRON ** QUASI-3D ** HORIZONTAL PLANE FLOW ***',/))",
    R"((/,' *** LEAKAGE POINTS ***',/))",
    R"((/,' *** NEW PRINT OUT TIME INFORMATION *** '))",
    R"((/,' *** NON-STEADY ---> FINAL STAEDY STATE PROBLEM ***',/,/))",
    R"((/,' *** ONLY NON-STEADY STATE PROBLEM ***',/,/))",
    R"((/,' *** ONLY STEADY STATE PROBLEM ***',/,/))",
    R"((/,' **** DRAWDOWN FORM INITIAL STEADY STATE ****(+) --> UP     (-) --> DOWN ',/))",
    R"((/,' ******  UNCONFINED AQUIFER PROBLEM *****',/,/))",
    R"((/,' ======  CONFINED AQUIFER PROBLEM ======',/,/))",
    R"((/,' INDEX OF BOUNDARY VARIABLE HEAD--- ',I3,/,' NUMBER OF VARIABLE NODE----------- ',I3,/,' NUMBER OF FUNCTION---------------- ',I3,/))",
    R"((/,' INITIAL TIME----------- ',1P,E10.3,/,' MAXIMUM TIME----------- ',E10.3,/,' MULTIPLY FACTOR-------- ',E10.3,/,' FINAL TIME------------- ',E10.3,/,' SOLV TOLERANCE--------- ',E10.3,/,' PRINT OUT STEP-(NT)---- ',I5,/,' PRINT STEP-(NPRINT)---- ',I5,/,' MINIMUM ERROR---------- ',E10.3,/,' INFILTRATION RATE------ ',E10.3,/))",
    R"((/,' KEY IN OUTPUT FILE NAME     [EX. B:DATA1.PRN] ====> '))",
    R"((/,' MAXIMUM CHANGE IN PRESSURE HEAD DURING ITERATION',I3,' WAS',E13.5,' AT NODE',I10))",
    R"((/,' STORAGE REQUIRD ',' BD= ',I7,' IB= ',I7))",
    R"((/,'0',10('NODE---DEF.  '),/))",
    R"((/,/))",
    R"((/,/,'    NODE NO.',9X,'KODE',8X,'KM',5X,'KB',5X,' HEAD',14X,'Q',13X,'QL',13X,'BL',/))",
    R"((/,/,' **** FINAL TIME STEP HEAD & NODE INFORMATION WRITETO FILE NO.9 *****',/,/))",
    R"((/,/,' KEY IN INPUT DATA FILE NAME [EX. B:DATA1.DAT] ====> '))",
    R"((/,/,' TABLE OF  DISCHARGE   VS   TIME AT VARIABLE BOUNDARY ',I5,/))",
    R"((/,/,' TABLE OF  HEAD   VS   TIME AT VARIABLE BOUNDARY ',I5,/))",
    R"((/,/,' TABLE OF AQUIFER WIDTH  VERSUS PERMEABILITY ',I10,/))",
    R"((/,/,' TABLE OF INFILTRATION RATE VERSUS TIME ',I5,/))",
    R"((/,/,' TABLE OF TOTAL HEAD VERSUS COEFFICIENT OF STORAGE FOR MATERIAL ',I10,/))",
    R"((/,/,' TABLE OF TOTAL HEAD VERSUS COEFFICIENT OF TRANSMISSIBILITY FOR MATERIAL ',I10,/))",
    R"((/,/,'***   QP( +  ) =',1P,E13.5,/,'***   QM( -  ) =',1P,E13.5,/,'---   Hedmax =  ',1P,E13.5,'        NODE =  ',I10))",
    R"((/,/,'0',4('   NODE         HEAD         Q       '),/))",
    R"((/,/,/,' *** NODAL POINT INFORMATION ***',/,/,'  NODE NO.',6X,'KODE',3X,4X,' NO.BU',7X,' X ',12X,' Y ',11X,' HEAD',12X,'Q',12X,'QL',12X,'BL',/))",
    R"((/,/,/,/,'  *****  NEW  BOUNDARY CONDITION  ******',/,/))",
    R"((/,/,2('       ELEM      V(X)       V(Y)        VV     DEGREE        '),/))",
    R"((/,/,2('  ELEM      V(X)       V(Y)      V(X)/D    V(Y)/D    '),/))",
    R"((/,/,20X,'RECUL=',I5,/,/))",
    R"((/,/,20X,20A4,/,20X,'TIME =',1P,E13.5,5X,'TIME STEP =',I4,/))",
    R"((/,A80,/))",
    R"((10E12.4))",
    R"((15X,' AT NODE ',I10,5X,' CHANGE KODE FROM 5 TO 0.         FIXED Q=  ',1P,E13.3))",
    R"((16I10))",
    R"((16I5))",
    R"((1P,10E10.3))",
    R"((1P,10E12.4))",
    R"((1X,10(I11,1X,F7.2,2X)))",
    R"((1X,2(I12,2X,1P,3E11.3,0P,F8.1,5X)))",
    R"((1X,2(I12,2X,1P,4E11.3,2X)))",
    R"((1X,4(I11,1P,2E13.5)))",
    R"((20A4))",
    R"((2F10.0))",
    R"((2I10,2I5,I10,4I5,F10.0))",
    R"((2X,3(I10,1P,3E12.3)))",
    R"((3I10,1P,6E15.4))",
    R"((4I5,I2,I3,F10.0,I5))",
    R"((5F10.0))",
    R"((5F10.0,2I5))",
    R"((6I10,E10.3,I5))",
    R"((7F10.0))",
    R"((8E10.3))",
    R"((A))",
    R"((I10,',',E15.7))",
    R"((I10,2I5,4F10.0))",
    R"((I10,2I5,6E10.3))",
    R"((I10,F10.0,I10))",
    R"((I11,5I11,E10.3,I7))",
    R"((I12,2I10,1P,4E15.5))",
    R"((I20,',',E15.8,',',E15.8,', SEC '))",
};

TEST(LayoutWrite, ProgramLayoutsMatchGfortran) {
  // Each layout with no values, with values running out halfway, for exactly one pass, and with
  // values for one pass and a half after it (the restart rule), in several draws.
  Values gen;
  std::vector<Case> cases;
  for (const char* text : program_layouts) {
    const Layout layout(text);
    const auto kinds = kinds_of_one_pass(layout);
    cases.push_back({text, {}});
    if (kinds.empty()) continue;
    cases.push_back({text, values_for(kinds, (kinds.size() + 1) / 2, gen)});
    cases.push_back({text, values_for(kinds, kinds.size(), gen)});
    for (int draw = 0; draw < 3; ++draw)
      cases.push_back({text, values_for(kinds, kinds.size() + kinds.size() / 2 + 1, gen)});
  }
  compare_with_gfortran(cases);
}

TEST(LayoutWrite, NumberFormsMatchGfortran) {
  // One item per layout, so that every value is a record of its own: widths, decimals, scale
  // factors 0, 1, 2 and negative, across all magnitudes, binary ties and special values.
  const char* const layouts[] = {
      "(E10.3)",  "(E13.5)",    "(E15.8)",     "(E12.4)",     "(E9.3)",     "(E8.3)",     "(E8.1)",
      "(E25.17)", "(1P,E10.3)", "(1P,E13.5)",  "(1P,E12.4)",  "(1P,E15.4)", "(1P,E11.3)", "(1P,E9.2)",
      "(1P,E9.3)", "(1P,E8.0)", "(1PE25.16)",  "(2P,E12.4)",  "(-1P,E12.4)", "(D15.7)",   "(1P,D15.7)",
      "(D10.3)",  "(F7.2)",     "(F8.1)",      "(F10.0)",     "(F10.4)",    "(F5.2)",     "(F4.2)",
      "(F3.2)",   "(F3.0)",     "(F2.0)",      "(F1.0)",      "(F25.17)",   "(F40.20)",   "(1P,F8.1)",
      "(1P,F10.0)", "(2P,F9.3)", "(-1P,F10.3)", "(-2P,F10.4)", "(F7.0)"};
  Values gen;
  std::vector<Val> values;
  for (int k = 0; k < 60; ++k) values.push_back(vr(gen.magnitude(-12, 12)));
  for (int k = 0; k < 40; ++k) values.push_back(vr(gen.magnitude(-320, 308)));
  for (int k = 0; k < 40; ++k) values.push_back(vr(gen.tie()));
  for (int k = 0; k < 30; ++k) values.push_back(vr(gen.bits()));
  for (double x : {0.0, -0.0, 0.5, -0.5, 1.0, 0.05, 0.125, 0.375, 0.625, 0.005, 0.015, 2.675, 45.35, 45.25,
                   -0.001, -0.04, -0.4, 0.99995, 9.9995, 9.9996, 0.09995, 1e99, 1e100, -1e-100, 1e-99,
                   9.99994e98, 9.99996e98, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                   1234.5678, -999.99, -1000.0, 1e10, 1e15, 1e16, 1e17, 0.1, 0.3})
    values.push_back(vr(x));
  for (double x : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
    values.push_back(vr(x));
  std::vector<Case> cases;
  for (const char* l : layouts) cases.push_back({l, values});
  compare_with_gfortran(cases);
}

TEST(LayoutWrite, RecordRulesMatchGfortran) {
  // Values running out, nX at the end of a record, ':', restarts at nested and repeated groups,
  // the scale factor through restarts, texts wider and narrower than their items.
  std::vector<Case> cases = {
      {"(/,A80,/)", {vt("HELLO")}},
      {"(/,A80,/)", {vt(std::string(80, 'h'))}},
      {"(/,A80,/)", {}},
      {"(16I5)", {}},
      {"('0',2(' NODE'),/)", {}},
      {"('***  BD = ',I7,'   *** IB = ',I7)", {vi(1)}},
      {"(I5,/,'X',I5)", {vi(1)}},
      {"(I3,:,'x',I3)", {vi(1)}},
      {"(I3,:,'x',I3)", {vi(1), vi(2)}},
      {"(I5,5X)", {vi(1)}},
      {"(I5,5X,'|')", {vi(1)}},
      {"(1X)", {}},
      {"(I5,2X,/,I5)", {vi(1), vi(2)}},
      {"(1X,2(I3,1P,E10.3))", {vi(1), vr(1.0), vi(2), vr(2.0), vi(3), vr(3.0)}},
      {"(E10.3,1P,(E10.3))", {vr(1.0), vr(1.0), vr(1.0)}},
      {"(1P,E10.3,(0P,E10.3))", {vr(1.0), vr(1.0), vr(1.0)}},
      {"(E10.3,(1P,E10.3),E10.3)", {vr(1.0), vr(1.0), vr(1.0), vr(1.0), vr(1.0)}},
      {"(I3,2(I2,3(I1)))", std::vector<Val>(12, vi(1))},
      {"(I3,2(I2),I4)", std::vector<Val>(7, vi(5))},
      {"(I3,2(I2),I4,'|')", std::vector<Val>(6, vi(5))},
      {"(16I5)", std::vector<Val>(33, vi(1))},
      {"(1P,10E10.3)", std::vector<Val>(25, vr(1e-100))},
      {"(A5,A2,A,A3)", {vt("ab"), vt("abcd"), vt("abc  "), vt("")}},
      {"(3X,2X,I2,4X,/,6X)", {vi(1)}},
      {"(1PE10.3,F8.2,0PE10.3)", {vr(2.5), vr(2.5), vr(2.5)}},
      {"(2(1X,'a'),:,I3)", {}},
      {"('it''s',1X,\"q\"\"\")", {}},
      {"( I 5 , 2 X , E 10 . 3 , ' a b ' )", {vi(3), vr(0.5)}},
      {"(2/,I3,3/)", {vi(1)}},
      {"(I5,4(/))", {vi(1)}},
      {"(5X,A)", {vt("")}},
      {"(I2,3X,A)", {vi(1), vt("")}},
      {"(3X,'')", {}},
  };
  compare_with_gfortran(cases);
}

TEST(LayoutWrite, DigitsAgreeWithPrintfAtEveryPrecision) {
  // glibc's printf gives the exact digits of the binary value; check ours against it at every
  // count of significant digits, on random bit patterns and on values next to a decimal
  // rounding midpoint (the digits of a midpoint, read back as the nearest double).
  std::mt19937_64 rng(5);
  std::vector<double> values;
  for (int k = 0; k < 3000; ++k) {
    std::uint64_t b = rng();
    double x = 0.0;
    std::memcpy(&x, &b, sizeof x);
    if (std::isfinite(x)) values.push_back(x);
  }
  for (int digits = 2; digits <= 18; ++digits)
    for (int k = 0; k < 300; ++k) {
      std::string t = std::to_string(1 + rng() % 9) + ".";
      for (int j = 2; j < digits; ++j) t += static_cast<char>('0' + rng() % 10);
      t += "5e" + std::to_string(static_cast<int>(rng() % 40) - 20);
      values.push_back(std::strtod(t.c_str(), nullptr));
    }
  // Around every power of ten within reach of the short digit paths and past their scale limits:
  // the power and its neighbours, and the midpoints that carry into it at each digit count.
  for (int ex = -30; ex <= 30; ++ex) {
    const double p = std::strtod(("1e" + std::to_string(ex)).c_str(), nullptr);
    values.insert(values.end(), {p, -p, std::nextafter(p, 0.0), std::nextafter(p, 2 * p)});
    for (int digits = 1; digits <= 10; ++digits) {
      const std::string t = "9." + std::string(static_cast<std::size_t>(digits - 1), '9') + "5e" +
                            std::to_string(ex - 1);
      const double c = std::strtod(t.c_str(), nullptr);
      values.insert(values.end(), {c, std::nextafter(c, 0.0), std::nextafter(c, 2 * c)});
    }
  }
  for (int d = 0; d <= 16; ++d) {
    const Layout e("(1P,E40." + std::to_string(d) + ")");
    const Layout f("(F60." + std::to_string(d) + ")");
    int failures = 0;
    for (double x : values) {
      char b[80];
      std::snprintf(b, sizeof b, "%#.*E", d, x);
      std::string want = b;
      const auto at = want.find('E');
      const int ex = std::atoi(want.c_str() + at + 1);
      char eb[16];
      if (std::abs(ex) <= 99)
        std::snprintf(eb, sizeof eb, "E%c%02d", ex < 0 ? '-' : '+', std::abs(ex));
      else
        std::snprintf(eb, sizeof eb, "%c%03d", ex < 0 ? '-' : '+', std::abs(ex));
      want = want.substr(0, at) + eb;
      want = std::string(40 - want.size(), ' ') + want;
      const std::string got = format_text(40, e, {x});
      if (got != want && failures++ < 5) ADD_FAILURE() << "1P,E40." << d << " of " << b << ": " << got;
      if (std::fabs(x) < 1e40) {
        std::snprintf(b, sizeof b, "%#60.*f", d, x);
        const std::string gotf = format_text(60, f, {x});
        if (gotf != b && failures++ < 5) ADD_FAILURE() << "F60." << d << ": " << gotf << " vs " << b;
      }
    }
  }
}

TEST(LayoutFormatText, PadsToLengthAndRejectsSecondRecordOrLongRecord) {
  static const Layout bd("('***  BD = ',I7,'   *** IB = ',I7)");
  EXPECT_EQ(format_text(80, bd, {1, 2}), "***  BD =       1   *** IB =       2" + std::string(44, ' '));
  static const Layout time("(' TIME=',1X,1P,E13.5,' STEP= ',1X,I4)");
  EXPECT_EQ(format_text(80, time, {1.5, 3}), " TIME=   1.50000E+00 STEP=     3" + std::string(48, ' '));
  static const Layout skip("(I5,5X)");
  EXPECT_EQ(format_text(10, skip, {1}), "    1     ");
  static const Layout slash("(/,I5)");
  EXPECT_THROW(format_text(80, slash, {1}), std::length_error);
  static const Layout one("(I5)");
  EXPECT_THROW(format_text(80, one, {1, 2}), std::length_error);
  static const Layout text("(A)");
  EXPECT_EQ(format_text(3, text, {"abc"}), "abc");
  EXPECT_THROW(format_text(80, text, {std::string(81, 'x')}), std::length_error);
}

TEST(LayoutParse, MalformedLayoutsAndMismatchedValuesAreProgrammingErrors) {
  for (const char* bad : {"I5", "(I5", "(I5))", "(I)", "(I0)", "(F10)", "(F10.)", "(E10.3E2)", "(Q5)",
                          "('abc)", "(0I5)", "(P)", "(-I5)", "(3:)", "(2'a')", "(I5.2)", "()x"}) {
    EXPECT_THROW(Layout{bad}, std::invalid_argument) << bad;
  }
  // Nesting deeper than the walk's stack is refused at parse time.
  EXPECT_THROW(Layout{"(" + std::string(20, '(') + "I5" + std::string(20, ')') + ")"}, std::invalid_argument);
  struct Null : RecordSink {
    void put(std::string_view) override {}
  } sink;
  const Layout e("(E10.3)"), i("(I5)"), a("(A)"), lit("('abc')"), e0("(E8.0)");
  EXPECT_THROW(write_records(sink, i, std::vector<Out>{1.5}), std::invalid_argument);
  EXPECT_THROW(write_records(sink, e, std::vector<Out>{"x"}), std::invalid_argument);
  EXPECT_THROW(write_records(sink, a, std::vector<Out>{3}), std::invalid_argument);
  // A value but nothing to take it, even after the restart: the runtime refuses it too.
  EXPECT_THROW(write_records(sink, lit, std::vector<Out>{1}), std::invalid_argument);
  // Ew.0 needs a positive scale factor.
  EXPECT_THROW(write_records(sink, e0, std::vector<Out>{0.5}), std::invalid_argument);
  // An integer under an E item is written as its real value.
  EXPECT_EQ(format_text(10, e, {3}), " 0.300E+01");
}

}  // namespace
}  // namespace keldron::base
