// Values at points of the plane from nodal values, with the shape functions of the element that
// holds the point: the element as the program assembles it, a triangle, or a quadrilateral cut into
// the two triangles (1,2,3) and (1,3,4) along its 1-3 diagonal, each with linear shape functions.
// A value at a point is therefore exactly what the program's own discretisation says between nodes.
//
// Invariants: the weights of a located point are its barycentric coordinates in one sub-triangle,
// each in [-TOLERANCE, 1 + TOLERANCE], summing to 1; a point on an edge or a node shared by several
// elements belongs to the first active element in element order that holds it, and within it to the
// first sub-triangle (so the C++ and Python sides choose the same one). Elements with MAT <= 0
// (inactive) and degenerate sub-triangles (zero area) hold no point.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/arrays.hpp"
#include "output/result_reader.hpp"

namespace keldron::post {

// A barycentric coordinate down to -TOLERANCE still counts as inside: a point typed on an edge
// with the digits of the mesh file lands a rounding error on either side of it.
inline constexpr double TOLERANCE = 1e-9;

// Where a point lies: its element, the sub-triangle's three nodes and their weights.
struct PointWeights {
  std::int32_t element = 0;
  std::array<std::int32_t, 3> node{};
  std::array<double, 3> weight{};

  // sum of weight * value(node), in corner order.
  template <class Values>
  double operator()(const Values& value) const {
    return weight[0] * value(node[0]) + weight[1] * value(node[1]) + weight[2] * value(node[2]);
  }
};

// The barycentric weights of (x, y) in the triangle i, j, k (coordinates xi, yi...), or nothing when
// the point lies outside it or the triangle has no area.
std::optional<std::array<double, 3>> triangle_weights(double x, double y, double xi, double yi, double xj,
                                                      double yj, double xk, double yk);

// Finds elements by point through a grid of buckets over the mesh, so that many points (a raster)
// cost about one bucket's elements each instead of the whole mesh. Keeps a reference to the mesh.
class PointLocator {
 public:
  explicit PointLocator(const output::ResultMesh& mesh);
  // The weights of (x, y), or nothing when no active element holds it.
  std::optional<PointWeights> locate(double x, double y) const;
  // The bounding box of the active elements' nodes.
  double xmin() const { return x0_; }
  double ymin() const { return y0_; }
  double xmax() const { return x1_; }
  double ymax() const { return y1_; }

 private:
  const output::ResultMesh& m_;
  double x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
  double dx_ = 1, dy_ = 1;      // bucket size
  std::int64_t nx_ = 0, ny_ = 0;  // bucket counts
  std::vector<std::int64_t> first_;      // bucket b holds elements_[first_[b] .. first_[b+1])
  std::vector<std::int32_t> elements_;   // ascending within each bucket
};

}  // namespace keldron::post
