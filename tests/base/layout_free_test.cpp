// Free-form writing compared byte for byte with gfortran's list-directed WRITE(*,*).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/layout.hpp"
#include "base/units.hpp"
#include "support/fortran_oracle.hpp"
#include "support/layout_values.hpp"

namespace keldron::base {
namespace {

using namespace testing::values;

// One generated program writes every case with its own statement, so record k of its output is the
// expected text of case k.
TEST(LayoutFree, WriteMatchesGfortran) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<std::vector<Val>> cases = {
      {vi(1)},
      {vi(-2147483647)},
      {vi(std::numeric_limits<std::int32_t>::min())},
      {vi(1), vi(2)},
      {vt("abc")},
      {vt("abc"), vt("def")},
      {vt("NUMNP0,NWK=,"), vi(1234), vi(567890)},
      {vi(1), vt("abc")},
      {vt("x"), vr(1.0), vt("y")},
      {vt(" NWK in ADRSK, "), vi(14)},
      {vt(""), vi(3), vt(""), vt("")},
      {vr(1.5), vr(-2.5), vi(3), vr(0.0)},
      {},
      std::vector<Val>(100, vi(123456)),
  };
  // Reals one per record: the F and E forms, the boundaries of the F form (0.1 and 1e17 after
  // rounding to 17 digits), specials, and random values across every magnitude.
  for (double x : {1.0, 0.1, 1.5, -0.0, 0.0, 123456789.0, 1e15, 1e16, 1e17, 1e20, 0.01, -3.5e-7, 1e-100,
                   0.09999999999999999, 0.099999999999999999, 0.1 - 1e-17, 99999999999999999.0, 9.9999999999999998e16,
                   1e17 - 8, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -0.5,
                   std::numeric_limits<double>::quiet_NaN(), inf, -inf})
    cases.push_back({vr(x)});
  // The fixed seed gives the engine the same sequence in every run. Exponents run from -30 to 29,
  // and the sign alternates with k.
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> m(1.0, 10.0);
  for (int k = 0; k < 200; ++k) {
    const int e = static_cast<int>(rng() % 60) - 30;
    cases.push_back({vr((k % 2 ? -1 : 1) * m(rng) * std::pow(10.0, e))});
  }
  // Random bit patterns reach exponents and digit strings that the scaled values above miss.
  // Patterns that are infinite or not a number are dropped, so these add at most 50 cases.
  for (int k = 0; k < 50; ++k) {
    std::uint64_t b = rng();
    double x = 0.0;
    std::memcpy(&x, &b, sizeof x);
    if (std::isfinite(x)) cases.push_back({vr(x)});
  }

  ASSERT_TRUE(testing::have_gfortran()) << testing::missing_gfortran;
  std::string src = "program oracle\n  implicit none\n";
  for (const auto& c : cases) {
    src += "  write(*,*)";
    // An empty case gets no item list and becomes a bare write(*,*), which still writes one
    // record.
    for (std::size_t j = 0; j < c.size(); ++j) src += (j == 0 ? " " : ", ") + fortran_value(c[j]);
    src += "\n";
  }
  src += "end program oracle\n";
  const auto want = testing::split_records(testing::run_fortran(src));
  // The comparison below goes by index: a case that came out as two records would shift all later
  // ones, so a wrong count ends the test here.
  ASSERT_EQ(want.size(), cases.size());
  int failures = 0;
  for (std::size_t k = 0; k < cases.size() && failures < 25; ++k) {
    const std::string got = free_text(outs_of(cases[k]));
    if (got == want[k]) continue;
    // Finds the first column that differs; when one text is the start of the other, that is the
    // column after the shorter one.
    std::size_t col = 0;
    while (col < got.size() && col < want[k].size() && got[col] == want[k][col]) ++col;
    ++failures;
    ADD_FAILURE() << "case " << k << ", column " << col + 1 << "\n  gfortran: \"" << want[k]
                  << "\"\n  ours:     \"" << got << "\"";
  }
}

// The 11 blanks are the text's own trailing blank and the ten that fill a 12-column integer field
// before 14. The empty list adds an empty record.
TEST(LayoutFree, WriteFreeIsOneRecordOnTheFile) {
  std::string file;
  auto out = TextOut::to_string(&file);
  write_free(*out, {" NWK in ADRSK, ", 14});
  write_free(*out, {});
  out->flush();
  EXPECT_EQ(file, "  NWK in ADRSK," + std::string(11, ' ') + "14\n\n");
}

}  // namespace
}  // namespace keldron::base
