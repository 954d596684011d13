// Reading with a layout and in free form, with GNU Fortran's rules for fields: blanks ignored,
// d implied decimals when no point is typed, a comma ending a numeric field early, fields cut at the
// end of a short record. Values are the correctly rounded doubles of the decimal text.
//
// Target kinds: a real target under an I item, an integer target under F, E or D, or a number
// under an A item is a programming error and throws std::invalid_argument, as does a literal in a
// layout used for reading.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/errors.hpp"
#include "base/layout_internal.hpp"
#include "base/units.hpp"

namespace keldron::base {

namespace {

using detail::Item;
using detail::Op;

std::string end_of_file(const TextIn& in) {
  return in.name() + ", record " + std::to_string(in.record_number() + 1) + ": end of file";
}

// The decimal text as cleaned by the field rules ("-100" under E10.3 becomes "-100e-0003"), to
// its double. from_chars rounds correctly; out of range it leaves the value alone, so those few
// go to strtod, which gives the infinity or the zero.
double to_double(const char* b, const char* e) {
  double v = 0.0;
  const auto r = std::from_chars(b, e, v, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == e) return v;
  const std::string s(b, e);
  return std::strtod(s.c_str(), nullptr);
}

enum class IntResult { Ok, Bad, Overflow };

// An I field: blanks anywhere are ignored, all blank is 0, a sign alone in the last column is bad.
IntResult parse_int_field(std::string_view f, std::int32_t& out) {
  std::size_t i = 0;
  const std::size_t w = f.size();
  while (i < w && f[i] == ' ') ++i;
  if (i == w) {
    out = 0;
    return IntResult::Ok;
  }
  bool neg = false;
  if (f[i] == '-' || f[i] == '+') {
    neg = f[i] == '-';
    ++i;
    if (i == w) return IntResult::Bad;
  }
  const std::uint64_t max = neg ? 2147483648ULL : 2147483647ULL;
  std::uint64_t v = 0;
  for (; i < w; ++i) {
    const char c = f[i];
    if (c == ' ') continue;
    if (c < '0' || c > '9') return IntResult::Bad;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return IntResult::Overflow;
  }
  out = neg ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v)) : static_cast<std::int32_t>(v);
  return IntResult::Ok;
}

