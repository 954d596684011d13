#include "model/run.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/scratch.hpp"
#include "model/launch.hpp"
// The observations' writer belongs to the post-processing; a build without it writes no OBS.CSV.
#if __has_include("post/observations.hpp")
#include "post/observations.hpp"
#define KELDRON_MODEL_OBSERVATIONS 1
#endif

namespace keldron::model {

namespace fs = std::filesystem;

void print_summary(const Built& b) {
  std::printf("%s: scenario %s, %zu nodes, %zu elements\n", b.dir.string().c_str(), b.scenario.c_str(), b.nodes,
              b.elements);
  for (const WellNode& w : b.wells)
    std::printf("  well %s: node %zu, %.6g from (%.10g, %.10g)\n", w.name.c_str(), w.node, w.distance, w.x, w.y);
}

namespace {

// Whether this keldron takes an option, from its --help.
bool offers(const fs::path& keldron, const std::string& option) {
  const base::ScratchDir scratch("keldron-model-help");
  const fs::path out = scratch.path() / "help.txt";
  if (run_program(keldron, {"--help"}, out) != 0) return false;
  std::ifstream f(out);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str().find(option) != std::string::npos;
}

}  // namespace

int run_built(const Project&, const Built& b, const std::vector<std::string>& keldron_options, bool quiet) {
  const fs::path keldron = find_keldron();
  // Files made from an earlier run's results would no longer match.
  std::error_code ec;
  fs::remove(b.dir / "OBS.CSV", ec);
  std::vector<std::string> args = {"-C", b.dir.string(), "case.dat", "case.prn", "--budget", "--solver", b.solver};
  if (offers(keldron, "--groups")) args.insert(args.end(), {"--groups", "groups.csv"});
  if (fs::exists(b.dir / "leakage.csv")) args.insert(args.end(), {"--leakage", "leakage.csv"});
  if (quiet) args.push_back("-q");
  args.insert(args.end(), keldron_options.begin(), keldron_options.end());
  const int status = run_program(keldron, args);
#ifdef KELDRON_MODEL_OBSERVATIONS
  // The simulated heads at the observation points, once the run has written its results.
  if (status == 0 && fs::exists(b.dir / "obs.csv")) {
    try {
      post::write_run_observations(b.dir);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "keldron-model: %s\n", e.what());
      return 2;
    }
  }
#else
  if (status == 0 && fs::exists(b.dir / "obs.csv") && !quiet)
    std::fprintf(stderr, "keldron-model: this build has no post-processing of observations: no OBS.CSV\n");
#endif
  return status;
}

}  // namespace keldron::model
