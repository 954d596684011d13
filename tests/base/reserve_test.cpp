#include "base/reserve.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace keldron::base {
namespace {

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

TEST(PageReserve, ArraysMadeAfterTheReleaseFindTheirPagesThere) {
  constexpr std::size_t MB = std::size_t{1} << 20;
  PageReserve reserve(96 * MB);
  if (reserve.bytes() == 0) GTEST_SKIP() << "no reserve in this build (sanitizers, or not the GNU C library)";
  EXPECT_EQ(reserve.bytes(), 96 * MB);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reserve.touched() < reserve.bytes() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(reserve.touched(), reserve.bytes());
  reserve.release();
  EXPECT_EQ(reserve.bytes(), 96 * MB);  // what it held, for the record

  // An array of 64 MB zeroed: 16384 pages, taken one by one without the reserve.
  const long before = minor_faults();
  char* a = static_cast<char*>(std::malloc(64 * MB));
  ASSERT_NE(a, nullptr);
  std::memset(a, 0, 64 * MB);
  const long faults = minor_faults() - before;
  std::free(a);
  EXPECT_LT(faults, 1000) << "the array took fresh pages";
}

TEST(PageReserve, NothingForASmallRunAndAReleaseThatStopsAtOnce) {
  PageReserve small(1 << 20);
  EXPECT_EQ(small.bytes(), 0u);
  small.release();

  // A release before the thread got far ends it where it is; a second one does nothing.
  PageReserve big(std::size_t{256} << 20);
  big.release();
  EXPECT_LE(big.touched(), big.bytes());
  big.release();
}

}  // namespace
}  // namespace keldron::base
