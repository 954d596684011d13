// keldron-post end to end: the tool converts result files, and the .pvd/.vtu files are read back
// with an independent reader (VTK's own, through the system interpreter) and compared with the
// printed head and velocity tables of the same run and with the result file itself.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "output/result_reader.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;

const fs::path DATA = fs::path(KELDRON_E2E_DIR) / "post";

fs::path temp_dir() { return new_temp_dir("keldron-post"); }

struct Tool {
  int status = -1;
  std::string out, err;
};

// Runs a shell command in `dir`, capturing both streams.
Tool shell(const fs::path& dir, const std::string& command) {
  std::string cmd = "cd '" + dir.string() + "' && " + command + " > .out 2> .err";
  int s = std::system(cmd.c_str());
  Tool t;
  t.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  t.out = read_file(dir / ".out");
  t.err = read_file(dir / ".err");
  return t;
}

fs::path tool_path() { return fs::path(KELDRON_EXE).parent_path() / "keldron-post"; }

Tool post(const fs::path& dir, const std::string& args) {
  return shell(dir, "'" + tool_path().string() + "' " + args);
}

// Both tools must be there: a missing one fails the test with what to do, never skips it.
void require_tools() {
  ASSERT_TRUE(fs::exists(tool_path())) << tool_path() << " is missing: build the keldron-post target";
  int s = std::system("/usr/bin/python3 -c 'import vtk' > /dev/null 2>&1");
  ASSERT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0)
      << "/usr/bin/python3 cannot import vtk, the independent reader of these tests: "
         "install python3-vtk9 (apt-get install -y python3-vtk9)";
}

// What VTK read from a .pvd and its .vtu files.
struct Dataset {
  double timestep = 0;
  std::string file;
  int points = 0, cells = 0;
  std::vector<double> coords;                       // x, y, z per point
  std::vector<std::pair<int, std::vector<int>>> cell;  // VTK cell type, 0-based point ids
  std::map<std::string, std::vector<double>> arrays;  // "point HEAD", "cell VELOCITY", "field ISTEP"
};

std::vector<Dataset> read_back(const fs::path& pvd) {
  Tool t = shell(pvd.parent_path(), "/usr/bin/python3 '" + (DATA / "read_vtk.py").string() + "' '" +
                                        pvd.string() + "'");
  EXPECT_EQ(t.status, 0) << t.err;
  std::vector<Dataset> sets;
  std::istringstream in(t.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string tag;
    w >> tag;
    if (tag == "dataset") {
      sets.emplace_back();
      w >> sets.back().timestep >> sets.back().file;
    } else if (tag == "grid") {
      w >> sets.back().points >> sets.back().cells;
    } else if (tag == "points") {
      for (double v; w >> v;) sets.back().coords.push_back(v);
    } else if (tag == "cell") {
      int number, type;
      w >> number >> type;
      std::vector<int> ids;
      for (int id; w >> id;) ids.push_back(id);
      sets.back().cell.push_back({type, ids});
    } else if (tag == "array") {
      std::string kind, name, type;
      int n, c;
      w >> kind >> name >> type >> n >> c;
      auto& values = sets.back().arrays[kind + " " + name];
      for (double v; w >> v;) values.push_back(v);
      EXPECT_EQ(values.size(), static_cast<std::size_t>(n) * c) << kind << " " << name;
    }
  }
  return sets;
}

// The body lines of every table of a print file whose heading starts with `heading`: the lines
// after the heading and the empty record under it, up to the next blank line.
std::vector<std::vector<std::string>> table_bodies(const fs::path& prn, const std::string& heading) {
  std::vector<std::vector<std::string>> tables;
  std::istringstream in(read_file(prn));
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind(heading, 0) == 0) {
      tables.emplace_back();
      inside = true;
      std::getline(in, line);  // the empty record under the heading
      continue;
    }
    if (!inside) continue;
    if (line.find_first_not_of(' ') == std::string::npos) {
      inside = false;
      continue;
    }
    tables.back().push_back(line);
  }
  return tables;
}

