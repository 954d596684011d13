#include "base/units.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <stdlib.h>

#include "base/errors.hpp"

namespace keldron::base {
namespace {

namespace fs = std::filesystem;

fs::path temp_dir() {
  std::string t = (fs::temp_directory_path() / "keldron-units-XXXXXX").string();
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hex(const std::string& s) {
  std::string h;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x ", c);
    h += b;
  }
  if (!h.empty()) h.pop_back();
  return h;
}

TEST(UnitsTextIn, RecordsEndAtLfCrLfOrLoneCr) {
  auto in = TextIn::from_string("case.dat", "one\r\ntwo\rthree\n\nlast");
  std::vector<std::string> got;
  std::string r;
  while (in->next(r)) got.push_back(r);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "", "last"}));
  EXPECT_EQ(in->record_number(), 5);
}

// Records read ahead are handed out again in order, and are counted only when handed out: every
// reader and every message sees the file as if nothing had been read ahead.
TEST(UnitsTextIn, RecordsReadAheadComeBackInOrderAndCountedOnce) {
  auto in = TextIn::from_string("case.dat", "one\r\ntwo\nthree\rfour");
  std::string r;
  ASSERT_TRUE(in->next(r));
  EXPECT_EQ(in->read_ahead(2), 2u);
  EXPECT_EQ(in->record_number(), 1);
  EXPECT_EQ(in->waiting_record(0), "two");
  ASSERT_TRUE(in->next(r));
  EXPECT_EQ(r, "two");
  EXPECT_EQ(in->record_number(), 2);
  // Asked for more than the file holds: up to its end, the record already waiting counted in.
  EXPECT_EQ(in->read_ahead(10), 2u);
  EXPECT_EQ(in->waiting_record(1), "four");
  EXPECT_EQ(in->record_number(), 2);
  std::vector<std::string> rest;
  while (in->next(r)) rest.push_back(r);
  EXPECT_EQ(rest, (std::vector<std::string>{"three", "four"}));
  EXPECT_EQ(in->record_number(), 4);
  EXPECT_EQ(in->read_ahead(3), 0u);
  EXPECT_FALSE(in->next(r));
  EXPECT_EQ(in->record_number(), 4);
  // The console never reads ahead: a record typed there answers a prompt not yet shown.
  EXPECT_EQ(TextIn::from_stdin()->read_ahead(3), 0u);
}

