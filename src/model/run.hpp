// A built run folder run: keldron started there with the water budget and the project's solver,
// then the files made from its results.
#pragma once

#include <string>
#include <vector>

#include "model/build.hpp"
#include "model/project.hpp"

namespace keldron::model {

// One line per well (its node and distance) and the folder, on standard output.
void print_summary(const Built& built);

// Runs keldron in the folder (case.dat, case.prn, --budget, --solver, the group budget of
// groups.csv, the leakage file when the build wrote one, then `keldron_options`), then writes
// OBS.CSV when the folder has observations; returns keldron's exit status (2 when OBS.CSV fails).
int run_built(const Project& project, const Built& built, const std::vector<std::string>& keldron_options,
              bool quiet);

}  // namespace keldron::model