// Entries of every head table of a print file, in output order: (node, head, Q), padding dropped.
struct HeadEntry {
  int node;
  double head, q;
};
std::vector<std::vector<HeadEntry>> head_tables(const fs::path& prn) {
  std::vector<std::vector<HeadEntry>> tables;
  for (const auto& body : table_bodies(prn, "0   NODE         HEAD")) {
    tables.emplace_back();
    for (const std::string& line : body) {
      std::istringstream w(line);
      HeadEntry e;
      while (w >> e.node >> e.head >> e.q)
        if (e.node != 0) tables.back().push_back(e);
    }
  }
  return tables;
}

// Entries of every velocity table (magnitude-and-direction form): element, VX, VY.
struct VelocityEntry {
  int element;
  double vx, vy;
};
std::vector<std::vector<VelocityEntry>> velocity_tables(const fs::path& prn) {
  std::vector<std::vector<VelocityEntry>> tables;
  for (const auto& body : table_bodies(prn, "       ELEM      V(X)")) {
    tables.emplace_back();
    for (const std::string& line : body) {
      std::istringstream w(line);
      VelocityEntry e;
      double vv, degree;
      while (w >> e.element >> e.vx >> e.vy >> vv >> degree)
        if (e.element != 0) tables.back().push_back(e);
    }
  }
  return tables;
}

// A value printed with `digits` significant digits agrees with the full value.
bool as_printed(double full, double printed, int digits) {
  return std::abs(full - printed) <= 0.50001 * std::pow(10.0, 1 - digits) * std::abs(printed) +
                                         (printed == 0.0 ? 1e-300 : 0.0);
}

struct RunCase {
  const char* run;
  std::vector<double> times;  // output times of POSTOUT.TXT
  int triangles;
};

// Shown by its run's name in test lists and failure messages.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.run; }

class PostVtu : public ::testing::TestWithParam<RunCase> {};

