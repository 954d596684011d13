// The table reader of the files beside the data file: fields as a spreadsheet writes them, and a
// refusal naming file, row and column for everything else.
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "input/csv.hpp"

namespace keldron::input {
namespace {

// Column numbers in the code count from 0 and those in messages from 1, so index 2 is reported as
// "column 3 (node)".
const std::vector<std::string_view> HEADER = {"group", "kind", "node"};

TEST(CsvTable, ReadsQuotedBlankedAndDosFieldsAndSkipsEmptyLines) {
  // The text opens with a byte order mark, which must not become part of the name "group", and its
  // last line has no line end.
  const CsvTable t = CsvTable::parse("g.csv",
                                     "\xEF\xBB\xBFgroup,kind,node\r\n"
                                     "\"North, upper\",boundary, 12 \r\n"
                                     "\n"
                                     "\"say \"\"hi\"\"\",well,3\n"
                                     "plain,zone,",
                                     HEADER);
  ASSERT_EQ(t.rows().size(), 3u);
  EXPECT_EQ(t.rows()[0].line, 2);
  EXPECT_EQ(t.rows()[0].fields[0], "North, upper");
  // Blanks around the digits and the carriage return after them do not belong to the number.
  EXPECT_EQ(*t.integer(t.rows()[0], 2, true), 12);
  EXPECT_EQ(t.rows()[1].line, 4);
  EXPECT_EQ(t.rows()[1].fields[0], "say \"hi\"");
  // An empty field is no value when `required` is false; the next test asks with true and is
  // refused.
  EXPECT_EQ(t.integer(t.rows()[2], 2, false), std::nullopt);
}

TEST(CsvTable, RefusesWithFileRowAndColumn) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "g.csv: empty; the header line group,kind,node is expected"},
      {"group,kind\n", "g.csv, row 1: the header line group,kind,node is expected"},
      {"group,kind,node\na,b\n", "g.csv, row 2: 3 fields (group,kind,node) are expected, found 2"},
      {"group,kind,node\n\"a,b,3\n", "g.csv, row 2: a quoted field is not closed"},
      {"group,kind,node\n\"a\"x,b,3\n", "g.csv, row 2: a quoted field is not closed"},
  };
  for (const Case& c : cases) {
    try {
      CsvTable::parse("g.csv", c.text, HEADER);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const base::InputError& e) {
      // A substring is enough here, while the number refusals below must match the whole text.
      EXPECT_NE(e.text().find(c.message), std::string::npos) << e.text();
    }
  }
  // Parsing accepts fields that are no numbers, since a field is converted only when integer() or
  // real() asks for it. Row index 0 is row 2 of the file, after the header.
  const CsvTable t = CsvTable::parse("g.csv", "group,kind,node\na,1e999,x\nb,inf,\n", HEADER);
  struct Field {
    std::size_t row, col;
    bool integer, required;
    std::string message;
  } fields[] = {
      {0, 2, true, true, "g.csv, row 2, column 3 (node): a whole number is expected, found \"x\""},
      {1, 2, true, true, "g.csv, row 3, column 3 (node): a whole number is expected, the field is empty"},
      {0, 1, false, true, "g.csv, row 2, column 2 (kind): \"1e999\" lies beyond the range of a real"},
      {1, 1, false, true, "g.csv, row 3, column 2 (kind): a finite number is expected, found \"inf\""},
  };
  for (const Field& f : fields) {
    try {
      if (f.integer)
        t.integer(t.rows()[f.row], f.col, f.required);
      else
        t.real(t.rows()[f.row], f.col, f.required);
      ADD_FAILURE() << "accepted: " << f.message;
    } catch (const base::InputError& e) {
      EXPECT_EQ(e.text(), f.message);
    }
  }
}

}  // namespace
}  // namespace keldron::input
