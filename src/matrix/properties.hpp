#pragma once
#include <optional>
#include <span>
#include <string>

#include "base/errors.hpp"
#include "base/model.hpp"

namespace keldron::matrix {
// A segment of no length that a lookup must interpolate or extrapolate on: `row` is the second of
// its two rows, whose abscissa repeats the one before, for the caller to say where it was read.
class SegmentWithoutLength : public base::InputError {
 public:
  SegmentWithoutLength(const std::string& message, int row) : base::InputError(message), row_(row) {}
  int row() const noexcept { return row_; }

 private:
  int row_;
};

// Linear lookup on rows 1..n of abscissa A and ordinate B (n >= 2), extrapolating the end segments;
// a segment of no length where x needs it throws SegmentWithoutLength.
std::optional<double> lookup_linear(std::span<const double> A, std::span<const double> B, int n, double x);
// Step lookup (n >= 2).
std::optional<double> lookup_step(std::span<const double> A, std::span<const double> B, int n, double x);

struct ElementProperties {
  double ETRANS = 0.0, ESTOR = 0.0;
};
// Transmissibility and storage coefficient of element e for the current H and MAT(e).
ElementProperties element_properties(const base::Run& run, std::int32_t e);
}  // namespace keldron::matrix
