/*
 * Builds the text of a data file in make_data_file, which first matches the mesh's groups against
 * the mapping in both directions and then has read_template study the template. read_template
 * reads the template twice: once with the program's own readers, for the control values and node
 * coordinates, and once record by record, to learn at which index each record group starts and
 * ends. Node values are then settled from groups, rasters and defaults, nodes are numbered, and
 * elements are oriented and sorted. Only after that are records printed, because they hold the new
 * numbers, with template records copied between them by index. Problems found on the way leave
 * through fail as exceptions.
 */
#include "pre/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/errors.hpp"
#include "base/layout.hpp"
#include "base/model.hpp"
#include "base/units.hpp"
#include "pre/renumber.hpp"
#include "run/check_input.hpp"

namespace keldron::pre {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Ten significant digits without trailing zeros, so 2.50 shows as 2.5. It serves messages only;
// reals that go into records are made by real_text, which keeps to a column width.
std::string num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

std::string point(const Mesh& mesh, std::size_t i) {
  return "(" + num(mesh.x[i]) + ", " + num(mesh.y[i]) + ")";
}

const char* dim_name(int dim) { return dim == 0 ? "point" : dim == 1 ? "curve" : "surface"; }

std::string entities(const Mesh::Group& g) {
  std::string s;
  for (int e : g.entities) s += (s.empty() ? "" : ", ") + std::to_string(e);
  return std::string(g.entities.size() == 1 ? "entity " : "entities ") + s;
}

std::string group_name(const Mesh::Group& g) {
  return "physical " + std::string(dim_name(g.dim)) + " '" + g.name + "' (" + entities(g) + ")";
}

// ---------------------------------------------------------------- the template

// The records of a data file and where its record groups begin and end, found by reading it with
// the program's own layouts (and its readers, for the node coordinates that new boundary
// condition records refer to).
struct Template {
  // The record indices below point into this vector, so it must hold one entry for each line of
  // the template, blank lines included.
  std::vector<std::string> records;
  base::Control ctl;
  // The node numbered N stands at index N - 1.
  std::vector<double> X, Y;            // template nodes, after generation and polar conversion
  long elements_begin = 4, elements_end = 0;  // records [begin, end), counted from 0
  long nodes_begin = 0, nodes_end = 0;
  long groups_end = 0;
  // New boundary condition node records: record index and template node number.
  std::vector<std::pair<long, std::int32_t>> newbc_nodes;
};

// Ends a record at LF, CR or CRLF and keeps empty lines as empty records. Dropping one would shift
// each later index that read_template hands to make_data_file.
std::vector<std::string> split_records(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      out.push_back(cur);
      cur.clear();
      // CRLF is one line end: without this step its LF would add an empty record after each line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur.push_back(c);
    }
  }
  // A last line without a line end is still a record; a text that ends in a line end gets no extra
  // empty one.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The first pass runs the full input check and takes what it needs through a hook. The second pass
