/*
 * Turns a TOML mapping file into a Mapping, refusing whatever the schema does not know.
 * read_mapping parses the text, then walks the top-level keys and hands each [group.NAME] table to
 * read_group. One TomlReader does the type checks and words the errors with file and line. Keys
 * that are absent leave the defaults of the structs in place, so a later stage sees an optional as
 * empty when the user gave nothing. The template and raster files are only named here, not opened.
 */
#include "pre/mapping.hpp"

#include <set>
#include <sstream>
#include <stdexcept>
#include <toml++/toml.h>

#include "pre/toml_reader.hpp"

namespace keldron::pre {

namespace {

GroupMap read_group(const TomlReader& r, const std::string& name, const toml::table& t) {
  // Unknown keys are refused before the loop, so the if chain below needs no final else. A new key
  // must be added both to this list and to the chain: in the list alone it would be accepted and
  // ignored.
  r.only_keys(t, "group." + name,
            {"material", "infiltration_factor", "infiltration_function", "head", "head_function", "stage_function",
             "discharge_function", "discharge", "floor", "seepage", "code", "function", "start_head", "bl", "ql"});
  GroupMap g;
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    if (key == "material") g.material = r.integer(v, key);
    else if (key == "infiltration_factor") g.infiltration_factor = r.real(v, key);
    else if (key == "infiltration_function") g.infiltration_function = r.integer(v, key);
    else if (key == "head") g.head = r.real(v, key);
    else if (key == "head_function") g.head_function = r.integer(v, key);
    else if (key == "stage_function") g.stage_function = r.integer(v, key);
    else if (key == "discharge_function") g.discharge_function = r.integer(v, key);
    else if (key == "discharge") g.discharge = r.real(v, key);
    else if (key == "floor") g.floor = r.real(v, key);
    else if (key == "seepage") g.seepage = r.boolean(v, key);
    else if (key == "code") g.code = r.integer(v, key);
    else if (key == "function") g.function = r.integer(v, key);
    else if (key == "start_head") g.start_head = r.real(v, key);
    else if (key == "bl") g.bl = r.real(v, key);
    else if (key == "ql") g.ql = r.real(v, key);
  }
  // Counts which optionals are present, not their values: code = 0 counts as given. 'head' is left
  // out because it may accompany a function as the start head, so head = 5.0 with head_function =
  // 2 gives kinds = 1 and passes.
  const int kinds = (g.head_function ? 1 : 0) + (g.stage_function ? 1 : 0) + (g.discharge_function ? 1 : 0) +
                    (g.code ? 1 : 0);
  if (kinds > 1)
    r.fail(t, "[group." + name + "] gives more than one of head_function, stage_function, discharge_function, code");
  if (g.function && !g.code) r.fail(t, "[group." + name + "]: 'function' goes with an explicit 'code'");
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
  const TomlReader r(file, TomlReader::Style::Comma);
  Mapping m;
  m.file = file;
  const std::filesystem::path dir = file.parent_path();
  // Joins a relative path to the mapping file's folder: "base.dat" in maps/site.toml becomes
  // maps/base.dat. A mapping file named without a folder has an empty dir, which leaves the path
  // relative to the working directory.
  auto relative = [&](const std::string& p) { return std::filesystem::path(p).is_absolute() ? std::filesystem::path(p) : dir / p; };
  r.only_keys(root, "", {"template", "title", "renumber", "nodes", "group", "levels"});
  for (const auto& [k, v] : root) {
    const std::string key(k.str());
    if (key == "template") {
      m.template_path = relative(r.text(v, key));
    } else if (key == "title") {
      m.title = r.text(v, key);
    } else if (key == "renumber") {
      m.renumber = r.boolean(v, key);
    } else if (key == "nodes") {
      const toml::table& t = r.table(v, key);
      r.only_keys(t, "nodes", {"head", "bl", "ql", "discharge", "seepage"});
      for (const auto& [nk, nv] : t) {
        const std::string n(nk.str());
        if (n == "head") m.nodes.head = r.real(nv, n);
        else if (n == "bl") m.nodes.bl = r.real(nv, n);
        else if (n == "ql") m.nodes.ql = r.real(nv, n);
        else if (n == "discharge") m.nodes.discharge = r.real(nv, n);
        else if (n == "seepage") m.nodes.seepage = r.boolean(nv, n);
      }
    } else if (key == "levels") {
      const toml::table& t = r.table(v, key);
      r.only_keys(t, "levels", {"bl", "head", "ql"});
      for (const auto& [lk, lv] : t) m.levels[std::string(lk.str())] = relative(r.text(lv, std::string(lk.str())));
    } else if (key == "group") {
      for (const auto& [gk, gv] : r.table(v, key)) {
        const std::string name(gk.str());
        m.groups[name] = read_group(r, name, r.table(gv, "group." + name));
      }
    }
  }
  // Checked after the loop, since only then is it known that the key did not occur.
  if (m.template_path.empty())
    throw std::runtime_error(file.string() + ": no 'template' (the data file whose control records, materials and "
                                             "time functions the new data file takes)");
  return m;
}

}  // namespace keldron::pre
