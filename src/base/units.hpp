// The file layer: sequential files addressed by unit number, formatted (records of text) and
// unformatted (records framed by 4-byte little-endian length markers, as common Fortran runtimes
// write them, so that existing post-processing programs read our result files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>
#include <string_view>
#include <thread>
#include <vector>

#include "base/layout.hpp"

namespace keldron::base {

// What a fixed-column read saw in one numeric field, before the field was converted: for checks of
// hand-typed data (a real without its decimal point, a number cut by a field edge) that need the
// text as typed, not only the value.
struct FieldSeen {
  std::string_view record;  // the whole record
  std::size_t start = 0;    // first column of the field, from 0
  std::size_t width = 0;    // columns of the item
  std::string_view text;    // the field as read: cut at a comma or at the end of the record
  bool comma = false;       // a comma ended the field
  bool real = false;        // an F, E or D item (else I)
  int decimals = 0;         // d of the item
  std::string_view item;    // the descriptor, e.g. "E10.3"
  long record_number = 0;
};

class FieldObserver {
 public:
  virtual ~FieldObserver() = default;
  virtual void field(const FieldSeen& seen) = 0;
};

// A formatted sequential input: records end at LF, CR LF or a lone CR (data files often come from
// DOS editors); the last record may lack its line end.
//
// Records may be read ahead of their use (to parse many at once): they wait in a queue and next()
// hands them out in order, and record_number() counts only those handed out, so every reader and
// every message sees the input as if nothing had been read ahead. The records after those may be
// read on a thread of their own meanwhile (see read_ahead); whatever asks the file itself waits
// for that thread first.
class TextIn {
 public:
  // The characters of a record that are kept; the rest up to its line end is skipped. Every record
  // the program reads means something in its first 80 columns (a file name in its first 20), and a
  // few more let a message show what follows them; a file of one endless line (a device, gigabytes
  // of NUL bytes) then costs no memory.
  static constexpr std::size_t RECORD_KEPT = 1024;

  // An input that reads ahead on a thread ends that reading in its own destructor (settle()).
  virtual ~TextIn() = default;
  // Next record, without its line end; false at end of file.
  bool next(std::string& record) {
    if (head_ == waiting_ends_.size() && !take_prefetched()) return next_record(record);
    record.assign(waiting_record(0));
    drop_waiting();
    return true;
  }
  // Drops the next record waiting (there is one) unread.
  void drop_waiting() {
    if (++head_ == waiting_ends_.size()) head_ = 0, waiting_ends_.clear(), waiting_text_.clear();
  }
  // Name of the file as the user knows it ("stdin" for the console), for messages.
  virtual const std::string& name() const = 0;
  // Number of records read so far (the record just returned by next() has this number).
  long record_number() const {
    settle();
    return records_read() - static_cast<long>(waiting() + prefetched_ends_.size());
  }
  virtual int unit() const { return -1; }

  // Whether records may be read before they are asked for: a file may, the console may not (a
  // record typed there answers a prompt not yet shown).
  virtual bool can_read_ahead() const { return false; }
  // Reads ahead until `count` records wait in the queue or the file ends; the number waiting. Does
  // nothing for an input that cannot read ahead. A read that fails is left to the read that needs
  // the record, which meets the failure again and reports it where it always has. With `then`,
  // the `then` records after those are read on a thread of their own while the caller works on
  // the ones waiting; they join the queue when it runs dry or at the next read_ahead.
  std::size_t read_ahead(std::size_t count, std::size_t then = 0);
  // The records waiting, the next one first (valid until the next call of next or read_ahead).
  std::size_t waiting() const { return waiting_ends_.size() - head_; }
  std::string_view waiting_record(std::size_t k) const {
    const std::size_t begin = head_ + k == 0 ? 0 : waiting_ends_[head_ + k - 1];
    return std::string_view(waiting_text_).substr(begin, waiting_ends_[head_ + k] - begin);
  }
  // A data file is read with two checks that other inputs, read as the Fortran runtime reads them,
  // do without: a real that is not finite (NaN, Infinity, or beyond the range of a real) is refused,
  // as no such value can be meant and each ends in wrong results; a comma that ends a fixed-column
  // number field early, shifting the fields after it, is warned about on standard error.
  void check_as_data(bool on) { finite_only_ = on; }
  bool checked_as_data() const { return finite_only_; }

  // Fixed-column reads from this input show every numeric field to the observer first (none by
  // default: the normal path pays one test of a null pointer per field).
  void observe(FieldObserver* o) { observer_ = o; }
  FieldObserver* observer() const { return observer_; }

  static std::unique_ptr<TextIn> open_file(const std::string& path, int unit);  // must exist
  static std::unique_ptr<TextIn> from_string(std::string name, std::string content, int unit = -1);
  static std::unique_ptr<TextIn> from_stdin();

 protected:
  // The next record from the file itself, and the number of records taken from it so far.
  virtual bool next_record(std::string& record) = 0;
  virtual long records_read() const = 0;
  // The next record from the file appended to `text`.
  virtual bool append_record(std::string& text);
  // Waits for the thread reading ahead, if any (an error it met other than a failed read is thrown
  // here). Until then nothing but that thread may touch the file.
  void settle() const;

