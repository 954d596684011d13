// Positions, reports and checks of the work storage plan, on counts small enough to run anywhere:
// the plan only computes positions and never allocates the work sizes it checks against.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "run/program.hpp"
#include "support/model_fixture.hpp"

namespace keldron::run {
using namespace base;  // the driver stands on the ground floor
namespace {

constexpr std::int32_t I32MAX = std::numeric_limits<std::int32_t>::max();

// Control values after the defaults of the control records.
Control counts(std::int32_t NUMNP, std::int32_t NUMEL, std::int32_t NUMMAT, std::int32_t LD, std::int32_t ISAVE,
               std::int32_t NT) {
  Control c;
  c.NUMNP = NUMNP;
  c.NUMEL = NUMEL;
  c.NUMMAT = NUMMAT;
  c.LD = LD;
  c.ISAVE = ISAVE;
  c.NT = NT;
  c.NTP = NT > 1 ? NT : 1;
  c.NVN = c.NFP = c.NIF = c.NIP = c.NDQ = c.NQP = 1;
  return c;
}

struct PlanCase {
  const char* name;
  Control c;
  std::int64_t NWK;
  StoragePositions s1, s2, s3, fin;
};

TEST(StoragePlan, PositionsOfEveryStage) {
  Control polar = counts(16, 12, 2, 4, 1, 3);
  polar.NVN = 2;
  polar.NFP = 5;
  polar.NIF = 2;
  polar.NIP = 3;
  polar.NQP = 5;
  Control tables = counts(10, 2, 3, 5, 0, 0);
  tables.NFP = 4;
  tables.NVN = 3;   // P = 12
  tables.NIP = 2;
  tables.NIF = 5;   // R = 10
  tables.NQP = 7;
  tables.NDQ = 2;   // S = 14
  const PlanCase cases[] = {
      // 24 quadrilaterals and triangles on 28 nodes, back-ups in memory, two print-out times
      {"mesh 28/24 ISAVE 1 NT 2", counts(28, 24, 1, 3, 1, 2), 154, {25, 145}, {73, 174}, {73, 328}, {987, 442}},
      {"mesh 28/24 ISAVE 1 NT 0", counts(28, 24, 1, 3, 1, 0), 154, {25, 145}, {73, 174}, {73, 328}, {986, 442}},
      // back-ups on work files: HSAVE 4 reals, SKSAVE 1 real, KSAVE 1 integer
      {"mesh 28/24 ISAVE 0 NT 2", counts(28, 24, 1, 3, 0, 2), 154, {25, 145}, {73, 174}, {73, 328}, {726, 415}},
      {"polar mesh with functions", polar, 78, {13, 73}, {37, 90}, {37, 168}, {602, 235}},
      // BD: 5*2 + 15*10 + 20 + 3*(5*4) + 2*12 + 2*10 + 2*14 + 1 + 4 + 1; IB: 12 + 40 + 20 + 4 + 1 + 1
      {"table sizes", tables, 20, {3, 13}, {7, 24}, {7, 44}, {319, 79}},
      {"empty mesh", counts(0, 0, 0, 2, 0, 0), 0, {1, 1}, {1, 2}, {1, 2}, {19, 4}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto s1 = stage1_positions(k.c), s2 = stage2_positions(k.c), s3 = stage3_positions(k.c, k.NWK),
               fin = final_positions(k.c, k.NWK);
    EXPECT_EQ(s1.BD, k.s1.BD);
    EXPECT_EQ(s1.IB, k.s1.IB);
    EXPECT_EQ(s2.BD, k.s2.BD);
    EXPECT_EQ(s2.IB, k.s2.IB);
    EXPECT_EQ(s3.BD, k.s3.BD);
    EXPECT_EQ(s3.IB, k.s3.IB);
    EXPECT_EQ(fin.BD, k.fin.BD);
    EXPECT_EQ(fin.IB, k.fin.IB);
  }
}

TEST(StoragePlan, StageChecksStopAtTheWorkSizes) {
  const WorkSizes built_in{BD_MINIMUM, IB_MINIMUM};
  struct Case {
    std::int32_t NUMNP, NUMEL;
    std::int64_t NWK;
    int stage;
    bool fits;
  };
  const Case cases[] = {
      {1, 4500000, 0, 1, true},      // 6 x NUMEL = 27000000 exactly
      {1, 4500001, 0, 1, false},     // one integer over
      {1, 5000000, 0, 1, false},     // 30000001
      {26999993, 1, 0, 2, true},     // 6 + NUMNP + 1 = 27000000
      {27000000, 1, 0, 2, false},    // stop 2222 before IPOINT exists
      {100, 1, 26999893, 3, true},   // 6 + 100 + 1 + NWK = 27000000
      {100, 1, 26999894, 3, false},  // stop 3333
      {1, 18666666, 0, 2, false},    // BD 3 x NUMEL fits, IB does not
  };
  for (const auto& k : cases) {
    Control c = counts(k.NUMNP, k.NUMEL, 1, 2, 0, 0);
    const StoragePositions p = k.stage == 1   ? stage1_positions(c)
                               : k.stage == 2 ? stage2_positions(c)
                                              : stage3_positions(c, k.NWK);
    EXPECT_EQ(fits(p, built_in), k.fits) << "stage " << k.stage << " NUMNP " << k.NUMNP << " NUMEL " << k.NUMEL
                                         << " NWK " << k.NWK;
  }
  // BD alone: 3 x NUMEL of stage 2 against a larger integer request.
  Control c = counts(1, 18666667, 1, 2, 0, 0);
  EXPECT_TRUE(fits(stage2_positions(c), {56000001, 2000000000}));
  EXPECT_FALSE(fits(stage2_positions(c), {56000000, 2000000000}));
}

TEST(StoragePlan, AbsurdCountsNeitherWrapNorFit) {
  // T = LD x NMAT1 = (2^31-1)^2 three times over exceeds 64 bits, and P = NFP x NVN = -(2^31-1)^2
  // brings the total back into range: only exact wide sums give Q + 11.
  Control c = counts(0, 0, I32MAX - 1, I32MAX, 0, 0);
  c.NFP = I32MAX;
  c.NVN = -I32MAX;
  const std::int64_t Q = std::int64_t{I32MAX} * I32MAX;
  const StoragePositions p = final_positions(c, 0);
  EXPECT_EQ(p.BD, Q + 11);
  EXPECT_EQ(p.IB, std::int64_t{I32MAX} + 3);  // NMAT1 + KSAVE + IPOINT's extra + 1
  EXPECT_FALSE(fits(p, {I32MAX, I32MAX}));

  // Negative table counts stay as read; their products can take the total below 64 bits.
  Control negative = counts(0, 0, 0, 2, 0, 0);
  negative.NFP = negative.NIP = negative.NQP = I32MAX;
  negative.NVN = negative.NIF = negative.NDQ = std::numeric_limits<std::int32_t>::min();
  const StoragePositions low = final_positions(negative, 0);
  EXPECT_EQ(low.BD, std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(fits(low, {BD_MINIMUM, IB_MINIMUM}));

  Control huge = counts(I32MAX, I32MAX, I32MAX, I32MAX, 1, I32MAX);
  huge.NVN = huge.NFP = huge.NIF = huge.NIP = huge.NDQ = huge.NQP = I32MAX;
  for (const auto& q : {stage1_positions(huge), stage2_positions(huge), stage3_positions(huge, I32MAX),
                        final_positions(huge, I32MAX)}) {
    EXPECT_GT(q.BD, 0);
    EXPECT_GT(q.IB, std::int64_t{I32MAX});
    EXPECT_FALSE(fits(q, {I32MAX, I32MAX}));
  }
}

TEST(StoragePlan, FinalPartitionCounts) {
  auto run = std::make_unique<keldron::base::Run>();
  run->ctl = counts(28, 24, 1, 3, 1, 0);
  run->m.NWK = 154;
  lay_out_final(*run);
  EXPECT_EQ(run->ctl.NMAT1, 2);
  EXPECT_EQ(run->ctl.NTP, 1);
  EXPECT_EQ(run->ctl.NNSV, 28);
  EXPECT_EQ(run->ctl.NWKSV, 154);

  run->ctl.ISAVE = 0;
  run->ctl.NT = 5;
  lay_out_final(*run);
  EXPECT_EQ(run->ctl.NTP, 5);
  EXPECT_EQ(run->ctl.NNSV, 1);
  EXPECT_EQ(run->ctl.NWKSV, 1);

  run->ctl.NUMMAT = I32MAX;  // no room for the group material: saturates instead of overflowing
  lay_out_final(*run);
  EXPECT_EQ(run->ctl.NMAT1, I32MAX);
}

class StorageReport : public ::testing::Test {
 protected:
  void SetUp() override {
    run = std::make_unique<keldron::base::Run>();
    test::capture_print_and_console(*run, print, console, "case.prn", "stdin", "stdout");
  }
  void flush() { run->units.flush_all(); }
  static std::string progress(const std::string& s) { return test::msgout(s); }

  std::unique_ptr<keldron::base::Run> run;
  std::string print, console;
};

TEST_F(StorageReport, StageLinesGoToPrintFileAndConsole) {
  report_stage(*run, {25, 145});
  report_stage(*run, {9999999, 10000000});  // seven digits fit, eight do not
  report_stage(*run, {std::int64_t{1} << 40, -5});
  flush();
  EXPECT_EQ(print,
            "***  BD =      25   *** IB =     145\n"
            "***  BD = 9999999   *** IB = *******\n"
            "***  BD = *******   *** IB =      -5\n");
  EXPECT_EQ(console, progress("***  BD =      25   *** IB =     145") +
                         progress("***  BD = 9999999   *** IB = *******") +
                         progress("***  BD = *******   *** IB =      -5"));
}

TEST_F(StorageReport, FinalPartitionFitsExactly) {
  run->ctl = counts(28, 24, 1, 3, 1, 2);
  run->m.NWK = 154;
  lay_out_final(*run);
  EXPECT_TRUE(final_storage(*run, {986, 441}));
  flush();
  EXPECT_EQ(print, "\n STORAGE REQUIRD  BD=     987 IB=     442\n");
  EXPECT_EQ(console, progress("***  BD =     987   *** IB =     442"));
}

TEST_F(StorageReport, OnePositionOverIsMemoryOver) {
  run->ctl = counts(28, 24, 1, 3, 1, 2);
  run->m.NWK = 154;
  lay_out_final(*run);
  for (const WorkSizes s : {WorkSizes{985, 441}, WorkSizes{986, 440}}) {
    print.clear();
    console.clear();
    EXPECT_FALSE(final_storage(*run, s));
    flush();
    EXPECT_EQ(print, "\n STORAGE REQUIRD  BD=     987 IB=     442\n !! ERROR !!! MEMORY OVER !! \n");
    EXPECT_EQ(console, progress("***  BD =     987   *** IB =     442") + progress(" !! ERROR !!! MEMORY OVER !! "));
  }
}

TEST(StoragePlan, SizeRuleOnlyEnlarges) {
  struct Case {
    WorkRequest request;
    long long BD, IB;
  };
  const Case cases[] = {
      {{0, 0}, 56000000, 27000000},
      {{10, 20}, 56000000, 27000000},
      {{-5, -1}, 56000000, 27000000},
      {{60000000, 30000000}, 60000000, 30000000},
      {{56000001, 0}, 56000001, 27000000},
      {{0, I32MAX}, 56000000, I32MAX},
  };
  for (const auto& k : cases) {
    const WorkSizes s = work_sizes(k.request);
    EXPECT_EQ(s.BD, k.BD) << k.request.BD;
    EXPECT_EQ(s.IB, k.IB) << k.request.IB;
  }
}

}  // namespace
}  // namespace keldron::run
