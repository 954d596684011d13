/*
 * Turns a project's TOML text, with the --set changes put in, into a checked Project. The changes
 * go into the parsed tree first, so they pass the same checks as the file's own values. One pass
 * over the top-level keys then hands each section to its reading function, and a Condition is the
 * shape shared by boundaries, wells and the changes of a period. Names that refer from one section
 * to another are checked after that pass, since a section may name one that stands further down.
 * The first error found ends the reading.
 */
#include "model/project.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "base/csv.hpp"
#include "pre/toml_reader.hpp"

namespace keldron::model {

namespace fs = std::filesystem;

namespace {

// Where a value stands: the project's file and line, or the --set that gave it.
class Reader : public pre::TomlReader {
 public:
  // The functions below use a node right after a check that calls fail, with no branch of their
  // own, so they count on fail to throw and not return.
  explicit Reader(fs::path file) : pre::TomlReader(std::move(file), Style::Colon) {}
};

// The entries of a table in the order they stand in the file (toml++ keeps them sorted by key);
// entries that came from a --set go last, in key order.
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& t) {
  // The pairs point into the table, so the result holds just as long as the table lives and keeps
  // these entries.
  std::vector<std::pair<std::string, const toml::node*>> v;
  for (const auto& [k, n] : t) v.emplace_back(std::string(k.str()), &n);
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    auto line = [](const toml::node* n) {
      const auto& s = n->source();
      return s.begin.line == 0 ? std::numeric_limits<std::uint32_t>::max() : s.begin.line;
    };
    auto col = [](const toml::node* n) { return n->source().begin.column; };
    // The column decides between entries on one line, as in an inline table. Equal positions stay
    // in key order because the sort is stable.
    return std::pair(line(a.second), col(a.second)) < std::pair(line(b.second), col(b.second));
  });
  return v;
}

// The keys of a boundary group, of a well's change in a period and of a boundary's change: one
// place, so that further kinds of boundaries are added here.
const std::set<std::string>& condition_keys() {
  // The same set serves [boundaries.NAME] and the boundaries of a period. A key added here needs a
  // branch in read_condition_key too: without one it would be accepted and then ignored. 'rate' is
  // left out because it is the word of wells.
  static const std::set<std::string> keys = {"head",       "head_function", "stage_function", "discharge_function",
                                             "discharge",  "floor",         "seepage",        "start_head",
                                             "bl",         "ql",            "river",          "drain",
                                             "general"};
  return keys;
}

// A number, or the name of a function in its place.
void number_or_function(const Reader& r, const toml::node& v, const std::string& key, std::optional<double>& number,
                        std::optional<std::string>& function) {
  // One of the two is filled, by the type of the value: 12.5 goes to the number, "tide" to the
  // function. That a function of this name exists is checked at the end of read_project.
  if (v.is_string())
    function = r.text(v, key);
  else
    number = r.real(v, key);
}

// river = { stage, conductance, bottom }, drain = { level, conductance }, general = { head, conductance }.
Exchange read_exchange(const Reader& r, const std::string& kind, const toml::node& v) {
  const toml::table& t = r.table(v, kind);
  // The kinds differ in what they call the level they exchange with, but Exchange keeps it under
  // one name. A river therefore needs stage, conductance and bottom; a drain needs level and
  // conductance; a general head needs head and conductance.
  const std::string reference = kind == "river" ? "stage" : kind == "drain" ? "level" : "head";
  std::set<std::string> keys = {reference, "conductance"};
  if (kind == "river") keys.insert("bottom");
  r.only_keys(t, kind, keys);
  Exchange x;
  x.kind = kind;
  // Each key allowed for the kind is also required, which is what lets the lines below dereference
  // t.get without a test of their own.
  for (const std::string& key : keys)
    if (!t.get(key)) r.fail(t, "'" + kind + "' needs '" + key + "'");
  x.conductance = r.real(*t.get("conductance"), "conductance");
  if (x.conductance < 0.0) r.fail(*t.get("conductance"), "'conductance' of '" + kind + "' is negative");
  number_or_function(r, *t.get(reference), reference, x.reference, x.reference_function);
  if (kind == "river") x.bottom = r.real(*t.get("bottom"), "bottom");
  return x;
}

