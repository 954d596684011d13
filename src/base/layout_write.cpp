// Writing with a layout and in free form, byte for byte as GNU Fortran's runtime writes.
//
// This is the hot path of every report. The Fortran runtime writes the digits of the exact binary
// value, ties to even; we get the same digits from one double product (up to 9 digits) or one
// extended-precision product (up to 15) for the usual magnitudes, and from std::to_chars with a
// precision for the rest (near ties, long fields, extreme exponents). Fields go straight into one
// record buffer that keeps its capacity from write to write, so steady writing allocates nothing;
// values that need no restart follow the layout's unrolled first pass instead of walking groups.
//
// Value kinds: an integer written with an F, E or D item is written as its real value; a real or a
// text under an I item, or a number under an A item, is a programming error and throws
// std::invalid_argument.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/layout_internal.hpp"
#include "base/units.hpp"

namespace keldron::base {

namespace {

using detail::Item;
using detail::Op;

// Big enough for Fw.d of the largest double (309 digits) with the largest d the parser allows.
constexpr std::size_t num_buf = 512;

// A record under construction. Fields reserve their room and write into it directly.
class RecordBuffer {
 public:
  char* room(std::size_t n) {
    if (len_ + n > cap_) grow(len_ + n);
    return data_.get() + len_;
  }
  void commit(const char* end) { len_ = static_cast<std::size_t>(end - data_.get()); }
  void append(const char* p, std::size_t n) {
    char* o = room(n);
    std::memcpy(o, p, n);
    len_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void fill(std::size_t n, char c) {
    char* o = room(n);
    std::memset(o, c, n);
    len_ += n;
  }
  void push(char c) { *room(1) = c, ++len_; }
  std::string_view view() const { return {data_.get(), len_}; }
  void clear() { len_ = 0; }

 private:
  void grow(std::size_t need) {
    const std::size_t cap = std::max({need, 2 * cap_, std::size_t{256}});
    auto p = std::make_unique<char[]>(cap);
    if (len_ > 0) std::memcpy(p.get(), data_.get(), len_);
    data_ = std::move(p);
    cap_ = cap;
  }
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
};

inline char* blanks(char* o, int n) {
  for (; n > 0; --n) *o++ = ' ';
  return o;
}

inline void put_stars(RecordBuffer& rec, int w) { rec.fill(static_cast<std::size_t>(w), '*'); }

// Right-justified in w columns, or w asterisks when it does not fit.
inline void put_right(RecordBuffer& rec, int w, const char* p, std::size_t n) {
  if (n > static_cast<std::size_t>(w)) {
    put_stars(rec, w);
    return;
  }
  char* o = blanks(rec.room(static_cast<std::size_t>(w)), w - static_cast<int>(n));
  std::memcpy(o, p, n);
  rec.commit(o + n);
}

void put_int(RecordBuffer& rec, int w, std::int32_t v) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  put_right(rec, w, buf, static_cast<std::size_t>(r.ptr - buf));
}

// NaN, Infinity or Inf, right-justified, as wide as the field allows.
void put_nonfinite(RecordBuffer& rec, int w, double x) {
  const char* t;
  if (std::isnan(x))
    t = "NaN";
  else if (std::signbit(x))
    t = w >= 9 ? "-Infinity" : "-Inf";
  else
    t = w >= 8 ? "Infinity" : "Inf";
  put_right(rec, w, t, std::strlen(t));
}

// Exact rounding of a x 10**s to a whole number, quickly, for the usual magnitudes.
//
// In the 64-bit mantissa of long double, 10**s is exact for |s| <= 27, so a x 10**s (or a / 10**-s)
// is one correctly rounded operation: below 1e15 its error is under 5.5e-5. When the fraction is
// farther than 2e-4 from one half, rounding it gives the digits of the exact binary value, as
// printf would. Otherwise (a near tie, a large result, an extreme exponent, or a long double no
// wider than double) the answer is "don't know" and the caller takes the slow exact path.
constexpr int fast_pow_max = 27;
constexpr long double fast_limit = 1e15L;

const long double* pow10_ld() {
  static const auto t = [] {
    std::array<long double, fast_pow_max + 1> p{};
    long double v = 1.0L;
    for (long double& e : p) {
      e = v;
      v *= 10.0L;
    }
    return p;
  }();
  return t.data();
}

inline bool scaled(double a, int s, long double& y) {
  if constexpr (std::numeric_limits<long double>::digits < 64) {
    return false;
  } else {
    if (s > fast_pow_max || s < -fast_pow_max) return false;
    const long double* p = pow10_ld();
    y = s >= 0 ? static_cast<long double>(a) * p[s] : static_cast<long double>(a) / p[-s];
    return y < fast_limit;
  }
}

inline bool round_clear_of_tie(long double y, std::uint64_t& r) {
  const auto whole = static_cast<std::uint64_t>(y);
  const long double frac = y - static_cast<long double>(whole);
  if (frac > 0.4998L && frac < 0.5002L) return false;
  r = whole + (frac > 0.5L ? 1 : 0);
  return true;
}

// The n decimal digits of r (n at most 20), leading zeros included.
inline void digits_of(std::uint64_t r, int n, char* out) {
  for (int k = n - 1; k >= 0; --k) {
    out[k] = static_cast<char>('0' + r % 10);
    r /= 10;
  }
}

// The same for at most short_digits digits in plain double arithmetic, cheaper than long double.
//
// 10**s is exact in double for |s| <= 22, so a x 10**s (or a / 10**-s) is one correctly rounded
// operation; below 1e9 its error is under 6e-8, far inside the margin of 1e-6 around one half
// that is left to the exact path.
constexpr int short_digits = 9;
constexpr int short_pow_max = 22;
constexpr double short_tie_margin = 1e-6;

const double* pow10_d() {
  static const auto t = [] {
    std::array<double, short_pow_max + 1> p{};
    double v = 1.0;
    for (double& e : p) {
      e = v;
      v *= 10.0;
    }
    return p;
  }();
  return t.data();
}

inline bool short_decimal_digits(double a, int n, int e, char* digits, int& ex) {
  const double* p = pow10_d();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int s = n - 1 - e;
    if (s > short_pow_max || s < -short_pow_max) return false;
    const double y = s >= 0 ? a * p[s] : a / p[-s];
    if (y < p[n - 1]) {
      --e;
      continue;
    }
    if (y >= p[n]) {
      ++e;
      continue;
    }
    auto r = static_cast<std::uint64_t>(y);
    const double frac = y - static_cast<double>(r);
    if (frac > 0.5 - short_tie_margin && frac < 0.5 + short_tie_margin) return false;
    if (frac > 0.5) ++r;
    if (r == static_cast<std::uint64_t>(p[n])) {  // 9.99..95 and up carried into 10.00..0
      r /= 10;
      ++e;
    }
    digits_of(r, n, digits);
    ex = e;
    return true;
  }
  return false;
}

// The digits of a value rounded to n significant digits: digits[0..n), the value being
// d1.d2...dn x 10**exp (exp returned). Exactly the digits of the binary value, ties to even.
int decimal_digits(double a, int n, char* digits) {
  if (a == 0.0) {
    std::memset(digits, '0', static_cast<std::size_t>(n));
    return 0;
  }
  if (n <= 15 && a >= std::numeric_limits<double>::min()) {
    // The binary exponent gives the decimal one, or one less.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &a, sizeof bits);
    const int e2 = static_cast<int>((bits >> 52) & 0x7ff) - 1023;  // a in [2**e2, 2**(e2+1))
    // floor(e2 * log10(2)) to within one, which the attempts below correct
    int e = (e2 * 78913) >> 18;
    if (n <= short_digits) {
      if (int ex = 0; short_decimal_digits(a, n, e, digits, ex)) return ex;
    }
    const long double* p = pow10_ld();
    for (int attempt = 0; attempt < 3; ++attempt) {
      long double y = 0.0L;
      if (!scaled(a, n - 1 - e, y)) break;
      if (y < p[n - 1]) {
        --e;
        continue;
      }
      if (y >= p[n]) {
        ++e;
        continue;
      }
      std::uint64_t r = 0;
      if (!round_clear_of_tie(y, r)) break;
      if (r == static_cast<std::uint64_t>(p[n])) {  // 9.99..95 and up carried into 10.00..0
        r /= 10;
        ++e;
      }
      digits_of(r, n, digits);
      return e;
    }
  }
  char buf[num_buf];
  const auto res = std::to_chars(buf, buf + num_buf, a, std::chars_format::scientific, n - 1);
  const char* q = buf;
  int nd = 0;
  digits[nd++] = *q++;
  if (*q == '.')
    for (++q; *q != 'e'; ++q) digits[nd++] = *q;
  ++q;
  const bool eneg = *q == '-';
  int ex = 0;
  for (++q; q < res.ptr; ++q) ex = ex * 10 + (*q - '0');
  return eneg ? -ex : ex;
}

// Writes sign, integer part, point and fraction (after `lead_zeros` zeros), dropping the
// optional zero before the point when the field is too narrow, or asterisks.
void put_fixed_parts(RecordBuffer& rec, int w, bool neg, const char* int_part, int int_len,
                     const char* frac, int d, int lead_zeros) {
  const bool int_zero = int_len == 0;
  int n = (neg ? 1 : 0) + (int_zero ? 1 : int_len) + 1 + d;
  bool zero = int_zero;
  if (n > w && int_zero && d > 0) {
    zero = false;
    --n;
  }
  if (n > w) {
    put_stars(rec, w);
    return;
  }
  char* o = blanks(rec.room(static_cast<std::size_t>(w)), w - n);
  if (neg) *o++ = '-';
  if (zero) *o++ = '0';
  if (!int_zero) {
    std::memcpy(o, int_part, static_cast<std::size_t>(int_len));
    o += int_len;
  }
  *o++ = '.';
  const int z = std::min(lead_zeros, d);
  for (int k = 0; k < z; ++k) *o++ = '0';
  std::memcpy(o, frac, static_cast<std::size_t>(d - z));
  rec.commit(o + (d - z));
}

// Fw.d under scale factor k: the value times 10**k, done on the digits, so exactly.
void put_fixed(RecordBuffer& rec, int w, int d, int k, double x) {
  if (!std::isfinite(x)) {
    put_nonfinite(rec, w, x);
    return;
  }
  if (d + k < 0) throw std::invalid_argument("layout: scale factor out of range for an F item");
  const bool neg = std::signbit(x);
  const double a = std::fabs(x);
  static const auto p10 = [] {
    std::array<double, 330> t{};
    double v = 1.0;
    for (double& e : t) {
      e = v;
      v *= 10.0;
    }
    return t;
  }();
  // Far too wide for the field (w+2 integer digits or more): no digits needed.
  const int lim = w - k + 1;
  if (lim >= 0 && lim < 300 && a >= p10[static_cast<std::size_t>(lim)]) {
    put_stars(rec, w);
    return;
  }
  char dig[num_buf];
  const int prec = d + k;
  // Rounds to zero, clear of the midpoint 0.5 x 10**-prec: all decimals zero. (The table's
  // powers are within a few ulps, far inside the margin.)
  if (a == 0.0 || (prec < 300 && a * p10[static_cast<std::size_t>(prec)] < 0.4999)) {
    put_fixed_parts(rec, w, neg, dig, 0, dig, d, d);
    return;
  }
  // The value in units of the last decimal, rounded: its digits are the field's.
  long double y = 0.0L;
  std::uint64_t r = 0;
  if (scaled(a, prec, y) && round_clear_of_tie(y, r)) {
    int nd = 1;
    for (std::uint64_t t = r; t >= 10; t /= 10) ++nd;
    digits_of(r, nd, dig);
    // r is the value times 10**k in units of 10**-d
    if (nd > d)
      put_fixed_parts(rec, w, neg, dig, nd - d, dig + nd - d, d, 0);
    else if (r == 0)
      put_fixed_parts(rec, w, neg, dig, 0, dig, d, d);
    else
      put_fixed_parts(rec, w, neg, dig, 0, dig, d, d - nd);
    return;
  }
  // Many digits or a near tie: print d+k decimals exactly and move the point k places.
  const auto res = std::to_chars(dig, dig + num_buf, a, std::chars_format::fixed, prec);
  const int len = static_cast<int>(res.ptr - dig);
  const int int_digits = prec > 0 ? len - prec - 1 : len;
  char flat[num_buf];  // the digits without the point
  std::memcpy(flat, dig, static_cast<std::size_t>(int_digits));
  if (prec > 0) std::memcpy(flat + int_digits, dig + int_digits + 1, static_cast<std::size_t>(prec));
  const int total = int_digits + prec;
  const int point = int_digits + k;
  int first = 0;
  while (first < point && first < total && flat[first] == '0') ++first;
  if (first >= point) {
    const int lead = point < 0 ? -point : 0;  // k < 0 moved the point into leading zeros
    put_fixed_parts(rec, w, neg, flat, 0, flat + std::max(point, 0), d, lead);
  } else {
    put_fixed_parts(rec, w, neg, flat + first, point - first, flat + point, d, 0);
  }
}

// Ew.d / Dw.d under scale factor k. k <= 0: 0.(|k| zeros)(d+k digits), k > 0: k digits, point,
// d-k+1 digits; the exponent is that of d1.d2... plus 1 minus k, and 0 for a zero value.
void put_exp(RecordBuffer& rec, int w, int d, int k, char letter, double x) {
  if (!std::isfinite(x)) {
    put_nonfinite(rec, w, x);
    return;
  }
  if (k <= -d || k > d + 1)
    throw std::invalid_argument("layout: scale factor out of range for an E or D item");
  const int sig = k <= 0 ? d + k : d + 1;
  const bool neg = std::signbit(x);
  const double a = std::fabs(x);
  char digits[num_buf];
  const int cexp = decimal_digits(a, sig, digits);
  const int ex = a == 0.0 ? 0 : cexp + 1 - k;
  const int mag = ex < 0 ? -ex : ex;
  // sign, mantissa, 4 exponent characters
  int n = (neg ? 1 : 0) + (k <= 0 ? 2 - k + sig : sig + 1) + 4;
  bool zero = k <= 0;
  if (n > w && zero) {  // the zero before the point is optional
    zero = false;
    --n;
  }
  if (n > w || mag > 999) {
    put_stars(rec, w);
    return;
  }
  char* o = blanks(rec.room(static_cast<std::size_t>(w)), w - n);
  if (neg) *o++ = '-';
  if (k <= 0) {
    if (zero) *o++ = '0';
    *o++ = '.';
    for (int z = 0; z < -k; ++z) *o++ = '0';
    std::memcpy(o, digits, static_cast<std::size_t>(sig));
    o += sig;
  } else {
    std::memcpy(o, digits, static_cast<std::size_t>(k));
    o += k;
    *o++ = '.';
    std::memcpy(o, digits + k, static_cast<std::size_t>(sig - k));
    o += sig - k;
  }
  if (mag <= 99) {
    *o++ = letter;
    *o++ = ex < 0 ? '-' : '+';
    *o++ = static_cast<char>('0' + mag / 10);
    *o++ = static_cast<char>('0' + mag % 10);
  } else {
    // Three exponent digits leave no room for the letter.
    *o++ = ex < 0 ? '-' : '+';
    *o++ = static_cast<char>('0' + mag / 100);
    *o++ = static_cast<char>('0' + mag / 10 % 10);
    *o++ = static_cast<char>('0' + mag % 10);
  }
  rec.commit(o);
}

struct Writer {
  RecordBuffer& rec;
  RecordSink& sink;
  const Layout::Impl& L;
  std::span<const Out> values;
  std::size_t next = 0;
  int scale = 0;
  int pending = 0;  // blanks of nX items, written only when something follows in the record

