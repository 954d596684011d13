/*
 * Runs programs through the shell as separate processes and gathers what they leave behind: exit
 * status, output streams and files. The run_case variants differ in where the directory and input
 * files come from and all end in run_in, which writes the inputs, starts the program and reads its
 * streams back. State passes through files on disk, including fixed names such as .stdin and
 * .stdout, so two runs must not share a directory at the same time. The other helpers work on
 * results: they load heads, compare or mask texts, and find the processes of an MPI launch.
 */
#include "support/e2e.hpp"

#include "output/result_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace keldron::test {

namespace fs = std::filesystem;

// Binary mode keeps CR and zero bytes as written. A missing file and an empty one both give "";
// CaseResult::has tells them apart.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes regular files of the top level only, keyed by bare name; subdirectories are not entered.
std::map<std::string, std::string> read_dir(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_file(entry.path());
  return files;
}

bool CaseResult::has(const std::string& name) const { return fs::exists(dir / name); }
std::string CaseResult::file(const std::string& name) const { return read_file(dir / name); }

fs::path new_temp_dir(const std::string& prefix) {
  std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // The X's are replaced in place, so `templ` holds the real name once this succeeds.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  return templ;
}

namespace {
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}
}  // namespace

namespace {

// A word for sh, quoted so that nothing in it is interpreted.
std::string quoted(const std::string& word) {
  // Between single quotes sh interprets nothing, so only the quote itself needs care: close,
  // escaped quote, reopen. it's becomes 'it'\''s', and an empty word becomes '' and still counts
  // as an argument.
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the program in `top` (files written to `top/subdir`), with `args` and the console `replies`.
CaseResult run_in(const fs::path& top, const std::map<std::string, std::string>& files,
                  const std::vector<std::string>& args, const std::string& replies, const std::string& subdir,
                  int timeout_seconds) {
  CaseResult r;
  // Inputs go to `dir`, but the process starts in `top`, where the stream files also lie. With a
  // subdir, has() and file() therefore look below the starting directory.
  r.dir = subdir.empty() ? top : top / subdir;
  fs::create_directories(r.dir);
  for (const auto& [name, text] : files) write_file(r.dir / name, text);
  write_file(top / ".stdin", replies);
  std::string cmd = "cd ";
  cmd += quoted(top.string());
  cmd += " && timeout ";
  cmd += std::to_string(timeout_seconds);
  (cmd += ' ') += quoted(KELDRON_EXE);
  for (const std::string& a : args) (cmd += ' ') += quoted(a);
  // The redirections belong to the command after &&, so their names resolve in `top`, after the
  // cd. If the cd fails, the program is not started.
  cmd += " < .stdin > .stdout 2> .stderr";
  int status = std::system(cmd.c_str());
  // system() returns a wait status, not an exit code. When the time limit expires, timeout itself
  // exits with 124, which is what a test then sees.
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.console = read_file(top / ".stdout");
  r.stderr_text = read_file(top / ".stderr");
  return r;
}

CaseResult run_in_temp(const std::map<std::string, std::string>& files, const std::vector<std::string>& args,
                       const std::string& replies, const std::string& subdir, int timeout_seconds) {
  return run_in(new_temp_dir("keldron-e2e"), files, args, replies, subdir, timeout_seconds);
}

}  // namespace

CaseResult run_case(const std::map<std::string, std::string>& files, const std::string& replies,
                    int timeout_seconds) {
  return run_in_temp(files, {}, replies, "", timeout_seconds);
}

CaseResult run_case_args(const std::map<std::string, std::string>& files, const std::vector<std::string>& args,
                         const std::string& replies, const std::string& subdir) {
  return run_in_temp(files, args, replies, subdir, 300);
}

CaseResult run_case_in(const fs::path& dir, const std::map<std::string, std::string>& files,
                       const std::string& replies, int timeout_seconds) {
  return run_in(dir, files, {}, replies, "", timeout_seconds);
}

// The files are copied through memory into a new directory, so the run does not write into
// `input_dir`.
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
    // Search from i - 1: if the difference is at a line feed, searching from i would find that one
    // instead of the end of the previous line. At i = 0 the subtraction would wrap, so the line
    // start is set to 0.
    std::size_t b = s.rfind('\n', i == 0 ? 0 : i - 1);
    b = (b == std::string::npos || i == 0) ? 0 : b + 1;
    std::size_t e = s.find('\n', i);
    std::string l = s.substr(b, (e == std::string::npos ? s.size() : e) - b);
    // Here one text is the beginning of the other and has run out.
    if (i >= s.size()) return std::string("<end of file>");
    return "\"" + l + "\"";
  };
  return "line " + std::to_string(line) + ", column " + std::to_string(col) + ": expected " +
         context(expected) + " got " + context(actual);
}

