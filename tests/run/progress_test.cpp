/*
 * Checks the progress line a run shows on a terminal: its wording, its estimate of the time left,
 * and how it is rewritten and cleared. The wording is tested with the static functions line and
 * done on a Run whose state is set by hand. The rest passes a temporary file to a
 * TerminalProgress, calls solved as a run would, and reads back the bytes. There the reporter
 * lives in an inner block, so it is gone before the file is read.
 */
#include "run/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace keldron::run {
namespace {

// What the reporter wrote to a temporary file.
std::string contents(std::FILE* f) {
  // Reading after writing on the same stream needs a flush or a reposition in between; the rewind
  // also makes the read start at the first byte.
  std::fflush(f);
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  return s;
}

// Owns the temporary file. It is declared before the reporter's block, so the file outlives the
// reporter that writes to it.
struct Sink {
  std::FILE* f = std::tmpfile();
  ~Sink() { std::fclose(f); }
};

TEST(TerminalProgress, LineShowsStepTimeIterationSolverAndElapsed) {
  auto run = std::make_unique<base::Run>();
  run->st.ISTEP = 0;
  EXPECT_EQ(TerminalProgress::line(*run, 191, 0.04),
            "keldron: steady state, step 0  time 0  iteration 1  solver 191 it  elapsed 0:00.0");
  run->st.ISTEP = 12;
  run->st.TIME = 36.5;
  // ITER counts from 0 and the line from 1, so 2 is shown as iteration 3.
  run->st.ITER = 2;
  EXPECT_EQ(TerminalProgress::line(*run, 7, 125.25),
            "keldron: step 12  time 36.5  iteration 3  solver 7 it  elapsed 2:05.2");
  // With IFINAL set the line says steady state even at step 12.
  run->st.IFINAL = 1;
  EXPECT_TRUE(TerminalProgress::line(*run, 7, 1.0).starts_with("keldron: steady state, step 12"));
}

TEST(TerminalProgress, TransientLineShowsTheSpanDoneAndTheTimeLeft) {
  auto run = std::make_unique<base::Run>();
  run->ctl.TEND = 365.0;
  run->st.ISTEP = 12;
  run->st.TIME = 36.5;
  EXPECT_DOUBLE_EQ(TerminalProgress::done(*run), 0.1);
  // 36.5 of 365 is 10 %. The time left is cut to whole seconds: 1127.9 s is 18 min 47.9 s, shown
  // as 18:47.
  EXPECT_EQ(TerminalProgress::line(*run, 7, 125.25, 1127.9),
            "keldron: step 12  time 36.5 (10 %)  iteration 1  solver 7 it  elapsed 2:05.2  left 18:47");
  // No estimate yet: the share alone.
  EXPECT_EQ(TerminalProgress::line(*run, 7, 1.0), "keldron: step 12  time 36.5 (10 %)  iteration 1  solver 7 it  elapsed 0:01.0");
  // A steady state has no span; neither has a FINAL TIME of 0.
  run->st.IFINAL = 1;
  // A negative share stands for "no span", since 0 is a valid share at the start of a run.
  EXPECT_LT(TerminalProgress::done(*run), 0.0);
  run->st.IFINAL = 0;
  run->ctl.TEND = 0.0;
  EXPECT_LT(TerminalProgress::done(*run), 0.0);
  EXPECT_EQ(TerminalProgress::line(*run, 7, 1.0, 5.0).find('%'), std::string::npos);
}

TEST(TerminalProgress, EstimatesTheTimeLeftFromThePaceOfTheSteps) {
  auto run = std::make_unique<base::Run>();
  run->ctl.TEND = 100.0;
  Sink sink;
  {
    // An interval of 0 lets both calls below write, however quickly they follow each other.
    TerminalProgress p(sink.f, std::chrono::seconds(0));
    run->st.ISTEP = 1;
    run->st.TIME = 10.0;
    p.solved(*run, 3);  // the first transient pass: the pace starts here
    run->st.ISTEP = 2;
    run->st.TIME = 20.0;
    p.solved(*run, 3);
  }
  const std::string out = contents(sink.f);
  const std::size_t second = out.find("\rkeldron: step 2  time 20 (20 %)");
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("\rkeldron: step 1  time 10 (10 %)  iteration 1  solver 3 it  elapsed ")) << out;
  // The first "left" in the whole output must be the first one after step 2 begins. Both searches
  // would also agree if there were none, which the next check rules out.
  EXPECT_EQ(out.find("left"), out.find("left", second)) << "no estimate from a single pass: " << out;
  EXPECT_NE(out.find("  left 0:", second), std::string::npos) << out;
}

TEST(TerminalProgress, RewritesInPlaceAndClearsWhatItShowed) {
  auto run = std::make_unique<base::Run>();
  Sink sink;
  {
    TerminalProgress p(sink.f, std::chrono::seconds(0));
    run->st.ISTEP = 10;
    p.solved(*run, 100);
    run->st.ISTEP = 9;
    p.solved(*run, 5);  // shorter: blanks over the rest, then the line again
    p.clear();
    p.clear();  // nothing left to clear
  }
  // Just the length of this text matters; the elapsed time may differ from 0.0 as long as it takes
  // as many characters.
  const std::string last = TerminalProgress::line(*run, 5, 0.0);
  const std::string out = contents(sink.f);
  EXPECT_TRUE(out.starts_with("\rkeldron: step 10  time 0  iteration 1  solver 100 it  elapsed 0:00.0"
                              "\rkeldron: step 9 "))
      << out;
  EXPECT_EQ(out.find('\n'), std::string::npos);
  // Blanks over the line shown last (the longer one was blanked when it was replaced).
  std::string cleared(last.size() + 2, ' ');
  cleared.front() = cleared.back() = '\r';
  EXPECT_TRUE(out.ends_with(cleared)) << out;
  // find gives the first match, so its being at the very end shows that the second clear() wrote
  // nothing.
  EXPECT_EQ(out.find(cleared), out.size() - cleared.size()) << "cleared once";
}

TEST(TerminalProgress, AtMostOneRewritePerInterval) {
  auto run = std::make_unique<base::Run>();
  Sink sink;
  {
    // The first call writes at once; the other 999 fall within the hour and must leave the file
    // alone.
    TerminalProgress p(sink.f, std::chrono::hours(1));
    for (int k = 1; k <= 1000; ++k) {
      run->st.ISTEP = k;
      p.solved(*run, k);
      p.before_console();  // a file, not a terminal shared with the console: the line stays
    }
  }
  const std::string out = contents(sink.f);
  EXPECT_TRUE(out.starts_with("\rkeldron: step 1 ")) << out;
  EXPECT_EQ(out.find("step 2 "), std::string::npos) << out;
}

}  // namespace
}  // namespace keldron::run