// repeats the reads with matching layouts and drops nearly all values, since only the record
// counter of tx matters there. Its reads must follow the order of the data file exactly, or the
// boundaries it finds are wrong.
Template read_template(const ConvertInput& in) {
  Template t;
  t.records = split_records(in.template_text);
  const std::string& name = in.template_name;
  // The program's readers first: the template must be a data file that reads.
  bool seen = false;
  run::InputCheckHooks hooks;
  hooks.data_name = name;
  // Called while the check runs, so it fills t and seen through references to these locals. The
  // loop stops at the shorter of NUMNP and the coordinate array.
  hooks.before_newbc = [&](const base::Run& r) {
    seen = true;
    t.ctl = r.ctl;
    for (std::int32_t n = 1; n <= r.ctl.NUMNP && static_cast<std::size_t>(n) <= r.m.X.size(); ++n) {
      t.X.push_back(r.m.X(n));
      t.Y.push_back(r.m.Y(n));
    }
  };
  const run::InputCheck r =
      run::check_input_in_memory("WORK1\nWORK2\nWORK3\nRESULT\n", in.template_text, in.scratch_dir, std::nullopt, hooks);
  // Both a normal end and a stop at the analysis count as readable. The seen flag matters too: if
  // the hook did not run, t.ctl would still hold its defaults and the counts below would mean
  // nothing.
  if (!seen || (r.end != run::InputCheck::End::Normal && r.end != run::InputCheck::End::Analysis))
    fail("template " + name + " does not read as a data file: " + r.message);
  const base::Control& c = t.ctl;
  if (c.IFREEE != 0 || c.IFREEN != 0)
    fail("template " + name + ": its element or node records are in free form (IFREEE or IFREEN of control record "
         "4); the records that stay must be found by their columns: use fixed columns");
  // Only a positive NGROUP is refused. A negative one takes a single record after the nodes, which
  // is read further down and copied to the output with the other trailing records.
  if (c.NGROUP > 0)
    fail("template " + name + ": element groups (NGROUP = " + std::to_string(c.NGROUP) +
         ") name elements of the template's mesh, which the new mesh replaces; remove them from the template");

  // Then the record groups, with the layouts of the readers, counting the records they take.
  auto in_text = base::TextIn::from_string(name, in.template_text);
  base::TextIn& tx = *in_text;
  static const base::Layout skip("(A1)");
  std::string dummy(1, ' ');
  // Steps over the four control records, whose values are already in t.ctl; one character is read
  // from each just to advance the counter.
  for (int k = 0; k < 4; ++k) base::read(tx, skip, {dummy});
  static const base::Layout element("(6I10,E10.3,I5)");
  static const base::Layout node("(I10,2I5,6E10.3)");
  static const base::Layout reals7("(7F10.0)");
  static const base::Layout counts("(16I5)");
  static const base::Layout pairs("(8E10.3)");
  std::int32_t N = 0, i1 = 0, i2 = 0, i3 = 0, i4 = 0, i5 = 0, i6 = 0;
  double r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0, r6 = 0;
  t.elements_begin = tx.record_number();
  // The loop ends at the number read, not after NUMEL records, because numbering may have gaps.
  // With NUMEL = 100, records numbered 1, 50 and 100 are three records, and the third ends the
  // group. A count of zero must read nothing, hence the test in front of the do.
  if (c.NUMEL > 0) do {
      base::read(tx, element, {N, i1, i2, i3, i4, i5, r1, i6});
    } while (N < c.NUMEL);
  t.elements_end = tx.record_number();
  {
    // One buffer for the seven fixed reals and the NT times after them, which are read separately.
    // The max keeps a negative NT from turning into a huge size.
    std::vector<double> v(7 + static_cast<std::size_t>(std::max(c.NT, 0)));
    std::vector<base::In> targets(v.begin(), v.begin() + 7);
    base::read(tx, reals7, targets);
    if (c.NT > 0) {
      std::vector<base::In> times(v.begin() + 7, v.end());
      base::read(tx, reals7, times);
    }
  }
  {
    std::vector<std::int32_t> layers(static_cast<std::size_t>(std::max(c.NUMMAT, 0)));
    std::vector<base::In> targets(layers.begin(), layers.end());
    base::read(tx, counts, targets);
    // Each material has two sets of n + 1 pairs. For n = 4 a set is 5 pairs, so 10 reals at up to
    // eight per record; n = 0 still reads one pair.
    for (std::int32_t n : layers)
      for (int set = 0; set < 2; ++set) {
        std::vector<double> v(2 * static_cast<std::size_t>(std::max(n, 0) + 1));
        std::vector<base::In> p(v.begin(), v.end());
        base::read(tx, pairs, p);
      }
  }
  // Reads count functions of points pairs each, with one read per function, so that a function
  // does not share a record with the one before it.
  auto functions = [&](int count, int points) {
    for (int f = 0; f < count; ++f) {
      std::vector<double> v(2 * static_cast<std::size_t>(std::max(points, 0)));
      std::vector<base::In> p(v.begin(), v.end());
      base::read(tx, pairs, p);
    }
  };
  // These three groups are there only when their flag is 1, and in this order. Reading one that is
  // absent would swallow node records and move nodes_begin.
  if (c.IVHEAD == 1) functions(c.NVN, c.NFP);
  if (c.IINF == 1) functions(c.NIF, c.NIP);
  if (c.IVQ == 1) functions(c.NDQ, c.NQP);
  t.nodes_begin = tx.record_number();
  // Like the elements, this ends at the record numbered NUMNP, however many records the gaps leave
  // out.
  if (c.NUMNP > 0) do {
      base::read(tx, node, {N, i1, i2, r1, r2, r3, r4, r5, r6});
    } while (N < c.NUMNP);
  t.nodes_end = tx.record_number();
  if (c.NGROUP < 0) {
    static const base::Layout group_material("(2F10.0)");
    base::read(tx, group_material, {r1, r2});
  }
  t.groups_end = tx.record_number();
  // New boundary condition records are looked for only when the check stopped at the analysis and
  // IPROB is 0 or -2. Otherwise newbc_nodes stays empty and the records after the nodes are copied
  // unchanged.
  if (r.end == run::InputCheck::End::Analysis && (c.IPROB == 0 || c.IPROB == -2)) {
    std::int32_t NNEW = 0;
    base::read(tx, counts, {NNEW});
    if (NNEW > 0) {
      static const base::Layout newtime("(5F10.0,2I5)");
      static const base::Layout reals5("(5F10.0)");
      static const base::Layout newnode("(I10,2I5,4F10.0)");
      std::int32_t NT = 0, NPRINT = 0;
      base::read(tx, newtime, {r1, r2, r3, r4, r5, NT, NPRINT});
      if (NT > 0) {
        std::vector<double> v(static_cast<std::size_t>(NT));
        std::vector<base::In> p(v.begin(), v.end());
        base::read(tx, reals5, p);
      }
      for (std::int32_t k = 0; k < NNEW; ++k) {
        base::read(tx, newnode, {N, i1, i2, r1, r2, r3, r4});
        // record_number() counts the records taken so far, so the one just read has the index one
        // below: after 57 records it is index 56.
        t.newbc_nodes.emplace_back(tx.record_number() - 1, N);
      }
    }
  }
  return t;
}

