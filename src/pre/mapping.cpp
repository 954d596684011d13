/*
 * Turns a TOML mapping file into a checked Mapping, or throws std::runtime_error at the first
 * problem. read_mapping parses the text, walks the top-level keys and hands each group table to
 * read_group. At each table with a fixed set of keys, only_keys runs before the values are read,
 * so a misspelt key is reported rather than left at its default. The small typed readers convert
 * one node each, and they share fail, which puts the file and line in front of the message.
 */
#include "pre/mapping.hpp"

#include <set>
#include <sstream>
#include <stdexcept>
#include <toml++/toml.h>

namespace keldron::pre {

namespace {

std::string where(const std::filesystem::path& file, const toml::node& n) {
  std::ostringstream s;
  s << file.string() << ", line " << n.source().begin.line;
  return s.str();
}

// Being [[noreturn]], it lets the typed readers end in a call to fail without a return statement
// after it.
[[noreturn]] void fail(const std::filesystem::path& file, const toml::node& n, const std::string& what) {
  throw std::runtime_error(where(file, n) + ": " + what);
}

// Stops at the first unknown key and lists the accepted ones in alphabetical order, since `known`
// is a std::set. An empty `table` stands for the top level and leaves the table name out of the
// message.
void only_keys(const std::filesystem::path& file, const toml::table& t, const std::string& table,
               const std::set<std::string>& known) {
  for (const auto& [key, value] : t)
    if (!known.contains(std::string(key.str()))) {
      std::string list;
      for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
      fail(file, value, "unknown key '" + std::string(key.str()) + "'" + (table.empty() ? "" : " in [" + table + "]") +
                            " (known: " + list + ")");
    }
}

// Accepts an integer as well as a float, so head = 3 reads as 3.0. The type test keeps strings and
// booleans out, whatever conversions value<double>() offers.
double real(const std::filesystem::path& file, const toml::node& n, const std::string& key) {
  if (auto v = n.value<double>(); v && (n.is_floating_point() || n.is_integer())) return *v;
  fail(file, n, "'" + key + "' must be a number");
}

// A float is refused even when it is whole: 3.0 fails where 3 passes.
int integer(const std::filesystem::path& file, const toml::node& n, const std::string& key) {
  if (n.is_integer()) {
    const std::int64_t v = *n.value<std::int64_t>();
    // The range is tested on the 64-bit value before the cast, so 2147483648 is reported instead
    // of being narrowed to some other int.
    if (v >= -2147483648LL && v <= 2147483647LL) return static_cast<int>(v);
  }
  fail(file, n, "'" + key + "' must be a whole number");
}

bool boolean(const std::filesystem::path& file, const toml::node& n, const std::string& key) {
  if (n.is_boolean()) return *n.value<bool>();
  fail(file, n, "'" + key + "' must be true or false");
}

std::string text(const std::filesystem::path& file, const toml::node& n, const std::string& key) {
  if (n.is_string()) return *n.value<std::string>();
  fail(file, n, "'" + key + "' must be a string");
}

// The reference points into the parsed tree, so it may be used only while the root table lives.
const toml::table& table_of(const std::filesystem::path& file, const toml::node& n, const std::string& key) {
  if (const toml::table* t = n.as_table()) return *t;
  fail(file, n, "'" + key + "' must be a table ([" + key + "])");
}

GroupMap read_group(const std::filesystem::path& file, const std::string& name, const toml::table& t) {
  // This list and the chain of branches below must be kept in step: a key in the list alone would
  // be accepted and ignored, a key in the chain alone would be refused.
  only_keys(file, t, "group." + name,
            {"material", "infiltration_factor", "infiltration_function", "head", "head_function", "stage_function",
             "discharge_function", "discharge", "floor", "seepage", "code", "function", "start_head", "bl", "ql"});
  // Keys that are absent leave their optionals empty, which keeps head = 0 distinct from no head
  // at all.
  GroupMap g;
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    if (key == "material") g.material = integer(file, v, key);
    else if (key == "infiltration_factor") g.infiltration_factor = real(file, v, key);
    else if (key == "infiltration_function") g.infiltration_function = integer(file, v, key);
    else if (key == "head") g.head = real(file, v, key);
    else if (key == "head_function") g.head_function = integer(file, v, key);
    else if (key == "stage_function") g.stage_function = integer(file, v, key);
    else if (key == "discharge_function") g.discharge_function = integer(file, v, key);
    else if (key == "discharge") g.discharge = real(file, v, key);
    else if (key == "floor") g.floor = real(file, v, key);
    else if (key == "seepage") g.seepage = boolean(file, v, key);
    else if (key == "code") g.code = integer(file, v, key);
    else if (key == "function") g.function = integer(file, v, key);
    else if (key == "start_head") g.start_head = real(file, v, key);
    else if (key == "bl") g.bl = real(file, v, key);
    else if (key == "ql") g.ql = real(file, v, key);
  }
  // Counts which keys are present, not their values, so head_function = 0 counts too. Each of the
  // four picks a boundary kind by itself; head_function with code gives 2 and is refused. A plain
  // head is not counted because it may accompany a function as the start head.
  const int kinds = (g.head_function ? 1 : 0) + (g.stage_function ? 1 : 0) + (g.discharge_function ? 1 : 0) +
                    (g.code ? 1 : 0);
  if (kinds > 1)
    fail(file, t, "[group." + name + "] gives more than one of head_function, stage_function, discharge_function, code");
  if (g.function && !g.code) fail(file, t, "[group." + name + "]: 'function' goes with an explicit 'code'");
  return g;
}

}  // namespace

