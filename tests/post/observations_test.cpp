#include "post/observations.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/errors.hpp"
#include "post/points_fixture.hpp"
#include "support/e2e.hpp"

namespace keldron::post {
namespace {

namespace fs = std::filesystem;

// A run folder of the shared points mesh with this obs.csv.
fs::path folder(const std::string& obs) {
  const fs::path dir = test::temp_dir("keldron-obs");
  test::write_points_result(test::POINTS_DATA, dir / "RESULT.BIN");
  std::ofstream(dir / "obs.csv", std::ios::binary) << obs;
  return dir;
}

TEST(Observations, EveryOutputAndEveryMeasuredTimeOfEachPoint) {
  // P1 is measured between outputs 1 and 2, at the time that outputs 2 and 3 share, and without a
  // time (the last output); P2 only followed; quoted names keep their commas.
  const fs::path dir = folder(
      "name,x,y,time,head\n"
      "P1,1.5,0.5,5,7\n"
      "P1,1.5,0.5,10,11\n"
      "\"P2, east\",3,1.5,,\n"
      "P1,1.5,0.5,,30\n");
  ASSERT_TRUE(write_run_observations(dir));
  EXPECT_EQ(test::read_file(dir / "OBS.CSV"),
            "name,step,time,x,y,simulated,observed,residual\n"
            "P1,0,0,1.5,0.5,1,,\n"
            "P1,,5,1.5,0.5,6.25,7,0.75\n"
            "P1,5,10,1.5,0.5,11.5,11,-0.5\n"
            "P1,6,10,1.5,0.5,20,,\n"
            "P1,7,30,1.5,0.5,31.5,30,-1.5\n"
            "\"P2, east\",0,0,3,1.5,5,,\n"
            "\"P2, east\",5,10,3,1.5,13,,\n"
            "\"P2, east\",6,10,3,1.5,20,,\n"
            "\"P2, east\",7,30,3,1.5,33,,\n");
  EXPECT_FALSE(fs::exists(dir / "OBS.CSV.part"));
  // Columns in another order, and no time column at all: compared with the last output.
  const fs::path other = folder("y,name,head,x\n0.5,P1,31,1.5\n");
  ASSERT_TRUE(write_run_observations(other));
  EXPECT_NE(test::read_file(other / "OBS.CSV").find("P1,7,30,1.5,0.5,31.5,31,-0.5\n"), std::string::npos);
  // A folder without observation points is left as it is.
  const fs::path none = test::temp_dir("keldron-obs");
  EXPECT_FALSE(write_run_observations(none));
  EXPECT_FALSE(fs::exists(none / "OBS.CSV"));
}

TEST(Observations, FaultsNameTheFileLineAndWhat) {
  struct Case {
    const char* obs;
    const char* message;
  };
  const Case cases[] = {
      {"name,x,y\nP1,1,1\nP3,2,3\n", "obs.csv, line 3: point P3 at (2, 3) lies outside the mesh"},
      {"name,x,y,time,head\nP1,1,1,40,2\n", "obs.csv, line 2: P1 measured at time 40, outside the times of the outputs (0 to 30)"},
      {"name,x,y,level\nP1,1,1,2\n", "obs.csv, line 1: unknown column \"level\""},
      {"name,y\nP1,1\n", "obs.csv, line 1: no column \"x\""},
      {"name,x,y\nP1,1,1\nP1,1,1.5\n", "obs.csv, line 3: point P1 at (1, 1.5) where line 2 puts it at (1, 1)"},
      {"name,x,y,head\nP1,1,abc,3\n", "obs.csv, line 2, column y: \"abc\" is not a number"},
      {"name,x,y\nP1,1\n", "obs.csv, line 2: 2 fields where the header names 3"},
      {"name,x,y\n\"P1,1,1\n", "obs.csv, line 2: a quoted field is not closed"},
      {"", "obs.csv: empty file"},
  };
  for (const Case& c : cases) {
    const fs::path dir = folder(c.obs);
    try {
      write_run_observations(dir);
      ADD_FAILURE() << "no error for " << c.obs;
    } catch (const base::RunError& e) {
      EXPECT_NE(e.text().find((dir / c.message).string()), std::string::npos) << e.text();
    }
    EXPECT_FALSE(fs::exists(dir / "OBS.CSV")) << c.obs;
  }
}

// A result file cut inside its last output: the rows of the complete outputs, the measurement beyond
// them kept with its observed head, and the damage reported.
TEST(Observations, ACutResultFileGivesItsCompleteOutputs) {
  const fs::path dir = folder("name,x,y,time,head\nP1,1.5,0.5,20,25\nP1,1.5,0.5,5,7\n");
  const auto size = fs::file_size(dir / "RESULT.BIN");
  fs::resize_file(dir / "RESULT.BIN", size - 10);
  EXPECT_THROW(write_run_observations(dir), base::FatalIoError);
  EXPECT_EQ(test::read_file(dir / "OBS.CSV"),
            "name,step,time,x,y,simulated,observed,residual\n"
            "P1,0,0,1.5,0.5,1,,\n"
            "P1,,5,1.5,0.5,6.25,7,0.75\n"
            "P1,5,10,1.5,0.5,11.5,,\n"
            "P1,6,10,1.5,0.5,20,,\n"
            "P1,,20,1.5,0.5,,25,\n");
}

TEST(Observations, TimeSelection) {
  const std::vector<double> t = {0, 10, 10, 30};
  EXPECT_EQ(select_time(t, 10).at, 1u);
  EXPECT_EQ(select_time(t, 0).at, 0u);
  const TimeSelection s = select_time(t, 25);
  EXPECT_EQ(s.before, 2u);
  EXPECT_DOUBLE_EQ(s.w, 0.75);
  EXPECT_FALSE(select_time(t, 31).at || select_time(t, 31).before);
  EXPECT_FALSE(select_time({}, 0).at || select_time({}, 0).before);
}

}  // namespace
}  // namespace keldron::post
