// Record layouts: the Fortran-style edit descriptors in which every text record of the system is
// read and written. A layout is parsed once into items and then applied to lists of values.
//
// Items: rIw, rFw.d, rEw.d, rDw.d, rAw, A, nX, kP, '/', 'literal', r(...) groups, ':' (stop when the
// values are out). Output follows GNU Fortran's runtime byte for byte (0P/1P exponent forms, three-
// digit exponents without the letter, asterisks on overflow, reversion to the last top-level group).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keldron::base {

class TextIn;
class TextOut;

// A value written by a layout or in free form: a 4-byte integer, an 8-byte real or a text.
class Out {
 public:
  enum class Kind : std::uint8_t { Int, Real, Text };
  Out(std::int32_t v) : kind_(Kind::Int), i_(v) {}  // NOLINT: implicit by design, lists read like Fortran
  Out(double v) : kind_(Kind::Real), r_(v) {}        // NOLINT
  Out(std::string_view t) : kind_(Kind::Text), t_(t) {}  // NOLINT
  Out(const char* t) : kind_(Kind::Text), t_(t) {}       // NOLINT
  Out(const std::string& t) : kind_(Kind::Text), t_(t) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::int32_t i() const { return i_; }
  double r() const { return r_; }
  std::string_view t() const { return t_; }

 private:
  Kind kind_;
  std::int32_t i_ = 0;
  double r_ = 0.0;
  std::string_view t_;
};

// A target filled by a read: a 4-byte integer, an 8-byte real, or a text of fixed length
// (a span of characters; `A` fills all of it, `Aw` follows the Fortran rules for w vs length).
class In {
 public:
  enum class Kind : std::uint8_t { Int, Real, Text };
  In(std::int32_t& v) : kind_(Kind::Int), p_(&v) {}  // NOLINT
  In(double& v) : kind_(Kind::Real), p_(&v) {}       // NOLINT
  In(std::span<char> text) : kind_(Kind::Text), p_(text.data()), len_(text.size()) {}  // NOLINT
  // A std::string target keeps its current size as its fixed length.
  In(std::string& s) : kind_(Kind::Text), p_(s.data()), len_(s.size()) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::int32_t& i() const { return *static_cast<std::int32_t*>(p_); }
  double& r() const { return *static_cast<double*>(p_); }
  std::span<char> t() const { return {static_cast<char*>(p_), len_}; }

 private:
  Kind kind_;
  void* p_;
  std::size_t len_ = 0;
};

// Receives the finished records of a write.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void put(std::string_view record) = 0;
};

class Layout {
 public:
  // Parses the layout text, parentheses included, e.g. "(I10,2I5,6E10.3)". A malformed layout is a
  // programming error and throws std::invalid_argument.
  explicit Layout(std::string_view text);
  ~Layout();
  Layout(Layout&&) noexcept;
  Layout& operator=(Layout&&) noexcept;
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  const std::string& text() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes the values with the layout; each finished record goes to the sink.
void write_records(RecordSink& sink, const Layout& layout, std::span<const Out> values);

// Writes the values with the layout to a text file.
void write(TextOut& out, const Layout& layout, std::span<const Out> values);
inline void write(TextOut& out, const Layout& layout, std::initializer_list<Out> values) {
  write(out, layout, std::span<const Out>(values.begin(), values.size()));
}

// Format into text: a text of `length` characters, filled from its first character and padded with
// blanks. A layout that needs more than one record, or a record longer than `length`, throws
// std::length_error (as an internal write would fail).
std::string format_text(std::size_t length, const Layout& layout, std::span<const Out> values);
inline std::string format_text(std::size_t length, const Layout& layout,
                               std::initializer_list<Out> values) {
  return format_text(length, layout, std::span<const Out>(values.begin(), values.size()));
}

// Reads the targets with the layout, consuming one or more whole records. A field that does not
// fit its item or an end of file throws FatalIoError naming the file, the record and the columns.
void read(TextIn& in, const Layout& layout, std::span<const In> targets);
inline void read(TextIn& in, const Layout& layout, std::initializer_list<In> targets) {
  read(in, layout, std::span<const In>(targets.begin(), targets.size()));
}

// Free-form (list-directed) reading: blanks, commas, semicolons and tabs separate values; r*v,
// r*, null values and '/' as GNU Fortran handles them; blank records are passed over; the rest of
// the last record is skipped. Errors throw FatalIoError.
void read_free(TextIn& in, std::span<const In> targets);
inline void read_free(TextIn& in, std::initializer_list<In> targets) {
  read_free(in, std::span<const In>(targets.begin(), targets.size()));
}

// Free-form (list-directed) writing, as GNU Fortran writes it: one record, a leading blank,
// integers as I11 after a blank, 8-byte reals in 25 columns, texts as they are.
std::string free_text(std::span<const Out> values);
inline std::string free_text(std::initializer_list<Out> values) {
  return free_text(std::span<const Out>(values.begin(), values.size()));
}
void write_free(TextOut& out, std::span<const Out> values);
inline void write_free(TextOut& out, std::initializer_list<Out> values) {
  write_free(out, std::span<const Out>(values.begin(), values.size()));
}

}  // namespace keldron::base
