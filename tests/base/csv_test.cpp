/*
 * Feeds small in-memory tables to the CSV parser and checks the rows, their source line numbers
 * and the typed reads of single fields; a bad number raises InputError, a missing file or broken
 * quoting FatalIoError.
 */
#include "base/csv.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"

namespace keldron::base {
namespace {

TEST(Csv, QuotesBlankLinesLineEndsAndLineNumbers) {
  const CsvTable t = parse_csv(
      "\xEF\xBB\xBFname , x\r\n"
      "\r\n"
      "\"a, \"\"b\"\"\", 1\r\n"
      "   \n"
      "\"two\nlines\",2\n"
      "c,", "t.csv");
  ASSERT_EQ(t.header, (std::vector<std::string>{"name", "x"}));
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0].fields, (std::vector<std::string>{"a, \"b\"", "1"}));
  EXPECT_EQ(t.rows[0].line, 3);
  EXPECT_EQ(t.rows[1].fields[0], "two\nlines");
  EXPECT_EQ(t.rows[1].line, 5);
  EXPECT_EQ(t.rows[2].line, 7);
  EXPECT_EQ(t.rows[2].fields, (std::vector<std::string>{"c", ""}));
  EXPECT_EQ(t.column("x"), 1u);
  EXPECT_FALSE(t.column("y"));
  // An empty field reads as no value, not as an error.
  EXPECT_FALSE(csv_real(t, t.rows[2], 1));
  EXPECT_EQ(*csv_real(t, t.rows[1], 1), 2.0);
  EXPECT_EQ(t.where(t.rows[1], 1), "t.csv, line 5, column x");
}

TEST(Csv, NumbersAreWholeFiniteRealsOrCounts) {
  const CsvTable t = parse_csv("v\n5\n1e-3\n5x\nnan\n-2\n", "t.csv");
  EXPECT_EQ(*csv_real(t, t.rows[0], 0), 5.0);
  EXPECT_EQ(*csv_real(t, t.rows[1], 0), 0.001);
  EXPECT_EQ(csv_count(t, t.rows[0], 0), 5);
  for (std::size_t r : {2u, 3u}) EXPECT_THROW(csv_real(t, t.rows[r], 0), InputError);
  // Rows 1 and 4 hold 1e-3 and -2: a count takes neither a fraction nor a minus sign.
  for (std::size_t r : {1u, 4u}) EXPECT_THROW(csv_count(t, t.rows[r], 0), InputError);
  EXPECT_THROW(read_csv("/nonexistent/t.csv"), FatalIoError);
  EXPECT_THROW(parse_csv("a\n\"b\"c\n", "t.csv"), FatalIoError);
}

}  // namespace
}  // namespace keldron::base