// A key that matches no branch leaves the condition unchanged and raises no error, so callers must
// have limited the keys with only_keys first. A well's 'rate' lands in the same field as a
// boundary's 'discharge'.
void read_condition_key(const Reader& r, Condition& c, const std::string& key, const toml::node& v) {
  if (key == "head") c.head = r.real(v, key);
  else if (key == "head_function") c.head_function = r.text(v, key);
  else if (key == "stage_function") c.stage_function = r.text(v, key);
  else if (key == "discharge_function") c.discharge_function = r.text(v, key);
  else if (key == "discharge" || key == "rate") c.discharge = r.real(v, key);
  else if (key == "floor") c.floor = r.real(v, key);
  else if (key == "seepage") c.seepage = r.boolean(v, key);
  else if (key == "start_head") c.start_head = r.real(v, key);
  else if (key == "bl") c.bl = r.real(v, key);
  else if (key == "ql") c.ql = r.real(v, key);
  else if (key == "river" || key == "drain" || key == "general") {
    // A condition has room for one exchange. The table is walked in key order, so with both river
    // and drain given, drain is stored first and the error points at river, wherever they stand in
    // the file.
    if (c.exchange) r.fail(v, "more than one of river, drain and general");
    c.exchange = read_exchange(r, key, v);
  }
}

Condition read_boundary(const Reader& r, const std::string& name, const toml::table& t) {
  r.only_keys(t, "boundaries." + name, condition_keys());
  Condition c;
  c.where = r.where(t);
  for (const auto& [k, v] : t) read_condition_key(r, c, std::string(k.str()), v);
  // The count serves two checks: above 1, two functions compete for the boundary; above 0, a
  // function stands where a river, drain or general head may not have one. head_function with
  // discharge_function gives 2 and is refused.
  const int kinds = (c.head_function ? 1 : 0) + (c.stage_function ? 1 : 0) + (c.discharge_function ? 1 : 0);
  if (kinds > 1) r.fail(t, "[boundaries." + name + "] gives more than one of head_function, stage_function, discharge_function");
  // A held head would take the whole exchange: the river's bed would have no effect.
  if (c.exchange && (c.head || kinds > 0 || c.floor))
    r.fail(t, "[boundaries." + name + "]: a " + c.exchange->kind +
                  " exchanges water through its conductance; give it no head, function or floor of its own");
  return c;
}

// A well's keys: its point, its rate and floor; in a period only rate and floor.
Condition read_well_condition(const Reader& r, const std::string& table, const toml::table& t, bool with_point) {
  // In a period with_point is false, so x, y or size there is refused as an unknown key: a period
  // can change what a well pumps but not where it stands.
  std::set<std::string> keys = {"rate", "floor"};
  if (with_point) keys.insert({"x", "y", "size"});
  r.only_keys(t, table, keys);
  Condition c;
  c.where = r.where(t);
  // x, y and size are let through by only_keys but not read here; read_project takes them from the
  // same table and demands x and y.
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    if (key == "rate" || key == "floor") read_condition_key(r, c, key, v);
  }
  return c;
}

Zone read_zone(const Reader& r, const std::string& name, const toml::table& t) {
  r.only_keys(t, "zones." + name, {"material", "recharge", "recharge_function", "leakance", "top_head"});
  Zone z;
  z.name = name;
  z.where = r.where(t);
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    if (key == "material") z.material = r.text(v, key);
    else if (key == "recharge") z.recharge = r.real(v, key);
    else if (key == "recharge_function") z.recharge_function = r.text(v, key);
    else if (key == "leakance") z.leakance = r.real(v, key);
    else if (key == "top_head") number_or_function(r, v, key, z.top_head, z.top_head_function);
  }
  // Both sides are yes or no, so the test fails when one is given without the other: a leakance of
  // 0.01 alone gives true against false. A top_head counts whether it is a number or the name of a
  // function.
  if (z.leakance.has_value() != (z.top_head || z.top_head_function))
    r.fail(t, "[zones." + name + "]: a leaky cover needs both 'leakance' and 'top_head'");
  if (z.leakance && *z.leakance < 0.0) r.fail(t, "[zones." + name + "]: 'leakance' is negative");
  // This catches a missing key and an empty string alike. Whether the material exists is checked
  // later, as [materials] may stand below the zones.
  if (z.material.empty()) r.fail(t, "[zones." + name + "] names no material");
  return z;
}

