// Whole runs of the executable over committed data sets: the three reference runs of an
// independent implementation and our own small cases. Each case directory holds input/ (the
// working directory) and expected/ (console.txt, stderr.txt, exit-status.txt and every file the
// run leaves). Every expected file must be reproduced byte for byte, POSTOUT.TXT apart from its
// processor-seconds field; a file the case does not expect must not appear.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/units.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;

std::string first_byte_difference(const std::string& expected, const std::string& actual) {
  if (expected == actual) return {};
  std::size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  auto byte = [&](const std::string& s) {
    return i < s.size() ? std::to_string(static_cast<unsigned char>(s[i])) : std::string("<end>");
  };
  return "byte " + std::to_string(i) + ": expected " + byte(expected) + " got " + byte(actual) +
         " (sizes " + std::to_string(expected.size()) + " and " + std::to_string(actual.size()) + ")";
}

bool is_text(const std::string& name) { return name != "RESULT.BIN" && name != "fort.55"; }

// Files a run may leave that no case pins down: the console replies, the work files.
bool unchecked(const std::string& name) {
  return name.front() == '.' || name == "WORK.LST" || name == "case.dat" || name.ends_with(".TMP");
}

void check_case(const fs::path& dir) {
  const fs::path expected_dir = dir / "expected";
  ASSERT_TRUE(fs::is_directory(dir / "input")) << dir;
  const CaseResult r = run_case_dir(dir / "input");
  const auto expected = read_dir(expected_dir);
  for (const auto& [name, text] : expected) {
    SCOPED_TRACE(dir.filename().string() + "/" + name);
    if (name == "exit-status.txt") {
      EXPECT_EQ(std::to_string(r.exit_status) + "\n", text) << "exit status";
    } else if (name == "console.txt") {
      EXPECT_EQ(first_difference(text, r.console), "");
    } else if (name == "stderr.txt") {
      EXPECT_EQ(first_difference(text, r.stderr_text), "");
    } else if (name == "POSTOUT.TXT") {
      ASSERT_TRUE(r.has(name));
      EXPECT_EQ(first_difference(mask_postout_seconds(text), mask_postout_seconds(r.file(name))), "");
    } else {
      ASSERT_TRUE(r.has(name)) << "missing output file";
      EXPECT_EQ(is_text(name) ? first_difference(text, r.file(name)) : first_byte_difference(text, r.file(name)),
                "");
    }
  }
  for (const auto& entry : fs::directory_iterator(r.dir)) {
    const std::string name = entry.path().filename().string();
    if (unchecked(name) || expected.count(name) != 0) continue;
    // The steps list is only made when something is written to it.
    EXPECT_TRUE(name == "fort.56" && fs::file_size(entry.path()) == 0)
        << dir.filename().string() << " leaves an unexpected file " << name;
  }
}

// Each case is named after its folder.
std::string case_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

class ReferenceRun : public ::testing::TestWithParam<std::string> {};

TEST_P(ReferenceRun, ReproducesEveryOutputFile) {
  check_case(fs::path(KELDRON_E2E_DIR) / "reference" / GetParam());
}

INSTANTIATE_TEST_SUITE_P(E2E, ReferenceRun,
                         ::testing::Values("mesh_polar", "unconf_seep_isave1", "iprob0_newbc"), case_name);

// Small runs of the driver and the time loop on a strip of five quadrilaterals (tests/e2e/cases/*,
// expected files reviewed by hand: heads linear where the initial state is the steady one, step
// times, codes following their functions, mid-step discharges, recharge shares, the group element
// closed, and the ways a run ends before or during its analysis).
class TimeLoopCase : public ::testing::TestWithParam<std::string> {};

TEST_P(TimeLoopCase, ReproducesEveryOutputFile) { check_case(fs::path(KELDRON_E2E_DIR) / "cases" / GetParam()); }

