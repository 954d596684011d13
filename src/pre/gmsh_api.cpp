// Gmsh's side of the meshes (pre/gmsh_mesh.hpp), a module of its own (libkeldron_gmsh.so) that the
// child process of a reading loads: keldron-model and keldron-mesh start without mapping Gmsh and the
// libraries it brings (50 ms of every start), and only the process that meshes has it.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmsh.h>
#include <map>
#include <new>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "pre/gmsh_module.hpp"

namespace keldron::pre {
namespace {

// The API is one process-wide state: initialised for one reading, finalised on every way out.
class Session {
 public:
  Session() {
    gmsh::initialize(0, nullptr, false);
    gmsh::option::setNumber("General.Terminal", 0);
    gmsh::logger::start();
  }
  ~Session() {
    gmsh::logger::stop();
    gmsh::finalize();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Gmsh reports some errors only in its log and carries on: they are taken from there.
  static std::string errors() {
    std::vector<std::string> log;
    gmsh::logger::get(log);
    std::string errors;
    for (const std::string& line : log)
      if (line.rfind("Error", 0) == 0) errors += (errors.empty() ? "" : "; ") + line;
    return errors;
  }
  void check(const std::string& file, const std::string& stage) const {
    const std::string e = errors();
    if (!e.empty()) throw std::runtime_error(file + ": " + stage + ": " + e);
  }
};

std::string trimmed(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Gmsh takes a negative mesh size at a point and then aborts the process from inside its meshing
// threads: the sizes are read back from the model as Gmsh holds it (its unrolled .geo, every
// expression evaluated) and a negative one is refused with its point before meshing.
void check_point_sizes(const std::string& file, const GmshHost& host) {
  const std::string unrolled = (host.scratch / "model.geo_unrolled").string();
  gmsh::write(unrolled);
  std::ifstream in(unrolled);
  static const std::regex point(R"(^Point\((\d+)\)\s*=\s*\{([^,]*),([^,]*),([^,]*),([^}]*)\};)");
  static const std::regex named(R"(^(\w+)\s*=\s*([^;]+);)");  // the sizes are named once: cl__1 = 5;
  std::map<std::string, double> sizes;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, named)) {
      sizes[m[1].str()] = std::strtod(m[2].str().c_str(), nullptr);
      continue;
    }
    if (!std::regex_search(line, m, point)) continue;
    const std::string text = trimmed(m[5].str());
    const auto it = sizes.find(text);
    const double size = it != sizes.end() ? it->second : std::strtod(text.c_str(), nullptr);
    if (size < 0.0)
      throw std::runtime_error(file + ": point " + m[1].str() + " at (" + trimmed(m[2].str()) + ", " +
                               trimmed(m[3].str()) + ") has the mesh size " + host.shortest(size) +
                               "; a size above 0 is expected");
  }
}

const char* dim_name(int dim) { return dim == 0 ? "point" : dim == 1 ? "curve" : dim == 2 ? "surface" : "volume"; }


std::string coordinates(double x, double y) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "(%.10g, %.10g)", x, y);
  return buf;
}

// Each point goes into the model as a point of its own, embedded in the surface that holds it, so
// that the mesh has a node exactly there. Returns the points' model tags.
std::vector<int> embed_points(const std::string& file, const std::vector<GmshOptions::Point>& embed) {
  std::vector<int> tags;
  if (embed.empty()) return tags;
  // The surface under each point, from a first mesh of the model (any geometry Gmsh meshes).
  gmsh::model::mesh::generate(2);
  std::map<std::size_t, int> surface_of;  // element tag -> surface
  gmsh::vectorpair surfaces;
  gmsh::model::getEntities(surfaces, 2);
  for (const auto& [dim, tag] : surfaces) {
    std::vector<int> types;
    std::vector<std::vector<std::size_t>> etags, enodes;
    gmsh::model::mesh::getElements(types, etags, enodes, 2, tag);
    for (const auto& list : etags)
      for (std::size_t e : list) surface_of[e] = tag;
  }
  std::vector<int> where;
  for (const GmshOptions::Point& p : embed) {
    int inside = -1;
    try {
      std::size_t element = 0;
      int type = 0;
      std::vector<std::size_t> nodes;
      double u = 0, v = 0, w = 0;
      gmsh::model::mesh::getElementByCoordinates(p.x, p.y, 0.0, element, type, nodes, u, v, w, 2, true);
      const auto it = surface_of.find(element);
      if (it != surface_of.end()) inside = it->second;
    } catch (...) {
      inside = -1;  // no element there
    }
    if (inside < 0)
      throw std::runtime_error(file + ": " + p.name + " at " + coordinates(p.x, p.y) +
                               " lies in no surface of the model");
    where.push_back(inside);
    tags.push_back(gmsh::model::geo::addPoint(p.x, p.y, 0.0, p.size));
  }
  gmsh::model::mesh::clear();
  gmsh::model::geo::synchronize();
  for (std::size_t k = 0; k < tags.size(); ++k) gmsh::model::mesh::embed(0, {tags[k]}, 2, where[k]);
  return tags;
}

