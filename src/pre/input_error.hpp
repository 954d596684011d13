// An error of an input file (a mapping or project file, a value from the command line): its
// message begins with the file and line it comes from.
#pragma once

#include <stdexcept>

namespace keldron::pre {

struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace keldron::pre
