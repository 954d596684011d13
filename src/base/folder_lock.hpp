// One run at a time in a folder: the run holds an exclusive lock on its run list for its whole
// life. Two runs in one folder write the same work, print and result files, and each would destroy
// what the other wrote; the kernel drops the lock with the process, however it ends, so a run
// killed or crashed never leaves the folder locked.
#pragma once

#include <string>

namespace keldron::base {

class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock on `path` (which must exist) without waiting; FatalIoError when another process
  // holds it, naming that process when the system tells.
  void take(const std::string& path);
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The process holding a lock on the file open as `fd`, 0 when the system does not tell.
long lock_holder(int fd);

}  // namespace keldron::base
