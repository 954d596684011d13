#pragma once
#include "base/model.hpp"

namespace keldron::output {
// Mesh block M1..M5 of the result file (unit 9).
void write_mesh_block(base::Run& run);
// Result output: POSTOUT.TXT line, S1..S3 on unit 9, the unit-56 line.
void write_results(base::Run& run);
// Zero-time output: POSTOUT.TXT line with step 0 and time 0, S1..S3 with third element value 1.0.
void write_zero_time(base::Run& run);
}  // namespace keldron::output
