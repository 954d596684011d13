// Title, control records and time control of the data file, with their defaults.
#include "input/control.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/layout.hpp"

namespace keldron::input {

namespace {

// A zero that means "not given" for a count: the count is then 1 (negative values stay as read).
void one_when_zero(std::int32_t& v) {
  if (v == 0) v = 1;
}

}  // namespace

void read_control_records(base::Run& run) {
  static const base::Layout title("(20A4)");
  static const base::Layout record2("(2I10,2I5,I10,4I5,F10.0)");
  static const base::Layout record3("(4I5,I2,I3,F10.0,I5)");
  static const base::Layout record4("(16I5)");

  base::TextIn& in = run.units.in(base::Units::INPUT);
  base::Control& c = run.ctl;

  // Twenty 4-character words laid end to end, as the title is printed again with 20A4.
  c.TITLE.assign(80, ' ');
  std::vector<base::In> words;
  for (std::size_t k = 0; k < 20; ++k) words.emplace_back(std::span<char>(c.TITLE.data() + 4 * k, 4));
  base::read(in, title, words);

  base::read(in, record2, {c.NUMNP, c.NUMEL, c.MAXIT, c.IMPLIC, c.NUMMAT, c.LD, c.MAXREC, c.IVELO, c.IMESH, c.TBEL});
  c.LD = c.LD <= 1 ? c.LD + 2 : c.LD + 1;
  if (c.MAXREC <= 0) c.MAXREC = 4;

  base::read(in, record3, {c.IFILE9, c.NPRINT, c.ISAVE, c.IPOLAR, c.NGROUP, c.IVELD, c.RELAX, c.IDBASE});
  if (c.NPRINT <= 0) c.NPRINT = 3;

  base::read(in, record4,
            {c.IVHEAD, c.NVN, c.NFP, c.IINF, c.IPROB, c.IAQF, c.NT, c.IFREEN, c.IFREEE, c.IVQ, c.NDQ, c.NQP, c.NIF,
             c.NIP});
  one_when_zero(c.NVN);
  one_when_zero(c.NFP);
  one_when_zero(c.NDQ);
  if (c.NQP == 0) c.NQP = c.NFP;  // after NFP has its own default
  one_when_zero(c.NIF);
  one_when_zero(c.NIP);
  c.NTP = std::max(1, c.NT);
}

void read_time_control(base::Run& run) {
  static const base::Layout record("(7F10.0)");
  base::TextIn& in = run.units.in(base::Units::INPUT);
  base::Control& c = run.ctl;

  base::read(in, record, {c.DT0, c.DTMAX, c.TMULT, c.TEND, c.ERRMIN, c.RINF0, c.SOLTOL});
  c.SOLTOL = std::fabs(c.SOLTOL);
  if (c.SOLTOL == 0.0) c.SOLTOL = 1e-08;

  if (c.NT <= 0) return;
  auto& TPRINT = run.m.TPRINT;
  if (static_cast<std::size_t>(c.NT) > TPRINT.size())
    throw base::InputError("PRINT-OUT TIMES: NT = " + std::to_string(c.NT) + " times, but room for only " +
                          std::to_string(TPRINT.size()) + " (the count of control record 4)");
  std::vector<base::In> times;
  times.reserve(static_cast<std::size_t>(c.NT));
  for (std::int32_t k = 1; k <= c.NT; ++k) times.emplace_back(TPRINT(k));
  base::read(in, record, times);
}

}  // namespace keldron::input