  bool more() const { return next < values.size(); }

  void flush_pending() {
    if (pending > 0) {
      rec.fill(static_cast<std::size_t>(pending), ' ');
      pending = 0;
    }
  }

  void end_record() {
    sink.put(rec.view());
    rec.clear();
    pending = 0;
  }

  void restart() { end_record(); }

  [[noreturn]] void wrong_kind(const Item& it) const {
    throw std::invalid_argument("layout " + L.text + ": a value of the wrong kind for the item " +
                                detail::describe(it));
  }

  double real_of(const Out& v, const Item& it) const {
    if (v.kind() == Out::Kind::Real) return v.r();
    if (v.kind() == Out::Kind::Int) return static_cast<double>(v.i());
    wrong_kind(it);
  }

  void data(const Item& it) { put_value(it.op, it.w, it.d, scale); }

  void put_value(Op op, int w, int d, int k) {
    const Out& v = values[next++];
    flush_pending();
    switch (op) {
      case Op::Int:
        if (v.kind() != Out::Kind::Int) wrong_kind(Item{op, 1, w, d});
        put_int(rec, w, v.i());
        break;
      case Op::Fixed: put_fixed(rec, w, d, k, real_of(v, Item{op, 1, w, d})); break;
      case Op::Exp: put_exp(rec, w, d, k, 'E', real_of(v, Item{op, 1, w, d})); break;
      case Op::DExp: put_exp(rec, w, d, k, 'D', real_of(v, Item{op, 1, w, d})); break;
      case Op::Text:
      case Op::TextAll: {
        if (v.kind() != Out::Kind::Text) wrong_kind(Item{op, 1, w, d});
        const std::string_view t = v.t();
        if (op == Op::TextAll) {
          rec.append(t);
        } else {
          // Wider than the text: blanks on the left; narrower: its leftmost w characters.
          const auto wu = static_cast<std::size_t>(w);
          if (wu > t.size()) rec.fill(wu - t.size(), ' ');
          rec.append(t.substr(0, wu));
        }
        break;
      }
      default: break;
    }
  }

