#include "input/nodes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "input/elements.hpp"
#include "input/functions.hpp"
#include "input/materials.hpp"
#include "support/e2e.hpp"
#include "support/input_fixture.hpp"

namespace keldron::input {
namespace {

using test::lines_of;

std::string reference(const std::string& name) { return test::reference_file("mesh_polar", name); }

void skip_records(base::Run& r, int n) {
  std::string rec;
  for (int k = 0; k < n; ++k) ASSERT_TRUE(r.units.in(base::Units::INPUT).next(rec));
}

// The reference mesh-check run read as the main program and the driver read it, with the control
// values set by hand: the element table and every table from the materials to the node table must
// be the reference's lines, and the groups must switch their elements.
TEST(InputReaders, ReferenceMeshPolarEchoes) {
  test::InputFixture f;
  f.attach(reference("input/case.dat"));
  std::unique_ptr<base::Run>& r = f.run;
  const std::string& printed = f.printed;
  base::Control& c = r->ctl;
  c.NUMNP = 16, c.NUMEL = 12, c.NUMMAT = 2, c.NMAT1 = 3, c.LD = 4, c.IMESH = 1;
  c.NPRINT = 3, c.ISAVE = 1, c.IPOLAR = 1, c.NGROUP = 1;
  c.IVHEAD = 1, c.NVN = 2, c.NFP = 5, c.IINF = 1, c.IPROB = 0, c.IAQF = 1, c.NT = 3, c.NTP = 3;
  c.IVQ = 1, c.NDQ = 1, c.NQP = 5, c.NIF = 2, c.NIP = 3;
  skip_records(*r, 4);
  base::allocate_elements(*r);
  read_elements(*r);
  skip_records(*r, 2);  // time control and print-out times
  r->m.NWK = 1;
  base::allocate_final(*r);
  read_materials(*r);
  read_boundary_functions(*r, r->m.VHHEAD, r->m.VHTIME, c.NFP, c.NVN, 1);
  read_infiltration_functions(*r);
  read_boundary_functions(*r, r->m.VQVAL, r->m.VQTIME, c.NQP, c.NDQ, 2);
  EXPECT_EQ(NPIN(*r), 0);
  read_groups(*r);
  check_function_numbers(*r);  // a mesh-check-only run: generated elements without INFN pass

  const std::string prn = reference("expected/case.prn");
  EXPECT_EQ(test::first_difference(lines_of(prn, 2, 13) + lines_of(prn, 63, 140), printed), "");
  const base::Model& m = r->m;
  EXPECT_EQ(m.MAT(5), 3);
  EXPECT_EQ(m.MAT(6), 3);
  // Element 6 is listed twice: the second time it saves the group material as its own.
  EXPECT_EQ(r->g.MGSAV[0][0], 1);
  EXPECT_EQ(r->g.MGSAV[0][1], 1);
  EXPECT_EQ(r->g.MGSAV[0][2], 3);
  EXPECT_EQ(r->g.NGRN1[0], 2);
  EXPECT_EQ(r->g.NGRN2[0], 7);
  EXPECT_EQ(m.NPT(3), 3);
  EXPECT_EQ(m.TTRANS(2, 3), 3.5);
  EXPECT_EQ(m.TSTOR(3, 3), 0.02);
  EXPECT_EQ(m.TWIDTH(3, 3), 10000.0);
  for (int j = 1; j <= 16; ++j) EXPECT_EQ(m.H(j), m.HEAD(j));
  std::string rest;
  EXPECT_FALSE(r->units.in(base::Units::INPUT).next(rest)) << rest;
}

struct Fixture : test::InputFixture {
  // A strip of triangles over the nodes, all active unless `mat` says otherwise.
  Fixture(std::int32_t NUMNP, const std::vector<std::array<std::int32_t, 4>>& ix, const std::vector<std::int32_t>& mat,
          const std::string& data) {
    run->ctl.NUMNP = NUMNP;
    run->ctl.NUMEL = static_cast<std::int32_t>(ix.size());
    base::allocate_elements(*run);
    for (std::size_t e = 0; e < ix.size(); ++e) {
      for (int k = 0; k < 4; ++k) run->m.IX(static_cast<std::int64_t>(e) + 1, k + 1) = ix[e][static_cast<std::size_t>(k)];
      run->m.MAT(static_cast<std::int64_t>(e) + 1) = mat[e];
    }
    base::allocate_final(*run);
    attach(data);
  }
};

std::string node_record(int n, int kode, int nobu, const char* rest) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%10d%5d%5d%s\n", n, kode, nobu, rest);
  return buf;
}

TEST(NodeRecords, GenerationCopiesThePreviousRecordsValues) {
  //                                       X         Y      HEAD         Q        QL        BL
  const std::string data = node_record(1, 0, 2, "        0.      100.      10.0      -1.0       0.5      20.0") +
                           node_record(5, 1, 3, "       8.0      108.      12.0        0.       0.7      21.0") +
                           node_record(9, -6, 1, "      16.0      100.      14.0      -500       0.9      22.0");
  Fixture f(9, {{1, 2, 9, 9}}, {1}, data);
  ASSERT_EQ(NPIN(*f.run), 0);
  const base::Model& m = f.run->m;
  for (int k = 1; k <= 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_DOUBLE_EQ(m.X(k), 2.0 * (k - 1));
    EXPECT_DOUBLE_EQ(m.Y(k), 100.0 + 2.0 * (k - 1));
    EXPECT_EQ(m.KODE(k), 0);
    EXPECT_EQ(m.NOBU(k), 2);
    EXPECT_EQ(m.HEAD(k), 10.0);
    EXPECT_EQ(m.Q(k), -1.0);
    EXPECT_EQ(m.QL(k), 0.5);
    EXPECT_EQ(m.BL(k), 20.0);
    EXPECT_EQ(m.H(k), 10.0);
  }
  for (int k = 6; k <= 8; ++k) {
    SCOPED_TRACE(k);
    EXPECT_DOUBLE_EQ(m.X(k), 8.0 + 2.0 * (k - 5));
    EXPECT_DOUBLE_EQ(m.Y(k), 108.0 - 2.0 * (k - 5));
    EXPECT_EQ(m.KODE(k), 1);  // held by its record, and node 9's code does not reach back
    EXPECT_EQ(m.NOBU(k), 3);
    EXPECT_EQ(m.HEAD(k), 12.0);
  }
  EXPECT_EQ(m.Q(9), -0.5);  // "-500" with implied decimals
}

TEST(NodeRecords, FreeFormNineValuesOverSeveralLines) {
  Fixture f(2, {{1, 2, 2, 2}}, {1}, "1 4 0\n 1.5 2.5,\n 3 0.25 1e-1 7\n2,0,0,3*1.0,,2,9 99\n");
  f.run->ctl.IFREEN = 1;
  ASSERT_EQ(NPIN(*f.run), 0);
  const base::Model& m = f.run->m;
  EXPECT_EQ(m.KODE(1), 4);
  EXPECT_EQ(m.X(1), 1.5);
  EXPECT_EQ(m.Y(1), 2.5);
  EXPECT_EQ(m.HEAD(1), 3.0);  // no implied decimals in free form
  EXPECT_EQ(m.Q(1), 0.25);
  EXPECT_EQ(m.QL(1), 0.1);
  EXPECT_EQ(m.BL(1), 7.0);
  EXPECT_EQ(m.X(2), 1.0);
  EXPECT_EQ(m.HEAD(2), 1.0);
  EXPECT_EQ(m.Q(2), 0.0);  // null value: the node's slot keeps its zero
  EXPECT_EQ(m.QL(2), 2.0);
  EXPECT_EQ(m.BL(2), 9.0);
}

TEST(NodeRecords, NodesOfInactiveElementsAreHeld) {
  // Element 1 (inactive) uses nodes 1-4, element 2 (active) nodes 4-6; node 7 is used by nothing.
  std::string data;
  const int kode[7] = {0, -6, 2, 0, 0, 0, 0};
  for (int n = 1; n <= 7; ++n) data += node_record(n, kode[n - 1], 0, "");
  Fixture f(7, {{1, 2, 3, 4}, {4, 5, 6, 6}}, {0, 2}, data);
  ASSERT_EQ(NPIN(*f.run), 0);
  const std::vector<std::int32_t> expected = {1, 1, 2, 0, 0, 0, 0};
  EXPECT_EQ(f.run->m.KODE.vec(), expected);
}

TEST(NodeRecords, NumberingErrorLineAndFlag) {
  const std::string header =
      "\n\n\n *** NODAL POINT INFORMATION ***\n\n"
      "  NODE NO.      KODE        NO.BU        X              Y             HEAD            Q            QL"
      "            BL\n\n";
  struct Case {
    const char* name;
    std::string data;
    const char* error_line;
  };
  const std::vector<Case> cases = {
      {"same node twice", node_record(1, 0, 0, "") + node_record(2, 0, 0, "") + node_record(2, 0, 0, ""),
       " ERROR IN NPIN AT N=         2\n"},
      {"a smaller number", node_record(1, 0, 0, "") + node_record(3, 0, 0, "") + node_record(2, 0, 0, ""),
       " ERROR IN NPIN AT N=         2\n"},
      {"node 0 first", node_record(0, 0, 0, ""), " ERROR IN NPIN AT N=         0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(4, {{1, 2, 3, 4}}, {1}, c.data);
    EXPECT_EQ(NPIN(*f.run), 1);
    EXPECT_EQ(test::first_difference(header + c.error_line, f.printed), "");
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(f.run->m.H(j), 0.0);
  }
}

TEST(NodeRecords, RecordsOutsideTheMeshAreRejected) {
  struct Case {
    const char* name;
    std::string data;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"first record for node 2", node_record(2, 0, 0, "") + node_record(3, 0, 0, ""), "expected node 1"},
      {"a node above NUMNP", node_record(1, 0, 0, "") + node_record(6, 0, 0, ""), "above the number of nodal points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(4, {{1, 2, 3, 4}}, {1}, c.data);
    try {
      NPIN(*f.run);
      ADD_FAILURE() << "accepted";
    } catch (const base::InputError& e) {
      EXPECT_NE(std::string(e.what()).find("NODE RECORDS"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  Fixture short_file(4, {{1, 2, 3, 4}}, {1}, node_record(1, 0, 0, "") + node_record(3, 0, 0, ""));
  EXPECT_THROW(NPIN(*short_file.run), base::FatalIoError);
}

// Corner numbers outside the mesh are the element checks' business; the node step must not touch
// codes through them.
TEST(NodeRecords, InactiveElementWithCornersOutsideTheMesh) {
  Fixture f(3, {{0, 2, 9, 9}, {1, 2, 3, 3}}, {0, 1}, node_record(1, 0, 0, "") + node_record(3, 0, 0, ""));
  ASSERT_EQ(NPIN(*f.run), 0);
  EXPECT_EQ(f.run->m.KODE.vec(), (std::vector<std::int32_t>{0, 0, 0}));
}

}  // namespace
}  // namespace keldron::input