Mesh read(const std::filesystem::path& path, const GmshOptions& options, const Session& session, const GmshHost& host) {
  const std::string file = path.string();
  const bool geo = path.extension() == ".geo";
  std::vector<int> points;  // model points of options.embed, when meshed here
  if (geo) {
    gmsh::option::setNumber("Mesh.MeshSizeFactor", options.size_factor);
    if (options.recombine) {
      // With the default algorithm: the frontal-Delaunay-for-quadrilaterals one crashes this Gmsh on
      // surfaces with embedded points.
      gmsh::option::setNumber("Mesh.RecombineAll", 1);
    }
  }
  gmsh::open(file);
  session.check(file, "reading");
  if (geo) check_point_sizes(file, host);
  {
    std::vector<int> types;
    std::vector<std::vector<std::size_t>> tags, nodes;
    gmsh::model::mesh::getElements(types, tags, nodes, 2, -1);
    if (types.empty()) {
      if (!geo) throw std::runtime_error(file + ": the mesh has no surface elements");
      points = embed_points(file, options.embed);
      gmsh::model::mesh::generate(2);
      session.check(file, "meshing");
    }
  }
  if (options.save) {
    gmsh::write(options.save->string());
    session.check(options.save->string(), "writing");
  }

  Mesh mesh;
  std::vector<std::size_t> node_tags;
  std::vector<double> coord, param;
  gmsh::model::mesh::getNodes(node_tags, coord, param, -1, -1, false, false);
  std::map<std::size_t, std::size_t> index;
  for (std::size_t k = 0; k < node_tags.size(); ++k) {
    if (index.emplace(node_tags[k], mesh.x.size()).second) {
      mesh.x.push_back(coord[3 * k]);
      mesh.y.push_back(coord[3 * k + 1]);
    }
  }
  auto node_index = [&](std::size_t tag) {
    const auto it = index.find(tag);
    if (it == index.end()) throw std::runtime_error(file + ": an element names node " + std::to_string(tag) +
                                                    ", which the mesh does not have");
    return it->second;
  };

  gmsh::vectorpair groups;
  gmsh::model::getPhysicalGroups(groups, -1);
  if (groups.empty())
    throw std::runtime_error(file + ": the mesh has no physical groups; name the surfaces, curves and points that "
                                    "the mapping file maps (Physical Surface(\"Aquifer\") = {...}; in a .geo)");
  std::map<std::pair<int, int>, std::string> owner;  // surface entity -> its physical surface
  for (const auto& [dim, tag] : groups) {
    Mesh::Group g;
    g.dim = dim;
    gmsh::model::getPhysicalName(dim, tag, g.name);
    if (g.name.empty()) g.name = std::to_string(tag);
    gmsh::model::getEntitiesForPhysicalGroup(dim, tag, g.entities);
    const std::string what = "physical " + std::string(dim_name(dim)) + " '" + g.name + "'";
    if (dim == 3) throw std::runtime_error(file + ": " + what + ": volumes have no place in a one-layer model");
    if (dim == 2) {
      const std::size_t gi = mesh.groups.size();
      for (int entity : g.entities) {
        const auto [it, fresh] = owner.emplace(std::pair{dim, entity}, g.name);
        if (!fresh)
          throw std::runtime_error(file + ": surface " + std::to_string(entity) + " is in two physical surfaces, '" +
                                   it->second + "' and '" + g.name + "'");
        std::vector<int> types;
        std::vector<std::vector<std::size_t>> tags, nodes;
        gmsh::model::mesh::getElements(types, tags, nodes, 2, entity);
        for (std::size_t t = 0; t < types.size(); ++t) {
          const int corners = types[t] == 2 ? 3 : types[t] == 3 ? 4 : 0;
          if (corners == 0) {
            std::string name;
            int edim = 0, order = 0, nn = 0, nprim = 0;
            std::vector<double> local;
            gmsh::model::mesh::getElementProperties(types[t], name, edim, order, nn, local, nprim);
            throw std::runtime_error(file + ": " + what + ", surface " + std::to_string(entity) + ": elements of type " +
                                     name + "; only linear triangles and quadrilaterals are used (Mesh.ElementOrder = 1)");
          }
          for (std::size_t e = 0; e < tags[t].size(); ++e) {
            Mesh::Element el;
            el.corners = corners;
            el.group = gi;
            for (int j = 0; j < corners; ++j)
              el.v[static_cast<std::size_t>(j)] = node_index(nodes[t][e * static_cast<std::size_t>(corners) + static_cast<std::size_t>(j)]);
            mesh.elements.push_back(el);
          }
        }
      }
    } else {
      std::vector<std::size_t> tags;
      std::vector<double> xyz;
      gmsh::model::mesh::getNodesForPhysicalGroup(dim, tag, tags, xyz);
      std::set<std::size_t> seen;
      for (std::size_t t : tags)
        if (seen.insert(t).second) g.nodes.push_back(node_index(t));
      if (g.nodes.empty()) throw std::runtime_error(file + ": " + what + " has no mesh nodes");
      // A curve's segments, for what is given per unit of its length.
      if (dim == 1)
        for (const int entity : g.entities) {
          std::vector<int> types;
          std::vector<std::vector<std::size_t>> etags, enodes;
          gmsh::model::mesh::getElements(types, etags, enodes, 1, entity);
          for (std::size_t t = 0; t < types.size(); ++t) {
            if (types[t] != 1) continue;  // 2-node lines
            for (std::size_t e = 0; e + 1 < enodes[t].size(); e += 2)
              mesh.curve_edges[g.name].push_back({node_index(enodes[t][e]), node_index(enodes[t][e + 1])});
          }
        }
    }
    mesh.groups.push_back(std::move(g));
  }
  for (std::size_t k = 0; k < points.size(); ++k) {
    std::vector<std::size_t> tags;
    std::vector<double> xyz, uvw;
    gmsh::model::mesh::getNodes(tags, xyz, uvw, 0, points[k], false, false);
    if (tags.empty())
      throw std::runtime_error(file + ": the point of " + options.embed[k].name + " got no mesh node");
    mesh.embedded.push_back(node_index(tags.front()));
  }
  // Surfaces with elements but no physical surface would silently drop out of the model.
  gmsh::vectorpair surfaces;
  gmsh::model::getEntities(surfaces, 2);
  for (const auto& [dim, tag] : surfaces) {
    if (owner.contains({dim, tag})) continue;
    std::vector<int> types;
    std::vector<std::vector<std::size_t>> tags, nodes;
    gmsh::model::mesh::getElements(types, tags, nodes, 2, tag);
    if (!types.empty())
      throw std::runtime_error(file + ": surface " + std::to_string(tag) +
                               " has elements but belongs to no physical surface; give it one");
  }
  return mesh;
}

// The reading with its session, Gmsh's own errors (a text it throws, the errors of its log) and a
// failed allocation as exceptions that name the file.
Mesh mesh_file(const std::filesystem::path& path, const GmshOptions& options, const GmshHost& host) {
  const std::string file = path.string();
  const Session session;
  try {
    return read(path, options, session, host);
  } catch (const std::string& e) {
    const std::string log = Session::errors();
    throw std::runtime_error(file + ": " + (log.empty() ? e : log));
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(file + ": not enough memory to read or make the mesh");
  }
}

}  // namespace
}  // namespace keldron::pre

extern "C" const keldron::base::ModuleStamp keldron_gmsh_stamp = {
    keldron::pre::GMSH_MODULE_LAYOUT, sizeof(keldron::pre::GmshModule), KELDRON_VERSION};

extern "C" const keldron::pre::GmshModule* keldron_gmsh_module() {
  static const keldron::pre::GmshModule module{keldron::pre::mesh_file};
  return &module;
}
