#include "output/result_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace keldron::output {
namespace {

namespace fs = std::filesystem;

const fs::path DATA = fs::path(KELDRON_E2E_DIR) / "post";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path temp_file(const std::string& name, const std::string& bytes) {
  std::string t = (fs::temp_directory_path() / "keldron-reader-XXXXXX").string();
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  fs::path p = fs::path(t) / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

struct StepTime {
  std::int32_t step;
  double time;
};

// The step and time fields of POSTOUT.TXT ("(I20,',',E15.8,...)") or fort.56 ("(I10,',',E15.7)").
std::vector<StepTime> step_lines(const fs::path& p) {
  std::vector<StepTime> r;
  std::istringstream in(slurp(p));
  std::string line;
  while (std::getline(in, line)) {
    std::size_t c = line.find(',');
    r.push_back({std::atoi(line.substr(0, c).c_str()), std::strtod(line.c_str() + c + 1, nullptr)});
  }
  return r;
}

std::vector<ResultState> read_all(ResultReader& r) {
  std::vector<ResultState> all;
  ResultState s;
  while (r.next(s)) all.push_back(s);
  return all;
}

struct RunCase {
  const char* run;
  std::int32_t NUMNP, NUMEL;
  const char* title_start;
  double x1, y1, bl1;  // node 1 as its data record gives it
  bool has_fort56;     // a mesh-check run writes its zero-time triple only
};

// Shown by its run's name in test lists and failure messages.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.run; }

class ResultReaderRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(ResultReaderRuns, MeshBlockThenOneTriplePerPostoutLine) {
  const RunCase c = GetParam();
  ResultReader r((DATA / c.run / "RESULT.BIN").string());
  const ResultMesh& m = r.mesh();
  EXPECT_EQ(m.NUMNP, c.NUMNP);
  EXPECT_EQ(m.NUMEL, c.NUMEL);
  ASSERT_EQ(m.TITLE.size(), 80u);
  EXPECT_EQ(m.TITLE.rfind(c.title_start, 0), 0u) << m.TITLE;
  EXPECT_EQ(m.X(1), c.x1);
  EXPECT_EQ(m.Y(1), c.y1);
  EXPECT_EQ(m.BL(1), c.bl1);

  std::vector<ResultState> all = read_all(r);
  std::vector<StepTime> post = step_lines(DATA / c.run / "POSTOUT.TXT");
  ASSERT_EQ(all.size(), post.size());
  EXPECT_EQ(r.outputs_read(), static_cast<std::int64_t>(all.size()));
  for (std::size_t k = 0; k < all.size(); ++k) {
    EXPECT_EQ(all[k].number, static_cast<std::int64_t>(k + 1));
    EXPECT_EQ(all[k].ISTEP, post[k].step) << "output " << k + 1;
    // POSTOUT.TXT carries eight significant digits.
    EXPECT_NEAR(all[k].TIME, post[k].time, 5e-9 * std::abs(post[k].time)) << "output " << k + 1;
    EXPECT_EQ(all[k].HEAD.size(), static_cast<std::size_t>(c.NUMNP));
    EXPECT_EQ(all[k].DSAT.size(), static_cast<std::size_t>(c.NUMEL));
  }
  if (c.has_fort56) {
    std::vector<StepTime> f56 = step_lines(DATA / c.run / "fort.56");
    ASSERT_EQ(f56.size(), all.size());
    for (std::size_t k = 0; k < all.size(); ++k) EXPECT_EQ(all[k].ISTEP, f56[k].step);
  } else {
    // The zero-time triple: nothing computed yet, third element value 1.0.
    ASSERT_EQ(all.size(), 1u);
    for (std::int32_t e = 1; e <= c.NUMEL; ++e) {
      EXPECT_EQ(all[0].VX(e), 0.0);
      EXPECT_EQ(all[0].DSAT(e), 1.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reference, ResultReaderRuns,
    ::testing::Values(RunCase{"iprob0_newbc", 28, 24, "IPROB 0 NEW BOUNDARY", 0.0, 0.0, 20.0, true},
                      RunCase{"unconf_seep_isave1", 28, 24, "UNCONFINED SEEPAGE", 0.0, 0.0, 20.0, true},
                      RunCase{"mesh_polar", 16, 12, "POLAR MESH CHECK", 0.0, 0.0, 40.0, false}),
    [](const auto& p) { return std::string(p.param.run); });

TEST(ResultReader, StepsTimesAndElementsOfATransientRun) {
  ResultReader r((DATA / "iprob0_newbc" / "RESULT.BIN").string());
  const ResultMesh& m = r.mesh();
  // Elements 7 to 18 are triangles (corner 4 repeats corner 3), the rest quadrilaterals.
  EXPECT_EQ(m.corners(6), 4);
  EXPECT_EQ(m.corners(7), 3);
  EXPECT_EQ(m.corners(18), 3);
  EXPECT_EQ(m.corners(19), 4);
  EXPECT_EQ(m.IX(7, 1), 8);
  EXPECT_EQ(m.IX(7, 4), 16);
  EXPECT_EQ(m.MAT(24), 1);

  std::vector<ResultState> all = read_all(r);
  std::vector<std::int32_t> steps;
  for (const auto& s : all) steps.push_back(s.ISTEP);
  EXPECT_EQ(steps, (std::vector<std::int32_t>{0, 2, 3, 4, 6, 8, 9}));
  // The final steady state is written at the final time, with the step after the last one.
  EXPECT_EQ(all[5].TIME, 12.0);
  EXPECT_EQ(all[6].TIME, 12.0);
  // Node 9 is fixed at 15.5 by the new boundary conditions after step 0.
  EXPECT_EQ(all[0].KODE(9), 0);
  EXPECT_EQ(all[1].KODE(9), 1);
  EXPECT_EQ(all[1].HEAD(9), 15.5);
}

TEST(ResultReader, HeadsAreShiftedByTheBaseLine) {
  // TBEL is 5 in this run: node 1 is held at 18 and its head table prints 1.30000E+01.
  ResultReader r((DATA / "unconf_seep_isave1" / "RESULT.BIN").string());
  ResultState s;
  ASSERT_TRUE(r.next(s));
  EXPECT_EQ(s.KODE(1), 1);
  EXPECT_EQ(s.HEAD(1), 13.0);
  EXPECT_NEAR(s.HEAD(2), 11.9644, 5e-5);
  EXPECT_FALSE(r.next(s));
}

// Each record framed by its length before and after.
std::string record(const std::string& payload) {
  std::string r;
  auto marker = [&](std::int32_t n) {
    for (int k = 0; k < 4; ++k) r += static_cast<char>((static_cast<std::uint32_t>(n) >> (8 * k)) & 0xff);
  };
  marker(static_cast<std::int32_t>(payload.size()));
  r += payload;
  marker(static_cast<std::int32_t>(payload.size()));
  return r;
}

// The same payload split into subrecords of at most `chunk` bytes, as the runtime splits records
// of more than 2 GiB.
std::string subrecords(const std::string& payload, std::size_t chunk) {
  std::string r;
  auto marker = [&](std::int32_t n) {
    for (int k = 0; k < 4; ++k) r += static_cast<char>((static_cast<std::uint32_t>(n) >> (8 * k)) & 0xff);
  };
  for (std::size_t at = 0; at < payload.size(); at += chunk) {
    std::size_t len = std::min(chunk, payload.size() - at);
    auto n = static_cast<std::int32_t>(len);
    marker(at + len < payload.size() ? -n : n);
    r += payload.substr(at, len);
    marker(at == 0 ? n : -n);
  }
  return r;
}

TEST(ResultReader, AcceptsRecordsSplitIntoSubrecords) {
  const std::string bytes = slurp(DATA / "mesh_polar" / "RESULT.BIN");
  // Rebuild the file record by record, splitting M3 (16 nodes, 576 bytes) and S2 into subrecords.
  std::string rebuilt;
  std::size_t at = 0;
  int index = 0;
  while (at < bytes.size()) {
    std::uint32_t n = 0;
    for (int k = 3; k >= 0; --k) n = n << 8 | static_cast<unsigned char>(bytes[at + k]);
    std::string payload = bytes.substr(at + 4, n);
    rebuilt += (index == 2 || index == 6) ? subrecords(payload, 100) : record(payload);
    at += n + 8;
    ++index;
  }
  ASSERT_NE(rebuilt, bytes);
  ResultReader plain((DATA / "mesh_polar" / "RESULT.BIN").string());
  ResultReader split(temp_file("RESULT.BIN", rebuilt).string());
  EXPECT_EQ(split.mesh().X.vec(), plain.mesh().X.vec());
  EXPECT_EQ(split.mesh().NOBU.vec(), plain.mesh().NOBU.vec());
  ResultState a, b;
  ASSERT_TRUE(plain.next(a));
  ASSERT_TRUE(split.next(b));
  EXPECT_EQ(a.HEAD.vec(), b.HEAD.vec());
  EXPECT_EQ(a.KODE.vec(), b.KODE.vec());
  EXPECT_FALSE(split.next(b));
}

struct Damage {
  const char* name;
  std::string bytes;
  int complete_outputs;   // triples read before the error (-1: the mesh block fails)
  const char* message;    // part of the error text
};

TEST(ResultReader, MissingForeignAndDamagedFilesAreReportedClearly) {
  const std::string good = slurp(DATA / "iprob0_newbc" / "RESULT.BIN");
  const std::size_t triple = 12 + 8 + 28 * 20 + 8 + 24 * 24 + 8;
  const std::size_t mesh = good.size() - 7 * triple;
  std::string swapped = good;  // a big-endian file: the first marker reads as 80 << 24
  std::swap(swapped[0], swapped[3]);
  std::string wrong_count = good;  // NUMNP of 29 no longer fits record M3
  wrong_count[80 + 8 + 4] = 29;
  std::string bad_tail = good;  // end marker of the last S3 record
  bad_tail[good.size() - 4] = 1;

  const std::vector<Damage> cases = {
      {"empty", "", -1, "empty file"},
      {"text", slurp(DATA / "iprob0_newbc" / "case.dat"), -1, "not a result file"},
      {"big_endian", swapped, -1, "not a result file"},
      {"short", good.substr(0, 3), -1, "not a result file"},
      {"cut_in_nodes", good.substr(0, 200), -1, "truncated in record M3 (nodes)"},
      {"wrong_node_count", wrong_count, -1, "record M3 (nodes) at byte 100 holds 1008 bytes where 1044"},
      {"cut_after_mesh_marker", good.substr(0, mesh + 2), 0, "truncated in output 1, record S1"},
      {"cut_between_S1_and_S2", good.substr(0, mesh + 20), 0, "truncated in output 1, record S2 (node state) of step 0"},
      {"cut_in_last_S3", good.substr(0, good.size() - 10), 6, "truncated in output 7, record S3 (element state) of step 9"},
      {"bad_end_marker", bad_tail, 6, "is damaged: its end marker says"},
      {"trailing_garbage", good + "xyz", 7, "truncated in output 8, record S1"},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = temp_file("RESULT.BIN", c.bytes);
    try {
      ResultReader r(p.string());
      ASSERT_GE(c.complete_outputs, 0) << "the mesh block was accepted";
      ResultState s;
      for (int k = 0; k < c.complete_outputs; ++k) ASSERT_TRUE(r.next(s)) << "output " << k + 1;
      r.next(s);
      FAIL() << "no error after output " << r.outputs_read();
    } catch (const base::FatalIoError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
      EXPECT_EQ(what.rfind(p.string(), 0), 0u) << "the message names the file: " << what;
    }
  }
  EXPECT_THROW(ResultReader("/nonexistent/RESULT.BIN"), base::FatalIoError);
  EXPECT_THROW(ResultReader(DATA.string()), base::FatalIoError);
  // A device has no size to check the records against: /dev/zero is not an empty file.
  for (const char* device : {"/dev/zero", "/dev/null"}) {
    SCOPED_TRACE(device);
    try {
      ResultReader r(device);
      ADD_FAILURE() << "a device was read as a result file";
    } catch (const base::FatalIoError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string(device) + ": is not a regular file (a device, pipe or socket); a result file is a regular file");
    }
  }
}

}  // namespace
}  // namespace keldron::output
