// The checkpoint options of the command line: what each asks of the run, and the values refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/command_line.hpp"

namespace keldron::run {
namespace {

// Each case builds an argument list, runs it through parse_command_line, and checks either the
// options that come back or the early exit with its status. parse puts the program name in front,
// as argv[0], so the cases list only what a user types.
CommandLine parse(std::vector<const char*> args) {
  args.insert(args.begin(), "keldron");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CheckpointOptions, WhatEachOptionAsksOfTheRun) {
  struct Case {
    std::vector<const char*> args;
    bool checkpoint, resume;
    int every;
  };
  // Both --checkpoint-every and --resume turn checkpointing on by themselves. A step count of 0
  // means that none was given.
  const Case cases[] = {
      {{}, false, false, 0},
      {{"--checkpoint", "a.dat", "a.prn"}, true, false, 0},
      {{"--checkpoint-every", "25", "a.dat", "a.prn"}, true, false, 25},
      {{"--resume"}, true, true, 0},
      {{"--resume", "--checkpoint-every", "3"}, true, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    const CommandLine cl = parse(c.args);
    ASSERT_FALSE(cl.exit_now);
    EXPECT_EQ(cl.options.checkpoint, c.checkpoint);
    EXPECT_EQ(cl.options.resume, c.resume);
    EXPECT_EQ(cl.options.checkpoint_every, c.every);
  }
}

TEST(CheckpointOptions, AStepCountBelowOneOrNotANumberIsRefused) {
  for (const char* n : {"0", "-4", "many"}) {
    SCOPED_TRACE(n);
    // The count is the only fault here, since --resume without file names is accepted above.
    const CommandLine cl = parse({"--checkpoint-every", n});
    EXPECT_TRUE(cl.exit_now);
    EXPECT_EQ(cl.exit_status, 1);
  }
}

}  // namespace
}  // namespace keldron::run