// An F, E or D field. False when the field is not a number; `too_large` is then set when it is a
// number whose exponent lies beyond any real (1.E9999999).
bool parse_real_field(std::string_view f, int d, int scale, double& out, bool* too_large = nullptr) {
  std::size_t i = 0;
  const std::size_t w = f.size();
  auto eat_blanks = [&] {
    while (i < w && f[i] == ' ') ++i;
  };
  eat_blanks();
  if (i == w) {
    out = 0.0;
    return true;
  }
  char buf[detail::max_width + 16];  // the field, a leading zero, a trailing zero, the exponent
  char* o = buf;
  bool neg = false;
  if (f[i] == '-' || f[i] == '+') {
    neg = f[i] == '-';
    if (neg) *o++ = '-';
    ++i;
  }
  eat_blanks();
  if (i == w) {  // a sign alone reads as zero
    out = 0.0;
    return true;
  }
  const char c0 = static_cast<char>(std::tolower(static_cast<unsigned char>(f[i])));
  if (w - i >= 3 && (c0 == 'i' || c0 == 'n')) {
    // Inf, Infinity, NaN, NaN(...): the word ends at a blank or '(', the rest must still be
    // letters, digits, blanks or one pair of parentheses.
    std::string word;
    bool ended = false;
    int paren = 0;
    for (; i < w; ++i) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(f[i])));
      if (c == ' ') {
        if (paren == 1) return false;
        ended = true;
      } else if (c == '(') {
        ++paren;
        ended = true;
      } else if (c == ')') {
        if (paren++ != 1) return false;
      } else if (!std::isalnum(static_cast<unsigned char>(c))) {
        return false;
      } else if (!ended) {
        word.push_back(c);
      }
    }
    if (paren != 0 && paren != 2) return false;
    if (word == "inf" || word == "infinity") {
      if (paren != 0) return false;
      out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return true;
    }
    if (word != "nan") return false;
    out = neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  bool seen_dp = false, seen_int = false, seen_dec = false, has_exp = false;
  for (; i < w; ++i) {
    const char c = f[i];
    if (c == '.') {
      if (seen_dp) return false;
      if (!seen_int) *o++ = '0';
      *o++ = '.';
      seen_dp = true;
    } else if (c == ' ') {
      continue;
    } else if (c >= '0' && c <= '9') {
      *o++ = c;
      (seen_dp ? seen_dec : seen_int) = true;
    } else if (c == '+' || c == '-') {
      has_exp = true;  // a sign after the digits starts the exponent
      break;
    } else if (c == 'e' || c == 'E' || c == 'd' || c == 'D' || c == 'q' || c == 'Q') {
      has_exp = true;
      ++i;
      break;
    } else {
      return false;
    }
  }
  int exponent = 0;
  if (has_exp) {
    eat_blanks();
    int esign = 1;
    if (i < w && (f[i] == '-' || f[i] == '+')) {
      esign = f[i] == '-' ? -1 : 1;
      ++i;
    }
    if (i == w) return false;
    for (; i < w; ++i) {
      const char c = f[i];
      if (c == ' ') continue;
      if (c < '0' || c > '9') return false;
      if (exponent < 100000) exponent = exponent * 10 + (c - '0');
    }
    exponent *= esign;
  } else {
    exponent = -scale;  // the input scale factor applies only without an exponent
  }
  if (!seen_dp) exponent -= d;
  if (seen_dp && !seen_dec)
    *o++ = '0';
  else if (!seen_int && !seen_dec)
    *o++ = '0';  // "E2" and the like: no digits, zero
  if (exponent != 0) {
    if (exponent >= 10000 || exponent <= -10000) {
      if (too_large != nullptr) *too_large = exponent > 0 && std::find_if(buf, o, [](char c) { return c >= '1' && c <= '9'; }) != o;
      return false;
    }
    *o++ = 'e';
    if (exponent < 0) {
      *o++ = '-';
      exponent = -exponent;
    }
    for (int k = 3; k >= 0; --k) {
      o[k] = static_cast<char>('0' + exponent % 10);
      exponent /= 10;
    }
    o += 4;
  }
  out = to_double(buf, o);
  return true;
}

void fill_text(std::span<char> t, std::string_view s) {
  const std::size_t m = std::min(t.size(), s.size());
  std::memcpy(t.data(), s.data(), m);
  std::memset(t.data() + m, ' ', t.size() - m);
}

// Why a real read from a data file is refused.
const char* not_finite(std::string_view text, double v) {
  if (std::isnan(v)) return "is not a number (NaN); a finite number is expected";
  const bool word = text.find_first_of("iI") != std::string_view::npos;
  return word ? "is infinite; a finite number is expected"
              : "is too large for a real (the largest is about 1.8E+308)";
}

struct Reader {
  TextIn& in;
  const Layout::Impl& L;
  std::span<const In> targets;
  std::string rec;
  std::size_t pos = 0;
  std::size_t next = 0;
  int scale = 0;
  long comma_warned = -1;

  void next_record() {
    if (!in.next(rec)) throw FatalIoError(end_of_file(in));
    pos = 0;
  }

  bool more() const { return next < targets.size(); }
  void restart() { next_record(); }

