#include "pre/gmsh_mesh.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/console.hpp"
#include "base/memory.hpp"
#include "base/module.hpp"
#include "base/scratch.hpp"
#include "pre/geo_scan.hpp"
#include "pre/gmsh_module.hpp"
#include "pre/isolated.hpp"

namespace keldron::pre {

namespace {

// A .msh declares its counts before its records: a count no memory can hold is refused before
// Gmsh allocates for it. Gmsh keeps some hundred bytes a node and an element.
void check_msh_counts(const std::filesystem::path& path) {
  constexpr double BYTES_PER_ITEM = 200.0;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  bool binary = false, four = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "$MeshFormat") {
      double version = 0;
      int type = 0;
      std::getline(in, line);
      std::istringstream(line) >> version >> type;
      binary = type == 1;
      four = version >= 4.0;
      continue;
    }
    if (line != "$Nodes" && line != "$Elements") continue;
    const std::string block = line;
    double count = 0;
    if (binary && four) {
      std::uint64_t head[2] = {0, 0};  // entity blocks, then the count
      in.read(reinterpret_cast<char*>(head), sizeof head);
      count = static_cast<double>(head[1]);
    } else {
      std::getline(in, line);
      std::istringstream words(line);
      double first = 0;
      words >> first;
      if (four) words >> count;
      else count = first;
    }
    base::check_memory(BYTES_PER_ITEM * count, path.string() + ", " + block + ": a count of " +
                                                   std::to_string(static_cast<long long>(count)));
    if (block == "$Elements") return;
  }
}

// Meshes made before (GmshOptions::cache). An entry is named by a hash of its key and holds the key
// itself, so that a hash shared by two keys is a miss and never another model's mesh, and a checksum
// of the mesh, so that a damaged entry is a miss too. Entries are written under a name of their own
// and renamed, so that concurrent builds (an ensemble's members) see whole entries or none.
constexpr char CACHE_MAGIC[] = "keldron mesh cache 1\n";

std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::optional<std::string> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// What decides the mesh: the program's version, the options and every file read, byte for byte;
// empty when a file cannot be read (Gmsh then says what is wrong).
std::string cache_key(const std::vector<std::filesystem::path>& reads, const GmshOptions& o) {
  std::string key = std::string("keldron ") + KELDRON_VERSION + "\n";
  char buf[160];
  std::snprintf(buf, sizeof buf, "recombine %d size factor %.17g\n", o.recombine ? 1 : 0, o.size_factor);
  key += buf;
  for (const GmshOptions::Point& p : o.embed) {
    std::snprintf(buf, sizeof buf, " at %.17g %.17g size %.17g\n", p.x, p.y, p.size);
    key += "point " + p.name + buf;
  }
  for (const std::filesystem::path& f : reads) {
    const auto bytes = slurp(f);
    if (!bytes) return {};
    key += "file " + f.string() + " " + std::to_string(bytes->size()) + "\n" + *bytes;
  }
  return key;
}

std::filesystem::path cache_entry(const std::filesystem::path& dir, const std::string& key) {
  return dir / (hex(fnv1a(key)) + ".mesh");
}

// The packed mesh of `key`, or nothing (no entry, another key's, damaged).
std::optional<std::string> cached(const std::filesystem::path& dir, const std::string& key) {
  const auto text = slurp(cache_entry(dir, key));
  if (!text) return std::nullopt;
  const std::string head = std::string(CACHE_MAGIC) + std::to_string(key.size()) + "\n";
  if (text->compare(0, head.size(), head) != 0 || text->size() < head.size() + key.size() + 17) return std::nullopt;
  if (text->compare(head.size(), key.size(), key) != 0) return std::nullopt;
  const std::size_t at = head.size() + key.size();
  std::string mesh = text->substr(at + 17);
  if (text->compare(at, 17, hex(fnv1a(mesh)) + "\n") != 0) return std::nullopt;
  return mesh;
}

// Puts the mesh into the folder; a folder that cannot take it costs the next build a meshing, and
// says so, but fails nothing.
void store(const std::filesystem::path& dir, const std::string& key, const std::string& mesh) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::filesystem::path entry = cache_entry(dir, key);
  // Named by machine and process: the members of an ensemble may build on several machines at once
  // into one shared folder.
  char host[256] = "";
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  const std::filesystem::path part =
      entry.string() + "." + host + "." + std::to_string(static_cast<long>(::getpid())) + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << CACHE_MAGIC << key.size() << "\n" << key << hex(fnv1a(mesh)) << "\n" << mesh;
    out.close();
    if (!out) {
      std::filesystem::remove(part, ec);
      std::fprintf(stderr, "keldron: %s: the mesh cannot be kept there (the next build meshes again)\n",
                   dir.string().c_str());
      return;
    }
  }
  std::filesystem::rename(part, entry, ec);
  if (ec) std::filesystem::remove(part, ec);
}

}  // namespace

Mesh read_gmsh(const std::filesystem::path& path, const GmshOptions& options) {
  const std::string file = path.string();
  if (!std::filesystem::is_regular_file(path)) throw std::runtime_error(file + ": no such file");
  if (!(options.size_factor > 0.0) || !std::isfinite(options.size_factor))
    throw std::runtime_error(file + ": a size factor of " + std::to_string(options.size_factor) +
                             "; a factor above 0 is expected");
  if (!(options.max_seconds > 0.0))
    throw std::runtime_error(file + ": a time limit above 0 seconds is expected");
  std::vector<std::filesystem::path> reads = {path};
  if (path.extension() == ".geo")
    reads = scan_geo(path);
  else
    check_msh_counts(path);
  // Only meshing is worth keeping: a .msh is read as it stands, and its key would be the file again.
  const bool meshed_here = path.extension() == ".geo";
  const std::string key = options.cache && !options.save && meshed_here ? cache_key(reads, options) : std::string();
  if (!key.empty()) {
    if (const auto bytes = cached(*options.cache, key)) {
      Mesh mesh = unpack_mesh(*bytes);
      check_row_terms(mesh, file);
      return mesh;
    }
  }
  const std::string bytes = run_isolated(
      [&] {
        // Loaded here, in the child: the process that asked for the mesh never maps Gmsh.
        std::string why;
        const base::ModuleSpec spec{"libkeldron_gmsh.so", "keldron_gmsh_stamp", "keldron_gmsh_module",
                                    GMSH_MODULE_LAYOUT,   sizeof(GmshModule),   KELDRON_GMSH_MODULE,
                                    KELDRON_BUILD_TREE};
        const auto* gmsh = base::module_table<GmshModule>(spec, why);
        if (gmsh == nullptr) throw std::runtime_error(file + ": Gmsh cannot be loaded: " + why);
        const base::ScratchDir scratch("keldron-geo");
        const GmshHost host{scratch.path(), base::shortest};
        return pack_mesh(gmsh->mesh(path, options, host));
      },
      options.max_seconds, file);
  Mesh mesh = unpack_mesh(bytes);
  check_row_terms(mesh, file);
  if (!key.empty()) store(*options.cache, key, bytes);
  return mesh;
}

}  // namespace keldron::pre
