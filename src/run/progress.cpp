/*
 * Keeps one status line on a stream up to date by returning the cursor with a carriage return and
 * writing over the old text. Each finished solution may redraw it, with text built from the run
 * state, the elapsed time and an estimate of the time left. The count of characters on display
 * links drawing and erasing: at zero there is nothing to erase. Erasing ahead of other output also
 * requests a redraw that skips the interval.
 */
#include "run/progress.hpp"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace keldron::run {

TerminalProgress::TerminalProgress(std::FILE* to, Clock::duration interval)
    : to_(to),
      interval_(interval),
      start_(Clock::now()),
      shares_terminal_(::isatty(::fileno(stdout)) == 1 && ::isatty(::fileno(to)) == 1) {}

void TerminalProgress::before_console() {
  // With either stream redirected, console text cannot run into the line, so it stays.
  if (!shares_terminal_ || shown_ == 0) return;
  clear();
  redraw_ = true;
}

void TerminalProgress::before_stderr() {
  if (shown_ == 0) return;
  clear();
  redraw_ = true;
}

TerminalProgress::~TerminalProgress() { clear(); }

namespace {

// m:ss.s for a duration, as the elapsed time is shown.
std::string clock_text(double seconds, bool tenths) {
  const int minutes = static_cast<int>(seconds / 60.0);
  char text[32];
  if (tenths)
    std::snprintf(text, sizeof text, "%d:%04.1f", minutes, seconds - 60.0 * minutes);
  else
    std::snprintf(text, sizeof text, "%d:%02d", minutes, static_cast<int>(seconds - 60.0 * minutes));
  return text;
}

}  // namespace

double TerminalProgress::done(const base::Run& run) {
  const base::RunState& s = run.st;
  const double end = run.ctl.TEND;
  // Written as a negated comparison so that a NaN end time also gives -1.
  if (s.ISTEP <= 0 || s.IFINAL > 0 || !(end > 0.0)) return -1.0;
  return std::clamp(s.TIME / end, 0.0, 1.0);
}

std::string TerminalProgress::line(const base::Run& run, int solver_iterations, double elapsed_seconds,
                                   double left_seconds) {
  const base::RunState& s = run.st;
  const bool steady = s.ISTEP <= 0 || s.IFINAL > 0;
  char text[200];
  std::snprintf(text, sizeof text, "keldron: %s %d  time %.6g", steady ? "steady state, step" : "step",
                static_cast<int>(s.ISTEP), s.TIME);
  std::string out = text;
  const double fraction = done(run);
  if (fraction >= 0.0) {
    std::snprintf(text, sizeof text, " (%d %%)", static_cast<int>(100.0 * fraction));
    out += text;
  }
  std::snprintf(text, sizeof text, "  iteration %d  solver %d it  elapsed %s", static_cast<int>(s.ITER) + 1,
                solver_iterations, clock_text(elapsed_seconds, true).c_str());
  out += text;
  // The upper bound also keeps clock_text's conversions to int in range.
  if (fraction >= 0.0 && left_seconds >= 0.0 && left_seconds < 1.0e7) out += "  left " + clock_text(left_seconds, false);
  return out;
}

void TerminalProgress::solved(const base::Run& run, int solver_iterations) {
  const Clock::time_point now = Clock::now();
  if (drawn_once_ && !redraw_ && now - last_ < interval_) return;
  drawn_once_ = true;
  redraw_ = false;
  last_ = now;
  // Console text written so far goes first: the line belongs below it.
  std::fflush(stdout);
  // Time left at the pace of the transient passes so far.
  double left = -1.0;
  const double fraction = done(run);
  if (fraction >= 0.0 && !paced_) {
    paced_ = true;
    pace_start_ = now;
    pace_done_ = fraction;
  } else if (fraction > pace_done_) {
    // Work left divided by the pace so far: from 0.2 to 0.5 in 30 s leaves 30 * 0.5 / 0.3 = 50 s.
    // Further passes at the starting fraction skip this, which avoids a division by zero.
    left = std::chrono::duration<double>(now - pace_start_).count() * (1.0 - fraction) / (fraction - pace_done_);
  }
  const std::string text =
      line(run, solver_iterations, std::chrono::duration<double>(now - start_).count(), left);
  // Blanks over the rest of a longer previous line; no terminal control sequences needed.
  const std::size_t pad = shown_ > text.size() ? shown_ - text.size() : 0;
  std::fprintf(to_, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
  // Written again so that the cursor ends right behind the text, not behind the blanks.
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
