// Values for the layout tests that own their text, so that case tables can be built freely, with
// their Fortran source forms for the gfortran programs the tests compare with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/layout.hpp"

namespace keldron::testing {
// `using namespace testing::values;` brings in just these names.
inline namespace values {

struct Val {
  base::Out::Kind kind;
  std::int32_t i = 0;
  double r = 0.0;
  std::string t;
};
Val vi(std::int32_t v);
Val vr(double v);
Val vt(std::string v);

// The value as a Fortran constant (an integer, a real(8) with exactly its bits, a character constant).
std::string fortran_value(const Val& v);

// Output items of the values, in order; they refer to the values' texts.
std::vector<base::Out> outs_of(const std::vector<Val>& vals);

}  // namespace values
}  // namespace keldron::testing