 private:
  bool take_prefetched();

  bool finite_only_ = false;
  FieldObserver* observer_ = nullptr;
  // The records read ahead, back to back, each ending where waiting_ends_ says; the next one is
  // number head_.
  std::string waiting_text_;
  std::vector<std::size_t> waiting_ends_;
  std::size_t head_ = 0;
  // The records the thread reads after those, laid out alike.
  mutable std::thread prefetch_;
  std::string prefetched_text_;
  std::vector<std::size_t> prefetched_ends_;
  mutable std::exception_ptr prefetch_error_;
};

// How an output file is connected: a run empties every file it writes when it opens it, so that no
// record of an earlier run survives in it; a run that carries on an earlier one keeps what is there.
enum class OpenMode { Empty, Keep };

// A formatted sequential output, buffered; every record ends with a line feed.
class TextOut : public RecordSink {
 public:
  ~TextOut() override = default;
  void put(std::string_view record) override = 0;
  // Many finished records at once, each ending with its line feed (records that hold no line feed
  // of their own): the same as putting them one by one.
  virtual void put_text(std::string_view text);
  // As put_text, the text taken over where the output can keep it without a copy; `text` is left
  // empty (its room may be another's, handed back for reuse).
  virtual void put_owned(std::string& text) {
    put_text(text);
    text.clear();
  }
  virtual void flush() = 0;
  // Flushes and closes the file; a write that fails only now (a full disk shows at the last flush
  // or at the close) throws FatalIoError naming the file. Later calls do nothing.
  virtual void close() { flush(); }
  virtual const std::string& name() const = 0;
  // Bytes in the file up to the end of the last record put (what a flush would leave in it);
  // -1 for an output that cannot tell.
  virtual std::int64_t position() const { return -1; }
  // Flushes and asks the system to put the records on the disk (a checkpoint relies on them).
  virtual void sync() { flush(); }

  // Created, or emptied when it exists (Keep appends to it instead).
  static std::unique_ptr<TextOut> create_file(const std::string& path, OpenMode mode = OpenMode::Empty);
  // A file a checkpointed run wrote: kept, cut back to `length` bytes and continued there. A file
  // that is missing or shorter than `length` throws FatalIoError.
  static std::unique_ptr<TextOut> continue_file(const std::string& path, std::int64_t length);
  static std::unique_ptr<TextOut> to_string(std::string* sink, std::string name = "memory");
  static std::unique_ptr<TextOut> to_stdout();
  // Counts the records put and keeps none (a resumed run re-reading its input).
  static std::unique_ptr<TextOut> discard(std::string name);
};

class BackgroundWriter;
struct RecordBlock;

// An unformatted sequential file. Records are written and read whole; a record longer than
// 2147483639 bytes is split into subrecords with negative markers, as GNU Fortran does. A file
// opened for writing hands its records to a thread of its own, which writes them in order; a write
// that fails there is reported at the next write, flush, rewind, read or close, and every call that
// looks at the file itself (read, rewind, position, sync) first waits until the records before it
// are written.
class BinaryFile {
 public:
  // Reused or created: an existing file is kept until the first write after opening or rewinding,
  // which cuts it after the records written. Empty cuts an existing file to nothing at once.
  static std::unique_ptr<BinaryFile> open(const std::string& path, OpenMode mode = OpenMode::Keep);
  // An existing file, for reading only (never created); FatalIoError when it cannot be opened.
  static std::unique_ptr<BinaryFile> open_for_reading(const std::string& path);
  // A file a checkpointed run wrote: kept, cut back to `length` bytes and continued there. A file
  // that is missing or shorter than `length` throws FatalIoError.
  static std::unique_ptr<BinaryFile> continue_at(const std::string& path, std::int64_t length);
  // Keeps nothing: writes are dropped, reads find an empty file.
  static std::unique_ptr<BinaryFile> discard(std::string name);
  ~BinaryFile();

  void write_record(std::span<const std::byte> bytes);
  // A record of `size` bytes filled in place by fill (on threads, if it likes): the same bytes as
  // write_record of what fill wrote, without building the record twice.
  void write_filled(std::size_t size, const std::function<void(std::span<std::byte>)>& fill);
  template <class T>
  void write_array(std::span<const T> items) {
    write_record(std::as_bytes(items));
  }
  // Reads the next record whole; false at end of file. A damaged marker throws FatalIoError.
  bool read_record(std::vector<std::byte>& bytes);
  void rewind();
  void flush();
  // Bytes up to the end of the last record written or read.
  std::int64_t position();
  // Flushes and asks the system to put the records on the disk.
  void sync();
  // As TextOut::close.
  void close();
  const std::string& name() const { return name_; }

