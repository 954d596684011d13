#include "base/units.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include "base/errors.hpp"
#include "base/interrupt.hpp"

namespace keldron::base {

namespace {

// Test seam for full disks: when the environment variable KELDRON_TEST_DISK_BYTES holds a number,
// the files this layer writes may together take that many bytes, and a write beyond fails as on a
// full disk (ENOSPC). The streams keep their buffers, so the failure shows where a real full disk
// shows it: in a write that empties a buffer, at the last flush or at the close.
// The budget is read without the lock by every file that opens (whether the seam is on) while the
// writers' threads spend it under the lock: an atomic.
std::atomic<long long>& disk_budget() {
  static std::atomic<long long> budget = [] {
    const char* v = std::getenv("KELDRON_TEST_DISK_BYTES");
    if (v == nullptr || *v == '\0') return -1LL;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    return end != nullptr && *end == '\0' && n >= 0 ? n : -1LL;
  }();
  return budget;
}

struct Limited {
  std::FILE* raw;
  int fd;
};

ssize_t limited_write(void* c, const char* buf, std::size_t n) {
  // Text files are written on threads of their own: the budget is shared with the other files.
  static std::mutex budget_lock;
  const std::lock_guard<std::mutex> hold(budget_lock);
  auto* l = static_cast<Limited*>(c);
  std::atomic<long long>& left = disk_budget();
  const long long room = left.load();
  if (n > 0 && room <= 0) {
    errno = ENOSPC;
    return -1;
  }
  const std::size_t m = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(n), room));
  const ssize_t w = ::write(l->fd, buf, m);
  if (w > 0) left -= w;
  // A short count ends the write of a cookie stream with its error flag set: errno must say why.
  if (w >= 0 && static_cast<std::size_t>(w) < n) errno = ENOSPC;
  return w;
}

}  // namespace

ssize_t write_counted(int fd, const void* data, std::size_t n) {
  if (disk_budget() < 0) return ::write(fd, data, n);
  Limited l{nullptr, fd};
  return limited_write(&l, static_cast<const char*>(data), n);
}

