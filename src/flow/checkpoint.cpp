/*
 * Saves the state of a run to a single file and brings a later run back to that state. Writing
 * packs scalars, output lengths and state arrays into tagged sections, sends them through a
 * checksumming sink to a temporary file, and renames it over the previous checkpoint. Resuming
 * takes two steps around the reading of the model: load_checkpoint validates the bytes and
 * compares the inputs and solver, then restore_checkpoint fills the run and reconnects its
 * outputs. The bytes wait in run.ckpt.image between the two, and the hashes of the input files
 * must be in run.ckpt before loading. Writer and reader share the lists of fields and arrays, so
 * their order is the file format.
 */
#include "flow/checkpoint.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/errors.hpp"
#include "matrix/solver.hpp"

namespace keldron::flow {

namespace {

// ---- hash ------------------------------------------------------------------------------------

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ull, P2 = 0xC2B2AE3D27D4EB4Full, P3 = 0x165667B19E3779F9ull,
                        P4 = 0x85EBCA77C2B2AE63ull, P5 = 0x27D4EB2F165667C5ull;

// r must lie between 1 and 63: with 0 the right shift would be by 64 bits, which C++ leaves
// undefined.
constexpr std::uint64_t rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
// Copied with memcpy because p may have any alignment. The value follows the byte order of the
// machine, and so do the hashes built on it.
inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// The arithmetic relies on unsigned 64-bit overflow wrapping around.
inline std::uint64_t round64(std::uint64_t acc, std::uint64_t in) { return rotl(acc + in * P2, 31) * P1; }
inline std::uint64_t merge64(std::uint64_t acc, std::uint64_t v) { return (acc ^ round64(0, v)) * P1 + P4; }

// ---- layout of the file ----------------------------------------------------------------------

constexpr char MAGIC[8] = {'K', 'E', 'L', 'D', 'C', 'K', 'P', 'T'};
// 80 is the sum of what pack_header writes: 8 bytes of MAGIC, two 4-byte values, five 8-byte
// values and six 4-byte values (8 + 8 + 40 + 24). A section head is tag (4), item size (4) and
// byte count (8); the trailer is the 8-byte checksum.
constexpr std::size_t HEADER_BYTES = 80, SECTION_HEAD_BYTES = 16, TRAILER_BYTES = 8;

// Never written as a whole struct: the fields go out and come back one at a time, so padding in
// memory does not matter. A new field changes HEADER_BYTES as well as the three places that list
// the fields.
struct Header {
  std::uint32_t version = CHECKPOINT_VERSION, sections = 0;
  std::uint64_t file_length = 0;
  std::uint64_t data_hash = 0;
  std::int64_t data_length = 0;
  std::uint64_t list_hash = 0;
  std::int64_t list_length = 0;
  std::int32_t NUMNP = 0, NUMEL = 0, NWK = 0, ISAVE = 0, ISTEP = 0, reserved = 0;
};

// Appends plain values to a byte buffer; the reader takes them back in the same order.
class Packer {
 public:
  // Stores the object's bytes as they lie in memory, so T must be trivially copyable, and its
  // exact type decides how many bytes the reader has to take. Strings need text() instead, since
  // copying the object would store its pointer.
  template <class T>
  void operator()(const T& v) {
    const auto* p = reinterpret_cast<const std::byte*>(&v);
    bytes.insert(bytes.end(), p, p + sizeof(T));
  }
  // A 4-byte length, then the characters without a terminator: "ab" takes 6 bytes.
  void text(const std::string& s) {
    (*this)(static_cast<std::int32_t>(s.size()));
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    bytes.insert(bytes.end(), p, p + s.size());
  }
  std::vector<std::byte> bytes;
};

// Walks over bytes it does not own; the buffer must outlive it and any pointer got from take().
// pos_ never passes n_, because each step asks need() before it moves.
class Unpacker {
 public:
  Unpacker(const std::byte* p, std::size_t n, std::string file) : p_(p), n_(n), file_(std::move(file)) {}
  template <class T>
  void operator()(T& v) {
    need(sizeof(T));
    std::memcpy(&v, p_ + pos_, sizeof(T));
    pos_ += sizeof(T);
  }
  void text(std::string& s) {
    std::int32_t len = 0;
    (*this)(len);
    // Tested before the conversion to size_t, which would turn -1 into an enormous length.
    if (len < 0) damaged("a negative text length");
    need(static_cast<std::size_t>(len));
    s.assign(reinterpret_cast<const char*>(p_ + pos_), static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
  }
  // Hands out a pointer into the buffer without copying, which lets restore_checkpoint copy large
  // arrays straight to their place. Called for its side effect alone, it skips n bytes.
  const std::byte* take(std::size_t n) {
    need(n);
    const std::byte* q = p_ + pos_;
    pos_ += n;
    return q;
  }
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return n_ - pos_; }
  // Public and const so that code which walks the image itself, such as checksum(), reports damage
  // in the same words and with the same file name.
  [[noreturn]] void damaged(const std::string& what) const {
    throw base::FatalIoError(file_ + ": checkpoint damaged (" + what + "); the run cannot be resumed from it");
  }

