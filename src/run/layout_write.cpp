// Writing with a layout and in free form, byte for byte as GNU Fortran's runtime writes.
//
// This is the hot path of every report: numbers go through std::to_chars (the digits of the exact
// binary value, ties to even, as the Fortran runtime rounds them) into stack buffers, and each
// record is built in one buffer that keeps its capacity from write to write, so steady writing
// allocates nothing.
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

#include "run/layout_internal.hpp"
#include "run/units.hpp"

namespace keldron::run {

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

// The decimal digits of a value rounded to n significant digits: digits[0..n) with the value
// d1.d2...dn x 10**exp. The digits are those of the exact binary value, ties to even.
//
// Fast path: the shortest round-trip digits (std::to_chars without a precision, quicker than with
// one) rounded to n digits. The shortest digits lie within half an ulp of the binary value, that
// is within 1.12e-16 x 10**n units of the n-th digit; when their tail is farther than that from a
// rounding midpoint, both round the same way. Otherwise, for n > 15 and for subnormals, the exact
// digits come from std::to_chars with a precision.
struct Shortest {
  char sd[24];  // digits
  int nd = 0;
  int ex = 0;   // value = sd[0].sd[1]... x 10**ex
};

void shortest_of(double a, Shortest& s) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const char* p = buf;
  s.nd = 0;
  s.sd[s.nd++] = *p++;
  if (*p == '.')
    for (++p; *p != 'e'; ++p) s.sd[s.nd++] = *p;
  ++p;
  const bool eneg = *p == '-';
  int ex = 0;
  for (++p; p < r.ptr; ++p) ex = ex * 10 + (*p - '0');
  s.ex = eneg ? -ex : ex;
}

// `s`: the shortest digits of a when a is normal (or nullptr to compute them here).
int decimal_digits(double a, int n, char* digits, const Shortest* given = nullptr) {
  if (a == 0.0) {
    std::memset(digits, '0', static_cast<std::size_t>(n));
    return 0;
  }
  if (n <= 15 && a >= std::numeric_limits<double>::min()) {
    Shortest own;
    if (given == nullptr) shortest_of(a, own);
    const Shortest& s = given != nullptr ? *given : own;
    const char* sd = s.sd;
    const int nd = s.nd;
    int ex = s.ex;
    if (nd <= n) {
      std::memcpy(digits, sd, static_cast<std::size_t>(nd));
      std::memset(digits + nd, '0', static_cast<std::size_t>(n - nd));
      return ex;
    }
    static constexpr std::uint64_t p10[] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL,
                                            10000000ULL, 100000000ULL, 1000000000ULL, 10000000000ULL,
                                            100000000000ULL, 1000000000000ULL, 10000000000000ULL,
                                            100000000000000ULL, 1000000000000000ULL,
                                            10000000000000000ULL, 100000000000000000ULL};
    // Smallest safe distance from the midpoint, as |2 x tail - 10**L|: 5e-16 x 10**nd (more than
    // twice the bound above), at least 1.
    static constexpr std::uint64_t margin[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 5, 50};
    std::uint64_t tail = 0;
    for (int k = n; k < nd; ++k) tail = tail * 10 + static_cast<std::uint64_t>(sd[k] - '0');
    const std::uint64_t full = p10[nd - n];
    const std::uint64_t twice = 2 * tail;
    const std::uint64_t dist = twice > full ? twice - full : full - twice;
    if (dist > margin[nd]) {
      std::memcpy(digits, sd, static_cast<std::size_t>(n));
      if (twice > full) {
        int k = n - 1;
        while (k >= 0 && digits[k] == '9') digits[k--] = '0';
        if (k >= 0) {
          ++digits[k];
        } else {  // 9.99..9 carried into 10.00..0
          digits[0] = '1';
          ++ex;
        }
      }
      return ex;
    }
  }
  char buf[num_buf];
  const auto r = std::to_chars(buf, buf + num_buf, a, std::chars_format::scientific, n - 1);
  const char* p = buf;
  int nd = 0;
  digits[nd++] = *p++;
  if (*p == '.')
    for (++p; *p != 'e'; ++p) digits[nd++] = *p;
  ++p;
  const bool eneg = *p == '-';
  int ex = 0;
  for (++p; p < r.ptr; ++p) ex = ex * 10 + (*p - '0');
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
  // Significant digits kept: those of the integer part and the decimals, from the exponent of the
  // shortest form (a carry that rounds up to the next power of ten only adds a trailing zero).
  if (a >= std::numeric_limits<double>::min()) {
    Shortest sh;
    shortest_of(a, sh);
    const int n = sh.ex + 1 + prec;
    if (n >= 1 && n <= 15) {
      const int e_dig = decimal_digits(a, n, dig, &sh);
      if (e_dig != sh.ex) dig[n] = '0';  // carried: one more integer digit, same decimals
      const int ex = e_dig + k;
      if (ex >= 0)
        put_fixed_parts(rec, w, neg, dig, ex + 1, dig + ex + 1, d, 0);
      else
        put_fixed_parts(rec, w, neg, dig, 0, dig, d, -ex - 1);
      return;
    }
  }
  // Many digits, or a value next to a rounding edge near zero: print d+k decimals exactly and
  // move the point k places.
  const auto r = std::to_chars(dig, dig + num_buf, a, std::chars_format::fixed, prec);
  const int len = static_cast<int>(r.ptr - dig);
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

  void data(const Item& it) {
    const Out& v = values[next++];
    flush_pending();
    switch (it.op) {
      case Op::Int:
        if (v.kind() != Out::Kind::Int) wrong_kind(it);
        put_int(rec, it.w, v.i());
        break;
      case Op::Fixed: put_fixed(rec, it.w, it.d, scale, real_of(v, it)); break;
      case Op::Exp: put_exp(rec, it.w, it.d, scale, 'E', real_of(v, it)); break;
      case Op::DExp: put_exp(rec, it.w, it.d, scale, 'D', real_of(v, it)); break;
      case Op::Text:
      case Op::TextAll: {
        if (v.kind() != Out::Kind::Text) wrong_kind(it);
        const std::string_view t = v.t();
        if (it.op == Op::TextAll) {
          rec.append(t);
        } else {
          // Wider than the text: blanks on the left; narrower: its leftmost w characters.
          const auto w = static_cast<std::size_t>(it.w);
          if (w > t.size()) rec.fill(w - t.size(), ' ');
          rec.append(t.substr(0, w));
        }
        break;
      }
      default: break;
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
  Writer wr{lease.get(), sink, layout.impl(), values};
  detail::walk(layout.impl(), wr);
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

}  // namespace keldron::run
