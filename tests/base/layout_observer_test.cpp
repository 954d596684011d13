// The field observer of an input: it sees every numeric field of a fixed-column read as typed, and
// the values read are the same with and without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/layout.hpp"
#include "base/units.hpp"

namespace keldron::base {
namespace {

// Turns each observed field into one string: record, first column counted from 1, item, kind with
// decimals, a comma if one ended the field, and the text in brackets.
struct Seen final : FieldObserver {
  std::vector<std::string> fields;
  void field(const FieldSeen& s) override {
    fields.push_back(std::to_string(s.record_number) + ":" + std::to_string(s.start + 1) + ":" +
                     std::string(s.item) + ":" + (s.real ? "R" : "I") + std::to_string(s.decimals) + ":" +
                     (s.comma ? "," : "") + "[" + std::string(s.text) + "]");
  }
};

TEST(LayoutObserver, SeesEveryNumericFieldAsTypedAndChangesNoValue) {
  const Layout layout("(I10,2I5,2E10.3,A4,F10.0)");
  const std::string data = "         7   -3    1      -500      12.5ABCD  3,       9\n";
  // Each call opens the same data afresh, so the reads with and without an observer start from the
  // same record.
  auto read_all = [&](FieldObserver* o) {
    auto in = TextIn::from_string("case.dat", data);
    in->observe(o);
    std::int32_t n = 0, k = 0, f = 0;
    double a = 0, b = 0, c = 0;
    std::string t(4, ' ');
    read(*in, layout, {n, k, f, a, b, t, c});
    return std::to_string(n) + " " + std::to_string(k) + " " + std::to_string(f) + " " + std::to_string(a) + " " +
           std::to_string(b) + " " + t + " " + std::to_string(c);
  };
  Seen seen;
  EXPECT_EQ(read_all(nullptr), read_all(&seen));
  EXPECT_EQ(read_all(nullptr), "7 -3 1 -0.500000 12.500000 ABCD 3.000000");
  // ABCD in columns 41-44 is text and is not reported. The last field starts at column 45 and ends
  // at its comma, so the 9 is never read. The field -500 has no point, so E10.3 takes three
  // decimals and gives -0.5.
  const std::vector<std::string> expected = {"1:1:I10:I0:[         7]", "1:11:I5:I0:[   -3]", "1:16:I5:I0:[    1]",
                                             "1:21:E10.3:R3:[      -500]", "1:31:E10.3:R3:[      12.5]",
                                             "1:45:F10.0:R0:,[  3]"};
  EXPECT_EQ(seen.fields, expected);
}

}  // namespace
}  // namespace keldron::base