 private:
  void need(std::size_t k) const {
    // Written as a subtraction because pos_ + k could wrap around for a huge k, while n_ - pos_
    // cannot as long as pos_ <= n_.
    if (k > n_ - pos_) damaged("it ends inside a section");
  }
  const std::byte* p_;
  std::size_t n_, pos_ = 0;
  std::string file_;
};

// load_checkpoint and restore_checkpoint each read these fields back in this order; all three must
// change together.
void pack_header(Packer& p, const Header& h) {
  for (char c : MAGIC) p(c);
  p(h.version), p(h.sections), p(h.file_length), p(h.data_hash), p(h.data_length), p(h.list_hash), p(h.list_length);
  p(h.NUMNP), p(h.NUMEL), p(h.NWK), p(h.ISAVE), p(h.ISTEP), p(h.reserved);
}

// ---- what the checkpoint holds -----------------------------------------------------------------

// Every control value, in one list for writing and reading (TITLE apart).
template <class C, class F>
void control_fields(C& c, F& f) {
  // Order and types here are the file format. Adding, moving or retyping a field shifts what
  // follows, and the checksum of an older file would still match, so such a change needs a new
  // CHECKPOINT_VERSION.
  f(c.NUMNP), f(c.NUMEL), f(c.MAXIT), f(c.IMPLIC), f(c.NUMMAT), f(c.NMAT1), f(c.LD), f(c.MAXREC), f(c.IVELO);
  f(c.IMESH), f(c.TBEL), f(c.IFILE9), f(c.NPRINT), f(c.ISAVE), f(c.IPOLAR), f(c.NGROUP), f(c.IVELD), f(c.RELAX);
  f(c.IDBASE), f(c.IVHEAD), f(c.NVN), f(c.NFP), f(c.IINF), f(c.IPROB), f(c.IAQF), f(c.NT), f(c.NTP), f(c.IFREEN);
  f(c.IFREEE), f(c.IVQ), f(c.NDQ), f(c.NQP), f(c.NIF), f(c.NIP), f(c.DT0), f(c.DTMAX), f(c.TMULT), f(c.TEND);
  f(c.ERRMIN), f(c.RINF0), f(c.SOLTOL), f(c.NNSV), f(c.NWKSV);
}

template <class S, class F>
void run_state_fields(S& s, F& f) {
  // start_cpu is left out on purpose of the list: it is relative to one process, so the processor
  // time used is stored instead and start_cpu is worked out again on resuming.
  f(s.node_errors), f(s.TIME), f(s.DT), f(s.DTOLD), f(s.ISTEP), f(s.ITER), f(s.IFINAL), f(s.RECUL), f(s.IPRT);
}

template <class G, class F>
void group_fields(G& g, F& f) {
  f(g.NGRN1), f(g.NGRN2), f(g.NGREL), f(g.MGSAV), f(g.GTRANS), f(g.GSTOR);
}

// One entry of the outputs section as read back. The integer widths must match the casts in
// write_checkpoint, 4 + 4 + 8 bytes before the name.
struct RecordedOutput {
  std::int32_t unit = 0, binary = 0;
  std::int64_t length = 0;
  std::string name;
};

// ---- writing -----------------------------------------------------------------------------------

class FileSink {
 public:
  // The temporary file is made new, never opened through what stands under its name (a link there
  // would send the checkpoint elsewhere). What does stand there is a temporary file a stopped run
  // left, or a link or file put there: the folder's lock keeps every other run of the folder away,
  // so it is no one's, and is removed (a link itself, not what it points at); were it kept, no
  // checkpoint could ever be written again.
  explicit FileSink(std::string path) : path_(std::move(path)) {
    // A missing file is the normal case. For a directory, unlink gives EISDIR or EPERM; that is
    // passed on to the exclusive open below, which then fails and names the reason.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) fail();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) fail();
  }
  // Closes the descriptor when an exception cut the writing short. The temporary file then stays
  // behind, and the next FileSink for the same path removes it.
  ~FileSink() {
    if (fd_ >= 0) ::close(fd_);
  }
  void put(const void* data, std::size_t n) {
    // The sum so far is the seed for the next piece, so the result depends on where the pieces are
    // divided: splitting one put into two gives another checksum, and checksum() would no longer
    // agree.
    sum_ = hash64(data, n, sum_);
    raw(data, n);
    length_ += n;
  }
  // Head and data are two separate puts, and an empty array still makes its second put. That put
  // changes the sum although it adds no bytes, and checksum() hashes the empty piece likewise.
  void section(std::uint32_t tag, std::uint32_t item, const void* data, std::size_t n) {
    Packer p;
    p(tag), p(item), p(static_cast<std::uint64_t>(n));
    put(p.bytes.data(), p.bytes.size());
    put(data, n);
  }
  // The sum goes through raw(), so it enters neither itself nor length(). The fsync comes before
  // the caller's rename, so that the final name does not come to stand for bytes not yet on the
  // disk.
  void finish() {
    const std::uint64_t sum = sum_;
    raw(&sum, sizeof sum);
    if (::fsync(fd_) != 0) fail();
    if (::close(fd_) != 0) {
      // Cleared before the throw, or the destructor would close the same descriptor number a
      // second time.
      fd_ = -1;
      fail();
    }
    fd_ = -1;
  }
  std::uint64_t length() const { return length_; }

