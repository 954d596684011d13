// Writing with a layout and in free form, byte for byte as GNU Fortran's runtime writes.
//
// This is the hot path of every report, so numbers go through std::to_chars (exact digits of the
// binary value, ties to even, as the Fortran runtime rounds) into a stack buffer, and each record
// is built in one buffer whose capacity is kept from write to write.
//
// Value kinds: an integer written with an F, E or D item is written as its real value; a real or a
// text under an I item, or a number under an A item, is a programming error and throws
// std::invalid_argument.
#include <charconv>
#include <cmath>
#include <cstring>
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

// Writes right-justified into a field of w columns: blanks, then the text.
inline void put_right(std::string& rec, int w, const char* p, std::size_t n) {
  if (static_cast<std::size_t>(w) > n) rec.append(static_cast<std::size_t>(w) - n, ' ');
  rec.append(p, n);
}

inline void put_stars(std::string& rec, int w) { rec.append(static_cast<std::size_t>(w), '*'); }

void put_int(std::string& rec, int w, std::int32_t v) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const auto n = static_cast<std::size_t>(r.ptr - buf);
  if (n > static_cast<std::size_t>(w))
    put_stars(rec, w);
  else
    put_right(rec, w, buf, n);
}

// NaN, Infinity or Inf, right-justified, as wide as the field allows.
void put_nonfinite(std::string& rec, int w, double x) {
  const char* t;
  if (std::isnan(x)) {
    t = "NaN";
  } else if (std::signbit(x)) {
    t = w >= 9 ? "-Infinity" : "-Inf";
  } else {
    t = w >= 8 ? "Infinity" : "Inf";
  }
  const std::size_t n = std::strlen(t);
  if (n > static_cast<std::size_t>(w))
    put_stars(rec, w);
  else
    put_right(rec, w, t, n);
}

// Fw.d under scale factor k: the value times 10**k, done on the digits (so exactly) by printing
// d+k decimals and moving the point.
void put_fixed(std::string& rec, int w, int d, int k, double x) {
  if (!std::isfinite(x)) {
    put_nonfinite(rec, w, x);
    return;
  }
  const int prec = d + k;
  if (prec < 0) throw std::invalid_argument("layout: scale factor out of range for an F item");
  const bool neg = std::signbit(x);
  const double a = std::fabs(x);
  // Far too wide for the field: skip the long digit string (10**(w+1) integer digits never fit).
  if (w - k + 1 < 300 && a >= std::pow(10.0, w - k + 1)) {
    put_stars(rec, w);
    return;
  }
  char dig[num_buf];
  const auto r = std::to_chars(dig, dig + num_buf, a, std::chars_format::fixed, prec);
  const char* const dend = r.ptr;
  // Integer digits as printed, then the shift by k.
  const int int_digits = prec > 0 ? static_cast<int>(dend - dig) - prec - 1 : static_cast<int>(dend - dig);
  // Digits without the point: dig[0..int_digits) and dig[int_digits+1 ..).
  auto digit_at = [&](int pos) -> char {  // pos in the point-free digit string
    return pos < int_digits ? dig[pos] : dig[pos + 1];
  };
  const int total = int_digits + prec;
  const int point = int_digits + k;  // integer digits after the shift
  char out[num_buf + 4];
  char* o = out;
  if (neg) *o++ = '-';
  // Integer part without its leading zeros; empty means zero.
  int first = 0;
  while (first < point && first < total && digit_at(first) == '0') ++first;
  const bool int_zero = first >= point;
  if (int_zero) {
    *o++ = '0';
  } else {
    for (int p = first; p < point; ++p) *o++ = p < 0 ? '0' : digit_at(p);
  }
  *o++ = '.';
  for (int p = point; p < point + d; ++p) *o++ = p < 0 ? '0' : digit_at(p);
  std::size_t n = static_cast<std::size_t>(o - out);
  if (n > static_cast<std::size_t>(w) && int_zero && d > 0) {
    // The zero before the point is optional: drop it to fit.
    char* z = out + (neg ? 1 : 0);
    std::memmove(z, z + 1, n - static_cast<std::size_t>(z + 1 - out));
    --n;
  }
  if (n > static_cast<std::size_t>(w))
    put_stars(rec, w);
  else
    put_right(rec, w, out, n);
}

