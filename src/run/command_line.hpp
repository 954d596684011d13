#pragma once
#include <optional>
#include <string>

#include "base/model.hpp"

namespace keldron::run {
// What the command line of `keldron` asks for. With no argument at all every field keeps its
// default and the run is the plain program: the two console questions, every file as always.
struct CommandLine {
  base::Options options;                  // handed to the run state as it stands
  std::optional<std::string> directory;   // -C DIR: the working directory of the run
  bool exit_now = false;                  // --help or --version was answered (or the line refused)
  int exit_status = 0;                    // the status to end with when exit_now
};

// The one place where the options of `keldron` are declared. Answers --help and --version on
// standard output, a wrong command line on standard error (status 1); both set exit_now.
CommandLine parse_command_line(int argc, const char* const* argv);

// The version of every keldron executable, from the build.
const char* version();
}  // namespace keldron::run