Mapping read_mapping(const std::filesystem::path& file) {
  toml::table root;
  try {
    root = toml::parse_file(file.string());
  } catch (const toml::parse_error& e) {
    std::ostringstream s;
    s << file.string();
    if (e.source().begin.line > 0) s << ", line " << e.source().begin.line << ", column " << e.source().begin.column;
    s << ": " << e.description();
    throw std::runtime_error(s.str());
  }
  Mapping m;
  m.file = file;
  const std::filesystem::path dir = file.parent_path();
  // With the mapping in cfg/a.toml, "t.dat" becomes cfg/t.dat, while an absolute path stays as it
  // is. A mapping named without a folder has an empty dir, which leaves p unchanged.
  auto relative = [&](const std::string& p) { return std::filesystem::path(p).is_absolute() ? std::filesystem::path(p) : dir / p; };
  only_keys(file, root, "", {"template", "title", "renumber", "nodes", "group", "levels"});
  for (const auto& [k, v] : root) {
    const std::string key(k.str());
    if (key == "template") {
      m.template_path = relative(text(file, v, key));
    } else if (key == "title") {
      m.title = text(file, v, key);
    } else if (key == "renumber") {
      m.renumber = boolean(file, v, key);
    } else if (key == "nodes") {
      const toml::table& t = table_of(file, v, key);
      only_keys(file, t, "nodes", {"head", "bl", "ql", "discharge", "seepage"});
      for (const auto& [nk, nv] : t) {
        const std::string n(nk.str());
        if (n == "head") m.nodes.head = real(file, nv, n);
        else if (n == "bl") m.nodes.bl = real(file, nv, n);
        else if (n == "ql") m.nodes.ql = real(file, nv, n);
        else if (n == "discharge") m.nodes.discharge = real(file, nv, n);
        else if (n == "seepage") m.nodes.seepage = boolean(file, nv, n);
      }
    } else if (key == "levels") {
      const toml::table& t = table_of(file, v, key);
      only_keys(file, t, "levels", {"bl", "head", "ql"});
      // The key needs no further test here, since only_keys has limited it to the three level
      // names.
      for (const auto& [lk, lv] : t) m.levels[std::string(lk.str())] = relative(text(file, lv, std::string(lk.str())));
    } else if (key == "group") {
      for (const auto& [gk, gv] : table_of(file, v, key)) {
        const std::string name(gk.str());
        // Group names are free, so there is no only_keys call on the table of groups itself;
        // read_group checks the keys inside each one.
        m.groups[name] = read_group(file, name, table_of(file, gv, "group." + name));
      }
    }
  }
  // Tested after the loop because the keys may come in any order. This is the one top-level key
  // that has no default.
  if (m.template_path.empty())
    throw std::runtime_error(file.string() + ": no 'template' (the data file whose control records, materials and "
                                             "time functions the new data file takes)");
  return m;
}

}  // namespace keldron::pre
