/*
 * Checks the node-list parser and the CSV and listing sinks on the small points case. folder()
 * lays down a result file with a group table and a well table beside it, run() feeds that file to
 * a set of sinks, and the tests compare what comes out with literal text. The expected numbers
 * follow from the fixture's tables, so a change there has to be carried over here.
 */
#include "post/tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/errors.hpp"
#include "post/node_list.hpp"
#include "post/points_fixture.hpp"
#include "support/e2e.hpp"

namespace keldron::post {
namespace {

namespace fs = std::filesystem;

// The points fixture with groups.csv and wells.csv beside its result file.
fs::path folder() {
  const fs::path dir = test::temp_dir("keldron-tables");
  test::write_points_result(test::POINTS_DATA, dir / "RESULT.BIN");
  // River is interrupted by other groups and ends on node 2, so sorting its nodes, or stopping at
  // the first foreign row, would not give 5, 6, 2. The quoted name holds a comma of its own.
  std::ofstream(dir / "groups.csv") << "group,kind,node\nRiver,boundary,5\nRiver,boundary,6\n"
                                       "\"North, upper\",zone,7\nP1,well,3\nRiver,boundary,2\n";
  std::ofstream(dir / "wells.csv") << "well,node,x,y,distance\nP1,3,2,2,0\nP2,4,0.1,2,0.1\n";
  return dir;
}

void run(const fs::path& dir, std::vector<std::unique_ptr<Sink>> sinks) {
  output::ResultReader reader((dir / "RESULT.BIN").string());
  convert(reader, sinks);
}

TEST(Tables, NodeListsOfNumbersRangesGroupsAndWells) {
  // Traced by item: 7 gives 7, 1-3 gives 1 2 3, River gives 5 6 2, P1 gives 3, P2 gives 4, and the
  // last 7 gives 7 again. Repeated nodes are kept.
  const fs::path dir = folder();
  // A group's nodes in its file order, a well of groups.csv by its group, one of wells.csv alone.
  EXPECT_EQ(parse_node_list("--csv-nodes", "7,1-3,River,P1,P2,7", dir),
            (std::vector<std::int32_t>{7, 1, 2, 3, 5, 6, 2, 3, 4, 7}));
  struct Case {
    std::string list;
    std::string message;
  };
  // P1 stands in both tables but is listed once among the known names.
  const Case cases[] = {
      {"3,Rivr", "--csv-nodes: no group or well \"Rivr\" in " + (dir / "groups.csv").string() + " or " +
                     (dir / "wells.csv").string() + " (there are: River, North, upper, P1, P2)"},
      {"5-2", "--csv-nodes: range 5-2 runs backwards"},
      {"3,,4", "--csv-nodes: \"3,,4\" is not a list of node numbers (e.g. 12,40 or 1-5,9)"},
      {"0", "is not a list of node numbers"},
  };
  for (const Case& c : cases) {
    try {
      parse_node_list("--csv-nodes", c.list, dir);
      ADD_FAILURE() << c.list;
    } catch (const UsageError& e) {
      // A substring is enough, because the case "0" states just the tail of its message.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Without the files a name is no node number, and the message says where names come from.
  try {
    parse_node_list("--csv-nodes", "3,x", dir / "elsewhere");
    ADD_FAILURE();
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "--csv-nodes: \"3,x\" is not a list of node numbers (e.g. 12,40 or 1-5,9); names of "
                           "groups need groups.csv or wells.csv beside the result file");
  }
  // The word "last" is represented by 0, so a typed 0 has to be refused or it would mean the last
  // output.
  EXPECT_EQ(parse_output_number("--csv-field", "last"), 0);
  EXPECT_EQ(parse_output_number("--csv-field", "12"), 12);
  EXPECT_THROW(parse_output_number("--csv-field", "0"), UsageError);
}

TEST(Tables, SeriesAndFieldsCarryTheFileValuesInShortestDigits) {
  const fs::path dir = folder();
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(node_series_sink(output::ResultReader((dir / "RESULT.BIN").string()).mesh(),
                                   parse_node_list("--csv-nodes", "River", dir), (dir / "river.csv").string()));
  run(dir, std::move(sinks));
  const std::string series = test::read_file(dir / "river.csv");
  // rfind from position 0 compares the beginning of the text, not the whole of it.
  EXPECT_EQ(series.rfind("step,time,node,kode,head,qcal\n0,0,5,1,0,5\n0,0,6,1,8,6\n0,0,2,1,0,2\n5,10,5,1,14,5\n", 0), 0u)
      << series;
  // One header line and 3 nodes times 4 outputs make 13 lines.
  EXPECT_EQ(std::count(series.begin(), series.end(), '\n'), 13);

  output::ResultReader reader((dir / "RESULT.BIN").string());
  const output::ResultMesh mesh = reader.mesh();
  std::vector<std::unique_ptr<Sink>> fields;
  fields.push_back(field_sink(mesh, 0, (dir / "last.csv").string(), false));
  fields.push_back(field_sink(mesh, 2, (dir / "el.csv").string(), true));
  // The fields vector is still alive when the files are read below, so convert itself must have
  // completed them.
  convert(reader, fields);
  EXPECT_EQ(test::read_file(dir / "last.csv").rfind("node,x,y,kode,head,qcal\n1,0,0,1,30,1\n2,2,0,1,32,2\n3,2,2,1,32,3\n", 0), 0u);
  EXPECT_EQ(test::read_file(dir / "el.csv"), "element,mat,vx,vy,dsat\n1,1,1,0,1\n2,1,2,0,1\n3,2,3,0,1\n4,0,4,0,1\n");

  // A node beyond the mesh and an output beyond the file are the user's request, refused.
  EXPECT_THROW(node_series_sink(mesh, {8}, (dir / "n.csv").string()), UsageError);
  // convert has already read through the first reader, so this conversion starts on a new one.
  output::ResultReader again((dir / "RESULT.BIN").string());
  std::vector<std::unique_ptr<Sink>> beyond;
  beyond.push_back(field_sink(mesh, 5, (dir / "f.csv").string(), false));
  try {
    // Building the sink for output 5 succeeds; the refusal comes during conversion.
    convert(again, beyond);
    ADD_FAILURE();
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "--csv-field: output 5 asked for, but the file holds 4 outputs");
  }
}

TEST(Tables, ListOfTheOutputs) {
  const fs::path dir = folder();
  testing::internal::CaptureStdout();
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(list_sink());
  run(dir, std::move(sinks));
  // Outputs 2 and 3 share time 10 but differ in step, and both are listed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  output        step  time\n"
            "       1           0  0\n"
            "       2           5  10\n"
            "       3           6  10\n"
            "       4           7  30\n");
}

}  // namespace
}  // namespace keldron::post
