/*
 * Starts a command in a case directory with two prepared console replies and reports how it ended
 * and what it used. A single program is first turned into a full command line; the common path
 * then writes replies.txt, forks and waits. The directory change and the stream redirections
 * happen in the child, so the caller keeps its own.
 */
#include "case_run.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace keldron::bench {

// A file that cannot be opened gives an empty string, just as an empty file does, and no
// exception.
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

CaseRun run_case(const std::string& program, const std::string& dir, const std::string& data_name,
                 const std::string& print_name, const std::vector<std::string>& options) {
  std::vector<std::string> command{program};
  command.insert(command.end(), options.begin(), options.end());
  return run_command(command, dir, data_name, print_name);
}

CaseRun run_command(const std::vector<std::string>& command, const std::string& dir, const std::string& data_name,
                    const std::string& print_name) {
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto replies = std::filesystem::path(dir) / "replies.txt";
  {
    // This scope closes the stream, and so flushes it, before the fork; otherwise the child could
    // read a file still short of its replies.
    std::ofstream r(replies, std::ios::binary);
    r << data_name << '\n' << print_name << '\n';
    if (!r) throw std::runtime_error("cannot write " + replies.string());
  }
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int in = open("replies.txt", O_RDONLY);
    const int out = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    // The lookup happens after chdir, so a relative path with a slash is resolved from the case
    // directory. 127 means a failed exec, 126 a failed set-up.
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  pid_t got;
  do got = wait4(pid, &status, 0, &usage);
  while (got < 0 && errno == EINTR);
  if (got != pid) throw std::runtime_error(std::string("wait4: ") + std::strerror(errno));
  CaseRun r;
  r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A child ended by signal 9 gives 137, one that exits with 3 gives 3.
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.peak_resident_kb = usage.ru_maxrss;
  r.processor_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  return r;
}

}  // namespace keldron::bench
