// The generated cases are real data files: the fields read back as written, the meshes pass the
// program's own mesh checks, and a run on them gives the heads the boundaries imply.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "case_run.hpp"
#include "mesh.hpp"
#include "run/program.hpp"

namespace keldron::bench {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const std::string& name) {
  const fs::path d = fs::temp_directory_path() / ("keldron-meshgen-test-" + std::to_string(getpid())) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(MeshgenFields, RealFieldsKeepAPointAndReadBack) {
  // A field without a point would lose three digits to the implied decimals of E10.3.
  const double values[] = {0.0, 1.0, 110.0, -5.0, 1e-7, 0.001, 12345.678, 1e10, -1.5e-20, 123456789.0,
                           46.41000000000001, -0.05, 1e100, 1.0 / 3.0};
  for (double v : values) {
    const std::string f = real_field(v);
    SCOPED_TRACE(f);
    ASSERT_EQ(f.size(), 10u);
    EXPECT_NE(f.find('.'), std::string::npos);
    // ten columns hold six significant digits in the worst case (a sign and an exponent)
    EXPECT_LE(std::fabs(std::strtod(f.c_str(), nullptr) - v), std::fabs(v) * 5e-6);
  }
  EXPECT_EQ(real_field(110.0), "     110.0");
  EXPECT_EQ(real_field(1e-7), " 0.0000001");
  EXPECT_EQ(real_field(123456789.0), "123456789.");
  EXPECT_THROW(real_field(NAN), std::invalid_argument);
}

double twice_area(const Mesh& m, std::int32_t a, std::int32_t b, std::int32_t c) {
  auto X = [&](std::int32_t n) { return m.x[static_cast<std::size_t>(n - 1)]; };
  auto Y = [&](std::int32_t n) { return m.y[static_cast<std::size_t>(n - 1)]; };
  return (X(b) - X(a)) * (Y(c) - Y(a)) - (Y(b) - Y(a)) * (X(c) - X(a));
}

TEST(MeshgenMesh, ShapesGradingAndInactiveCells) {
  MeshOptions o;
  o.nx = 4, o.ny = 3, o.grade_x = 2.0, o.dx = 1.0, o.triangles = true;
  o.inactive.push_back({2, 2, 1, 1});
  const Mesh m = make_mesh(o);
  EXPECT_EQ(m.NUMNP, 12);
  EXPECT_EQ(m.NUMEL, 2 * 3 * 2);
  EXPECT_EQ((std::vector<double>(m.x.begin(), m.x.begin() + 4)), (std::vector<double>{0, 1, 3, 7}));
  for (std::size_t e = 0; e < m.ix.size(); ++e) {
    const auto& ix = m.ix[e];
    EXPECT_EQ(ix[3], ix[2]) << "element " << e + 1 << " is a triangle";
    EXPECT_GT(twice_area(m, ix[0], ix[1], ix[2]), 0.0) << "element " << e + 1;
  }
  // cell (2,1) is elements 3 and 4
  EXPECT_EQ(m.mat, (std::vector<std::int32_t>{1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));

  o.triangles = false, o.inactive.clear(), o.inactive_every = 2;
  const Mesh q = make_mesh(o);
  EXPECT_EQ(q.NUMEL, 6);
  EXPECT_EQ(q.ix[0], (std::array<std::int32_t, 4>{1, 2, 6, 5}));
  EXPECT_EQ(q.mat, (std::vector<std::int32_t>{1, 0, 1, 0, 1, 0}));
  for (const auto& ix : q.ix) EXPECT_GT(twice_area(q, ix[0], ix[1], ix[2]), 0.0);

  o.nx = 1;
  EXPECT_THROW(make_mesh(o), std::invalid_argument);
  o.nx = 70000, o.ny = 70000;
  EXPECT_THROW(make_mesh(o), std::invalid_argument);
}

// Random blocks of materials: every block of cells one material, each material drawn, the same
// blocks from the same seed; the data file has one table per material at the contrast asked for.
TEST(MeshgenMesh, RandomBlocksOfMaterials) {
  MeshOptions o;
  o.nx = 21, o.ny = 17, o.materials = 3, o.block = 4, o.seed = 7;
  const Mesh m = make_mesh(o);
  EXPECT_EQ(m.materials, 3);
  std::vector<int> seen(4, 0);
  for (std::int32_t j = 1; j < o.ny; ++j)
    for (std::int32_t i = 1; i < o.nx; ++i) {
      const std::int32_t e = (j - 1) * (o.nx - 1) + i;
      const std::int32_t mat = m.mat[static_cast<std::size_t>(e - 1)];
      ASSERT_TRUE(mat >= 1 && mat <= 3) << "element " << e;
      ++seen[static_cast<std::size_t>(mat)];
      // the first cell of its block decides
      const std::int32_t first = ((j - 1) / 4 * 4) * (o.nx - 1) + (i - 1) / 4 * 4 + 1;
      EXPECT_EQ(mat, m.mat[static_cast<std::size_t>(first - 1)]) << "element " << e;
    }
  EXPECT_GT(seen[1] * seen[2] * seen[3], 0);
  EXPECT_EQ(make_mesh(o).mat, m.mat);
  o.seed = 8;
  EXPECT_NE(make_mesh(o).mat, m.mat);

  CaseOptions c;
  c.contrast = 1000.0;
  c.permeability = 1e-3;
  std::ostringstream data;
  write_data_file(data, m, c);
  EXPECT_NE(data.str().find("       1.0\n"), std::string::npos) << "the last material has 1e-3 x 1000";
  EXPECT_NE(data.str().find("0.0316"), std::string::npos) << "the middle one 1e-3 x sqrt(1000)";
}

TEST(MeshgenWorkList, RequestsSizesOnlyBeyondTheBuiltInOnes) {
  MeshOptions o;
  o.nx = o.ny = 10;
  CaseOptions c;
  EXPECT_EQ(work_list(make_mesh(o), c), "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n");
  // 2.5e6 nodes with in-memory back-ups need about 38 reals per node, beyond 56000000.
  o.nx = 2500, o.ny = 1000;
  const Mesh big = make_mesh(o);
  // every node, and twice every edge of the triangulation (rows, columns, diagonals)
  const std::int64_t NWK = big.NUMNP + 2LL * ((o.nx - 1LL) * o.ny + o.nx * (o.ny - 1LL) + (o.nx - 1LL) * (o.ny - 1LL));
  const run::StoragePositions need = run::final_positions(control_for(big, c), NWK);
  std::stringstream lines(work_list(big, c));
  std::vector<std::string> r;
  for (std::string l; std::getline(lines, l);) r.push_back(l);
  ASSERT_EQ(r.size(), 13u);
  EXPECT_EQ(r[4], "");
  EXPECT_GE(std::stoll(r[11]), need.BD - 1);
  EXPECT_GE(std::stoll(r[12]), std::max<std::int64_t>(need.IB - 1, 27000000));
}

// Heads of the head table, by node (index 0 unused), with the layout (1X,4(I11,1P,2E13.5)).
std::vector<double> head_table(const std::string& prn, std::int32_t NUMNP) {
  std::vector<double> h(static_cast<std::size_t>(NUMNP) + 1, NAN);
  const auto at = prn.rfind("   NODE         HEAD         Q");
  if (at == std::string::npos) return h;
  std::stringstream in(prn.substr(prn.find('\n', at) + 1));
  std::string line;
  std::getline(in, line);  // the empty record after the heading
  for (std::int32_t done = 0; done < NUMNP && std::getline(in, line);) {
    for (std::size_t k = 0; k < 4 && 1 + 37 * (k + 1) <= line.size(); ++k) {
      const std::int32_t n = std::stoi(line.substr(1 + 37 * k, 11));
      if (n >= 1 && n <= NUMNP) h[static_cast<std::size_t>(n)] = std::stod(line.substr(12 + 37 * k, 13)), ++done;
    }
  }
  return h;
}

struct RunCase {
  const char* name;
  MeshOptions mesh;
  CaseOptions c;
  bool linear;  // heads fall linearly from the left side to the right side
};

TEST(MeshgenRuns, GeneratedCasesRunToNormalTermination) {
  std::vector<RunCase> cases;
  {
    RunCase k{"confined_quads", {}, {}, true};
    k.mesh.nx = 9, k.mesh.ny = 4, k.mesh.grade_x = 1.2;
    cases.push_back(k);
  }
  {
    RunCase k{"confined_triangles_inactive", {}, {}, false};
    k.mesh.nx = 8, k.mesh.ny = 6, k.mesh.triangles = true, k.mesh.inactive.push_back({3, 4, 2, 3});
    k.c.well_q = -0.01;
    cases.push_back(k);
  }
  {
    RunCase k{"unconfined_transient", {}, {}, false};
    k.mesh.nx = 7, k.mesh.ny = 5;
    k.c.IAQF = 1, k.c.IPROB = 0, k.c.MAXIT = 20, k.c.ISAVE = 0, k.c.well_q = -0.05, k.c.RINF0 = 1e-6;
    k.c.print_times = {2.0, 5.0};
    cases.push_back(k);
  }
  {
    RunCase k{"heterogeneous_blocks", {}, {}, false};
    k.mesh.nx = 13, k.mesh.ny = 11, k.mesh.materials = 2, k.mesh.block = 3;
    k.c.contrast = 1000.0, k.c.well_q = -0.01;
    cases.push_back(k);
  }
  {
    RunCase k{"mesh_check", {}, {}, false};
    k.mesh.nx = 5, k.mesh.ny = 5, k.mesh.dy = 3.5;
    k.c.IMESH = 1;
    cases.push_back(k);
  }
  for (const RunCase& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path dir = fresh_dir(k.name);
    const Mesh mesh = make_mesh(k.mesh);
    write_case(dir.string(), "case.dat", mesh, k.c);
    const CaseRun r = run_case(KELDRON_EXE, dir.string());
    const std::string prn = read_text((dir / "case.prn").string());
    ASSERT_EQ(r.exit_status, 0) << read_text((dir / "stderr.txt").string())
                                << prn.substr(prn.size() > 2000 ? prn.size() - 2000 : 0);
    EXPECT_NE(prn.find("NORMAL TERMINATION"), std::string::npos);
    EXPECT_EQ(prn.find("ERROR ELEMENT"), std::string::npos) << "the mesh checks reject the generated mesh";
    if (k.c.IMESH == 1) {
      EXPECT_NE(prn.find("MESH CHECK ONLY"), std::string::npos);
    }
    if (!k.linear) continue;
    const auto h = head_table(prn, mesh.NUMNP);
    const double L = mesh.x[static_cast<std::size_t>(mesh.nx - 1)];
    for (std::int32_t n = 1; n <= mesh.NUMNP; ++n) {
      const double expected = 110.0 - 10.0 * mesh.x[static_cast<std::size_t>(n - 1)] / L;
      // printed to six digits; the solver stops at relative changes of 1e-8
      EXPECT_NEAR(h[static_cast<std::size_t>(n)], expected, 1e-3) << "node " << n;
    }
  }
  // The case directories stay for inspection when something failed.
  if (!HasFailure()) fs::remove_all(fresh_dir("x").parent_path());
}

}  // namespace
}  // namespace keldron::bench