// Converts `result` and checks what VTK reads against the result file and, when `prn` exists,
// against its printed head and velocity tables.
void check_vtu(const fs::path& result, const fs::path& prn, const std::vector<double>& times,
               int expected_triangles, const std::string& form) {
  SCOPED_TRACE(form);
  const fs::path dir = temp_dir();
  Tool t = post(dir, "'" + result.string() + "' --vtu paraview" + form);
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, "");
  // The default form is binary and compressed, --vtu-ascii the text form.
  const std::string first = read_file(dir / "paraview" / "RESULT_0001.vtu");
  const bool ascii = form == " --vtu-ascii";
  EXPECT_EQ(first.find("compressor=\"vtkZLibDataCompressor\"") != std::string::npos, !ascii);
  EXPECT_EQ(first.find("format=\"appended\"") != std::string::npos, !ascii);
  EXPECT_EQ(first.find("<AppendedData encoding=\"raw\">") != std::string::npos, !ascii);
  std::vector<Dataset> sets = read_back(dir / "paraview" / "RESULT.pvd");

  output::ResultReader reader(result.string());
  const output::ResultMesh& m = reader.mesh();
  ASSERT_EQ(sets.size(), times.size());
  std::set<std::string> files;
  for (const Dataset& d : sets) files.insert(d.file);
  EXPECT_EQ(files.size(), sets.size()) << "outputs at the same time keep their own files";

  auto heads = fs::exists(prn) ? head_tables(prn) : decltype(head_tables(prn)){};
  auto velocities = fs::exists(prn) ? velocity_tables(prn) : decltype(velocity_tables(prn)){};
  if (fs::exists(prn)) {
    ASSERT_EQ(heads.size(), sets.size());
    ASSERT_EQ(velocities.size(), sets.size());
  }

  output::ResultState s;
  for (std::size_t k = 0; k < sets.size(); ++k) {
    SCOPED_TRACE("output " + std::to_string(k + 1));
    ASSERT_TRUE(reader.next(s));
    const Dataset& d = sets[k];
    EXPECT_EQ(d.timestep, times[k]);
    EXPECT_EQ(d.arrays.at("field TimeValue"), std::vector<double>{times[k]});
    EXPECT_EQ(d.arrays.at("field ISTEP"), std::vector<double>{static_cast<double>(s.ISTEP)});
    ASSERT_EQ(d.points, m.NUMNP);
    ASSERT_EQ(d.cells, m.NUMEL);

    // Geometry: points at the node coordinates, one cell per element with its own corners.
    int triangles = 0;
    for (std::int32_t i = 1; i <= m.NUMNP; ++i) {
      EXPECT_EQ(d.coords[3 * (i - 1)], m.X(i));
      EXPECT_EQ(d.coords[3 * (i - 1) + 1], m.Y(i));
      EXPECT_EQ(d.coords[3 * (i - 1) + 2], 0.0);
    }
    for (std::int32_t e = 1; e <= m.NUMEL; ++e) {
      const auto& [type, ids] = d.cell[e - 1];
      std::vector<int> corners;
      for (int j = 1; j <= m.corners(e); ++j) corners.push_back(m.IX(e, j) - 1);
      EXPECT_EQ(type, m.corners(e) == 3 ? 5 : 9) << "element " << e;
      EXPECT_EQ(ids, corners) << "element " << e;
      triangles += type == 5;
    }
    EXPECT_EQ(triangles, expected_triangles);

    // Values exactly as the result file holds them.
    const auto& head = d.arrays.at("point HEAD");
    const auto& kode = d.arrays.at("point KODE");
    const auto& qcal = d.arrays.at("point QCAL");
    const auto& vel = d.arrays.at("cell VELOCITY");
    const auto& dsat = d.arrays.at("cell DSAT");
    const auto& mat = d.arrays.at("cell MAT");
    for (std::int32_t i = 1; i <= m.NUMNP; ++i) {
      EXPECT_EQ(head[i - 1], s.HEAD(i)) << "node " << i;
      EXPECT_EQ(kode[i - 1], s.KODE(i)) << "node " << i;
      EXPECT_EQ(qcal[i - 1], s.QCAL(i)) << "node " << i;
      EXPECT_EQ(d.arrays.at("point NODE")[i - 1], i);
    }
    for (std::int32_t e = 1; e <= m.NUMEL; ++e) {
      EXPECT_EQ(vel[3 * (e - 1)], s.VX(e)) << "element " << e;
      EXPECT_EQ(vel[3 * (e - 1) + 1], s.VY(e)) << "element " << e;
      EXPECT_EQ(vel[3 * (e - 1) + 2], 0.0);
      EXPECT_EQ(dsat[e - 1], s.DSAT(e)) << "element " << e;
      EXPECT_EQ(mat[e - 1], m.MAT(e)) << "element " << e;
    }

    // And as the print file shows them: heads with TBEL taken off (6 digits), velocities (4).
    if (heads.empty()) continue;
    ASSERT_EQ(heads[k].size(), static_cast<std::size_t>(m.NUMNP));
    for (const HeadEntry& h : heads[k]) {
      EXPECT_TRUE(as_printed(head[h.node - 1], h.head, 6)) << "node " << h.node << ": " << head[h.node - 1]
                                                           << " printed " << h.head;
      EXPECT_TRUE(as_printed(qcal[h.node - 1], h.q, 6)) << "node " << h.node;
    }
    ASSERT_EQ(velocities[k].size(), static_cast<std::size_t>(m.NUMEL));
    for (const VelocityEntry& v : velocities[k]) {
      EXPECT_TRUE(as_printed(vel[3 * (v.element - 1)], v.vx, 4)) << "element " << v.element;
      EXPECT_TRUE(as_printed(vel[3 * (v.element - 1) + 1], v.vy, 4)) << "element " << v.element;
    }
  }
  EXPECT_FALSE(reader.next(s));
}

TEST_P(PostVtu, VtkReadsEveryOutputWithTheRunsValues) {
  require_tools();
  const RunCase c = GetParam();
  for (const char* form : {"", " --vtu-ascii"})
    check_vtu(DATA / c.run / "RESULT.BIN", DATA / c.run / "case.prn", c.times, c.triangles, form);
}

INSTANTIATE_TEST_SUITE_P(
    Reference, PostVtu,
    ::testing::Values(
        // The final steady state shares the final time 12 with step 8.
        RunCase{"iprob0_newbc", {0, 1.5, 2, 3, 7, 12, 12}, 12},
        RunCase{"unconf_seep_isave1", {0}, 12},
        // Mesh check only: a zero-time triple; triangles given with corner 4 blank, inactive elements.
        RunCase{"mesh_polar", {0}, 4}),
    [](const auto& p) { return std::string(p.param.run); });

