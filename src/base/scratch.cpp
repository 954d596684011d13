/*
 * Creates the directory in the constructor and deletes its tree in the destructor, where a failed
 * removal is ignored.
 */
#include "base/scratch.hpp"

#include <stdexcept>
#include <stdlib.h>
#include <system_error>

namespace keldron::base {

ScratchDir::ScratchDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so templ holds the real name afterwards.
  if (::mkdtemp(templ.data()) == nullptr)
    throw std::runtime_error("cannot create a scratch directory in " + fs::temp_directory_path().string());
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace keldron::base