  // The first pass, unrolled: the same items in the same order as the walk takes them.
  void steps() {
    for (const detail::Step& s : L.steps) {
      switch (s.op) {
        case Op::Skip: pending += s.w; break;
        case Op::Literal:
          flush_pending();
          rec.append(std::string_view(L.literals).substr(static_cast<std::size_t>(s.d),
                                                         static_cast<std::size_t>(s.w)));
          break;
        case Op::Slash: end_record(); break;
        case Op::Colon:
          if (!more()) return;
          break;
        default:
          if (!more()) return;
          put_value(s.op, s.w, s.d, s.k);
          break;
      }
    }
  }

  void other(const Item& it) {
    switch (it.op) {
      case Op::Literal:
        flush_pending();
        rec.append(L.literal(it));
        break;
      case Op::Skip: pending += it.w; break;
      case Op::Scale: scale = it.w; break;
      case Op::Slash: end_record(); break;
      default: break;
    }
  }
};

// The record buffer is kept per thread; a nested write (a sink that itself writes) gets a buffer
// of its own.
class BufferLease {
 public:
  BufferLease() : leased_(!busy_) {
    if (leased_) busy_ = true;
  }
  ~BufferLease() {
    if (leased_) busy_ = false;
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  RecordBuffer& get() {
    RecordBuffer& b = leased_ ? shared_ : own_;
    b.clear();
    return b;
  }

 private:
  static thread_local RecordBuffer shared_;
  static thread_local bool busy_;
  RecordBuffer own_;
  bool leased_;
};
thread_local RecordBuffer BufferLease::shared_;
thread_local bool BufferLease::busy_ = false;

// Collects the one record of a format into text.
class TextSink : public RecordSink {
 public:
  explicit TextSink(std::size_t length) : length_(length) {}
  void put(std::string_view record) override {
    if (records_ > 0) throw std::length_error("format into text: the layout needs a second record");
    if (record.size() > length_)
      throw std::length_error("format into text: a record of " + std::to_string(record.size()) +
                              " characters for a text of " + std::to_string(length_));
    ++records_;
    text_.assign(record);
    text_.resize(length_, ' ');
  }
  std::string take() { return std::move(text_); }

