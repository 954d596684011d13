#include "base/parallel.hpp"

#include <algorithm>
#include <exception>
#include <sched.h>
#include <thread>

namespace keldron::base {

namespace {

// More threads than this gain little on the records of a data file, and leave no core to the
// threads that read ahead and write the files beside the parsing and formatting (on 15 cores of
// the 10^6-node case: 8 threads read it in 0.37 s, 12 in 0.29 s, 15 in 0.35 s).
constexpr int max_auto_threads = 12;

// One record handed to base::read as an input of its own, with the name, record number and checks
// of the input it comes from.
class OneRecord final : public TextIn {
 public:
  explicit OneRecord(const TextIn& from) : name_(from.name()), unit_(from.unit()) {
    check_as_data(from.checked_as_data());
  }
  void set(std::string_view record, long number) {
    record_ = record;
    number_ = number - 1;
    used_ = false;
  }
  bool used() const { return used_; }
  const std::string& name() const override { return name_; }
  int unit() const override { return unit_; }

 protected:
  bool next_record(std::string& record) override {
    if (used_) return false;
    record.assign(record_);
    used_ = true;
    ++number_;
    return true;
  }
  long records_read() const override { return number_; }

 private:
  std::string_view record_;
  std::string name_;
  int unit_;
  long number_ = 0;
  bool used_ = false;
};

}  // namespace

namespace {
// The cores this process may run on: under mpirun each process is usually bound to one, where
// threads would only take turns.
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}
}  // namespace

int Parallelism::threads_for(std::size_t records) const {
  if (threads == 1 || records < min_records) return 1;
  if (threads > 1) return threads;
  static const int cores = usable_cores();
  return std::clamp(cores, 1, max_auto_threads);
}

void run_chunks(std::size_t n, int threads, const std::function<void(std::size_t, std::size_t)>& work) {
  if (n == 0) return;
  const auto t = static_cast<std::size_t>(std::clamp<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), 1, n));
  if (t == 1) {
    work(0, n);
    return;
  }
  std::vector<std::exception_ptr> failed(t);
  auto chunk = [&](std::size_t c) {
    try {
      work(n * c / t, n * (c + 1) / t);
    } catch (...) {
      failed[c] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(t - 1);
  try {
    for (std::size_t c = 1; c < t; ++c) pool.emplace_back(chunk, c);
  } catch (...) {
    // No thread to be had: the chunks that found none are done here.
    for (std::size_t c = pool.size() + 1; c < t; ++c) chunk(c);
  }
  chunk(0);
  for (std::thread& th : pool) th.join();
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
}

bool BatchParse::fill(std::size_t most, const std::function<void(std::size_t, TextIn&)>& parse_slot) {
  count_ = 0;
  const std::size_t want = std::min(most, batch_);
  if (want == 0 || !in_.can_read_ahead()) return false;
  // Numbered before the reading ahead: the records after these are then read on a thread while
  // these are parsed, and asking the number would wait for it.
  const long first = in_.record_number() + 1;
  count_ = std::min(in_.read_ahead(want, std::min(most - want, batch_)), want);
  if (count_ == 0) return false;
  plain_.assign(count_, 0);
  run_chunks(count_, par_.threads_for(count_), [&](std::size_t begin, std::size_t end) {
    OneRecord one(in_);
    for (std::size_t k = begin; k < end; ++k) {
      const std::string_view record = in_.waiting_record(k);
      if (record.find(',') != std::string_view::npos) continue;
      one.set(record, first + static_cast<long>(k));
      try {
        parse_slot(k, one);
        plain_[k] = one.used() ? 1 : 0;
      } catch (...) {
      }
    }
  });
  return true;
}

void BatchParse::take() { in_.drop_waiting(); }

void write_each(TextOut& out, const Layout& layout, std::size_t n, std::size_t width,
                const std::function<void(std::size_t, std::span<Out>)>& values, const Parallelism& par) {
  std::vector<Out> list(width, Out(0));
  auto one_by_one = [&](std::size_t begin) {
    for (std::size_t k = begin; k < n; ++k) {
      values(k, list);
      write(out, layout, list);
    }
  };
  const int threads = par.threads_for(n);
  if (threads <= 1) {
    one_by_one(0);
    return;
  }
  // Rounds of one chunk per thread, each chunk formatted into a text of its own.
  constexpr std::size_t chunk = 8192;
  const auto t = static_cast<std::size_t>(threads);
  std::vector<std::string> texts(t);
  std::vector<char> ok(t);
  for (std::size_t round = 0; round < n; round += t * chunk) {
    const std::size_t in_round = std::min(t * chunk, n - round);
    const std::size_t chunks = (in_round + chunk - 1) / chunk;
    std::fill(ok.begin(), ok.end(), 0);
    run_chunks(chunks, threads, [&](std::size_t cb, std::size_t ce) {
      std::vector<Out> mine(width, Out(0));
      for (std::size_t c = cb; c < ce; ++c) {
        struct Collect final : RecordSink {
          std::string* text;
          void put(std::string_view record) override {
            text->append(record);
            text->push_back('\n');
          }
        } sink;
        sink.text = &texts[c];
        texts[c].clear();
        try {
          const std::size_t begin = round + c * chunk, end = std::min(begin + chunk, round + in_round);
          for (std::size_t k = begin; k < end; ++k) {
            values(k, mine);
            write_records(sink, layout, mine);
          }
          ok[c] = 1;
        } catch (...) {
        }
      }
    });
    for (std::size_t c = 0; c < chunks; ++c) {
      if (!ok[c]) {
        // Written the ordinary way from this chunk on: the fault shows where it always has.
        one_by_one(round + c * chunk);
        return;
      }
      out.put_owned(texts[c]);
    }
  }
}

}  // namespace keldron::base
