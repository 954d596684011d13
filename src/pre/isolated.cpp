/*
 * Runs a piece of work in a forked child and brings its string back through a pipe, so that a
 * crash or an endless loop there does not take the caller down. The parent collects bytes until
 * end of file or the deadline, reaps the child, and only then judges the answer by its first byte
 * and the exit status. Whatever the work changes in memory stays in the child; only the returned
 * string crosses over.
 */
#include "pre/isolated.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace keldron::pre {

namespace {

// The child's answer on the pipe: one byte, 'R' (a result) or 'E' (an error message), then the bytes.
bool write_all(int fd, const std::string& bytes) {
  // A pipe may take fewer bytes than offered, so each round goes on from what was accepted.
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t k = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    at += static_cast<std::size_t>(k);
  }
  return true;
}

// No exception may leave this function: it would unwind into the child's copy of the caller's
// stack.
[[noreturn]] void child(int fd, const std::function<std::string()>& work) {
  std::string answer;
  try {
    answer = "R" + work();
  } catch (const std::exception& e) {
    answer = std::string("E") + e.what();
  } catch (...) {
    answer = "Eunknown error";
  }
  const bool sent = write_all(fd, answer);
  ::close(fd);
  // Nothing of the parent's (buffers, handlers at exit) is run twice.
  ::_exit(sent ? 0 : 1);
}

}  // namespace

std::string run_isolated(const std::function<std::string()>& work, double max_seconds, const std::string& what,
                         const std::string& limit_option) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error(what + ": cannot make a pipe: " + std::strerror(errno));
  // Output still buffered would be copied by the fork and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Kept first, since the closes may change errno.
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error(what + ": cannot start a process: " + std::strerror(e));
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1], work);
  }
  ::close(fds[1]);
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration<double>(max_seconds);
  std::string answer;
  bool late = false;
  char buf[1 << 16];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) {
      late = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most a second at a time, which also keeps the value within an int; a timeout goes
    // round to test the deadline again.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    const ssize_t k = ::read(fds[0], buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    // End of file arrives only because the parent closed its own write end after the fork.
    if (k <= 0) break;
    answer.append(buf, static_cast<std::size_t>(k));
  }
  ::close(fds[0]);
  // Sent before waitpid, while the number still belongs to this child.
  if (late) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the signal, because the kill above would otherwise be reported as a crash.
  if (late) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", max_seconds);
    throw std::runtime_error(what + ": stopped after " + limit + " s (" + limit_option + " " + limit +
                             "); a loop of the model may not end, or the mesh is far finer than meant: give more "
                             "seconds with " + limit_option + " if it is meant");
  }
  if (WIFSIGNALED(status))
    throw std::runtime_error(what + ": the mesh generator ended with " + strsignal(WTERMSIG(status)) +
                             " (signal " + std::to_string(WTERMSIG(status)) + ")");
  // The child's message passes on without `what`, so the work has to name its file itself.
  if (!answer.empty() && answer[0] == 'E') throw std::runtime_error(answer.substr(1));
  // A result cut short still begins with R; the exit status of 1 after a failed write gives it
  // away.
  if (answer.empty() || answer[0] != 'R' || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(what + ": the process meshing it ended without an answer (status " +
                             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
  return answer.substr(1);
}

}  // namespace keldron::pre
