// keldron-lint: reads a data file with the program's own readers and reports the values that read
// without complaint but are very likely typing errors, with record, columns and the fix.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "tool_command_line.hpp"
#include "base/scratch.hpp"
#include "run/command_line.hpp"
#include "run/lint.hpp"

// The whole file is read into memory, checked by lint_data and reported finding by finding on
// standard output. The exit status comes from the report, except when the command line settles it
// or the file cannot be opened.
int main(int argc, char** argv) {
  CLI::App app(std::string("keldron-lint ") + keldron::run::version() +
                   ": checks a keldron data file for what reads without complaint but is very likely not what was "
                   "meant.\nStatus 0: clean; 1: warnings; 2: errors (or the file cannot be read).",
               "keldron-lint");
  app.set_version_flag("--version", std::string("keldron-lint ") + keldron::run::version());
  std::string data;
  bool quiet = false;
  app.add_option("DATA", data, "the data file")->required();
  app.add_flag("-q,--quiet", quiet, "no summary line, only the findings");
  // A status here means the command line has already decided the outcome, so the data file is not
  // touched.
  if (const auto status = keldron::tools::parse_or_status(app, argc, argv)) return *status;
  try {
    std::ifstream f(data, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "keldron-lint: cannot open %s\n", data.c_str());
      return 2;
    }
    std::ostringstream text;
    text << f.rdbuf();
    // The scratch directory is declared before the check and lives to the end of the block, so its
    // path stays valid while lint_data uses it.
    const keldron::base::ScratchDir scratch("keldron-lint");
    const keldron::run::LintReport report = keldron::run::lint_data(text.str(), data, scratch.path());
    for (const auto& finding : report.findings)
      std::printf("%s\n", keldron::run::format_finding(finding, data).c_str());
    // Quiet drops just this count; findings and exit status stay the same.
    if (!quiet)
      std::printf("%s: %zu error(s), %zu warning(s)\n", data.c_str(),
                  report.count(keldron::run::LintFinding::Level::Error),
                  report.count(keldron::run::LintFinding::Level::Warning));
    std::fflush(stdout);
    return report.status();
  } catch (const std::exception& e) {
    // Exceptions from reading or checking end as status 2, the same as a file that cannot be
    // opened.
    std::fprintf(stderr, "keldron-lint: %s\n", e.what());
    return 2;
  }
}
