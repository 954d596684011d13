/*
 * Turns a project into a run folder: it meshes the model, maps zones, boundaries and wells onto
 * mesh groups, and writes a fixed-column data file with its companion files. build() drives the
 * work, and the helpers format fields, number the time functions and guard the folder. Conditions
 * draw their function numbers from shared tables while they are mapped, so mapping has to be
 * finished before the template text, which holds the table counts and the tables, is put together.
 * Where changed conditions follow a steady start, the program is run once beforehand and its last
 * heads fill the change records.
 */
#include "model/build.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "base/scratch.hpp"
#include "model/launch.hpp"
#include "output/result_reader.hpp"
#include "pre/convert.hpp"
#include "pre/gmsh_mesh.hpp"
#include "pre/groups.hpp"
#include "pre/mapping.hpp"
#ifdef KELDRON_HAVE_GDAL
#include "pre/raster.hpp"
#endif

namespace keldron::model {

namespace fs = std::filesystem;

namespace {

// Goes unchanged into WORK.LST, both in the run folder and in the folder of the initial steady
// run; the last name is the file build() reads the steady heads back from.
const char* const WORK_LST = "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n";

// Ten significant digits, for messages, wells.csv and the keys in Tables. Scales that agree to ten
// digits therefore give one key; where a value has to survive in full, leak_number is used
// instead.
std::string num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// A number right-aligned in its columns. The width given to snprintf is a minimum, so a longer
// number would push the later fields of the record out of their columns; hence the length test.
// 123456 in a field of 5 comes out as six characters and throws.
std::string i_field(long long v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%*lld", width, v);
  if (static_cast<int>(std::string(buf).size()) > width)
    throw ProjectError("the number " + std::to_string(v) + " does not fit the " + std::to_string(width) +
                       " columns of its field in the data file");
  return buf;
}

// Relies on real10 returning at most ten characters: the padding is an unsigned subtraction, which
// would wrap round to a huge count for a longer text.
std::string r_field(double v) {
  const std::string t = pre::real10(v);
  return std::string(10 - t.size(), ' ') + t;
}

// Values in records of `per` fields of ten columns.
void put_reals(std::string& out, const std::vector<double>& v, std::size_t per) {
  // Nine values at 8 per record give a line of eight and a line of one. An empty list writes
  // nothing, not even a line end.
  for (std::size_t k = 0; k < v.size(); k += per) {
    for (std::size_t j = k; j < std::min(v.size(), k + per); ++j) out += r_field(v[j]);
    out += '\n';
  }
}

// ---------------------------------------------------------------- functions

// The function tables of one kind: each named function once, in order of first use; all of a kind
// must have one number of points, so shorter ones get points added inside their last segment
// (on the line, which changes no value the program interpolates).
struct Tables {
  // Keys, not plain names: function name, a separator character and the scale. Entry k of names,
  // times and values belongs to function number k + 1.
  std::vector<std::string> names;
  std::vector<std::vector<double>> times, values;
  // Returns the 1-based number of the function, adding it at first use. Times are stored less the
  // shift and values divided by the scale, so the scale must not be 0: with shift 10 and scale
  // 0.5, the point (time 20, value 3) is kept as (10, 6). The scale is part of the key, so one
  // function used with two scales gets two tables. The shift is not, so calls under one name must
  // pass the same shift.
  int number(const std::string& name, const Function& f, double shift, double scale = 1.0) {
    const std::string key = name + "\x1f" + num(scale);
    for (std::size_t k = 0; k < names.size(); ++k)
      if (names[k] == key) return static_cast<int>(k + 1);
    names.push_back(key);
    std::vector<double> t, v;
    for (std::size_t k = 0; k < f.times.size(); ++k) {
      t.push_back(f.times[k] - shift);
      v.push_back(f.values[k] / scale);
    }
    times.push_back(t);
    values.push_back(v);
    return static_cast<int>(names.size());
  }
  // At least 2, because write() turns a one-point function into two points.
  std::size_t points() const {
    std::size_t n = 2;
    for (const auto& t : times) n = std::max(n, t.size());
    return n;
  }
  // Brings every table to points() points and writes them in the order of their numbers. A
  // function needs at least one point. With times 0 and 10 and four points wanted, two are added
  // at a = 1/3 and 2/3, giving 0, 3.33, 6.67 and 10.
  void write(std::string& out) const {
    const std::size_t n = points();
    for (std::size_t f = 0; f < times.size(); ++f) {
      std::vector<double> t = times[f], v = values[f];
      if (t.size() == 1) {
        // A constant: the same value one time unit on.
        t.push_back(t[0] + 1.0);
        v.push_back(v[0]);
      }
      // Cannot go below zero: points() is the largest table size and at least 2, and a single
      // point has just been doubled.
      const std::size_t have = t.size(), add = n - have;
      const double t0 = t[have - 2], t1 = t[have - 1], v0 = v[have - 2], v1 = v[have - 1];
      // The last point is taken off and put back after the added ones, which keeps the times
      // ascending.
      t.pop_back();
      v.pop_back();
      for (std::size_t k = 1; k <= add; ++k) {
        const double a = static_cast<double>(k) / static_cast<double>(add + 1);
        t.push_back(t0 + a * (t1 - t0));
        v.push_back(v0 + a * (v1 - v0));
      }
      t.push_back(t1);
      v.push_back(v1);
      std::vector<double> pairs;
      // The value comes before its time, and eight fields to a record make four pairs.
      for (std::size_t k = 0; k < n; ++k) pairs.insert(pairs.end(), {v[k], t[k]});
      put_reals(out, pairs, 8);
    }
  }
};

// The kinds are numbered separately, so head function 1 and discharge function 1 are different
// tables. A number handed out after the tables are written would refer to a table that is not in
// the file.
struct Numbered {
  Tables head, discharge, infiltration;
};

// A boundary condition of the project in the form of the mapping file's groups.
pre::GroupMap group_map(const Project& p, const Condition& c, Numbered& fn) {
  // Besides copying the condition, this may add functions to fn, so the order in which conditions
  // are mapped decides the function numbers. The functions named must exist in the project, as
  // at() throws otherwise.
  pre::GroupMap g;
  g.head = c.head;
  g.discharge = c.discharge;
  g.floor = c.floor;
  g.seepage = c.seepage;
  g.start_head = c.start_head;
  g.bl = c.bl;
  g.ql = c.ql;
  // A condition with a floor and no ql of its own takes the floor as its ql.
  if (c.floor && !g.ql) g.ql = c.floor;
  if (c.head_function) g.head_function = fn.head.number(*c.head_function, p.functions.at(*c.head_function), p.start);
  if (c.stage_function)
    g.stage_function = fn.head.number(*c.stage_function, p.functions.at(*c.stage_function), p.start);
  if (c.discharge_function)
    g.discharge_function =
        fn.discharge.number(*c.discharge_function, p.functions.at(*c.discharge_function), p.start);
  return g;
}

// The head-dependent boundaries of the project, their functions numbered among the head functions.
struct ExchangeRefs {
  std::map<std::string, int> boundary_fn;  // boundary name -> head function of its reference
  std::map<std::string, int> zone_fn;      // zone name -> head function of its top head
};

// Seventeen significant digits, enough for a double to read back as the same value.
std::string leak_number(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// A node row of the leakage file.
std::string leak_row(std::size_t node, const Exchange& x, double C, int fn) {
  // The columns are node, kind, conductance, reference, bottom and function; an absent value
  // leaves its column empty, and fn = 0 means no function. Node 12 of kind general with
  // conductance 0.5, reference 3, no bottom and function 2 gives "12,general,0.5,3,,2".
  return std::to_string(node) + "," + x.kind + "," + leak_number(C) + "," +
         (x.reference ? leak_number(*x.reference) : std::string()) + "," +
         (x.bottom ? leak_number(*x.bottom) : std::string()) + "," + (fn > 0 ? std::to_string(fn) : std::string()) +
         "\n";
}

// Codes under which the program holds a head: a river's row there would be refused, and the held
// node takes that water anyway.
bool held(const pre::Kind& k) {
  return k.any && (k.code > 0 || k.code == -3 || k.code == -13 || k.code == -14 || k.code == -88);
}

// The leakage file: a curve's conductance per unit length lumped to its nodes by half the length
// of each of its edges at them, a point's at its node, a zone's cover as one row per element.
std::string leakage_rows(const Project& p, const pre::Mesh& mesh, const pre::Mapping& map, const pre::Converted& data,
                         const ExchangeRefs& refs) {
  std::string rows;
  // Indexed by mesh node, not by the number in the data file. Wells count too, since build() has
  // added them to the mesh groups as points before this is called.
  std::vector<char> holds(mesh.x.size(), 0);
  for (const pre::Mesh::Group& g : mesh.groups) {
    if (g.dim == 2) continue;
    const auto m = map.groups.find(g.name);
    if (m != map.groups.end() && held(pre::kind_of(m->second, map.nodes)))
      for (std::size_t i : g.nodes) holds[i] = 1;
  }
  for (const auto& [name, c] : p.boundaries) {
    if (!c.exchange) continue;
    const Exchange& x = *c.exchange;
    const int fn = refs.boundary_fn.contains(name) ? refs.boundary_fn.at(name) : 0;
    for (const pre::Mesh::Group& g : mesh.groups) {
      if (g.name != name) continue;
      // Sums the shares of edges that meet at a node, so a node gets one row per boundary; the map
      // also puts the rows in ascending node number.
      std::map<std::size_t, double> C;  // data file node -> conductance
      if (g.dim == 0) {
        for (std::size_t i : g.nodes) C[data.number[i]] += x.conductance;
      } else {
        const auto edges = mesh.curve_edges.find(name);
        if (edges == mesh.curve_edges.end() || edges->second.empty())
          throw ProjectError(c.where + ": the curve '" + name + "' has no mesh edges to measure its length by");
        for (const auto& [a, b] : edges->second) {
          // For edges of length 4 and 6 meeting at a node and a conductance of 0.5 per unit
          // length, the shared node gets 0.5 * (2 + 3) = 2.5 and the ends get 1 and 1.5, together
          // 5 = 0.5 * 10. The share of a held node is dropped, not passed on to its neighbours.
          const double half = 0.5 * std::hypot(mesh.x[a] - mesh.x[b], mesh.y[a] - mesh.y[b]);
          for (const std::size_t i : {a, b})
            if (!holds[i] && data.number[i] > 0) C[data.number[i]] += x.conductance * half;
        }
      }
      for (const auto& [node, k] : C) rows += leak_row(node, x, k, fn);
    }
  }
  for (std::size_t z = 0; z < p.zones.size(); ++z) {
    const Zone& zone = p.zones[z];
    if (!zone.leakance) continue;
    const int fn = refs.zone_fn.contains(zone.name) ? refs.zone_fn.at(zone.name) : 0;
    std::vector<std::size_t> elements;
    for (std::size_t e = 0; e < mesh.elements.size(); ++e)
      if (mesh.groups[mesh.elements[e].group].name == zone.name) elements.push_back(data.element_number[e]);
    // The numbers in the data file need not follow the mesh's element order, so they are sorted to
    // list a zone's rows in ascending order.
    std::sort(elements.begin(), elements.end());
    for (const std::size_t e : elements)
      rows += "element:" + std::to_string(e) + ",leaky," + leak_number(*zone.leakance) + "," +
              (zone.top_head ? leak_number(*zone.top_head) : std::string()) + ",," +
              (fn > 0 ? std::to_string(fn) : std::string()) + "\n";
  }
  // Empty when the project has no head-dependent boundary and no zone with a leakance; build()
  // then removes the leakage file instead of writing one.
  return rows;
}

// The problem's code in the fourth control record. build() also branches on it: -1 has no
// transient part, and 0 and -2 carry a block of new boundary conditions. Text that matches none of
// the names falls through to 0, so the name has to be checked before it gets here.
int iprob(const std::string& problem) {
  if (problem == "steady") return -1;
  if (problem == "transient") return 2;
  if (problem == "transient+steady") return 1;
  if (problem == "steady+transient") return -2;
  return 0;  // steady+transient+steady
}

}  // namespace

// The project's own choice comes first; otherwise the default depends on whether the build has
// PETSc. The initial steady run is given the same solver as the run folder's result.
std::string project_solver(const Project& p) {
  if (p.solver) return *p.solver;
#if KELDRON_HAVE_PETSC
  return "amg";
#else
  return "pcg";
#endif
}

namespace {

// ---------------------------------------------------------------- the folder

std::string read_text(const fs::path& p) {
  // A file that cannot be opened gives an empty string, not an error, so a caller that cares must
  // test for the file first.
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The scenario that owns a folder, from its scenario.txt: project and scenario.
std::pair<std::string, std::string> owner_of(const fs::path& dir) {
  std::istringstream in(read_text(dir / "scenario.txt"));
  std::string line, project, scenario;
  while (std::getline(in, line)) {
    // The first " = " splits the line, so a project path that contains " = " itself is still kept
    // whole.
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
    if (key == "project") project = value;
    else if (key == "scenario") scenario = value;
  }
  return {project, scenario};
}

// Refuses a folder that belongs to another scenario or project, unless forced. Projects are
// compared by the text of their path, so the same file spelled another way counts as another
// project. A scenario.txt without the expected lines yields empty names and so does not match
// either.
void claim_folder(const fs::path& dir, const Project& p, const std::string& scenario, bool force) {
  std::error_code ec;
  if (fs::exists(dir / "scenario.txt")) {
    const auto [project, owner] = owner_of(dir);
    if (!force && (project != p.file.string() || owner != scenario))
      throw FolderTaken(dir.string() + " holds the scenario '" + owner + "' of " + project + ", not '" + scenario +
                        "' of " + p.file.string() + "; choose another folder (-o) or build over it with --force");
  } else if (fs::exists(dir) && !fs::is_empty(dir, ec) && !force) {
    // Reached only for a folder with something in it: a missing or empty folder may be claimed.
    throw FolderTaken(dir.string() + " holds files of no scenario of a project (no scenario.txt); choose another "
                                     "folder (-o) or build over it with --force");
  }
  fs::create_directories(dir, ec);
  if (ec) throw ProjectError(dir.string() + ": cannot make the run folder (" + ec.message() + ")");
}

}  // namespace

// The order of the steps matters: the folder is claimed first, the wells join the mesh groups
// before the mapping, the mapping numbers the functions before the template is written, and the
// data file must exist before the steady run can use it. The run folder's files come last, once
// the data text is complete.
Built build(const Project& p, const BuildOptions& o) {
  Built out;
  out.scenario = o.scenario.empty() ? p.name : o.scenario;
  {
    const std::string& s = out.scenario;
    // With no separator among the permitted characters and no leading dot, the name cannot be
    // "..", nor lead out of the runs folder.
    const bool ok = !s.empty() && s[0] != '.' &&
                    std::all_of(s.begin(), s.end(), [](char c) {
                      // The cast is needed because isalnum is undefined for negative values, which
                      // a plain char can hold for letters outside ASCII.
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
                    });
    if (!ok)
      throw ProjectError("scenario name '" + s + "': letters, digits, '_', '-' and '.' only (it names a folder)");
  }
  out.dir = o.dir.empty() ? p.file.parent_path() / "runs" / out.scenario : fs::absolute(o.dir);
  out.solver = project_solver(p);
  // Done before meshing, so that a refused folder costs no work.
  claim_folder(out.dir, p, out.scenario, o.force);

  // The mesh, with the wells embedded in a model meshed here.
  pre::GmshOptions gopt;
  gopt.recombine = p.recombine;
  gopt.size_factor = p.size_factor;
  // The order of p.wells is kept: mesh.embedded[k] is later taken as the node of well k.
  for (const Well& w : p.wells) gopt.embed.push_back({"well " + w.name, w.x, w.y, w.size});
  if (!o.mesh_cache.empty()) gopt.cache = fs::absolute(o.mesh_cache);
  pre::Mesh mesh;
  try {
    mesh = pre::read_gmsh(p.mesh, gopt);
  } catch (const std::runtime_error& e) {
    throw ProjectError(e.what());
  }

  // Every physical surface is a zone; zones and boundaries name groups of the mesh.
  std::map<std::string, const pre::Mesh::Group*> by_name;
  // These pointers lead into mesh.groups and hold only until the wells are appended to it below,
  // which can move the groups in memory. Use the map for the name checks here and not after that.
  for (const pre::Mesh::Group& g : mesh.groups) by_name[g.name] = &g;
  std::string group_list;
  for (const pre::Mesh::Group& g : mesh.groups) group_list += (group_list.empty() ? "" : ", ") + g.name;
  for (const pre::Mesh::Group& g : mesh.groups)
    if (g.dim == 2 && std::none_of(p.zones.begin(), p.zones.end(), [&](const Zone& z) { return z.name == g.name; }))
      throw ProjectError(p.file.string() + ": the physical surface '" + g.name + "' of " + p.mesh.string() +
                         " has no [zones." + g.name + "] saying its material");
  for (const Zone& z : p.zones) {
    const auto it = by_name.find(z.name);
    if (it == by_name.end() || it->second->dim != 2)
      throw ProjectError(z.where + ": [zones." + z.name + "] names no physical surface of " + p.mesh.string() +
                         " (its groups: " + group_list + ")");
  }
  for (const auto& [name, c] : p.boundaries) {
    const auto it = by_name.find(name);
    if (it == by_name.end() || it->second->dim == 2)
      throw ProjectError(c.where + ": [boundaries." + name + "] names no physical curve or point of " +
                         p.mesh.string() + " (its groups: " + group_list + ")");
  }

  // Nodes of elements, for wells placed on the nearest one.
  std::vector<char> used(mesh.x.size(), 0);
  // A node that belongs to no element must not receive a well, however near it lies.
  for (const pre::Mesh::Element& e : mesh.elements)
    for (int j = 0; j < e.corners; ++j) used[e.v[static_cast<std::size_t>(j)]] = 1;
  std::vector<std::size_t> well_index;
  for (std::size_t k = 0; k < p.wells.size(); ++k) {
    const Well& w = p.wells[k];
    // The mesh size stands for "no node found yet", so the first usable node is taken whatever its
    // distance. The strict comparison leaves a tie with the lower index.
    std::size_t best = mesh.x.size();
    if (!mesh.embedded.empty()) {
      best = mesh.embedded[k];
    } else {
      double d = 0;
      for (std::size_t i = 0; i < mesh.x.size(); ++i) {
        if (!used[i]) continue;
        const double di = std::hypot(mesh.x[i] - w.x, mesh.y[i] - w.y);
        if (best == mesh.x.size() || di < d) best = i, d = di;
      }
    }
    if (best == mesh.x.size()) throw ProjectError(w.condition.where + ": the mesh has no node for the well " + w.name);
    for (std::size_t j = 0; j < well_index.size(); ++j)
      if (well_index[j] == best)
        throw ProjectError(w.condition.where + ": the wells " + p.wells[j].name + " and " + w.name +
                           " fall on one node, at (" + num(mesh.x[best]) + ", " + num(mesh.y[best]) +
                           "); move one of them or refine the mesh there");
    well_index.push_back(best);
    // The well becomes a point group under its own name, so that the mapping, the leakage rows and
    // groups.csv handle it like a point of the mesh.
    pre::Mesh::Group g;
    g.name = w.name;
    g.dim = 0;
    g.nodes = {best};
    mesh.groups.push_back(g);
  }

  // The mapping: materials numbered in order, zones' recharge as factors on one rate.
  Numbered fn;
  pre::Mapping map;
  map.file = p.file;
  map.renumber = p.renumber;
  map.nodes.head = p.head;
  map.nodes.bl = p.bl;
  map.nodes.ql = p.ql;
  map.nodes.seepage = p.seepage;
  std::vector<double> steady(p.zones.size());
  // Set when at least one zone has a recharge function; from then on the other zones need a
  // function too and get a constant one.
  bool functions = false;
  for (std::size_t k = 0; k < p.zones.size(); ++k) {
    const Zone& z = p.zones[k];
    steady[k] = z.recharge;
    functions = functions || z.recharge_function.has_value();
  }
  // One rate for every element (the time control's), each zone's factor its recharge over it: 1
  // when the zones share one recharge.
  double rate = steady.empty() ? 0.0 : steady[0];
  // Recharges 0.002 and 0.002 give the rate 0.002 and factors 1 and 1; 0.001 and 0.003 give the
  // rate 1 and factors 0.001 and 0.003. The rate goes back to 0 on the next line only if there is
  // neither a recharge nor a function, and the factors are then 1, which avoids dividing by 0.
  if (std::any_of(steady.begin(), steady.end(), [&](double r) { return r != rate; }) || rate == 0.0) rate = 1.0;
  if (std::all_of(steady.begin(), steady.end(), [](double r) { return r == 0.0; }) && !functions) rate = 0.0;
  for (std::size_t k = 0; k < p.zones.size(); ++k) {
    const Zone& z = p.zones[k];
    pre::GroupMap g;
    const auto mat = std::find_if(p.materials.begin(), p.materials.end(), [&](const Material& m) { return m.name == z.material; });
    // Materials are numbered from 1 in the project's order, the order in which their layers are
    // written to the template. The zone's material must be in the list, as the lookup is not
    // tested.
    g.material = static_cast<int>(mat - p.materials.begin()) + 1;
    const double factor = rate == 0.0 ? 1.0 : steady[k] / rate;
    g.infiltration_factor = factor;
    if (functions) {
      if (z.recharge_function) {
        // The function is divided by the factor because the factor is applied to it again later:
        // for a factor of 0.002, a function value of 0.004 is stored as 2. A factor of 0 would
        // make that a division by zero.
        if (factor == 0.0)
          throw ProjectError(z.where + ": [zones." + z.name + "] has a recharge_function but no steady 'recharge': "
                             "the data file scales the function by the steady recharge, so give it one (above 0)");
        g.infiltration_function =
            fn.infiltration.number(*z.recharge_function, p.functions.at(*z.recharge_function), p.start, factor);
      } else {
        // A zone without a function keeps its steady recharge, since rate times factor gives it
        // back. Such zones share one table, and the separator at the start of the key keeps it
        // apart from a project function called "constant".
        Function constant;
        constant.times = {0.0};
        constant.values = {rate};
        g.infiltration_function = fn.infiltration.number("\x1f" "constant", constant, 0.0);
      }
    }
    map.groups[z.name] = g;
  }
  // Curves and points for which the project has no condition still get an entry, an empty one.
  for (const pre::Mesh::Group& g : mesh.groups)
    if (g.dim != 2 && !map.groups.contains(g.name)) {
      const auto b = p.boundaries.find(g.name);
      map.groups[g.name] = b == p.boundaries.end() ? pre::GroupMap{} : group_map(p, b->second, fn);
    }
  // The loop above has already given the well groups an empty entry; this replaces it with the
  // well's own condition.
  for (std::size_t k = 0; k < p.wells.size(); ++k) map.groups[p.wells[k].name] = group_map(p, p.wells[k].condition, fn);
  // The functions of the head-dependent boundaries are head functions.
  ExchangeRefs refs;
  for (const auto& [name, c] : p.boundaries)
    if (c.exchange && c.exchange->reference_function)
      refs.boundary_fn[name] =
          fn.head.number(*c.exchange->reference_function, p.functions.at(*c.exchange->reference_function), p.start);
  for (const Zone& z : p.zones)
    if (z.top_head_function)
      refs.zone_fn[z.name] = fn.head.number(*z.top_head_function, p.functions.at(*z.top_head_function), p.start);
  // The period's functions get their numbers too, before the tables are written.
  std::map<std::string, pre::GroupMap> period_maps;
  for (const Period& per : p.periods) {
    for (const auto& [n, c] : per.boundaries) period_maps[n] = group_map(p, c, fn);
    for (const auto& [n, c] : per.wells) period_maps[n] = group_map(p, c, fn);
  }

  // The template: control records, time control, materials and functions of the project, with a
  // single element and three nodes that the mesh replaces.
  const int problem = iprob(p.problem);
  const bool transient = problem != -1;
  // The problems whose steady start is followed by a transient part under changed conditions; the
  // data file then ends with a block for the changes.
  const bool newbc = problem == 0 || problem == -2;
  // Times in the data file count from the project's start, so the end, the output times and the
  // function times are all reduced by it.
  const double shift = p.start;
  bool heads_matter = p.unconfined;
  // Rivers below their bottom and dry drains are switches the pass iteration corrects.
  for (const auto& [n, c] : p.boundaries)
    if (c.exchange && c.exchange->kind != "general") heads_matter = true;
  for (const auto& [n, g] : map.groups)
    if (g.floor || g.stage_function || g.head_function) heads_matter = true;
  for (const auto& [n, g] : period_maps)
    if (g.floor || g.stage_function || g.head_function) heads_matter = true;
  // A limit set in the project wins, even 0. Otherwise 10 passes are allowed where the heads
  // decide something in the system, and 0 where they do not.
  const int maxit = p.max_iterations.value_or(heads_matter ? 10 : 0);
  std::size_t ld = 1;
  for (const Material& m : p.materials) ld = std::max(ld, m.layers.size());
  std::vector<double> outputs;
  for (double t : p.outputs) outputs.push_back(t - shift);
  const int nt = transient ? static_cast<int>(outputs.size()) : 0;
  const int nprint = p.every.value_or(outputs.empty() ? 1 : 9999);
  std::string tpl;
  {
    std::string title = p.title.substr(0, 80);
    tpl += title + "\n";
    // The first field is NUMNP, 3 for the placeholder triangle.
    tpl += i_field(3, 10) + i_field(1, 10) + i_field(maxit, 5) + i_field(p.implicit == 1.0 ? 1 : 0, 5) +
           i_field(static_cast<long long>(p.materials.size()), 10) + i_field(static_cast<long long>(ld), 5) +
           i_field(p.max_halvings, 5) + i_field(p.velocities ? 1 : 0, 5) + i_field(0, 5) + r_field(p.base_level) + "\n";
    // The fields before the last take 5+5+5+5+2+3+10 = 35 columns, so the closing 0 stands in
    // columns 36-40. That is IDBASE: the run builds its matrix structure instead of reading a
    // database.
    tpl += i_field(1, 5) + i_field(nprint, 5) + i_field(1, 5) + i_field(0, 5) + i_field(0, 2) + i_field(0, 3) +
           r_field(p.relax) + i_field(0, 5) + "\n";
    auto count = [](const Tables& t) { return static_cast<long long>(t.times.size()); };
    const bool ivhead = !fn.head.times.empty(), ivq = !fn.discharge.times.empty(), iinf = !fn.infiltration.times.empty();
    // The table counts and sizes are fixed here, so no function may be added to fn afterwards. The
    // problem code is the fifth field, columns 21-25, where the steady run below overwrites it.
    const long long c4[14] = {ivhead ? 1 : 0,
                              ivhead ? count(fn.head) : 0,
                              ivhead ? static_cast<long long>(fn.head.points()) : 0,
                              iinf ? 1 : 0,
                              problem,
                              p.unconfined ? 1 : 0,
                              nt,
                              0,
                              0,
                              ivq ? 1 : 0,
                              ivq ? count(fn.discharge) : 0,
                              ivq ? static_cast<long long>(fn.discharge.points()) : 0,
                              iinf ? count(fn.infiltration) : 0,
                              iinf ? static_cast<long long>(fn.infiltration.points()) : 0};
    for (long long v : c4) tpl += i_field(v, 5);
    tpl += "\n";
    tpl += i_field(1, 10) + i_field(1, 10) + i_field(2, 10) + i_field(3, 10) + i_field(0, 10) + i_field(1, 10) +
           r_field(1.0) + i_field(iinf ? 1 : 0, 5) + "\n";
    // A steady problem has no time control of its own and gets 1 for the step, its limit, the
    // multiplier and the end.
    const double first = transient ? p.first_step : 1.0, maxstep = transient ? p.max_step : 1.0,
                 mult = transient ? p.multiplier : 1.0, end = transient ? p.end - shift : 1.0;
    put_reals(tpl, {first, maxstep, mult, end, p.head_change, rate, p.tolerance}, 7);
    if (nt > 0) put_reals(tpl, outputs, 7);
    std::string counts;
    for (std::size_t k = 0; k < p.materials.size(); ++k) {
      counts += i_field(static_cast<long long>(p.materials[k].layers.size()), 5);
      // Sixteen counts to a record, with a shorter last one: 17 materials give a line of 16 and a
      // line of 1.
      if (k % 16 == 15 || k + 1 == p.materials.size()) tpl += counts + "\n", counts.clear();
    }
    for (const Material& m : p.materials) {
      // Both lists open with a pair of zeros before the layers' pairs, so a material of three
      // layers has 2 + 3 * 2 = 8 values and just fills one record.
      std::vector<double> perm = {0.0, 0.0}, stor = {0.0, 0.0};
      for (const Layer& l : m.layers) {
        perm.insert(perm.end(), {l.width, l.permeability});
        stor.insert(stor.end(), {l.width, l.storage});
      }
      put_reals(tpl, perm, 8);
      put_reals(tpl, stor, 8);
    }
    // Within a kind the tables follow their numbers, so that the k-th table is function k.
    if (ivhead) fn.head.write(tpl);
    if (iinf) fn.infiltration.write(tpl);
    if (ivq) fn.discharge.write(tpl);
    for (int n = 1; n <= 3; ++n)
      tpl += i_field(n, 10) + i_field(0, 5) + i_field(0, 5) + r_field(n == 2 ? 1.0 : 0.0) + r_field(n == 3 ? 1.0 : 0.0) +
             r_field(p.head) + r_field(0.0) + r_field(0.0) + r_field(p.bl) + "\n";
    // A count of zero changes as the very last line. It is found again and cut off below, so
    // nothing may be added to the template after it.
    if (newbc) tpl += i_field(0, 5) + "\n";
  }

  // The data file.
  const base::ScratchDir scratch("keldron-model");
  pre::ConvertInput in;
  in.mesh = &mesh;
  in.mapping = &map;
  in.template_text = tpl;
  in.template_name = "made from " + p.file.string();
  in.scratch_dir = scratch.path();
#ifdef KELDRON_HAVE_GDAL
  for (const auto& [key, path] : p.levels) {
    std::shared_ptr<pre::Raster> r;
    try {
      r = std::make_shared<pre::Raster>(path);
    } catch (const std::runtime_error& e) {
      throw ProjectError(e.what());
    }
    // The function holds a share of the raster, which keeps it open after this loop's own pointer
    // is gone.
    in.levels[key] = [r](double x, double y, const std::string& what) { return r->at(x, y, what); };
  }
#else
  if (!p.levels.empty())
    throw ProjectError(p.file.string() + ": levels from rasters need GDAL, which this build lacks (install "
                                         "libgdal-dev and build again)");
#endif
  pre::Converted data;
  try {
    data = pre::make_data_file(in);
  } catch (const std::runtime_error& e) {
    throw ProjectError(e.what());
  }
  out.nodes = data.nodes;
  out.elements = data.elements;
  for (std::size_t k = 0; k < p.wells.size(); ++k) {
    const Well& w = p.wells[k];
    const std::size_t i = well_index[k];
    // A well embedded in the mesh has its node at its own place, hence distance 0; otherwise this
    // is how far the nearest node lies from the place asked for.
    out.wells.push_back({w.name, w.x, w.y, data.number[i], mesh.embedded.empty() ? std::hypot(mesh.x[i] - w.x, mesh.y[i] - w.y) : 0.0});
  }

  // The new boundary conditions: what the period changes, the heads of the initial steady state
  // where the change holds no head (a well switched on keeps the head it had).
  std::string text = data.data;
  if (newbc) {
    // Cuts the text from the last zero count to its end; the real count and records are appended
    // there later. Until then the text is free of the block, as the steady run needs it.
    text.erase(text.rfind(i_field(0, 5) + "\n"));
    // Keyed by node number, so a node is changed once and the records come out in ascending order.
    // Where two changed groups share a node, the one later in name order wins.
    std::map<std::size_t, pre::GroupMap> changes;  // node number -> the change
    for (const auto& [name, g] : period_maps) {
      const pre::Mesh::Group* mg = nullptr;
      for (const pre::Mesh::Group& x : mesh.groups)
        if (x.name == name) mg = &x;
      for (std::size_t i : mg->nodes) changes[data.number[i]] = g;
    }
    std::string records;
    if (!changes.empty()) {
      // The initial steady state alone, in a folder of its own.
      std::string steady_data = text;
      {
        // Three line ends lead to the fourth control record, and 20 characters on is its fifth
        // field, the problem code. Writing -1 there makes the copy a purely steady run.
        std::size_t pos = 0;
        for (int k = 0; k < 3; ++k) pos = steady_data.find('\n', pos) + 1;
        steady_data.replace(pos + 20, 5, i_field(-1, 5));
      }
      const base::ScratchDir run_dir("keldron-model-steady");
      pre::write_file_atomic(run_dir.path() / "case.dat", steady_data);
      pre::write_file_atomic(run_dir.path() / "WORK.LST", WORK_LST);
      const int status = run_program(find_keldron(), {"-C", run_dir.path().string(), "-q", "case.dat", "case.prn",
                                                      "--solver", out.solver},
                                     run_dir.path() / "console.txt");
      if (status != 0)
        throw ProjectError(p.file.string() + ": the initial steady state, run to give the period its heads, ended "
                                             "with status " + std::to_string(status) + ": " +
                           read_text(run_dir.path() / "console.txt"));
      output::ResultReader reader((run_dir.path() / "RESULT.BIN").string());
      output::ResultState s, last;
      // Reads through to the end, since it is the last state in the file whose heads are wanted.
      bool any = false;
      while (reader.next(s)) last = s, any = true;
      if (!any) throw ProjectError(p.file.string() + ": the initial steady state wrote no heads");
      const output::ResultMesh& rm = reader.mesh();
      for (const auto& [node, g] : changes) {
        const auto n = static_cast<std::int32_t>(node);
        const pre::Kind k = pre::kind_of(g, map.nodes);
        // The base level is added to bring the computed head to the level of the heads given in
        // the project, with which it is interchangeable below.
        const double steady_head = last.HEAD(n) + p.base_level;
        // A change without a condition of its own falls back to the default for nodes: 0 where
        // seepage is allowed, -1 otherwise.
        const std::int32_t code = k.any ? k.code : (map.nodes.seepage ? 0 : -1);
        // A head the change holds comes first, then its start head, then the steady head. If the
        // change gives a start head of 12 and holds none, 12 is written whatever the steady run
        // found.
        const double head = k.head ? *k.head : g.start_head ? *g.start_head : steady_head;
        const double q = k.q.value_or(0.0);
        // The same order of preference, ending with the value the steady run's result file has for
        // the node.
        const double ql = k.ql ? *k.ql : g.ql ? *g.ql : rm.QL(n);
        const double bl = g.bl ? *g.bl : rm.BL(n);
        records += i_field(n, 10) + i_field(code, 5) + i_field(k.any ? k.nobu : 0, 5) + r_field(head) + r_field(q) +
                   r_field(ql) + r_field(bl) + "\n";
      }
    }
    // Written even when it is 0, because the zero count was cut off above; the time control and
    // the records follow only when there are changes.
    text += i_field(static_cast<long long>(changes.size()), 5) + "\n";
    if (!changes.empty()) {
      text += r_field(p.first_step) + r_field(p.max_step) + r_field(p.multiplier) + r_field(p.end - shift) +
              r_field(p.head_change) + i_field(nt, 5) + i_field(nprint, 5) + "\n";
      // Five output times to a record here, against seven in the first time control.
      if (nt > 0) put_reals(text, outputs, 5);
      text += records;
    }
  }

  // The folder's files.
  pre::write_file_atomic(out.dir / "case.dat", text);
  pre::write_file_atomic(out.dir / "WORK.LST", WORK_LST);
  pre::write_file_atomic(out.dir / "project.toml", p.effective_toml);
  // claim_folder reads this back at the next build to see who owns the folder, so the two keys and
  // the " = " between key and value must stay as owner_of expects them.
  pre::write_file_atomic(out.dir / "scenario.txt",
                         "project = " + p.file.string() + "\nscenario = " + out.scenario + "\n");
  std::vector<pre::NodeGroup> groups = pre::mesh_groups(mesh, data.number);
  for (pre::NodeGroup& g : groups) {
    if (p.boundaries.contains(g.name)) g.kind = "boundary";
    if (std::any_of(p.wells.begin(), p.wells.end(), [&](const Well& w) { return w.name == g.name; })) g.kind = "well";
  }
  pre::write_groups_csv(out.dir / "groups.csv", groups);
  std::string wells = "well,node,x,y,distance\n";
  for (const WellNode& w : out.wells)
    wells += pre::csv_field(w.name) + "," + std::to_string(w.node) + "," + num(w.x) + "," + num(w.y) + "," +
             num(w.distance) + "\n";
  pre::write_file_atomic(out.dir / "wells.csv", wells);
  // No leakage file is left from an earlier build of a project that had one.
  const std::string leakage = leakage_rows(p, mesh, map, data, refs);
  std::error_code gone;
  if (leakage.empty())
    fs::remove(out.dir / "leakage.csv", gone);
  else
    pre::write_file_atomic(out.dir / "leakage.csv", "node,kind,conductance,reference,bottom,function\n" + leakage);
  if (p.observations) {
    // Tested first because read_text would return an empty text for a missing file, and an empty
    // obs.csv would be written without a word.
    if (!fs::is_regular_file(*p.observations))
      throw ProjectError(p.file.string() + ": the observations file " + p.observations->string() + " is not there");
    pre::write_file_atomic(out.dir / "obs.csv", read_text(*p.observations));
  }
  return out;
}

}  // namespace keldron::model