namespace {

ssize_t limited_read(void* c, char* buf, std::size_t n) { return ::read(static_cast<Limited*>(c)->fd, buf, n); }

int limited_seek(void* c, off64_t* pos, int whence) {
  const off64_t r = ::lseek64(static_cast<Limited*>(c)->fd, *pos, whence);
  if (r < 0) return -1;
  *pos = r;
  return 0;
}

int limited_close(void* c) {
  auto* l = static_cast<Limited*>(c);
  const int r = std::fclose(l->raw);
  delete l;
  return r;
}

// A link in place of an output would send the run's records to whatever it points at (a file
// outside the folder, created when the link dangles), and a device or a pipe is no file to keep
// records in: an output is a regular file opened by its own name, or nothing. An input may be read
// through a link, but must be a regular file as well (a link to /dev/zero is endless).
std::FILE* open_regular(const std::string& path, const char* mode) {
  const bool reading = std::strcmp(mode, "rb") == 0;
  int flags = O_CLOEXEC | O_NONBLOCK;  // non-blocking only for the open: a FIFO must not hold it
  if (reading) flags |= O_RDONLY;
  else if (std::strcmp(mode, "wb") == 0) flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
  else if (std::strcmp(mode, "ab") == 0) flags |= O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW;
  else if (std::strcmp(mode, "r+b") == 0) flags |= O_RDWR | O_NOFOLLOW;
  else flags |= O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW;  // "w+b"
  // O_TRUNC waits until the file is known to be a regular one: a FIFO or device is not cut.
  const bool truncate = (flags & O_TRUNC) != 0;
  const int fd = ::open(path.c_str(), flags & ~O_TRUNC, 0666);
  if (fd < 0) {
    if (errno == ELOOP && !reading)
      throw FatalIoError(path + " is a symbolic link; the run writes its files only under their own names in its "
                         "folder: remove the link or name another file");
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw FatalIoError(path + " is not a regular file (" + (S_ISDIR(st.st_mode) ? "a folder" : "a device, pipe or socket") +
                       "); the run " + (reading ? "reads" : "writes") + " regular files only");
  }
  if ((truncate && ::ftruncate(fd, 0) != 0) || ::fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, mode);
  if (f == nullptr) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

// fopen, or under the full-disk seam a stream whose writes count against the budget.
std::FILE* open_stream(const std::string& path, const char* mode, int& fd) {
  std::FILE* f = open_regular(path, mode);
  if (f == nullptr) return nullptr;
  fd = ::fileno(f);
  if (disk_budget() < 0 || std::strcmp(mode, "rb") == 0) return f;
  std::setvbuf(f, nullptr, _IONBF, 0);
  auto* l = new Limited{f, fd};
  std::FILE* w = ::fopencookie(l, mode, {limited_read, limited_write, limited_seek, limited_close});
  if (w == nullptr) {
    delete l;
    std::fclose(f);
    return nullptr;
  }
  return w;
}

std::string write_error(const std::string& name, int err) {
  return name + ": cannot write: " + std::strerror(err);
}

// Splits records at LF, CR LF or a lone CR; the last record may lack its line end. A data file is
// read through a fixed buffer: a regional model's data file may be larger than the model arrays
// themselves, and must not be held in memory for the whole run. An in-memory text is the buffer.
class StreamTextIn final : public TextIn {
 public:
  StreamTextIn(std::FILE* f, std::string name, int unit) : f_(f), name_(std::move(name)), unit_(unit) {}
  StreamTextIn(std::string name, std::string content, int unit)
      : name_(std::move(name)), unit_(unit), buf_(content.begin(), content.end()), len_(buf_.size()) {}
  ~StreamTextIn() override {
    try {
      settle();
    } catch (...) {
    }
    if (f_ != nullptr) std::fclose(f_);
  }

  bool can_read_ahead() const override { return true; }

 protected:
  bool next_record(std::string& record) override {
    record.clear();
    return append_record(record);
  }
  bool append_record(std::string& record) override {
    if (!fill()) return false;
    const std::size_t cap = record.size() + TextIn::RECORD_KEPT;
    for (;;) {
      const std::size_t end = line_end();
      if (record.size() < cap) record.append(buf_.data() + pos_, std::min(end - pos_, cap - record.size()));
      pos_ = end;
      if (pos_ < len_) {
        const char c = buf_[pos_++];
        // CR LF is one line end, even when the buffer splits the two.
        if (c == '\r' && fill() && buf_[pos_] == '\n') ++pos_;
        break;
      }
      if (!fill()) break;  // the last record may lack its line end
    }
    ++records_;
    return true;
  }
  long records_read() const override { return records_; }

 public:
  const std::string& name() const override { return name_; }
  int unit() const override { return unit_; }

 private:
  // The first line end from pos_ on, or len_.
  std::size_t line_end() const {
    const char* p = buf_.data() + pos_;
    const std::size_t n = len_ - pos_;
    const void* lf = std::memchr(p, '\n', n);
    const std::size_t to_lf = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) : n;
    const void* cr = std::memchr(p, '\r', to_lf);
    return pos_ + (cr != nullptr ? static_cast<std::size_t>(static_cast<const char*>(cr) - p) : to_lf);
  }
  // True when at least one unread character is in the buffer.
  bool fill() {
    if (pos_ < len_) return true;
    if (f_ == nullptr) return false;
    len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
    pos_ = 0;
    if (len_ == 0 && std::ferror(f_) != 0) throw FatalIoError("cannot read " + name_ + ": " + std::strerror(errno));
    return len_ > 0;
  }

  std::FILE* f_ = nullptr;
  std::string name_;
  int unit_;
  std::vector<char> buf_ = std::vector<char>(1 << 16);
  std::size_t pos_ = 0, len_ = 0;
  long records_ = 0;
};

// The console is read one line at a time: the prompt must be out before the reply is awaited.
class StdinTextIn final : public TextIn {
 public:
  const std::string& name() const override { return name_; }
  int unit() const override { return 5; }

 protected:
  bool next_record(std::string& record) override {
    std::fflush(stdout);
    record.clear();
    int c = std::getc(stdin);
    if (c == EOF) return false;
    while (c != EOF && c != '\n' && c != '\r') {
      if (record.size() < TextIn::RECORD_KEPT) record.push_back(static_cast<char>(c));
      c = std::getc(stdin);
    }
    if (c == '\r') {
      int d = std::getc(stdin);
      if (d != '\n' && d != EOF) std::ungetc(d, stdin);
    }
    ++records_;
    return true;
  }
  long records_read() const override { return records_; }

 private:
  std::string name_ = "stdin";
  long records_ = 0;
};

// GNU Fortran splits records longer than this into subrecords.
constexpr std::size_t MAX_SUBRECORD = 2147483639;

void marker_bytes(std::int32_t v, unsigned char b[4]) {
  auto u = static_cast<std::uint32_t>(v);
  for (int k = 0; k < 4; ++k) b[k] = static_cast<unsigned char>((u >> (8 * k)) & 0xFFu);
}

bool put_marker(std::FILE* f, std::int32_t v) {
  unsigned char b[4];
  marker_bytes(v, b);
  return std::fwrite(b, 1, 4, f) == 4;
}

// One unformatted record between its length markers; 0, or the error of the write that failed.
int put_record(std::FILE* f, const std::byte* p, std::size_t left) {
  auto failed = [] { return errno != 0 ? errno : EIO; };
  bool first = true;
  do {
    std::size_t chunk = left > MAX_SUBRECORD ? MAX_SUBRECORD : left;
    bool more = left > chunk;
    auto len = static_cast<std::int32_t>(chunk);
    errno = 0;
    if (!put_marker(f, more ? -len : len)) return failed();
    if (chunk > 0 && std::fwrite(p, 1, chunk, f) != chunk) return failed();
    if (!put_marker(f, first ? len : -len)) return failed();
    p += chunk;
    left -= chunk;
    first = false;
  } while (left > 0);
  return 0;
}

}  // namespace

