#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/model.hpp"

namespace keldron::input {
// Head (kind 1) or discharge (any other kind) functions: for each function its pairs, then its table.
void read_boundary_functions(base::Run& run, base::Array2<double>& values, base::Array2<double>& times,
                             int points, int functions, int kind);
// Infiltration functions: all pairs first, then all tables.
void read_infiltration_functions(base::Run& run);

// Rejects (InputError) function numbers that the time loop would look up outside their tables:
// NOBU of nodes with a head code (3, -88, 13, -13, 14, -14) when IVHEAD != 0, NOBU of nodes with
// KODE -6 when IVQ != 0, INFN of every active element when IINF = 1 and the run has non-steady
// passes; a switch other than 0 and 1 whose tables were never read counts as no table at all. A
// mesh-check-only run (IMESH = 1) uses no function and passes. Call once the node and element-group
// records are in (group elements are then active), before the first pass.
void check_function_numbers(base::Run& run);
// The node part of the check for node N alone (used again when a new boundary condition group
// gives nodes new codes); `group` names the record group in the message.
// Node codes whose head follows a head function (3, 13, -13, 14, -14, and -88).
bool head_code(std::int32_t k);
// `where` names the record and columns of the function number; empty: those of N's node record.
void check_node_function_number(const base::Run& run, std::int32_t N, std::string_view group,
                                const std::string& where = {});
// Where pair `pair` (from 1) of time function f was read, its value or its time: kind 1 head, 2
// discharge, 3 infiltration functions.
std::string function_pair_at(const base::Run& run, int kind, std::int32_t f, int pair, bool time);
}  // namespace keldron::input
