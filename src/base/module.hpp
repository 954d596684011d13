// Modules: the parts of the program that need a heavy library (PETSc and MPI, GDAL) are shared
// objects of their own, loaded by the run or the tool that asks for them, so that every other start
// neither maps those libraries nor pays for their relocation (GDAL alone costs a start 25 ms).
//
// A module and the program must have been built together: a module carries a stamp with the version
// of keldron it belongs to, the layout number of its table of functions and that table's size, and
// is taken only when all three are the program's own.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace keldron::base {

struct ModuleStamp {
  std::uint32_t layout;
  std::uint32_t module_bytes;  // sizeof the module's table of functions
  char version[32];
};

struct ModuleSpec {
  std::string file;          // libkeldron_petsc.so
  std::string stamp_symbol;  // the ModuleStamp, looked up by name
  std::string entry_symbol;  // a function without arguments returning the table
  std::uint32_t layout = 0;
  std::uint32_t module_bytes = 0;
  std::string build_module;  // the build tree's own module (its full path), or empty
  std::string build_tree;    // the build tree, whose executables alone may take build_module
};

// Where the module may be: beside the executable, where cmake --install puts it (bin/../lib/keldron)
// and, for an executable inside the build tree only (the tests among them), the build's own module.
// An installed program never takes the build's module, which may be of any other version.
std::vector<std::string> module_candidates(const ModuleSpec& spec);

// The table of the first candidate that is this program's own module; nullptr when there is none,
// with in `why` what was wrong with the first candidate that exists (a missing library it needs, a
// module of another version) or every place looked in.
const void* load_module(const ModuleSpec& spec, std::string& why);

// The table `Table` of the module `spec` names, loaded the first time it is asked for: later calls
// give the same table, or the same `why` (one table type belongs to one module).
template <class Table>
const Table* module_table(const ModuleSpec& spec, std::string& why) {
  static std::once_flag once;
  static const Table* table = nullptr;
  static std::string error;
  std::call_once(once, [&] { table = static_cast<const Table*>(load_module(spec, error)); });
  why = error;
  return table;
}

}  // namespace keldron::base