// A block of bytes left as it is when made: a result record of a large mesh is filled on threads,
// and zeroing it first on one thread would cost as much as filling it.
struct RecordBlock {
  std::unique_ptr<std::byte[]> bytes;
  std::size_t size = 0;
};

// Writes the filled buffers of one stream on a thread of its own, in order, so that the system's
// copy of a regional model's print and result files into its cache runs beside the run instead of
// in it. A piece is bytes as they stand followed, for an unformatted file, by at most one record
// that the writer frames with its markers (a large record is handed over whole, never copied).
// The stream is the writer's alone from the first piece to drain() or finish(); an error stops the
// writing and is kept for the owner, who reports it at its next write, flush or close.
class BackgroundWriter {
 public:
  static constexpr std::size_t BUFFER = std::size_t{1} << 20;
  // Bytes that may wait for the writer: a run that writes faster than the disk takes them is held
  // back beyond this, so that its output does not fill the memory; up to it, a burst of output (the
  // echo of a regional model's input) leaves the run at once and is written beside the analysis.
  static constexpr std::size_t WAITING = std::size_t{64} << 20;

  explicit BackgroundWriter(std::FILE* f) : f_(f) {}
  ~BackgroundWriter() { finish(); }
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues a filled buffer and gives back an empty one, recycled when the writer has one spare.
  std::string submit(std::string&& full) {
    std::string empty = queue(std::move(full), RecordBlock{});
    empty.clear();
    if (empty.capacity() < BUFFER) empty.reserve(BUFFER);
    return empty;
  }
  // Queues `text` (may be empty), then one record of the block.
  void submit_record(std::string&& text, RecordBlock&& block) {
    if (!text.empty() || block.bytes) queue(std::move(text), std::move(block));
  }
  // Waits until everything queued is written and handed to the system; the first error (an errno
  // value) or 0.
  int drain() {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return queue_.empty() && !busy_; });
    return error_;
  }
  int error() {
    const std::lock_guard<std::mutex> lock(mu_);
    return error_;
  }
  void finish() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      done_.wait(lock, [this] { return queue_.empty() && !busy_; });
      stop_ = true;
      work_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Piece {
    std::string text;
    RecordBlock record;  // framed after the text when it holds bytes
    bool framed = false;
    std::size_t size() const { return text.size() + record.size; }
  };

  std::string queue(std::string&& text, RecordBlock&& block) {
    Piece piece{std::move(text), std::move(block), false};
    piece.framed = piece.record.bytes != nullptr;
    const std::size_t size = piece.size();
    std::unique_lock<std::mutex> lock(mu_);
    if (!thread_.joinable() && !alone_) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        // No thread to be had (a task limit): the run writes its files itself, as it did before
        // there were writers, rather than fail for want of one.
        alone_ = true;
      }
    }
    if (alone_) {
      if (error_ == 0) error_ = write_piece(piece);
      std::string empty = std::move(piece.text);
      return empty;
    }
    done_.wait(lock, [this, size] { return waiting_ == 0 || waiting_ + size <= WAITING; });
    waiting_ += size;
    queue_.push_back(std::move(piece));
    work_.notify_one();
    std::string empty;
    if (!spare_.empty()) {
      empty = std::move(spare_.back());
      spare_.pop_back();
    }
    return empty;
  }

  void loop() {
    leave_signals_to_the_run();
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Piece piece = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      const bool failed = error_ != 0;
      lock.unlock();
      const int err = failed ? 0 : write_piece(piece);
      const std::size_t size = piece.size();
      piece.record = RecordBlock{};  // a large block is given back to the system here, off the run's thread
      lock.lock();
      if (err != 0 && error_ == 0) error_ = err;
      busy_ = false;
      waiting_ -= size;
      if (spare_.size() < 2 && piece.text.capacity() > 0) spare_.push_back(std::move(piece.text));
      done_.notify_all();
    }
  }

  // The bytes of a piece to the system; the errno value of a failure, or 0.
  int write_piece(const Piece& piece) {
    int err = 0;
    errno = 0;
    if (!piece.text.empty() && std::fwrite(piece.text.data(), 1, piece.text.size(), f_) != piece.text.size())
      err = errno != 0 ? errno : EIO;
    if (err == 0 && piece.framed) err = put_record(f_, piece.record.bytes.get(), piece.record.size);
    if (err == 0 && std::fflush(f_) != 0) err = errno != 0 ? errno : EIO;
    return err;
  }

  std::FILE* f_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<Piece> queue_;
  std::vector<std::string> spare_;
  std::size_t waiting_ = 0;  // bytes queued or being written
  bool busy_ = false, stop_ = false;
  bool alone_ = false;  // no thread could be started: every piece is written as it comes
  int error_ = 0;
  std::thread thread_;  // started with the first piece
};