TEST(PostVtu, FromADataFileToParaview) {
  require_tools();
  // The whole path a user takes: run the program on a data file, convert its result file.
  const fs::path input = DATA / "iprob0_newbc";
  CaseResult run = run_case({{"WORK.LST", read_file(input / "WORK.LST")},
                             {"case.dat", read_file(input / "case.dat")}});
  ASSERT_EQ(run.exit_status, 0) << run.console;
  ASSERT_TRUE(run.has("RESULT.BIN"));
  check_vtu(run.dir / "RESULT.BIN", run.dir / "case.prn", {0, 1.5, 2, 3, 7, 12, 12}, 12, "");
}

std::vector<std::vector<std::string>> csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    rows.emplace_back();
    std::istringstream w(line);
    for (std::string cell; std::getline(w, cell, ',');) rows.back().push_back(cell);
  }
  return rows;
}

TEST(PostCsv, NodeSeriesAndFieldsCarryTheFileValuesExactly) {
  require_tools();
  const fs::path dir = temp_dir();
  const fs::path result = DATA / "iprob0_newbc" / "RESULT.BIN";
  Tool t = post(dir, "'" + result.string() +
                         "' --csv-nodes 9,12,1-2 nodes.csv --csv-field=2 field.csv --csv-elements last el.csv --list");
  ASSERT_EQ(t.status, 0) << t.err;

  output::ResultReader reader(result.string());
  const output::ResultMesh& m = reader.mesh();
  std::vector<output::ResultState> all;
  for (output::ResultState s; reader.next(s);) all.push_back(s);
  auto heads = head_tables(DATA / "iprob0_newbc" / "case.prn");

  auto nodes = csv(read_file(dir / "nodes.csv"));
  ASSERT_EQ(nodes.size(), 1 + 4 * all.size());
  EXPECT_EQ(nodes[0], (std::vector<std::string>{"step", "time", "node", "kode", "head", "qcal"}));
  const int order[] = {9, 12, 1, 2};
  for (std::size_t k = 0; k < all.size(); ++k)
    for (int j = 0; j < 4; ++j) {
      const auto& row = nodes[1 + 4 * k + j];
      const int n = order[j];
      ASSERT_EQ(row.size(), 6u);
      EXPECT_EQ(std::stoi(row[0]), all[k].ISTEP);
      EXPECT_EQ(std::strtod(row[1].c_str(), nullptr), all[k].TIME);
      EXPECT_EQ(std::stoi(row[2]), n);
      EXPECT_EQ(std::stoi(row[3]), all[k].KODE(n));
      EXPECT_EQ(std::strtod(row[4].c_str(), nullptr), all[k].HEAD(n)) << row[4];
      EXPECT_EQ(std::strtod(row[5].c_str(), nullptr), all[k].QCAL(n)) << row[5];
      EXPECT_TRUE(as_printed(all[k].HEAD(n), heads[k][n - 1].head, 6));
    }

  auto field = csv(read_file(dir / "field.csv"));
  ASSERT_EQ(field.size(), 1u + m.NUMNP);
  EXPECT_EQ(field[0], (std::vector<std::string>{"node", "x", "y", "kode", "head", "qcal"}));
  for (std::int32_t i = 1; i <= m.NUMNP; ++i) {
    EXPECT_EQ(std::stoi(field[i][0]), i);
    EXPECT_EQ(std::strtod(field[i][1].c_str(), nullptr), m.X(i));
    EXPECT_EQ(std::strtod(field[i][2].c_str(), nullptr), m.Y(i));
    EXPECT_EQ(std::stoi(field[i][3]), all[1].KODE(i));
    EXPECT_EQ(std::strtod(field[i][4].c_str(), nullptr), all[1].HEAD(i));
    EXPECT_EQ(std::strtod(field[i][5].c_str(), nullptr), all[1].QCAL(i));
  }

  auto elements = csv(read_file(dir / "el.csv"));
  ASSERT_EQ(elements.size(), 1u + m.NUMEL);
  EXPECT_EQ(elements[0], (std::vector<std::string>{"element", "mat", "vx", "vy", "dsat"}));
  for (std::int32_t e = 1; e <= m.NUMEL; ++e) {
    EXPECT_EQ(std::stoi(elements[e][1]), m.MAT(e));
    EXPECT_EQ(std::strtod(elements[e][2].c_str(), nullptr), all.back().VX(e));
    EXPECT_EQ(std::strtod(elements[e][4].c_str(), nullptr), all.back().DSAT(e));
  }

  // --list: a heading and one line per output.
  auto lines = csv(t.out);
  ASSERT_EQ(lines.size(), 1 + all.size());
  EXPECT_NE(t.out.find("       7           9  12\n"), std::string::npos) << t.out;
}