  // The next field: at most w columns, fewer at the end of the record; in a numeric field a comma
  // ends the field and is passed over.
  std::string_view field(std::size_t w, bool numeric) {
    const std::size_t avail = pos < rec.size() ? rec.size() - pos : 0;
    const std::size_t n = std::min(w, avail);
    const char* p = rec.data() + std::min(pos, rec.size());
    if (numeric) {
      if (const void* c = std::memchr(p, ',', n)) {
        const auto len = static_cast<std::size_t>(static_cast<const char*>(c) - p);
        if (len + 1 < w && in.checked_as_data()) comma_warning(pos, w, len);
        pos += len + 1;
        return {p, len};
      }
    }
    pos += n;
    return {p, n};
  }

  // Once per record: a record of comma-separated values would otherwise warn at every field.
  void comma_warning(std::size_t start, std::size_t w, std::size_t len) {
    if (in.record_number() == comma_warned) return;
    comma_warned = in.record_number();
    std::string text = in.name() + ", record " + std::to_string(in.record_number()) + ", column " +
                       std::to_string(start + len + 1) + ": a comma ends the number field of columns " +
                       std::to_string(start + 1) + "-" + std::to_string(start + w) +
                       " early; the fields after it are read from the column after the comma, not from "
                       "their own columns";
    std::string line = "keldron: warning: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

  // The message shows the field without its surrounding blanks.
  [[noreturn]] void bad(const Item& it, std::size_t start, std::string_view f, const char* what) {
    while (!f.empty() && f.front() == ' ') f.remove_prefix(1);
    while (!f.empty() && f.back() == ' ') f.remove_suffix(1);
    throw FatalIoError(in.name() + ", record " + std::to_string(in.record_number()) + ", columns " +
                       std::to_string(start + 1) + "-" + std::to_string(start + static_cast<std::size_t>(it.w)) +
                       " (" + detail::describe(it) + "): \"" + std::string(f) + "\" " + what);
  }

  void wrong_kind(const Item& it) const {
    throw std::invalid_argument("layout " + L.text + ": target of the wrong kind for the item " +
                                detail::describe(it));
  }

  // The field as typed, to the observer of the input (only when one listens).
  void show(const Item& it, std::size_t start, std::string_view f, bool real) {
    FieldSeen seen;
    seen.record = rec;
    seen.start = start;
    seen.width = static_cast<std::size_t>(it.w);
    seen.text = f;
    seen.comma = pos > start + f.size();
    seen.real = real;
    seen.decimals = it.d;
    const std::string item = detail::describe(it);
    seen.item = item;
    seen.record_number = in.record_number();
    in.observer()->field(seen);
  }

  void data(const Item& it) {
    const In& t = targets[next++];
    const std::size_t start = pos;
    switch (it.op) {
      case Op::Int: {
        if (t.kind() != In::Kind::Int) wrong_kind(it);
        const std::string_view f = field(static_cast<std::size_t>(it.w), true);
        if (in.observer()) show(it, start, f, false);
        const IntResult r = parse_int_field(f, t.i());
        if (r == IntResult::Bad) bad(it, start, f, "is not a whole number");
        if (r == IntResult::Overflow) bad(it, start, f, "does not fit a 4-byte integer");
        break;
      }
      case Op::Fixed:
      case Op::Exp:
      case Op::DExp: {
        if (t.kind() != In::Kind::Real) wrong_kind(it);
        const std::string_view f = field(static_cast<std::size_t>(it.w), true);
        if (in.observer()) show(it, start, f, true);
        bool too_large = false;
        if (!parse_real_field(f, it.d, scale, t.r(), &too_large))
          bad(it, start, f, too_large && in.checked_as_data() ? not_finite(f, HUGE_VAL) : "is not a number");
        if (in.checked_as_data() && !std::isfinite(t.r())) bad(it, start, f, not_finite(f, t.r()));
        break;
      }
      case Op::Text:
      case Op::TextAll: {
        if (t.kind() != In::Kind::Text) wrong_kind(it);
        const std::span<char> dst = t.t();
        const std::size_t w = it.op == Op::TextAll ? dst.size() : static_cast<std::size_t>(it.w);
        std::string_view f = field(w, false);
        // Wider than the target: its rightmost characters; narrower: padded with blanks.
        if (f.size() > dst.size()) f.remove_prefix(f.size() - dst.size());
        fill_text(dst, f);
        break;
      }
      default: break;
    }
  }

  void other(const Item& it) {
    switch (it.op) {
      case Op::Skip: pos += static_cast<std::size_t>(it.w); break;
      case Op::Scale: scale = it.w; break;
      case Op::Slash: next_record(); break;
      case Op::Literal:
        throw std::invalid_argument("layout " + L.text + ": a literal in a layout used for reading");
      default: break;
    }
  }
};

// Free-form reading.
class FreeReader {
 public:
  FreeReader(TextIn& in, std::span<const In> targets) : in_(in), targets_(targets) {}