Material read_material(const Reader& r, const std::string& name, const toml::table& t) {
  r.only_keys(t, "materials." + name, {"layers"});
  Material m;
  m.name = name;
  const toml::node* layers = t.get("layers");
  if (!layers) r.fail(t, "[materials." + name + "] has no layers");
  for (const toml::node& l : r.array(*layers, "layers")) {
    const toml::table& lt = r.table(l, "layers");
    r.only_keys(lt, "materials." + name + ".layers", {"width", "permeability", "storage"});
    Layer y;
    // All three keys are required, and the first letter picks the field they go to: w for width, p
    // for permeability, anything else for storage. A further key in this list would need a test of
    // its own, or it would overwrite one of these. Zero is accepted, negative values are not.
    for (const char* key : {"width", "permeability", "storage"}) {
      const toml::node* v = lt.get(key);
      if (!v) r.fail(lt, std::string("a layer of [materials.") + name + "] has no " + key);
      const double d = r.real(*v, key);
      if (d < 0) r.fail(*v, std::string("'") + key + "' of a layer of [materials." + name + "] is negative");
      (key[0] == 'w' ? y.width : key[0] == 'p' ? y.permeability : y.storage) = d;
    }
    m.layers.push_back(y);
  }
  // A missing key was refused above; this is for an empty array, layers = [].
  if (m.layers.empty()) r.fail(*layers, "[materials." + name + "] has no layers");
  return m;
}

// The points come from a CSV file or from the two arrays, never from both. Either way they fill
// times and values in equal number and then pass the same two checks at the end: at least one
// point, and increasing times.
Function read_function(const Reader& r, const std::string& name, const toml::table& t) {
  r.only_keys(t, "functions." + name, {"times", "values", "file"});
  Function f;
  f.name = name;
  f.where = r.where(t);
  const toml::node* times = t.get("times");
  const toml::node* values = t.get("values");
  const toml::node* file = t.get("file");
  // The node that errors about the points are pinned to: the times where given, else the whole
  // table. It moves to the file name when the points come from a file.
  const toml::node* at = times ? times : &t;
  if (file) {
    // A table of its own: columns time and value, one row per point.
    if (times || values) r.fail(t, "[functions." + name + "] gives 'file' and 'times'/'values': one or the other");
    const fs::path path = r.path(*file, "file");
    const base::CsvTable csv = base::read_csv(path.string());
    // The columns are looked up by the names in the header, so their order does not matter and
    // further columns do no harm.
    const auto ct = csv.column("time"), cv = csv.column("value");
    if (!ct || !cv) r.fail(*file, path.string() + ": the header must name the columns time and value");
    for (const base::CsvRow& row : csv.rows) {
      const auto tv = base::csv_real(csv, row, *ct), vv = base::csv_real(csv, row, *cv);
      // The error names the cell that is missing: the value's if the time could be read, otherwise
      // the time's, also when both are missing.
      if (!tv || !vv) throw ProjectError(csv.where(row, tv ? *cv : *ct) + ": a point needs its time and its value");
      f.times.push_back(*tv);
      f.values.push_back(*vv);
    }
    at = file;
    f.where = r.where(*file) + " (" + path.string() + ")";
  } else {
    if (!times || !values) r.fail(t, "[functions." + name + "] needs 'times' and 'values', or a 'file'");
    f.times = r.reals(*times, "times");
    f.values = r.reals(*values, "values");
    if (f.times.size() != f.values.size())
      r.fail(*values, "[functions." + name + "]: " + std::to_string(f.times.size()) + " times but " +
                          std::to_string(f.values.size()) + " values");
  }
  if (f.times.empty()) r.fail(*at, "[functions." + name + "] has no points");
  // Strictly increasing: 0, 10, 10 fails at k = 2. The test is written as a negated "greater than"
  // so that a NaN fails as well. A single point passes, as the loop starts at 1.
  for (std::size_t k = 1; k < f.times.size(); ++k)
    if (!(f.times[k] > f.times[k - 1])) r.fail(*at, "[functions." + name + "]: the times must increase");
  return f;
}

