// The writer against a plain snprintf-based formatter of the same table layouts: the same bytes
// (glibc's printf gives the exact digits of the binary value, so this also checks our digits over
// many values), and at least 2.5 times faster.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/layout.hpp"

namespace keldron::base {
namespace {

// Fields as a careful snprintf-based formatter builds them: into stack buffers, no allocation.
void ref_fit(std::string& rec, int w, const char* s, int n) {
  if (n > w) {
    rec.append(static_cast<std::size_t>(w), '*');
    return;
  }
  rec.append(static_cast<std::size_t>(w - n), ' ');
  rec.append(s, static_cast<std::size_t>(n));
}

void ref_int(std::string& rec, int w, int v) {
  char b[32];
  ref_fit(rec, w, b, std::snprintf(b, sizeof b, "%d", v));
}

// Exponent part "E+05", or "+105" when it needs three digits; returns its length.
int ref_exponent(char* o, int e) {
  const int m = e < 0 ? -e : e;
  if (m <= 99) return std::snprintf(o, 8, "E%c%02d", e < 0 ? '-' : '+', m);
  return std::snprintf(o, 8, "%c%03d", e < 0 ? '-' : '+', m);
}

void ref_e1p(std::string& rec, int w, int d, double x) {  // 1PEw.d
  char b[64];
  std::snprintf(b, sizeof b, "%.*E", d, x);
  char* e = std::strchr(b, 'E');
  const int ex = std::atoi(e + 1);
  const int n = static_cast<int>(e - b) + ref_exponent(e, ex);
  ref_fit(rec, w, b, n);
}

void ref_e0p(std::string& rec, int w, int d, double x) {  // Ew.d
  char b[64];
  std::snprintf(b, sizeof b, "%.*E", d - 1, x);
  char* e = std::strchr(b, 'E');
  const int ex = x == 0.0 ? 0 : std::atoi(e + 1) + 1;
  char out[64];
  char* o = out;
  if (std::signbit(x)) *o++ = '-';
  char* zero = o;
  *o++ = '0';
  *o++ = '.';
  for (const char* p = b; p < e; ++p)
    if (*p >= '0' && *p <= '9') *o++ = *p;
  int n = static_cast<int>(o - out) + ref_exponent(o, ex);
  if (n > w) {
    std::memmove(zero, zero + 1, static_cast<std::size_t>(n - (zero - out)));
    --n;
  }
  ref_fit(rec, w, out, n);
}

void ref_f(std::string& rec, int w, int d, double x) {  // Fw.d
  char b[400];
  char* s = b + 1;
  int n = std::snprintf(s, sizeof b - 1, "%.*f", d, x);
  if (std::signbit(x) && s[0] != '-') {
    *--s = '-';
    ++n;
  }
  if (n > w && d > 0) {
    const int z = s[0] == '-' ? 1 : 0;
    if (s[z] == '0' && s[z + 1] == '.') {
      std::memmove(s + z, s + z + 1, static_cast<std::size_t>(n - z));
      --n;
    }
  }
  ref_fit(rec, w, s, n);
}

struct Tables {
  std::vector<int> ints;
  std::vector<double> e_values;  // every magnitude
  std::vector<double> f_values;  // heads and discharges
};

Tables make_tables(std::size_t n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> m(1.0, 10.0), head(-50.0, 1500.0);
  Tables t;
  for (std::size_t k = 0; k < n; ++k) {
    t.ints.push_back(static_cast<int>(k + 1));
    const int e = static_cast<int>(rng() % 40) - 20;
    t.e_values.push_back((rng() % 2 ? -1 : 1) * m(rng) * std::pow(10.0, e));
    t.f_values.push_back(rng() % 8 == 0 ? 0.0 : head(rng));
  }
  return t;
}

// (1X,4(I11,1P,2E13.5)), (8E10.3) and (1X,10(I11,1X,F7.2,2X)), by the layout engine.
void write_ours(const Tables& t, RecordSink& sink) {
  static const Layout e1p("(1X,4(I11,1P,2E13.5))"), e0p("(8E10.3)"), f("(1X,10(I11,1X,F7.2,2X))");
  std::vector<Out> v;
  const std::size_t n = t.ints.size();
  for (std::size_t k = 0; k + 4 <= n; k += 4) {
    v.clear();
    for (std::size_t j = k; j < k + 4; ++j) {
      v.emplace_back(t.ints[j]);
      v.emplace_back(t.e_values[j]);
      v.emplace_back(t.e_values[n - 1 - j]);
    }
    write_records(sink, e1p, v);
  }
  for (std::size_t k = 0; k + 8 <= n; k += 8) {
    v.clear();
    for (std::size_t j = k; j < k + 8; ++j) v.emplace_back(t.e_values[j]);
    write_records(sink, e0p, v);
  }
  for (std::size_t k = 0; k + 10 <= n; k += 10) {
    v.clear();
    for (std::size_t j = k; j < k + 10; ++j) {
      v.emplace_back(t.ints[j]);
      v.emplace_back(t.f_values[j]);
    }
    write_records(sink, f, v);
  }
}

// The same records by the snprintf-based formatter.
void write_reference(const Tables& t, RecordSink& sink) {
  std::string rec;
  const std::size_t n = t.ints.size();
  for (std::size_t k = 0; k + 4 <= n; k += 4) {
    rec.assign(1, ' ');
    for (std::size_t j = k; j < k + 4; ++j) {
      ref_int(rec, 11, t.ints[j]);
      ref_e1p(rec, 13, 5, t.e_values[j]);
      ref_e1p(rec, 13, 5, t.e_values[n - 1 - j]);
    }
    sink.put(rec);
  }
  for (std::size_t k = 0; k + 8 <= n; k += 8) {
    rec.clear();
    for (std::size_t j = k; j < k + 8; ++j) ref_e0p(rec, 10, 3, t.e_values[j]);
    sink.put(rec);
  }
  for (std::size_t k = 0; k + 10 <= n; k += 10) {
    rec.assign(1, ' ');
    for (std::size_t j = k; j < k + 10; ++j) {
      ref_int(rec, 11, t.ints[j]);
      rec.push_back(' ');
      ref_f(rec, 7, 2, t.f_values[j]);
      if (j + 1 < k + 10) rec.append(2, ' ');  // the last 2X has nothing after it
    }
    sink.put(rec);
  }
}

struct Collect : RecordSink {
  std::vector<std::string> recs;
  void put(std::string_view r) override { recs.emplace_back(r); }
};

struct Count : RecordSink {
  std::size_t bytes = 0;
  void put(std::string_view r) override { bytes += r.size(); }
};

TEST(LayoutSpeed, SameBytesAsPrintfAndAtLeastTwoAndAHalfTimesFaster) {
  const Tables t = make_tables(40000);
  Collect a, b;
  write_ours(t, a);
  write_reference(t, b);
  ASSERT_EQ(a.recs.size(), b.recs.size());
  for (std::size_t k = 0; k < a.recs.size(); ++k) ASSERT_EQ(a.recs[k], b.recs[k]) << "record " << k + 1;

  // Best of several rounds, the two writers alternating within each round, so that a machine whose
  // load changes during the test slows both alike and does not decide the outcome.
  auto timed = [&](auto&& fn) {
    Count sink;
    const auto t0 = std::chrono::steady_clock::now();
    fn(sink);
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_GT(sink.bytes, 0U);
    return std::chrono::duration<double>(t1 - t0).count();
  };
  double ours = 1e30, ref = 1e30;
  for (int round = 0; round < 9; ++round) {
    ours = std::min(ours, timed([&](RecordSink& s) { write_ours(t, s); }));
    ref = std::min(ref, timed([&](RecordSink& s) { write_reference(t, s); }));
  }
  EXPECT_GE(ref / ours, 2.5) << "ours " << ours * 1e3 << " ms, snprintf-based " << ref * 1e3 << " ms";
  std::printf("layout writer: %.2f ms, snprintf-based: %.2f ms, %.1fx\n", ours * 1e3, ref * 1e3, ref / ours);
}

}  // namespace
}  // namespace keldron::base