 private:
  BinaryFile() = default;
  static std::unique_ptr<BinaryFile> on_stream(std::FILE* f, int fd, const std::string& path);
  [[noreturn]] void fail(int err);  // a write error: remembered for close(), thrown
  void cut_if_pending();
  void queue(RecordBlock&& block);
  void drain();  // waits for the writer; its error thrown
  std::FILE* f_ = nullptr;
  int first_error_ = 0;
  int fd_ = -1;  // the file's descriptor (the stream may be a wrapper without one)
  std::string name_;
  bool truncate_pending_ = true;
  bool discard_ = false;        // made by discard(): keeps nothing (f_ is then always null)
  std::int64_t discarded_ = 0;  // bytes a discarding file has been given since its last rewind
  std::unique_ptr<BackgroundWriter> writer_;
  std::string staged_;  // small records, framed, waiting to go to the writer together
};

// Builds one unformatted record from typed items laid back to back without gaps.
// Inline, since a result record of a large mesh is built from millions of items.
class RecordBuilder {
 public:
  RecordBuilder& i32(std::int32_t v) { return put(&v, sizeof v); }
  RecordBuilder& f64(double v) { return put(&v, sizeof v); }
  RecordBuilder& text(std::string_view t) { return put(t.data(), t.size()); }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  std::span<const std::byte> bytes() const { return bytes_; }
  void clear() { bytes_.clear(); }

 private:
  RecordBuilder& put(const void* p, std::size_t n) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + n);
    if (n > 0) std::memcpy(bytes_.data() + at, p, n);
    return *this;
  }
  std::vector<std::byte> bytes_;
};

// Reads typed items back from one unformatted record; reading past its end throws FatalIoError.
class RecordParser {
 public:
  RecordParser(std::span<const std::byte> bytes, std::string file_name)
      : bytes_(bytes), file_(std::move(file_name)) {}
  std::int32_t i32();
  double f64();
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::byte> bytes_;
  std::size_t pos_ = 0;
  std::string file_;
};

// The unit table of a run. Units 55 and 56 are never opened: they connect to "fort.55" and
// "fort.56" in the working directory the first time they are used.
class Units {
 public:
  static constexpr int INPUT = 5, PRINT = 8, WORK_SK = 2, WORK_H = 3, WORK_STEP = 4, RESULT = 9,
                       POST = 22, DBASE = 55, STEPLIST = 56, RUNLIST = 98;
  // The budget files of the --budget option; no unit of the legacy program uses these numbers.
  static constexpr int BUDGET = 30, ZONE_BUDGET = 31;
  // LEAKAGE.CSV of --leakage and GROUPBUDGET.CSV of --groups.
  static constexpr int LEAKAGE = 32, GROUP_BUDGET = 33;

  Units();  // console on standard input/output
  ~Units();

  // Attach files (used by start-up; tests attach in-memory files).
  void attach_in(int unit, std::unique_ptr<TextIn> in);
  void attach_out(int unit, std::unique_ptr<TextOut> out);
  void attach_binary(int unit, std::unique_ptr<BinaryFile> file);
  void set_console(std::unique_ptr<TextIn> in, std::unique_ptr<TextOut> out);
  // Directory in which the default "fort.N" files are made (default: the working directory).
  void set_default_dir(std::string dir) { default_dir_ = std::move(dir); }

  TextIn& in(int unit);     // throws FatalIoError if not attached
  TextOut& out(int unit);   // unit 56 connects to fort.56 on first use
  BinaryFile& binary(int unit);  // unit 55 connects to fort.55 on first use
  // Unit 55 as an existing file to read (an address database that must be there).
  BinaryFile& binary_for_reading(int unit);
  bool has_out(int unit) const;  // attached already (the print file may not be open yet)
  bool has_binary(int unit) const;
  // Disconnect a unit (a resumed run hands its outputs back to the files); a later use connects
  // it to its default file again.
  void detach_out(int unit);
  void detach_binary(int unit);
  // Puts `out` in place of the console output and returns the one it replaces.
  std::unique_ptr<TextOut> replace_console_out(std::unique_ptr<TextOut> out);
  TextIn& console_in() { return *console_in_; }
  TextOut& console() { return *console_out_; }

  void flush_all();
  // Flushes and closes every file, the failing ones included, and gives one message for each file
  // that could not be written (empty when all went well). Used on every way out of a run.
  std::vector<std::string> close_all();

 private:
  std::map<int, std::unique_ptr<TextIn>> ins_;
  std::map<int, std::unique_ptr<TextOut>> outs_;
  std::map<int, std::unique_ptr<BinaryFile>> bins_;
  std::unique_ptr<TextIn> console_in_;
  std::unique_ptr<TextOut> console_out_;
  std::string default_dir_ = ".";
};

// Name of the default file of a unit ("fort.56") in the directory of the default files.
std::string default_file(const std::string& dir, int unit);

// Processor time used by the process, in seconds.
double cpu_seconds();

// ::write of a file this layer does not hold itself (the checkpoint), counted against the room of
// the full-disk test seam like every file of the run.
ssize_t write_counted(int fd, const void* data, std::size_t n);

}  // namespace keldron::base
