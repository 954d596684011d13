/*
 * Carries a mesh between processes as a flat run of bytes, and checks a mesh for nodes with too
 * many neighbours. pack_mesh and unpack_mesh visit the fields in the same order, with no tags in
 * between, so a change to one must be made in the other. Numbers travel in the machine's own
 * layout, which suits two processes of the same build but not a stored file. check_row_terms works
 * on the finished mesh and needs neither of them.
 */
#include "pre/mesh.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace keldron::pre {

namespace {

// Appends values to one byte string. Vectors and strings are preceded by their length as 64 bits,
// which Unpacker reads back through count.
class Packer {
 public:
  template <class T>
  void operator()(const T& v) {
    // Copying raw bytes is valid only for such types; one that owns memory would send a pointer
    // that means nothing in the other process.
    static_assert(std::is_trivially_copyable_v<T>);
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  template <class T>
  void operator()(const std::vector<T>& v) {
    (*this)(static_cast<std::uint64_t>(v.size()));
    bytes.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  }
  void operator()(const std::string& s) {
    (*this)(static_cast<std::uint64_t>(s.size()));
    bytes.append(s);
  }
  std::string bytes;
};

// Reads in the order Packer wrote. It keeps a reference, so the byte string must outlive it, and
// at_ never passes the end.
class Unpacker {
 public:
  explicit Unpacker(const std::string& bytes) : b_(bytes) {}
  template <class T>
  void operator()(T& v) {
    take(&v, sizeof v);
  }
  template <class T>
  void operator()(std::vector<T>& v) {
    v.resize(count(sizeof(T)));
    take(v.data(), v.size() * sizeof(T));
  }
  void operator()(std::string& s) {
    s.resize(count(1));
    take(s.data(), s.size());
  }
  bool done() const { return at_ == b_.size(); }

 private:
  std::size_t count(std::size_t item) {
    std::uint64_t n = 0;
    take(&n, sizeof n);
    // Dividing the bytes left avoids the overflow that n * item could have: with 17 bytes left and
    // items of 8, at most 2 are accepted. The test comes before the caller's resize, so a damaged
    // length cannot ask for a huge allocation.
    if (n > (b_.size() - at_) / item) throw std::runtime_error("the mesh came back damaged from the meshing process");
    return static_cast<std::size_t>(n);
  }
  void take(void* to, std::size_t n) {
    if (n > b_.size() - at_) throw std::runtime_error("the mesh came back damaged from the meshing process");
    // An empty vector may give a null data(), which memcpy must not receive even for zero bytes.
    if (n > 0) std::memcpy(to, b_.data() + at_, n);
    at_ += n;
  }
  const std::string& b_;
  std::size_t at_ = 0;
};


// One field list serves both directions: G is a const Group when packing and a plain one when
// unpacking.
template <class Io, class G>
void group_fields(Io& io, G& g) {
  io(g.name), io(g.dim), io(g.entities), io(g.nodes);
}

}  // namespace

std::string pack_mesh(const Mesh& mesh) {
  Packer p;
  p(mesh.x), p(mesh.y), p(mesh.elements), p(static_cast<std::uint64_t>(mesh.groups.size()));
  for (const Mesh::Group& g : mesh.groups) group_fields(p, g);
  p(static_cast<std::uint64_t>(mesh.curve_edges.size()));
  for (const auto& [name, edges] : mesh.curve_edges) p(name), p(edges);
  p(mesh.embedded);
  return std::move(p.bytes);
}

Mesh unpack_mesh(const std::string& bytes) {
  Unpacker u(bytes);
  Mesh mesh;
  std::uint64_t groups = 0;
  u(mesh.x), u(mesh.y), u(mesh.elements), u(groups);
  // Each packed group takes more than one byte, so a true count cannot exceed the byte length;
  // this bounds the resize below.
  if (groups > bytes.size()) throw std::runtime_error("the mesh came back damaged from the meshing process");
  mesh.groups.resize(static_cast<std::size_t>(groups));
  for (Mesh::Group& g : mesh.groups) group_fields(u, g);
  std::uint64_t curves = 0;
  u(curves);
  if (curves > bytes.size()) throw std::runtime_error("the mesh came back damaged from the meshing process");
  for (std::uint64_t k = 0; k < curves; ++k) {
    std::string name;
    u(name);
    u(mesh.curve_edges[name]);
  }
  u(mesh.embedded);
  if (!u.done()) throw std::runtime_error("the mesh came back damaged from the meshing process");
  return mesh;
}

void check_row_terms(const Mesh& mesh, const std::string& file) {
  const std::size_t n = mesh.x.size();
  // The nodes each node shares an element with: element lists per node, then their corners.
  std::vector<std::size_t> start(n + 1, 0);
  // Counts are stored one place up so that the running sum turns them into offsets. Triangles
  // (0,1,2) and (1,3,2) give start = 0, 1, 3, 5, 6: the elements of node 1 lie at places 1 and 2
  // of the list.
  for (const Mesh::Element& e : mesh.elements)
    for (int j = 0; j < e.corners; ++j) ++start[e.v[static_cast<std::size_t>(j)] + 1];
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  // fill is a moving copy of the offsets; start must stay unchanged for the loop over the nodes.
  std::vector<std::size_t> of(start.back()), fill(start.begin(), start.end() - 1);
  for (std::size_t k = 0; k < mesh.elements.size(); ++k)
    for (int j = 0; j < mesh.elements[k].corners; ++j) of[fill[mesh.elements[k].v[static_cast<std::size_t>(j)]]++] = k;
  std::vector<std::size_t> row;
  for (std::size_t i = 0; i < n; ++i) {
    // The node itself is the first term, so a node of no element still has a row of one.
    row.assign(1, i);
    for (std::size_t p = start[i]; p < start[i + 1]; ++p) {
      const Mesh::Element& e = mesh.elements[of[p]];
      for (int j = 0; j < e.corners; ++j) row.push_back(e.v[static_cast<std::size_t>(j)]);
    }
    std::sort(row.begin(), row.end());
    const auto terms = static_cast<std::size_t>(std::unique(row.begin(), row.end()) - row.begin());
    // Terms include the node itself: 300 pass, which is 299 neighbours, and 301 throw.
    if (terms > MAX_ROW_TERMS) {
      char at[96];
      std::snprintf(at, sizeof at, "(%.10g, %.10g)", mesh.x[i], mesh.y[i]);
      throw std::runtime_error(file + ": the node at " + std::string(at) + " shares elements with " +
                               std::to_string(terms - 1) + " nodes; a node may have at most " +
                               std::to_string(MAX_ROW_TERMS - 1) +
                               " neighbours (a matrix row of " + std::to_string(MAX_ROW_TERMS) +
                               " terms): make the mesh coarser there or spread its sizes");
    }
  }
}

}  // namespace keldron::pre
