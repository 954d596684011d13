/*
 * Turns the arguments into a CommandLine by means of CLI11. Options are declared first and bound
 * to fields of cl.options or to locals; one parse then fills those that were given, and the tail
 * copies the locals over and settles options that imply others. Validators run during the parse,
 * so a refused value never reaches the tail. Help, version and errors leave through one catch
 * block that sets exit_now, which a caller must test before using the options.
 */
#include "run/command_line.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "matrix/solver.hpp"

#ifndef KELDRON_VERSION
// A value from the build must be a string literal, because version() returns it as a const char*.
#define KELDRON_VERSION "unknown"
#endif

namespace keldron::run {

const char* version() { return KELDRON_VERSION; }

namespace {

// Reply names are 20-character texts; a longer name given on the command line would be cut
// without a word by that rule, and then name another file, so it is refused.
constexpr std::size_t NAME_LENGTH = 20;

// CLI11 takes a returned text as the error and an empty one as approval. A name of 20 characters
// passes, one of 21 is refused; an empty name fails the second test just as blanks do, since
// find_first_not_of finds nothing in either.
std::string check_name(const std::string& name) {
  if (name.size() > NAME_LENGTH)
    return "the name '" + name + "' is " + std::to_string(name.size()) + " characters long; file names have at most " +
           std::to_string(NAME_LENGTH) + " characters";
  if (name.find_first_not_of(' ') == std::string::npos) return "a file name may not be empty";
  return {};
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine cl;
  CLI::App app("keldron " + std::string(version()) +
                   ": finite-element groundwater flow in one aquifer layer.\n"
                   "With no arguments the run asks for the data and print file names on the console.\n"
                   "WORK.LST in the working directory names the work and result files.",
               "keldron");
  app.set_version_flag("--version", std::string("keldron ") + version());
  app.footer(
      "Exit status: 0 the run did what was asked; 1 command line refused; 2 file, record or data error;\n"
      "3 data rejected by the node or element checks; 4 steady state not converged; 6 MEMORY OVER;\n"
      "7 a step still failing after MAXREC halvings; 8 stop code 0; 87, 174, 5, 231 stop codes 1111,\n"
      "2222, 3333, 999; 128 + N interrupted by signal N (SIGINT 130, SIGTERM 143, SIGHUP 129).\n"
      "Standard error says why in a line starting with 'keldron:'.");
  app.get_formatter()->column_width(30);

  // The parser writes into these locals by reference. Because check_name refuses an empty name, an
  // empty string after the parse means that the argument was not given.
  std::string data, print;
  app.add_option("DATA", data, "input data file (skips the console questions; PRINT is then required)")
      ->check(CLI::Validator(check_name, "", "name"))
      ->type_name("FILE");
  app.add_option("PRINT", print, "print file")->check(CLI::Validator(check_name, "", "name"))->type_name("FILE");
  std::string dir;
  app.add_option("-C,--directory", dir, "run in DIR: every file of the run is opened there")->type_name("DIR");

  std::string known;
  for (const std::string& n : matrix::solver_names()) known += (known.empty() ? "" : ", ") + n;
  app.add_option("--solver", cl.options.solver, "linear solver of the free heads: " + known)
      ->check(CLI::Validator(
          [known](const std::string& name) {
            // Asked before the list is searched, so that a name with a reason of its own gets that
            // reason and not the general 'unknown solver' answer.
            const std::string why = matrix::solver_unavailable(name);
            if (!why.empty()) return why;
            for (const std::string& n : matrix::solver_names())
              if (n == name) return std::string();
            return "unknown solver '" + name + "'; this build offers " + known;
          },
          "NAME", "solver"))
      ->capture_default_str();
  app.add_flag("--timings", cl.options.timings,
               "at the end, wall and processor seconds per phase (input, structure, assembly, solve, output) "
               "on standard error");

  app.add_option("--threads", cl.options.parallel.threads,
                 "threads that read the node and element records and write their echo, allocate the arrays, "
                 "build the matrix structure and assemble: 0 as many as the cores the process may use (at "
                 "most 12), 1 none; the files are the same for every N")
      ->check(CLI::Range(0, 256).description(""))
      ->type_name("N")
      ->capture_default_str();

  bool progress = false, quiet = false;
  auto* progress_flag = app.add_flag("--progress", progress,
                                     "show the live progress line on standard error even when it is not a terminal");
  // Since --progress is excluded, at most one of the two flags is true after the parse and the
  // assignments to options.progress below never compete; with neither, its default stands.
  app.add_flag("-q,--quiet", quiet,
               "no live progress line, no hints, and on the console only the lines of the analysis: no "
               "start, storage or structure-build lines (the print file keeps every record)")
      ->excludes(progress_flag);
  auto* budget_flag = app.add_flag("--budget", cl.options.budget,
                                   "write the water budget of every result output to BUDGET.CSV and ZONEBUDGET.CSV");
  std::string leakage, groups;
  app.add_option("--leakage", leakage,
                 "head-dependent boundaries (rivers with a bed, drains, general heads, leaky covers) from the "
                 "CSV file FILE; their flows go to LEAKAGE.CSV at every result output")
      ->type_name("FILE");
  app.add_option("--groups", groups,
                 "with --budget: the budget of every boundary and well group of FILE (a groups.csv) to "
                 "GROUPBUDGET.CSV")
      ->type_name("FILE")
      ->needs(budget_flag);
  app.add_flag("--checkpoint", cl.options.checkpoint,
               "write the state of the run to PRINT.ckpt at every result output, so that --resume can continue it");
  // A given N is at least 1, so it always passes the > 0 test at the end that turns checkpoint on.
  app.add_option("--checkpoint-every", cl.options.checkpoint_every,
                 "also write the checkpoint every N time steps (implies --checkpoint)")
      ->check(CLI::Range(1, 2147483647).description(""))
      ->type_name("N");
  app.add_flag("--resume", cl.options.resume,
               "continue the run from its checkpoint (same folder, data and print file); keeps checkpointing");

  try {
    // CLI11 also ends --help and --version by throwing a ParseError, with exit code 0, so one
    // handler serves answers and refusals.
    app.parse(argc, argv);
    // Positionals fill in order: a single name sets data, leaves print empty and is refused, while
    // no name leaves both empty and passes. Throwing inside the try gives this case the same
    // message form and status as CLI11's own errors.
    if (!data.empty() && print.empty())
      throw CLI::ValidationError("PRINT", "the print file name is required after the data file name");
  } catch (const CLI::ParseError& e) {
    cl.exit_now = true;
    // CLI11's own message for help and version (status 0); a wrong line gets one keldron: line.
    if (e.get_exit_code() == 0) {
      cl.exit_status = app.exit(e);
    } else {
      std::fprintf(stderr, "keldron: %s (keldron --help shows the command line)\n", e.what());
      // CLI11's various nonzero codes are folded into 1, as the footer promises; other numbers
      // there stand for other endings.
      cl.exit_status = 1;
    }
    return cl;
  }
  if (!data.empty()) {
    cl.options.data_name = data;
    cl.options.print_name = print;
  }
  // An empty text after -C, --leakage or --groups counts as not given, and the default stays.
  if (!dir.empty()) cl.directory = dir;
  if (!leakage.empty()) cl.options.leakage_file = leakage;
  if (!groups.empty()) cl.options.groups_file = groups;
  if (progress) cl.options.progress = base::Options::Progress::On;
  if (quiet) {
    cl.options.progress = base::Options::Progress::Off;
    cl.options.quiet = true;
  }
  // A resumed run may be stopped again: it goes on writing checkpoints.
  if (cl.options.checkpoint_every > 0 || cl.options.resume) cl.options.checkpoint = true;
  return cl;
}

}  // namespace keldron::run
