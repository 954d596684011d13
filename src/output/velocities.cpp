#include "output/velocities.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/layout.hpp"
#include "base/parallel.hpp"
#include "matrix/properties.hpp"

namespace keldron::output {

using base::Out;

namespace {

constexpr double DRY_DSAT = 9.999999682655225E-21;    // 1.0E-20 as a 4-byte real, widened
constexpr double AXIS_TOL = 1.0000000036274937E-15;   // 1.0E-15 as a 4-byte real, widened
constexpr double PI_DECIMAL = 3.141592654;            // the ten-digit value the directions were always printed with

// Direction of (vx, vy) in degrees, counterclockwise from the x axis.
double direction(double vx, double vy) {
  if (std::abs(vx) <= AXIS_TOL) return vy > 0.0 ? 90.0 : -90.0;
  if (std::abs(vy) <= AXIS_TOL) return vx > 0.0 ? 0.0 : 180.0;
  const double a = std::atan(vy / vx) * 180.0 / PI_DECIMAL;
  if (vx > 0.0) return a;
  if (vy > 0.0) return a + 180.0;
  if (vy < 0.0) return a - 180.0;
  return a;
}

// The flow vector of element e into VX, VY and DSAT; false for an element that takes no part.
bool element_velocity(base::Model& m, const base::Control& c, const base::Run& run, std::int32_t e) {
  const std::int32_t mat = m.MAT(e);
  double VX = 0.0, VY = 0.0;
  // Elements above the group material have no table column: they take no part, like inactive ones.
  const bool active = mat >= 1 && mat <= c.NMAT1;
  if (active) {
    const int nc = base::corners(m, e);
    double HAVG = 0.0, XAVG = 0.0, YAVG = 0.0, BLAVG = 0.0;
    for (int k = 1; k <= nc; ++k) {
      const std::int32_t n = m.IX(e, k);
      HAVG += m.H(n) / nc;
      XAVG += m.X(n) / nc;
      YAVG += m.Y(n) / nc;
      BLAVG += m.BL(n) / nc;
    }
    const std::int32_t N = m.NPT(mat);
    if (N < 1 || N > static_cast<std::int32_t>(m.TWIDTH.rows()))
      throw base::InputError("element velocities: material " + std::to_string(mat) + " of element " +
                            std::to_string(e) + " has no layer table rows");
    const double top = m.TWIDTH(N, mat);
    const double w = HAVG - BLAVG + top;
    double K = 0.0;
    if (w < 0.0) {
      m.DSAT(e) = DRY_DSAT;
      K = 0.0;
    } else if (w > top) {
      K = m.TTRANS(N, mat);
      m.DSAT(e) = top;
    } else {
      m.DSAT(e) = w;
      try {
        K = matrix::lookup_linear(m.TWIDTH.col(mat), m.TTRANS.col(mat), N, w).value_or(0.0);
      } catch (const matrix::SegmentWithoutLength& s) {
        throw base::InputError(base::layer_width_at(run, mat, N, s.row()), s.text());
      }
      K = std::clamp(K, 0.0, m.TTRANS(N, mat));
    }
    double sx = 0.0, sy = 0.0, s2a = 0.0;
    for (int b = 1; b <= nc; ++b) {
      const int a = b == 1 ? nc : b - 1;
      const std::int32_t na = m.IX(e, a), nb = m.IX(e, b);
      const double xa = m.X(na), ya = m.Y(na), xb = m.X(nb), yb = m.Y(nb);
      s2a += (YAVG - ya) * (xb - xa) - (ya - yb) * (xa - XAVG);
      sx += HAVG * (ya - yb) + m.H(na) * (yb - YAVG) + m.H(nb) * (YAVG - ya);
      sy += HAVG * (xb - xa) + m.H(na) * (XAVG - xb) + m.H(nb) * (xa - XAVG);
    }
    VX = -K * sx / s2a;
    VY = -K * sy / s2a;
  }
  m.VX(e) = VX;
  m.VY(e) = VY;
  return active;
}

// The largest and smallest speeds and speeds by depth over a run of elements. A value equal to the
// current extreme takes over: ties go to the later element. Taken over consecutive runs of
// elements in order, the extremes of the runs give those of all elements at once.
struct Extremes {
  double vmax = 0.0, vmin = 1.0E+20, dmax = 0.0, dmin = 1.0E+20;
  std::int32_t evmax = 0, evmin = 0, edmax = 0, edmin = 0;

