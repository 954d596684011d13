// The node and element records read ahead and parsed on threads must give exactly what reading
// them one by one gives: the same values, print file, messages, warnings, statuses and record
// numbers, and the records after them left for the next reader. Each case is read both ways.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "input/elements.hpp"
#include "input/nodes.hpp"
#include "support/e2e.hpp"
#include "support/input_fixture.hpp"

namespace keldron::input {
namespace {

constexpr int NUMNP = 300;
constexpr int NUMEL = 300;

std::string node_record(int n, const char* x = nullptr) {
  char buf[160];
  char xs[16];
  std::snprintf(xs, sizeof xs, "%10.2f", 1.25 * n);
  std::snprintf(buf, sizeof buf, "%10d%5d%5d%s%10.3f%10.1f%10.4f%10.2f%10.1f\n", n, n % 3 == 0 ? 1 : 0, n % 5,
                x != nullptr ? x : xs, 0.5 * n, 100.0 + n, -0.001 * n, 0.25, 20.0);
  return buf;
}

std::string element_record(int e, const char* epar = nullptr) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%10d%10d%10d%10d%10d%10d%s%5d\n", e, e, e + 1, e + 2, e % 4 == 0 ? 0 : e + 3,
                1 + e % 2, epar != nullptr ? epar : "     1.5E0", e % 7);
  return buf;
}

template <class F>
std::string records(int first, int last, F record) {
  std::string s;
  for (int k = first; k <= last; ++k) s += record(k);
  return s;
}

// What one read of a case left behind, all of it compared between the two ways of reading.
struct Outcome {
  int status = 0;
  std::string error;  // type and message of what was thrown
  std::string warnings;
  std::string printed, shortfall, next;
  long record = 0;
  std::vector<std::int32_t> ints;
  std::vector<double> reals;
  std::size_t waiting = 0;
};

enum class Reader { Nodes, Elements };

// A batch below the default is read with threads only from 64 records on: the 300 records of a
// case then take several batches, the last of them too short for threads.
Outcome read_case(Reader which, const std::string& data, int threads, std::size_t batch = 32768) {
  test::InputFixture f;
  f.attach(data);
  base::Run& r = *f.run;
  r.units.in(base::Units::INPUT).check_as_data(true);
  r.opt.parallel = base::Parallelism{threads, batch == 32768 ? 1 : 64, batch};
  Outcome o;
  r.ctl.NUMNP = NUMNP, r.ctl.NUMEL = NUMEL;
  base::allocate_elements(r);
  testing::internal::CaptureStderr();
  try {
    if (which == Reader::Nodes) {
      // Element 1 uses nodes 1-4, so none of them is held by the node step.
      for (int k = 1; k <= 4; ++k) r.m.IX(1, k) = k;
      r.m.MAT(1) = 1;
      base::allocate_final(r);
      o.status = NPIN(r);
    } else {
      read_elements(r);
    }
  } catch (const base::InputError& e) {
    o.error = std::string("InputError: ") + e.what();
  } catch (const base::FatalIoError& e) {
    o.error = std::string("FatalIoError: ") + e.what();
  }
  o.warnings = testing::internal::GetCapturedStderr();
  o.printed = f.printed;
  o.shortfall = r.st.shortfall_reason;
  o.waiting = r.units.in(base::Units::INPUT).waiting();
  o.record = r.units.in(base::Units::INPUT).record_number();
  o.next = f.next_record();
  const base::Model& m = r.m;
  if (which == Reader::Nodes && o.error.empty()) {
    for (const auto* a : {&m.KODE, &m.NOBU}) o.ints.insert(o.ints.end(), a->vec().begin(), a->vec().end());
    for (const auto* a : {&m.X, &m.Y, &m.HEAD, &m.Q, &m.QL, &m.BL, &m.H})
      o.reals.insert(o.reals.end(), a->vec().begin(), a->vec().end());
  }
  if (which == Reader::Elements && o.error.empty()) {
    for (int e = 1; e <= NUMEL; ++e) {
      for (int k = 1; k <= 4; ++k) o.ints.push_back(m.IX(e, k));
      o.ints.push_back(m.MAT(e));
      o.ints.push_back(m.INFN(e));
      o.reals.push_back(m.EPAR(e));
    }
  }
  return o;
}

