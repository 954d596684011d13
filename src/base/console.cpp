/*
 * Sends messages down two separate paths: progress lines through the run's own console unit,
 * warnings and hints straight to stderr, needing no Run.
 */
#include "base/console.hpp"

#include <cstdio>
#include <string>

namespace keldron::base {

void MSGOUT(Run& run, std::string_view line) {
  static const Layout layout("(/,A80,/)");
  // The line is an 80-character text: padded (or cut) first, so A80 writes it left-aligned.
  std::string text(line.substr(0, 80));
  text.resize(80, ' ');
  // The progress hook is optional and runs before any of the line is written.
  if (run.progress) run.progress->before_console();
  write(run.units.console(), layout, {Out(std::string_view(text))});
  run.units.console().flush();
}

std::string shortest(double v) {
  char b[32];
  // The longest finite result, like -1.23457e-308, has 13 characters, so the buffer suffices;
  // 1234567 gives 1.23457e+06.
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

namespace {

void to_stderr(std::string_view kind, std::string_view text) {
  std::string line = "keldron: ";
  line.append(kind);
  line.append(text);
  line.push_back('\n');
  // One call for the assembled line keeps other threads' stderr writes from splitting it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void warn(std::string_view text) { to_stderr("warning: ", text); }

void hint(std::string_view text) { to_stderr("hint: ", text); }

}  // namespace keldron::base
