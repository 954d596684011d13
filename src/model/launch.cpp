/*
 * Locates the program keldron and runs a program as a child process, waiting until it ends and
 * turning the way it ended into one number. During the wait, SIGINT and SIGTERM reach a handler
 * that takes the child's process id from a single global, so runs within one process must follow
 * one another.
 */
#include "model/launch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace keldron::model {

namespace fs = std::filesystem;

namespace {

// While the program runs, an interrupt or a termination sent to this tool goes on to the program,
// which ends its run in order (files flushed); this tool then returns the status it ends with.
volatile sig_atomic_t child_pid = 0;

extern "C" void forward_signal(int sig) {
  // Zero means that no child runs: kill with pid 0 would signal this tool's whole process group.
  // kill is async-signal-safe, as a handler needs.
  if (child_pid > 0) ::kill(static_cast<pid_t>(child_pid), sig);
}

}  // namespace

fs::path find_keldron() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / "keldron";
    if (fs::is_regular_file(beside)) return beside;
  }
  if (const char* build = std::getenv("KELDRON_BUILD_DIR")) {
    const fs::path p = fs::path(build) / "keldron";
    if (fs::is_regular_file(p)) return p;
  }
  if (const char* path = std::getenv("PATH")) {
    std::string all = path;
    for (std::size_t b = 0; b <= all.size();) {
      // The last entry has no colon, so its end is capped at the length. With "/a::/b", b and e
      // are 0 and 2, then 3 and 3 (empty, passed over), then 4 and 6.
      const std::size_t e = std::min(all.find(':', b), all.size());
      const fs::path p = fs::path(all.substr(b, e - b)) / "keldron";
      if (e > b && ::access(p.c_str(), X_OK) == 0) return p;
      b = e + 1;
    }
  }
  throw std::runtime_error("cannot find the program keldron (looked beside this tool, in $KELDRON_BUILD_DIR and on PATH)");
}

int run_program(const fs::path& exe, const std::vector<std::string>& args, const std::optional<fs::path>& output) {
  std::vector<std::string> argv_s;
  argv_s.push_back(exe.string());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    posix_spawn_file_actions_addopen(&actions, 1, output->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error is copied from descriptor 1 after that is opened on the file; copied earlier,
    // it would go to the old standard output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  pid_t pid = 0;
  struct sigaction forward {}, old_int {}, old_term {};
  forward.sa_handler = forward_signal;
  sigemptyset(&forward.sa_mask);
  ::sigaction(SIGINT, &forward, &old_int);
  ::sigaction(SIGTERM, &forward, &old_term);
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) child_pid = pid;
  int status = 0;
  int wait_errno = 0;
  // The handlers are set without SA_RESTART, so a forwarded signal breaks waitpid off with EINTR;
  // the loop then waits on for the child's end.
  if (rc == 0)
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) {
        wait_errno = errno;
        break;
      }
  child_pid = 0;
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  if (rc != 0) throw std::runtime_error(exe.string() + ": cannot start it (" + std::strerror(rc) + ")");
  if (wait_errno) throw std::runtime_error(exe.string() + ": lost the run (" + std::strerror(wait_errno) + ")");
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace keldron::model
