#include "base/reserve.hpp"

#include "base/interrupt.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace keldron::base {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool reserve_possible = false;
#elif defined(__GLIBC__)
constexpr bool reserve_possible = true;
#else
constexpr bool reserve_possible = false;
#endif

constexpr std::size_t SMALLEST = std::size_t{16} << 20;
constexpr std::size_t PAGE = 4096;

}  // namespace

std::size_t PageReserve::available_half() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::size_t kb = 0;
  while (meminfo >> key >> kb) {
    if (key == "MemAvailable:") return kb / 2 * 1024;
    meminfo.ignore(256, '\n');
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<std::size_t>(pages) / 2 * static_cast<std::size_t>(size) : 0;
}

PageReserve::PageReserve(std::size_t bytes) {
  if (!reserve_possible) return;
  bytes = std::min(bytes, available_half()) / PAGE * PAGE;
  if (bytes < SMALLEST) return;
#if defined(__GLIBC__)
  // From the heap, not a mapping of its own: a mapping would go back to the system when freed, and
  // the arrays would take fresh pages again. Nor is the heap cut back while the run lasts.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
  block_ = static_cast<char*>(std::malloc(bytes));
  if (block_ == nullptr) return;
  bytes_ = bytes;
  try {
    toucher_ = std::thread([this] {
      leave_signals_to_the_run();
      // A write, not a read: a read of a fresh page maps the shared page of zeros.
      volatile char* const p = block_;
      constexpr std::size_t STRIDE = std::size_t{1} << 20;
      for (std::size_t at = 0; at < bytes_ && !stop_.load(std::memory_order_relaxed); at += STRIDE) {
        const std::size_t end = std::min(bytes_, at + STRIDE);
        for (std::size_t q = at; q < end; q += PAGE) p[q] = 0;
        touched_.store(end, std::memory_order_relaxed);
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: no reserve.
    std::free(block_);
    block_ = nullptr;
    bytes_ = 0;
  }
}

void PageReserve::release() {
  stop_.store(true, std::memory_order_relaxed);
  if (toucher_.joinable()) toucher_.join();
  std::free(block_);
  block_ = nullptr;
}

}  // namespace keldron::base
