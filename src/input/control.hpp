#pragma once
#include "run/model.hpp"

namespace keldron::input {
// Title and control records 2 to 4 from unit 5, with their defaults applied in column order.
void read_control_records(run::Run& run);
// Time-control record and print-out times (TPRINT must be allocated, NTP entries).
void read_time_control(run::Run& run);
}  // namespace keldron::input
