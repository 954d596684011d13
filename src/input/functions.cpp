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
  // Leaves before the casts below, where a negative count would turn into a huge unsigned one. The
  // number of points is at least 1 past this line because the readers call check_points first.
  if (functions <= 0) return;
  const auto rows = static_cast<std::size_t>(points), cols = static_cast<std::size_t>(functions);
  if (values.rows() < rows || values.cols() < cols || times.rows() < rows || times.cols() < cols)
    throw std::logic_error("time-function tables smaller than their counts");
}

// Every function needs at least one point of room; a negative count (kept as read) has none.
void check_points(const base::Run& run, int points, int functions, const char* kind) {
  // The count of points stands in control record 4: NFP columns 11-15, NIP 66-70, NQP 56-60.
  const int first = kind[0] == 'h' ? 11 : kind[0] == 'i' ? 66 : 56;
  if (functions > 0 && points < 1)
    throw base::InputError(run.ctl.RECORD4_AT + ", columns " + std::to_string(first) + "-" + std::to_string(first + 4),
                           std::string("TIME FUNCTIONS: ") + kind + " functions with " + std::to_string(points) +
                               " points; expected at least 1");
}

// The pairs (value, time) of function f, four pairs per record from a new record.
void read_function(base::TextIn& in, base::Array2<double>& values, base::Array2<double>& times, int points,
                   int f) {
  static const base::Layout layout("(8E10.3)");
  // The targets stand for the table entries themselves, so one read fills column f in place. With
  // 5 points there are 10 fields: 8 on the first record and 2 on the second.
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

[[noreturn]] void bad_number(const std::string& where, std::string_view group, std::int32_t N, std::int32_t k,
                             const char* kind, std::int32_t f, std::int32_t switch_value, const char* switch_name,
                             std::int32_t count, const char* count_name) {
  std::string msg = std::string(group) + ": node " + std::to_string(N) + " with KODE " + std::to_string(k) +
                    " follows " + kind + " function " + std::to_string(f);
  if (switch_value != 1)
    msg += ", but no " + std::string(kind) + " functions were read (" + switch_name + " = " +
           std::to_string(switch_value) + ")";
  else
    msg += "; expected 1 to " + std::string(count_name) + " = " + std::to_string(count);
  throw base::InputError(where, msg);
}

std::vector<long>& records_of(base::Run& run, int kind) {
  return kind == 1 ? run.at.head : kind == 2 ? run.at.discharge : run.at.infiltration;
}

}  // namespace

void read_boundary_functions(base::Run& run, base::Array2<double>& values, base::Array2<double>& times, int points,
                             int functions, int kind) {
  static const base::Layout head_heading("(/,/,' TABLE OF  HEAD   VS   TIME AT VARIABLE BOUNDARY ',I5,/)");
  static const base::Layout discharge_heading(
      "(/,/,' TABLE OF  DISCHARGE   VS   TIME AT VARIABLE BOUNDARY ',I5,/)");
  static const base::Layout table("(1P,10E12.4)");
  check_points(run, points, functions, kind == 1 ? "head" : "discharge");
  check_room(values, times, points, functions);
  base::TextIn& in = run.units.in(base::Units::INPUT);
  base::TextOut& out = run.units.out(base::Units::PRINT);
  kind = kind == 1 ? 1 : 2;
  records_of(run, kind).assign(1, 0);
  for (int f = 1; f <= functions; ++f) {
    records_of(run, kind).push_back(in.record_number() + 1);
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
  check_points(run, points, functions, "infiltration");
  check_room(m.FIRATE, m.FITIME, points, functions);
  base::TextIn& in = run.units.in(base::Units::INPUT);
  base::TextOut& out = run.units.out(base::Units::PRINT);
  run.at.infiltration.assign(1, 0);
  for (int f = 1; f <= functions; ++f) {
    run.at.infiltration.push_back(in.record_number() + 1);
    read_function(in, m.FIRATE, m.FITIME, points, f);
  }
  for (int f = 1; f <= functions; ++f) {
    base::write(out, heading, {f});
    base::write(out, table, function_pairs(m.FIRATE, m.FITIME, points, f));
  }
}

// Codes missing from this list pass the head check whatever their NOBU is, so it must cover each
// code for which a head function is looked up.
bool head_code(std::int32_t k) { return k == 3 || k == -88 || k == 13 || k == -13 || k == 14 || k == -14; }

std::string function_pair_at(const base::Run& run, int kind, std::int32_t f, int pair, bool time) {
  const std::vector<long>& first = kind == 1 ? run.at.head : kind == 2 ? run.at.discharge : run.at.infiltration;
  if (f < 1 || static_cast<std::size_t>(f) >= first.size() || pair < 1) return run.at.file;
  // Four pairs (value, time) of E10.3 to a record.
  const int column = 20 * ((pair - 1) % 4) + (time ? 11 : 1);
  return base::record_at(run.at.file, first[static_cast<std::size_t>(f)] + (pair - 1) / 4, column, column + 9);
}

void check_node_function_number(const base::Run& run, std::int32_t N, std::string_view group,
                                const std::string& where) {
  const base::Control& c = run.ctl;
  const std::int32_t k = run.m.KODE(N), f = run.m.NOBU(N);
  // The message is made only for a node that fails: the check runs over every node of the mesh.
  // Without head functions such a node would be held at its start head as a fixed one: a node
  // meant to follow a function is refused instead.
  if (head_code(k) && (c.IVHEAD != 1 || f < 1 || f > c.NVN))
    bad_number(where.empty() ? base::node_field_at(run, N, 3) : where, group, N, k, "head", f, c.IVHEAD, "IVHEAD",
               c.NVN, "NVN");
  if (c.IVQ != 0 && k == -6 && (c.IVQ != 1 || f < 1 || f > c.NDQ))
    bad_number(where.empty() ? base::node_field_at(run, N, 3) : where, group, N, k, "discharge", f, c.IVQ, "IVQ", c.NDQ,
               "NDQ");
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
        throw base::InputError(base::element_field_at(run, e, 8),
                               "ELEMENT RECORDS: element " + std::to_string(e) + " follows infiltration function " +
                                   std::to_string(f) + "; expected 1 to NIF = " + std::to_string(c.NIF) +
                                   (f == 0 ? " (a generated element has none: give it a record of its own)" : ""));
    }
  }
}

}  // namespace keldron::input
