#include "input/functions.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/layout.hpp"

namespace keldron::input {

namespace {

using base::In;
using base::Out;

void check_room(const base::Array2<double>& values, const base::Array2<double>& times, int points,
                int functions) {
  if (functions <= 0) return;
  const auto rows = static_cast<std::size_t>(points), cols = static_cast<std::size_t>(functions);
  if (values.rows() < rows || values.cols() < cols || times.rows() < rows || times.cols() < cols)
    throw std::logic_error("time-function tables smaller than their counts");
}

// Every function needs at least one point of room; a negative count (kept as read) has none.
void check_points(int points, int functions, const char* kind) {
  if (functions > 0 && points < 1)
    throw base::InputError(std::string("TIME FUNCTIONS: ") + kind + " functions with " + std::to_string(points) +
                          " points; expected at least 1");
}

// The pairs (value, time) of function f, four pairs per record from a new record.
void read_function(base::TextIn& in, base::Array2<double>& values, base::Array2<double>& times, int points,
                   int f) {
  static const base::Layout layout("(8E10.3)");
  std::vector<In> targets;
  targets.reserve(2 * static_cast<std::size_t>(points));
  for (int i = 1; i <= points; ++i) {
    targets.emplace_back(values(i, f));
    targets.emplace_back(times(i, f));
  }
  base::read(in, layout, targets);
}

std::vector<Out> function_pairs(const base::Array2<double>& values, const base::Array2<double>& times, int points,
                                int f) {
  std::vector<Out> v;
  v.reserve(2 * static_cast<std::size_t>(points));
  for (int i = 1; i <= points; ++i) {
    v.emplace_back(values(i, f));
    v.emplace_back(times(i, f));
  }
  return v;
}

[[noreturn]] void bad_number(std::string_view group, std::int32_t N, std::int32_t k, const char* kind,
                             std::int32_t f, std::int32_t switch_value, const char* switch_name, std::int32_t count,
                             const char* count_name) {
  std::string msg = std::string(group) + ": node " + std::to_string(N) + " with KODE " + std::to_string(k) +
                    " follows " + kind + " function " + std::to_string(f);
  if (switch_value != 1)
    msg += ", but no " + std::string(kind) + " functions were read (" + switch_name + " = " +
           std::to_string(switch_value) + ")";
  else
    msg += "; expected 1 to " + std::string(count_name) + " = " + std::to_string(count);
  throw base::InputError(msg);
}

}  // namespace

void read_boundary_functions(base::Run& run, base::Array2<double>& values, base::Array2<double>& times, int points,
                             int functions, int kind) {
  static const base::Layout head_heading("(/,/,' TABLE OF  HEAD   VS   TIME AT VARIABLE BOUNDARY ',I5,/)");
  static const base::Layout discharge_heading(
      "(/,/,' TABLE OF  DISCHARGE   VS   TIME AT VARIABLE BOUNDARY ',I5,/)");
  static const base::Layout table("(1P,10E12.4)");
  check_points(points, functions, kind == 1 ? "head" : "discharge");
  check_room(values, times, points, functions);
  base::TextIn& in = run.units.in(base::Units::INPUT);
  base::TextOut& out = run.units.out(base::Units::PRINT);
  for (int f = 1; f <= functions; ++f) {
    read_function(in, values, times, points, f);
    base::write(out, kind == 1 ? head_heading : discharge_heading, {f});
    base::write(out, table, function_pairs(values, times, points, f));
  }
}

void read_infiltration_functions(base::Run& run) {
  static const base::Layout heading("(/,/,' TABLE OF INFILTRATION RATE VERSUS TIME ',I5,/)");
  // Without a scale factor: the rates print as 0.dddd mantissas, unlike the boundary tables.
  static const base::Layout table("(10E12.4)");
  base::Model& m = run.m;
  const int points = run.ctl.NIP, functions = run.ctl.NIF;
  check_points(points, functions, "infiltration");
  check_room(m.FIRATE, m.FITIME, points, functions);
  base::TextIn& in = run.units.in(base::Units::INPUT);
  base::TextOut& out = run.units.out(base::Units::PRINT);
  for (int f = 1; f <= functions; ++f) read_function(in, m.FIRATE, m.FITIME, points, f);
  for (int f = 1; f <= functions; ++f) {
    base::write(out, heading, {f});
    base::write(out, table, function_pairs(m.FIRATE, m.FITIME, points, f));
  }
}

bool head_code(std::int32_t k) { return k == 3 || k == -88 || k == 13 || k == -13 || k == 14 || k == -14; }

void check_node_function_number(const base::Run& run, std::int32_t N, std::string_view group) {
  const base::Control& c = run.ctl;
  const std::int32_t k = run.m.KODE(N), f = run.m.NOBU(N);
  // The message is made only for a node that fails: the check runs over every node of the mesh.
  // Without head functions such a node would be held at its start head as a fixed one: a node
  // meant to follow a function is refused instead.
  if (head_code(k) && (c.IVHEAD != 1 || f < 1 || f > c.NVN))
    bad_number(group, N, k, "head", f, c.IVHEAD, "IVHEAD", c.NVN, "NVN");
  if (c.IVQ != 0 && k == -6 && (c.IVQ != 1 || f < 1 || f > c.NDQ))
    bad_number(group, N, k, "discharge", f, c.IVQ, "IVQ", c.NDQ, "NDQ");
}

void check_function_numbers(base::Run& run) {
  const base::Control& c = run.ctl;
  if (c.IMESH == 1) return;
  for (std::int32_t N = 1; N <= c.NUMNP; ++N) check_node_function_number(run, N, "NODE RECORDS");
  // Only the non-steady passes look the infiltration functions up. An element that is inactive
  // now takes no part in the assembly; once the groups are read, every element that a group can
  // switch on already carries the group material.
  if (c.IINF == 1 && c.IPROB != -1) {
    for (std::int32_t e = 1; e <= c.NUMEL; ++e) {
      if (run.m.MAT(e) <= 0) continue;
      const std::int32_t f = run.m.INFN(e);
      if (f < 1 || f > c.NIF)
        throw base::InputError("ELEMENT RECORDS: element " + std::to_string(e) + " follows infiltration function " +
                              std::to_string(f) + "; expected 1 to NIF = " + std::to_string(c.NIF) +
                              (f == 0 ? " (a generated element has none: give it a record of its own)" : ""));
    }
  }
}

}  // namespace keldron::input
