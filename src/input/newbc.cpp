/*
 * Reads a replacement set of time controls and boundary values from the input file and overwrites
 * the ones held in the run, echoing them to the print file. Control passes through a count, one
 * time-control record, the print-out times and then the node records, so the records must stand in
 * that order. The checks throw an input error that names the place; node records handled before a
 * faulty one are already stored and printed.
 */
#include "input/newbc.hpp"

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/layout.hpp"
#include "input/control.hpp"
#include "input/functions.hpp"

namespace keldron::input {

namespace {
// An empty place is allowed when the message text itself carries the file, record and columns.
[[noreturn]] void reject(const std::string& where, const std::string& what) {
  throw base::InputError(where, "NEW BOUNDARY CONDITION RECORDS: " + what);
}
}  // namespace

void read_new_boundary_conditions(base::Run& run) {
  static const base::Layout count_layout("(16I5)");
  static const base::Layout banner("(/,/,/,/,'  *****  NEW  BOUNDARY CONDITION  ******',/,/)");
  static const base::Layout time_layout("(5F10.0,2I5)");
  static const base::Layout times_layout("(5F10.0)");
  static const base::Layout echo(
      "(/,' * NEW **  INITIAL TIME----------- ',1P,E10.3,/,' * NEW **  MAXIMUM TIME----------- ',E10.3,/,"
      "' * NEW **  MULTIPLY FACTOR-------- ',E10.3,/,' * NEW **  FINAL TIME------------- ',E10.3,/,"
      "' * NEW **  PRINT OUT STEP-(NT)---- ',I5,/,' * NEW **  PRINT STEP-(NPRINT)---- ',I5,/,"
      "' * NEW **  MINIMUM ERROR---------- ',E10.3,/)");
  static const base::Layout times_heading("(/,' *** NEW PRINT OUT TIME INFORMATION *** ')");
  static const base::Layout times_line("(1P,10E10.3)");
  static const base::Layout node_heading(
      "(/,/,'    NODE NO.',9X,'KODE',8X,'KM',5X,'KB',5X,' HEAD',14X,'Q',13X,'QL',13X,'BL',/)");
  static const base::Layout node_layout("(I10,2I5,4F10.0)");
  static const base::Layout node_line("(I12,2I10,1P,4E15.5)");

  base::Control& c = run.ctl;
  base::Model& m = run.m;
  base::TextIn& in = run.units.in(base::Units::INPUT);
  base::TextOut& out = run.units.out(base::Units::PRINT);

  std::int32_t NNEW = 0;
  base::read(in, count_layout, {NNEW});
  // A count of zero or less ends the group here: the time controls and node values stay as they
  // were.
  if (NNEW <= 0) return;
  base::write(out, banner, std::span<const base::Out>());

  double DT0 = 0.0, DTMAX = 0.0, TMULT = 0.0, TEND = 0.0, ERRMIN = 0.0;
  std::int32_t NT = 0, NPRINT = 0;
  base::read(in, time_layout, {DT0, DTMAX, TMULT, TEND, ERRMIN, NT, NPRINT});
  // Taken before further reads move the record number on; the print-time warnings and later
  // messages still need this one.
  const long time_record = in.record_number();
  warn_minimum_error(ERRMIN, in.name() + ", record " + std::to_string(time_record) + ", columns 41-50");
  if (NT < 0)
    reject({}, "NT = " + std::to_string(NT) + " (" + in.name() + ", record " + std::to_string(time_record) +
                   ", columns 51-55); expected a count of 0 or more");
  // Must precede the read below, which stores straight into TPRINT. With NTP = 10, NT = 12 stops
  // here before TPRINT(11) is touched.
  if (NT > c.NTP || NT > static_cast<std::int32_t>(m.TPRINT.size()))
    reject(base::record_at(in.name(), time_record, 51, 55), std::to_string(NT) + " print-out times; at most " +
                                                                std::to_string(c.NTP) +
                                                                " (the number given in the control records) have room");
  // The same default as on the first reading of the print step: a step of 0 or less would never
  // print.
  if (NPRINT <= 0) NPRINT = 3;
  c.DT0 = DT0;
  run.st.DT = DT0;
  c.DTMAX = DTMAX;
  c.TMULT = TMULT;
  c.TEND = TEND;
  c.ERRMIN = ERRMIN;
  c.NT = NT;
  c.NPRINT = NPRINT;
  // From here on the messages about the time control name this record.
  run.at.time_control = time_record;
  // Five times fit on a record, so NT = 7 takes two records. With NT = 0 no record is read and the
  // node records follow at once; entries above NT keep their old values.
  std::vector<base::In> targets;
  for (std::int32_t i = 1; i <= NT; ++i) targets.emplace_back(m.TPRINT(i));
  if (NT > 0) base::read(in, times_layout, targets);
  warn_print_times(in, time_record + 1, 5, 10, m.TPRINT, NT);

  // ERRMIN is printed last although it is read before NT and NPRINT; the list must follow the echo
  // layout.
  base::write(out, echo, {c.DT0, c.DTMAX, c.TMULT, c.TEND, c.NT, c.NPRINT, c.ERRMIN});
  base::write(out, times_heading, std::span<const base::Out>());
  std::vector<base::Out> times;
  for (std::int32_t i = 1; i <= NT; ++i) times.emplace_back(m.TPRINT(i));
  base::write(out, times_line, times);
  base::write(out, node_heading, std::span<const base::Out>());

  for (std::int32_t r = 1; r <= NNEW; ++r) {
    std::int32_t N = 0, KODE = 0, NOBU = 0;
    double HEAD = 0.0, Q = 0.0, QL = 0.0, BL = 0.0;
    base::read(in, node_layout, {N, KODE, NOBU, HEAD, Q, QL, BL});
    const long record = in.record_number();
    // Checked before N indexes any array. Nodes may come in any order, and a node listed twice
    // keeps its last record.
    if (N < 1 || N > c.NUMNP)
      reject(base::record_at(in.name(), record, 1, 10), "node record " + std::to_string(r) + " is for node " +
                                                            std::to_string(N) +
                                                            "; expected 1 to NUMNP = " + std::to_string(c.NUMNP));
    run.at.new_node[N] = record;
    m.KODE(N) = KODE;
    m.NOBU(N) = NOBU;
    m.HEAD(N) = HEAD;
    m.Q(N) = Q;
    m.QL(N) = QL;
    m.BL(N) = BL;
    base::write(out, node_line, {N, m.KODE(N), m.NOBU(N), m.HEAD(N), m.Q(N), m.QL(N), m.BL(N)});
    // RESET copies H into HEAD on its first pass, so without this line the new head would be
    // overwritten by the old one.
    m.H(N) = m.HEAD(N);
    // A new code may make the node follow a time function from here on.
    check_node_function_number(run, N, "NEW BOUNDARY CONDITION RECORDS", base::record_at(in.name(), record, 16, 20));
  }
}

}  // namespace keldron::input
