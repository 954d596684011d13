/*
 * Gives tests a reference to compare with by running real gfortran programs. A run writes the
 * source and its input files into a new temporary directory, compiles and executes there through
 * the shell, and reads the output back before the directory is removed. The text and real helpers
 * turn C++ values into Fortran constants for such sources, and the record splitter cuts the output
 * up for comparison. Compiler and program messages go to files, so that a failure can quote them
 * in its exception.
 */
#include "support/fortran_oracle.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace keldron::testing {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// A directory of its own for every program, removed when the run is over.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "keldron-f90-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so path_ may be set only after it
    // succeeds.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form does not report failure by throwing, which matters in a destructor that
    // may run during unwinding.
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

int shell(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return rc;
}

}  // namespace

bool have_gfortran() {
  static const bool ok = shell("gfortran --version >/dev/null 2>&1") == 0;
  return ok;
}

std::string run_fortran(const std::string& source, const std::map<std::string, std::string>& files) {
  TempDir dir;
  const fs::path& d = dir.path();
  spit(d / "oracle.f90", source);
  for (const auto& [name, content] : files) spit(d / name, content);
  const std::string q = "'" + d.string() + "'";
  // No optimisation: the programs are straight-line and compile time is what counts.
  if (shell("cd " + q + " && gfortran -O0 -ffree-line-length-none -fno-range-check -o oracle oracle.f90 "
                        ">compile.txt 2>&1") != 0)
    throw std::runtime_error("gfortran failed:\n" + slurp(d / "compile.txt"));
  // With /dev/null as input, a program that reads standard input meets end of file instead of
  // waiting.
  if (shell("cd " + q + " && ./oracle >out.txt 2>err.txt </dev/null") != 0)
    throw std::runtime_error("the gfortran program failed:\n" + slurp(d / "err.txt"));
  return slurp(d / "out.txt");
}

std::string fortran_text(std::string_view s) {
  std::string out = "'";
  std::size_t on_line = 0;
  for (char c : s) {
    // The count is of characters of s, so a doubled quote counts once and is never split. 200
    // characters stay in one piece; 201 give pieces of 200 and 1.
    if (on_line == 200) {  // keep lines short: concatenate pieces
      out += "' // &\n  '";
      on_line = 0;
    }
    if (c == '\'') out += '\'';
    out += c;
    ++on_line;
  }
  out += "'";
  return out;
}

std::string fortran_real(double x) {
  std::uint64_t bits = 0;
  // Copying the bits keeps the sign of zero and avoids decimal rounding: 1.0 becomes
  // real(z'3FF0000000000000',8).
  std::memcpy(&bits, &x, sizeof bits);
  char buf[48];
  std::snprintf(buf, sizeof buf, "real(z'%016llX',8)", static_cast<unsigned long long>(bits));
  return buf;
}

std::vector<std::string> split_records(const std::string& text) {
  std::vector<std::string> recs;
  std::size_t b = 0;
  // "a\n\nb\n" gives "a", "" and "b": inner empty records stay, and empty text gives no records.
  while (b < text.size()) {
    const std::size_t e = text.find('\n', b);
    if (e == std::string::npos) {
      recs.push_back(text.substr(b));
      break;
    }
    recs.push_back(text.substr(b, e - b));
    b = e + 1;
  }
  return recs;
}

}  // namespace keldron::testing
