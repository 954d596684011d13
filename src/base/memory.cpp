#include "base/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/errors.hpp"

namespace keldron::base {

namespace {

// A limit file holds a number of bytes, or "max" (cgroup v2) or a huge number (v1) for none.
bool read_limit(const std::string& path, std::uint64_t& bytes) {
  std::ifstream f(path);
  std::string text;
  if (!(f >> text) || text.empty() || text == "max") return false;
  try {
    bytes = std::stoull(text);
  } catch (const std::exception&) {
    return false;
  }
  return bytes > 0 && bytes < (std::uint64_t{1} << 62);
}

// The process's control groups, from /proc/self/cgroup: "0::/path" (v2) or "N:memory:/path" (v1).
// Every level up to the root limits it; a container may show its own group as the root as well.
void cgroup_limits(MemoryLimit& m) {
  std::ifstream f("/proc/self/cgroup");
  std::string line;
  auto take = [&](const std::string& root, std::string path, const char* file) {
    for (;;) {
      std::uint64_t b = 0;
      if (read_limit(root + path + "/" + file, b) && b < m.bytes) m = {b, "control group's memory limit"};
      if (path.empty() || path == "/") break;
      path.resize(path.find_last_of('/'));
    }
  };
  while (std::getline(f, line)) {
    const auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (controllers.empty()) take("/sys/fs/cgroup", path, "memory.max");
    if (controllers == "memory") take("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes");
  }
}

}  // namespace

const MemoryLimit& usable_memory() {
  static const MemoryLimit limit = [] {
    MemoryLimit m{~std::uint64_t{0}, "the address space"};
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) m = {static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page), "physical memory"};
    cgroup_limits(m);
    struct rlimit r {};
    if (::getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY && r.rlim_cur < m.bytes)
      m = {static_cast<std::uint64_t>(r.rlim_cur), "address-space limit (RLIMIT_AS)"};
    return m;
  }();
  return limit;
}

std::string memory_text(double bytes) {
  char b[32];
  if (bytes >= 1.0e9)
    std::snprintf(b, sizeof b, "%.1f GB", bytes / 1.0e9);
  else
    std::snprintf(b, sizeof b, "%.0f MB", bytes / 1.0e6 < 1.0 ? 1.0 : bytes / 1.0e6);
  return b;
}

void check_memory(double bytes, const std::string& what, const MemoryLimit& limit) {
  if (bytes <= static_cast<double>(limit.bytes)) return;
  throw InputError(what + " would need " + memory_text(bytes) + ", more than the " + memory_text(static_cast<double>(limit.bytes)) +
                   " this process may use (its " + limit.what + ")");
}

}  // namespace keldron::base
