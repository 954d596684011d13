// The text of the tables and files the post-processor writes: every number with the shortest digits
// that read back as the same double (or integer), CSV records of such numbers, and names quoted
// where CSV needs it.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace keldron::post {

template <class T>
void append_number(std::string& out, T v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

inline std::string number_text(double v) {
  std::string s;
  append_number(s, v);
  return s;
}

// One CSV record: the values separated by commas, ended by a line feed.
template <class... T>
void append_row(std::string& out, const T&... values) {
  bool first = true;
  ((out += first ? "" : ",", append_number(out, values), first = false), ...);
  out += '\n';
}

// A text field of a CSV record: quoted, its quotes doubled, when it holds a comma, a quote, a line
// end or blanks at either end (which a reader would strip); else as it is.
std::string csv_field(std::string_view s);

// Text for an XML attribute value.
std::string xml_escape(std::string_view s);

}  // namespace keldron::post
