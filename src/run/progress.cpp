/*
 * Keeps one status line on a stream up to date by rewriting it after a carriage return. Each
 * redraw stores the length of its text in shown_, and the next redraw or clear() blanks out that
 * many characters. Before other console text the line is wiped and redraw_ is set, so the next
 * solution draws it again without waiting for the interval.
 */
#include "run/progress.hpp"

#include <cstdio>

#include <unistd.h>

namespace keldron::run {

TerminalProgress::TerminalProgress(std::FILE* to, Clock::duration interval)
    : to_(to),
      interval_(interval),
      start_(Clock::now()),
      shares_terminal_(::isatty(::fileno(stdout)) == 1 && ::isatty(::fileno(to)) == 1) {}

void TerminalProgress::before_console() {
  if (!shares_terminal_ || shown_ == 0) return;
  clear();
  redraw_ = true;
}

TerminalProgress::~TerminalProgress() { clear(); }

std::string TerminalProgress::line(const base::Run& run, int solver_iterations, double elapsed_seconds) {
  const base::RunState& s = run.st;
  const bool steady = s.ISTEP <= 0 || s.IFINAL > 0;
  char text[160];
  // Cutting to whole minutes leaves the rest for the seconds: 125.5 s is printed as 2:05.5.
  const int minutes = static_cast<int>(elapsed_seconds / 60.0);
  const double seconds = elapsed_seconds - 60.0 * minutes;
  std::snprintf(text, sizeof text, "keldron: %s %d  time %.6g  iteration %d  solver %d it  elapsed %d:%04.1f",
                steady ? "steady state, step" : "step", static_cast<int>(s.ISTEP), s.TIME, static_cast<int>(s.ITER) + 1,
                solver_iterations, minutes, seconds);
  return text;
}

void TerminalProgress::solved(const base::Run& run, int solver_iterations) {
  const Clock::time_point now = Clock::now();
  if (drawn_once_ && !redraw_ && now - last_ < interval_) return;
  drawn_once_ = true;
  redraw_ = false;
  last_ = now;
  // Console text written so far goes first: the line belongs below it.
  std::fflush(stdout);
  const std::string text = line(run, solver_iterations, std::chrono::duration<double>(now - start_).count());
  // Blanks over the rest of a longer previous line; no terminal control sequences needed.
  const std::size_t pad = shown_ > text.size() ? shown_ - text.size() : 0;
  std::fprintf(to_, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
  // The blanks left the cursor beyond the text; writing the text again brings it back to the end
  // of the line.
  if (pad > 0) std::fprintf(to_, "\r%s", text.c_str());
  std::fflush(to_);
  shown_ = text.size();
}

void TerminalProgress::clear() {
  if (shown_ == 0) return;
  std::fprintf(to_, "\r%*s\r", static_cast<int>(shown_), "");
  std::fflush(to_);
  shown_ = 0;
}

}  // namespace keldron::run
