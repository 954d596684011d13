/*
 * Turns a point of the plane into an element, three of its nodes and their weights. The
 * PointLocator constructor sorts the usable elements into a grid of buckets by their padded boxes.
 * locate() then goes to the one bucket under the point and tries the sub-triangles of its elements
 * with triangle_weights() until one accepts. The grid is built once from the mesh as it stands, so
 * the mesh must outlive the locator and must not change under it.
 */
#include "post/interpolation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace keldron::post {

std::optional<std::array<double, 3>> triangle_weights(double x, double y, double xi, double yi, double xj,
                                                      double yj, double xk, double yk) {
  const double D2 = (xj - xi) * (yk - yi) - (xk - xi) * (yj - yi);  // twice the signed area
  if (D2 == 0.0) return std::nullopt;
  // Dividing by the signed D2 makes the weights independent of the triangle's sense of rotation.
  // For (0,0), (4,0), (0,4) and the point (1,2), D2 is 16, wj = 4/16 = 0.25, wk = 8/16 = 0.5, and
  // wi is the remaining 0.25.
  const double wj = ((x - xi) * (yk - yi) - (xk - xi) * (y - yi)) / D2;
  const double wk = ((xj - xi) * (y - yi) - (x - xi) * (yj - yi)) / D2;
  const double wi = 1.0 - wj - wk;
  if (wi < -TOLERANCE || wj < -TOLERANCE || wk < -TOLERANCE) return std::nullopt;
  return std::array<double, 3>{wi, wj, wk};
}

namespace {

struct Box {
  double x0, y0, x1, y1;
};

// The element's box, widened so that every point the weights' tolerance lets in lies within it.
Box element_box(const output::ResultMesh& m, std::int32_t e) {
  Box b{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (int k = 1; k <= m.corners(e); ++k) {
    const std::int32_t n = m.IX(e, k);
    b.x0 = std::min(b.x0, m.X(n));
    b.x1 = std::max(b.x1, m.X(n));
    b.y0 = std::min(b.y0, m.Y(n));
    b.y1 = std::max(b.y1, m.Y(n));
  }
  // The pad must exceed what TOLERANCE lets out of the element: two weights of -1e-9 move a point
  // by at most 2e-9 of the longer side, well within 1e-7. A smaller pad could leave an accepted
  // point in a bucket that does not list its element.
  const double pad = 1e-7 * std::max(b.x1 - b.x0, b.y1 - b.y0);
  return {b.x0 - pad, b.y0 - pad, b.x1 + pad, b.y1 + pad};
}

bool usable(const output::ResultMesh& m, std::int32_t e) {
  if (m.MAT(e) <= 0) return false;
  for (int k = 1; k <= 4; ++k) {
    const std::int32_t n = m.IX(e, k);
    if (n < 1 || n > m.NUMNP) return false;  // a mesh whose checks failed
    if (!std::isfinite(m.X(n)) || !std::isfinite(m.Y(n))) return false;
  }
  return true;
}

}  // namespace

PointLocator::PointLocator(const output::ResultMesh& mesh) : m_(mesh) {
  std::vector<Box> boxes(static_cast<std::size_t>(m_.NUMEL));
  bool any = false;
  for (std::int32_t e = 1; e <= m_.NUMEL; ++e) {
    if (!usable(m_, e)) continue;
    const Box b = element_box(m_, e);
    boxes[static_cast<std::size_t>(e - 1)] = b;
    if (!any) {
      x0_ = b.x0, y0_ = b.y0, x1_ = b.x1, y1_ = b.y1;
      any = true;
    }
    x0_ = std::min(x0_, b.x0), y0_ = std::min(y0_, b.y0);
    x1_ = std::max(x1_, b.x1), y1_ = std::max(y1_, b.y1);
  }
  if (!any) return;  // nothing holds any point
  // About one element per bucket, the buckets as square as the box allows.
  const double w = std::max(x1_ - x0_, 1e-300), h = std::max(y1_ - y0_, 1e-300);
  const double n = std::max<double>(1.0, static_cast<double>(m_.NUMEL));
  // For 200 elements in a box 200 by 100, nx_ = sqrt(200 * 2) = 20 and ny_ = 200 / 20 = 10, which
  // gives square buckets of 10 by 10.
  nx_ = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::sqrt(n * w / h)), 1, 4096);
  ny_ = std::clamp<std::int64_t>(static_cast<std::int64_t>(n / static_cast<double>(nx_)), 1, 4096);
  dx_ = w / static_cast<double>(nx_);
  dy_ = h / static_cast<double>(ny_);
  auto cell = [](double v, double v0, double d, std::int64_t count) {
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((v - v0) / d)), 0, count - 1);
  };
  // Two passes: count, then fill in element order (each bucket ascending).
  std::vector<std::int64_t> count(static_cast<std::size_t>(nx_ * ny_) + 1, 0);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::int32_t e = 1; e <= m_.NUMEL; ++e) {
      if (!usable(m_, e)) continue;
      const Box& b = boxes[static_cast<std::size_t>(e - 1)];
      for (std::int64_t j = cell(b.y0, y0_, dy_, ny_); j <= cell(b.y1, y0_, dy_, ny_); ++j)
        for (std::int64_t i = cell(b.x0, x0_, dx_, nx_); i <= cell(b.x1, x0_, dx_, nx_); ++i) {
          const auto bucket = static_cast<std::size_t>(j * nx_ + i);
          if (pass == 0)
            ++count[bucket + 1];
          else
            elements_[static_cast<std::size_t>(count[bucket]++)] = e;
        }
    }
    if (pass == 0) {
      // The running sum turns sizes into starts: buckets of 2, 0 and 3 elements give 0, 2, 2, 5.
      // first_ must be copied now, because the second pass advances count[bucket] as its write
      // position.
      for (std::size_t b = 1; b < count.size(); ++b) count[b] += count[b - 1];
      first_ = count;
      elements_.resize(static_cast<std::size_t>(count.back()));
    }
  }
}

std::optional<PointWeights> PointLocator::locate(double x, double y) const {
  // Written as a negated test so that a NaN coordinate is refused too, before it reaches the casts
  // below.
  if (first_.empty() || !(x >= x0_ && x <= x1_ && y >= y0_ && y <= y1_)) return std::nullopt;
  // A point on the upper edge of the box computes index nx_, one past the last bucket, and is
  // drawn back into it.
  const auto i = std::min<std::int64_t>(static_cast<std::int64_t>((x - x0_) / dx_), nx_ - 1);
  const auto j = std::min<std::int64_t>(static_cast<std::int64_t>((y - y0_) / dy_), ny_ - 1);
  const auto bucket = static_cast<std::size_t>(j * nx_ + i);
  for (std::int64_t p = first_[bucket]; p < first_[bucket + 1]; ++p) {
    const std::int32_t e = elements_[static_cast<std::size_t>(p)];
    const std::int32_t a = m_.IX(e, 1);
    for (int t = 2; t <= m_.corners(e) - 1; ++t) {
      const std::int32_t b = m_.IX(e, t), c = m_.IX(e, t + 1);
      if (auto w = triangle_weights(x, y, m_.X(a), m_.Y(a), m_.X(b), m_.Y(b), m_.X(c), m_.Y(c)))
        return PointWeights{e, {a, b, c}, *w};
    }
  }
  return std::nullopt;
}

}  // namespace keldron::post