// The seconds start at 20 + 1 + 15 + 1 = 37 and end before 52; shorter lines pass unchanged. The
// replacement is narrower than the field and shifts the rest left, so mask both texts before
// comparing them.
std::string mask_postout_seconds(const std::string& text) {
  std::istringstream in(text);
  std::string line, outp;
  while (std::getline(in, line)) {
    // step (20 columns), comma, time (15), comma, seconds (15), ", SEC "
    if (line.size() >= 52) line.replace(37, 15, "<seconds>");
    // A last line cut short (a full disk) stays without its line end, so that it is not taken for
    // a whole one.
    outp += line;
    if (!in.eof()) outp += "\n";
  }
  return outp;
}

// Nodes count from 1 in the reader but from 0 in the vectors: the head of node n at output k is
// outputs[k][n - 1], and its time is time[k].
ResultHeads heads_of(const std::filesystem::path& result) {
  output::ResultReader reader(result.string());
  ResultHeads h;
  const auto& m = reader.mesh();
  for (std::int32_t n = 1; n <= m.NUMNP; ++n) {
    h.x.push_back(m.X(n));
    h.y.push_back(m.Y(n));
  }
  // One state is reused for all outputs, so the heads are copied out before the next read.
  output::ResultState s;
  while (reader.next(s)) {
    std::vector<double> v;
    for (std::int32_t n = 1; n <= m.NUMNP; ++n) v.push_back(s.HEAD(n));
    h.outputs.push_back(std::move(v));
    h.time.push_back(s.TIME);
  }
  return h;
}

ToolRun run_tool(const std::filesystem::path& dir, const std::string& exe, const std::string& args) {
  // `args` reaches the shell unquoted, so it can hold several words. `dir` and `exe` must contain
  // no single quote, and a relative `exe` is looked up from `dir`.
  const std::string cmd = "cd '" + dir.string() + "' && '" + exe + "' " + args + " > .tool.out 2> .tool.err";
  const int s = std::system(cmd.c_str());
  ToolRun t;
  t.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  t.out = read_file(dir / ".tool.out");
  t.err = read_file(dir / ".tool.err");
  return t;
}

namespace {
// A file of /proc, or "" once its process has gone: a process may end between the listing of
// /proc and the reading of its files, and the stream library reports that as an exception.
std::string read_proc(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return "";
  try {
    // These iterators read the buffer directly, so a failed read arrives as an exception and not
    // as a stream state.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return "";
  }
}
}  // namespace

std::vector<pid_t> mpi_ranks_of(pid_t launcher) {
  std::vector<pid_t> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = read_proc(e.path() / "stat");
    // The line reads like "812 (keldron) S 800 ...". The name may itself hold blanks or
    // parentheses, so the last ')' ends it; two characters further come the state and the parent's
    // id.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Only direct children of the launcher count.
    if (ppid == launcher && text.find("(keldron)") != std::string::npos) pids.push_back(std::stoi(name));
  }
  auto rank = [](pid_t p) {
    const std::string all = read_proc(fs::path("/proc") / std::to_string(p) / "environ");
    const std::size_t at = all.find("OMPI_COMM_WORLD_RANK=");
    // 21 is the length of the searched text, so atoi starts at the digits and stops at the zero
    // byte ending the entry. A process without the variable gets -1 and sorts first.
    return at == std::string::npos ? -1 : std::atoi(all.c_str() + at + 21);
  };
  std::sort(pids.begin(), pids.end(), [&](pid_t a, pid_t b) { return rank(a) < rank(b); });
  return pids;
}

}  // namespace keldron::test
