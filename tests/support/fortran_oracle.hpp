// Runs small programs compiled with gfortran, so that tests can compare the bytes our record
// layouts write (and the values they read) with what GNU Fortran's runtime does.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace keldron::testing {

// Whether `gfortran` can be run; tests that need it fail (not skip) when it is missing.
bool have_gfortran();
inline constexpr const char* missing_gfortran =
    "gfortran is not installed: the layout tests compare with gfortran-compiled programs; "
    "install it (scripts/test does) and run again";

// Compiles the free-form Fortran source in a fresh temporary directory, writes the given files
// (name -> content) beside it, runs the program there and returns its standard output. Throws
// std::runtime_error with the compiler's or the program's messages when either fails.
std::string run_fortran(const std::string& source,
                        const std::map<std::string, std::string>& files = {});

// Fortran source forms of values: a character constant (quotes doubled; long texts concatenated
// so that no source line gets too long) and a real(8) constant with exactly the bits of x.
std::string fortran_text(std::string_view s);
std::string fortran_real(double x);

// Records of a program's output: split at line feeds, the final line feed dropped.
std::vector<std::string> split_records(const std::string& text);

}  // namespace keldron::testing