INSTANTIATE_TEST_SUITE_P(E2E, TimeLoopCase,
                         ::testing::Values("steps_iprob2",         // steps at 1, 3, 6, 9, 10
                                           "steps_tend95",         // 1, 3, 6, 9.5; results every 3rd step and at the end
                                           "print_time_pull",      // 3.2 pulls a step, 16 shortens one
                                           "recul",                // a failing step halved three times, back-up on unit 4
                                           "stage_switch",         // codes 3/-88 and 13/14/-13 following head functions
                                           "discharge_iprob1",     // discharge function at mid-step, final steady state
                                           "infiltration_iprob0",  // infiltration tables in transient passes only
                                           "groups",               // a group element closed until the heads cross
                                           "element_error_imesh",  // closing outputs without the mesh-check record
                                           "node_error",           // no mesh block, no analysis, normal end
                                           "steady_failure",       // the message, exit 0, no termination record
                                           "zero_step"),           // INITIAL TIME 0 rejected before dividing by it
                         case_name);

// The step back-up, the saved conductance matrix and the previous heads live in work files with
// ISAVE 0 and in memory with ISAVE 1: every output except the storage report must be the same.
std::string without_storage_report(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("***  BD =", 0) != 0 && line.rfind(" STORAGE REQUIRD", 0) != 0) out += line + "\n";
  return out;
}

class BackUpSwitch : public ::testing::TestWithParam<std::string> {};

TEST_P(BackUpSwitch, WorkFilesGiveTheSameResultsAsMemory) {
  const fs::path dir = fs::path(KELDRON_E2E_DIR) / "reference" / GetParam();
  auto files = read_dir(dir / "input");
  std::string& data = files.at("case.dat");
  // Control record 3 is the third line; ISAVE sits in columns 11-15.
  const std::size_t third = data.find('\n', data.find('\n') + 1) + 1;
  ASSERT_EQ(data.substr(third + 10, 5), "    1");
  data.replace(third + 10, 5, "    0");
  const CaseResult r = run_case(files);
  const auto expected = read_dir(dir / "expected");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(first_difference(without_storage_report(expected.at("console.txt")), without_storage_report(r.console)), "");
  EXPECT_EQ(first_difference(without_storage_report(expected.at("case.prn")), without_storage_report(r.file("case.prn"))),
            "");
  EXPECT_EQ(first_byte_difference(expected.at("RESULT.BIN"), r.file("RESULT.BIN")), "");
  EXPECT_EQ(first_difference(mask_postout_seconds(expected.at("POSTOUT.TXT")), mask_postout_seconds(r.file("POSTOUT.TXT"))),
            "");
  if (expected.count("fort.56")) {
    EXPECT_EQ(first_difference(expected.at("fort.56"), r.file("fort.56")), "");
  }
  // The work files were really used: the step back-up holds four records of 28 nodes.
  EXPECT_EQ(r.file("WORK3.TMP").size(), 3u * (28 * 8 + 8) + (28 * 4 + 8));
}

INSTANTIATE_TEST_SUITE_P(E2E, BackUpSwitch, ::testing::Values("unconf_seep_isave1", "iprob0_newbc"), case_name);

// Theis well function W(u) = -gamma - ln u + sum (-1)^(n+1) u^n / (n n!), for u below about 2.
double theis_W(double u) {
  double w = -0.5772156649015329 - std::log(u), term = 1.0;
  for (int n = 1; n < 60; ++n) {
    term *= u / n;
    w += (n % 2 ? 1.0 : -1.0) * term / n;
  }
  return w;
}

