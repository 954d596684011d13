#pragma once
#include <filesystem>
#include <string>

namespace keldron::base {
// A private directory of its own under the system's temporary directory (mkdtemp, so two processes
// never share one), removed with everything in it on every way out of its scope.
class ScratchDir {
 public:
  // `prefix` begins the directory's name; throws std::runtime_error when none can be made.
  explicit ScratchDir(const std::string& prefix = "keldron");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
}  // namespace keldron::base
