/*
 * Two optional tables become model data here: head-dependent boundary terms in run.leakage and
 * named node lists in run.node_groups. Both readers take rows from CsvTable, test each field
 * against the counts in run.ctl, and let a refusal's exception end the reading. The control data,
 * element corners and node codes must therefore already be in the model. The leakage reader ends
 * by passing its finished terms through the node-code check, which callers can also run by itself;
 * the group reader shares nothing with the terms.
 */
#include "input/leakage.hpp"

#include <map>

#include "base/errors.hpp"
#include "input/csv.hpp"

namespace keldron::input {

namespace {

using Term = base::LeakageTerm;

// Positions in row.fields, counted from 0, so the order here must match the header list below.
enum Column : std::size_t { NODE, KIND, CONDUCTANCE, REFERENCE, BOTTOM, FUNCTION };

const std::vector<std::string_view>& leakage_header() {
  static const std::vector<std::string_view> h = {"node", "kind", "conductance", "reference", "bottom", "function"};
  return h;
}

// Codes under which the program holds a node's head now or may hold it later in the run: a fixed
// head (> 0), a switched head (-88), a stage node (-13, -14), a well that reaches its floor (-3).
bool holds_head(std::int32_t k) { return k > 0 || k == -88 || k == -13 || k == -14 || k == -3; }

std::string kind_list() { return "river, drain, general (at a node) or leaky (at element:E)"; }

}  // namespace

void read_leakage(base::Run& run) {
  base::Leakage& lk = run.leakage;
  lk.on = run.opt.leakage_file.has_value();
  if (!lk.on) return;
  lk.file = *run.opt.leakage_file;
  lk.terms.clear();
  const base::Control& c = run.ctl;
  const base::Model& m = run.m;
  // One slot more than there are nodes, so node numbers from 1 index it directly; a negative count
  // is taken as 0 before the unsigned cast.
  lk.named.assign(static_cast<std::size_t>(std::max(c.NUMNP, 0)) + 1, false);
  const CsvTable t = CsvTable::read(lk.file, leakage_header());

  for (const CsvTable::Row& row : t.rows()) {
    Term term;
    // The line number is kept in the term because check_leakage_codes names the row after the
    // table is gone.
    term.row = static_cast<std::int32_t>(row.line);
    const std::string& where = row.fields[NODE];
    const bool on_element = where.rfind("element:", 0) == 0;
    const std::string& kind = row.fields[KIND];
    if (kind == "river")
      term.kind = Term::Kind::River;
    else if (kind == "drain")
      term.kind = Term::Kind::Drain;
    else if (kind == "general")
      term.kind = Term::Kind::General;
    else if (kind == "leaky")
      term.kind = Term::Kind::Leaky;
    else
      t.refuse(row, KIND, "unknown kind \"" + kind + "\"; " + kind_list() + " is expected");
    // Refuses a mismatch either way, so from here on an element row and kind leaky mean the same
    // thing.
    if (on_element != (term.kind == Term::Kind::Leaky))
      t.refuse(row, KIND, on_element ? "an element row (\"" + where + "\") is a leaky cover: kind leaky is expected"
                                     : "a leaky cover lies on an element: the node field is element:E");

    if (on_element) {
      // The prefix "element:" has 8 characters, so "element:12" leaves "12".
      const std::optional<std::int64_t> number = CsvTable::whole_number(std::string_view(where).substr(8));
      if (!number) t.refuse(row, NODE, "element:E with an element number E is expected, found \"" + where + "\"");
      const std::int64_t e = *number;
      // Compared in 64 bits before narrowing: 4294967297 is refused here, where a 32-bit cast
      // first would turn it into element 1.
      if (e < 1 || e > c.NUMEL)
        t.refuse(row, NODE, "element " + std::to_string(e) + " is not in the mesh; 1 to NUMEL = " +
                                std::to_string(c.NUMEL) + " is expected");
      term.element = static_cast<std::int32_t>(e);
    } else {
      const std::int64_t n = *t.integer(row, NODE, true);
      if (n < 1 || n > c.NUMNP)
        t.refuse(row, NODE, "node " + std::to_string(n) + " is not in the mesh; 1 to NUMNP = " +
                                std::to_string(c.NUMNP) + " is expected");
      term.node = static_cast<std::int32_t>(n);
    }

    term.C = *t.real(row, CONDUCTANCE, true);
    if (term.C < 0.0) t.refuse(row, CONDUCTANCE, "a conductance of 0 or more is expected, found " + row.fields[CONDUCTANCE]);

    // An empty field means no function, and the row must then give a constant reference.
    const std::optional<std::int64_t> fn = t.integer(row, FUNCTION, false);
    if (fn) {
      if (c.IVHEAD != 1)
        t.refuse(row, FUNCTION, "head function " + std::to_string(*fn) +
                                    " does not exist: the data file has no head functions (IVHEAD = " +
                                    std::to_string(c.IVHEAD) + " in control record 4)");
      if (*fn < 1 || *fn > c.NVN)
        t.refuse(row, FUNCTION, "head function " + std::to_string(*fn) + " does not exist; 1 to NVN = " +
                                    std::to_string(c.NVN) + " is expected");
      if (c.NFP < 2)
        t.refuse(row, FUNCTION, "the head functions have NFP = " + std::to_string(c.NFP) +
                                    " point(s) and give no value; at least two points are expected");
      term.function = static_cast<std::int32_t>(*fn);
    }
    // With a function the reference is its value; a reference given beside it is not used.
    const std::optional<double> ref = t.real(row, REFERENCE, !fn);
    // The 0.0 stands in only when a function is given and the reference is empty; without a
    // function an empty reference has already been refused.
    term.reference = ref.value_or(0.0);

    const std::optional<double> bottom = t.real(row, BOTTOM, term.kind == Term::Kind::River);
    // Tests whether a value is present, not its size, so even a bottom of 0 is refused for a
    // drain.
    if (bottom && term.kind != Term::Kind::River)
      t.refuse(row, BOTTOM, "only a river has a bed bottom; leave the field empty for kind " + kind);
    term.bottom = bottom.value_or(0.0);

    if (on_element) {
      // One term per corner; the matrix layer weighs each by the corner's share of the area.
      const int nn = base::corners(m, term.element);
      // Goes by the corner count, since a triangle stores corner 3 again as corner 4 and would
      // otherwise get a second term there. Each copy keeps the element number, which exempts it
      // from the code check.
      for (int k = 1; k <= nn; ++k) {
        Term corner = term;
        corner.node = m.IX(term.element, k);
        lk.terms.push_back(corner);
      }
    } else {
      // Only nodes named by a row of their own are marked, not the corners of a cover. Two rows
      // for one node give two terms; nothing is merged.
      lk.named[static_cast<std::size_t>(term.node)] = true;
      lk.terms.push_back(term);
    }
  }
  // Runs once all rows are in, so a bad field in a late row is reported before a held node in an
  // early one.
  check_leakage_codes(run, "the node records");
}

void check_leakage_codes(const base::Run& run, const std::string& when) {
  const base::Leakage& lk = run.leakage;
  if (!lk.on) return;
  for (const Term& term : lk.terms) {
    if (term.element != 0) continue;  // a cover's held corner simply takes no term
    // Looked up afresh at each call, so a call after the codes have changed judges the new ones.
    // The first held node in row order ends the check.
    const std::int32_t k = run.m.KODE(term.node);
    if (!holds_head(k)) continue;
    throw base::InputError(lk.file + ", row " + std::to_string(term.row) + ", column 1 (node): node " +
                           std::to_string(term.node) + " has code " + std::to_string(k) + " in " + when +
                           ", under which the program holds its head; the water a held node exchanges is its "
                           "computed discharge, so a head-dependent boundary there would have no effect. Give "
                           "the node a free code (0) or remove the row");
  }
}

void read_node_groups(base::Run& run) {
  run.node_groups.clear();
  if (!run.opt.groups_file) return;
  const CsvTable t = CsvTable::read(*run.opt.groups_file, {"group", "kind", "node"});
  // Maps a group name to its position in run.node_groups; a position stays valid when the vector
  // grows, which a pointer might not.
  std::map<std::string, std::size_t> index;
  for (const CsvTable::Row& row : t.rows()) {
    const std::string& name = row.fields[0];
    const std::string& kind = row.fields[1];
    if (name.empty()) t.refuse(row, 0, "a group name is expected, the field is empty");
    if (kind != "zone" && kind != "boundary" && kind != "well" && kind != "point")
      t.refuse(row, 1, "unknown kind \"" + kind + "\"; zone, boundary, well or point is expected");
    const std::int64_t n = *t.integer(row, 2, true);
    if (n < 1 || n > run.ctl.NUMNP)
      t.refuse(row, 2, "node " + std::to_string(n) + " is not in the mesh; 1 to NUMNP = " +
                           std::to_string(run.ctl.NUMNP) + " is expected");
    // The size before the push is the position a new group will take: the third distinct name gets
    // 2. A known name keeps its earlier position and the size is ignored.
    auto [it, fresh] = index.try_emplace(name, run.node_groups.size());
    if (fresh) run.node_groups.push_back({name, kind, {}});
    // Taken after the push, which may move the groups in memory.
    base::NodeGroup& g = run.node_groups[it->second];
    if (g.kind != kind)
      t.refuse(row, 1, "group \"" + name + "\" was of kind " + g.kind + " in an earlier row");
    // Nodes stay in row order, and a node listed twice in a group is kept twice.
    g.nodes.push_back(static_cast<std::int32_t>(n));
  }
}

}  // namespace keldron::input