// --set KEY=VALUE on the parsed project: the value read as TOML (a bare word as a string), put at
// the dotted key; an index in an array counts from 1.
void apply_set(toml::table& root, const std::string& set) {
  // The first '=' divides key from value, so the value may hold more of them, as an inline table
  // does.
  const auto eq = set.find('=');
  if (eq == std::string::npos || eq == 0) throw ProjectError("--set " + set + ": expected KEY=VALUE");
  const std::string key = set.substr(0, eq), value = set.substr(eq + 1);
  const std::string origin = "--set " + key;
  std::vector<std::string> parts;
  // "materials.sand.layers.2.width" gives five parts. Every dot divides, so a name that itself
  // contains a dot cannot be reached this way. Two dots in a row or one at the end leave an empty
  // part, which the walk below refuses.
  for (std::size_t p = 0;;) {
    const auto dot = key.find('.', p);
    parts.push_back(key.substr(p, dot - p));
    if (dot == std::string::npos) break;
    p = dot + 1;
  }
  toml::node* cur = &root;
  auto index_of = [&](const std::string& part, const toml::array& a) -> std::size_t {
    std::size_t used = 0;
    int i = 0;
    try {
      i = std::stoi(part, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // stoi stops at the first character that is no digit, so "2x" reads as 2 with used = 1;
    // comparing with the length refuses it. A failed conversion leaves used at 0, which cannot
    // match either, since the caller has already refused empty parts.
    if (used != part.size() || i < 1 || static_cast<std::size_t>(i) > a.size())
      throw ProjectError(origin + ": '" + part + "' is no index of an array of " + std::to_string(a.size()) +
                         " (counted from 1)");
    return static_cast<std::size_t>(i - 1);
  };
  toml::table holder;
  try {
    // A value alone is no TOML document, so it is read as the entry v of a small one. 50 becomes
    // an integer, true a boolean and [1, 2] an array; the origin stands in place of a file name in
    // error positions.
    holder = toml::parse("v = " + value, std::string_view(origin));
  } catch (const toml::parse_error&) {
    // A bare word is a string: --set run.solver=pcg.
    std::string quoted = "\"";
    // Quotes and backslashes are escaped so that the word arrives as typed and cannot end the
    // string early: a"b is parsed as "a\"b".
    for (char c : value) quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    try {
      holder = toml::parse("v = " + quoted + "\"", std::string_view(origin));
    } catch (const toml::parse_error& e) {
      throw ProjectError(origin + ": the value '" + value + "' reads neither as a TOML value nor as a string");
    }
  }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string& part = parts[k];
    if (part.empty()) throw ProjectError(origin + ": an empty part in the key");
    const bool last = k + 1 == parts.size();
    if (toml::table* t = cur->as_table()) {
      if (last) {
        // The set value keeps its own origin, so that an error in it names the --set.
        toml::node* v = holder.get("v");
        t->insert_or_assign(part, std::move(*v));
        return;
      }
      toml::node* next = t->get(part);
      if (!next) {
        // Tables missing on the way are created, so a --set can give a section that the file
        // lacks. A misspelt name is created too, and is then left to the only_keys checks of the
        // reading. Arrays do not grow: an index beyond the end is refused. The second get is
        // needed because cur must point at the node stored in the tree.
        t->insert(part, toml::table{});
        next = t->get(part);
      }
      cur = next;
    } else if (toml::array* a = cur->as_array()) {
      const std::size_t i = index_of(part, *a);
      if (last) {
        a->replace(a->cbegin() + static_cast<std::ptrdiff_t>(i), std::move(*holder.get("v")));
        return;
      }
      cur = a->get(i);
    } else {
      // This cannot happen at k = 0, because the walk starts at the root, which is a table;
      // parts[k - 1] therefore exists.
      throw ProjectError(origin + ": '" + parts[k - 1] + "' holds a value, not a table");
    }
  }
}

// File names made absolute in the copy of the project that goes into the run folder.
void absolute_names(toml::table& root, const fs::path& dir) {
  // An absent entry or one that is no string is left alone, as is an absolute name. With the
  // project in /data/p, "../m/a.geo" becomes /data/m/a.geo.
  auto fix = [&](toml::node* n) {
    if (!n || !n->is_string()) return;
    const fs::path p = *n->value<std::string>();
    if (!p.is_absolute()) *n->as_string() = fs::absolute(dir / p).lexically_normal().string();
  };
  // Each key that holds a file name must be listed here as well as read in read_project; one left
  // out would stay relative and point elsewhere once the copy lies in the run folder. Looking up
  // an absent key of a toml++ table yields an empty view and adds nothing to the tree.
  fix(root.get("mesh"));
  if (toml::table* nodes = root["nodes"].as_table())
    if (toml::table* levels = (*nodes)["levels"].as_table())
      for (auto&& [k, v] : *levels) fix(&v);
  if (toml::table* obs = root["observations"].as_table()) fix(obs->get("file"));
  if (toml::table* functions = root["functions"].as_table())
    for (auto&& [k, f] : *functions)
      if (toml::table* ft = f.as_table()) fix(ft->get("file"));
}

}  // namespace

