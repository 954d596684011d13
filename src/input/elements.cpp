#include "input/elements.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/layout.hpp"
#include "base/parallel.hpp"

namespace keldron::input {

namespace {

using base::Out;

// One element record as read, before it is stored under its own number.
struct ElementRecord {
  std::int32_t N = 0;
  std::int32_t IX[4] = {0, 0, 0, 0};
  std::int32_t MAT = 0;
  double EPAR = 0.0;
  std::int32_t INFN = 0;
};

void read_fixed(base::TextIn& in, ElementRecord& r) {
  static const base::Layout layout("(6I10,E10.3,I5)");
  base::read(in, layout, {r.N, r.IX[0], r.IX[1], r.IX[2], r.IX[3], r.MAT, r.EPAR, r.INFN});
}

ElementRecord read_free_form(base::TextIn& in) {
  ElementRecord r;
  // Free-form values that are left out keep the target's value; the record's own slots still hold
  // the zeros they were allocated with, so zero-initialised locals give the same result.
  base::read_free(in, {r.N, r.IX[0], r.IX[1], r.IX[2], r.IX[3], r.MAT, r.EPAR, r.INFN});
  return r;
}

[[noreturn]] void reject(const std::string& where, const std::string& what) {
  throw base::InputError(where, "ELEMENT RECORDS: " + what);
}

// Whether element e passes every check of check_elements below (which says what fails, and where).
bool element_passes(const base::Model& m, std::int32_t NUMNP, std::int32_t e) {
  const int nc = base::corners(m, e);
  const std::int32_t N[5] = {0, m.IX(e, 1), m.IX(e, 2), m.IX(e, 3), m.IX(e, 4)};
  for (int k = 1; k <= nc; ++k)
    if (N[k] < 1 || N[k] > NUMNP) return false;
  for (int i = 1; i <= nc; ++i)
    for (int j = i + 1; j <= nc; ++j)
      if (N[i] == N[j]) return false;
  for (int t = 0; t < nc - 2; ++t) {
    const std::int32_t n1 = N[1], na = N[2 + t], nb = N[3 + t];
    const double D = (m.X(na) - m.X(n1)) * (m.Y(nb) - m.Y(n1)) - (m.Y(na) - m.Y(n1)) * (m.X(nb) - m.X(n1));
    if (!(D > 0.0)) return false;
  }
  return true;
}

}  // namespace

void read_elements(base::Run& run) {
  static const base::Layout table("(I11,5I11,E10.3,I7)");
  base::Model& m = run.m;
  const std::int32_t NUMEL = run.ctl.NUMEL;
  if (NUMEL > 0 && m.MAT.size() != static_cast<std::size_t>(NUMEL))
    throw std::logic_error("read_elements: element arrays not allocated for NUMEL");

  std::int32_t last = 0;  // number of the last record read (m of the generation rule)
  base::TextIn& in = run.units.in(base::Units::INPUT);
  base::BatchReader<ElementRecord> fixed(in, run.opt.parallel, read_fixed);
  run.at.element.clear();
  run.at.free_elements = run.ctl.IFREEE != 0;
  // A fixed-column element record is one record of the file, so the records are counted here from
  // 0 and numbered once they are in: asking the file for its record number waits for the records
  // being read ahead on their thread. A message asks it.
  const bool fixed_form = run.ctl.IFREEE == 0;
  long records = 0;
  for (std::int32_t e = 1; e <= NUMEL; ++e) {
    if (last < e) {
      const ElementRecord r = fixed_form ? fixed.next(static_cast<std::size_t>(NUMEL - last)) : read_free_form(in);
      const long counted = fixed_form ? records++ : in.record_number();
      auto number_at = [&] {
        const long record = in.record_number();
        return run.ctl.IFREEE != 0 ? base::field_at(in.name(), record, 1) : base::record_at(in.name(), record, 1, 10);
      };
      // Generation fills the gap from the element before, so the numbers must rise and start at 1;
      // anything else would generate from an element that does not exist or overwrite one.
      if (e == 1 && r.N != 1)
        reject(number_at(), "the first record is for element " + std::to_string(r.N) + ", expected element 1");
      if (r.N <= last)
        reject(number_at(), "record for element " + std::to_string(r.N) + " after element " + std::to_string(last) +
                              ": element numbers must rise from record to record");
      if (r.N > NUMEL)
        reject(number_at(), "record for element " + std::to_string(r.N) +
                              " above the number of elements NUMEL = " + std::to_string(NUMEL));
      run.at.element.add(r.N, counted);
      for (int k = 0; k < 4; ++k) m.IX(r.N, k + 1) = r.IX[k];
      // A blank fourth corner makes the element a triangle: corner 4 repeats corner 3.
      if (m.IX(r.N, 4) == 0) m.IX(r.N, 4) = m.IX(r.N, 3);
      m.MAT(r.N) = r.MAT;
      m.EPAR(r.N) = r.EPAR;
      m.INFN(r.N) = r.INFN;
      last = r.N;
      if (r.N == e) continue;
    } else if (last == e) {
      continue;
    }
    // Generated from the element before: every corner one higher (a triangle stays a triangle).
    for (int k = 1; k <= 4; ++k) {
      // A corner of the largest integer has no successor (and is no node of any mesh that fits).
      if (m.IX(e - 1, k) == std::numeric_limits<std::int32_t>::max()) {
        if (fixed_form) run.at.element.shift(in.record_number() - records + 1);
        reject(base::element_field_at(run, e - 1, k + 1),
               "element " + std::to_string(e) + ", generated from element " + std::to_string(e - 1) +
                   ", would have corner " + std::to_string(k) + " one above " + std::to_string(m.IX(e - 1, k)) +
                   "; corner numbers must be node numbers");
      }
      m.IX(e, k) = m.IX(e - 1, k) + 1;
    }
    m.MAT(e) = m.MAT(e - 1);
    m.EPAR(e) = m.EPAR(e - 1);
    m.INFN(e) = 0;  // generation gives no infiltration function
  }
  if (fixed_form) run.at.element.shift(in.record_number() - records + 1);

  base::TextOut& out = run.units.out(base::Units::PRINT);
  base::write_each(out, table, static_cast<std::size_t>(std::max(NUMEL, 0)), 8,
                   [&m](std::size_t k, std::span<Out> v) {
                     const auto e = static_cast<std::int32_t>(k + 1);
                     v[0] = e, v[1] = m.IX(e, 1), v[2] = m.IX(e, 2), v[3] = m.IX(e, 3), v[4] = m.IX(e, 4);
                     v[5] = m.MAT(e), v[6] = m.EPAR(e), v[7] = m.INFN(e);
                   },
                   run.opt.parallel);
}

int check_elements(base::Run& run) {
  base::Model& m = run.m;
  const std::int32_t NUMNP = run.ctl.NUMNP;
  // A large mesh is checked on threads first; only a mesh with a fault goes through the loop below,
  // which names every fault in order.
  const auto count = static_cast<std::size_t>(std::max(run.ctl.NUMEL, 0));
  if (const int threads = run.opt.parallel.threads_for(count); threads > 1) {
    std::vector<char> passed(static_cast<std::size_t>(threads), 1);
    base::run_chunks(static_cast<std::size_t>(threads), threads, [&](std::size_t tb, std::size_t te) {
      for (std::size_t t = tb; t < te; ++t) {
        const auto begin = static_cast<std::int32_t>(count * t / passed.size()) + 1;
        const auto end = static_cast<std::int32_t>(count * (t + 1) / passed.size());
        for (std::int32_t e = begin; e <= end && passed[t]; ++e) passed[t] = element_passes(m, NUMNP, e) ? 1 : 0;
      }
    });
    if (std::find(passed.begin(), passed.end(), 0) == passed.end()) return 0;
  }
  base::TextOut& out = run.units.out(base::Units::PRINT);
  int error = 0;
  run.st.rejected.clear();
  // For standard error: how many elements failed, and what the first failure was.
  std::int64_t rejected = 0;
  std::string first;
  // `field` is the field of the element record (2 to 5 the corners) that holds the refused value.
  std::string first_at;
  auto note = [&](std::int32_t e, int field, int last_field, const std::string& what) {
    if (!first.empty()) return;
    first_at = base::element_field_at(run, e, field, last_field);
    first = "element " + std::to_string(e) + " " + what;
  };
  for (std::int32_t e = 1; e <= run.ctl.NUMEL; ++e) {
    const std::int64_t count_before = rejected;
    const int nc = base::corners(m, e);
    std::int32_t N[5] = {0, m.IX(e, 1), m.IX(e, 2), m.IX(e, 3), m.IX(e, 4)};

    // Range. A corner below 1 is as much a missing node as one above NUMNP; the area test must not
    // look up nodes that do not exist, so an element that fails here is not measured.
    bool in_range = true;
    for (int k = 1; k <= nc; ++k) {
      if (N[k] < 1 || N[k] > NUMNP) {
        note(e, k + 1, 0,
             "has corner " + std::to_string(k) + " at node " + std::to_string(N[k]) + ", not a node from 1 to " +
                 std::to_string(NUMNP));
        rejected = count_before + 1;
        base::write_free(out, {"ERROR ELEMENT =", e, " : NODE NUMBER ERROR "});
        run.st.rejected.push_back(base::element_place(run, e, k + 1));
        error = 1;
        in_range = false;
      }
    }
    // Distinct corners, every pair in both orders.
    for (int i = 1; i <= nc; ++i) {
      for (int j = 1; j <= nc; ++j) {
        if (j != i && N[i] == N[j]) {
          note(e, j + 1, 0,
               "has node " + std::to_string(N[i]) + " at corners " + std::to_string(i) + " and " + std::to_string(j));
          rejected = count_before + 1;
          base::write_free(out, {"ERROR ELEMENT =", e, " : NODE NUMBER ERROR "});
          run.st.rejected.push_back(base::element_place(run, e, j + 1));
          error = 1;
        }
      }
    }
    if (!in_range) continue;
    // Orientation and area of the sub-triangles (N1,N2,N3) and, for a quadrilateral, (N1,N3,N4):
    // the same ones the matrix structure and the assembly use.
    for (int t = 0; t < nc - 2; ++t) {
      const std::int32_t n1 = N[1], na = N[2 + t], nb = N[3 + t];
      const double D = (m.X(na) - m.X(n1)) * (m.Y(nb) - m.Y(n1)) - (m.Y(na) - m.Y(n1)) * (m.X(nb) - m.X(n1));
      // Written so that an area that is not a number (a coordinate read as infinity) fails too.
      if (!(D > 0.0)) {
        note(e, 2, nc + 1,
             "has a triangle of nodes " + std::to_string(n1) + ", " + std::to_string(na) + ", " + std::to_string(nb) +
                 " whose area is not positive; corners must run counter-clockwise");
        rejected = count_before + 1;
        base::write_free(out, {"ERROR ELEMENT  AREA IS NEGATIVE ", e});
        run.st.rejected.push_back(base::element_place(run, e, 2, nc + 1));
        error = 1;
      }
    }
  }
  if (error != 0) {
    run.st.shortfall = base::Shortfall::Rejected;
    run.st.shortfall_reason = first_at + ": the element checks rejected " + std::to_string(rejected) +
                              (rejected == 1 ? " element" : " elements") + ", the first: " + first +
                              "; the ERROR ELEMENT records of " + run.print_name + " list them all";
  }
  return error;
}

}  // namespace keldron::input
