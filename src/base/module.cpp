/*
 * Loads a shared object with dlopen and hands back the table its entry function returns.
 * load_module walks the paths from module_candidates in order and gives each one that exists to
 * load_one, which checks the stamp before it calls the entry. After a failure the next path is
 * tried, and the first failure's text reaches the caller only when no path succeeds.
 */
#include "base/module.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace keldron::base {
namespace {

// The directory of the running executable, with its final '/'; "" when it cannot be told.
std::string executable_directory() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string dir(exe, static_cast<std::size_t>(n));
  dir.erase(dir.find_last_of('/') + 1);
  return dir;
}

const void* load_one(const ModuleSpec& spec, const std::string& path, std::string& why) {
  // RTLD_NOW resolves the module's undefined functions here, so a missing one fails this call with
  // a dlerror text, not a later call into the module.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    const std::string e = text ? text : "cannot be loaded";
    // dlerror names the module itself, or only the library it needs that is missing.
    why = e.rfind(path, 0) == 0 ? e : path + ": " + e;
    return nullptr;
  }
  const auto* stamp = static_cast<const ModuleStamp*>(dlsym(handle, spec.stamp_symbol.c_str()));
  if (stamp == nullptr) {
    why = path + ": not a module of this keldron (it has no version stamp)";
    return nullptr;
  }
  // The length stops at the 32 bytes of the field, so a version without a terminating null is not
  // read past it.
  const std::string version(stamp->version, strnlen(stamp->version, sizeof stamp->version));
  if (stamp->layout != spec.layout || stamp->module_bytes != spec.module_bytes || version != KELDRON_VERSION) {
    why = path + ": a module of keldron " + version + " (layout " + std::to_string(stamp->layout) +
          "), not of this keldron " + KELDRON_VERSION + " (layout " + std::to_string(spec.layout) +
          "): install the module built with this program";
    return nullptr;
  }
  using Entry = const void* (*)();
  const auto entry = reinterpret_cast<Entry>(dlsym(handle, spec.entry_symbol.c_str()));
  if (entry == nullptr) {
    why = path + ": no entry " + spec.entry_symbol;
    return nullptr;
  }
  // The handle stays open, because closing it could unmap the table being returned.
  return entry();
}

}  // namespace

std::vector<std::string> module_candidates(const ModuleSpec& spec) {
  std::vector<std::string> candidates;
  const std::string dir = executable_directory();
  if (!dir.empty()) {
    candidates.push_back(dir + spec.file);
    candidates.push_back(dir + "../lib/keldron/" + spec.file);
  }
  if (spec.build_module.empty()) return candidates;
  std::error_code ec;
  // The path from /proc/self/exe has its links resolved, so the tree's are resolved too before the
  // text comparison.
  const std::filesystem::path tree = std::filesystem::weakly_canonical(spec.build_tree, ec);
  // The closing slash keeps out a sibling folder: with the tree /w/build, an executable in
  // /w/build2/bin/ does not match /w/build/.
  const std::string inside = tree.string() + "/";
  if (dir.empty() || (!ec && dir.compare(0, inside.size(), inside) == 0)) {
    if (std::find(candidates.begin(), candidates.end(), spec.build_module) == candidates.end())
      candidates.push_back(spec.build_module);
  }
  return candidates;
}

const void* load_module(const ModuleSpec& spec, std::string& why) {
  std::string places, first_why;
  for (const std::string& path : module_candidates(spec)) {
    if (::access(path.c_str(), F_OK) != 0) {
      places += (places.empty() ? "" : ", ") + path;
      continue;
    }
    std::string w;
    if (const void* table = load_one(spec, path, w)) return table;
    if (first_why.empty()) first_why = w;
  }
  why = first_why.empty() ? "no module " + spec.file + " at " + places : first_why;
  return nullptr;
}

}  // namespace keldron::base