// Ew.d / Dw.d under scale factor k. k <= 0: 0.(|k| zeros)(d+k digits), k > 0: k digits, point,
// d-k+1 digits; the exponent is C's plus 1 minus k, and 0 for a zero value.
void put_exp(std::string& rec, int w, int d, int k, char letter, double x) {
  if (!std::isfinite(x)) {
    put_nonfinite(rec, w, x);
    return;
  }
  if (k <= -d || k > d + 1)
    throw std::invalid_argument("layout: scale factor out of range for an E or D item");
  const int sig = k <= 0 ? d + k : d + 1;
  const bool neg = std::signbit(x);
  const double a = std::fabs(x);
  char dig[num_buf];
  const auto r = std::to_chars(dig, dig + num_buf, a, std::chars_format::scientific, sig - 1);
  // dig: "D[.DDD]e[+-]XX"
  const char* e = static_cast<const char*>(std::memchr(dig, 'e', static_cast<std::size_t>(r.ptr - dig)));
  int cexp = 0;
  {
    const char* p = e + 1;
    const bool eneg = *p == '-';
    ++p;
    for (; p < r.ptr; ++p) cexp = cexp * 10 + (*p - '0');
    if (eneg) cexp = -cexp;
  }
  const int ex = a == 0.0 ? 0 : cexp + 1 - k;
  char digits[num_buf];
  int nd = 0;
  digits[nd++] = dig[0];
  for (const char* p = dig + 2; p < e; ++p) digits[nd++] = *p;

  char out[num_buf + 16];
  char* o = out;
  if (neg) *o++ = '-';
  char* zero_at = nullptr;
  if (k <= 0) {
    zero_at = o;
    *o++ = '0';
    *o++ = '.';
    for (int z = 0; z < -k; ++z) *o++ = '0';
    std::memcpy(o, digits, static_cast<std::size_t>(nd));
    o += nd;
  } else {
    std::memcpy(o, digits, static_cast<std::size_t>(k));
    o += k;
    *o++ = '.';
    std::memcpy(o, digits + k, static_cast<std::size_t>(nd - k));
    o += nd - k;
  }
  const int mag = ex < 0 ? -ex : ex;
  if (mag > 999) {
    put_stars(rec, w);
    return;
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
  std::size_t n = static_cast<std::size_t>(o - out);
  if (n > static_cast<std::size_t>(w) && zero_at != nullptr) {
    std::memmove(zero_at, zero_at + 1, n - static_cast<std::size_t>(zero_at + 1 - out));
    --n;
  }
  if (n > static_cast<std::size_t>(w))
    put_stars(rec, w);
  else
    put_right(rec, w, out, n);
}

double real_of(const Out& v, const Item& it) {
  if (v.kind() == Out::Kind::Real) return v.r();
  if (v.kind() == Out::Kind::Int) return static_cast<double>(v.i());
  throw std::invalid_argument("layout: a text for the item " + detail::describe(it));
}

struct Writer {
  std::string& rec;
  RecordSink& sink;
  const Layout::Impl& L;
  std::span<const Out> values;
  std::size_t next = 0;
  int scale = 0;
  int pending = 0;  // blanks of nX items, written only when something follows in the record

  bool more() const { return next < values.size(); }

  void flush_pending() {
    if (pending > 0) {
      rec.append(static_cast<std::size_t>(pending), ' ');
      pending = 0;
    }
  }

  void end_record() {
    sink.put(rec);
    rec.clear();
    pending = 0;
  }

  void restart() { end_record(); }

  void data(const Item& it) {
    const Out& v = values[next++];
    flush_pending();
    switch (it.op) {
      case Op::Int:
        if (v.kind() != Out::Kind::Int)
          throw std::invalid_argument("layout " + L.text + ": a real or a text for the item " +
                                      detail::describe(it));
        put_int(rec, it.w, v.i());
        break;
      case Op::Fixed: put_fixed(rec, it.w, it.d, scale, real_of(v, it)); break;
      case Op::Exp: put_exp(rec, it.w, it.d, scale, 'E', real_of(v, it)); break;
      case Op::DExp: put_exp(rec, it.w, it.d, scale, 'D', real_of(v, it)); break;
      case Op::Text:
      case Op::TextAll: {
        if (v.kind() != Out::Kind::Text)
          throw std::invalid_argument("layout " + L.text + ": a number for the item " +
                                      detail::describe(it));
        const std::string_view t = v.t();
        if (it.op == Op::TextAll) {
          rec.append(t);
        } else {
          const auto w = static_cast<std::size_t>(it.w);
          if (w > t.size()) {
            rec.append(w - t.size(), ' ');
            rec.append(t);
          } else {
            rec.append(t.substr(0, w));
          }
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

// The record buffer is kept per thread so that steady writing allocates nothing; a nested write
// (a sink that itself writes) gets a buffer of its own.
struct BufferLease {
  static thread_local std::string shared;
  static thread_local bool busy;
  std::string own;
  bool leased;
  BufferLease() : leased(!busy) {
    if (leased) busy = true;
  }
  ~BufferLease() {
    if (leased) {
      shared.clear();
      busy = false;
    }
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  std::string& get() { return leased ? shared : own; }
};
thread_local std::string BufferLease::shared;
thread_local bool BufferLease::busy = false;

// Collects the one record of a format into text.
class TextSink : public RecordSink {
 public:
  explicit TextSink(std::size_t length) : length_(length) {}
  void put(std::string_view record) override {
    if (records_ > 0) throw std::length_error("format into text: the layout needs a second record");
    if (record.size() > length_)
      throw std::length_error("format into text: record of " + std::to_string(record.size()) +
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

// Reals in free form: blank + G25.17E3 (F form, 5 blanks where the exponent would be) for
// 0.1 <= |x| < 1e17 after rounding to 17 digits and for 0, else 1PE25.16E3.
void put_free_real(std::string& rec, double x) {
  constexpr int w = 25;
  if (!std::isfinite(x)) {
    put_nonfinite(rec, w, x);
    return;
  }
  const bool neg = std::signbit(x);
  const double a = std::fabs(x);
  char dig[64];
  const auto r = std::to_chars(dig, dig + sizeof dig, a, std::chars_format::scientific, 16);
  const char* e = static_cast<const char*>(std::memchr(dig, 'e', static_cast<std::size_t>(r.ptr - dig)));
  int cexp = 0;
  for (const char* p = e + 2; p < r.ptr; ++p) cexp = cexp * 10 + (*p - '0');
  if (e[1] == '-') cexp = -cexp;
  char digits[17];
  digits[0] = dig[0];
  std::memcpy(digits + 1, dig + 2, 16);
  char out[40];
  char* o = out;
  if (neg) *o++ = '-';
  if (a == 0.0 || (cexp >= -1 && cexp <= 16)) {
    // Zero shows 16 decimals: G treats it as having one integer digit.
    const int int_digits = a == 0.0 ? 1 : cexp + 1;
    if (int_digits == 0) {
      *o++ = '0';
      *o++ = '.';
      std::memcpy(o, digits, 17);
      o += 17;
    } else {
      std::memcpy(o, digits, static_cast<std::size_t>(int_digits));
      o += int_digits;
      *o++ = '.';
      std::memcpy(o, digits + int_digits, static_cast<std::size_t>(17 - int_digits));
      o += 17 - int_digits;
    }
    put_right(rec, w - 5, out, static_cast<std::size_t>(o - out));
    rec.append(5, ' ');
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

void free_into(std::string& rec, std::span<const Out> values) {
  bool after_text = false;
  for (const Out& v : values) {
    switch (v.kind()) {
      case Out::Kind::Int:
        rec.push_back(' ');
        put_int(rec, 11, v.i());
        after_text = false;
        break;
      case Out::Kind::Real:
        rec.push_back(' ');
        put_free_real(rec, v.r());
        after_text = false;
        break;
      case Out::Kind::Text:
        if (!after_text) rec.push_back(' ');
        rec.append(v.t());
        after_text = true;
        break;
    }
  }
}

}  // namespace

void write_records(RecordSink& sink, const Layout& layout, std::span<const Out> values) {
  BufferLease lease;
  std::string& rec = lease.get();
  rec.clear();
  Writer wr{rec, sink, layout.impl(), values};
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
  std::string rec;
  free_into(rec, values);
  return rec;
}

void write_free(TextOut& out, std::span<const Out> values) {
  BufferLease lease;
  std::string& rec = lease.get();
  rec.clear();
  free_into(rec, values);
  out.put(rec);
}

}  // namespace keldron::run
