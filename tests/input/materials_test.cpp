/*
 * Checks how layer records become the cumulative width, transmissibility and storage tables of
 * each material, and how element groups switch their elements to one extra material. The fixture
 * sets the counts and the material of each element, the reader under test consumes the attached
 * text, and the tests compare table columns, print text and the next record. Tables hold a base
 * pair in row 1, so a material with n layers has n + 1 points. The group material sits in column
 * NUMMAT + 1 and is filled by read_groups, not by read_materials.
 */
#include "input/materials.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "support/e2e.hpp"
#include "support/input_fixture.hpp"

namespace keldron::input {
namespace {

// Builds a run with one element per entry of mat, where 0 marks an element without a material. MAT
// is written between the two allocation calls, after the first has made room for it. NMAT1 is one
// above NUMMAT to leave a column for the group material, and NUMNP 10 is the limit for control
// nodes.
struct Fixture : test::InputFixture {
  Fixture(std::int32_t NUMMAT, std::int32_t LD, const std::vector<std::int32_t>& mat, const std::string& data,
          std::int32_t NGROUP = 0) {
    base::Control& c = run->ctl;
    c.NUMMAT = NUMMAT;
    c.NMAT1 = NUMMAT + 1;
    c.LD = LD;
    c.NGROUP = NGROUP;
    c.NUMNP = 10;
    c.NUMEL = static_cast<std::int32_t>(mat.size());
    base::allocate_elements(*run);
    for (std::size_t e = 0; e < mat.size(); ++e) run->m.MAT(static_cast<std::int64_t>(e) + 1) = mat[e];
    base::allocate_final(*run);
    attach(data);
  }
  // Returns the first NPT(k) rows of column k, so comparing it with a vector checks the point
  // count as well as the values. Rows beyond the count are left out.
  std::vector<double> column(const base::Array2<double>& t, std::int32_t k) const {
    return {t.col(k).begin(), t.col(k).begin() + run->m.NPT(k)};
  }
};

TEST(MaterialTables, LayersBecomeLevelsAndTransmissibilities) {
  const std::string data =
      "    2\n"
      "        0.        0.       2.0       5.0       3.0       1.0\n"
      "        0.        0.       2.0       0.1       3.0       0.2\n"
      "NEXT GROUP\n";
  // Two layers are given as (width, permeability) and then (width, storage). Widths add up to
  // levels 0, 2 and 5. Transmissibility adds width times permeability: 2 x 5 = 10, then 10 + 3 x 1
  // = 13. Storage is kept per level and not summed.
  Fixture f(1, 4, {1}, data);
  read_materials(*f.run);
  EXPECT_EQ(f.run->m.NPT(1), 3);
  EXPECT_EQ(f.column(f.run->m.TWIDTH, 1), (std::vector<double>{0, 2, 5}));
  EXPECT_EQ(f.column(f.run->m.TTRANS, 1), (std::vector<double>{0, 10, 13}));
  EXPECT_EQ(f.column(f.run->m.TSTOR, 1), (std::vector<double>{0, 0.1, 0.2}));
  // The permeability echo shows the layers as typed and leaves out the base pair; the two tables
  // after it show the accumulated levels with the base pair in front.
  const std::string expected =
      "\n\n TABLE OF AQUIFER WIDTH  VERSUS PERMEABILITY          1\n\n"
      "  2.0000E+00  5.0000E+00  3.0000E+00  1.0000E+00\n"
      "\n\n TABLE OF TOTAL HEAD VERSUS COEFFICIENT OF TRANSMISSIBILITY FOR MATERIAL          1\n\n"
      "  0.0000E+00  0.0000E+00  2.0000E+00  1.0000E+01  5.0000E+00  1.3000E+01\n"
      "\n\n TABLE OF TOTAL HEAD VERSUS COEFFICIENT OF STORAGE FOR MATERIAL          1\n\n"
      "  0.0000E+00  0.0000E+00  2.0000E+00  1.0000E-01  5.0000E+00  2.0000E-01\n";
  EXPECT_EQ(test::first_difference(expected, f.printed), "");
  EXPECT_EQ(f.next_record(), "NEXT GROUP");
}

TEST(MaterialTables, EdgeCases) {
  // A material without layers: its base pair (typed non-zero) is replaced by zeros, the
  // permeability table is an empty line.
  {
    Fixture f(1, 2, {1}, "    0\n       7.0       7.0\n       7.0       7.0\nNEXT\n");
    read_materials(*f.run);
    EXPECT_EQ(f.column(f.run->m.TWIDTH, 1), (std::vector<double>{0}));
    EXPECT_EQ(f.column(f.run->m.TTRANS, 1), (std::vector<double>{0}));
    EXPECT_EQ(f.column(f.run->m.TSTOR, 1), (std::vector<double>{0}));
    const std::string start = "\n\n TABLE OF AQUIFER WIDTH  VERSUS PERMEABILITY          1\n\n\n\n\n TABLE OF TOTAL";
    EXPECT_EQ(f.printed.substr(0, start.size()), start);
    // With no layers, the transmissibility table still prints its one base point, as zeros in
    // place of the typed 7.0.
    EXPECT_NE(f.printed.find("MATERIAL          1\n\n  0.0000E+00  0.0000E+00\n"), std::string::npos);
    EXPECT_EQ(f.next_record(), "NEXT");
  }
  // The widths of the second set are the ones kept; five pairs take two records; "2" in an E10.3
  // field is 0.002.
  {
    const std::string data =
        "    0    4\n"
        "\n"  // material 1: the base pair of each set only
        "\n"
        "        0.        0.      99.0       1.0      99.0       1.0      99.0       1.0\n"
        "      99.0         2\n"
        "        0.        0.       1.0       0.1       2.0       0.1       3.0       0.1\n"
        "       4.0       0.1\n"
        "NEXT\n";
    // Material 2 has four layers, so LD must be at least 5 to hold its base pair too. Records come
    // material by material, both sets of one before the next.
    Fixture f(2, 5, {1, 2}, data);
    read_materials(*f.run);
    EXPECT_EQ(f.column(f.run->m.TWIDTH, 2), (std::vector<double>{0, 1, 3, 6, 10}));
    // Permeabilities come from the first set but are multiplied by the widths of the second: 1 x
    // 1, 2 x 1 and 3 x 1 add up to 6, then 4 x 0.002 gives 6.008. Using the typed 99.0 widths
    // would give 99 at the first layer.
    EXPECT_EQ(f.column(f.run->m.TTRANS, 2), (std::vector<double>{0, 1, 3, 6, 4 * 0.002 + 6}));
    EXPECT_EQ(f.next_record(), "NEXT");
  }
  // No materials: the layer-count record is still read, nothing is printed.
  {
    Fixture f(0, 2, {}, "    \nNEXT\n");
    read_materials(*f.run);
    EXPECT_EQ(f.printed, "");
    EXPECT_EQ(f.next_record(), "NEXT");
  }
}

// The layer limit is LD - 1 because the base pair takes a row. The rows with a bad count supply no
// layer records, so the count must be rejected before any layer is read.
TEST(MaterialTables, CountsOutsideTheTablesAreRejected) {
  struct Case {
    const char* name;
    std::int32_t LD;
    std::vector<std::int32_t> mat;
    std::int32_t NGROUP;
    std::string data;
    const char* message_part;
  };
  const std::string one_layer = "    1\n        0.        0.       1.0       1.0\n        0.        0.       1.0       1.0\n";
  const std::vector<Case> cases = {
      {"more layers than LD rows", 3, {1}, 0, "    3\n", "material 1 has 3 layers; expected 0 to 2"},
      {"negative layer count", 3, {1}, 0, "   -1\n", "material 1 has -1 layers"},
      {"element of a material that does not exist", 3, {1, 2}, 0, one_layer, "element 2 has material 2"},
      {"group material without groups", 3, {2}, 0, one_layer, "element 1 has material 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(1, c.LD, c.mat, c.data, c.NGROUP);
    try {
      read_materials(*f.run);
      ADD_FAILURE() << "accepted";
    } catch (const base::InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  // Material 2 is one above NUMMAT, the group column. The same element that was refused without
  // groups is accepted once NGROUP is 1.
  Fixture with_groups(1, 3, {2}, one_layer, 1);
  EXPECT_NO_THROW(read_materials(*with_groups.run));
}

TEST(ElementGroups, NegativeCountReadsOnlyTheGroupMaterial) {
  // With NGROUP -1 the single record holds transmissibility 2.5 and storage 0.01; no control nodes
  // or element lists come before it.
  Fixture f(1, 3, {1, 1}, "       2.5      0.01\nNEXT\n", -1);
  read_groups(*f.run);
  EXPECT_EQ(f.run->m.MAT.vec(), (std::vector<std::int32_t>{1, 1}));
  // The group material always gets three points, at levels 0, 1 and 10000. Transmissibility peaks
  // at the middle point and falls back to 0, while storage stays at 0.01 from level 1 up.
  EXPECT_EQ(f.column(f.run->m.TWIDTH, 2), (std::vector<double>{0, 1, 10000}));
  EXPECT_EQ(f.column(f.run->m.TTRANS, 2), (std::vector<double>{0, 2.5, 0}));
  EXPECT_EQ(f.column(f.run->m.TSTOR, 2), (std::vector<double>{0, 0.01, 0.01}));
  EXPECT_EQ(f.next_record(), "NEXT");
  EXPECT_EQ(f.printed, "");
}

TEST(ElementGroups, TwoGroupsSharingAnElement) {
  const std::string data =
      "         1       5.0         2\n"
      "         3         0         1\n"
      "         4        0.         5\n"
      "         3\n"
      "        1.        2.\n";
  // Each group has a control record, here nodes 1 and 2 and then 4 and 5, followed by its element
  // list. The last record gives the group material's values. The 0 inside the first list is a gap
  // and not an element number.
  Fixture f(2, 3, {1, 2, 2, 0}, data, 2);
  read_groups(*f.run);
  // Elements 1 and 3 now have material 3, which is NUMMAT + 1; element 2 is in no list and element
  // 4 stays inactive.
  EXPECT_EQ(f.run->m.MAT.vec(), (std::vector<std::int32_t>{3, 2, 3, 0}));
  // Element 3 was switched by group 1 before group 2 saved its material.
  EXPECT_EQ(f.run->g.MGSAV[0][0], 2);
  EXPECT_EQ(f.run->g.MGSAV[0][2], 1);
  EXPECT_EQ(f.run->g.MGSAV[1][0], 3);
  EXPECT_EQ(f.run->g.NGRN1[1], 4);
  EXPECT_EQ(f.run->g.NGRN2[1], 5);
  EXPECT_EQ(f.run->g.GSTOR, 2.0);
}

TEST(ElementGroups, CountsAndNumbersOutsideTheRoomAreRejected) {
  struct Case {
    const char* name;
    std::int32_t LD, NGROUP;
    std::string data;
    const char* message_part;
  };
  // The first two rows have no input, so group count and LD must be checked before the first read.
  // LD 3 is the least that holds the three points of the group material. Elements run from 1 to 2
  // here and control nodes from 1 to 10.
  const std::vector<Case> cases = {
      {"51 groups", 3, 51, "", "at most 50"},
      {"LD below 3", 2, 1, "", "needs 3 table rows"},
      {"element above NUMEL", 3, 1, "         1         0         2\n         3\n", "lists element 3"},
      {"negative element", 3, 1, "         1         0         2\n        -1\n", "lists element -1"},
      {"control node 0", 3, 1, "         0         0         2\n         1\n", "control node 0"},
      {"control node above NUMNP", 3, 1, "         1         0        11\n         1\n", "control node 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(1, c.LD, {1, 1}, c.data, c.NGROUP);
    try {
      read_groups(*f.run);
      ADD_FAILURE() << "accepted";
    } catch (const base::InputError& e) {
      EXPECT_NE(std::string(e.what()).find("ELEMENT GROUP RECORDS"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    // A rejected group must not leave elements switched. The control node rows list valid element
    // 1, so the nodes have to be checked before its material changes.
    EXPECT_EQ(f.run->m.MAT.vec(), (std::vector<std::int32_t>{1, 1}));
  }
}

}  // namespace
}  // namespace keldron::input