// Puts `text` into columns first..first+width-1 (from 1) of the record.
void set_columns(std::string& rec, std::size_t first, std::size_t width, const std::string& text) {
  if (rec.size() < first - 1 + width) rec.resize(first - 1 + width, ' ');
  rec.replace(first - 1, width, text);
}

std::string int_field(long long v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%*lld", width, v);
  // A printf width is only a minimum: 123456 in 5 columns would come out as six characters and
  // push the rest of the record to the right. Such a number is refused instead.
  if (static_cast<int>(std::strlen(buf)) > width) fail("the number " + std::to_string(v) + " does not fit " +
                                                       std::to_string(width) + " columns");
  return buf;
}

// ---------------------------------------------------------------- nodes

struct NodeValues {
  std::int32_t code = 0, nobu = 0;
  double head = 0, q = 0, ql = 0, bl = 0;
};

}  // namespace

std::string real10(double v) { return real_text(v, 10); }

// Makes the best fixed form and the best exponent form that fit the width, reads both back and
// returns the closer one. An empty buffer means that no such form fits. The # flag in the formats
// keeps the decimal point even without decimals; a Fortran E10.3 field without a point would be
// read with its last three digits as decimals.
std::string real_text(double v, std::size_t width) {
  if (!std::isfinite(v)) fail("the value " + num(v) + " cannot be written in a data file");
  // Zero needs its own case: the fixed form below would be trimmed to a bare point and discarded,
  // leaving 0.E0.
  if (v == 0.0) return "0.";
  char fixed[64] = "", expo[64] = "";
  // Counting down from the most decimals makes the first text that fits the most exact one. A
  // value too long for the buffer is cut to 63 characters, which is still wider than the 9 or 10
  // columns asked for here, so it is rejected.
  for (int p = static_cast<int>(width); p >= 0; --p) {
    std::snprintf(fixed, sizeof fixed, "%#.*f", p, v);
    // "0.5" as ".5": one more digit in the columns.
    char* z = fixed[0] == '-' ? fixed + 1 : fixed;
    // Moves the rest one place left; strlen(z) bytes from z + 1 include the terminating zero.
    if (z[0] == '0' && z[1] == '.' && z[2] != '\0') std::memmove(z, z + 1, std::strlen(z));
    if (std::strlen(fixed) <= width) break;
    fixed[0] = '\0';
  }
  // Zeros are stripped before the length is tested, so 1.5e12 passes at once as 1.5E12. For
  // 123456789012 in 10 columns, 8, 7 and 6 decimals are too long and 5 give 1.23457E11.
  for (int p = 8; p >= 0; --p) {
    // The exponent as short as it goes: "1.5E12", "-2.25E-7".
    std::snprintf(expo, sizeof expo, "%#.*E", p, v);
    char* e = std::strchr(expo, 'E');
    const int x = std::atoi(e + 1);
    std::string m(expo, e);
    while (m.back() == '0') m.pop_back();
    const std::string t = m + "E" + std::to_string(x);
    if (t.size() <= width) {
      std::snprintf(expo, sizeof expo, "%s", t.c_str());
      break;
    }
    expo[0] = '\0';
  }
  std::string f = fixed, e = expo;
  if (!f.empty()) {
    // Trailing zeros of the decimals say nothing.
    while (f.size() > 1 && f.back() == '0' && f.find('.') != std::string::npos) f.pop_back();
    // A small value can round to zero in fixed form. For 1e-12 in 10 columns only a point remains,
    // so f is cleared and 1.E-12 is written.
    if (f == "-." || f == "." || f == "-0." || f == "0.") f.clear();  // nothing of the value left
  }
  if (f.empty() && e.empty()) fail("the value " + num(v) + " does not fit " + std::to_string(width) + " columns");
  if (f.empty()) return e;
  if (e.empty()) return f;
  // A tie goes to the fixed form. In 9 columns 0.000012345 has room for only 8 decimals in fixed
  // form, while 1.2345E-5 keeps its digits, so the exponent form wins.
  const double ef = std::abs(std::strtod(f.c_str(), nullptr) - v), ee = std::abs(std::strtod(e.c_str(), nullptr) - v);
  return ee < ef ? e : f;
}

