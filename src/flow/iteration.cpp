#include "flow/iteration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/layout.hpp"
#include "matrix/leakage.hpp"

namespace keldron::flow {

namespace {

bool steady_pass(const base::Run& run) { return run.st.ISTEP <= 0 || run.st.IFINAL > 0; }

// The in-memory back-ups are sized by the storage plan; a shorter one is a programming error.
void check_room(std::size_t have, std::size_t need, const char* name) {
  if (have < need)
    throw std::logic_error(std::string(name) + " holds " + std::to_string(have) + " values, " +
                           std::to_string(need) + " needed");
}

// Reads the one record of a work file into `target`, which it must fill exactly.
void read_work_record(base::BinaryFile& f, std::span<double> target, const char* what) {
  std::vector<std::byte> bytes;
  f.rewind();
  if (!f.read_record(bytes))
    throw base::FatalIoError(f.name() + ": end of file reading the " + what);
  if (bytes.size() != target.size_bytes())
    throw base::FatalIoError(f.name() + ": record of " + std::to_string(bytes.size()) + " bytes holds the " +
                            what + ", expected " + std::to_string(target.size_bytes()));
  if (!bytes.empty()) std::memcpy(target.data(), bytes.data(), bytes.size());
}

// Heads of this solution, kept for the comparison after the next one.
void store_hprev(base::Run& run) {
  base::Model& m = run.m;
  const auto n = static_cast<std::size_t>(run.ctl.NUMNP);
  if (run.ctl.ISAVE > 0) {
    check_room(m.HSAVE.rows(), n, "HSAVE");
    std::copy(m.H.data(), m.H.data() + n, m.HSAVE.col(4).data());
  } else {
    base::BinaryFile& f = run.units.binary(base::Units::WORK_H);
    f.rewind();
    f.write_array(std::span<const double>(m.H.data(), n));
  }
}

void load_hprev_into_diag(base::Run& run) {
  base::Model& m = run.m;
  const auto n = static_cast<std::size_t>(run.ctl.NUMNP);
  if (run.ctl.ISAVE > 0) {
    check_room(m.HSAVE.rows(), n, "HSAVE");
    const auto col = m.HSAVE.col(4);
    std::copy(col.begin(), col.begin() + static_cast<std::ptrdiff_t>(n), m.DIAG.data());
  } else {
    read_work_record(run.units.binary(base::Units::WORK_H), std::span<double>(m.DIAG.data(), n),
                     "heads of the previous pass");
  }
}

[[noreturn]] void steady_state_failure(base::Run& run, double DMAXCH, std::int32_t NODMAX, int contradicted) {
  // Split so that the question marks before the quote are not read as a trigraph.
  static const base::Layout line("(' ???????  ERR IN STEADY STATE ??????" "')");
  const std::span<const base::Out> none;
  base::write(run.units.out(base::Units::PRINT), line, none);
  base::MSGOUT(run, base::format_text(80, line, none));
  char change[64];
  std::snprintf(change, sizeof change, "%.6g at node %d, %s MINIMUM ERROR = %.6g", DMAXCH, NODMAX,
                DMAXCH > run.ctl.ERRMIN ? "above" : "within", run.ctl.ERRMIN);
  const std::string switches =
      contradicted == 0 ? std::string()
                        : ", and " + std::to_string(contradicted) +
                              " switch(es) of the leakage (river bottoms, dry drains) still changing";
  throw base::PlainStop(std::string(run.st.IFINAL > 0 ? "the final" : "the initial") +
                        " steady state did not converge in MAXIT = " + std::to_string(run.ctl.MAXIT) +
                        " iterations: the last head change was " + change + switches +
                        " (raise MAXIT in control record 2, or MINIMUM ERROR in the time control)");
}

// With one solution a pass, the switches of the head-dependent boundaries come from the heads
// before it and nothing corrects them: the user is told once when the heads found contradict them.
void warn_unchecked_switches(base::Run& run) {
  if (run.leakage.lag_warned) return;
  const int n = matrix::leakage_switches_contradicted(run);
  if (n == 0) return;
  run.leakage.lag_warned = true;
  base::warn(run.leakage.file + ": at step " + std::to_string(run.st.ISTEP) + ", " + std::to_string(n) +
             " switch(es) of rivers below their bottom or dry drains were taken from the heads before the "
             "solution and the heads found contradict them; MAXIT = " + std::to_string(run.ctl.MAXIT) +
             " makes one solution a pass and leaves them so: give MAXIT > 0 in control record 2");
}

}  // namespace

void FIXQ(base::Run& run) {
  base::Model& m = run.m;
  const auto NWK = static_cast<std::size_t>(m.NWK);
  if (run.ctl.ISAVE > 0) {
    check_room(m.SKSAVE.size(), NWK, "SKSAVE");
    std::copy(m.SKSAVE.data(), m.SKSAVE.data() + NWK, m.SK.data());
  } else {
    read_work_record(run.units.binary(base::Units::WORK_SK), std::span<double>(m.SK.data(), NWK),
                     "saved conductance matrix");
  }

  // The weighting of the assembly of this pass: central differences use K (H + HEAD) / 2.
  const bool central = !steady_pass(run) && run.st.ISTEP >= 2 && run.ctl.IMPLIC != 1;
  const double w = central ? 1.0 : 0.0;
  const double d = central ? 2.0 : 1.0;
  for (std::int32_t i = 1; i <= run.ctl.NUMNP; ++i) {
    if (m.KODE(i) <= 0) continue;
    double sum = 0.0;
    for (std::int32_t k = m.IPOINT(i); k < m.IPOINT(i + 1); ++k) {
      const std::int32_t j = m.ICOL(k);
      sum = sum + m.SK(k) * (m.H(j) + w * m.HEAD(j));
    }
    m.QCAL(i) = sum / d;
  }
}

PassOutcome pass_iteration(base::Run& run) {
  const base::Control& c = run.ctl;
  base::Model& m = run.m;
  if (c.MAXIT <= 0) {
    warn_unchecked_switches(run);
    return PassOutcome::Converged;
  }
  run.st.ITER = run.st.ITER + 1;

  if (c.IAQF > 0) {
    for (std::int32_t i = 1; i <= c.NUMNP; ++i) {
      const std::int32_t k = m.KODE(i);
      if (k == 1 || k == 3 || k == -88) continue;
      if (k == 14 && m.QCAL(i) > 0.0) {
        // The dry channel would feed the aquifer: release it.
        m.QCAL(i) = 0.0;
        m.KODE(i) = -13;
      } else if (k == -13 && m.H(i) > m.BL(i)) {
        m.H(i) = m.BL(i);
        m.KODE(i) = 14;
      }
      const std::int32_t now = m.KODE(i);
      if (now == 13 || now == -13 || now == 14 || now == -14 || now == -1 || now == 5) continue;
      if (now == 4) {
        if (m.QCAL(i) >= 0.0) {
          m.KODE(i) = 0;
          m.QCAL(i) = 0.0;
        }
      } else if (now != -6 && !matrix::leakage_node(run, i)) {  // a leakage row says how it drains
        if (m.H(i) > m.BL(i)) {
          m.H(i) = m.BL(i);
          m.KODE(i) = 4;
        }
      }
    }
  }

  // Well floors: the two tests are alternatives on the code before the test, so a well held at
  // its floor in this pass is not released before the next solution has shown its discharge.
  for (std::int32_t i = 1; i <= c.NUMNP; ++i) {
    const std::int32_t k = m.KODE(i);
    if (k == -3) {
      if (m.H(i) < m.QL(i)) {
        m.H(i) = m.QL(i);
        m.KODE(i) = 33;
      }
    } else if (k == 33) {
      if (m.QCAL(i) <= m.Q(i)) m.KODE(i) = -3;
    }
  }

  // The first comparison comes after the third solution.
  if (run.st.ITER <= 2) {
    store_hprev(run);
    return PassOutcome::Again;
  }

  load_hprev_into_diag(run);
  double DMAXCH = 0.0;
  std::int32_t NODMAX = 0;
  for (std::int32_t i = 1; i <= c.NUMNP; ++i) {
    const double change = std::fabs(m.H(i) - m.DIAG(i));
    if (change >= DMAXCH) {  // ties go to the later node
      DMAXCH = change;
      NODMAX = i;
    }
  }
  static const base::Layout print_line(
      "(/,' MAXIMUM CHANGE IN PRESSURE HEAD DURING ITERATION',I3,' WAS',E13.5,' AT NODE',I10)");
  static const base::Layout console_line("('--- ITER =',I3,' EPS= ',E13.5,' AT NODE=',I10)");
  base::write(run.units.out(base::Units::PRINT), print_line, {run.st.ITER, DMAXCH, NODMAX});
  base::MSGOUT(run, base::format_text(80, console_line, {run.st.ITER, DMAXCH, NODMAX}));

  // A switch of a head-dependent boundary that the new heads contradict needs another pass, however
  // small the change: only a state consistent with every switch is a solution.
  const int contradicted = matrix::leakage_switches_contradicted(run);
  if (DMAXCH <= c.ERRMIN && contradicted == 0) return PassOutcome::Converged;
  if (run.st.ITER > c.MAXIT) {
    if (steady_pass(run)) steady_state_failure(run, DMAXCH, NODMAX, contradicted);
    return PassOutcome::NotConverged;
  }
  store_hprev(run);
  return PassOutcome::Again;
}

void release_code5(base::Run& run) {
  static const base::Layout line(
      "(15X,' AT NODE ',I10,5X,' CHANGE KODE FROM 5 TO 0.         FIXED Q=  ',1P,E13.3)");
  base::Model& m = run.m;
  for (std::int32_t i = 1; i <= run.ctl.NUMNP; ++i) {
    if (m.KODE(i) != 5) continue;
    m.KODE(i) = 0;
    m.Q(i) = m.QCAL(i);
    m.HEAD(i) = m.H(i);
    base::write(run.units.out(base::Units::PRINT), line, {i, m.Q(i)});
  }
}

}  // namespace keldron::flow
