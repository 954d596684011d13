// The memory a process may use, and the check of a planned allocation against it. With overcommit
// a count of 10^9 read from a file is granted its gigabytes at once and the machine then pages
// until the kernel's killer ends the run without a word: every large allocation the data asks for
// is compared with what the process may use before it is made, and refused with the count.
#pragma once

#include <cstdint>
#include <string>

namespace keldron::base {

struct MemoryLimit {
  std::uint64_t bytes = 0;  // the smallest of the limits found
  std::string what;         // which limit that is ("physical memory", "the cgroup's memory limit", "RLIMIT_AS")
};

// The smallest of the physical memory, the memory limit of the process's control group and its
// address-space limit (RLIMIT_AS); found once.
const MemoryLimit& usable_memory();

// "1.5 GB", "870 MB": a size for a message.
std::string memory_text(double bytes);

// Throws InputError "<what> would need <bytes>, more than the <limit> ..." when `bytes` exceeds
// the limit; `what` names the count, with the file, record and columns it came from.
void check_memory(double bytes, const std::string& what, const MemoryLimit& limit = usable_memory());

}  // namespace keldron::base
