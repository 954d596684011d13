// Values of a TOML file (toml++) read with their checks: a key the schema does not know, or a value
// of the wrong type, is an error naming the file and the line it stands on (or, for a value that
// came from the command line, where it came from). Shared by the mapping file and the project file.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <toml++/toml.h>
#include <vector>

#include "pre/input_error.hpp"

namespace keldron::pre {

class TomlReader {
 public:
  // `style` of the location: "FILE, line N" (Comma) or "FILE:N" (Colon).
  enum class Style { Comma, Colon };
  TomlReader(std::filesystem::path file, Style style) : file_(std::move(file)), style_(style) {}

  // A node parsed from another text (a command-line value) names that text's source instead.
  std::string where(const toml::node& n) const {
    const auto& src = n.source();
    if (src.path && *src.path != file_.string()) return *src.path;
    const std::string line = std::to_string(src.begin.line);
    return style_ == Style::Colon ? file_.string() + ":" + line : file_.string() + ", line " + line;
  }
  [[noreturn]] void fail(const toml::node& n, const std::string& what) const { throw InputError(where(n) + ": " + what); }
  void only_keys(const toml::table& t, const std::string& table, const std::set<std::string>& known) const {
    for (const auto& [key, value] : t)
      if (!known.contains(std::string(key.str()))) {
        std::string list;
        for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
        fail(value, "unknown key '" + std::string(key.str()) + "'" + (table.empty() ? "" : " in [" + table + "]") +
                        " (known: " + list + ")");
      }
  }
  // A real: an integer typed where a real is meant is that real (no implied decimals here).
  double real(const toml::node& n, const std::string& key) const {
    if (n.is_integer()) return static_cast<double>(*n.value<std::int64_t>());
    if (n.is_floating_point()) {
      const double v = *n.value<double>();
      if (!std::isfinite(v)) fail(n, "'" + key + "' must be a finite number");
      return v;
    }
    fail(n, "'" + key + "' must be a number");
  }
  int integer(const toml::node& n, const std::string& key) const {
    if (n.is_integer()) {
      const std::int64_t v = *n.value<std::int64_t>();
      if (v >= -2147483648LL && v <= 2147483647LL) return static_cast<int>(v);
    }
    fail(n, "'" + key + "' must be a whole number");
  }
  bool boolean(const toml::node& n, const std::string& key) const {
    if (n.is_boolean()) return *n.value<bool>();
    fail(n, "'" + key + "' must be true or false");
  }
  std::string text(const toml::node& n, const std::string& key) const {
    if (n.is_string()) return *n.value<std::string>();
    fail(n, "'" + key + "' must be a string");
  }
  const toml::table& table(const toml::node& n, const std::string& key) const {
    if (const toml::table* t = n.as_table()) return *t;
    fail(n, "'" + key + "' must be a table ([" + key + "])");
  }
  const toml::array& array(const toml::node& n, const std::string& key) const {
    if (const toml::array* a = n.as_array()) return *a;
    fail(n, "'" + key + "' must be an array");
  }
  std::vector<double> reals(const toml::node& n, const std::string& key) const {
    std::vector<double> v;
    for (const toml::node& e : array(n, key)) v.push_back(real(e, key));
    return v;
  }
  // A file name, relative ones taken from the file's folder.
  std::filesystem::path path(const toml::node& n, const std::string& key) const {
    const std::filesystem::path p = text(n, key);
    return p.is_absolute() ? p : std::filesystem::absolute(file_.parent_path() / p).lexically_normal();
  }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  Style style_;
};

}  // namespace keldron::pre