// A node record's real in nine columns, so that a blank stands between it and the field before:
// a person reads the record; only a value that nine columns cannot hold takes all ten.
Kind kind_of(const GroupMap& g, const NodeDefaults& d) {
  Kind k;
  k.any = true;
  if (g.code) {
    k.what = "code " + std::to_string(*g.code);
    k.code = *g.code;
    k.nobu = g.function.value_or(0);
  } else if (g.head_function) {
    k.what = "head function " + std::to_string(*g.head_function);
    k.code = 3;
    k.nobu = *g.head_function;
  } else if (g.stage_function) {
    k.what = "stage on head function " + std::to_string(*g.stage_function);
    k.code = 13;
    k.nobu = *g.stage_function;
  } else if (g.discharge_function) {
    k.what = "discharge function " + std::to_string(*g.discharge_function);
    k.code = -6;
    k.nobu = *g.discharge_function;
  } else if (g.head) {
    k.what = "fixed head " + num(*g.head);
    k.code = 1;
  } else if (g.floor) {
    k.what = "well with a floor";
    k.code = -3;
  } else if (g.discharge) {
    k.what = "discharge " + num(*g.discharge);
    // A discharge alone uses the same code that make_data_file gives to an unclaimed node, so the
    // seepage default still applies to it.
    k.code = d.seepage ? 0 : -1;
  } else if (g.seepage) {
    k.what = *g.seepage ? "seepage candidate" : "no seepage";
    k.code = *g.seepage ? 0 : -1;
  } else {
    k.any = false;
  }
  if (k.any) {
    // These are carried over whichever setting chose the code. Kind compares them as well, so two
    // groups with equal codes but different heads still conflict at a shared node.
    k.head = g.head;
    k.q = g.discharge;
    k.ql = g.floor;
  }
  return k;
}


// A value that is not finite throws in both calls, so it still stops the conversion.
static std::string spaced(double v) {
  try {
    return real_text(v, 9);
  } catch (const std::runtime_error&) {
    return real10(v);
  }
}

