/*
 * Starts the solver on a folder that has already been built and handles what it leaves there. The
 * argument list comes from the build result and from which files exist in the folder, so the build
 * must come first. Observations are written only after exit status 0, and their failure replaces
 * that status.
 */
#include "model/run.hpp"

#include <cstdio>
#include <filesystem>

#include "model/launch.hpp"
#include "post/observations.hpp"

namespace keldron::model {

namespace fs = std::filesystem;

void print_summary(const Built& b) {
  std::printf("%s: scenario %s, %zu nodes, %zu elements\n", b.dir.string().c_str(), b.scenario.c_str(), b.nodes,
              b.elements);
  for (const WellNode& w : b.wells)
    std::printf("  well %s: node %zu, %.6g from (%.10g, %.10g)\n", w.name.c_str(), w.node, w.distance, w.x, w.y);
}

int run_built(const Project&, const Built& b, const std::vector<std::string>& keldron_options, bool quiet) {
  const fs::path keldron = find_keldron();
  // Files made from an earlier run's results would no longer match.
  std::error_code ec;
  // With the error_code overload a failed removal does not throw, so the run still starts.
  fs::remove(b.dir / "OBS.CSV", ec);
  std::vector<std::string> args = {"-C", b.dir.string(), "case.dat", "case.prn", "--budget", "--solver", b.solver};
  args.insert(args.end(), {"--groups", "groups.csv"});
  if (fs::exists(b.dir / "leakage.csv")) args.insert(args.end(), {"--leakage", "leakage.csv"});
  if (quiet) args.push_back("-q");
  // The caller's options go last, after the fixed arguments.
  args.insert(args.end(), keldron_options.begin(), keldron_options.end());
  const int status = run_program(keldron, args);
  // The simulated heads at the observation points, once the run has written its results.
  if (status == 0 && fs::exists(b.dir / "obs.csv")) {
    try {
      post::write_run_observations(b.dir);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "keldron-model: %s\n", e.what());
      return 2;
    }
  }
  return status;
}

}  // namespace keldron::model