namespace {

// A text file the run owns goes through a buffer of its own to the background writer; the console
// (not owned) is written as it comes.
class FileTextOut final : public TextOut {
 public:
  // `fd` is the file's descriptor when the stream has none of its own (the full-disk seam's).
  FileTextOut(std::FILE* f, std::string name, bool owned, int fd = -1)
      : f_(f), fd_(fd >= 0 ? fd : ::fileno(f)), name_(std::move(name)), owned_(owned) {
    if (owned_) {
      std::setvbuf(f_, nullptr, _IOFBF, 1 << 20);
      writer_ = std::make_unique<BackgroundWriter>(f_);
      buffer_.reserve(BackgroundWriter::BUFFER);
    }
  }
  ~FileTextOut() override {
    if (f_ == nullptr) return;
    if (writer_) {
      if (!buffer_.empty()) buffer_ = writer_->submit(std::move(buffer_));
      writer_->finish();
    }
    std::fflush(f_);
    if (owned_) std::fclose(f_);
  }
  FileTextOut(std::FILE* f, std::string name, std::int64_t start) : FileTextOut(f, std::move(name), true) {
    written_ = start;
  }
  void put(std::string_view record) override {
    if (f_ == nullptr) throw FatalIoError(name_ + ": written after it was closed");
    if (writer_) {
      buffer_.append(record);
      buffer_.push_back('\n');
      written_ += static_cast<std::int64_t>(record.size()) + 1;
      if (buffer_.size() >= BackgroundWriter::BUFFER) hand_over();
      return;
    }
    if ((!record.empty() && std::fwrite(record.data(), 1, record.size(), f_) != record.size()) ||
        std::fputc('\n', f_) == EOF)
      fail(errno);
    written_ += static_cast<std::int64_t>(record.size()) + 1;
  }
  void put_text(std::string_view text) override {
    if (f_ == nullptr) throw FatalIoError(name_ + ": written after it was closed");
    if (writer_) {
      buffer_.append(text);
      written_ += static_cast<std::int64_t>(text.size());
      if (buffer_.size() >= BackgroundWriter::BUFFER) hand_over();
      return;
    }
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f_) != text.size()) fail(errno);
    written_ += static_cast<std::int64_t>(text.size());
  }
  void put_owned(std::string& text) override {
    if (!writer_) {
      put_text(text);
      text.clear();
      return;
    }
    if (f_ == nullptr) throw FatalIoError(name_ + ": written after it was closed");
    if (!buffer_.empty()) hand_over();
    written_ += static_cast<std::int64_t>(text.size());
    text = writer_->submit(std::move(text));
    if (const int err = writer_->error(); err != 0) fail(err);
  }
  void flush() override {
    if (f_ == nullptr) return;
    if (writer_) {
      if (!buffer_.empty()) hand_over();
      if (const int err = writer_->drain(); err != 0) fail(err);
      return;
    }
    if (std::fflush(f_) != 0) fail(errno);
  }
  void close() override {
    if (f_ == nullptr) return;
    std::FILE* f = f_;
    f_ = nullptr;
    int err = 0;
    if (writer_) {
      if (!buffer_.empty()) buffer_ = writer_->submit(std::move(buffer_));
      writer_->finish();
      err = writer_->error();
      if (err != 0 && first_error_ == 0) first_error_ = err;
    }
    if (std::fflush(f) != 0 && err == 0) err = errno;
    if (owned_ && std::fclose(f) != 0 && err == 0) err = errno;
    // A stream that failed once has lost bytes, even when the close itself goes through; it is
    // reported with its first error, which the handler has shown already.
    if (first_error_ != 0) err = first_error_;
    if (err != 0) throw FatalIoError(write_error(name_, err));
  }
  void sync() override {
    flush();
    if (owned_ && ::fdatasync(fd_) != 0) throw FatalIoError(name_ + ": cannot write: " + std::strerror(errno));
  }
  const std::string& name() const override { return name_; }
  std::int64_t position() const override { return written_; }

 private:
  // The full buffer to the writer; an error it met since is this write's.
  void hand_over() {
    buffer_ = writer_->submit(std::move(buffer_));
    if (const int err = writer_->error(); err != 0) fail(err);
  }
  [[noreturn]] void fail(int err) {
    if (first_error_ == 0) first_error_ = err;
    throw FatalIoError(write_error(name_, err));
  }

  std::FILE* f_;
  int fd_;
  std::string name_;
  bool owned_;
  std::unique_ptr<BackgroundWriter> writer_;
  std::string buffer_;
  std::int64_t written_ = 0;
  int first_error_ = 0;
};

