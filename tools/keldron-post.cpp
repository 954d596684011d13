// keldron-post: turns the result file of a run (unit 9, named in record 4 of WORK.LST) into VTK
// files that ParaView opens as a time series, into CSV tables and observed heads. The command line
// is read here; what it asks for is done by src/post in one pass over the file.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "post/request.hpp"
#include "post/sink.hpp"
#include "run/command_line.hpp"

namespace {

using keldron::post::needs;
using keldron::post::UsageError;

// The one place where keldron-post's options are declared; the help is made from it.
void declare_options(CLI::App& app, keldron::post::Request& o) {
  // Not marked as required, so CLI11 accepts a line without a result file and leaves o.result
  // untouched.
  app.add_option("RESULT_FILE", o.result, "the result file of a run");
  app.add_option("--vtu", o.vtu_dir,
                 "write one VTK unstructured grid per output, DIR/NAME_0001.vtu,\n"
                 "DIR/NAME_0002.vtu, ... numbered in file order, and the\n"
                 "collection DIR/NAME.pvd that ParaView opens as a time series\n"
                 "(timestep = TIME of each output). DIR is created if needed.\n"
                 "The arrays are binary, zlib-compressed (ParaView's own form)")
      ->type_name("DIR");
  // With the override disabled, a value such as "--vtu-ascii=5" raises an ArgumentMismatch, which
  // refusal() turns into "--vtu-ascii takes no value". The other flags below do the same.
  app.add_flag("--vtu-ascii", o.vtu_ascii,
               "write the .vtu files of --vtu as text instead (every number\n"
               "with the digits that read back exactly)")
      ->disable_flag_override();
  app.add_option("--name", o.name,
                 "base name of the .vtu and .pvd files (default: the result\n"
                 "file name without its extension)")
      ->type_name("NAME");
  // expected(2) makes the list and the file one pair. When one of them is missing, CLI11 raises an
  // ArgumentMismatch, and refusal() finds the option by its name at the start of that message.
  app.add_option("--csv-nodes", o.nodes_arg,
                 "time series of the nodes in LIST (node numbers and ranges,\n"
                 "e.g. 12,40 or 1-5,9, or names of the groups and wells of\n"
                 "groups.csv and wells.csv beside the result file) in long\n"
                 "form, one row per output and node:\n"
                 "step,time,node,kode,head,qcal")
      ->expected(2)
      ->type_name("LIST FILE");
  app.add_option("--csv-field", o.field_arg,
                 "the nodal field of output K (1 = first output in the file,\n"
                 "\"last\" = the last one): node,x,y,kode,head,qcal")
      ->expected(2)
      ->type_name("K FILE");
  app.add_option("--csv-elements", o.elements_arg, "the element field of output K: element,mat,vx,vy,dsat")
      ->expected(2)
      ->type_name("K FILE");
  app.add_option("--obs", o.obs_arg,
                 "the head at every point of OBS (CSV: name,x,y[,time,head])\n"
                 "at every output and every measured time, interpolated in its\n"
                 "element: name,step,time,x,y,simulated,observed,residual")
      ->expected(2)
      ->type_name("OBS FILE");
  // Declared with or without GDAL, so that the option stays known in both builds; the help text
  // alone tells them apart.
  app.add_option("--geotiff", o.geotiff_arg,
                 "output K on a north-up raster of cells of side S (--cell):\n"
                 "bands head, drawdown (from the first output) and saturated\n"
                 "thickness, interpolated in the elements at the cell centres,\n"
                 "no data off the mesh" +
                     std::string(keldron::post::have_gis() ? "" : "\n(this keldron-post was built without GDAL)"))
      ->expected(2)
      ->type_name("K FILE.tif");
  app.add_option("--contours", o.contours_arg,
                 "contour lines of the head of output K every I (--interval)\n"
                 "as a GeoPackage layer, with their head as an attribute")
      ->expected(2)
      ->type_name("K FILE.gpkg");
  app.add_option("--gpkg-mesh", o.gpkg_mesh,
                 "the mesh at the last output as a GeoPackage: elements\n"
                 "(material, velocity), nodes (code, head, discharge) and the\n"
                 "wells and observation points of the run folder by name")
      ->type_name("FILE.gpkg");
  app.add_option("--cell", o.cell, "cell size of --geotiff (and of the grid --contours traces)")->type_name("S");
  app.add_option("--interval", o.interval, "contour interval of --contours")->type_name("I");
  app.add_option("--bands", o.bands_arg, "bands of --geotiff: head,drawdown,thickness (default: all\nthe file gives)")
      ->type_name("LIST");
  app.add_option("--crs", o.crs,
                 "coordinate reference system of the maps, e.g. EPSG:25832\n"
                 "(default: crs of project.toml beside the result file; none)")
      ->type_name("CRS");
  app.add_flag("--list", o.list, "print the outputs of the file: output number, step, time")
      ->disable_flag_override();
  app.add_flag("--budget", o.budget,
               "print the water budget of every output, from BUDGET.CSV\n"
               "beside the result file (written by keldron --budget)")
      ->disable_flag_override();
}

// Usage line first, then the description, the options and the closing notes.
class HelpFormatter : public CLI::Formatter {
 public:
  // Built from CLI11's own parts except its usage line, which the fixed first line replaces. The
  // name argument is therefore left unused.
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override {
    return "Usage: keldron-post RESULT_FILE [OPTION]...\n" + make_description(app) + make_groups(app, mode) +
           "\n" + make_footer(app);
  }
  // "--csv-field K FILE", without CLI11's count of the values.
  std::string make_option_opts(const CLI::Option* opt) const override {
    // Options without a type name get an empty text, so that no stray blank follows them.
    return opt->get_type_name().empty() ? std::string() : " " + opt->get_type_name();
  }
};

// parse() hands this to CLI11 as the description, which make_help prints under the usage line.
const char* const DESCRIPTION =
    "Convert the result file of a keldron run (the fourth file named in WORK.LST) for\n"
    "post-processing. The file is read once; any number of the conversions below may\n"
    "be asked for together.";

// The statuses listed here are the ones main returns from its handlers, so the two must be changed
// together.
const char* const FOOTER =
    "A FILE of \"-\" is standard output. Heads are written as the run wrote them, less the\n"
    "base-line level TBEL, as in the printed head table.\n"
    "\n"
    "Exit status: 0 when every conversion is complete; 1 for a wrong command line; 2 when\n"
    "the result file is missing, is not a result file, or ends inside an output (the\n"
    "complete outputs before that point are still converted), or when an output file\n"
    "cannot be written.";

// The message of a line CLI11 refused, in the words the tool has always used.
std::string refusal(const CLI::ParseError& e, const CLI::App& app) {
  // CLI11's text is the fallback: just the two error classes below are reworded, and an error that
  // matches none of their cases keeps its message.
  const std::string what = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    // Both cases of this class are told apart by CLI11's wording. "list was given a disallowed
    // flag override" becomes "--list takes no value". For the others, the ':' or blank after the
    // name makes the whole name match, so that "--vtu" is not found in a message about
    // "--vtu-ascii".
    const std::size_t override = what.find(" was given a disallowed flag override");
    if (override != std::string::npos) return "--" + what.substr(0, override) + " takes no value";
    // CLI11 starts its message with the option's name.
    for (const std::string& n : keldron::post::options_with_values())
      if (what.rfind(n + ":", 0) == 0 || what.rfind(n + " ", 0) == 0) return needs(n);
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // The words CLI11 could not place, in the order given; the message speaks of the first one.
    const std::vector<std::string> extra = app.remaining();
    if (!extra.empty()) {
      const std::string& a = extra.front();
      // The length test lets a lone "-" count as a file name and not as an option, while "-x"
      // gives "unknown option -x".
      if (a.size() > 1 && a[0] == '-') {
        const std::size_t eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) return a.substr(0, eq) + " takes no value";
        return "unknown option " + a;
      }
      // A plain word is left over when RESULT_FILE has already taken one, so both can be named.
      // The name must be the one declared in declare_options, since get_option throws for a name
      // it does not know.
      return "one result file only (got \"" + app.get_option("RESULT_FILE")->as<std::string>() + "\" and \"" + a +
             "\")";
    }
  }
  return what;
}

