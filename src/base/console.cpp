#include "base/console.hpp"

#include <string>

namespace keldron::base {

void MSGOUT(Run& run, std::string_view line) {
  static const Layout layout("(/,A80,/)");
  // The line is an 80-character text: padded (or cut) first, so A80 writes it left-aligned.
  std::string text(line.substr(0, 80));
  text.resize(80, ' ');
  if (run.progress) run.progress->before_console();
  write(run.units.console(), layout, {Out(std::string_view(text))});
  run.units.console().flush();
}

}  // namespace keldron::base
