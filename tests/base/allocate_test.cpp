// The final partition is zeroed on threads on a large mesh: every array must have its length and
// hold nothing but zeros whatever the number of threads, also when it is allocated again over
// arrays that held values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/model.hpp"

namespace keldron::base {
namespace {

template <class T>
bool all_zero(const T* v, std::size_t n) {
  const T zero{};
  for (std::size_t k = 0; k < n; ++k)
    if (std::memcmp(v + k, &zero, sizeof(T)) != 0) return false;
  return true;
}

// Length and contents of every array of the final partition, budget terms included.
std::string describe(const Run& r) {
  const Model& m = r.m;
  const BudgetTerms& b = r.budget;
  std::string s;
  auto add = [&](const char* name, std::size_t n, bool zero) {
    s += std::string(name) + " " + std::to_string(n) + (zero ? "" : " NOT ZERO") + "\n";
  };
#define KELDRON_ARRAY(a) add(#a, (a).size(), all_zero((a).data(), (a).size()))
  KELDRON_ARRAY(m.SK), KELDRON_ARRAY(m.RHS), KELDRON_ARRAY(m.QCAL), KELDRON_ARRAY(m.H), KELDRON_ARRAY(m.HEAD);
  KELDRON_ARRAY(m.PRES), KELDRON_ARRAY(m.PDIR), KELDRON_ARRAY(m.DIAG), KELDRON_ARRAY(m.X), KELDRON_ARRAY(m.Y);
  KELDRON_ARRAY(m.QL), KELDRON_ARRAY(m.Q), KELDRON_ARRAY(m.BL), KELDRON_ARRAY(m.HINIT), KELDRON_ARRAY(m.DRAW);
  KELDRON_ARRAY(m.QVAR), KELDRON_ARRAY(m.VX), KELDRON_ARRAY(m.VY), KELDRON_ARRAY(m.DSAT), KELDRON_ARRAY(m.RINF);
  KELDRON_ARRAY(m.TWIDTH), KELDRON_ARRAY(m.TTRANS), KELDRON_ARRAY(m.TSTOR), KELDRON_ARRAY(m.VHHEAD);
  KELDRON_ARRAY(m.VHTIME), KELDRON_ARRAY(m.FIRATE), KELDRON_ARRAY(m.FITIME), KELDRON_ARRAY(m.VQTIME);
  KELDRON_ARRAY(m.VQVAL), KELDRON_ARRAY(m.TPRINT), KELDRON_ARRAY(m.HSAVE), KELDRON_ARRAY(m.SKSAVE);
  KELDRON_ARRAY(m.KODE), KELDRON_ARRAY(m.NOBU), KELDRON_ARRAY(m.NFLAG), KELDRON_ARRAY(m.NPT), KELDRON_ARRAY(m.KSAVE);
  KELDRON_ARRAY(b.ETRANS), KELDRON_ARRAY(b.ESTOR), KELDRON_ARRAY(b.QSRC), KELDRON_ARRAY(b.QTOT);
  KELDRON_ARRAY(b.CAP), KELDRON_ARRAY(b.H), KELDRON_ARRAY(b.QCAL), KELDRON_ARRAY(b.KODE);
#undef KELDRON_ARRAY
  return s;
}

void set_counts(Run& r, std::int32_t NUMNP, std::int32_t NUMEL) {
  Control& c = r.ctl;
  c.NUMNP = NUMNP, c.NUMEL = NUMEL, c.LD = 3, c.NMAT1 = 4, c.NFP = 2, c.NVN = 5, c.NIP = 3, c.NIF = 2;
  c.NQP = 4, c.NDQ = 3, c.NTP = 6, c.NNSV = 7, c.NWKSV = 11;
  r.m.NWK = 9 * NUMNP;
  r.opt.budget = true;
}

// Every array gets a value that is not zero, so that a fill that missed part of one shows.
void scribble(Run& r) {
  Model& m = r.m;
  for (auto* a : {&m.SK, &m.RHS, &m.H, &m.X, &m.QVAR, &m.RINF}) std::fill(a->vec().begin(), a->vec().end(), -1.5);
  std::fill(m.KODE.vec().begin(), m.KODE.vec().end(), 7);
  std::fill(m.TSTOR.vec().begin(), m.TSTOR.vec().end(), 2.5);
  std::fill(r.budget.QCAL.vec().begin(), r.budget.QCAL.vec().end(), 3.5);
}

TEST(AllocateFinal, EveryArrayZeroWithItsLengthForEveryNumberOfThreads) {
  struct Case {
    std::int32_t NUMNP, NUMEL, next_NUMNP;
  };
  // Allocated again larger, smaller and with the same length over arrays that held values.
  const Case cases[] = {{5000, 4900, 5000}, {3000, 2950, 20000}, {20000, 19800, 100}, {1, 0, 0}};
  for (const Case& k : cases) {
    auto one = std::make_unique<base::Run>();
    set_counts(*one, k.NUMNP, k.NUMEL);
    one->opt.parallel = Parallelism{1};
    allocate_final(*one);
    const std::string expected = describe(*one);
    EXPECT_EQ(expected.find("NOT ZERO"), std::string::npos) << expected;
    EXPECT_NE(expected.find("m.SK " + std::to_string(9 * k.NUMNP) + "\n"), std::string::npos) << expected;
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(std::to_string(k.NUMNP) + " nodes, threads " + std::to_string(threads));
      auto r = std::make_unique<base::Run>();
      set_counts(*r, k.NUMNP, k.NUMEL);
      r->opt.parallel = Parallelism{threads, 1};
      allocate_final(*r);
      EXPECT_EQ(describe(*r), expected);
      scribble(*r);
      set_counts(*r, k.next_NUMNP, k.NUMEL);
      allocate_final(*r);
      auto again = std::make_unique<base::Run>();
      set_counts(*again, k.next_NUMNP, k.NUMEL);
      again->opt.parallel = Parallelism{1};
      allocate_final(*again);
      EXPECT_EQ(describe(*r), describe(*again));
    }
  }
}

}  // namespace
}  // namespace keldron::base
