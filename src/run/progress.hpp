// The live progress line: one line on a terminal, rewritten in place, for a person watching a run.
// It never reaches the program's files; with standard error redirected the driver attaches none
// (unless --progress asks for it).
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "base/model.hpp"

namespace keldron::run {

class TerminalProgress final : public base::ProgressReporter {
 public:
  using Clock = std::chrono::steady_clock;
  // At most one rewrite per `interval`: a terminal kept busy slows the run it reports.
  explicit TerminalProgress(std::FILE* to, Clock::duration interval = std::chrono::milliseconds(100));
  ~TerminalProgress() override;

  void solved(const base::Run& run, int solver_iterations) override;
  // Console text on the same terminal would run into the line: it is cleared first, and drawn again
  // after the next solution, whatever the interval (the console is written that often anyway).
  void before_console() override;
  void before_stderr() override;
  // Removes the line, leaving the cursor at the start of an empty line.
  void clear();

  // The text of the line for a pass, for the tests; `left_seconds` below 0 when there is no
  // estimate yet.
  static std::string line(const base::Run& run, int solver_iterations, double elapsed_seconds,
                          double left_seconds = -1.0);
  // The part of the time span (0 to FINAL TIME) that a transient pass has reached, from 0 to 1;
  // below 0 for a steady state or a span of no length.
  static double done(const base::Run& run);

 private:
  std::FILE* to_;
  Clock::duration interval_;
  Clock::time_point start_;
  Clock::time_point last_{};
  bool drawn_once_ = false;
  // The first transient pass seen, from which the pace of the rest is estimated: the steady state
  // before it says nothing about how long the steps take.
  bool paced_ = false;
  Clock::time_point pace_start_{};
  double pace_done_ = 0.0;
  bool shares_terminal_ = false;  // standard output is the same kind of terminal
  bool redraw_ = false;
  std::size_t shown_ = 0;  // characters on the terminal now
};

}  // namespace keldron::run