// The records after those read ahead may be read on a thread meanwhile: they join the queue in
// order when it runs dry or at the next reading ahead, and the numbering never sees them early.
TEST(UnitsTextIn, RecordsReadOnAThreadJoinTheQueueInOrder) {
  std::string text;
  for (int k = 1; k <= 12; ++k) text += "r" + std::to_string(k) + (k % 3 == 0 ? "\r\n" : "\n");
  struct Case {
    const char* name;
    // read_ahead(count, then), next() once, read_ahead(count_again), which finds `waiting`
    std::size_t count, then, count_again, waiting;
  };
  const std::vector<Case> cases = {{"queue runs dry first", 2, 3, 0, 0},
                                   {"joined to the records still waiting", 3, 4, 5, 6},
                                   {"more asked than the thread read", 2, 2, 8, 8},
                                   {"past the end of the file", 4, 20, 30, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = TextIn::from_string("case.dat", text);
    std::string r;
    ASSERT_TRUE(in->next(r));
    EXPECT_EQ(in->read_ahead(c.count, c.then), c.count);
    ASSERT_TRUE(in->next(r));
    EXPECT_EQ(r, "r2");
    EXPECT_EQ(in->record_number(), 2);
    if (c.count_again > 0) EXPECT_EQ(in->read_ahead(c.count_again), c.waiting);
    for (int k = 3; k <= 12; ++k) {
      ASSERT_TRUE(in->next(r));
      EXPECT_EQ(r, "r" + std::to_string(k));
      EXPECT_EQ(in->record_number(), k);
    }
    EXPECT_FALSE(in->next(r));
    EXPECT_EQ(in->record_number(), 12);
  }
}

TEST(UnitsBinary, RecordsCarryLittleEndianLengthMarkers) {
  auto dir = temp_dir();
  {
    auto f = BinaryFile::open((dir / "unf.bin").string());
    RecordBuilder r;
    r.i32(1).f64(2.5);
    f->write_record(r.bytes());
    f->write_record({});
  }
  EXPECT_EQ(hex(bytes_of(dir / "unf.bin")),
            "0c 00 00 00 01 00 00 00 00 00 00 00 00 00 04 40 0c 00 00 00 00 00 00 00 00 00 00 00");
  auto f = BinaryFile::open((dir / "unf.bin").string());
  std::vector<std::byte> rec;
  ASSERT_TRUE(f->read_record(rec));
  RecordParser p(rec, "unf.bin");
  EXPECT_EQ(p.i32(), 1);
  EXPECT_EQ(p.f64(), 2.5);
  EXPECT_THROW(p.i32(), FatalIoError);
  ASSERT_TRUE(f->read_record(rec));
  EXPECT_TRUE(rec.empty());
  EXPECT_FALSE(f->read_record(rec));
}

TEST(UnitsBinary, ReusedFileIsCutAfterTheRecordsWrittenAndRewindRewrites) {
  auto dir = temp_dir();
  { std::ofstream(dir / "old.bin") << std::string(100, 'x'); }
  auto f = BinaryFile::open((dir / "old.bin").string());
  RecordBuilder r;
  r.i32(1);
  f->write_record(r.bytes());
  f->flush();
  EXPECT_EQ(hex(bytes_of(dir / "old.bin")), "04 00 00 00 01 00 00 00 04 00 00 00");
  f->write_record(r.bytes());
  f->rewind();
  r.clear();
  r.i32(7);
  f->write_record(r.bytes());
  f->flush();
  EXPECT_EQ(hex(bytes_of(dir / "old.bin")), "04 00 00 00 07 00 00 00 04 00 00 00");
}

// Small records are gathered, large ones go to the writer whole, some filled in place: the file
// holds them in order, each between its markers, and a read, a position or a rewind in between
// sees every record written before it.
TEST(UnitsBinary, RecordsOfEverySizeKeepTheirOrder) {
  auto dir = temp_dir();
  const std::string path = (dir / "mixed.bin").string();
  auto record = [](std::size_t size, int seed) {
    std::vector<std::byte> r(size);
    for (std::size_t k = 0; k < size; ++k)
      r[k] = static_cast<std::byte>((k * 7 + static_cast<std::size_t>(seed)) & 0xFF);
    return r;
  };
  struct Write {
    std::size_t size;
    bool filled;
  };
  const std::vector<Write> writes = {{12, false}, {0, false},      {65536, false}, {65537, false}, {3, true},
                                     {3000000, true}, {5, false}, {200000, true}, {0, true}};
  auto f = BinaryFile::open(path, OpenMode::Empty);
  std::int64_t expected_position = 0;
  std::string expected_bytes;
  for (std::size_t w = 0; w < writes.size(); ++w) {
    const std::vector<std::byte> r = record(writes[w].size, static_cast<int>(w));
    if (writes[w].filled)
      f->write_filled(r.size(), [&r](std::span<std::byte> into) {
        ASSERT_EQ(into.size(), r.size());
        std::copy(r.begin(), r.end(), into.begin());
      });
    else
      f->write_record(r);
    expected_position += static_cast<std::int64_t>(r.size()) + 8;
    const auto n = static_cast<std::uint32_t>(r.size());
    const std::string marker{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                             static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
    expected_bytes += marker + std::string(reinterpret_cast<const char*>(r.data()), r.size()) + marker;
  }
  EXPECT_EQ(f->position(), expected_position);
  f->rewind();
  std::vector<std::byte> got;
  for (std::size_t w = 0; w < writes.size(); ++w) {
    SCOPED_TRACE(w);
    ASSERT_TRUE(f->read_record(got));
    EXPECT_TRUE(got == record(writes[w].size, static_cast<int>(w)));
  }
  EXPECT_FALSE(f->read_record(got));
  f->close();
  EXPECT_TRUE(bytes_of(path) == expected_bytes);

  // Rewound and written again: cut after the new records, large ones included.
  auto again = BinaryFile::open(path);
  again->write_filled(100000, [](std::span<std::byte> into) { std::fill(into.begin(), into.end(), std::byte{1}); });
  again->close();
  EXPECT_EQ(bytes_of(path).size(), 100008u);
  // Closed files take no more records.
  EXPECT_THROW(again->write_filled(1, [](std::span<std::byte>) {}), FatalIoError);
}

// A record that the disk has no room for fails on the writer's thread: the file's next flush and
// its close report it, in the words of any other write that fails. (In a process of its own, as
// the room for the files is set when the first file is opened.)
TEST(UnitsBinaryDeathTest, AWriteThatFailsBesideTheRunIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto attempt = [](bool filled) {
    ::setenv("KELDRON_TEST_DISK_BYTES", "1000", 1);
    const std::string path = (temp_dir() / "full.bin").string();
    auto f = BinaryFile::open(path, OpenMode::Empty);
    // Larger than the stream's buffer: the write itself fails, not only the flush after it.
    const std::vector<std::byte> large(3000000, std::byte{7});
    const std::vector<std::byte> small(10, std::byte{7});
    f->write_record(small);
    if (filled)
      f->write_filled(large.size(),
                      [&large](std::span<std::byte> into) { std::copy(large.begin(), large.end(), into.begin()); });
    else
      f->write_record(large);
    int reported = 0;
    for (int k = 0; k < 2; ++k) {
      try {
        k == 0 ? f->flush() : f->close();
      } catch (const FatalIoError& e) {
        if (std::string(e.what()) == path + ": cannot write: No space left on device") ++reported;
      }
    }
    fs::remove_all(fs::path(path).parent_path());
    std::exit(reported == 2 ? 0 : 1);
  };
  EXPECT_EXIT(attempt(true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(attempt(false), ::testing::ExitedWithCode(0), "");
}

TEST(UnitsBinary, TruncatedRecordIsAClearError) {
  auto dir = temp_dir();
  { std::ofstream(dir / "bad.bin", std::ios::binary) << std::string("\x08\0\0\0\x01\0\0\0", 8); }
  auto f = BinaryFile::open((dir / "bad.bin").string());
  std::vector<std::byte> rec;
  EXPECT_THROW(f->read_record(rec), FatalIoError);
}

TEST(UnitsTable, DefaultUnitsConnectToFortFilesOnFirstUse) {
  auto dir = temp_dir();
  {
    Units u;
    u.set_default_dir(dir.string());
    u.out(56).put("        12,  0.3500000E+01");
    RecordBuilder r;
    r.i32(1).i32(2);
    u.binary(55).write_record(r.bytes());
  }
  EXPECT_EQ(bytes_of(dir / "fort.56"), "        12,  0.3500000E+01\n");
  EXPECT_EQ(hex(bytes_of(dir / "fort.55")), "08 00 00 00 01 00 00 00 02 00 00 00 08 00 00 00");
  Units u;
  u.set_default_dir(dir.string());
  EXPECT_THROW(u.in(57), FatalIoError);
}

}  // namespace
}  // namespace keldron::base

namespace keldron::base {
namespace {

// Records of a file read through the buffer: line ends of every kind, also where the buffer boundary
// falls between CR and LF, and long records spanning several buffers. No record is empty: a lone CR
// followed by an empty LF-ended record would read as one CR LF.
TEST(UnitsTextIn, FileRecordsSurviveBufferBoundaries) {
  auto dir = temp_dir();
  std::string content, expected_all;
  std::vector<std::string> expected;
  const char* ends[] = {"\n", "\r\n", "\r"};
  for (int k = 0; k < 5000; ++k) {
    std::string rec(static_cast<std::size_t>((k * 37) % 90 + 1), static_cast<char>('a' + k % 26));
    if (k % 1000 == 999) rec.assign(70000, 'z');
    expected.push_back(rec.substr(0, TextIn::RECORD_KEPT));  // a long record keeps its start only
    content += rec + ends[k % 3];
  }
  content += "tail";
  expected.push_back("tail");
  { std::ofstream(dir / "big.dat", std::ios::binary) << content; }
  auto in = TextIn::open_file((dir / "big.dat").string(), 5);
  std::vector<std::string> got;
  std::string r;
  while (in->next(r)) got.push_back(r);
  EXPECT_EQ(got, expected);
  EXPECT_THROW(TextIn::open_file((dir / "missing.dat").string(), 5), FatalIoError);
}

// A resumed run continues its outputs at the lengths a checkpoint recorded: what was written after
// is cut away, what comes next follows on, and a file shorter than recorded is not taken.
TEST(UnitsContinue, OutputsAreCutBackToTheirLengthAndContinued) {
  const fs::path dir = temp_dir();
  const std::string text = (dir / "print.txt").string(), bin = (dir / "result.bin").string();
  std::int64_t text_at = 0, bin_at = 0;
  {
    auto t = TextOut::create_file(text);
    t->put("first");
    t->put("");
    text_at = t->position();
    t->put("after the checkpoint");
    auto b = BinaryFile::open(bin);
    b->write_record(RecordBuilder().i32(7).bytes());
    bin_at = b->position();
    b->write_record(RecordBuilder().i32(8).bytes());
  }
  EXPECT_EQ(text_at, 7);
  EXPECT_EQ(bin_at, 12);
  {
    auto t = TextOut::continue_file(text, text_at);
    EXPECT_EQ(t->position(), text_at);
    t->put("again");
    auto b = BinaryFile::continue_at(bin, bin_at);
    b->write_record(RecordBuilder().i32(9).bytes());
    EXPECT_EQ(b->position(), 24);
  }
  EXPECT_EQ(bytes_of(text), "first\n\nagain\n");
  EXPECT_EQ(hex(bytes_of(bin)), "04 00 00 00 07 00 00 00 04 00 00 00 04 00 00 00 09 00 00 00 04 00 00 00");

  EXPECT_THROW(TextOut::continue_file(text, 1000), FatalIoError);
  EXPECT_THROW(BinaryFile::continue_at(bin, 1000), FatalIoError);
  EXPECT_THROW(TextOut::continue_file((dir / "missing").string(), 0), FatalIoError);
  EXPECT_EQ(bytes_of(text), "first\n\nagain\n");  // a refusal cuts nothing
  fs::remove_all(dir);
}

TEST(UnitsContinue, DiscardingOutputsKeepNothingAndCount) {
  auto t = TextOut::discard("print");
  t->put("abc");
  EXPECT_EQ(t->position(), 4);
  auto b = BinaryFile::discard("result");
  b->write_record(RecordBuilder().i32(1).bytes());
  EXPECT_EQ(b->position(), 12);
  std::vector<std::byte> rec;
  b->rewind();
  EXPECT_FALSE(b->read_record(rec));
}

}  // namespace
}  // namespace keldron::base
