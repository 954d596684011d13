/*
 * Compares the text that budget_tables makes from comma-separated budget rows, character by
 * character, and the messages of the InputError it throws for input it cannot read. The second
 * argument is the name that opens each message.
 */
#include "output/budget.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.hpp"

namespace keldron::output {
namespace {

const std::string HEADER = "step,time,component,in,out\n";

TEST(BudgetTables, OneTablePerOutputWithTheClosureRows) {
  // Rows of one step and time share a table, and step 4 opens a new one. Having no closure rows,
  // it ends without the dashed rule. The IN-OUT row keeps its last comma, so it still has five
  // fields, and the carriage return on the last row must not reach the output.
  const std::string csv = HEADER +
                          "3,2.5,WELLS,0,1000\n3,2.5,STORAGE,999.5,0\n3,2.5,TOTAL,999.5,1000\n"
                          "3,2.5,IN-OUT,-0.5,\n3,2.5,PERCENT_DISCREPANCY,-0.05,\n"
                          "4,3.5,WELLS,0,1000\r\n";
  const std::string t = budget_tables(csv, "B");
  EXPECT_EQ(t,
            "\n WATER BUDGET AT STEP 3, TIME 2.5\n\n"
            "                                     IN             OUT\n"
            " WELLS                     0.000000E+00    1.000000E+03\n"
            " STORAGE                   9.995000E+02    0.000000E+00\n"
            " ------------------------------------------------------\n"
            " TOTAL                     9.995000E+02    1.000000E+03\n"
            " IN-OUT                   -5.000000E-01\n"
            " PERCENT_DISCREPANCY      -5.000000E-02 %\n"
            "\n WATER BUDGET AT STEP 4, TIME 3.5\n\n"
            "                                     IN             OUT\n"
            " WELLS                     0.000000E+00    1.000000E+03\n");
}

TEST(BudgetTables, ARowThatIsNotABudgetRowIsNamed) {
  const struct {
    std::string csv, message;
  } cases[] = {
      {"", "B: empty; a budget file starts with its header row"},
      {"node,x\n", "B, line 1: the header row step,time,component,in,out is expected"},
      {HEADER + "1,0,WELLS,0\n", "B, line 2: 5 fields (step,time,component,in,out) are expected, found 4"},
      {HEADER + "1,0,WELLS,0,1\n1,x,WELLS,0,1\n", "B, line 3: a step, a time, a component and numbers are expected"},
      {HEADER + "1,0,,0,1\n", "B, line 2: a step, a time, a component and numbers are expected"},
  };
  for (const auto& c : cases) {
    try {
      budget_tables(c.csv, "B");
      ADD_FAILURE() << "accepted: " << c.csv;
    } catch (const base::InputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace keldron::output