 private:
  // write may take fewer bytes than asked, or be interrupted by a signal before taking any; the
  // loop goes on from the first byte not yet taken.
  void raw(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t k = base::write_counted(fd_, p, n);
      if (k < 0) {
        if (errno == EINTR) continue;
        fail();
      }
      p += k;
      n -= static_cast<std::size_t>(k);
    }
  }
  [[noreturn]] void fail() {
    throw base::FatalIoError(path_ + ": cannot write the checkpoint: " + std::strerror(errno));
  }
  std::string path_;
  int fd_ = -1;
  std::uint64_t sum_ = 0, length_ = 0;
};

// "out/a.ckpt" gives "out", "a.ckpt" gives "." and "/a.ckpt" gives "/", where cutting at the slash
// would leave an empty name.
std::string directory_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Hash and length of a whole file, read in pieces.
void fingerprint(const std::string& path, std::uint64_t& hash, std::int64_t& length) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw base::FatalIoError("cannot open " + path + ": " + std::strerror(errno));
  // The size of the buffer is part of the result: pieces are chained, so a file of 2.5 MiB is
  // hashed in three links. Another size would make longer data files look changed to existing
  // checkpoints. An empty file gives hash 0 and length 0.
  std::vector<unsigned char> buf(1 << 20);
  hash = 0;
  length = 0;
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    hash = hash64(buf.data(), n, hash);
    length += static_cast<std::int64_t>(n);
  }
  // The error flag has to be read before fclose ends the stream. Without it a failed read would
  // pass for the end of the file.
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) throw base::FatalIoError("cannot read " + path);
}

