#pragma once
#include <string>

#include "base/model.hpp"
#include "base/units.hpp"

namespace keldron::input {
// Title and control records 2 to 4 from unit 5, with their defaults applied in column order.
void read_control_records(base::Run& run);
// Time-control record and print-out times (TPRINT must be allocated, NTP entries).
void read_time_control(base::Run& run);
// Warnings on standard error for legal time data that are almost surely a mistake: a negative
// MINIMUM ERROR (`where` names its record and columns), print-out times that do not increase
// (`per_record` fields of `width` columns from `first_record` on).
void warn_minimum_error(double ERRMIN, const std::string& where);
void warn_print_times(const base::TextIn& in, long first_record, int per_record, int width,
                      const base::Array1<double>& TPRINT, std::int32_t NT);
}  // namespace keldron::input