  void element(const base::Model& m, std::int32_t e) {
    const double VX = m.VX(e), VY = m.VY(e);
    const double VV = std::sqrt(VX * VX + VY * VY);
    if (VV >= vmax) { vmax = VV; evmax = e; }
    if (VV <= vmin) { vmin = VV; evmin = e; }
    // A saturated level of exactly 0 has no depth to divide by; it stays out of these extremes.
    if (m.DSAT(e) != 0.0) {
      const double vd = VV / m.DSAT(e);
      if (vd >= dmax) { dmax = vd; edmax = e; }
      if (vd <= dmin) { dmin = vd; edmin = e; }
    }
  }
  // The extremes of the elements after these.
  void then(const Extremes& later) {
    if (later.evmax != 0 && later.vmax >= vmax) { vmax = later.vmax; evmax = later.evmax; }
    if (later.evmin != 0 && later.vmin <= vmin) { vmin = later.vmin; evmin = later.evmin; }
    if (later.edmax != 0 && later.dmax >= dmax) { dmax = later.dmax; edmax = later.edmax; }
    if (later.edmin != 0 && later.dmin <= dmin) { dmin = later.dmin; edmin = later.edmin; }
  }
};

// The five table values of element e.
void table_entry(const base::Model& m, const base::Control& c, std::int32_t e, bool by_depth, std::span<Out> v) {
  const double VX = m.VX(e), VY = m.VY(e);
  v[0] = e, v[1] = VX, v[2] = VY;
  if (by_depth) {
    // Inactive elements and a zero depth print zero quotients instead of 0/0.
    const std::int32_t mat = m.MAT(e);
    const double d = m.DSAT(e);
    const bool divisible = mat >= 1 && mat <= c.NMAT1 && d != 0.0;
    v[3] = divisible ? VX / d : 0.0, v[4] = divisible ? VY / d : 0.0;
  } else {
    v[3] = std::sqrt(VX * VX + VY * VY), v[4] = direction(VX, VY);
  }
}

}  // namespace

void velocities(base::Run& run) {
  static const base::Layout head_deg(
      "(/,/,2('       ELEM      V(X)       V(Y)        VV     DEGREE        '),/)");
  static const base::Layout line_deg("(1X,2(I12,2X,1P,3E11.3,0P,F8.1,5X))");
  static const base::Layout head_depth(
      "(/,/,2('  ELEM      V(X)       V(Y)      V(X)/D    V(Y)/D    '),/)");
  static const base::Layout line_depth("(1X,2(I12,2X,1P,4E11.3,2X))");
  static const base::Layout extremes(
      "(' ',/,' MAX. VELOCITY =',E10.3,5X,'AT ELEMENT NO.',I10,/,"
      "' MIN. VELOCITY =',E10.3,5X,'AT ELEMENT NO.',I10,/)");
  static const base::Layout extremes_depth(
      "(' ',/,' MAX. VELOCITY/D =',E10.3,5X,'AT ELEMENT NO.',I10,/,"
      "' MIN. VELOCITY/D =',E10.3,5X,'AT ELEMENT NO.',I10,/)");

  base::Model& m = run.m;
  const base::Control& c = run.ctl;
  const std::int32_t NUMEL = c.NUMEL;
  const bool table = c.IVELO > 0;
  const bool by_depth = c.IVELD != 0;
  const base::Layout& line = by_depth ? line_depth : line_deg;

  base::TextOut& prn = run.units.out(base::Units::PRINT);
  if (table) base::write(prn, by_depth ? head_depth : head_deg, {});

  Extremes x;
  const auto count = static_cast<std::size_t>(std::max(NUMEL, 0));
  const int threads = run.opt.parallel.threads_for(count);
  bool done = false;
  if (threads > 1) {
    // The elements on threads, each run of them with extremes of its own, the table after them. An
    // element that fails leaves it all to the loop below, which fails at it with the table lines
    // before it written, as always.
    std::vector<Extremes> runs(static_cast<std::size_t>(threads));
    try {
      base::run_chunks(static_cast<std::size_t>(threads), threads, [&](std::size_t tb, std::size_t te) {
        for (std::size_t t = tb; t < te; ++t) {
          const auto begin = static_cast<std::int32_t>(count * t / runs.size()) + 1;
          const auto end = static_cast<std::int32_t>(count * (t + 1) / runs.size());
          for (std::int32_t e = begin; e <= end; ++e)
            if (element_velocity(m, c, run, e)) runs[t].element(m, e);
        }
      });
      done = true;
    } catch (const std::exception&) {
    }
    if (done) {
      for (const Extremes& r : runs) x.then(r);
      if (table)
        base::write_each(prn, line, (count + 1) / 2, 10,
                         [&m, &c, NUMEL, by_depth](std::size_t k, std::span<Out> v) {
                           const auto e = static_cast<std::int32_t>(2 * k + 1);
                           table_entry(m, c, e, by_depth, v.subspan(0, 5));
                           if (e + 1 <= NUMEL)
                             table_entry(m, c, e + 1, by_depth, v.subspan(5, 5));
                           else
                             v[5] = 0, v[6] = 0.0, v[7] = 0.0, v[8] = 0.0, v[9] = 0.0;
                         },
                         run.opt.parallel);
    }
  }
  if (!done) {
    std::vector<Out> entries(10, Out(0));
    std::size_t filled = 0;
    for (std::int32_t e = 1; e <= NUMEL; ++e) {
      if (element_velocity(m, c, run, e)) x.element(m, e);
      if (table) {
        table_entry(m, c, e, by_depth, std::span<Out>(entries).subspan(filled, 5));
        filled += 5;
        if (filled == entries.size()) {
          base::write(prn, line, entries);
          filled = 0;
        }
      }
    }
    if (table && filled != 0) {
      entries[5] = 0, entries[6] = 0.0, entries[7] = 0.0, entries[8] = 0.0, entries[9] = 0.0;
      base::write(prn, line, entries);
    }
  }
  base::write(prn, extremes, {x.vmax, x.evmax, x.vmin, x.evmin});
  if (by_depth) base::write(prn, extremes_depth, {x.dmax, x.edmax, x.dmin, x.edmin});
}

}  // namespace keldron::output