  void run() {
    load();
    for (std::size_t k = 0; k < targets_.size(); ++k) {
      item_ = k + 1;
      if (repeat_ > 0) {
        --repeat_;
        if (!repeat_null_) assign(targets_[k], repeat_value_);
        continue;
      }
      // Next value, passing over blanks and record ends.
      skip_blanks();
      while (pos_ >= rec_.size()) {
        load();
        skip_blanks();
      }
      const char c = rec_[pos_];
      if (c == ',' || c == ';') {  // null value
        ++pos_;
        continue;
      }
      if (c == '/') return;
      std::size_t r = 0;
      if (repeat_prefix(r)) {
        // r*v or r* (r null values)
        const bool null = pos_ >= rec_.size() || is_separator(rec_[pos_]);
        std::string v;
        if (!null) v = token();
        repeat_ = r - 1;
        repeat_null_ = null;
        repeat_value_ = v;
        if (!null) assign(targets_[k], v);
        after_value();
        continue;
      }
      assign(targets_[k], token());
      after_value();
    }
  }

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\t'; }
  static bool is_separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '/'; }

  void load() {
    if (!in_.next(rec_)) throw FatalIoError(end_of_file(in_));
    pos_ = 0;
  }

  void skip_blanks() {
    while (pos_ < rec_.size() && is_blank(rec_[pos_])) ++pos_;
  }

  // After a value: blanks, then at most one comma or semicolon belong to it.
  void after_value() {
    skip_blanks();
    if (pos_ < rec_.size() && (rec_[pos_] == ',' || rec_[pos_] == ';')) ++pos_;
  }

  // "r*" at the current position: consumes it and gives r.
  bool repeat_prefix(std::size_t& r) {
    std::size_t p = pos_;
    std::size_t v = 0;
    while (p < rec_.size() && std::isdigit(static_cast<unsigned char>(rec_[p]))) {
      v = std::min<std::size_t>(v * 10 + static_cast<std::size_t>(rec_[p] - '0'), 1000000000);
      ++p;
    }
    if (p == pos_ || p >= rec_.size() || rec_[p] != '*') return false;
    if (v == 0) fail(rec_.substr(pos_, p + 1 - pos_), "is a zero repeat count");
    pos_ = p + 1;
    r = v;
    return true;
  }

  // One value: a quoted text (quotes doubled inside; it may go on over record ends) or the
  // characters up to the next separator. A quoted text comes back with its quote in front.
  std::string token() {
    const char q = rec_[pos_];
    if (q == '\'' || q == '"') {
      std::string s(1, q);
      ++pos_;
      for (;;) {
        if (pos_ >= rec_.size()) {
          load();
          continue;
        }
        const char c = rec_[pos_++];
        if (c == q) {
          if (pos_ < rec_.size() && rec_[pos_] == q) {
            s.push_back(q);
            ++pos_;
            continue;
          }
          return s;
        }
        s.push_back(c);
      }
    }
    const std::size_t b = pos_;
    while (pos_ < rec_.size() && !is_separator(rec_[pos_])) ++pos_;
    return rec_.substr(b, pos_ - b);
  }

