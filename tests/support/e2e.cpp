#include "support/e2e.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace keldron::test {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> read_dir(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_file(entry.path());
  return files;
}

bool CaseResult::has(const std::string& name) const { return fs::exists(dir / name); }
std::string CaseResult::file(const std::string& name) const { return read_file(dir / name); }

namespace {
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}
}  // namespace

CaseResult run_case(const std::map<std::string, std::string>& files, const std::string& replies,
                    int timeout_seconds) {
  std::string templ = (fs::temp_directory_path() / "keldron-e2e-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  return run_case_in(templ, files, replies, timeout_seconds);
}

CaseResult run_case_in(const fs::path& dir, const std::map<std::string, std::string>& files,
                       const std::string& replies, int timeout_seconds) {
  CaseResult r;
  r.dir = dir;
  for (const auto& [name, text] : files) write_file(r.dir / name, text);
  write_file(r.dir / ".stdin", replies);
  std::string cmd = "cd '" + r.dir.string() + "' && timeout " + std::to_string(timeout_seconds) + " '" +
                    KELDRON_EXE + "' < .stdin > .stdout 2> .stderr";
  int status = std::system(cmd.c_str());
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.console = read_file(r.dir / ".stdout");
  r.stderr_text = read_file(r.dir / ".stderr");
  return r;
}

CaseResult run_case_dir(const fs::path& input_dir, const std::string& replies, int timeout_seconds) {
  return run_case(read_dir(input_dir), replies, timeout_seconds);
}

std::string first_difference(const std::string& expected, const std::string& actual) {
  if (expected == actual) return {};
  std::size_t line = 1, col = 1, i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) {
    if (expected[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
    ++i;
  }
  auto context = [&](const std::string& s) {
    std::size_t b = s.rfind('\n', i == 0 ? 0 : i - 1);
    b = (b == std::string::npos || i == 0) ? 0 : b + 1;
    std::size_t e = s.find('\n', i);
    std::string l = s.substr(b, (e == std::string::npos ? s.size() : e) - b);
    if (i >= s.size()) return std::string("<end of file>");
    return "\"" + l + "\"";
  };
  return "line " + std::to_string(line) + ", column " + std::to_string(col) + ": expected " +
         context(expected) + " got " + context(actual);
}

std::string mask_postout_seconds(const std::string& text) {
  std::istringstream in(text);
  std::string line, outp;
  while (std::getline(in, line)) {
    // step (20 columns), comma, time (15), comma, seconds (15), ", SEC "
    if (line.size() >= 52) line.replace(37, 15, "<seconds>");
    outp += line + "\n";
  }
  return outp;
}

}  // namespace keldron::test
