// The command line of a small tool: CLI11 parses it, --help and --version end the tool with status
// 0 and a wrong line with CLI11's message and status 2, the tools' status for their input refused.
#pragma once

#include <optional>

#include <CLI/CLI.hpp>

namespace keldron::tools {

// The status to end with now, or nothing when the tool goes on.
inline std::optional<int> parse_or_status(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  return std::nullopt;
}

}  // namespace keldron::tools
