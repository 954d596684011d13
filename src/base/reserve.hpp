// Pages for the large arrays of a run, faulted in on a thread of their own while the data is read.
// The kernel's first touch of fresh memory costs about 2 us a page: on a 10^6-node mesh some
// 200000 pages, 0.4 s of a run of 3 s when the arrays take them one by one on the run's thread. A
// reserve takes a block of the allocator's heap at once, touches its pages beside the reading, and
// gives it back to the allocator before the arrays of the analysis are made, which then come from
// pages already there. With the GNU C library only (elsewhere, and under the sanitizers, which keep
// their own heap, it does nothing); the allocator keeps its heap to the end of the process from
// then on, as a batch run would use it again anyway.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace keldron::base {

class PageReserve {
 public:
  PageReserve() = default;
  // Starts touching a block of `bytes` (nothing below 16 MB, at most half the memory available).
  explicit PageReserve(std::size_t bytes);
  ~PageReserve() { release(); }
  PageReserve(const PageReserve&) = delete;
  PageReserve& operator=(const PageReserve&) = delete;

  // Gives the block back to the allocator, touched as far as the thread got: it stops at once.
  void release();
  // The bytes reserved (0 when nothing is).
  std::size_t bytes() const { return bytes_; }
  // The bytes touched so far (all of them after release, when it finished in time).
  std::size_t touched() const { return touched_.load(std::memory_order_relaxed); }

  // Half the memory the system has available now, 0 when that is unknown.
  static std::size_t available_half();

 private:
  char* block_ = nullptr;
  std::size_t bytes_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> touched_{0};
  std::thread toucher_;
};

}  // namespace keldron::base