 private:
  std::size_t length_;
  int records_ = 0;
  std::string text_;
};

// Reals in free form: G25.17E3, that is the F form with 5 blanks where the exponent would be for
// 0.1 <= |x| < 1e17 after rounding to 17 digits and for 0, else 1PE25.16E3.
void put_free_real(RecordBuffer& rec, double x) {
  constexpr int w = 25;
  if (!std::isfinite(x)) {
    put_nonfinite(rec, w, x);
    return;
  }
  const bool neg = std::signbit(x);
  const double a = std::fabs(x);
  char digits[24];
  const int cexp = decimal_digits(a, 17, digits);
  char out[40];
  char* o = out;
  if (neg) *o++ = '-';
  if (a == 0.0 || (cexp >= -1 && cexp <= 16)) {
    // Zero shows 16 decimals: G treats it as having one integer digit.
    const int int_digits = a == 0.0 ? 1 : cexp + 1;
    if (int_digits == 0) *o++ = '0';
    std::memcpy(o, digits, static_cast<std::size_t>(int_digits));
    o += int_digits;
    *o++ = '.';
    std::memcpy(o, digits + int_digits, static_cast<std::size_t>(17 - int_digits));
    o += 17 - int_digits;
    put_right(rec, w - 5, out, static_cast<std::size_t>(o - out));
    rec.fill(5, ' ');
    return;
  }
  *o++ = digits[0];
  *o++ = '.';
  std::memcpy(o, digits + 1, 16);
  o += 16;
  *o++ = 'E';
  *o++ = cexp < 0 ? '-' : '+';
  const int mag = cexp < 0 ? -cexp : cexp;
  *o++ = static_cast<char>('0' + mag / 100);
  *o++ = static_cast<char>('0' + mag / 10 % 10);
  *o++ = static_cast<char>('0' + mag % 10);
  put_right(rec, w, out, static_cast<std::size_t>(o - out));
}

// A blank before every item but a text that follows a text; integers as I11.
void free_into(RecordBuffer& rec, std::span<const Out> values) {
  bool after_text = false;
  for (const Out& v : values) {
    switch (v.kind()) {
      case Out::Kind::Int:
        rec.push(' ');
        put_int(rec, 11, v.i());
        after_text = false;
        break;
      case Out::Kind::Real:
        rec.push(' ');
        put_free_real(rec, v.r());
        after_text = false;
        break;
      case Out::Kind::Text:
        if (!after_text) rec.push(' ');
        rec.append(v.t());
        after_text = true;
        break;
    }
  }
}

}  // namespace

void write_records(RecordSink& sink, const Layout& layout, std::span<const Out> values) {
  BufferLease lease;
  const Layout::Impl& L = layout.impl();
  Writer wr{lease.get(), sink, L, values};
  if (L.unrolled && values.size() <= L.step_values)
    wr.steps();
  else
    detail::walk(L, wr);
  wr.end_record();
}

void write(TextOut& out, const Layout& layout, std::span<const Out> values) {
  write_records(out, layout, values);
}

std::string format_text(std::size_t length, const Layout& layout, std::span<const Out> values) {
  TextSink sink(length);
  write_records(sink, layout, values);
  return sink.take();
}

std::string free_text(std::span<const Out> values) {
  BufferLease lease;
  RecordBuffer& rec = lease.get();
  free_into(rec, values);
  return std::string(rec.view());
}

void write_free(TextOut& out, std::span<const Out> values) {
  BufferLease lease;
  RecordBuffer& rec = lease.get();
  free_into(rec, values);
  out.put(rec.view());
}

}  // namespace keldron::base