  [[noreturn]] void fail(std::string_view tok, const char* what) const {
    throw FatalIoError(in_.name() + ", record " + std::to_string(in_.record_number()) + ": \"" +
                       std::string(tok) + "\" " + what + " (item " + std::to_string(item_) +
                       " of a free-form read)");
  }

  static bool quoted(const std::string& v) { return !v.empty() && (v[0] == '\'' || v[0] == '"'); }

  void assign(const In& t, const std::string& v) {
    switch (t.kind()) {
      case In::Kind::Int: {
        if (quoted(v)) fail(v.substr(1), "is not a whole number");
        std::size_t i = 0;
        bool neg = false;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
        if (i == v.size()) fail(v, "is not a whole number");
        std::uint64_t n = 0;
        const std::uint64_t max = neg ? 2147483648ULL : 2147483647ULL;
        for (; i < v.size(); ++i) {
          if (!std::isdigit(static_cast<unsigned char>(v[i]))) fail(v, "is not a whole number");
          n = n * 10 + static_cast<std::uint64_t>(v[i] - '0');
          if (n > max) fail(v, "does not fit a 4-byte integer");
        }
        t.i() = neg ? static_cast<std::int32_t>(-static_cast<std::int64_t>(n)) : static_cast<std::int32_t>(n);
        break;
      }
      case In::Kind::Real: {
        double x = 0.0;
        if (quoted(v) || !parse_free_real(v, x)) fail(quoted(v) ? v.substr(1) : v, "is not a number");
        if (in_.checked_as_data() && !std::isfinite(x)) fail(v, not_finite(v, x));
        t.r() = x;
        break;
      }
      case In::Kind::Text:
        fill_text(t.t(), quoted(v) ? std::string_view(v).substr(1) : std::string_view(v));
        break;
    }
  }

  // sign, digits with an optional point, an optional exponent (E, D or Q, or a bare sign), or
  // Inf, Infinity, NaN in any case.
  static bool parse_free_real(const std::string& v, double& out) {
    std::size_t i = 0;
    bool neg = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
    std::string word;
    for (std::size_t k = i; k < v.size(); ++k)
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(v[k]))));
    if (word == "inf" || word == "infinity") {
      out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return true;
    }
    if (word == "nan" || (word.size() > 4 && word.compare(0, 4, "nan(") == 0 && word.back() == ')')) {
      out = neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    std::string s;
    if (neg) s.push_back('-');
    bool digits = false, point = false;
    for (; i < v.size(); ++i) {
      const char c = v[i];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        s.push_back(c);
        digits = true;
      } else if (c == '.' && !point) {
        point = true;
        s.push_back('.');
      } else {
        break;
      }
    }
    if (!digits) return false;
    if (i < v.size()) {
      const char c = v[i];
      if (c == 'e' || c == 'E' || c == 'd' || c == 'D' || c == 'q' || c == 'Q')
        ++i;
      else if (c != '+' && c != '-')
        return false;
      s.push_back('e');
      if (i < v.size() && (v[i] == '+' || v[i] == '-')) s.push_back(v[i++]);
      bool exp_digits = false;
      for (; i < v.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(v[i]))) return false;
        s.push_back(v[i]);
        exp_digits = true;
      }
      if (!exp_digits) return false;
    }
    out = to_double(s.data(), s.data() + s.size());
    return true;
  }

  TextIn& in_;
  std::span<const In> targets_;
  std::string rec_;
  std::size_t pos_ = 0;
  std::size_t item_ = 0;
  std::size_t repeat_ = 0;
  bool repeat_null_ = false;
  std::string repeat_value_;
};

}  // namespace

void read(TextIn& in, const Layout& layout, std::span<const In> targets) {
  Reader rd{in, layout.impl(), targets, {}};
  rd.next_record();
  detail::walk(layout.impl(), rd);
}

void read_free(TextIn& in, std::span<const In> targets) { FreeReader(in, targets).run(); }

}  // namespace keldron::base