// The checksum chains the hashes of the pieces in the order they were written: the header, then
// each section's head and its bytes (FileSink::put).
std::uint64_t checksum(const std::vector<std::byte>& image, const Unpacker& report) {
  // The image must hold at least a header and a trailer, which load_checkpoint tests first; on a
  // shorter one this subtraction would wrap.
  const std::size_t end = image.size() - TRAILER_BYTES;
  std::uint64_t sum = hash64(image.data(), HEADER_BYTES, 0);
  std::size_t pos = HEADER_BYTES;
  while (pos < end) {
    if (end - pos < SECTION_HEAD_BYTES) report.damaged("it ends inside a section head");
    std::uint64_t n = 0;
    // The byte count lies 8 bytes into the head, after the 4-byte tag and the 4-byte item size.
    std::memcpy(&n, image.data() + pos + 8, sizeof n);
    sum = hash64(image.data() + pos, SECTION_HEAD_BYTES, sum);
    pos += SECTION_HEAD_BYTES;
    // Compared with the room left, since pos + n could wrap for a damaged count. This also keeps
    // pos from passing end, so the loop stops exactly there.
    if (n > end - pos) report.damaged("a section runs past the end");
    sum = hash64(image.data() + pos, static_cast<std::size_t>(n), sum);
    pos += static_cast<std::size_t>(n);
  }
  return sum;
}

}  // namespace

// Follows the scheme of XXH64, except that a rest of 4 to 7 bytes is taken byte by byte. For such
// lengths the value differs from that of an xxHash library, so putting one in its place would make
// existing checkpoints unreadable. The seed carries the hash of the preceding piece.
std::uint64_t hash64(const void* data, std::size_t n, std::uint64_t seed) {
  const auto* p = static_cast<const unsigned char*>(data);
  const unsigned char* const end = p + n;
  std::uint64_t h;
  if (n >= 32) {
    std::uint64_t v1 = seed + P1 + P2, v2 = seed + P2, v3 = seed, v4 = seed - P1;
    // Formed only for 32 bytes or more, as it would otherwise point before the buffer. With n = 45
    // one block is taken (the next start, 32, is past the limit of 13), leaving 13 bytes: one step
    // of 8 and five single bytes.
    const unsigned char* const limit = end - 32;
    do {
      v1 = round64(v1, load64(p));
      v2 = round64(v2, load64(p + 8));
      v3 = round64(v3, load64(p + 16));
      v4 = round64(v4, load64(p + 24));
      p += 32;
    } while (p <= limit);
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    h = merge64(h, v1), h = merge64(h, v2), h = merge64(h, v3), h = merge64(h, v4);
  } else {
    h = seed + P5;
  }
  h += static_cast<std::uint64_t>(n);
  for (; p + 8 <= end; p += 8) h = rotl(h ^ round64(0, load64(p)), 27) * P1 + P4;
  for (; p < end; ++p) h = rotl(h ^ (*p * P5), 11) * P1;
  // Shifts and multiplications in turn spread each input bit over the whole word.
  h ^= h >> 33, h *= P2, h ^= h >> 29, h *= P3, h ^= h >> 32;
  return h;
}

// The name depends on print_name alone, so a resuming run finds the checkpoint only under the same
// print name.
std::string checkpoint_path(const base::Run& run) { return run.print_name + ".ckpt"; }

// Has to run before load_checkpoint, which compares these values, and before write_checkpoint,
// which stores them. Without an option its hash and length stay untouched; restore_checkpoint
// reads a negative length as "option not given".
void fingerprint_inputs(base::Run& run) {
  fingerprint(run.data_name, run.ckpt.data_hash, run.ckpt.data_length);
  fingerprint("WORK.LST", run.ckpt.list_hash, run.ckpt.list_length);
  if (run.opt.leakage_file) fingerprint(*run.opt.leakage_file, run.ckpt.leakage_hash, run.ckpt.leakage_length);
  if (run.opt.groups_file) fingerprint(*run.opt.groups_file, run.ckpt.groups_hash, run.ckpt.groups_length);
}

