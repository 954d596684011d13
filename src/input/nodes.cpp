#include "input/nodes.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/layout.hpp"
#include "base/parallel.hpp"
#include "input/functions.hpp"

namespace keldron::input {

namespace {

using base::Out;

// Degrees to radians as the program has always converted them: slightly below pi/180, so a node at
// 90 degrees lies a little off the y axis. Kept for identical coordinates.
constexpr double DEGREE = 0.017452888190746307;

struct NodeRecord {
  std::int32_t N = 0, KODE = 0, NOBU = 0;
  double X = 0.0, Y = 0.0, HEAD = 0.0, Q = 0.0, QL = 0.0, BL = 0.0;
};

void read_fixed(base::TextIn& in, NodeRecord& r) {
  static const base::Layout layout("(I10,2I5,6E10.3)");
  base::read(in, layout, {r.N, r.KODE, r.NOBU, r.X, r.Y, r.HEAD, r.Q, r.QL, r.BL});
}

NodeRecord read_free_form(base::TextIn& in) {
  NodeRecord r;
  // Free-form values left out keep the target's value: the node's slots are still the zeros they
  // were allocated with, as the locals are.
  base::read_free(in, {r.N, r.KODE, r.NOBU, r.X, r.Y, r.HEAD, r.Q, r.QL, r.BL});
  return r;
}

[[noreturn]] void reject(const std::string& where, const std::string& what) {
  throw base::InputError(where, "NODE RECORDS: " + what);
}

}  // namespace

int NPIN(base::Run& run) {
  static const base::Layout header(
      "(/,/,/,' *** NODAL POINT INFORMATION ***',/,/,'  NODE NO.',6X,'KODE',3X,4X,' NO.BU',7X,' X ',12X,"
      "' Y ',11X,' HEAD',12X,'Q',12X,'QL',12X,'BL',/)");
  static const base::Layout error_line("(' ERROR IN NPIN AT N=',I10)");
  static const base::Layout line("(3I10,1P,6E15.4)");

  base::Model& m = run.m;
  const std::int32_t NUMNP = run.ctl.NUMNP;
  const std::int32_t NUMEL = run.ctl.NUMEL;
  base::TextOut& out = run.units.out(base::Units::PRINT);
  if (NUMNP < 1)
    reject(run.ctl.RECORD2_AT + ", columns 1-10",
           "the number of nodal points NUMNP = " + std::to_string(NUMNP) + " must be at least 1");
  if (m.KODE.size() != static_cast<std::size_t>(NUMNP) || m.BL.size() != static_cast<std::size_t>(NUMNP))
    throw std::logic_error("NPIN: node arrays not allocated for NUMNP");

  base::write(out, header, std::span<const Out>());

  // Reading with generation; n is the node of the previous record and the highest node so far.
  std::int32_t n = 0;
  base::TextIn& in = run.units.in(base::Units::INPUT);
  base::BatchReader<NodeRecord> fixed(in, run.opt.parallel, read_fixed);
  run.at.node.clear();
  run.at.free_nodes = run.ctl.IFREEN != 0;
  // A fixed-column node record is one record of the file, so the records are counted here from 0
  // and numbered once they are in: asking the file for its record number waits for the records
  // being read ahead on their thread. A message asks it.
  const bool fixed_form = run.ctl.IFREEN == 0;
  long records = 0;
  while (n < NUMNP) {
    const NodeRecord r = fixed_form ? fixed.next(static_cast<std::size_t>(NUMNP - n)) : read_free_form(in);
    const std::int32_t N = r.N;
    const long counted = fixed_form ? records++ : in.record_number();
    auto number_at = [&] {
      const long record = in.record_number();
      return run.ctl.IFREEN != 0 ? base::field_at(in.name(), record, 1) : base::record_at(in.name(), record, 1, 10);
    };
    if (N < n + 1) {
      base::write(out, error_line, {N});
      const long record = in.record_number();
      run.st.rejected.assign(1, fixed_form ? base::Place{record, 1, 10, false, 0} : base::Place{record, 1, 1, true, 0});
      run.st.shortfall = base::Shortfall::Rejected;
      run.st.shortfall_reason = number_at() + ": node record for node " + std::to_string(N) + " after node " +
                                std::to_string(n) + "; node numbers must rise (ERROR IN NPIN on " + run.print_name +
                                ")";
      if (fixed_form) run.at.node.shift(in.record_number() - records + 1);
      return 1;
    }
    // The records must start at node 1 (generation needs a node before) and stay inside the mesh.
    if (n == 0 && N != 1) reject(number_at(), "the first record is for node " + std::to_string(N) + ", expected node 1");
    if (N > NUMNP)
      reject(number_at(), "record for node " + std::to_string(N) +
                            " above the number of nodal points NUMNP = " + std::to_string(NUMNP));
    run.at.node.add(N, counted);
    if (run.ctl.IMESH != 1 && head_code(r.KODE) && run.ctl.IVHEAD == 0)
      reject({}, in.name() + ", record " + std::to_string(in.record_number()) +
                     (run.ctl.IFREEN != 0 ? std::string(", field 2") : std::string(", columns 11-15")) + ": node " +
                     std::to_string(N) + " with KODE " + std::to_string(r.KODE) +
                     " follows a head function, but no head functions were read (IVHEAD = " +
                     std::to_string(run.ctl.IVHEAD) + ", control record 4, columns 1-5)");
    m.KODE(N) = r.KODE;
    m.NOBU(N) = r.NOBU;
    m.X(N) = r.X;
    m.Y(N) = r.Y;
    m.HEAD(N) = r.HEAD;
    m.Q(N) = r.Q;
    m.QL(N) = r.QL;
    m.BL(N) = r.BL;
    if (N > n + 1) {
      // Evenly spaced between the two records by repeated addition; every other value comes from
      // the node of the previous record, not from node N.
      const double d = N - n;
      const double dx = (m.X(N) - m.X(n)) / d;
      const double dy = (m.Y(N) - m.Y(n)) / d;
      for (std::int32_t k = n + 1; k < N; ++k) {
        m.X(k) = m.X(k - 1) + dx;
        m.Y(k) = m.Y(k - 1) + dy;
        m.KODE(k) = m.KODE(n);
        m.NOBU(k) = m.NOBU(n);
        m.HEAD(k) = m.HEAD(n);
        m.Q(k) = m.Q(n);
        m.QL(k) = m.QL(n);
        m.BL(k) = m.BL(n);
      }
    }
    n = N;
  }
  if (fixed_form) run.at.node.shift(in.record_number() - records + 1);

  // Nodes that only inactive elements use have no equation worth solving: they are held. The nodes
  // of active elements are marked first, so the work is proportional to the mesh; corner numbers
  // outside the mesh are left to the element checks.
  std::vector<char> active(static_cast<std::size_t>(NUMNP) + 1, 0);
  auto in_mesh = [NUMNP](std::int32_t k) { return k >= 1 && k <= NUMNP; };
  for (std::int32_t e = 1; e <= NUMEL; ++e) {
    if (m.MAT(e) <= 0) continue;
    for (int c = 1; c <= 4; ++c)
      if (in_mesh(m.IX(e, c))) active[static_cast<std::size_t>(m.IX(e, c))] = 1;
  }
  for (std::int32_t k = 1; k <= NUMNP; ++k) m.NFLAG(k) = 0;
  for (std::int32_t e = 1; e <= NUMEL; ++e) {
    if (m.MAT(e) > 0) continue;
    const int nc = base::corners(m, e);
    for (int c = 1; c <= nc; ++c) {
      const std::int32_t k = m.IX(e, c);
      if (!in_mesh(k)) continue;
      if (m.KODE(k) <= 0 && m.NFLAG(k) <= 0) {
        if (!active[static_cast<std::size_t>(k)]) m.KODE(k) = 1;
        m.NFLAG(k) = 1;
      }
    }
  }

  for (std::int32_t j = 1; j <= NUMNP; ++j) {
    if (run.ctl.IPOLAR > 0) {
      const double r = m.X(j);
      const double a = m.Y(j) * DEGREE;
      m.X(j) = r * std::cos(a);
      m.Y(j) = r * std::sin(a);
    }
    m.H(j) = m.HEAD(j);
  }
  base::write_each(out, line, static_cast<std::size_t>(NUMNP), 9,
                   [&m](std::size_t k, std::span<Out> v) {
                     const auto j = static_cast<std::int32_t>(k + 1);
                     v[0] = j, v[1] = m.KODE(j), v[2] = m.NOBU(j), v[3] = m.X(j), v[4] = m.Y(j);
                     v[5] = m.HEAD(j), v[6] = m.Q(j), v[7] = m.QL(j), v[8] = m.BL(j);
                   },
                   run.opt.parallel);
  return 0;
}

}  // namespace keldron::input
