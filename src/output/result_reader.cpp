/*
 * Turns the bytes of a result file back into mesh and state arrays, checking each record's framing
 * and size as it goes. Construction vets the file, notes its size and loads the mesh block; the
 * node and element counts found there fix the size that the records of every later output must
 * have. Each call of next() then decodes three records and moves the file position on, so outputs
 * come in order and cannot be revisited. All records pass through one shared buffer, so values
 * must be copied out before the next record is read.
 */
#include "output/result_reader.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/errors.hpp"

namespace keldron::output {

namespace {

// Items are packed without padding: a node is 4 x 8 + 4 = 36 bytes. Doubles can therefore start at
// offsets that are not multiples of 8, such as EPAR at 20.
constexpr std::uint64_t TITLE_BYTES = 80;
constexpr std::uint64_t NODE_BYTES = 36;     // X, Y, QL, BL, NOBU
constexpr std::uint64_t ELEMENT_BYTES = 28;  // IX(1..4), MAT, EPAR
constexpr std::uint64_t STEP_BYTES = 12;     // ISTEP, TIME
constexpr std::uint64_t NSTATE_BYTES = 20;   // KODE, H - TBEL, QCAL
constexpr std::uint64_t ESTATE_BYTES = 24;   // VX, VY, DSAT

// The file is little-endian whatever the host, so values are assembled byte by byte.
std::int32_t get_i32(const unsigned char* p) {
  // Each byte is widened to unsigned before the shift; shifted as an int, a top byte of 128 or
  // more would run into the sign bit.
  std::uint32_t u = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                    static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  return static_cast<std::int32_t>(u);
}

double get_f64(const unsigned char* p) {
  std::uint64_t u = 0;
  // Starts at the highest byte, p[7], which seven further shifts carry to the top of the word.
  for (int k = 7; k >= 0; --k) u = u << 8 | p[k];
  return std::bit_cast<double>(u);
}

std::string output_record(std::int64_t number, const char* record) {
  return "output " + std::to_string(number) + ", record " + record;
}

}  // namespace

ResultReader::ResultReader(const std::string& path) : path_(path) {
  std::error_code ec;
  // With an error code, status() does not throw. A missing file passes both type checks, so that
  // the failed open below reports the system's reason.
  const auto type = std::filesystem::status(path, ec).type();
  if (type == std::filesystem::file_type::directory) fail("is a directory, not a result file");
  // A device or a pipe has no size to check the records against (/dev/zero would pass for an
  // empty file), so only regular files are read.
  if (!ec && type != std::filesystem::file_type::regular && type != std::filesystem::file_type::not_found)
    fail("is not a regular file (a device, pipe or socket); a result file is a regular file");
  f_.reset(std::fopen(path.c_str(), "rb"));
  if (!f_) fail("cannot open the result file: " + std::string(std::strerror(errno)));
  if (std::fseek(f_.get(), 0, SEEK_END) != 0) fail("cannot read the result file (not a regular file?)");
  // The size bounds every later read: read_record and read_exact compare against it before they
  // touch the file.
  long end = std::ftell(f_.get());
  if (end < 0 || std::fseek(f_.get(), 0, SEEK_SET) != 0)
    fail("cannot read the result file (not a regular file?)");
  size_ = static_cast<std::uint64_t>(end);
  if (size_ == 0) fail("empty file: a result file starts with the mesh block");

  // A result file opens with the 80-character title; anything else is some other file.
  unsigned char head[4];
  if (size_ < 4) fail("not a result file: only " + std::to_string(size_) + " bytes long");
  if (std::fread(head, 1, 4, f_.get()) != 4) fail("cannot read the result file");
  std::int32_t first = get_i32(head);
  if (first != static_cast<std::int32_t>(TITLE_BYTES))
    fail("not a result file: its first record marker says " + std::to_string(first) +
         " bytes where a result file starts with an 80-byte title record");
  // The peek at the marker bypassed read_exact, so pos_ is still 0. Without the rewind,
  // read_record would take title text for the start marker.
  if (std::fseek(f_.get(), 0, SEEK_SET) != 0) fail("cannot read the result file");

  read_record(TITLE_BYTES, "record M1 (title)");
  mesh_.TITLE.assign(reinterpret_cast<const char*>(buffer_.data()), TITLE_BYTES);

  read_record(4, "record M2 (node count)");
  mesh_.NUMNP = get_i32(buffer_.data());
  // Must come before the cast to unsigned below, which would turn -1 into an enormous record size.
  // A count of 0 is accepted, and M3 must then be an empty record.
  if (mesh_.NUMNP < 0)
    fail("not a result file: record M2 gives a node count of " + std::to_string(mesh_.NUMNP));
  const std::int32_t NUMNP = mesh_.NUMNP;
  read_record(NODE_BYTES * static_cast<std::uint64_t>(NUMNP), "record M3 (nodes)");
  mesh_.X.assign(NUMNP);
  mesh_.Y.assign(NUMNP);
  mesh_.QL.assign(NUMNP);
  mesh_.BL.assign(NUMNP);
  mesh_.NOBU.assign(NUMNP);
  for (std::int32_t i = 1; i <= NUMNP; ++i) {
    // Node numbers start at 1, bytes at 0: node 3 begins at byte 2 x 36 = 72.
    const unsigned char* p = buffer_.data() + static_cast<std::size_t>(i - 1) * NODE_BYTES;
    mesh_.X(i) = get_f64(p);
    mesh_.Y(i) = get_f64(p + 8);
    mesh_.QL(i) = get_f64(p + 16);
    mesh_.BL(i) = get_f64(p + 24);
    mesh_.NOBU(i) = get_i32(p + 32);
  }

  read_record(4, "record M4 (element count)");
  mesh_.NUMEL = get_i32(buffer_.data());
  if (mesh_.NUMEL < 0)
    fail("not a result file: record M4 gives an element count of " + std::to_string(mesh_.NUMEL));
  const std::int32_t NUMEL = mesh_.NUMEL;
  read_record(ELEMENT_BYTES * static_cast<std::uint64_t>(NUMEL), "record M5 (elements)");
  mesh_.IX.assign(static_cast<std::size_t>(NUMEL), 4);
  mesh_.MAT.assign(NUMEL);
  mesh_.EPAR.assign(NUMEL);
  for (std::int32_t e = 1; e <= NUMEL; ++e) {
    const unsigned char* p = buffer_.data() + static_cast<std::size_t>(e - 1) * ELEMENT_BYTES;
    for (int k = 1; k <= 4; ++k) mesh_.IX(e, k) = get_i32(p + 4 * (k - 1));
    mesh_.MAT(e) = get_i32(p + 16);
    mesh_.EPAR(e) = get_f64(p + 20);
  }
}

// If S2 or S3 fails, the exception leaves `s` partly overwritten, while outputs_ still counts only
// complete triples.
bool ResultReader::next(ResultState& s) {
  const std::int64_t number = outputs_ + 1;
  // Only here may the file end cleanly. An end after S1 or S2 is reported as truncation, since
  // those later reads do not allow it.
  if (!read_record(STEP_BYTES, output_record(number, "S1 (step and time)"), true)) return false;
  s.number = number;
  s.ISTEP = get_i32(buffer_.data());
  s.TIME = get_f64(buffer_.data() + 4);

  const std::int32_t NUMNP = mesh_.NUMNP, NUMEL = mesh_.NUMEL;
  read_record(NSTATE_BYTES * static_cast<std::uint64_t>(NUMNP),
              output_record(number, "S2 (node state)") + " of step " + std::to_string(s.ISTEP));
  s.KODE.assign(NUMNP);
  s.HEAD.assign(NUMNP);
  s.QCAL.assign(NUMNP);
  for (std::int32_t i = 1; i <= NUMNP; ++i) {
    const unsigned char* p = buffer_.data() + static_cast<std::size_t>(i - 1) * NSTATE_BYTES;
    s.KODE(i) = get_i32(p);
    s.HEAD(i) = get_f64(p + 4);
    s.QCAL(i) = get_f64(p + 12);
  }

  read_record(ESTATE_BYTES * static_cast<std::uint64_t>(NUMEL),
              output_record(number, "S3 (element state)") + " of step " + std::to_string(s.ISTEP));
  s.VX.assign(NUMEL);
  s.VY.assign(NUMEL);
  s.DSAT.assign(NUMEL);
  for (std::int32_t e = 1; e <= NUMEL; ++e) {
    const unsigned char* p = buffer_.data() + static_cast<std::size_t>(e - 1) * ESTATE_BYTES;
    s.VX(e) = get_f64(p);
    s.VY(e) = get_f64(p + 8);
    s.DSAT(e) = get_f64(p + 16);
  }
  outputs_ = number;
  return true;
}

// Joins subrecords until a head that is not negative closes the record. For 100 expected bytes
// split as 60 and 40, the markers are -60, 60, then 40, -40: the first pass leaves total at 60 and
// loops, the second reaches 100 and returns.
bool ResultReader::read_record(std::uint64_t expected, const std::string& what, bool eof_allowed) {
  if (eof_allowed && pos_ == size_) return false;
  std::uint64_t total = 0;
  bool first = true;
  for (;;) {
    const std::uint64_t at = pos_;
    unsigned char marker[4];
    read_exact(marker, 4, what);
    const std::int32_t head = get_i32(marker);
    // Widened to 64 bits before the negation, because the most negative int32 has no positive
    // counterpart in 32 bits.
    const std::uint64_t len =
        head < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(head)) : static_cast<std::uint64_t>(head);
    // The length is checked before anything is allocated, so a foreign file cannot ask for
    // gigabytes.
    if (total + len > expected || (head >= 0 && total + len != expected))
      fail(what + " at byte " + std::to_string(at) + " holds " + std::to_string(total + len) +
           (head < 0 ? " or more" : "") + " bytes where " + std::to_string(expected) +
           " were expected: not a result file, or a damaged one");
    // The extra 4 bytes are the end marker. pos_ never exceeds size_, so the unsigned difference
    // cannot wrap.
    if (len + 4 > size_ - pos_)
      fail("truncated in " + what + ": the record needs " + std::to_string(len) +
           " bytes but the file ends " + std::to_string(size_ - pos_) + " bytes after its start marker");
    // Resizing keeps the subrecords already read but may move the buffer, so its address is taken
    // afresh on the next line.
    buffer_.resize(static_cast<std::size_t>(total + len));
    read_exact(buffer_.data() + total, len, what);
    read_exact(marker, 4, what);
    const std::int32_t tail = get_i32(marker);
    // The sign of the tail tells whether a subrecord precedes this one, independently of the
    // head's sign, which tells whether one follows.
    const std::int64_t tail_expected = first ? static_cast<std::int64_t>(len) : -static_cast<std::int64_t>(len);
    if (tail != tail_expected)
      fail(what + " at byte " + std::to_string(at) + " is damaged: its end marker says " +
           std::to_string(tail) + " where its start marker says " + std::to_string(head));
    total += len;
    first = false;
    if (head >= 0) return true;
  }
}

// pos_ advances only after a full read and so stays in step with the file. A length of 0, as in an
// empty node record, skips fread, since the buffer may then have no storage to point to.
void ResultReader::read_exact(void* dst, std::uint64_t n, const std::string& what) {
  if (n > size_ - pos_)
    fail("truncated in " + what + ": the file ends at byte " + std::to_string(size_));
  if (n > 0 && std::fread(dst, 1, static_cast<std::size_t>(n), f_.get()) != n)
    fail("cannot read " + what + ": " + std::string(std::strerror(errno)));
  pos_ += n;
}

void ResultReader::fail(const std::string& message) const {
  throw base::FatalIoError(path_ + ": " + message);
}

}  // namespace keldron::output
