#include "base/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/errors.hpp"

namespace keldron::base {

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
  if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
  fd_ = -1;
}

void FolderLock::take(const std::string& path) {
  release();
  // Read-only is enough for flock, and leaves the file as it is; no child process inherits it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw FatalIoError("cannot open " + path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    const long holder = err == EWOULDBLOCK ? lock_holder(fd) : 0;
    ::close(fd);
    if (err != EWOULDBLOCK) throw FatalIoError("cannot lock " + path + ": " + std::strerror(err));
    throw FatalIoError(path + " is locked by another run in this folder" +
                       (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
                       "; one run at a time may use the files of a folder: wait for it to end, or run in a "
                       "folder of its own");
  }
  fd_ = fd;
}

// /proc/locks lists every lock with its holder and the device and inode of its file
// ("1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF"; waiters are marked "->").
long lock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string number, kind, advisory, mode, file;
    long pid = 0;
    if (!(in >> number >> kind) || kind == "->") continue;
    if (!(in >> advisory >> mode >> pid >> file)) continue;
    if (kind == "FLOCK" && file == want) return pid;
  }
  return 0;
}

}  // namespace keldron::base
