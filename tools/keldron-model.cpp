// keldron-model: a whole model from one project file. `build` writes the run folder of a scenario
// (the data file and what its nodes became), `run` builds it and runs keldron there.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "model/build.hpp"
#include "model/project.hpp"
#include "model/run.hpp"
#include "run/command_line.hpp"
#include "tool_command_line.hpp"

// Gmsh's quadrilateral recombination keeps a few small objects to the end of the process; in a
// sanitizer build they are not ours to report (the hook is read only by LeakSanitizer).
extern "C" const char* __lsan_default_suppressions() { return "leak:libgmsh.so\n"; }

// The arguments are split at "--" first, then CLI11 parses the front part, the project is read and
// built, and for `run` the back part is handed to run_built.
int main(int argc, char** argv) {
  // What follows "--" goes to keldron as it stands.
  std::vector<std::string> keldron_options;
  // The number of arguments CLI11 gets to see, argc when there is no "--". For "keldron-model run
  // m.toml -- --budget x" argc is 6, own becomes 3 and two options are kept for keldron. The
  // search stops at the first "--", so a later one is passed on like any other word.
  int own = argc;
  for (int k = 1; k < argc; ++k)
    if (std::string(argv[k]) == "--") {
      own = k;
      for (int j = k + 1; j < argc; ++j) keldron_options.emplace_back(argv[j]);
      break;
    }
  CLI::App app(std::string("keldron-model ") + keldron::run::version() +
                   ": a whole model from one project file (TOML; see docs/projects.md).\n"
                   "build writes the run folder of a scenario, run builds it and runs keldron there.",
               "keldron-model");
  app.set_version_flag("--version", std::string("keldron-model ") + keldron::run::version());
  // One subcommand is required, so further down "not run" can be read as build.
  app.require_subcommand(1);
  std::string project_file, dir, scenario;
  std::vector<std::string> sets;
  bool force = false, quiet = false;
  std::string mesh_cache;
  for (CLI::App* sub : {app.add_subcommand("build", "write the run folder: case.dat, WORK.LST, groups.csv, wells.csv, "
                                                    "project.toml, scenario.txt"),
                        app.add_subcommand("run", "build, then run keldron in the folder with --budget and the "
                                                  "project's solver (options after -- go to keldron); exit status: "
                                                  "the run's")}) {
    // Both subcommands bind the same variables. That works because a command line selects one of
    // them, and it keeps their options alike.
    sub->add_option("MODEL", project_file, "the project file (TOML)")->required();
    sub->add_option("-o,--output", dir, "the run folder (default: runs/SCENARIO beside the project)");
    sub->add_option("--scenario", scenario, "the scenario's name (default: the project's name)");
    sub->add_option("--set", sets, "KEY=VALUE: override a value of the project by its dotted key; repeatable")
        ->type_name("KEY=VALUE")
        ->allow_extra_args(false);
    sub->add_flag("--force", force, "build over a folder that holds another scenario");
    sub->add_option("--mesh-cache", mesh_cache,
                    "DIR: take the mesh of a .geo from DIR when the same files and options made it before, "
                    "else mesh it and keep it there (an ensemble's members mesh once)")
        ->type_name("DIR");
    sub->add_flag("-q,--quiet", quiet, "no summary");
  }
  if (const auto status = keldron::tools::parse_or_status(app, own, argv)) return *status;
  const bool run = app.got_subcommand("run");
  // This test needs the parsed subcommand and stands before the project is read, so nothing is
  // built on a refused line. A "--" with nothing after it leaves the list empty and is accepted
  // with build too.
  if (!run && !keldron_options.empty()) {
    std::fprintf(stderr, "keldron-model: options after -- go to keldron, which only 'run' starts\n");
    return 2;
  }
  try {
    const keldron::model::Project project = keldron::model::read_project(project_file, sets);
    keldron::model::BuildOptions options;
    // Options not given arrive as empty texts; the defaults the help names for them are not filled
    // in here.
    options.dir = dir;
    options.scenario = scenario;
    options.force = force;
    options.mesh_cache = mesh_cache;
    options.quiet = quiet;
    const keldron::model::Built built = keldron::model::build(project, options);
    if (!quiet) keldron::model::print_summary(built);
    if (!run) return 0;
    // The status of the run becomes the tool's own, unchanged, while an exception on the way ends
    // in the handlers below with 2.
    return keldron::model::run_built(project, built, keldron_options, quiet);
  } catch (const keldron::model::ProjectError& e) {
    std::fprintf(stderr, "keldron-model: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keldron-model: %s\n", e.what());
    return 2;
  }
}
