// Reading with layouts: the same records read by a gfortran-compiled program and by us, values
// compared bit for bit (and an error where gfortran has one); plus the contents of our messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/layout.hpp"
#include "base/units.hpp"
#include "support/fortran_oracle.hpp"

namespace keldron::base {
namespace {

using testing::fortran_text;

// Comparing bits tells -0.0 from 0.0 and lets a NaN equal itself, neither of which == on doubles
// would do.
std::uint64_t bits_of(double x) {
  std::uint64_t b = 0;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// A target of a read: an integer, a real, or a text of the given length.
struct Target {
  // The length counts for text targets only; numeric ones leave it at 0.
  In::Kind kind;
  std::size_t len = 0;
};
const Target ti{In::Kind::Int};
const Target tr{In::Kind::Real};
Target tt(std::size_t n) { return {In::Kind::Text, n}; }
std::vector<Target> times(std::size_t n, Target t) { return std::vector<Target>(n, t); }

// The starting value of every target, to see which ones a read leaves alone.
constexpr std::int32_t int_start = 7;
constexpr double real_start = -7.0;

// One outcome of a read: ok (or not) and the targets as printed ("i 12", "r <bits>", "t [abc]").
struct Outcome {
  // End of file is a failure too, so eof comes with ok false. The message is filled by our reads
  // alone; the gfortran side has only its status number.
  bool ok = true;
  bool eof = false;
  std::vector<std::string> values;
  std::string message;
};

// Several reads of one file; a case ends at its first error.
struct Case {
  std::string layout;  // "*" for a free-form read
  std::string content;
  // Each inner list is one read statement. An empty list still uses up a record: with (I5) on the
  // records 1 and 2, an empty read followed by one integer gives 2.
  std::vector<std::vector<Target>> reads;
};

// Runs the reads of a case on one input, so each goes on where the one before it stopped, and
// turns every result into the same strings that the gfortran program prints.
std::vector<Outcome> ours(const Case& c) {
  auto in = TextIn::from_string("case.dat", c.content);
  std::vector<Outcome> outs;
  for (const auto& targets : c.reads) {
    // All three vectors have one entry per target, so index k means the same target in each. They
    // must reach their full size before the In list is built, since that list refers to their
    // elements and later growth would move them.
    std::vector<std::int32_t> ints(targets.size(), int_start);
    std::vector<double> reals(targets.size(), real_start);
    std::vector<std::string> texts;
    for (const Target& t : targets) texts.emplace_back(t.kind == In::Kind::Text ? t.len : 0, '~');
    std::vector<In> ins;
    for (std::size_t k = 0; k < targets.size(); ++k) {
      if (targets[k].kind == In::Kind::Int) ins.emplace_back(ints[k]);
      if (targets[k].kind == In::Kind::Real) ins.emplace_back(reals[k]);
      if (targets[k].kind == In::Kind::Text) ins.emplace_back(std::span<char>(texts[k]));
    }
    Outcome o;
    // The layout is parsed inside the try as well. Anything other than a FatalIoError, such as the
    // invalid_argument of a mismatched target, passes through and fails the test.
    try {
      if (c.layout == "*") {
        read_free(*in, ins);
      } else {
        const Layout layout(c.layout);
        read(*in, layout, ins);
      }
    } catch (const FatalIoError& e) {
      o.ok = false;
      o.message = e.what();
      // End of file is recognised by the wording of the message, so a change of that wording would
      // show up here as a disagreement with gfortran.
      o.eof = o.message.find("end of file") != std::string::npos;
    }
    for (std::size_t k = 0; k < targets.size(); ++k) {
      if (targets[k].kind == In::Kind::Int) o.values.push_back("i " + std::to_string(ints[k]));
      // The bits are printed as a signed 8-byte integer because that is how the Fortran side
      // prints them; -0.0 would otherwise appear as a different number.
      if (targets[k].kind == In::Kind::Real) o.values.push_back("r " + std::to_string(static_cast<std::int64_t>(bits_of(reals[k]))));
      if (targets[k].kind == In::Kind::Text) o.values.push_back("t [" + texts[k] + "]");
    }
    outs.push_back(o);
    if (!o.ok) break;
  }
  return outs;
}

// The program: case k reads file k.txt with its reads and prints "@@ iostat" and the targets.
std::vector<std::vector<Outcome>> gfortran_reads(const std::vector<Case>& cases) {
  // The arrays set the limits of a case: at most 200 targets in a read and 200 characters in a
  // text.
  std::string src =
      "program oracle\n  implicit none\n  integer :: ios, iv(200)\n  real(8) :: rv(200)\n"
      "  character(len=200) :: tv(200)\n";
  std::map<std::string, std::string> files;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const std::string name = std::to_string(k) + ".txt";
    files[name] = c.content;
    src += "  open(10, file='" + name + "', status='old', action='read')\n";
    for (const auto& targets : c.reads) {
      std::string list;
      std::string print;
      for (std::size_t j = 0; j < targets.size(); ++j) {
        const std::string n = std::to_string(j + 1);
        std::string item;
        if (targets[j].kind == In::Kind::Int) {
          // Targets are set again before every read, so a value left by an earlier read cannot
          // pass for one this read stored.
          src += "  iv(" + n + ") = " + std::to_string(int_start) + "\n";
          item = "iv(" + n + ")";
          print += "  write(*,'(A,I0)') 'i ', iv(" + n + ")\n";
        } else if (targets[j].kind == In::Kind::Real) {
          src += "  rv(" + n + ") = " + testing::fortran_real(real_start) + "\n";
          item = "rv(" + n + ")";
          // transfer hands over the bits of the real unchanged, which avoids any rounding in
          // decimal output.
          print += "  write(*,'(A,I0)') 'r ', transfer(rv(" + n + "), 0_8)\n";
        } else {
          // The substring gives the variable the length of the target, so cutting and padding
          // happen as for a CHARACTER of that length.
          const std::string sub = "tv(" + n + ")(1:" + std::to_string(targets[j].len) + ")";
          src += "  tv(" + n + ") = repeat('~', 200)\n";
          item = sub;
          print += "  write(*,'(3A)') 't [', " + sub + ", ']'\n";
        }
        list += (j == 0 ? " " : ", ") + item;
      }
      const std::string fmt = c.layout == "*" ? "*" : fortran_text(c.layout);
      // With iostat an error does not stop the program, and the cases after it still run. Later
      // reads of the failed case run too, unlike ours; the comparison does not look at them.
      src += "  read(10, " + fmt + ", iostat=ios)" + list + "\n";
      src += "  write(*,'(A,I0)') '@@ ', ios\n" + print;
    }
    src += "  close(10)\n  write(*,'(A)') '##'\n";
  }
  src += "end program oracle\n";
  const auto recs = testing::split_records(testing::run_fortran(src, files));
  // Starts with one empty case, and each "##" opens another, so the last one leaves an extra empty
  // entry that is removed at the end: two cases give 1 + 2 - 1 = 2.
  std::vector<std::vector<Outcome>> out(1);
  for (const std::string& r : recs) {
    if (r == "##") {
      out.emplace_back();
    } else if (r.rfind("@@ ", 0) == 0) {
      // Fortran sets iostat to 0 on success, to a negative value at the end of the file and to a
      // positive one on an error.
      const int ios = std::stoi(r.substr(3));
      Outcome o;
      o.ok = ios == 0;
      o.eof = ios < 0;
      out.back().push_back(o);
    } else if (!out.back().empty()) {
      // Value records start with "i ", "r " or "t [", so a text read from a case cannot be taken
      // for one of the two marker records.
      out.back().back().values.push_back(r);
    }
  }
  out.pop_back();
  return out;
}

// Line ends and tabs are spelled out so that a failure shows the input on one line.
std::string show(const Case& c) {
  std::string s = c.layout + " reading \"";
  for (char ch : c.content) s += ch == '\n' ? std::string("\\n") : ch == '\t' ? std::string("\\t") : std::string(1, ch);
  return s + "\"";
}

// A failed ASSERT leaves only this function, not the test that called it, which is why the tests
// call it as their last step.
void compare_with_gfortran(const std::vector<Case>& cases) {
  ASSERT_TRUE(testing::have_gfortran()) << testing::missing_gfortran;
  const auto expected = gfortran_reads(cases);
  ASSERT_EQ(expected.size(), cases.size());
  int failures = 0;
  for (std::size_t k = 0; k < cases.size() && failures < 25; ++k) {
    const auto got = ours(cases[k]);
    const auto& want = expected[k];
    // Our list ends at the first error while gfortran's goes on, so only the reads both have are
    // compared.
    for (std::size_t r = 0; r < got.size() && r < want.size(); ++r) {
      const Outcome& g = got[r];
      const Outcome& w = want[r];
      std::string diff;
      // How a read ended is compared first. A different kind of failure counts as a difference,
      // but the message texts are not compared with gfortran's.
      if (g.ok != w.ok || g.eof != w.eof) {
        diff = std::string("gfortran ") + (w.ok ? "reads it" : w.eof ? "ends at end of file" : "has an error") +
               ", we " + (g.ok ? "read it" : g.eof ? "end at end of file" : "have an error: " + g.message);
      } else if (w.ok && g.values != w.values) {
        for (std::size_t j = 0; j < g.values.size() && j < w.values.size(); ++j)
          if (g.values[j] != w.values[j]) {
            diff = "target " + std::to_string(j + 1) + ": gfortran " + w.values[j] + ", ours " + g.values[j];
            break;
          }
        if (diff.empty()) diff = "different number of targets";
      }
      if (!diff.empty()) {
        // Only the first difference of a case is reported, and the loop gives up after 25 such
        // cases to keep the output readable.
        ++failures;
        ADD_FAILURE() << show(cases[k]) << ", read " << r + 1 << ": " << diff;
        break;
      }
      if (!w.ok) break;
    }
  }
}

// Some cases rest on rules that are easy to miss. With (E10.3), 100 has no point and reads as 0.1.
// Under 1P, 5.0 reads as 0.5 but 5.0E0 as 5, because an exponent switches the scale factor off.
// When targets outnumber items, a new record starts and the layout resumes at its last group:
// (I5,2(I3)) takes 1, 2, 3 from the first record and 4, 5 from the second through 2(I3) alone.
TEST(LayoutRead, FieldAndRecordRulesMatchGfortran) {
  std::vector<Case> cases = {
      // I fields
      {"(I5)", "  1 2\n", {{ti}}},
      {"(I5)", "     \n", {{ti}}},
      {"(I5,I5)", "    1\n", {{ti, ti}}},
      {"(I5)", "-  12\n", {{ti}}},
      {"(I5)", "+12\n", {{ti}}},
      {"(I5)", "  -  \n", {{ti}}},
      {"(I5)", "    -\n", {{ti}}},
      {"(I5)", "  -\n", {{ti}}},
      {"(I5)", "1.0\n", {{ti}}},
      {"(I5)", "\t12\n", {{ti}}},
      {"(I10)", "2147483648\n", {{ti}}},
      {"(I11)", "-2147483648\n", {{ti}}},
      {"(I11)", "-2147483649\n", {{ti}}},
      {"(2I5)", "1,2\n", {{ti, ti}}},
      {"(3I5)", "12345,6,,7\n", {{ti, ti, ti}}},
      {"(I5,I5)", "12345678\n", {{ti, ti}}},
      {"(I5,1X,I5)", "    1,2    3\n", {{ti, ti}}},
      // F, E, D fields
      {"(E10.3)", "100\n", {{tr}}},
      {"(E10.3)", "       100\n", {{tr}}},
      {"(E10.3)", "1E2\n", {{tr}}},
      {"(E10.3)", "15+3\n", {{tr}}},
      {"(E10.3)", "1.5q3\n", {{tr}}},
      {"(E10.3)", "1 . 5\n", {{tr}}},
      {"(E10.3)", "1.5E 3\n", {{tr}}},
      {"(E10.3)", ".\n", {{tr}}},
      {"(E10.3)", "E2\n", {{tr}}},
      {"(E10.3)", "-\n", {{tr}}},
      {"(E10.3)", "1,5\n", {{tr}}},
      {"(E10.3)", "Inf\n", {{tr}}},
      {"(E10.3)", "-Infinity\n", {{tr}}},
      {"(E10.3)", "NaN\n", {{tr}}},
      {"(E10.3)", "nan()\n", {{tr}}},
      {"(E10.3)", "inf x\n", {{tr}}},
      {"(E10.3)", "1e400\n", {{tr}}},
      {"(E10.3)", "1e-400\n", {{tr}}},
      {"(E10.3)", "4.9e-324\n", {{tr}}},
      {"(E10.3)", "0x10\n", {{tr}}},
      {"(E10.3)", "1.5E\n", {{tr}}},
      {"(E10.3)", "1.5.\n", {{tr}}},
      {"(E10.3)", "1.5E3-2\n", {{tr}}},
      {"(E10.3)", "12345678901\n", {{tr}}},
      {"(F10.0)", "1         \n", {{tr}}},
      {"(F10.0)", "-0\n", {{tr}}},
      {"(F10.0)", "1.5+3\n", {{tr}}},
      {"(D15.7)", "1234567\n", {{tr}}},
      {"(1P,E10.3)", "5.0\n", {{tr}}},
      {"(1P,E10.3)", "5.0E0\n", {{tr}}},
      {"(2P,F10.3)", "5\n", {{tr}}},
      {"(-1P,F10.0)", "5.\n", {{tr}}},
      {"(E10.3)", "1.5e99999\n", {{tr}}},
      {"(F10.0)", "0.1\n", {{tr}}},
      {"(F30.0)", "2.4703282292062328e-324\n", {{tr}}},
      {"(F30.0)", "1.7976931348623158e308\n", {{tr}}},
      // A fields
      {"(A)", "a name longer than twenty characters\nnext\n", {{tt(20)}, {tt(20)}}},
      {"(A)", "short\n", {{tt(20)}}},
      {"(A5)", "abcdefgh\n", {{tt(3)}}},
      {"(A5)", "abcd\n", {{tt(3)}}},
      {"(A3)", "abcdefgh\n", {{tt(5)}}},
      {"(20A4)", "TITLE OF RUN\n", {times(20, tt(4))}},
      {"(A)", "ab\tc,d\n", {{tt(8)}}},
      {"(A4,I3)", "ab,c 12\n", {{tt(4), ti}}},
      // records
      {"(I10,2I5,6E10.3)", "         1\n", {{ti, ti, ti, tr, tr, tr, tr, tr, tr}}},
      {"(16I5)", "    1    2\n    3\n", {times(18, ti)}},
      {"(7F10.0)", "1         2.        3\n4\n", {times(8, tr)}},
      {"(7F10.0)", "1\n2\n", {times(7, tr), times(1, tr)}},
      {"(I5,2(I3))", "    1  2  3\n  4  5\n", {times(5, ti)}},
      {"(I5,/,I5)", "    1\n    2\n", {{ti, ti}}},
      {"(I5)", "    1    2\n    3\n", {{ti}, {ti}}},
      {"(I5)", "    1\n", {{ti}, {ti}}},
      {"(I5)", "\n", {{ti}}},
      {"(I5)", "", {{ti}}},
      {"(I5)", "   12", {{ti}}},
      {"(I5)", "   12\r\n", {{ti}}},
      {"(I5)", "    1\n    2\n", {{}, {ti}}},
      {"(/,/)", "a\nb\nc\nd\n", {{}, {tt(1)}}},
      {"(2I3,/,A)", "  1  2  3\nxyz\n", {{ti, ti, tt(3)}}},
      {"(5X,I5,3X,F5.1)", "abcde   12xyz 1.5\n", {{ti, tr}}},
      {"(I2,10X,I2)", " 1\n", {{ti, ti}}},
      {"(I3,:,I3)", "  1  2\n", {{ti}}},
      {"(2F10.0)", "1,2,3,4\n5\n", {times(3, tr)}},
      {"(I3,2(I2),I4)", "  1 2 3   4\n 5 6   7\n", {times(7, ti)}},
      {"(2X,3(I10,1P,3E12.3))", "    1         1.0 2.0 3.0\n           2  4.0E1\n", {{ti, tr, tr, tr, ti, tr}}},
      {"(I10,F10.0,I10)", "         3     -2.5         4\n", {{ti, tr, ti}}},
      {"(4I5,I2,I3,F10.0,I5)", "    1    2    3    4 5  6      7.25    8\n", {{ti, ti, ti, ti, ti, ti, tr, ti}}},
  };
  compare_with_gfortran(cases);
}

// Random field texts: blanks, signs, digits, points and exponents in every order, now and then a
// stray character, each in a record of its own, read with several layouts.
std::string random_real_field(std::mt19937_64& rng) {
  // Gives 0 to n - 1. n must not be 0, which is why the picks by s.size() below come after a test
  // for an empty text.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::string s(pick(3), ' ');
  const char* signs[] = {"", "", "-", "+"};
  s += signs[pick(4)];
  // Up to six digits before the point and five after it; both can be none, so fields without any
  // digit occur as well.
  for (std::size_t k = pick(7); k > 0; --k) s += static_cast<char>('0' + pick(10));
  if (pick(10) < 6) s += '.';
  for (std::size_t k = pick(6); k > 0; --k) s += static_cast<char>('0' + pick(10));
  if (pick(10) < 4) {
    // The empty letter makes exponents of the form 15+3, or just more digits when the sign is
    // empty too.
    const char* letters[] = {"E", "e", "D", "d", "Q", "", "E "};
    s += letters[pick(7)];
    s += signs[pick(4)];
    for (std::size_t k = pick(4); k > 0; --k) s += static_cast<char>('0' + pick(10));
  }
  // A blank inside the number tests that blanks between digits are treated alike, not only those
  // at the ends.
  if (!s.empty() && pick(5) == 0) s.insert(pick(s.size()), " ");
  // Replaces one character, so the length stays the same. The text can be longer than the field;
  // (F5.2) then sees its first five columns.
  if (!s.empty() && pick(12) == 0) s[pick(s.size())] = "x.,+-\t/*"[pick(8)];
  s += std::string(pick(3), ' ');
  return s;
}

std::string random_int_field(std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::string s(pick(4), ' ');
  const char* signs[] = {"", "", "-", "+"};
  s += signs[pick(4)];
  // Up to 11 digits, so that (I11) also meets values beyond the 4-byte range, such as 99999999999.
  for (std::size_t k = pick(12); k > 0; --k) s += static_cast<char>('0' + pick(10));
  if (!s.empty() && pick(4) == 0) s.insert(pick(s.size()), " ");
  if (!s.empty() && pick(12) == 0) s[pick(s.size())] = "x.,+-\tE"[pick(7)];
  return s;
}

TEST(LayoutRead, RandomFieldsMatchGfortran) {
  // Six real and two integer layouts with 60 fields each make 480 cases. All draw from one
  // generator, so a layout added in front changes the fields of those after it.
  std::mt19937_64 rng(1221);
  std::vector<Case> cases;
  for (const char* l : {"(F10.0)", "(E10.3)", "(D15.7)", "(1P,E10.3)", "(F5.2)", "(E12.4)"})
    for (int k = 0; k < 60; ++k) cases.push_back({l, random_real_field(rng) + "\n", {{tr}}});
  for (const char* l : {"(I5)", "(I11)"})
    for (int k = 0; k < 60; ++k) cases.push_back({l, random_int_field(rng) + "\n", {{ti}}});
  compare_with_gfortran(cases);
}

// Null values leave their targets at the starting 7: 1,,3 gives 1, 7, 3, and "2* 5" skips two
// targets and puts 5 in the third. A slash ends the read and leaves the rest alone. Each read
// starts on a new record, so what remains of 3*1.5 after two targets is lost and the next read
// meets the end of the file.
TEST(LayoutRead, FreeFormMatchesGfortran) {
  std::vector<Case> cases = {
      {"*", "10,20\n", {{ti, ti}}},
      {"*", "10 20\n", {{ti, ti}}},
      {"*", "  10  ,  20 \n", {{ti, ti}}},
      {"*", "3*1.5\n", {times(3, tr)}},
      {"*", "3*1.5\n", {times(2, tr), times(1, tr)}},
      {"*", "2* 5\n", {{ti, ti, ti}}},
      {"*", "1,,3\n", {{ti, ti, ti}}},
      {"*", ",5\n", {{ti, ti}}},
      {"*", "1 2 /\n", {{ti, ti, ti}}},
      {"*", "/\n", {{ti, ti}}},
      {"*", "1,\n2\n", {{ti, ti}}},
      {"*", "\n\n   10\n", {{ti}}},
      {"*", "10 20\n30\n", {{ti}, {ti}}},
      {"*", "1,2,\n3\n", {{ti, ti}, {ti}}},
      {"*", "1;2\n", {{ti, ti}}},
      {"*", "1\t2\n", {{ti, ti}}},
      {"*", "1.5\n", {{ti}}},
      {"*", "1e2\n", {{ti}}},
      {"*", "60000000.0\n", {{ti}}},
      {"*", "+5\n", {{ti}}},
      {"*", "-2147483648\n", {{ti}}},
      {"*", "3000000000\n", {{ti}}},
      {"*", "12abc\n", {{ti}}},
      {"*", "0*5\n", {{ti}}},
      {"*", "1\n", {{tr}}},
      {"*", "1.5+3\n", {{tr}}},
      {"*", "1d2 1Q2 -2.5e-3 .5 5. -.5E1\n", {times(6, tr)}},
      {"*", "inf -Infinity NaN 1e400 1e-400\n", {times(5, tr)}},
      {"*", "T\n", {{tr}}},
      {"*", "1.5.2\n", {{tr}}},
      {"*", "'ab,c/d'\n", {{tt(8)}}},
      {"*", "'it''s' \"q\"\n", {{tt(6), tt(3)}}},
      {"*", "abc,def\n", {{tt(5), tt(5)}}},
      {"*", "a/b\n", {{tt(5), ti}}},
      {"*", "a_long_name.dat other\n", {{tt(8), tt(8)}}},
      {"*", "\n", {{ti}}},
      {"*", " \n", {{ti}}},
      {"*", "", {{ti}}},
      {"*", "1 2\n", {{ti, ti, ti}}},
      {"*", "DATA1.DAT 2 1.5e3\n", {{tt(20), ti, tr}}},
      {"*", "4 5\n", {{}, {ti}}},
      {"*", "  1000 , 2000 , 3000  \n", {times(2, ti), times(1, ti)}},
  };
  compare_with_gfortran(cases);
}

TEST(LayoutReadErrors, MessagesNameFileRecordColumnsAndItem) {
  // Returns the message of the first read that fails, or "no error". Several targets may refer to
  // the same variable here, because the values are not looked at.
  auto message = [](const std::string& layout, const std::string& content, std::vector<In> targets,
                    int reads = 1) {
    auto in = TextIn::from_string("case.dat", content);
    try {
      const Layout l(layout);
      for (int k = 0; k < reads; ++k) read(*in, l, std::span<const In>(targets));
    } catch (const FatalIoError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  double x = 0;
  std::int32_t i = 0;
  // Eleven empty records put the faulty one at number 12. Its two fields are ten columns each, so
  // 1.2.3 lies in columns 11-20, and the message quotes it without its leading blanks.
  const std::string lines = std::string(11, '\n') + "       1.0     1.2.3\n";
  auto in = TextIn::from_string("case.dat", lines);
  static const Layout skip("(A)");
  std::string s(1, ' ');
  for (int k = 0; k < 11; ++k) read(*in, skip, {s});
  static const Layout two("(2E10.3)");
  try {
    read(*in, two, {x, x});
    // Reached only when the read did not throw; without it a missing error would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const FatalIoError& e) {
    EXPECT_EQ(std::string(e.what()), "case.dat, record 12, columns 11-20 (E10.3): \"1.2.3\" is not a number");
  }
  // The number is that of the record that was wanted, one more than the last one read.
  EXPECT_EQ(message("(I5)", "    1\n", {i}, 2), "case.dat, record 2: end of file");
  EXPECT_EQ(message("(I5)", "  1.0\n", {i}), "case.dat, record 1, columns 1-5 (I5): \"1.0\" is not a whole number");
  EXPECT_EQ(message("(I10)", "2147483648\n", {i}),
            "case.dat, record 1, columns 1-10 (I10): \"2147483648\" does not fit a 4-byte integer");
  // The slash asks for a second record within a single read, and its absence is reported in the
  // same way.
  EXPECT_EQ(message("(I5,/,I5)", "    1\n", {i, i}), "case.dat, record 2: end of file");
  auto free_message = [](const std::string& content, std::vector<In> targets) {
    auto fin = TextIn::from_string("WORK.LST", content);
    try {
      read_free(*fin, std::span<const In>(targets));
    } catch (const FatalIoError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(free_message("1 abc\n", {i, i}), "WORK.LST, record 1: \"abc\" is not a whole number (item 2 of a free-form read)");
  // Empty records are skipped in free form, so the search for a value ends at record 3.
  EXPECT_EQ(free_message("\n\n", {i}), "WORK.LST, record 3: end of file");
  EXPECT_EQ(free_message("1.5x\n", {x}), "WORK.LST, record 1: \"1.5x\" is not a number (item 1 of a free-form read)");
}

TEST(LayoutReadErrors, MismatchedTargetsAreProgrammingErrors) {
  double x = 0;
  std::int32_t i = 0;
  std::string s(3, ' ');
  // There is a record for each of the four calls, so none of them can fail for want of data.
  auto in = TextIn::from_string("case.dat", "1\n1\n1\n1\n");
  EXPECT_THROW(read(*in, Layout("(I5)"), {x}), std::invalid_argument);
  EXPECT_THROW(read(*in, Layout("(F5.0)"), {i}), std::invalid_argument);
  EXPECT_THROW(read(*in, Layout("(A)"), {i}), std::invalid_argument);
  // The integer target fits I5 here; it is the quoted text in the layout that a read refuses.
  EXPECT_THROW(read(*in, Layout("('x',I5)"), {i}), std::invalid_argument);
}

}  // namespace
}  // namespace keldron::base
