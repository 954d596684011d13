/*
 * Reads the node groups and wells of a run folder from their CSV files and looks names up in them.
 * The two readers turn rows into records and throw base::InputError for a missing column or an
 * empty name; the two lookups call them afresh each time, so nothing is cached. Where a name
 * occurs in both files, the group comes first.
 */
#include "post/groups.hpp"

#include <algorithm>
#include <map>

#include "base/csv.hpp"
#include "base/errors.hpp"

namespace keldron::post {

namespace fs = std::filesystem;

namespace {

std::size_t required(const base::CsvTable& t, const char* name, const char* header) {
  const auto c = t.column(name);
  if (!c)
    throw base::InputError(t.path + ", line 1: no column \"" + name + "\" (the header is " + header + ")");
  return *c;
}

}  // namespace

// Gathers rows of one name into one group, in order of first appearance, even when they are not
// adjacent. Rows A 5, B 7, A 6 give A with nodes 5 and 6, then B with 7. The kind is taken from a
// group's first row, and repeated nodes are kept.
std::vector<NodeGroup> read_groups(const std::string& path) {
  const base::CsvTable t = base::read_csv(path);
  const char* header = "group,kind,node";
  const std::size_t cg = required(t, "group", header), ck = required(t, "kind", header),
                    cn = required(t, "node", header);
  std::vector<NodeGroup> groups;
  std::map<std::string, std::size_t> index;
  for (const base::CsvRow& row : t.rows) {
    const std::string& name = row.fields[cg];
    if (name.empty()) throw base::InputError(t.where(row, cg) + ": a group needs a name");
    // emplace leaves an existing entry alone, so the size passed in counts only for a new name,
    // where it is the index the next push_back fills.
    auto [it, fresh] = index.emplace(name, groups.size());
    if (fresh) groups.push_back({name, row.fields[ck], {}});
    groups[it->second].nodes.push_back(base::csv_count(t, row, cn));
  }
  return groups;
}

std::vector<Well> read_wells(const std::string& path) {
  const base::CsvTable t = base::read_csv(path);
  const char* header = "well,node,x,y,distance";
  const std::size_t cw = required(t, "well", header), cn = required(t, "node", header);
  // These columns are optional: a missing column or a cell without a value leaves 0.
  const auto cx = t.column("x"), cy = t.column("y"), cd = t.column("distance");
  std::vector<Well> wells;
  for (const base::CsvRow& row : t.rows) {
    Well w;
    w.name = row.fields[cw];
    if (w.name.empty()) throw base::InputError(t.where(row, cw) + ": a well needs a name");
    w.node = base::csv_count(t, row, cn);
    if (cx) w.x = base::csv_real(t, row, *cx).value_or(0.0);
    if (cy) w.y = base::csv_real(t, row, *cy).value_or(0.0);
    if (cd) w.distance = base::csv_real(t, row, *cd).value_or(0.0);
    wells.push_back(std::move(w));
  }
  return wells;
}

// Returns nullopt when neither file knows the name.
std::optional<std::vector<std::int32_t>> named_nodes(const fs::path& dir, const std::string& name) {
  if (fs::exists(dir / GROUPS_FILE))
    for (const NodeGroup& g : read_groups((dir / GROUPS_FILE).string()))
      if (g.name == name) return g.nodes;
  if (fs::exists(dir / WELLS_FILE))
    for (const Well& w : read_wells((dir / WELLS_FILE).string()))
      if (w.name == name) return std::vector<std::int32_t>{w.node};
  return std::nullopt;
}

std::vector<std::string> group_names(const fs::path& dir) {
  std::vector<std::string> names;
  if (fs::exists(dir / GROUPS_FILE))
    for (const NodeGroup& g : read_groups((dir / GROUPS_FILE).string())) names.push_back(g.name);
  if (fs::exists(dir / WELLS_FILE))
    for (const Well& w : read_wells((dir / WELLS_FILE).string()))
      if (std::find(names.begin(), names.end(), w.name) == names.end()) names.push_back(w.name);
  return names;
}

}  // namespace keldron::post
