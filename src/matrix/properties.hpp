#pragma once
#include <optional>
#include <span>

#include "base/model.hpp"

namespace keldron::matrix {
// Linear lookup on rows 1..n of abscissa A and ordinate B (n >= 2), extrapolating the end segments.
std::optional<double> lookup_linear(std::span<const double> A, std::span<const double> B, int n, double x);
// Step lookup (n >= 2).
std::optional<double> lookup_step(std::span<const double> A, std::span<const double> B, int n, double x);

struct ElementProperties {
  double ETRANS = 0.0, ESTOR = 0.0;
};
// Transmissibility and storage coefficient of element e for the current H and MAT(e).
ElementProperties element_properties(const base::Run& run, std::int32_t e);
}  // namespace keldron::matrix
