#include "base/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace keldron::base {
namespace {

// Values that exercise every kind of field of the layout, asterisks on overflow included.
void values(std::size_t k, std::span<Out> v) {
  const auto i = static_cast<std::int32_t>(k);
  v[0] = i;
  v[1] = i % 7 == 0 ? 123456 : -i;  // too wide for I5 every seventh record
  v[2] = 1.0e-3 * static_cast<double>(k) - 7.5;
  v[3] = k % 11 == 0 ? 1.0e300 : 3.0 / (static_cast<double>(k) + 1.0);
}

std::string one_by_one(const Layout& layout, std::size_t n) {
  std::string text;
  auto out = TextOut::to_string(&text);
  std::vector<Out> list(4, Out(0));
  for (std::size_t k = 0; k < n; ++k) {
    values(k, list);
    write(*out, layout, list);
  }
  return text;
}

// Several rounds of chunks, the last one short, on every number of threads: the same text as
// writing one record after the other; and an output that takes the records one by one gets them so.
TEST(ParallelWrite, SameRecordsForEveryNumberOfThreads) {
  const Layout layout("(I10,I5,1P,E15.4,0P,F12.5)");
  const std::size_t n = 70001;
  const std::string expected = one_by_one(layout, n);
  for (int threads : {0, 1, 2, 3, 4, 8}) {
    SCOPED_TRACE(threads);
    Parallelism par{threads, 1};
    std::string text;
    auto out = TextOut::to_string(&text);
    write_each(*out, layout, n, 4, values, par);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(out->position(), static_cast<std::int64_t>(expected.size()));
  }
  struct Lines final : TextOut {
    std::vector<std::string> got;
    void put(std::string_view record) override { got.emplace_back(record); }
    void flush() override {}
    const std::string& name() const override { return name_; }
    std::string name_ = "lines";
  } lines;
  write_each(lines, layout, 20000, 4, values, Parallelism{4, 1});
  std::string joined;
  for (const std::string& r : lines.got) joined += r + "\n";
  EXPECT_EQ(lines.got.size(), 20000u);
  EXPECT_EQ(joined, one_by_one(layout, 20000));
}

// A fault while the values are gathered shows where it would one record after the other: every
// record before it written, then the fault itself, never on a thread of its own.
TEST(ParallelWrite, AFaultLeavesTheRecordsBeforeItAndIsThrownOnTheCaller) {
  const Layout layout("(I10,I5,1P,E15.4,0P,F12.5)");
  const std::size_t bad = 50001;
  auto failing = [bad](std::size_t k, std::span<Out> v) {
    if (k >= bad) throw std::runtime_error("record " + std::to_string(k));
    values(k, v);
  };
  std::string text;
  auto out = TextOut::to_string(&text);
  try {
    write_each(*out, layout, 70000, 4, failing, Parallelism{4, 1});
    ADD_FAILURE() << "no fault";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "record 50001");
  }
  EXPECT_EQ(text, one_by_one(layout, bad));

  std::vector<int> seen(1000, 0);
  EXPECT_THROW(run_chunks(1000, 4,
                          [&](std::size_t b, std::size_t e) {
                            for (std::size_t k = b; k < e; ++k) seen[k] = 1;
                            if (b > 0) throw std::logic_error("worker");
                          }),
               std::logic_error);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 1000);  // every chunk ran before the throw
}

TEST(ParallelWrite, ThreadsForACount) {
  const Parallelism automatic{0, 4096};
  EXPECT_EQ(automatic.threads_for(4095), 1);
  EXPECT_GE(automatic.threads_for(4096), 1);
  EXPECT_LE(automatic.threads_for(1000000), 12);
  EXPECT_EQ((Parallelism{1, 1}.threads_for(1000000)), 1);
  EXPECT_EQ((Parallelism{6, 100}.threads_for(100)), 6);
}

}  // namespace
}  // namespace keldron::base
