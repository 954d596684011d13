/*
 * The tests build the sparse row structure of a finite element mesh with COLHT and ADRSK and
 * compare it with the slower structure_by_scan, with hand-written rows and with a stored fort.55.
 * A list of elements goes through make_run into a run, build calls the two routines in their
 * required order, and scan derives the same arrays from the mesh alone. Later tests let a second
 * run with IDBASE 1 take the structure from the fort.55 of an earlier one. The console text is
 * compared exactly, so wording and blanks are part of what is held fixed.
 */
#include "matrix/structure.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/errors.hpp"
#include "base/layout.hpp"
#include "support/e2e.hpp"

namespace keldron::matrix {
namespace {

namespace fs = std::filesystem;
using Corners = std::array<std::int32_t, 4>;  // corner 4 = corner 3 for a triangle

// Corners are node numbers counted from 1. A material of zero or below makes the element inactive:
// it couples no nodes, though its nodes keep their diagonal terms.
struct Element {
  Corners ix;
  std::int32_t mat = 1;
};

// A fresh temporary directory for one database, removed with everything in it at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    // The process number keeps test programs that run side by side apart, and the serial number
    // keeps the directories within one process apart.
    static int serial = 0;
    path = fs::temp_directory_path() /
           ("keldron-structure-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    // A process that was killed may have left a directory under the same number, and its fort.55
    // would be found by a test that expects none.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    // The overload with an error code does not throw for a file system error; an exception leaving
    // a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A run over the elements, with fort.55 in `dir` and the console kept in `console`.
std::unique_ptr<base::Run> make_run(std::int32_t NUMNP, const std::vector<Element>& elements, const fs::path& dir,
                                   std::string* console, std::int32_t IDBASE = 0) {
  auto r = std::make_unique<base::Run>();
  r->ctl.NUMNP = NUMNP;
  r->ctl.NUMEL = static_cast<std::int32_t>(elements.size());
  r->ctl.IDBASE = IDBASE;
  // Both counts must be set before this call, since the run is all it has to take the array sizes
  // from.
  base::allocate_elements(*r);
  for (std::size_t e = 0; e < elements.size(); ++e) {
    // The run's arrays count from 1 and the vectors from 0: elements[0].ix[0] becomes IX(1, 1).
    for (int k = 0; k < 4; ++k) r->m.IX(static_cast<std::int64_t>(e) + 1, k + 1) = elements[e].ix[static_cast<std::size_t>(k)];
    r->m.MAT(static_cast<std::int64_t>(e) + 1) = elements[e].mat;
  }
  r->units.set_default_dir(dir.string());
  // The output goes into the caller's string through a pointer, so the tests declare that string
  // before the run and it outlives it.
  r->units.set_console(base::TextIn::from_string("console", ""), base::TextOut::to_string(console, "console"));
  return r;
}

// Row j takes the places IPOINT(j) to IPOINT(j+1) - 1 of ICOL, counted from 1, with the diagonal
// first. IPOINT has one entry more than there are nodes. Equality includes the order within a row,
// so the same columns in another order count as a difference.
struct Structure {
  std::vector<std::int32_t> IPOINT, ICOL;
  bool operator==(const Structure&) const = default;
};

// Builds with COLHT and ADRSK as the main program calls them.
Structure build(base::Run& r) {
  const std::int32_t NWK = COLHT(r);
  // The last pointer is one past the last term: a single quadrilateral ends with 15 and has 14
  // terms.
  EXPECT_EQ(NWK, r.m.IPOINT(r.ctl.NUMNP + 1) - 1);
  // ICOL can get its length only here, because COLHT finds the number of terms and ADRSK then
  // fills them in.
  r.m.ICOL.assign(static_cast<std::size_t>(NWK));
  ADRSK(r);
  return {r.m.IPOINT.vec(), r.m.ICOL.vec()};
}

// The run is const and the result goes into separate vectors, so a scan may follow a build without
// disturbing its arrays. True means that no row went over the limit of 300 terms.
Structure scan(const base::Run& r) {
  Structure s;
  EXPECT_TRUE(structure_by_scan(r.m, r.ctl.NUMNP, r.ctl.NUMEL, s.IPOINT, s.ICOL));
  return s;
}

std::vector<std::vector<std::int32_t>> rows(const Structure& s) {
  std::vector<std::vector<std::int32_t>> out;
  // Adding 1 to j, instead of subtracting 1 from the unsigned size, keeps an empty IPOINT from
  // wrapping round. With pointers 1, 5, 8 the second row is the offsets 4 up to, but not
  // including, 7.
  for (std::size_t j = 0; j + 1 < s.IPOINT.size(); ++j)
    out.emplace_back(s.ICOL.begin() + s.IPOINT[j] - 1, s.ICOL.begin() + s.IPOINT[j + 1] - 1);
  return out;
}

std::string file_bytes(const fs::path& p) { return test::read_file(p); }

// An integer as free-form output writes it: a blank, then 11 columns.
std::string i11(std::size_t v) {
  std::string t = std::to_string(v);
  // 14 gets ten blanks in front. A number of more than 12 digits would wrap the unsigned
  // difference; the counts in these tests stay far below that.
  t.insert(0, 12 - t.size(), ' ');
  return t;
}

TEST(MatrixStructure, SmallExamplesRowByRow) {
  struct Case {
    const char* name;
    std::int32_t NUMNP;
    std::vector<Element> elements;
    std::vector<std::int32_t> IPOINT;
    std::vector<std::vector<std::int32_t>> rows;
  };
  // After the diagonal, a row lists its neighbours in the order of elements, and within an element
  // in the order of corners. A quadrilateral is cut from its first to its third corner, so 2 3 4 1
  // couples 2 with 4 but leaves 1 and 3 uncoupled. A node that no active element uses still has a
  // row of one term, as nodes 3 and 5 show in the fifth case.
  const std::vector<Case> cases = {
      {"quadrilateral: 2 and 4 not coupled", 4, {{{1, 2, 3, 4}}}, {1, 5, 8, 12, 15},
       {{1, 2, 3, 4}, {2, 1, 3}, {3, 1, 2, 4}, {4, 1, 3}}},
      {"triangle", 3, {{{1, 2, 3, 3}}}, {1, 4, 7, 10}, {{1, 2, 3}, {2, 1, 3}, {3, 1, 2}}},
      {"two triangles as the quadrilateral", 4, {{{1, 2, 3, 3}}, {{1, 3, 4, 4}}}, {1, 5, 8, 12, 15},
       {{1, 2, 3, 4}, {2, 1, 3}, {3, 1, 2, 4}, {4, 1, 3}}},
      {"quadrilateral 2 3 4 1 cuts the other diagonal", 4, {{{2, 3, 4, 1}}}, {1, 4, 8, 11, 15},
       {{1, 2, 4}, {2, 3, 4, 1}, {3, 2, 4}, {4, 2, 3, 1}}},
      {"inactive element and unused node", 5, {{{1, 2, 3, 3}, 0}, {{2, 3, 4, 4}, -1}, {{1, 2, 4, 4}, 2}},
       {1, 4, 7, 8, 11, 12}, {{1, 2, 4}, {2, 1, 4}, {3}, {4, 1, 2}, {5}}},
      // Row 3 meets element 2 before element 3, so 5 comes before 1 although 1 is the smaller number.
      {"order of meeting, not of numbers", 5, {{{2, 3, 4, 4}}, {{3, 5, 4, 4}}, {{1, 3, 2, 2}}},
       {1, 4, 8, 13, 17, 20}, {{1, 3, 2}, {2, 3, 4, 1}, {3, 2, 4, 5, 1}, {4, 2, 3, 5}, {5, 3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir_tmp;
    const fs::path& dir = dir_tmp.path;
    std::string console;
    auto r = make_run(c.NUMNP, c.elements, dir, &console);
    const Structure s = build(*r);
    EXPECT_EQ(s.IPOINT, c.IPOINT);
    EXPECT_EQ(rows(s), c.rows);
    EXPECT_EQ(scan(*r), s);
    EXPECT_EQ(console, "  NWK in ADRSK, " + i11(s.ICOL.size()) + "\n");
  }
}

// Random small meshes: triangles, quadrilaterals, degenerate corners, inactive elements and nodes
// that no element uses. The fast build must give the scan's arrays exactly.
TEST(MatrixStructure, FastBuildEqualsScanOnRandomMeshes) {
  // The fixed seed repeats the same meshes on every run with the same standard library, so the
  // trial number is enough to find a failing mesh again.
  std::mt19937 rng(20261221);
  const TempDir tmp;
  for (int trial = 0; trial < 300; ++trial) {
    const std::int32_t NUMNP = std::uniform_int_distribution<std::int32_t>(1, 40)(rng);
    const int NUMEL = std::uniform_int_distribution<int>(0, 30)(rng);
    // Narrow node windows give many shared corners; wide ones long ranges with gaps.
    const std::int32_t window = std::uniform_int_distribution<std::int32_t>(1, NUMNP)(rng);
    std::vector<Element> elements;
    for (int e = 0; e < NUMEL; ++e) {
      // The upper bound keeps the window inside the mesh: with 40 nodes and a window of 10, the
      // base is at most 31 and the highest node 40.
      const std::int32_t base = std::uniform_int_distribution<std::int32_t>(1, NUMNP - window + 1)(rng);
      auto node = [&] { return base + std::uniform_int_distribution<std::int32_t>(0, window - 1)(rng); };
      // The corners are drawn independently, so a node can occur twice in one element. Two of the
      // five possible materials, -1 and 0, make the element inactive.
      Element el{{node(), node(), node(), node()}, std::uniform_int_distribution<std::int32_t>(-1, 3)(rng)};
      if (rng() % 2 == 0) el.ix[3] = el.ix[2];
      elements.push_back(el);
    }
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::string console;
    auto r = make_run(NUMNP, elements, tmp.path, &console);  // each build rewrites the one database
    const Structure one = build(*r);
    EXPECT_EQ(one, scan(*r));
    // Rows built on threads, even for a mesh this small.
    std::string console_threads;
    auto t = make_run(NUMNP, elements, tmp.path, &console_threads);
    t->opt.parallel = base::Parallelism{3, 1};
    // Rows must not depend on which thread finishes first, so the threaded result is compared term
    // by term with the serial one, order included.
    EXPECT_EQ(build(*t), one);
    EXPECT_EQ(console_threads, console);
  }
}

// The reference mesh: its fort.55 holds records 1 to 3 as the independent implementation wrote them.
TEST(MatrixStructure, ReferenceMeshDatabaseBytes) {
  // Node 1 is the centre, with three arcs of five nodes around it. Two elements are inactive, so
  // nodes 1 and 6 are not coupled and node 16 has only its diagonal.
  const std::vector<Element> elements = {
      {{1, 2, 3, 3}, 1},  {{1, 3, 4, 4}, 2},    {{1, 4, 5, 5}, 1},    {{1, 5, 6, 6}, 0},
      {{2, 7, 8, 3}, 1},  {{3, 8, 9, 4}, 1},    {{4, 9, 10, 5}, 1},   {{5, 10, 11, 6}, 1},
      {{7, 12, 13, 8}, 2}, {{8, 13, 14, 9}, 2}, {{9, 14, 15, 10}, 2}, {{10, 15, 16, 11}, 0}};
  const TempDir dir_tmp;
  const fs::path& dir = dir_tmp.path;
  std::string console;
  auto r = make_run(16, elements, dir, &console);
  const Structure s = build(*r);
  // The active elements have 31 different edges, cutting diagonals included. Each gives two terms
  // and each node one: 16 + 2 * 31 = 78.
  EXPECT_EQ(s.ICOL.size(), 78u);
  EXPECT_EQ(scan(*r), s);
  // The run is still open, so buffered bytes must be written out before the file is read.
  r->units.flush_all();
  const std::string expected =
      file_bytes(fs::path(KELDRON_E2E_DIR) / "reference" / "mesh_polar" / "expected" / "fort.55");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(file_bytes(dir / "fort.55"), expected);
  EXPECT_EQ(console, "  NWK in ADRSK,           78\n");
}

TEST(MatrixStructure, ReuseModeReadsTheSameStructure) {
  const std::vector<Element> elements = {{{1, 2, 5, 4}}, {{2, 3, 6, 5}}, {{4, 5, 7, 7}, 0}, {{5, 6, 7, 7}}};
  const TempDir dir_tmp;
  const fs::path& dir = dir_tmp.path;
  std::string console;
  Structure built;
  {
    // The inner block destroys the run, which closes fort.55 before its bytes are read below.
    auto r = make_run(8, elements, dir, &console);
    built = build(*r);
  }
  // An old database is rewritten from its start: build twice, the file is that of one build.
  const std::string once = file_bytes(dir / "fort.55");
  {
    auto r = make_run(8, elements, dir, &console);
    build(*r);
  }
  EXPECT_EQ(file_bytes(dir / "fort.55"), once);

  std::string reuse_console;
  // The run has no elements, so a correct structure can only come from the database. The node
  // count must still be 8, because it is checked against the file.
  auto r = make_run(8, {}, dir, &reuse_console, /*IDBASE=*/1);
  EXPECT_EQ(build(*r), built);
  const std::string nwk = i11(built.ICOL.size());
  // The first number is 9 because the file stores the length of IPOINT, one more than the 8 nodes.
  // The columns are read last, after ICOL has its length.
  EXPECT_EQ(test::first_difference("  START READING PCG-MATRIX\n"
                                   " NUMNP0,NWK=," + i11(9) + nwk + "\n"
                                   "  FINISH READING PCG-MATRIX-IS\n"
                                   "  NWK in ADRSK, " + nwk + "\n"
                                   "  START READING PCG-MATRIX-ISP\n"
                                   "  FINISH READING PCG-MATRIX-ISP\n",
                                   reuse_console),
            "");
}

TEST(MatrixStructure, ReuseModeOnAnotherNodeCountStops1111) {
  const TempDir dir_tmp;
  const fs::path& dir = dir_tmp.path;
  std::string console;
  {
    auto r = make_run(4, {{{1, 2, 3, 4}}}, dir, &console);
    build(*r);
  }
  std::string reuse_console;
  // The database was written for 4 nodes and holds 5 row pointers, while this run needs 6. The
  // elements given here could be built from, but reuse mode stops instead of falling back on them.
  auto r = make_run(5, {{{1, 2, 3, 4}}}, dir, &reuse_console, 1);
  try {
    COLHT(*r);
    FAIL() << "no stop";
  } catch (const base::StopCode& s) {
    EXPECT_EQ(s.code(), 1111);
  }
  EXPECT_EQ(reuse_console,
            "  START READING PCG-MATRIX\n"
            " NUMNP0,NWK=," + i11(5) + i11(14) + "\n"
            " --- PCG-MATRIX ADDRESS DATA BASE DIFFERENT \n");
}

// A missing, truncated or foreign database ends the run with a message naming the file.
TEST(MatrixStructure, DamagedDatabaseIsAFatalInputError) {
  const std::vector<Element> quad = {{{1, 2, 3, 4}}};
  const TempDir good_dir_tmp;
  const fs::path& good_dir = good_dir_tmp.path;
  std::string console;
  {
    auto r = make_run(4, quad, good_dir, &console);
    build(*r);
  }
  // The good file has three records, each with 8 bytes of length markers: 2 integers in 16 bytes,
  // 5 row pointers in 28 and 14 columns in 64, together 108. The cuts below rest on these sizes.
  const std::string good = file_bytes(good_dir / "fort.55");
  auto record = [](const std::vector<std::int32_t>& v) {
    std::string s;
    auto put = [&](std::int32_t x) { s.append(reinterpret_cast<const char*>(&x), 4); };
    // The length in bytes stands before and after the data: record({5, 14}) gives the integers 8,
    // 5, 14, 8.
    put(static_cast<std::int32_t>(4 * v.size()));
    for (auto x : v) put(x);
    put(static_cast<std::int32_t>(4 * v.size()));
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;  // "<none>": no file at all
  };
  // Each case breaks one rule and leaves the others intact where it can. The falling pointers 1,
  // 5, 4, 12, 15 still start at 1 and end at 15, so only their order gives them away. In the last
  // case row 1 has the right nodes, but 2 stands before the diagonal 1.
  const std::vector<Case> cases = {
      {"no file", "<none>"},
      {"empty file", ""},
      {"records 1 and 2 only", good.substr(0, 16 + 28)},
      {"cut inside record 3", good.substr(0, good.size() - 6)},
      {"record 1 of three integers", record({5, 14, 0}) + good.substr(16)},
      {"row pointers that do not start at 1", record({5, 14}) + record({0, 4, 7, 11, 14}) + good.substr(16 + 28)},
      {"row pointers that fall", record({5, 14}) + record({1, 5, 4, 12, 15}) + good.substr(16 + 28)},
      {"NWK not the end of the rows", record({5, 13}) + good.substr(16)},
      {"a column outside the mesh",
       good.substr(0, 16 + 28) + record({1, 2, 3, 4, 2, 1, 3, 3, 1, 2, 9, 4, 1, 3})},
      {"a row without its diagonal first",
       good.substr(0, 16 + 28) + record({2, 1, 3, 4, 2, 1, 3, 3, 1, 2, 4, 4, 1, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir_tmp;
    const fs::path& dir = dir_tmp.path;
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the run opens it.
    if (c.bytes != "<none>") std::ofstream(dir / "fort.55", std::ios::binary) << c.bytes;
    std::string reuse_console;
    auto r = make_run(4, quad, dir, &reuse_console, 1);
    try {
      // The whole build is needed, not COLHT alone, because some cases are damaged only in the
      // columns.
      build(*r);
      ADD_FAILURE() << "accepted";
    } catch (const base::FatalIoError& e) {
      EXPECT_NE(std::string(e.what()).find("fort.55"), std::string::npos) << e.what();
    }
  }
}

// A fan of triangles around node 1: row 1 holds 1 + `blades` + 1 terms.
std::vector<Element> fan(std::int32_t blades) {
  std::vector<Element> v;
  // fan(2) gives 1 2 3 3 and 1 3 4 4, so a fan needs blades + 2 nodes and node 1 is coupled to all
  // of them.
  for (std::int32_t k = 2; k <= blades + 1; ++k) v.push_back({{1, k, k + 1, k + 1}});
  return v;
}

TEST(MatrixStructure, RowOf300TermsIsAcceptedThe301stStops) {
  {
    std::string console;
    const TempDir tmp;
    auto r = make_run(300, fan(298), tmp.path, &console);
    const Structure s = build(*r);
    EXPECT_EQ(s.IPOINT[1] - s.IPOINT[0], 300);
    EXPECT_EQ(scan(*r), s);
  }
  {
    const TempDir dir_tmp;
    const fs::path& dir = dir_tmp.path;
    std::string console;
    auto r = make_run(301, fan(299), dir, &console);
    std::string message;
    try {
      COLHT(*r);
      FAIL() << "no stop";
    } catch (const base::StopCode& s) {
      EXPECT_EQ(s.code(), 0);
      message = s.reason();
    }
    EXPECT_NE(message.find("row of node 1 would hold 301 terms"), std::string::npos) << message;
    // The same stop when the rows are counted on threads.
    std::string console_threads;
    auto t = make_run(301, fan(299), dir, &console_threads);
    // The stop has to reach the caller of COLHT even when a thread finds the long row; an
    // exception that left a thread would end the process.
    t->opt.parallel = base::Parallelism{4, 1};
    try {
      COLHT(*t);
      FAIL() << "no stop on threads";
    } catch (const base::StopCode& s) {
      EXPECT_EQ(s.code(), 0);
      EXPECT_EQ(s.reason(), message);
    }
    EXPECT_EQ(console_threads, "");
    t.reset();
    Structure s;
    // The scan reports the same limit by returning false, without a stop and without console
    // output.
    EXPECT_FALSE(structure_by_scan(r->m, 301, 299, s.IPOINT, s.ICOL));
    EXPECT_EQ(console, "");
    // Nothing reaches the database before the counts are complete.
    r.reset();
    EXPECT_FALSE(fs::exists(dir / "fort.55"));
  }
}

TEST(MatrixStructure, ProgressLinesEvery10000Nodes) {
  // A strip of quadrilaterals over 20000 nodes (two rows of 10000).
  std::vector<Element> strip;
  // The first element is 1 2 10002 10001 and the last 9999 10000 20000 19999. The 39997 edges,
  // diagonals included, give 20000 + 2 * 39997 = 99994 terms.
  for (std::int32_t i = 1; i < 10000; ++i) strip.push_back({{i, i + 1, 10000 + i + 1, 10000 + i}});
  const TempDir tmp;
  // One by one and on threads.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::string console;
    auto r = make_run(20000, strip, tmp.path, &console);
    r->opt.parallel = base::Parallelism{threads};
    const Structure s = build(*r);
    // The progress lines must come in rising order, with the count between the two routines,
    // however the work is shared out.
    EXPECT_EQ(console,
              " sub. COLHT on searching node=       10000\n"
              " sub. COLHT on searching node=       20000\n"
              "  NWK in ADRSK, " + i11(s.ICOL.size()) + "\n"
              " sub. ADRSK on searching node=       10000\n"
              " sub. ADRSK on searching node=       20000\n");
  }
}

// Corner numbers outside the mesh start no row and are not stored as columns; every other term is
// where the scan puts it (the element checks reject such a mesh before it is assembled).
TEST(MatrixStructure, CornersOutsideTheMeshAreLeftOut) {
  // The corners 0 and 9 are the ones outside. The scan gives row 2 as 2 1 3 0 4 9, and 2 1 3 4 is
  // left when they are taken out.
  const std::vector<Element> elements = {{{1, 2, 3, 3}}, {{0, 2, 3, 3}}, {{2, 4, 9, 3}}, {{3, 4, 5, 5}}};
  std::string console;
  const TempDir tmp;
  auto r = make_run(5, elements, tmp.path, &console);
  const Structure fast = build(*r);
  Structure filtered;
  Structure full;
  ASSERT_TRUE(structure_by_scan(r->m, 5, 4, full.IPOINT, full.ICOL));
  filtered.IPOINT.push_back(1);
  for (const auto& row : rows(full)) {
    for (auto c : row)
      if (c >= 1 && c <= 5) filtered.ICOL.push_back(c);
    // The pointers are counted anew from the terms kept, since those of the scan include the
    // dropped ones: three terms in row 1 and four in row 2 give 1, 4, 8.
    filtered.IPOINT.push_back(static_cast<std::int32_t>(filtered.ICOL.size()) + 1);
  }
  EXPECT_NE(full, filtered);  // the scan does store them
  EXPECT_EQ(fast, filtered);
}

}  // namespace
}  // namespace keldron::matrix
