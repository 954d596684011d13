/*
 * Builds tagged values for layout tests and turns the same values into Fortran constants or output
 * items, so both sides of a comparison start from one table. The kind decides which field counts;
 * the others stay zero or empty.
 */
#include "support/layout_values.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "support/fortran_oracle.hpp"

namespace keldron::testing {
inline namespace values {

using base::Out;

Val vi(std::int32_t v) { return {Out::Kind::Int, v, 0.0, {}}; }
Val vr(double v) { return {Out::Kind::Real, 0, v, {}}; }
Val vt(std::string v) { return {Out::Kind::Text, 0, 0.0, std::move(v)}; }

std::string fortran_value(const Val& v) {
  switch (v.kind) {
    case Out::Kind::Int:
      // -2147483648 is no Fortran constant: its magnitude does not fit.
      return v.i == std::numeric_limits<std::int32_t>::min() ? "(-2147483647-1)" : std::to_string(v.i);
    case Out::Kind::Real: return fortran_real(v.r);
    case Out::Kind::Text: return fortran_text(v.t);
  }
  return "";
}

std::vector<Out> outs_of(const std::vector<Val>& vals) {
  std::vector<Out> outs;
  for (const Val& v : vals) {
    if (v.kind == Out::Kind::Int) outs.emplace_back(v.i);
    if (v.kind == Out::Kind::Real) outs.emplace_back(v.r);
    // The view points into v.t, so vals must outlive the returned items and keep its texts
    // unchanged.
    if (v.kind == Out::Kind::Text) outs.emplace_back(std::string_view(v.t));
  }
  return outs;
}

}  // namespace values
}  // namespace keldron::testing