void write_checkpoint(base::Run& run) {
  // The temporary name lies in the same directory, because rename cannot move a file to another
  // file system.
  const std::string path = checkpoint_path(run), temp = path + ".tmp";
  base::Units& u = run.units;

  // The lengths recorded must be on the disk before the checkpoint that names them.
  Packer outputs;
  std::int32_t count = 0;
  // Counted beforehand, since the reader needs the number of entries before the entries. The loop
  // below must skip exactly the outputs that are not counted here.
  for (const CheckpointedOutput& o : CHECKPOINTED_OUTPUTS) count += o.binary ? u.has_binary(o.unit) : u.has_out(o.unit);
  outputs(count);
  for (const CheckpointedOutput& o : CHECKPOINTED_OUTPUTS) {
    std::int64_t length = 0;
    std::string name;
    if (o.binary) {
      // Asked before binary(), which would connect unit 55 to its default file on first use; out()
      // does the same for unit 56.
      if (!u.has_binary(o.unit)) continue;
      base::BinaryFile& f = u.binary(o.unit);
      f.sync();
      length = f.position();
      name = f.name();
    } else {
      if (!u.has_out(o.unit)) continue;
      base::TextOut& f = u.out(o.unit);
      f.sync();
      length = f.position();
      name = f.name();
    }
    // position() gives -1 for an output that cannot tell its length, and a resumed run would not
    // know where to cut it.
    if (length < 0) throw base::FatalIoError(name + ": the length of this output cannot be told; no checkpoint");
    outputs(static_cast<std::int32_t>(o.unit)), outputs(static_cast<std::int32_t>(o.binary)), outputs(length);
    outputs.text(name);
  }

  Packer scalars;
  // Must stay the first value of this section: load_checkpoint reads it there on its own, before
  // there is a model to restore.
  scalars.text(matrix::solver_identity(run.opt.solver, run.opt.checkpoint_every));
  scalars.text(run.ctl.TITLE);
  control_fields(run.ctl, scalars);
  run_state_fields(run.st, scalars);
  group_fields(run.g, scalars);
  // Records read ahead but not yet handed out are not counted, so this is the place the run itself
  // has reached in its input.
  scalars(static_cast<std::int64_t>(u.in(base::Units::INPUT).record_number()));
  scalars(base::cpu_seconds() - run.st.start_cpu);
  scalars(run.ckpt.leakage_hash), scalars(run.ckpt.leakage_length);
  scalars(run.ckpt.groups_hash), scalars(run.ckpt.groups_length);

  Header h;
  h.data_hash = run.ckpt.data_hash, h.data_length = run.ckpt.data_length;
  h.list_hash = run.ckpt.list_hash, h.list_length = run.ckpt.list_length;
  h.NUMNP = run.ctl.NUMNP, h.NUMEL = run.ctl.NUMEL, h.NWK = run.m.NWK, h.ISAVE = run.ctl.ISAVE, h.ISTEP = run.st.ISTEP;
  // The total is worked out before anything is written, because it stands in the header, which
  // goes out first. The fixed parts come to 80 + 2 * 16 + 8 = 120 bytes; each state array adds its
  // head and its data.
  std::uint64_t length = HEADER_BYTES + 2 * SECTION_HEAD_BYTES + scalars.bytes.size() + outputs.bytes.size() + TRAILER_BYTES;
  h.sections = 2;
  state_arrays(run.m, [&](const auto& v) {
    ++h.sections;
    length += SECTION_HEAD_BYTES + v.size() * sizeof(v[0]);
  });
  h.file_length = length;

  {
    FileSink out(temp);
    Packer head;
    pack_header(head, h);
    out.put(head.bytes.data(), head.bytes.size());
    out.section(1, 1, scalars.bytes.data(), scalars.bytes.size());
    out.section(2, 1, outputs.bytes.data(), outputs.bytes.size());
    // Tags 1 and 2 are taken by the scalars and the outputs; the arrays are numbered from 3 in the
    // order state_arrays visits them, and restore_checkpoint counts the same way.
    std::uint32_t tag = 3;
    state_arrays(run.m, [&](const auto& v) {
      out.section(tag++, static_cast<std::uint32_t>(sizeof(v[0])), v.data(), v.size() * sizeof(v[0]));
    });
    // The header with its length is already in the temporary file. Throwing here skips the rename,
    // so the previous checkpoint stays in place.
    if (out.length() + TRAILER_BYTES != h.file_length) throw std::logic_error("checkpoint: length miscounted");
    out.finish();
  }
  // rename replaces the old file in one step: whoever opens the name finds either the old
  // checkpoint or the new one, not a part of one.
  if (std::rename(temp.c_str(), path.c_str()) != 0)
    throw base::FatalIoError(path + ": cannot replace the checkpoint: " + std::strerror(errno));
  // The rename itself must survive a power cut: the directory entry is synced as well.
  const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  // Set after the rename, so a failure up to there leaves the marks of the checkpoint before.
  run.ckpt.current = true;
  run.ckpt.step = run.st.ISTEP;
  run.ckpt.time = run.st.TIME;
}

