#pragma once
#include "run/model.hpp"

namespace keldron::input {
// Head (kind 1) or discharge (any other kind) functions: for each function its pairs, then its table.
void read_boundary_functions(run::Run& run, run::Array2<double>& values, run::Array2<double>& times,
                             int points, int functions, int kind);
// Infiltration functions: all pairs first, then all tables.
void read_infiltration_functions(run::Run& run);
}  // namespace keldron::input