// in.mesh and in.mapping are dereferenced at once, so the caller must set both. Since nothing is
// returned before the last check has passed, the caller gets a finished file or an exception.
Converted make_data_file(const ConvertInput& in) {
  const Mesh& mesh = *in.mesh;
  const Mapping& map = *in.mapping;
  const std::string mapping_name = map.file.string();
  Converted out;

  // Every physical group of the mesh is mapped, and every mapped group is in the mesh.
  std::vector<const GroupMap*> gmap(mesh.groups.size(), nullptr);
  for (std::size_t i = 0; i < mesh.groups.size(); ++i) {
    const Mesh::Group& g = mesh.groups[i];
    const auto it = map.groups.find(g.name);
    if (it == map.groups.end())
      fail(group_name(g) + " is not in the mapping file " + mapping_name + ": add a [group." + g.name +
           "] table saying what it is");
    gmap[i] = &it->second;
    const GroupMap& m = it->second;
    // Elements later dereference the material of their group without a test, so a surface without
    // one has to stop here.
    if (g.dim == 2 && !m.material)
      fail(group_name(g) + ": [group." + g.name + "] of " + mapping_name + " gives no material");
    if (g.dim != 2 && m.material)
      fail(group_name(g) + ": [group." + g.name + "] of " + mapping_name +
           " gives a material, but only surfaces have elements");
  }
  // The opposite direction: a table whose name matches no group would otherwise have no effect,
  // and nobody would be told.
  for (const auto& [name, m] : map.groups) {
    const bool found = std::any_of(mesh.groups.begin(), mesh.groups.end(),
                                   [&](const Mesh::Group& g) { return g.name == name; });
    if (!found) {
      std::string list;
      for (const Mesh::Group& g : mesh.groups) list += (list.empty() ? "" : ", ") + g.name;
      fail("[group." + name + "] of " + mapping_name + " names no physical group of the mesh (its groups: " + list +
           ")");
    }
  }

  const Template tpl = read_template(in);
  const base::Control& c = tpl.ctl;

  // Elements: a material of the template, corners counter-clockwise.
  if (mesh.elements.empty()) fail("the mesh has no triangles or quadrilaterals in a physical surface");
  // Marks the nodes that are a corner of some element. The others get no number and no record.
  std::vector<char> used(mesh.x.size(), 0);
  for (const Mesh::Element& e : mesh.elements) {
    const Mesh::Group& g = mesh.groups[e.group];
    const int mat = *gmap[e.group]->material;
    if (mat > c.NUMMAT)
      fail(group_name(g) + ": material " + std::to_string(mat) + ", but the template " + in.template_name +
           " has " + std::to_string(c.NUMMAT) + " materials");
    for (int j = 0; j < e.corners; ++j) used[e.v[static_cast<std::size_t>(j)]] = 1;
  }

  // Nodes: defaults, then the levels of the rasters, then the groups.
  const std::size_t n = mesh.x.size();
  std::vector<NodeValues> values(n);
  std::vector<Kind> kinds(n);
  std::vector<std::size_t> kind_group(n, 0);
  // Optionals, because an unset level must differ from a level of 0. The arrays that follow hold
  // the index of the group that set each value, for the conflict message.
  std::vector<std::optional<double>> start(n), bl(n), ql(n);
  std::vector<std::size_t> start_g(n), bl_g(n), ql_g(n);
  for (std::size_t gi = 0; gi < mesh.groups.size(); ++gi) {
    const Mesh::Group& g = mesh.groups[gi];
    // Surfaces contribute through their elements, by material and infiltration; only points and
    // curves set node values.
    if (g.dim == 2) continue;
    const GroupMap& m = *gmap[gi];
    const Kind k = kind_of(m, map.nodes);
    for (std::size_t node : g.nodes) {
      // An unused node gets no record, so a condition placed on it would vanish from the data
      // file.
      if (!used[node])
        fail(group_name(g) + ": its node at " + point(mesh, node) +
             " is not a node of any element" +
             (g.dim == 0 ? "; embed the point in its surface (Point{...} In Surface{...}; in a .geo)" : ""));
      if (k.any) {
        // Curves share their end nodes, so a second claim is allowed when it is equal. Two curves
        // with fixed head 10 may meet at a node; heads of 10 and 12 may not.
        if (kinds[node].any && !(kinds[node] == k))
          fail("the node at " + point(mesh, node) + " is claimed by two boundary kinds: " +
               group_name(mesh.groups[kind_group[node]]) + " (" + kinds[node].what + ") and " + group_name(g) + " (" +
               k.what + ")");
        kinds[node] = k;
        kind_group[node] = gi;
      }
      // The same rule for values that stand outside the boundary kind: groups may repeat a value
      // at a shared node, but differing ones are refused instead of letting the last group win.
      auto level = [&](const std::optional<double>& v, std::vector<std::optional<double>>& slot,
                       std::vector<std::size_t>& slot_g, const char* key) {
        if (!v) return;
        if (slot[node] && *slot[node] != *v)
          fail("the node at " + point(mesh, node) + " gets two values of " + key + ": " + num(*slot[node]) + " from " +
               group_name(mesh.groups[slot_g[node]]) + " and " + num(*v) + " from " + group_name(g));
        slot[node] = v;
        slot_g[node] = gi;
      };
      level(m.start_head, start, start_g, "start_head");
      level(m.bl, bl, bl_g, "bl");
      level(m.ql, ql, ql_g, "ql");
    }
  }
  // Looks in a raster for the value and takes the fallback if no raster was given under that key.
  // It is called only when no group supplies a value, so a node outside a raster is no error where
  // a group has set its level.
  auto sample = [&](const char* key, std::size_t i, double fallback) {
    const auto it = in.levels.find(key);
    if (it == in.levels.end()) return fallback;
    return it->second(mesh.x[i], mesh.y[i], "the node at " + point(mesh, i));
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!used[i]) continue;
    NodeValues& v = values[i];
    const Kind& k = kinds[i];
    v.code = k.any ? k.code : (map.nodes.seepage ? 0 : -1);
    v.nobu = k.any ? k.nobu : 0;
    // A fixed node holds its group's head; every other node starts from its own.
    v.head = k.head ? *k.head : start[i] ? *start[i] : sample("head", i, map.nodes.head);
    v.q = k.q ? *k.q : map.nodes.discharge;
    v.ql = k.ql ? *k.ql : ql[i] ? *ql[i] : sample("ql", i, map.nodes.ql);
    v.bl = bl[i] ? *bl[i] : sample("bl", i, map.nodes.bl);
  }

  // Numbering: only the nodes of elements, in reverse Cuthill-McKee order (or as generated).
  std::vector<std::size_t> order;
  if (map.renumber) {
    order = reverse_cuthill_mckee(mesh);
  } else {
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
  }
  {
    // The order of the mesh itself, as the figure that bandwidth_after is compared with.
    std::vector<std::size_t> identity(n);
    for (std::size_t i = 0; i < n; ++i) identity[i] = i;
    out.bandwidth_before = bandwidth(mesh, identity);
  }
  // Inverts order while leaving out unused nodes. With order 2, 0, 1 and node 0 unused, node 2
  // becomes 1, node 1 becomes 2 and node 0 keeps 0.
  std::vector<std::size_t> number(n, 0);  // from 1; 0: not written
  std::size_t count = 0;
  for (std::size_t i : order)
    if (used[i]) number[i] = ++count;
  out.nodes = count;
  if (count > 2147483647 || mesh.elements.size() > 2147483647) fail("the mesh has too many nodes or elements");

  struct Row {
    std::array<std::size_t, 4> v;
    int corners;
    std::size_t group;
    // Sorting moves the rows, so each remembers which mesh element it came from; element_number is
    // built from this.
    std::size_t source = 0;  // index of the mesh element
  };
  std::vector<Row> rows;
  rows.reserve(mesh.elements.size());
  std::size_t bw = 0;
  for (const Mesh::Element& e : mesh.elements) {
    Row r{e.v, e.corners, e.group, rows.size()};
    const int nc = e.corners;
    // Twice the signed area by the shoelace formula, negative when the corners run clockwise. For
    // (0,0), (0,1), (1,0) the sum is -1, so the corners are reversed. Only the first nc entries
    // turn, which leaves the fourth slot of a triangle alone.
    double area2 = 0.0;
    for (int j = 0; j < nc; ++j) {
      const std::size_t a = r.v[static_cast<std::size_t>(j)], b = r.v[static_cast<std::size_t>((j + 1) % nc)];
      area2 += mesh.x[a] * mesh.y[b] - mesh.x[b] * mesh.y[a];
    }
    if (area2 < 0.0) std::reverse(r.v.begin(), r.v.begin() + nc);
    if (nc == 4) {
      // The program cuts a quadrilateral along the diagonal 1-3: in a distorted one, make it the
      // shorter one. Where the two are about equal (rectangles, the trapezoids of a ring) the order
      // stays as the mesh gives it, so that a mesh taken from a data file comes back as it was.
      auto d2 = [&](std::size_t a, std::size_t b) {
        return std::hypot(mesh.x[a] - mesh.x[b], mesh.y[a] - mesh.y[b]);
      };
      // Starting one corner later turns diagonal 2-4 into 1-3 and keeps the direction of the
      // corners. With diagonals 1-3 of 5 and 2-4 of 4, 4 is below 4.95 and the corners a, b, c, d
      // become b, c, d, a.
      if (d2(r.v[1], r.v[3]) < 0.99 * d2(r.v[0], r.v[2])) std::rotate(r.v.begin(), r.v.begin() + 1, r.v.end());
    }
    // The span of an element is its highest minus its lowest node number: 7, 12 and 9 give 5. The
    // largest span becomes bandwidth_after.
    std::size_t lo = number[r.v[0]], hi = lo;
    for (int j = 1; j < nc; ++j) {
      lo = std::min(lo, number[r.v[static_cast<std::size_t>(j)]]);
      hi = std::max(hi, number[r.v[static_cast<std::size_t>(j)]]);
    }
    bw = std::max(bw, hi - lo);
    rows.push_back(r);
    (nc == 3 ? out.triangles : out.quadrilaterals)++;
  }
  out.bandwidth_after = bw;
  out.number = number;
  out.elements = rows.size();
  // Elements in the order of their lowest node, for locality of the element loops as well.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    auto low = [&](const Row& r) {
      std::size_t m = number[r.v[0]];
      for (int j = 1; j < r.corners; ++j) m = std::min(m, number[r.v[static_cast<std::size_t>(j)]]);
      return m;
    };
    return low(a) < low(b);
  });
  out.element_number.assign(rows.size(), 0);
  // If the first row after sorting came from mesh element 5, element_number[5] is 1.
  for (std::size_t e = 0; e < rows.size(); ++e) out.element_number[rows[e].source] = e + 1;

  // The data file: the template's records with new counts, elements and nodes.
  std::string data;
  auto put = [&](const std::string& rec) {
    data += rec;
    data += '\n';
  };
  std::vector<std::string> head(tpl.records.begin(), tpl.records.begin() + 4);
  if (map.title) {
    head[0] = map.title->substr(0, 80);
  }
  set_columns(head[1], 1, 10, int_field(static_cast<long long>(out.nodes), 10));
  set_columns(head[1], 11, 10, int_field(static_cast<long long>(out.elements), 10));
  set_columns(head[2], 16, 5, "    0");  // IPOLAR: coordinates are Cartesian
  set_columns(head[2], 36, 5, "    0");  // IDBASE: the structure of another mesh would not fit
  // The element and node records below are printed in fixed columns, so both free-form flags must
  // say so.
  set_columns(head[3], 36, 5, "    0");  // IFREEN
  set_columns(head[3], 41, 5, "    0");  // IFREEE
  for (const std::string& r : head) put(r);
  char buf[256];
  for (std::size_t e = 0; e < rows.size(); ++e) {
    const Row& r = rows[e];
    const GroupMap& g = *gmap[r.group];
    const std::size_t c4 = r.corners == 4 ? number[r.v[3]] : 0;
    // The widths repeat the element layout of read_template, six integers of 10 columns, a real of
    // 10 and an integer of 5. A fourth corner of 0 marks a triangle.
    std::snprintf(buf, sizeof buf, "%10zu%10zu%10zu%10zu%10zu%10d%10s%5d", e + 1, number[r.v[0]], number[r.v[1]],
                  number[r.v[2]], c4, *g.material, real10(g.infiltration_factor).c_str(), g.infiltration_function);
    put(buf);
  }
  // Everything between the template's elements and its nodes (times, material tables, functions)
  // goes over unchanged; the template's own element and node records are left out.
  for (long k = tpl.elements_end; k < tpl.nodes_begin; ++k) put(tpl.records[static_cast<std::size_t>(k)]);
  // From node number back to mesh index. Entry 0 stays unused because numbers start at 1.
  std::vector<std::size_t> by_number(count + 1);
  for (std::size_t i = 0; i < n; ++i)
    if (number[i]) by_number[number[i]] = i;
  for (std::size_t k = 1; k <= count; ++k) {
    const std::size_t i = by_number[k];
    const NodeValues& v = values[i];
    // Follows the node layout of read_template. Every number from 1 to count is written, so
    // nothing is left to be generated between records.
    std::snprintf(buf, sizeof buf, "%10zu%5d%5d%10s%10s%10s%10s%10s%10s", k, v.code, v.nobu, spaced(mesh.x[i]).c_str(),
                  spaced(mesh.y[i]).c_str(), spaced(v.head).c_str(), spaced(v.q).c_str(), spaced(v.ql).c_str(),
                  spaced(v.bl).c_str());
    put(buf);
  }
  // New boundary condition records name template nodes: the mesh node at the same place.
  std::vector<std::size_t> sorted;
  for (std::size_t k = 1; k <= count; ++k) sorted.push_back(by_number[k]);
  std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) { return mesh.x[a] < mesh.x[b]; });
  double extent = 0.0;
  for (std::size_t i : sorted) extent = std::max({extent, std::abs(mesh.x[i]), std::abs(mesh.y[i])});
  // The tolerance grows with the coordinates: an extent of 2500 gives 0.0025, and extents below 1
  // are treated as 1, giving 0.000001.
  const double tol = std::max(extent, 1.0) * 1e-6;
  // Starts right after the template's nodes, so it also holds the group record of a negative
  // NGROUP, if there is one.
  std::vector<std::string> rest(tpl.records.begin() + tpl.nodes_end, tpl.records.end());
  for (const auto& [rec, N] : tpl.newbc_nodes) {
    if (N < 1 || static_cast<std::size_t>(N) > tpl.X.size())
      fail("template " + in.template_name + ", record " + std::to_string(rec + 1) + ": node " + std::to_string(N) +
           " of the new boundary conditions is no node of the template");
    const double x = tpl.X[static_cast<std::size_t>(N - 1)], y = tpl.Y[static_cast<std::size_t>(N - 1)];
    // sorted is in order of x, so the search starts at the first node not left of x - tol and the
    // loop stops once x + tol is passed; only y is then left to compare. A result of 0 can stand
    // for no match because written nodes are numbered from 1.
    auto it = std::lower_bound(sorted.begin(), sorted.end(), x - tol,
                               [&](std::size_t a, double v) { return mesh.x[a] < v; });
    std::size_t found = 0;
    for (; it != sorted.end() && mesh.x[*it] <= x + tol; ++it)
      if (std::abs(mesh.y[*it] - y) <= tol) found = number[*it];
    if (found == 0)
      fail("template " + in.template_name + ", record " + std::to_string(rec + 1) + ": node " + std::to_string(N) +
           " of the new boundary conditions stands at (" + num(x) + ", " + num(y) +
           "), where the mesh has no node; put a physical point there");
    // rec counts from the start of the template and rest from nodes_end: with nodes_end = 40,
    // record 44 is rest[4]. Only the node number in the first ten columns changes; the new values
    // after it stay.
    set_columns(rest[static_cast<std::size_t>(rec - tpl.nodes_end)], 1, 10,
                int_field(static_cast<long long>(found), 10));
  }
  for (const std::string& r : rest) put(r);
  out.data = std::move(data);
  return out;
}

}  // namespace keldron::pre