std::string bytes_of(const fs::path& p) { return read_file(p); }

TEST(PostTool, WrongUseAndBadFilesEndWithAClearMessageAndStatus) {
  require_tools();
  const fs::path dir = temp_dir();
  const std::string good = bytes_of(DATA / "iprob0_newbc" / "RESULT.BIN");
  std::ofstream(dir / "cut.bin", std::ios::binary) << good.substr(0, good.size() - 10);
  std::string bad_corner = bytes_of(DATA / "mesh_polar" / "RESULT.BIN");
  // Corner 1 of element 1 (the first item of record M5) set to node 99 of 16.
  const std::size_t m5 = 88 + 12 + (16 * 36 + 8) + 12 + 4;
  bad_corner[m5] = 99;
  std::ofstream(dir / "corner.bin", std::ios::binary) << bad_corner;
  const std::string result = "'" + (DATA / "iprob0_newbc" / "RESULT.BIN").string() + "'";
  std::ofstream(dir / "far.csv") << "name,x,y\nfar,1e9,0\n";

  struct Case {
    std::string args;
    int status;
    std::string message;  // in standard error (standard output for --help)
  };
  const std::vector<Case> cases = {
      {"", 1, "no result file given"},
      {"--help", 0, "Usage: keldron-post RESULT_FILE"},
      {"--version", 0, "keldron-post " KELDRON_VERSION "\n"},
      {result, 1, "nothing to do"},
      {result + " --frobnicate", 1, "unknown option --frobnicate"},
      {result + " --vtu", 1, "--vtu needs an output directory"},
      {result + " --csv-field 2", 1, "--csv-field needs an output number and a file"},
      {result + " --list=yes", 1, "--list takes no value"},
      {result + " --list --vtu-ascii", 1, "--vtu-ascii applies to --vtu only"},
      {result + " other.bin --list", 1, "one result file only"},
      {result + " --csv-nodes 3,x n.csv", 1, "is not a list of node numbers"},
      {result + " --csv-nodes 5-2 n.csv", 1, "range 5-2 runs backwards"},
      {result + " --csv-nodes 29 n.csv", 1, "node 29 is not in the mesh (nodes 1 to 28)"},
      {result + " --csv-field 0 f.csv", 1, "is not an output number"},
      {result + " --csv-field 8 f.csv", 1, "output 8 asked for, but the file holds 7 outputs"},
      {result + " --obs far.csv", 1, "--obs needs an observation file and a file"},
      {result + " --obs missing.csv o.csv", 2, "missing.csv: cannot open"},
      {result + " --obs far.csv o.csv", 2, "far.csv, line 2: point far at (1e+09, 0) lies outside the mesh"},
      {"missing.bin --list", 2, "missing.bin: cannot open the result file"},
      {"'" + (DATA / "iprob0_newbc" / "case.dat").string() + "' --list", 2, "not a result file"},
      {"/dev/zero --list", 2, "/dev/zero: is not a regular file"},
      {"cut.bin --vtu cut", 2, "truncated in output 7, record S3 (element state) of step 9"},
      {"corner.bin --vtu corner", 2, "element 1 has corner 1 = node 99, outside the mesh's nodes 1 to 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Tool t = post(dir, c.args);
    EXPECT_EQ(t.status, c.status) << t.err;
    const std::string& where = c.status == 0 ? t.out : t.err;
    EXPECT_NE(where.find(c.message), std::string::npos) << where;
    if (c.status != 0) {
      EXPECT_EQ(t.err.rfind("keldron-post: ", 0), 0u) << t.err;
    }
  }
  // A file cut inside its last output still gives the six complete outputs before it.
  std::string pvd = read_file(dir / "cut" / "cut.pvd");
  EXPECT_NE(pvd.find("cut_0006.vtu"), std::string::npos) << pvd;
  EXPECT_EQ(pvd.find("cut_0007.vtu"), std::string::npos) << pvd;
}

// An output that cannot be written is a failure with that output's name, and leaves no cut file
// under its real name: standard output on a full device, a .vtu beyond the file size limit.
TEST(PostTool, AnOutputThatCannotBeWrittenIsReportedAndLeavesNoCutFile) {
  require_tools();
  const fs::path dir = temp_dir();
  const std::string result = "'" + (DATA / "iprob0_newbc" / "RESULT.BIN").string() + "'";
  const std::string tool = "'" + tool_path().string() + "' ";
  struct Case {
    std::string command;  // run by the shell in dir
    std::string message;  // in standard error
    std::string dir;      // a --vtu directory that must hold no .vtu, or ""
  };
  const std::vector<Case> cases = {
      {tool + result + " --list > /dev/full", "standard output: cannot write: No space left on device", ""},
      {tool + result + " --csv-field last - > /dev/full", "standard output: cannot write", ""},
      {tool + "--help > /dev/full", "standard output: cannot write", ""},
      // The first .vtu (some 3.5 kB) does not fit under a limit of 2 kB; SIGXFSZ is ignored so that
      // the write fails instead of killing the tool.
      {"trap '' XFSZ; ulimit -f 2; " + tool + result + " --vtu small", "small/RESULT_0001.vtu: cannot write",
       "small"},
      {"trap '' XFSZ; ulimit -f 2; " + tool + result + " --vtu-ascii --vtu small_text",
       "small_text/RESULT_0001.vtu: cannot write", "small_text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string cmd = "cd '" + dir.string() + "' && (" + c.command + ") 2> .err";
    const int s = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(s));
    EXPECT_EQ(WEXITSTATUS(s), 2);
    const std::string err = read_file(dir / ".err");
    EXPECT_NE(err.find("keldron-post: " + c.message), std::string::npos) << err;
    if (c.dir.empty()) continue;
    EXPECT_EQ(err.find(".pvd"), std::string::npos) << err;
    for (const auto& entry : fs::directory_iterator(dir / c.dir))
      ADD_FAILURE() << "left behind: " << entry.path();
  }
}

#ifdef KELDRON_GDAL_MODULE_FILE
// GDAL is the GIS exports' alone: keldron-post starts without it (an ensemble runs it once a
// member), and an installed keldron-post takes the GIS module installed with it or says why not.
TEST(PostTool, GdalIsLoadedByTheGisExportsAlone) {
  require_tools();
  const Tool libs = shell(fs::temp_directory_path(), "LD_TRACE_LOADED_OBJECTS=1 '" + tool_path().string() + "'");
  ASSERT_EQ(libs.status, 0) << libs.err;
  EXPECT_EQ(libs.out.find("libgdal"), std::string::npos) << libs.out;
  EXPECT_NE(libs.out.find("libstdc++"), std::string::npos) << libs.out;  // the listing did list

  const fs::path prefix = temp_dir();
  fs::create_directories(prefix / "bin");
  fs::copy_file(tool_path(), prefix / "bin/keldron-post");
  const std::string run = "'" + (prefix / "bin/keldron-post").string() + "' '" +
                          (DATA / "iprob0_newbc" / "RESULT.BIN").string() + "' --geotiff last heads.tif --cell 5";
  const Tool without = shell(prefix, run);
  EXPECT_EQ(without.status, 2) << without.err;
  EXPECT_NE(without.err.find("keldron-post: heads.tif: the GIS exports cannot be loaded: no module "
                             "libkeldron_gdal.so at "),
            std::string::npos)
      << without.err;
  EXPECT_FALSE(fs::exists(prefix / "heads.tif"));
  fs::create_directories(prefix / "lib/keldron");
  fs::copy_file(KELDRON_GDAL_MODULE_FILE, prefix / "lib/keldron/libkeldron_gdal.so");
  const Tool with = shell(prefix, run);
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_TRUE(fs::file_size(prefix / "heads.tif") > 0);
  if (!::testing::Test::HasFailure()) fs::remove_all(prefix);
}
#endif

}  // namespace
}  // namespace keldron::test