// Makes the checks that need no model and changes none of the run's physical state; the bytes stay
// in run.ckpt.image for restore_checkpoint.
void load_checkpoint(base::Run& run) {
  const std::string path = checkpoint_path(run);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    throw base::FatalIoError("cannot resume: no checkpoint " + path + " (" + std::strerror(errno) +
                             "); a run writes one with --checkpoint");
  // A folder or a device under the checkpoint's name has no length to read it by.
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(f);
    throw base::FatalIoError("cannot resume: " + path + " is not a regular file; a checkpoint is the file a run "
                             "with --checkpoint wrote");
  }
  std::vector<std::byte>& image = run.ckpt.image;
  image.clear();
  // If the length cannot be found the image stays empty, and the size test below refuses it.
  if (::fseeko(f, 0, SEEK_END) == 0) {
    const off_t size = ::ftello(f);
    if (size > 0) image.resize(static_cast<std::size_t>(size));
    std::rewind(f);
  }
  const std::size_t got = image.empty() ? 0 : std::fread(image.data(), 1, image.size(), f);
  std::fclose(f);
  if (got != image.size()) throw base::FatalIoError("cannot read the checkpoint " + path);

  Unpacker r(image.data(), image.size(), path);
  // At least 80 + 8 = 88 bytes. This must come before the comparison with MAGIC and before
  // checksum(), which both count on those bytes.
  if (image.size() < HEADER_BYTES + TRAILER_BYTES) r.damaged("shorter than its header");
  if (std::memcmp(image.data(), MAGIC, sizeof MAGIC) != 0) r.damaged("not a keldron checkpoint");
  Header h;
  r.take(sizeof MAGIC);
  r(h.version), r(h.sections), r(h.file_length);
  // Tested ahead of length and checksum, so a file of another version is reported as such and not
  // as damaged.
  if (h.version != CHECKPOINT_VERSION)
    throw base::FatalIoError(path + ": checkpoint of version " + std::to_string(h.version) + "; this keldron reads version " +
                             std::to_string(CHECKPOINT_VERSION));
  if (h.file_length != image.size())
    r.damaged("it holds " + std::to_string(image.size()) + " bytes, its header says " + std::to_string(h.file_length));
  std::uint64_t stored = 0;
  std::memcpy(&stored, image.data() + image.size() - TRAILER_BYTES, sizeof stored);
  // Covers the whole file but its last 8 bytes, so the fields read from here on are not results of
  // a torn or altered file.
  if (checksum(image, r) != stored) r.damaged("checksum mismatch");
  r(h.data_hash), r(h.data_length), r(h.list_hash), r(h.list_length);
  if (h.data_hash != run.ckpt.data_hash || h.data_length != run.ckpt.data_length)
    throw base::FatalIoError("cannot resume from " + path + ": the data file " + run.data_name +
                             " is not the one the checkpointed run read (it was changed)");
  if (h.list_hash != run.ckpt.list_hash || h.list_length != run.ckpt.list_length)
    throw base::FatalIoError("cannot resume from " + path +
                             ": WORK.LST is not the one the checkpointed run read (it was changed)");
  // The solves go on only as the checkpointed run's would with the same solver and options.
  Unpacker first(image.data() + HEADER_BYTES, image.size() - HEADER_BYTES - TRAILER_BYTES, path);
  // Steps over the head of section 1, whose data begins with the solver's identity.
  first.take(SECTION_HEAD_BYTES);
  std::string recorded;
  first.text(recorded);
  const std::string now = matrix::solver_identity(run.opt.solver, run.opt.checkpoint_every);
  if (recorded != now)
    throw base::FatalIoError("cannot resume from " + path + ": the checkpointed run solved with " + recorded +
                             ", this one with " + now + "; resume it with the same --solver, process count, " +
                             "PETSC_OPTIONS and --checkpoint-every");
  run.ckpt.current = true;
}