// Reads the command line into `o`; false when it was --help or --version, already answered.
bool parse(int argc, char** argv, keldron::post::Request& o) {
  CLI::App app(DESCRIPTION, "keldron-post");
  app.formatter(std::make_shared<HelpFormatter>());
  // The width belongs to the formatter object, so it is set after the formatter has been replaced.
  app.get_formatter()->column_width(26);
  app.footer(FOOTER);
  app.set_help_flag("-h,--help", "show this help and exit");
  app.set_version_flag("--version", std::string("keldron-post ") + keldron::run::version(),
                       "show the version and exit");
  // An option given twice keeps its last value, as it always has.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // CLI11 copies the defaults into an option when it is created, so the policy above must be set
  // before this call. For options with two values the last pair counts: "--csv-field 1 a
  // --csv-field 2 b" gives output 2 in file b.
  declare_options(app, o);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Help and version are ParseErrors to CLI11 as well. Their handlers must stand before the
    // general one, or asking for help would end as a wrong command line.
    keldron::post::print(app.help());
    return false;
  } catch (const CLI::CallForVersion& e) {
    keldron::post::print(std::string(e.what()) + "\n");
    return false;
  } catch (const CLI::ParseError& e) {
    // Rethrown as a UsageError so that main ends with status 1 and its hint to --help, not with a
    // status of CLI11.
    throw UsageError(refusal(e, app));
  }
  // These tell an option that was given from one left at its default, which the value alone cannot
  // show. They are set before complete_request, which gets the whole request and is not reached
  // for --help or --version.
  o.vtu_given = app.count("--vtu") > 0;
  o.name_given = app.count("--name") > 0;
  o.cell_given = app.count("--cell") > 0;
  o.interval_given = app.count("--interval") > 0;
  keldron::post::complete_request(o);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    keldron::post::Request o;
    // A false from parse means that the answer is already printed, and the tool ends with 0
    // without opening a result file.
    if (parse(argc, argv, o)) keldron::post::run_request(o);
    return 0;
  } catch (const UsageError& e) {
    // A UsageError ends here with 1 wherever it was thrown in the block, run_request included;
    // other standard exceptions give 2.
    std::fprintf(stderr, "keldron-post: %s\nTry 'keldron-post --help' for more information.\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keldron-post: %s\n", e.what());
    return 2;
  }
}