// A well pumping 1000 from a confined aquifer (T = 100, S = 1.0E-4) starting at time 0: a quarter
// of the plane, rings growing by 1.15 from r = 0.5 to beyond 10000 (held at the initial head, far
// outside the cone by time 1), six sectors; the corner node takes a quarter of the discharge.
// Transient steps from 1.0E-4 growing by 1.2 up to 0.05, central differences from the second step.
TEST(E2ETheis, ConfinedPumpingFollowsTheTheisSolution) {
  constexpr double T = 100.0, S = 1.0e-4, Q = 1000.0, H0 = 100.0;
  constexpr int sectors = 6, per_ring = sectors + 1;
  std::vector<double> radii{0.5};
  while (radii.back() < 10000.0) radii.push_back(radii.back() * 1.15);
  const int rings = static_cast<int>(radii.size());
  const int NUMNP = 1 + rings * per_ring;
  auto node = [&](int ring, int k) { return 2 + ring * per_ring + k; };

  std::ostringstream d;
  char line[200];
  std::vector<std::array<int, 4>> elements;
  for (int k = 0; k < sectors; ++k) elements.push_back({1, node(0, k), node(0, k + 1), node(0, k + 1)});
  for (int j = 0; j + 1 < rings; ++j)
    for (int k = 0; k < sectors; ++k) elements.push_back({node(j, k), node(j + 1, k), node(j + 1, k + 1), node(j, k + 1)});
  d << std::string("THEIS PUMPING TEST").append(62, ' ') << "\n";
  std::snprintf(line, sizeof line, "%10d%10zu%5d%5d%10d%5d%5d%5d%5d%10s\n", NUMNP, elements.size(), 0, 0, 1, 2, 4, 0, 0,
                "0.0");
  d << line << "    0 1000    1    0 0  0       0.0    0\n";
  // IPROB 2, confined, two print-out times, nodes and elements in free form.
  d << "    0    0    0    0    2    0    2    1    1    0    0    0    0    0\n";
  for (std::size_t e = 0; e < elements.size(); ++e)
    d << e + 1 << ' ' << elements[e][0] << ' ' << elements[e][1] << ' ' << elements[e][2] << ' ' << elements[e][3]
      << " 1 1.0 1\n";
  d << "    1.E-4      0.05       1.2       1.0     0.001       0.0    1.E-14\n";
  d << "       0.1       1.0\n";
  d << "    1\n       0.0       0.0      10.0      10.0\n       0.0       0.0      10.0    1.0E-4\n";
  d.precision(17);
  d << "1 0 0 0.0 0.0 " << H0 << ' ' << -Q / 4 << " -1000.0 0.0\n";
  const double pi = std::acos(-1.0);
  for (int j = 0; j < rings; ++j)
    for (int k = 0; k < per_ring; ++k) {
      const double a = 0.5 * pi * k / sectors;
      d << node(j, k) << ' ' << (j == rings - 1 ? 1 : 0) << " 0 " << radii[j] * std::cos(a) << ' '
        << radii[j] * std::sin(a) << ' ' << H0 << " 0.0 -1000.0 0.0\n";
    }

  const CaseResult r = run_case({{"case.dat", d.str()}, {"WORK.LST", "W1.TMP\nW2.TMP\nW3.TMP\nRESULT.BIN\n"}});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  auto f = base::BinaryFile::open((r.dir / "RESULT.BIN").string());
  std::vector<std::byte> rec;
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(f->read_record(rec));  // the mesh block
  int compared = 0;
  while (f->read_record(rec)) {
    base::RecordParser s1(rec, "RESULT.BIN");
    const std::int32_t step = s1.i32();
    const double t = s1.f64();
    ASSERT_TRUE(f->read_record(rec));
    std::vector<double> h;
    base::RecordParser s2(rec, "RESULT.BIN");
    for (int i = 0; i < NUMNP; ++i) {
      s2.i32();
      h.push_back(s2.f64());
      s2.f64();
    }
    ASSERT_TRUE(f->read_record(rec));
    if (std::abs(t - 0.1) > 1e-9 && std::abs(t - 1.0) > 1e-9) continue;
    for (int j = 0; j < rings; ++j) {
      if (radii[j] < 10.0 || radii[j] > 200.0) continue;
      const double s_model = H0 - h[static_cast<std::size_t>(node(j, sectors / 2) - 1)];
      const double s_theis = Q / (4 * pi * T) * theis_W(radii[j] * radii[j] * S / (4 * T * t));
      // The rings 15 % apart leave a discretisation error of about 0.6 % (0.3 % at 7.5 %, 1.2 % at
      // 30 %; the step lengths do not matter): 1.5 % keeps a margin over it and still fails on any
      // error in the storage term or the time weighting, which shifts the drawdown by several per cent.
      EXPECT_NEAR(s_model, s_theis, 0.015 * s_theis) << "step " << step << " t=" << t << " r=" << radii[j];
      ++compared;
    }
  }
  // Both print-out times were written and every ring from 10 to 200 was compared at each.
  const auto in_range = std::count_if(radii.begin(), radii.end(), [](double x) { return x >= 10.0 && x <= 200.0; });
  EXPECT_EQ(compared, 2 * in_range);
}

}  // namespace
}  // namespace keldron::test