// Lets a resuming run read its input again without touching its real output files;
// restore_checkpoint undoes this.
void silence_outputs(base::Run& run) {
  base::Units& u = run.units;
  for (const CheckpointedOutput& o : CHECKPOINTED_OUTPUTS) {
    // Outputs of options not given stay unattached, so has_out answers for them as it does in a
    // run that never had them.
    if (!run.opt.budget && (o.unit == base::Units::BUDGET || o.unit == base::Units::ZONE_BUDGET)) continue;
    if (!run.opt.leakage_file && o.unit == base::Units::LEAKAGE) continue;
    if (!run.opt.groups_file && o.unit == base::Units::GROUP_BUDGET) continue;
    if (o.binary)
      u.attach_binary(o.unit, base::BinaryFile::discard("unit " + std::to_string(o.unit)));
    else
      u.attach_out(o.unit, base::TextOut::discard("unit " + std::to_string(o.unit)));
  }
  run.ckpt.console = u.replace_console_out(base::TextOut::discard("console"));
}

// Needs the image left by load_checkpoint and a model already read, since the arrays must have
// their final sizes before the bytes are copied in.
void restore_checkpoint(base::Run& run) {
  const std::string path = checkpoint_path(run);
  std::vector<std::byte>& image = run.ckpt.image;
  // The trailer is left out of the range, so nothing remains in r once the last section is taken.
  Unpacker r(image.data(), image.size() - TRAILER_BYTES, path);
  Header h;
  r.take(sizeof MAGIC);
  r(h.version), r(h.sections), r(h.file_length), r(h.data_hash), r(h.data_length), r(h.list_hash), r(h.list_length);
  r(h.NUMNP), r(h.NUMEL), r(h.NWK), r(h.ISAVE), r(h.ISTEP), r(h.reserved);
  // Compared before control_fields below overwrites run.ctl; afterwards the control values would
  // be compared with themselves.
  if (h.NUMNP != run.ctl.NUMNP || h.NUMEL != run.ctl.NUMEL || h.NWK != run.m.NWK || h.ISAVE != run.ctl.ISAVE)
    r.damaged("its sizes are not those of the model read");

  // Takes the next section in file order and returns its data and length. The count is compared
  // while still 64 bits wide, before the cast to size_t.
  auto section = [&](std::uint32_t tag, std::uint32_t item) {
    std::uint32_t t = 0, i = 0;
    std::uint64_t n = 0;
    r(t), r(i), r(n);
    if (t != tag || i != item) r.damaged("section " + std::to_string(tag) + " expected, " + std::to_string(t) + " found");
    if (n > r.left()) r.damaged("section " + std::to_string(tag) + " runs past the end");
    return std::pair{r.take(static_cast<std::size_t>(n)), static_cast<std::size_t>(n)};
  };

  auto [sp, sn] = section(1, 1);
  Unpacker s(sp, sn, path);
  std::string solver;
  // Read only to move past it; load_checkpoint has already compared it.
  s.text(solver);
  s.text(run.ctl.TITLE);
  control_fields(run.ctl, s);
  run_state_fields(run.st, s);
  group_fields(run.g, s);
  std::int64_t record = 0;
  double used = 0.0;
  s(record), s(used);
  // The files beside the data file must be those the checkpointed run read, or none as then.
  auto same_file = [&](const char* option, const std::optional<std::string>& given, std::uint64_t hash,
                       std::int64_t length) {
    // Each call takes the next hash and length from s, so the calls below must keep the order in
    // which write_checkpoint packed them, leakage before groups. A recorded length of -1 with no
    // option given passes all three tests.
    std::uint64_t was_hash = 0;
    std::int64_t was_length = -1;
    s(was_hash), s(was_length);
    if (was_length < 0 && given)
      throw base::FatalIoError("cannot resume from " + path + ": the checkpointed run was not started with " + option +
                               "; resume it without " + option);
    if (was_length >= 0 && !given)
      throw base::FatalIoError("cannot resume from " + path + ": the checkpointed run was started with " + option +
                               "; resume it with the same " + option + " FILE");
    if (given && (was_hash != hash || was_length != length))
      throw base::FatalIoError("cannot resume from " + path + ": " + *given + " (" + option +
                               ") is not the file the checkpointed run read (it was changed)");
  };
  same_file("--leakage", run.opt.leakage_file, run.ckpt.leakage_hash, run.ckpt.leakage_length);
  same_file("--groups", run.opt.groups_file, run.ckpt.groups_hash, run.ckpt.groups_length);

  auto [op, on] = section(2, 1);
  Unpacker o(op, on, path);
  std::int32_t count = 0;
  o(count);
  std::vector<RecordedOutput> recorded(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (RecordedOutput& ro : recorded) {
    o(ro.unit), o(ro.binary), o(ro.length);
    o.text(ro.name);
  }

  std::uint32_t tag = 3;
  state_arrays(run.m, [&](auto& v) {
    using T = std::remove_reference_t<decltype(v[0])>;
    auto [p, n] = section(tag++, static_cast<std::uint32_t>(sizeof(T)));
    // The array keeps the size the model gave it; a section of another length would overrun it or
    // leave its end unset.
    if (n != v.size() * sizeof(T)) r.damaged("an array of another length than the model's");
    if (n > 0) std::memcpy(v.data(), p, n);
  });
  if (r.left() != 0) r.damaged("bytes after the last section");

  // Every output is checked before any is cut: a refusal leaves them all as they are.
  for (const RecordedOutput& ro : recorded) {
    struct stat st {};
    if (::stat(ro.name.c_str(), &st) != 0)
      throw base::FatalIoError("cannot continue " + ro.name + ": " + std::strerror(errno));
    // A longer file is expected, as the run may have written on after the checkpoint. With 5000
    // bytes recorded, a file of 7200 is cut back to 5000 and one of 4000 is refused.
    if (st.st_size < ro.length)
      throw base::FatalIoError("cannot continue " + ro.name + ": it holds " + std::to_string(st.st_size) +
                               " bytes, the checkpoint recorded " + std::to_string(ro.length) +
                               "; the file was changed after the checkpoint");
  }

  // A budget can only be continued by a run that writes it, and only if the checkpointed run did.
  const bool budget_recorded = std::any_of(recorded.begin(), recorded.end(),
                                           [](const RecordedOutput& ro) { return ro.unit == base::Units::BUDGET; });
  if (budget_recorded != run.opt.budget)
    throw base::FatalIoError("cannot resume from " + path + ": the checkpointed run was " +
                             (budget_recorded ? "" : "not ") + "started with --budget; resume it " +
                             (budget_recorded ? "with" : "without") + " --budget");

  // The outputs go back to their files, cut to the lengths of the checkpoint.
  base::Units& u = run.units;
  // Removes the discarding outputs first, also for units the checkpoint does not list; those
  // connect or are attached anew when used.
  for (const CheckpointedOutput& c : CHECKPOINTED_OUTPUTS) {
    if (c.binary) {
      if (u.has_binary(c.unit)) u.detach_binary(c.unit);
    } else if (u.has_out(c.unit)) {
      u.detach_out(c.unit);
    }
  }
  for (const RecordedOutput& ro : recorded) {
    if (ro.binary)
      u.attach_binary(ro.unit, base::BinaryFile::continue_at(ro.name, ro.length));
    else
      u.attach_out(ro.unit, base::TextOut::continue_file(ro.name, ro.length));
  }
  if (run.ckpt.console) u.replace_console_out(std::move(run.ckpt.console));

  // The data file is read on only where the run would read it: the new boundary condition group.
  base::TextIn& in = u.in(base::Units::INPUT);
  if (in.record_number() > record) r.damaged("the data file was read further than the checkpoint says");
  std::string skip;
  // Records up to the checkpoint are dropped: with 120 recorded and 90 read so far, 30 are skipped
  // and the next one handed out is number 121.
  while (in.record_number() < record)
    if (!in.next(skip)) throw base::FatalIoError(run.data_name + ": ends before the record the checkpoint was taken at");

  // Makes the time used run on across processes: with 40 s used before and 3 s in this process,
  // start_cpu becomes -37, and the difference starts at 40.
  run.st.start_cpu = base::cpu_seconds() - used;
  run.ckpt.step = run.st.ISTEP;
  run.ckpt.time = run.st.TIME;
  image.clear();
  // clear() keeps the memory reserved; this asks for its release, as the image is as large as the
  // whole checkpoint.
  image.shrink_to_fit();
}

}  // namespace keldron::flow
