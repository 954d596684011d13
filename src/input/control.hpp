#pragma once
#include "base/model.hpp"

namespace keldron::input {
// Title and control records 2 to 4 from unit 5, with their defaults applied in column order.
void read_control_records(base::Run& run);
// Time-control record and print-out times (TPRINT must be allocated, NTP entries).
void read_time_control(base::Run& run);
}  // namespace keldron::input
