#include "output/results.hpp"

#include <algorithm>
#include <vector>

#include "base/layout.hpp"
#include "base/parallel.hpp"

namespace keldron::output {

using base::Out;

void print_heads(base::Run& run) {
  static const base::Layout heading("(/,/,'0',4('   NODE         HEAD         Q       '),/)");
  static const base::Layout line("(1X,4(I11,1P,2E13.5))");
  static const base::Layout sums(
      "(/,/,'***   QP( +  ) =',1P,E13.5,/,'***   QM( -  ) =',1P,E13.5,/,"
      "'---   Hedmax =  ',1P,E13.5,'        NODE =  ',I10)");
  base::TextOut& prn = run.units.out(base::Units::PRINT);
  const base::Model& m = run.m;
  const std::int32_t NUMNP = run.ctl.NUMNP;

  base::write(prn, heading, {});
  double QP = 0.0, QM = 0.0, Hedmax = 0.0;
  std::int32_t node_max = 0;
  for (std::int32_t i = 1; i <= NUMNP; ++i) {
    // The raw head is kept for Hedmax; only the table shows it above the datum.
    if (m.KODE(i) != 1 && m.H(i) >= Hedmax) {
      Hedmax = m.H(i);
      node_max = i;
    }
    if (m.QCAL(i) > 0.0) QP += m.QCAL(i);
    if (m.QCAL(i) < 0.0) QM += m.QCAL(i);
  }
  // Four nodes a line; the last line is filled up with zero entries.
  const double TBEL = run.ctl.TBEL;
  base::write_each(prn, line, (static_cast<std::size_t>(std::max(NUMNP, 0)) + 3) / 4, 12,
                   [&m, NUMNP, TBEL](std::size_t k, std::span<Out> v) {
                     for (std::size_t c = 0; c < 4; ++c) {
                       const auto i = static_cast<std::int32_t>(4 * k + c + 1);
                       if (i <= NUMNP)
                         v[3 * c] = i, v[3 * c + 1] = m.H(i) - TBEL, v[3 * c + 2] = m.QCAL(i);
                       else
                         v[3 * c] = 0, v[3 * c + 1] = 0.0, v[3 * c + 2] = 0.0;
                     }
                   },
                   run.opt.parallel);
  base::write(prn, sums, {QP, QM, Hedmax, node_max});
}

void drawdown(base::Run& run) {
  static const base::Layout banner(
      "(/,' **** DRAWDOWN FORM INITIAL STEADY STATE ****(+) --> UP     (-) --> DOWN ',/)");
  static const base::Layout heading("(/,'0',10('NODE---DEF.  '),/)");
  static const base::Layout line("(1X,10(I11,1X,F7.2,2X))");
  base::Model& m = run.m;
  const std::int32_t NUMNP = run.ctl.NUMNP;

  if (run.st.ISTEP <= 0) {
    // The initial steady state becomes the reference of every later drawdown.
    for (std::int32_t i = 1; i <= NUMNP; ++i) {
      m.HINIT(i) = m.H(i);
      m.DRAW(i) = m.H(i) - m.HINIT(i);
    }
    return;
  }
  for (std::int32_t i = 1; i <= NUMNP; ++i) m.DRAW(i) = m.H(i) - m.HINIT(i);

  base::TextOut& prn = run.units.out(base::Units::PRINT);
  base::write(prn, banner, {});
  base::write(prn, heading, {});
  // Ten nodes a line; the last line is filled up with zero entries.
  base::write_each(prn, line, (static_cast<std::size_t>(std::max(NUMNP, 0)) + 9) / 10, 20,
                   [&m, NUMNP](std::size_t k, std::span<Out> v) {
                     for (std::size_t c = 0; c < 10; ++c) {
                       const auto i = static_cast<std::int32_t>(10 * k + c + 1);
                       if (i <= NUMNP)
                         v[2 * c] = i, v[2 * c + 1] = m.DRAW(i);
                       else
                         v[2 * c] = 0, v[2 * c + 1] = 0.0;
                     }
                   },
                   run.opt.parallel);
}

void leakage_points(base::Run& run) {
  static const base::Layout banner("(/,' *** LEAKAGE POINTS ***',/)");
  static const base::Layout heading("('0',3('    NODE      HEAD        SURFACE        Q     '),/)");
  static const base::Layout line("(2X,3(I10,1P,3E12.3))");
  const base::Model& m = run.m;
  const std::int32_t NUMNP = run.ctl.NUMNP;

  base::TextOut& prn = run.units.out(base::Units::PRINT);
  base::write(prn, banner, {});
  base::write(prn, heading, {});
  std::vector<Out> entries;
  entries.reserve(12);
  bool closed_at_last_node = false;
  for (std::int32_t i = 1; i <= NUMNP; ++i) {
    if (m.KODE(i) == 4 && m.H(i) >= m.BL(i) && m.QCAL(i) < 0.0) {
      entries.insert(entries.end(), {Out(i), Out(m.H(i)), Out(m.BL(i)), Out(m.QCAL(i))});
      if (entries.size() == 12) {
        base::write(prn, line, entries);
        entries.clear();
        closed_at_last_node = i == NUMNP;
      }
    }
  }
  // The table closes with a completed line, a line of zero entries when it is still empty, except
  // when the last node itself has just completed one.
  if (!closed_at_last_node) {
    while (entries.size() < 12) entries.insert(entries.end(), {Out(0), Out(0.0), Out(0.0), Out(0.0)});
    base::write(prn, line, entries);
  }
}

}  // namespace keldron::output