struct Case {
  const char* name;
  Reader which;
  std::string data;
  const char* expected;  // a part of the error, warning or shortfall text; "" for a clean read
};

TEST(BatchRead, SameOutcomeAsReadingOneByOne) {
  const std::string groups = "    1    5\n         1         2\n";
  auto nodes = [](int first, int last) { return records(first, last, [](int n) { return node_record(n); }); };
  auto elements = [](int first, int last) { return records(first, last, [](int e) { return element_record(e); }); };
  const std::vector<Case> cases = {
      {"all node records, groups after", Reader::Nodes, nodes(1, NUMNP) + groups, ""},
      {"generated nodes, groups after", Reader::Nodes, nodes(1, 100) + node_record(NUMNP) + groups, ""},
      {"a bad field deep in the nodes", Reader::Nodes,
       nodes(1, 199) + node_record(200, "   1.2.3  ") + nodes(201, NUMNP),
       "case.dat, record 200, columns 21-30 (E10.3): \"1.2.3\" is not a number"},
      {"a node value that is not finite", Reader::Nodes,
       nodes(1, 249) + node_record(250, "       NaN") + nodes(251, NUMNP), "case.dat, record 250, columns 21-30"},
      {"a comma in a node record", Reader::Nodes, nodes(1, 149) + node_record(150, "  187.5,  ") + nodes(151, NUMNP),
       "case.dat, record 150, column 28: a comma ends the number field of columns 21-30 early"},
      {"node numbers that do not rise", Reader::Nodes, nodes(1, 219) + node_record(100) + nodes(221, NUMNP),
       "case.dat, record 220, columns 1-10: node record for node 100 after node 219"},
      {"a node above the mesh", Reader::Nodes, nodes(1, 279) + node_record(400), "above the number of nodal points"},
      {"the file ends inside the nodes", Reader::Nodes, nodes(1, 250), "case.dat"},
      {"all element records, nodes after", Reader::Elements, elements(1, NUMEL) + nodes(1, 3), ""},
      {"generated elements, nodes after", Reader::Elements, elements(1, 50) + element_record(NUMEL) + nodes(1, 3), ""},
      {"a bad field deep in the elements", Reader::Elements,
       elements(1, 179) + element_record(180, "    1.5.5 ") + elements(181, NUMEL),
       "case.dat, record 180, columns 61-70 (E10.3)"},
      {"a comma in an element record", Reader::Elements,
       elements(1, 99) + element_record(100, "   1.5,   ") + elements(101, NUMEL),
       "case.dat, record 100, column 67: a comma ends the number field"},
      {"element numbers that do not rise", Reader::Elements, elements(1, 120) + element_record(120), "must rise"},
      {"the file ends inside the elements", Reader::Elements, elements(1, 200), "case.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome one = read_case(c.which, c.data, 1);
    const std::string said = one.error + one.warnings + one.shortfall;
    if (*c.expected == '\0')
      EXPECT_EQ(said, "");
    else
      EXPECT_NE(said.find(c.expected), std::string::npos) << said;
    for (const auto& [threads, batch] : {std::pair{2, 32768}, std::pair{4, 32768}, std::pair{4, 128}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, batches of " + std::to_string(batch));
      const Outcome many = read_case(c.which, c.data, threads, static_cast<std::size_t>(batch));
      EXPECT_EQ(many.status, one.status);
      EXPECT_EQ(many.error, one.error);
      EXPECT_EQ(many.warnings, one.warnings);
      EXPECT_EQ(many.shortfall, one.shortfall);
      EXPECT_EQ(test::first_difference(one.printed, many.printed), "");
      EXPECT_EQ(many.record, one.record);
      EXPECT_EQ(many.next, one.next);
      EXPECT_EQ(many.ints, one.ints);
      EXPECT_EQ(many.reals, one.reals);
    }
  }
  // Reading generated records ahead reaches into the records after them, which wait for the next
  // reader (and are counted only when it takes them: the record numbers above agree).
  const Outcome ahead = read_case(Reader::Nodes, nodes(1, 100) + node_record(NUMNP) + groups, 4);
  EXPECT_GT(ahead.waiting, 0u);
  EXPECT_EQ(ahead.next, "    1    5");
  EXPECT_EQ(ahead.record, 101);
}

}  // namespace
}  // namespace keldron::input