class DiscardTextOut final : public TextOut {
 public:
  explicit DiscardTextOut(std::string name) : name_(std::move(name)) {}
  void put(std::string_view record) override { written_ += static_cast<std::int64_t>(record.size()) + 1; }
  void put_text(std::string_view text) override { written_ += static_cast<std::int64_t>(text.size()); }
  void flush() override {}
  const std::string& name() const override { return name_; }
  std::int64_t position() const override { return written_; }

 private:
  std::string name_;
  std::int64_t written_ = 0;
};

class StringTextOut final : public TextOut {
 public:
  StringTextOut(std::string* sink, std::string name) : sink_(sink), name_(std::move(name)) {}
  void put(std::string_view record) override {
    sink_->append(record);
    sink_->push_back('\n');
  }
  void put_text(std::string_view text) override { sink_->append(text); }
  void flush() override {}
  const std::string& name() const override { return name_; }
  std::int64_t position() const override { return static_cast<std::int64_t>(sink_->size()); }

 private:
  std::string* sink_;
  std::string name_;
};

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  return dir + "/" + name;
}

// Returns false at a clean end of file before the marker.
bool get_marker(std::FILE* f, std::int32_t& v, const std::string& name) {
  unsigned char b[4];
  std::size_t n = std::fread(b, 1, 4, f);
  if (n == 0) return false;
  if (n != 4) throw FatalIoError(name + ": unformatted record damaged (truncated record marker)");
  std::uint32_t u = 0;
  for (int k = 0; k < 4; ++k) u |= static_cast<std::uint32_t>(b[k]) << (8 * k);
  v = static_cast<std::int32_t>(u);
  return true;
}

}  // namespace

