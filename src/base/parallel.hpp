// Many records at once: reading fixed-column records ahead and parsing them on several threads, and
// formatting many records on several threads. Both give exactly the bytes, messages and record
// numbers of reading and writing one record after the other, whatever the number of threads: a
// record whose parse is anything but plain is read again the ordinary way when its turn comes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/layout.hpp"
#include "base/units.hpp"

namespace keldron::base {

// How much work is shared out: `threads` from the command line (0: as many as the cores the
// process may use, at most 12; 1: none), and no threads at all for fewer than `min_records`
// records, where starting them costs more than they save; records are read ahead `batch` at a
// time.
struct Parallelism {
  int threads = 0;
  std::size_t min_records = 4096;
  std::size_t batch = 32768;

  // Threads to use for `records` records (1: do it on the calling thread).
  int threads_for(std::size_t records) const;
};

// Calls work(begin, end) for consecutive chunks covering [0, n) on `threads` threads, the calling
// one among them, and returns when all are done. An exception never leaves a worker thread: the one
// of the first chunk that failed is thrown again here, after every thread has ended.
void run_chunks(std::size_t n, int threads, const std::function<void(std::size_t, std::size_t)>& work);

// Reads records of a one-record layout ahead of their use and parses them on threads. parse(in, r)
// must read exactly one record from `in` with base::read (so the rules of the fields live in one
// place). A record that holds a comma (its warning belongs on standard error at its turn) or whose
// parse threw is read again at its turn by parse on the input itself, which gives the warning,
// message and record number of reading one record after the other.
class BatchParse {
 public:
  BatchParse(TextIn& in, const Parallelism& par, std::size_t batch = 32768) : in_(in), par_(par), batch_(batch) {}
  // Parses the records waiting (reading ahead at most `most` of them, at most a batch now and a
  // batch after on a thread of the input's) into slots 0..count-1 by parse_slot(k, one); false
  // when nothing was read ahead (the caller reads the ordinary way).
  bool fill(std::size_t most, const std::function<void(std::size_t, TextIn&)>& parse_slot);
  std::size_t count() const { return count_; }
  std::size_t batch() const { return batch_; }
  bool plain(std::size_t k) const { return plain_[k] != 0; }
  // Takes the record of slot k out of the input (it is the next one waiting).
  void take();
  void clear() { count_ = 0; }

 private:
  TextIn& in_;
  const Parallelism& par_;
  std::size_t batch_;
  std::size_t count_ = 0;
  std::vector<char> plain_;
};

// Reads records of type R one at a time, many parsed ahead when the input and the count allow.
// next(left) returns the next record; `left` is the most records that can still be needed, this
// one included, so that the reading ahead never reaches far past them.
template <class R>
class BatchReader {
 public:
  using Parse = void (*)(TextIn&, R&);
  BatchReader(TextIn& in, const Parallelism& par, Parse parse)
      : in_(in), par_(par), parse_(parse), batch_(in, par, par.batch) {}

  R next(std::size_t left) {
    if (pos_ == batch_.count()) {
      // The batch is used up: a record read the ordinary way below must not leave it standing.
      pos_ = 0;
      batch_.clear();
      records_.resize(std::min(left, batch_.batch()));
      if (!(par_.threads_for(left) > 1 && in_.observer() == nullptr &&
            batch_.fill(left, [this](std::size_t k, TextIn& one) {
              records_[k] = R{};
              parse_(one, records_[k]);
            }))) {
        R r{};
        parse_(in_, r);
        return r;
      }
    }
    const std::size_t k = pos_++;
    if (batch_.plain(k)) {
      batch_.take();
      return records_[k];
    }
    R r{};
    parse_(in_, r);
    return r;
  }

 private:
  TextIn& in_;
  const Parallelism& par_;
  Parse parse_;
  BatchParse batch_;
  std::vector<R> records_;
  std::size_t pos_ = 0;
};

// Writes records k = 0..n-1 with the layout, the values of record k set by values(k, list) into a
// list of `width` values; the records are formatted in chunks on threads and written in order.
void write_each(TextOut& out, const Layout& layout, std::size_t n, std::size_t width,
                const std::function<void(std::size_t, std::span<Out>)>& values, const Parallelism& par);

}  // namespace keldron::base
