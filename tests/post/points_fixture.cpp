/*
 * Builds a binary result file in memory from three CSV tables and writes it out in one go. Values
 * gather in the body of a Records object until end() frames them with their byte count on both
 * sides, so the order of put() and end() calls is itself the file layout. The type passed to put()
 * matters as much as the value, because it decides how many bytes are appended.
 */
#include "post/points_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "base/csv.hpp"

namespace keldron::test {

namespace fs = std::filesystem;

fs::path temp_dir(const std::string& prefix) {
  std::string t = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the six X's inside t itself, so the name returned is that of the directory
  // just made.
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

namespace {

class Records {
 public:
  template <class T>
  void put(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    body_.append(b, sizeof(T));
  }
  void text(const std::string& s) { body_ += s; }
  void end() {
    // Counted before the body is emptied; the same count closes the record. The 80-character title
    // gives 80, the text, 80.
    const auto n = static_cast<std::int32_t>(body_.size());
    put_marker(n);
    out += body_;
    put_marker(n);
    body_.clear();
  }
  std::string out;

 private:
  void put_marker(std::int32_t n) {
    char b[4];
    std::memcpy(b, &n, 4);
    out.append(b, 4);
  }
  std::string body_;
};

double real(const base::CsvTable& t, const base::CsvRow& r, const char* c) {
  // The column must exist and the cell must hold a number, since both results are dereferenced
  // unchecked.
  return *base::csv_real(t, r, *t.column(c));
}

}  // namespace

void write_points_result(const fs::path& data, const fs::path& path) {
  const auto nodes = base::read_csv((data / "nodes.csv").string());
  const auto elements = base::read_csv((data / "elements.csv").string());
  const auto outputs = base::read_csv((data / "outputs.csv").string());
  Records r;
  r.text(std::string(80, ' ').replace(0, 6, "points"));
  r.end();
  const auto numnp = static_cast<std::int32_t>(nodes.rows.size());
  const auto numel = static_cast<std::int32_t>(elements.rows.size());
  r.put(numnp);
  r.end();
  for (const auto& row : nodes.rows) {
    r.put(real(nodes, row, "x"));
    r.put(real(nodes, row, "y"));
    // A node takes 8+8+8+8+4 = 36 bytes, with no padding.
    r.put(0.0), r.put(0.0), r.put(std::int32_t{0});
  }
  r.end();
  r.put(numel);
  r.end();
  for (const auto& row : elements.rows) {
    for (const char* c : {"n1", "n2", "n3", "n4"}) r.put(static_cast<std::int32_t>(real(elements, row, c)));
    r.put(static_cast<std::int32_t>(real(elements, row, "mat")));
    r.put(0.0);
  }
  r.end();
  // The map puts outputs in ascending number; within one output the rows keep their file order,
  // which must be the node order of nodes.csv.
  std::map<int, std::vector<const base::CsvRow*>> by_output;
  for (const auto& row : outputs.rows) by_output[static_cast<int>(real(outputs, row, "output"))].push_back(&row);
  for (const auto& [k, rows] : by_output) {
    r.put(static_cast<std::int32_t>(real(outputs, *rows.front(), "step")));
    r.put(real(outputs, *rows.front(), "time"));
    r.end();
    for (const base::CsvRow* row : rows) {
      r.put(std::int32_t{1});
      r.put(real(outputs, *row, "head"));
      r.put(real(outputs, *row, "node"));
    }
    r.end();
    for (std::int32_t e = 1; e <= numel; ++e) r.put(static_cast<double>(e)), r.put(0.0), r.put(1.0);
    r.end();
  }
  std::ofstream(path, std::ios::binary) << r.out;
}

}  // namespace keldron::test