void TextOut::put_text(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    put(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

bool TextIn::append_record(std::string& text) {
  std::string record;
  if (!next_record(record)) return false;
  text += record;
  return true;
}

void TextIn::settle() const {
  if (prefetch_.joinable()) prefetch_.join();
  if (prefetch_error_) std::rethrow_exception(std::exchange(prefetch_error_, nullptr));
}

bool TextIn::take_prefetched() {
  settle();
  if (prefetched_ends_.empty()) return false;
  // The queue has run dry: what the thread read becomes the queue as it stands.
  head_ = 0;
  std::swap(waiting_text_, prefetched_text_);
  std::swap(waiting_ends_, prefetched_ends_);
  prefetched_text_.clear();
  prefetched_ends_.clear();
  return true;
}

std::size_t TextIn::read_ahead(std::size_t count, std::size_t then) {
  if (!can_read_ahead()) return waiting();
  settle();
  if (!prefetched_ends_.empty()) {
    if (waiting() == 0) {
      take_prefetched();
    } else {
      const std::size_t at = waiting_text_.size();
      waiting_text_ += prefetched_text_;
      for (const std::size_t end : prefetched_ends_) waiting_ends_.push_back(at + end);
      prefetched_text_.clear();
      prefetched_ends_.clear();
    }
  }
  if (head_ > 0) {
    const std::size_t used = waiting_ends_[head_ - 1];
    waiting_text_.erase(0, used);
    waiting_ends_.erase(waiting_ends_.begin(), waiting_ends_.begin() + static_cast<std::ptrdiff_t>(head_));
    for (std::size_t& end : waiting_ends_) end -= used;
    head_ = 0;
  }
  try {
    while (waiting_ends_.size() < count && append_record(waiting_text_)) waiting_ends_.push_back(waiting_text_.size());
  } catch (const FatalIoError&) {
    // What a failed read appended belongs to no record.
    waiting_text_.resize(waiting_ends_.empty() ? 0 : waiting_ends_.back());
    return waiting_ends_.size();
  }
  if (then > 0 && waiting_ends_.size() >= count) {
    try {
      prefetch_ = std::thread([this, then] {
        leave_signals_to_the_run();
        try {
          while (prefetched_ends_.size() < then && append_record(prefetched_text_))
            prefetched_ends_.push_back(prefetched_text_.size());
        } catch (const FatalIoError&) {
          // Left, as above, to the read that needs the record.
          prefetched_text_.resize(prefetched_ends_.empty() ? 0 : prefetched_ends_.back());
        } catch (...) {
          prefetch_error_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the records are read when they are needed.
    }
  }
  return waiting_ends_.size();
}

namespace {

// What a file read by the run is, in the words of its user; a unit number only for a unit read
// without being opened, whose file is named after it.
std::string role_of(int unit) {
  switch (unit) {
    case Units::INPUT: return "the input data file";
    case Units::RUNLIST: return "the run list";
    default: return "unit " + std::to_string(unit);
  }
}

}  // namespace

std::unique_ptr<TextIn> TextIn::open_file(const std::string& path, int unit) {
  std::FILE* f = open_regular(path, "rb");
  if (f == nullptr) throw FatalIoError("cannot open " + path + " (" + role_of(unit) + "): " + std::strerror(errno));
  return std::make_unique<StreamTextIn>(f, path, unit);
}

std::unique_ptr<TextIn> TextIn::from_string(std::string name, std::string content, int unit) {
  return std::make_unique<StreamTextIn>(std::move(name), std::move(content), unit);
}

std::unique_ptr<TextIn> TextIn::from_stdin() { return std::make_unique<StdinTextIn>(); }

std::unique_ptr<TextOut> TextOut::create_file(const std::string& path, OpenMode mode) {
  int fd = -1;
  std::FILE* f = open_stream(path, mode == OpenMode::Empty ? "wb" : "ab", fd);
  if (f == nullptr) throw FatalIoError("cannot open " + path + " for writing: " + std::strerror(errno));
  return std::make_unique<FileTextOut>(f, path, true, fd);
}

namespace {
// Opens a file a checkpointed run wrote for continuing: kept, cut back to `length` and positioned
// there. Shorter than recorded means the file is not the one the checkpoint describes.
std::FILE* open_continued(const std::string& path, std::int64_t length) {
  std::FILE* f = open_regular(path, "r+b");
  if (f == nullptr) throw FatalIoError("cannot continue " + path + ": " + std::strerror(errno));
  if (::fseeko(f, 0, SEEK_END) != 0 || ::ftello(f) < length) {
    const auto have = static_cast<long long>(::ftello(f));
    std::fclose(f);
    throw FatalIoError("cannot continue " + path + ": it holds " + std::to_string(have) + " bytes, the checkpoint " +
                       "recorded " + std::to_string(length) + "; the file was changed after the checkpoint");
  }
  if (::ftruncate(::fileno(f), static_cast<off_t>(length)) != 0 || ::fseeko(f, static_cast<off_t>(length), SEEK_SET) != 0) {
    const int e = errno;
    std::fclose(f);
    throw FatalIoError("cannot continue " + path + ": " + std::strerror(e));
  }
  return f;
}
}  // namespace

std::unique_ptr<TextOut> TextOut::continue_file(const std::string& path, std::int64_t length) {
  return std::make_unique<FileTextOut>(open_continued(path, length), path, length);
}

std::unique_ptr<TextOut> TextOut::discard(std::string name) { return std::make_unique<DiscardTextOut>(std::move(name)); }

std::unique_ptr<TextOut> TextOut::to_string(std::string* sink, std::string name) {
  return std::make_unique<StringTextOut>(sink, std::move(name));
}

std::unique_ptr<TextOut> TextOut::to_stdout() { return std::make_unique<FileTextOut>(stdout, "stdout", false); }

std::unique_ptr<BinaryFile> BinaryFile::on_stream(std::FILE* f, int fd, const std::string& path) {
  std::unique_ptr<BinaryFile> b(new BinaryFile());
  b->f_ = f;
  b->fd_ = fd;
  b->name_ = path;
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  return b;
}

std::unique_ptr<BinaryFile> BinaryFile::open(const std::string& path, OpenMode mode) {
  int fd = -1;
  std::FILE* f = mode == OpenMode::Keep ? open_stream(path, "r+b", fd) : nullptr;
  if (f == nullptr) f = open_stream(path, "w+b", fd);
  if (f == nullptr) throw FatalIoError("cannot open " + path + ": " + std::strerror(errno));
  std::unique_ptr<BinaryFile> b = on_stream(f, fd, path);
  b->writer_ = std::make_unique<BackgroundWriter>(f);
  return b;
}

std::unique_ptr<BinaryFile> BinaryFile::open_for_reading(const std::string& path) {
  int fd = -1;
  std::FILE* f = open_stream(path, "rb", fd);
  if (f == nullptr) throw FatalIoError("cannot open " + path + " for reading: " + std::strerror(errno));
  return on_stream(f, fd, path);
}

std::unique_ptr<BinaryFile> BinaryFile::continue_at(const std::string& path, std::int64_t length) {
  std::FILE* f = open_continued(path, length);
  std::unique_ptr<BinaryFile> b = on_stream(f, ::fileno(f), path);
  b->truncate_pending_ = false;
  b->writer_ = std::make_unique<BackgroundWriter>(f);
  return b;
}

std::unique_ptr<BinaryFile> BinaryFile::discard(std::string name) {
  std::unique_ptr<BinaryFile> b(new BinaryFile());
  b->name_ = std::move(name);
  b->discard_ = true;
  return b;
}

BinaryFile::~BinaryFile() {
  if (f_ != nullptr) {
    if (writer_) {
      writer_->submit_record(std::move(staged_), RecordBlock{});
      writer_->finish();
    }
    std::fflush(f_);
    std::fclose(f_);
  }
}

void BinaryFile::close() {
  if (f_ == nullptr) return;
  std::FILE* f = f_;
  f_ = nullptr;
  int err = 0;
  if (writer_) {
    writer_->submit_record(std::move(staged_), RecordBlock{});
    staged_.clear();
    writer_->finish();
    err = writer_->error();
    if (err != 0 && first_error_ == 0) first_error_ = err;
  }
  if (std::fflush(f) != 0 && err == 0) err = errno;
  if (std::fclose(f) != 0 && err == 0) err = errno;
  if (first_error_ != 0) err = first_error_;  // as FileTextOut::close
  if (err != 0) throw FatalIoError(write_error(name_, err));
}

void BinaryFile::fail(int err) {
  if (first_error_ == 0) first_error_ = err;
  throw FatalIoError(write_error(name_, err));
}

void BinaryFile::cut_if_pending() {
  if (!truncate_pending_) return;
  // A sequential write cuts the file after the records written, as the runtime does. Nothing is
  // with the writer here: the file was just opened or rewound.
  if (std::fflush(f_) != 0) fail(errno);
  long pos = std::ftell(f_);
  if (pos >= 0 && ::ftruncate(fd_, pos) != 0) fail(errno);
  std::fseek(f_, pos, SEEK_SET);
  truncate_pending_ = false;
}

namespace {
// Records up to this size are copied into one buffer with their neighbours; larger ones go to the
// writer as a block of their own.
constexpr std::size_t STAGED_RECORD = std::size_t{1} << 16;
}  // namespace

void BinaryFile::write_record(std::span<const std::byte> bytes) {
  if (discard_) {
    discarded_ += static_cast<std::int64_t>(bytes.size()) + 8;
    return;
  }
  if (f_ == nullptr) throw FatalIoError(name_ + ": written after it was closed");
  cut_if_pending();
  if (!writer_) {
    if (const int err = put_record(f_, bytes.data(), bytes.size()); err != 0) fail(err);
    return;
  }
  if (bytes.size() > STAGED_RECORD) {
    RecordBlock block{std::unique_ptr<std::byte[]>(new std::byte[bytes.size()]), bytes.size()};
    std::memcpy(block.bytes.get(), bytes.data(), bytes.size());
    queue(std::move(block));
    return;
  }
  unsigned char m[4];
  marker_bytes(static_cast<std::int32_t>(bytes.size()), m);
  staged_.append(reinterpret_cast<const char*>(m), 4);
  staged_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  staged_.append(reinterpret_cast<const char*>(m), 4);
  if (staged_.size() >= BackgroundWriter::BUFFER) {
    writer_->submit_record(std::move(staged_), RecordBlock{});
    staged_.clear();
    if (const int err = writer_->error(); err != 0) fail(err);
  }
}

void BinaryFile::write_filled(std::size_t size, const std::function<void(std::span<std::byte>)>& fill) {
  if (discard_) {
    discarded_ += static_cast<std::int64_t>(size) + 8;
    return;
  }
  if (f_ == nullptr) throw FatalIoError(name_ + ": written after it was closed");
  // Left unset until fill writes it: zeroing a large record first would double its cost.
  RecordBlock block{std::unique_ptr<std::byte[]>(new std::byte[size]), size};
  fill(std::span<std::byte>(block.bytes.get(), size));
  if (!writer_) {
    write_record(std::span<const std::byte>(block.bytes.get(), size));
    return;
  }
  cut_if_pending();
  queue(std::move(block));
}

void BinaryFile::queue(RecordBlock&& block) {
  writer_->submit_record(std::move(staged_), std::move(block));
  staged_.clear();
  if (const int err = writer_->error(); err != 0) fail(err);
}

void BinaryFile::drain() {
  if (!writer_) return;
  if (!staged_.empty()) {
    writer_->submit_record(std::move(staged_), RecordBlock{});
    staged_.clear();
  }
  if (const int err = writer_->drain(); err != 0) fail(err);
}

namespace {
// Bytes from the read position to the end of the file (the position is kept).
std::size_t bytes_left(std::FILE* f) {
  const long here = std::ftell(f);
  if (here < 0 || std::fseek(f, 0, SEEK_END) != 0) return static_cast<std::size_t>(-1);
  const long end = std::ftell(f);
  std::fseek(f, here, SEEK_SET);
  return end >= here ? static_cast<std::size_t>(end - here) : 0;
}
}  // namespace

bool BinaryFile::read_record(std::vector<std::byte>& bytes) {
  bytes.clear();
  if (f_ == nullptr) return false;
  drain();
  bool first = true;
  for (;;) {
    std::int32_t head = 0;
    if (!get_marker(f_, head, name_)) {
      if (first) return false;
      throw FatalIoError(name_ + ": unformatted record damaged (missing subrecord)");
    }
    std::size_t len = head < 0 ? static_cast<std::size_t>(-static_cast<std::int64_t>(head))
                               : static_cast<std::size_t>(head);
    // A damaged marker can ask for up to 2 GiB: a large record is first checked against what the
    // file still holds, so that the damage is reported instead of allocated.
    if (len > (std::size_t{1} << 20) && len > bytes_left(f_))
      throw FatalIoError(name_ + ": unformatted record damaged (shorter than its marker says)");
    std::size_t old = bytes.size();
    bytes.resize(old + len);
    if (len > 0 && std::fread(bytes.data() + old, 1, len, f_) != len)
      throw FatalIoError(name_ + ": unformatted record damaged (shorter than its marker says)");
    std::int32_t tail = 0;
    if (!get_marker(f_, tail, name_))
      throw FatalIoError(name_ + ": unformatted record damaged (missing end marker)");
    first = false;
    if (head >= 0) return true;
  }
}

void BinaryFile::rewind() {
  discarded_ = 0;
  if (f_ == nullptr) return;
  drain();
  if (std::fflush(f_) != 0) fail(errno);
  std::fseek(f_, 0, SEEK_SET);
  truncate_pending_ = true;
}

void BinaryFile::flush() {
  // A full disk shows here for the result file: its records must not be lost without a word.
  if (f_ == nullptr) return;
  drain();
  if (std::fflush(f_) != 0) fail(errno);
}

std::int64_t BinaryFile::position() {
  if (discard_) return discarded_;
  if (f_ == nullptr) throw FatalIoError(name_ + ": position asked after it was closed");
  drain();
  const off_t pos = ::ftello(f_);
  if (pos < 0) throw FatalIoError(name_ + ": cannot tell the position: " + std::strerror(errno));
  return pos;
}

void BinaryFile::sync() {
  if (f_ == nullptr) return;
  drain();
  if (std::fflush(f_) != 0) fail(errno);
  if (fd_ >= 0 && ::fdatasync(fd_) != 0) fail(errno);
}

std::int32_t RecordParser::i32() {
  if (remaining() < 4) throw FatalIoError(file_ + ": record shorter than expected");
  std::int32_t v;
  std::memcpy(&v, bytes_.data() + pos_, 4);
  pos_ += 4;
  return v;
}

double RecordParser::f64() {
  if (remaining() < 8) throw FatalIoError(file_ + ": record shorter than expected");
  double v;
  std::memcpy(&v, bytes_.data() + pos_, 8);
  pos_ += 8;
  return v;
}

Units::Units() : console_in_(TextIn::from_stdin()), console_out_(TextOut::to_stdout()) {}

Units::~Units() {
  try {
    flush_all();
  } catch (...) {
  }
}

void Units::attach_in(int unit, std::unique_ptr<TextIn> in) { ins_[unit] = std::move(in); }
void Units::attach_out(int unit, std::unique_ptr<TextOut> out) { outs_[unit] = std::move(out); }
void Units::attach_binary(int unit, std::unique_ptr<BinaryFile> file) { bins_[unit] = std::move(file); }
void Units::set_console(std::unique_ptr<TextIn> in, std::unique_ptr<TextOut> out) {
  console_in_ = std::move(in);
  console_out_ = std::move(out);
}

namespace {
// A unit used without being opened is connected to its default file, "fort." and the unit number,
// in the working directory.
template <class File, class Open>
File& connected(std::map<int, std::unique_ptr<File>>& table, int unit, const std::string& dir, Open open) {
  auto it = table.find(unit);
  if (it == table.end()) it = table.emplace(unit, open(default_file(dir, unit))).first;
  return *it->second;
}
}  // namespace

std::string default_file(const std::string& dir, int unit) { return join(dir, "fort." + std::to_string(unit)); }

TextIn& Units::in(int unit) {
  return connected(ins_, unit, default_dir_, [unit](const std::string& path) { return TextIn::open_file(path, unit); });
}

TextOut& Units::out(int unit) {
  return connected(outs_, unit, default_dir_, [](const std::string& path) { return TextOut::create_file(path); });
}

BinaryFile& Units::binary(int unit) {
  return connected(bins_, unit, default_dir_, [](const std::string& path) { return BinaryFile::open(path); });
}

BinaryFile& Units::binary_for_reading(int unit) {
  return connected(bins_, unit, default_dir_, BinaryFile::open_for_reading);
}

bool Units::has_out(int unit) const { return outs_.count(unit) != 0; }
bool Units::has_binary(int unit) const { return bins_.count(unit) != 0; }
void Units::detach_out(int unit) { outs_.erase(unit); }
void Units::detach_binary(int unit) { bins_.erase(unit); }
std::unique_ptr<TextOut> Units::replace_console_out(std::unique_ptr<TextOut> out) {
  std::swap(console_out_, out);
  return out;
}

void Units::flush_all() {
  for (auto& [u, o] : outs_) o->flush();
  for (auto& [u, b] : bins_) b->flush();
  if (console_out_) console_out_->flush();
}

std::vector<std::string> Units::close_all() {
  std::vector<std::string> failed;
  auto close = [&failed](auto& file) {
    try {
      file.close();
    } catch (const std::exception& e) {
      failed.emplace_back(e.what());
    }
  };
  for (auto& [u, o] : outs_) close(*o);
  for (auto& [u, b] : bins_) close(*b);
  if (console_out_) close(*console_out_);
  return failed;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace keldron::base