Project read_project(const fs::path& file_in, const std::vector<std::string>& sets) {
  const fs::path file = fs::absolute(file_in).lexically_normal();
  toml::table root;
  try {
    root = toml::parse_file(file.string());
  } catch (const toml::parse_error& e) {
    std::ostringstream s;
    s << file_in.string();
    if (e.source().begin.line > 0) s << ":" << e.source().begin.line << ":" << e.source().begin.column;
    s << ": " << e.description();
    throw ProjectError(s.str());
  }
  // The changes are applied in the order given, so the later of two for the same key wins. This
  // must come before the reading below, which sees one tree and makes no difference between file
  // and --set.
  for (const std::string& s : sets) apply_set(root, s);
  const Reader r(file);
  Project p;
  p.file = file;
  r.only_keys(root, "",
              {"name", "title", "mesh", "size_factor", "recombine", "renumber", "units", "crs", "run", "nodes", "time",
               "materials", "zones", "boundaries", "wells", "functions", "periods", "observations"});
  // Going by file order makes the first faulty section in the file the one reported, instead of
  // the first by alphabet. The inner loops over materials, zones and wells do the same, so those
  // lists keep the order of the file.
  for (const auto& [key, vp] : in_file_order(root)) {
    const toml::node& v = *vp;
    if (key == "name") p.name = r.text(v, key);
    else if (key == "title") p.title = r.text(v, key);
    else if (key == "mesh") p.mesh = r.path(v, key);
    else if (key == "size_factor") p.size_factor = r.real(v, key);
    else if (key == "recombine") p.recombine = r.boolean(v, key);
    else if (key == "renumber") p.renumber = r.boolean(v, key);
    else if (key == "crs") p.crs = r.text(v, key);
    else if (key == "units") {
      const toml::table& t = r.table(v, key);
      r.only_keys(t, "units", {"length", "time"});
      for (const auto& [uk, uv] : t) p.units[std::string(uk.str())] = r.text(uv, std::string(uk.str()));
    } else if (key == "run") {
      const toml::table& t = r.table(v, key);
      r.only_keys(t, "run",
                  {"problem", "solver", "tolerance", "implicit", "max_iterations", "head_change", "aquifer", "relax",
                   "max_halvings", "velocities", "base_level"});
      for (const auto& [k2, v2] : t) {
        const std::string k(k2.str());
        if (k == "problem") {
          p.problem = r.text(v2, k);
          static const std::set<std::string> known = {"steady", "transient", "transient+steady", "steady+transient",
                                                      "steady+transient+steady"};
          if (!known.contains(p.problem))
            r.fail(v2, "problem '" + p.problem +
                           "': expected steady, transient, transient+steady, steady+transient or steady+transient+steady");
        } else if (k == "solver") p.solver = r.text(v2, k);
        else if (k == "tolerance") {
          p.tolerance = r.real(v2, k);
          // Both ends are excluded, and a NaN is refused too, since it fails both comparisons.
          if (!(p.tolerance > 0 && p.tolerance < 1)) r.fail(v2, "'tolerance' must lie between 0 and 1");
        } else if (k == "implicit") {
          p.implicit = r.real(v2, k);
          if (p.implicit != 1.0 && p.implicit != 0.5)
            r.fail(v2, "'implicit' is the time weighting: 1.0 (backward differences) or 0.5 (central differences)");
        } else if (k == "max_iterations") {
          p.max_iterations = r.integer(v2, k);
          if (*p.max_iterations < 0 || *p.max_iterations > 99999) r.fail(v2, "'max_iterations' must lie in 0 to 99999");
        } else if (k == "head_change") p.head_change = r.real(v2, k);
        else if (k == "aquifer") {
          const std::string a = r.text(v2, k);
          if (a != "confined" && a != "unconfined") r.fail(v2, "'aquifer' must be \"confined\" or \"unconfined\"");
          p.unconfined = a == "unconfined";
        } else if (k == "relax") p.relax = r.real(v2, k);
        else if (k == "max_halvings") {
          p.max_halvings = r.integer(v2, k);
          if (p.max_halvings < 1 || p.max_halvings > 99999) r.fail(v2, "'max_halvings' must lie in 1 to 99999");
        } else if (k == "velocities") p.velocities = r.boolean(v2, k);
        else if (k == "base_level") p.base_level = r.real(v2, k);
      }
    } else if (key == "nodes") {
      const toml::table& t = r.table(v, key);
      r.only_keys(t, "nodes", {"head", "bl", "ql", "seepage", "levels"});
      for (const auto& [k2, v2] : t) {
        const std::string k(k2.str());
        if (k == "head") p.head = r.real(v2, k);
        else if (k == "bl") p.bl = r.real(v2, k);
        else if (k == "ql") p.ql = r.real(v2, k);
        else if (k == "seepage") p.seepage = r.boolean(v2, k);
        else if (k == "levels") {
          const toml::table& lt = r.table(v2, k);
          r.only_keys(lt, "nodes.levels", {"bl", "head", "ql"});
          for (const auto& [lk, lv] : lt) p.levels[std::string(lk.str())] = r.path(lv, std::string(lk.str()));
        }
      }
    } else if (key == "time") {
      p.has_time = true;
      const toml::table& t = r.table(v, key);
      r.only_keys(t, "time", {"start", "end", "first_step", "multiplier", "max_step", "outputs", "every"});
      // These record whether the key was given, because the defaults depend on start and end, and
      // the loop meets the keys in alphabetical order: start comes last.
      bool first = false, maxs = false;
      for (const auto& [k2, v2] : t) {
        const std::string k(k2.str());
        if (k == "start") p.start = r.real(v2, k);
        else if (k == "end") p.end = r.real(v2, k);
        else if (k == "first_step") p.first_step = r.real(v2, k), first = true;
        else if (k == "multiplier") p.multiplier = r.real(v2, k);
        else if (k == "max_step") p.max_step = r.real(v2, k), maxs = true;
        else if (k == "outputs") p.outputs = r.reals(v2, k);
        else if (k == "every") {
          p.every = r.integer(v2, k);
          if (*p.every < 1 || *p.every > 99999) r.fail(v2, "'every' must lie in 1 to 99999");
        }
      }
      if (!t.get("end")) r.fail(t, "[time] has no 'end'");
      // The order of these two lines matters, as the default of max_step uses first_step. From 0
      // to 100 with neither given, both become 100; with a first_step of 5, max_step is still 100;
      // with a first_step of 200 it is 200, so that it does not fall below the first step.
      if (!first) p.first_step = p.end - p.start;
      if (!maxs) p.max_step = std::max(p.first_step, p.end - p.start);
      if (!(p.end > p.start)) r.fail(t, "[time]: 'end' must lie after 'start'");
      if (!(p.first_step > 0)) r.fail(t, "[time]: 'first_step' must be above 0");
      // Checked here and not where outputs is read, since start is not known by then. From 0 to
      // 100, an output at 0 is refused and one at 100 accepted.
      for (double o : p.outputs)
        if (o <= p.start || o > p.end) r.fail(*t.get("outputs"), "[time]: output times must lie after 'start', up to 'end'");
    } else if (key == "materials") {
      for (const auto& [name, mv] : in_file_order(r.table(v, key)))
        p.materials.push_back(read_material(r, name, r.table(*mv, "materials." + name)));
    } else if (key == "zones") {
      for (const auto& [name, zv] : in_file_order(r.table(v, key)))
        p.zones.push_back(read_zone(r, name, r.table(*zv, "zones." + name)));
    } else if (key == "boundaries") {
      for (const auto& [name, bv] : in_file_order(r.table(v, key)))
        p.boundaries[name] = read_boundary(r, name, r.table(*bv, "boundaries." + name));
    } else if (key == "wells") {
      for (const auto& [name, wv] : in_file_order(r.table(v, key))) {
        const toml::table& t = r.table(*wv, "wells." + name);
        Well w;
        w.name = name;
        w.condition = read_well_condition(r, "wells." + name, t, true);
        if (!t.get("x") || !t.get("y")) r.fail(t, "[wells." + name + "] needs 'x' and 'y'");
        w.x = r.real(*t.get("x"), "x");
        w.y = r.real(*t.get("y"), "y");
        if (const toml::node* s = t.get("size")) w.size = r.real(*s, "size");
        p.wells.push_back(std::move(w));
      }
    } else if (key == "functions") {
      for (const auto& [name, fv] : in_file_order(r.table(v, key)))
        p.functions[name] = read_function(r, name, r.table(*fv, "functions." + name));
    } else if (key == "periods") {
      for (const toml::node& pn : r.array(v, key)) {
        const toml::table& t = r.table(pn, "periods");
        r.only_keys(t, "[periods]", {"wells", "boundaries"});
        Period per;
        per.where = r.where(t);
        if (const toml::node* w = t.get("wells"))
          for (const auto& [name, wv] : in_file_order(r.table(*w, "wells")))
            per.wells[name] = read_well_condition(r, "periods.wells." + name, r.table(*wv, "wells." + name), false);
        if (const toml::node* b = t.get("boundaries"))
          for (const auto& [name, bv] : in_file_order(r.table(*b, "boundaries")))
            per.boundaries[name] = read_boundary(r, name, r.table(*bv, "boundaries." + name));
        p.periods.push_back(std::move(per));
      }
    } else if (key == "observations") {
      const toml::table& t = r.table(v, key);
      r.only_keys(t, "observations", {"file"});
      if (const toml::node* f = t.get("file")) p.observations = r.path(*f, "file");
    }
  }
  // Names and references checked once everything is read.
  if (p.name.empty()) throw ProjectError(file.string() + ": no 'name' (the scenario name and the default run folder)");
  if (p.mesh.empty()) throw ProjectError(file.string() + ": no 'mesh' (a Gmsh .geo model or .msh mesh)");
  if (p.materials.empty()) throw ProjectError(file.string() + ": no [materials.NAME]");
  if (p.zones.empty()) throw ProjectError(file.string() + ": no [zones.NAME] (the physical surfaces and their materials)");
  // A reference that was not given passes. Otherwise the error carries the position of the table
  // that uses the function.
  auto function = [&](const std::optional<std::string>& f, const std::string& where) {
    if (f && !p.functions.contains(*f)) throw ProjectError(where + ": no [functions." + *f + "]");
  };
  for (const Zone& z : p.zones) {
    if (std::none_of(p.materials.begin(), p.materials.end(), [&](const Material& m) { return m.name == z.material; }))
      throw ProjectError(z.where + ": [zones." + z.name + "] names the material '" + z.material +
                         "', which has no [materials." + z.material + "]");
    function(z.recharge_function, z.where);
    function(z.top_head_function, z.where);
  }
  auto conditions = [&](const Condition& c) {
    if (c.exchange) function(c.exchange->reference_function, c.where);
    function(c.head_function, c.where);
    function(c.stage_function, c.where);
    function(c.discharge_function, c.where);
  };
  // Wells are not passed here because their keys, rate and floor, cannot name a function.
  for (const auto& [n, c] : p.boundaries) conditions(c);
  const bool transient = p.problem != "steady";
  if (transient && !p.has_time) throw ProjectError(file.string() + ": problem '" + p.problem + "' needs a [time] table");
  // Just these two problems begin with a steady state that a transient part follows, which is
  // where a period takes effect; "transient+steady" does not qualify.
  const bool newbc = p.problem == "steady+transient" || p.problem == "steady+transient+steady";
  if (!p.periods.empty() && !newbc)
    throw ProjectError(p.periods.front().where + ": periods change the boundaries after an initial steady state: "
                                                 "problem must be steady+transient or steady+transient+steady");
  if (p.periods.size() > 1)
    throw ProjectError(p.periods[1].where + ": one period only: the program reads one new set of boundary "
                                            "conditions, after the initial steady state");
  for (const Period& per : p.periods) {
    for (const auto& [n, c] : per.wells)
      if (std::none_of(p.wells.begin(), p.wells.end(), [&](const Well& w) { return w.name == n; }))
        throw ProjectError(c.where + ": the period names the well '" + n + "', which has no [wells." + n + "]");
    for (const auto& [n, c] : per.boundaries) {
      // This check must stay ahead of the next one, whose at(n) would otherwise throw an error
      // without a position.
      if (!p.boundaries.contains(n))
        throw ProjectError(c.where + ": the period names the boundary '" + n + "', which has no [boundaries." + n + "]");
      // One leakage file serves the whole run.
      if (c.exchange || p.boundaries.at(n).exchange)
        throw ProjectError(c.where + ": the period changes the boundary '" + n +
                           "', a river, drain or general head: these hold for the whole run; give their stage, "
                           "level or head a function to change it in time");
      conditions(c);
    }
  }
  // Zones, boundaries and wells share one set of names. Zones go in without a test, as TOML allows
  // no key twice in a table; boundaries are tested against the zones, then wells against both. A
  // zone and a boundary both called "west" are refused.
  std::set<std::string> names;
  for (const Zone& z : p.zones) names.insert(z.name);
  for (const auto& [n, c] : p.boundaries)
    if (!names.insert(n).second) throw ProjectError(c.where + ": '" + n + "' is both a zone and a boundary");
  for (const Well& w : p.wells)
    if (!names.insert(w.name).second)
      throw ProjectError(w.condition.where + ": the well '" + w.name + "' has the name of a zone or boundary");
  // From here the tree serves as the text of the project as it was read. It already holds the
  // --set values, so that text gives the same project without them.
  absolute_names(root, file.parent_path());
  std::ostringstream s;
  s << toml::toml_formatter(root) << "\n";
  p.effective_toml = s.str();
  // Filled in after the text is made, so that the copy shows no title that the project did not
  // give.
  if (p.title.empty()) p.title = p.name;
  return p;
}

}  // namespace keldron::model
