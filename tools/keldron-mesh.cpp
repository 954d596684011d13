// keldron-mesh: a complete data file from a Gmsh mesh (.msh) or model (.geo, meshed here), a mapping
// file that says what each physical group is, and a template data file for everything else.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

#include "tool_command_line.hpp"
#include "base/scratch.hpp"
#include "pre/convert.hpp"
#include "pre/gmsh_mesh.hpp"
#include "pre/groups.hpp"
#include "pre/mapping.hpp"
#include "run/command_line.hpp"
#ifdef KELDRON_HAVE_GDAL
#include "pre/raster.hpp"
#endif

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the file's line ends as they are. `what` names the file's role in the message,
// so a path that cannot be opened reads "x.dat: cannot open the template data file". An empty file
// is no error here and gives an empty text.
std::string read_text(const fs::path& p, const char* what) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error(p.string() + ": cannot open the " + what);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

// Gmsh's quadrilateral recombination keeps a few small objects to the end of the process; in a
// sanitizer build they are not ours to report (the hook is read only by LeakSanitizer).
extern "C" const char* __lsan_default_suppressions() { return "leak:libgmsh.so\n"; }

int main(int argc, char** argv) {
  CLI::App app(std::string("keldron-mesh ") + keldron::run::version() +
                   ": a keldron data file from a Gmsh mesh (.msh 2.2 or 4.1, ASCII or binary) or a .geo model "
                   "meshed here.\nThe mapping file (TOML) says what each physical group is and names the template "
                   "data file\nwhose control records, materials and time functions the new file keeps.",
               "keldron-mesh");
  app.set_version_flag("--version", std::string("keldron-mesh ") + keldron::run::version());
  app.get_formatter()->column_width(32);
  std::string mesh_file, map_file, out_file, save_msh;
  std::vector<std::string> levels;
  bool recombine = false, quiet = false;
  double size_factor = 1.0;
  app.add_option("MESH", mesh_file, "the mesh (.msh) or model (.geo)")->required();
  app.add_option("--map", map_file, "the mapping file (TOML)")->required();
  app.add_option("-o,--output", out_file, "the data file to write")->required();
  app.add_option("--levels", levels,
                 "KEY=RASTER: sample a raster (GeoTIFF or any GDAL raster) bilinearly at the nodes for bl (ground "
                 "level), head (start heads of the free nodes) or ql; repeatable; overrides [levels] of the mapping")
      ->type_name("KEY=RASTER")
      ->allow_extra_args(false);  // one raster per --levels, so that the mesh may follow it
  app.add_flag("--recombine", recombine, ".geo: recombine the triangles into quadrilaterals");
  // The defaults of the two numeric options must be in their variables before add_option, because
  // capture_default_str reads them at that moment for the help.
  double max_seconds = 600;
  // A finite number above 0 (CLI11's own check lets nan through).
  const CLI::Validator positive(
      [](const std::string& text) {
        // CLI11 takes an empty text as acceptance and any other text as the refusal to show. "0.5"
        // passes; "0" and "-1" fail on v > 0, "nan" and "inf" on isfinite, and "abc" already in
        // the cast.
        double v = 0;
        return CLI::detail::lexical_cast(text, v) && std::isfinite(v) && v > 0 ? std::string()
                                                                             : "a finite number above 0 is expected, not " + text;
      },
      "> 0");
  app.add_option("--size-factor", size_factor, ".geo: factor on every mesh size (above 0)")
      ->capture_default_str()
      ->check(positive);
  app.add_option("--max-seconds", max_seconds, "stop reading or meshing after this many seconds")
      ->capture_default_str()
      ->check(positive);
  app.add_option("--save-msh", save_msh, "also write the mesh Gmsh made or read to this .msh file");
  app.add_flag("-q,--quiet", quiet, "no summary line");
  // The bound variables hold the command line's values from here on. --help, --version and a
  // refused line return before any file is opened.
  if (const auto status = keldron::tools::parse_or_status(app, argc, argv)) return *status;
  try {
    // The mapping and the raster list come before the mesh, so that a mistake in them ends the
    // tool before a meshing that may take up to max_seconds.
    const keldron::pre::Mapping mapping = keldron::pre::read_mapping(map_file);
    // A copy, because the mapping itself stays const and goes to the converter as read. Entries
    // from --levels replace those with the same key, and of two --levels with one key the later
    // wins.
    std::map<std::string, fs::path> rasters = mapping.levels;
    for (const std::string& l : levels) {
      // The first '=' divides, so "head=a=b.tif" gives the key "head" and the path "a=b.tif".
      // Without an '=' the key is the whole text, and a plain "bl" would pass the key test; the
      // npos test is what refuses it.
      const auto eq = l.find('=');
      const std::string key = l.substr(0, eq);
      if (eq == std::string::npos || (key != "bl" && key != "head" && key != "ql"))
        throw std::runtime_error("--levels " + l + ": expected bl=RASTER, head=RASTER or ql=RASTER");
      rasters[key] = l.substr(eq + 1);
    }
    keldron::pre::ConvertInput in;
#ifdef KELDRON_HAVE_GDAL
    std::map<std::string, std::shared_ptr<keldron::pre::Raster>> open;
    for (const auto& [key, path] : rasters) {
      auto r = std::make_shared<keldron::pre::Raster>(path);
      // The function holds its own share of the raster, which therefore stays open after the loop
      // for as long as the converter may sample it.
      in.levels[key] = [r](double x, double y, const std::string& what) { return r->at(x, y, what); };
    }
#else
    // Rasters named in the mapping count here too, not just those of --levels.
    if (!rasters.empty())
      throw std::runtime_error("levels from rasters need GDAL, which this keldron-mesh was built without "
                               "(install libgdal-dev and build again)");
#endif
    keldron::pre::GmshOptions gopt;
    gopt.recombine = recombine;
    gopt.size_factor = size_factor;
    gopt.max_seconds = max_seconds;
    if (!save_msh.empty()) gopt.save = save_msh;
    const keldron::pre::Mesh mesh = keldron::pre::read_gmsh(mesh_file, gopt);
    const keldron::base::ScratchDir scratch("keldron-mesh");
    // `in` holds bare pointers to the mesh and the mapping and just the path of the scratch
    // directory, so all three objects must live until make_data_file has returned.
    in.mesh = &mesh;
    in.mapping = &mapping;
    in.template_text = read_text(mapping.template_path, "template data file");
    in.template_name = mapping.template_path.string();
    in.scratch_dir = scratch.path();
    const keldron::pre::Converted out = keldron::pre::make_data_file(in);
    {
      // The flush comes before the test because bytes still in the buffer would otherwise be
      // written by the destructor, where a full disk goes unnoticed. A file that could not be
      // opened fails the same test. The block closes the file before the groups are written.
      std::ofstream f(out_file, std::ios::binary);
      f << out.data;
      f.flush();
      if (!f) throw std::runtime_error(out_file + ": cannot write the data file");
    }
    // What each physical group became, so that nobody greps the data file for a well's number.
    const std::vector<keldron::pre::NodeGroup> groups = keldron::pre::mesh_groups(mesh, out.number);
    // groups.csv goes beside the data file: "run/case.dat" gives "run/groups.csv", and a bare
    // "case.dat" has an empty parent path and gives "groups.csv" in the current directory.
    const fs::path groups_file = fs::path(out_file).parent_path() / "groups.csv";
    keldron::pre::write_groups_csv(groups_file, groups);
    if (!quiet) {
      std::printf("%s: %zu nodes, %zu elements (%zu triangles, %zu quadrilaterals), node-number span %zu (%zu as "
                  "generated)\n",
                  out_file.c_str(), out.nodes, out.elements, out.triangles, out.quadrilaterals, out.bandwidth_after,
                  out.bandwidth_before);
      for (const keldron::pre::NodeGroup& g : groups) {
        // A point group with one node, say 17, prints "node 17"; one with two nodes prints "2
        // nodes", as line and surface groups do. The size test also guards front() against an
        // empty group.
        if (g.kind == std::string("point") && g.nodes.size() == 1)
          std::printf("  %s %s: node %zu\n", g.kind.c_str(), g.name.c_str(), g.nodes.front());
        else
          std::printf("  %s %s: %zu nodes\n", g.kind.c_str(), g.name.c_str(), g.nodes.size());
      }
      std::printf("%s: the nodes of every group\n", groups_file.string().c_str());
    }
    return 0;
  } catch (const std::exception& e) {
    // Failures after the parse end with the same status 2 as a refused command line. A data file
    // already written stays when groups.csv then fails.
    std::fprintf(stderr, "keldron-mesh: %s\n", e.what());
    return 2;
  }
}
