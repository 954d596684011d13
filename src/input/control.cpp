// Title, control records and time control of the data file, with their defaults.
#include "input/control.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/layout.hpp"

namespace keldron::input {

namespace {

// A zero that means "not given" for a count: the count is then 1.
void one_when_zero(std::int32_t& v) {
  // Only an exact zero is replaced. A negative count would pass through unchanged, which is why
  // require_counts runs before these defaults.
  if (v == 0) v = 1;
}

// Counts of control record 4 have no meaning below 0, used or not; refused where they are read
// (a negative NT would otherwise surface as an error about a later record).
void require_counts(const base::TextIn& in, const base::Control& c) {
  // Each column is the first of a five-column field of the 16I5 record. NT is the seventh field,
  // so it starts at 6 * 5 + 1 = 31 and the message names columns 31-35.
  const struct {
    const char* name;
    std::int32_t value;
    int column;
  } counts[] = {{"NVN", c.NVN, 6},  {"NFP", c.NFP, 11}, {"NT", c.NT, 31},  {"NDQ", c.NDQ, 51},
                {"NQP", c.NQP, 56}, {"NIF", c.NIF, 61}, {"NIP", c.NIP, 66}};
  for (const auto& k : counts)
    if (k.value < 0)
      throw base::InputError("CONTROL RECORD 4 (" + in.name() + ", record " + std::to_string(in.record_number()) +
                            ", columns " + std::to_string(k.column) + "-" + std::to_string(k.column + 4) + "): " +
                            k.name + " = " + std::to_string(k.value) + "; expected a count of 0 or more");
}

std::string where(const base::TextIn& in, long record, int first, int last) {
  return in.name() + ", record " + std::to_string(record) + ", columns " + std::to_string(first) + "-" +
         std::to_string(last);
}

}  // namespace

// Each read moves the input on, so the four reads must stay in the order of the records in the
// data file.
void read_control_records(base::Run& run) {
  static const base::Layout title("(20A4)");
  static const base::Layout record2("(2I10,2I5,I10,4I5,F10.0)");
  static const base::Layout record3("(4I5,I2,I3,F10.0,I5)");
  static const base::Layout record4("(16I5)");

  base::TextIn& in = run.units.in(base::Units::INPUT);
  base::Control& c = run.ctl;
  run.at.file = in.name();

  // Twenty 4-character words laid end to end, as the title is printed again with 20A4.
  c.TITLE.assign(80, ' ');
  // Each entry is a view of four characters inside TITLE, the last one covering offsets 76 to 79.
  // TITLE must therefore have its 80 characters before this point and must not be resized until
  // the read is done.
  std::vector<base::In> words;
  for (std::size_t k = 0; k < 20; ++k) words.emplace_back(std::span<char>(c.TITLE.data() + 4 * k, 4));
  base::read(in, title, words);

  base::read(in, record2, {c.NUMNP, c.NUMEL, c.MAXIT, c.IMPLIC, c.NUMMAT, c.LD, c.MAXREC, c.IVELO, c.IMESH, c.TBEL});
  c.RECORD2_AT = in.name() + ", record " + std::to_string(in.record_number());
  c.LD = c.LD <= 1 ? c.LD + 2 : c.LD + 1;
  // Zero and negative values both mean the default here, so MAXREC cannot be used to forbid
  // halving the step.
  if (c.MAXREC <= 0) c.MAXREC = 4;

  base::read(in, record3, {c.IFILE9, c.NPRINT, c.ISAVE, c.IPOLAR, c.NGROUP, c.IVELD, c.RELAX, c.IDBASE});
  if (c.NPRINT <= 0) c.NPRINT = 3;

  base::read(in, record4,
            {c.IVHEAD, c.NVN, c.NFP, c.IINF, c.IPROB, c.IAQF, c.NT, c.IFREEN, c.IFREEE, c.IVQ, c.NDQ, c.NQP, c.NIF,
             c.NIP});
  // The place is saved as text because later reads change the record number, and read_time_control
  // still needs it to report a bad NT.
  c.RECORD4_AT = in.name() + ", record " + std::to_string(in.record_number());
  require_counts(in, c);
  one_when_zero(c.NVN);
  one_when_zero(c.NFP);
  one_when_zero(c.NDQ);
  // With both fields blank NFP and NQP become 1; with NFP = 4 and NQP blank, NQP becomes 4.
  if (c.NQP == 0) c.NQP = c.NFP;  // after NFP has its own default
  one_when_zero(c.NIF);
  one_when_zero(c.NIP);
  // NT keeps its zero, which tells read_time_control that no print-out times follow, while NTP
  // gives TPRINT at least one entry.
  c.NTP = std::max(1, c.NT);
}

// Needs the counts from read_control_records and an allocated TPRINT, since NT decides whether
// further records are read.
void read_time_control(base::Run& run) {
  static const base::Layout record("(7F10.0)");
  base::TextIn& in = run.units.in(base::Units::INPUT);
  base::Control& c = run.ctl;

  base::read(in, record, {c.DT0, c.DTMAX, c.TMULT, c.TEND, c.ERRMIN, c.RINF0, c.SOLTOL});
  // Taken before the print-out times are read, as that read changes the number; those times begin
  // at rec + 1.
  const long rec = in.record_number();
  run.at.time_control = rec;
  // The solver stops when the relative change is below the tolerance: 1 or more stops it at once.
  if (std::fabs(c.SOLTOL) >= 1.0)
    throw base::InputError("TIME CONTROL RECORD (" + where(in, rec, 61, 70) + "): SOLV TOLERANCE = " +
                          base::shortest(c.SOLTOL) + "; a tolerance below 1 is expected");
  // The sign is dropped, so -1e-6 works as 1e-6. The limit above was tested on the absolute value
  // too, so -2 has already been refused.
  c.SOLTOL = std::fabs(c.SOLTOL);
  if (c.SOLTOL == 0.0) c.SOLTOL = 1e-08;
  warn_minimum_error(c.ERRMIN, where(in, rec, 41, 50));

  // Nothing more is consumed in this case, and the next record stays for whoever reads the input
  // next.
  if (c.NT <= 0) return;
  auto& TPRINT = run.m.TPRINT;
  // Tested before the loop below takes references to TPRINT(1) to TPRINT(NT), which would
  // otherwise run past the array.
  if (static_cast<std::size_t>(c.NT) > TPRINT.size())
    throw base::InputError(c.RECORD4_AT + ", columns 31-35",
                           "PRINT-OUT TIMES: NT = " + std::to_string(c.NT) + " times, but room for only " +
                               std::to_string(TPRINT.size()) + " (the count of control record 4)");
  std::vector<base::In> times;
  times.reserve(static_cast<std::size_t>(c.NT));
  for (std::int32_t k = 1; k <= c.NT; ++k) times.emplace_back(TPRINT(k));
  // The format holds seven fields and starts again on a new record, so nine times take two
  // records.
  base::read(in, record, times);
  warn_print_times(in, rec + 1, 7, 10, TPRINT, c.NT);
}

void warn_minimum_error(double ERRMIN, const std::string& where) {
  if (ERRMIN < 0.0)
    base::warn("time control (" + where + "): MINIMUM ERROR = " + base::shortest(ERRMIN) +
               " is negative; no head change is ever at most that, so no pass converges (a steady state ends with ERR IN "
               "STEADY STATE, a transient step is halved up to MAXREC times)");
}

void warn_print_times(const base::TextIn& in, long first_record, int per_record, int width,
                      const base::Array1<double>& TPRINT, std::int32_t NT) {
  // Starts at the second time because each is compared with its predecessor; with NT of 0 or 1
  // nothing is compared. Equal times are reported as well as falling ones.
  for (std::int32_t k = 2; k <= NT; ++k) {
    if (TPRINT(k) > TPRINT(k - 1)) continue;
    // With seven fields of ten columns, time 9 gives 8 / 7 = 1, the second record, and 8 % 7 * 10
    // + 1 = 11, so columns 11-20 are named.
    const long record = first_record + (k - 1) / per_record;
    const int column = (k - 1) % per_record * width + 1;
    base::warn("print-out times (" + where(in, record, column, column + width - 1) + "): time " + std::to_string(k) +
               " = " + base::shortest(TPRINT(k)) + " does not follow time " + std::to_string(k - 1) + " = " +
               base::shortest(TPRINT(k - 1)) + "; print-out times must increase, and a time already passed is "
               "skipped without an output");
  }
}

}  // namespace keldron::input
