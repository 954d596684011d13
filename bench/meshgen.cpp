// keldron-meshgen: writes a structured test case (data file and WORK.LST) into a directory, ready
// to run with `keldron` there (console replies: the data file name and a print file name).
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mesh.hpp"

namespace {

using keldron::bench::CaseOptions;
using keldron::bench::CellBlock;
using keldron::bench::MeshOptions;

// This text is maintained by hand: the parser does not read it, so an option added to the tables
// in run, or a changed default, has to be entered here too.
const char* const USAGE = R"(usage: keldron-meshgen [options]

Writes a structured mesh of nx x ny nodes as a complete data file plus WORK.LST.

Mesh:
  --nx N, --ny N         nodes per row / per column (default 11 x 11)
  --nodes N              about N nodes on a square grid (sets nx = ny)
  --triangles            two triangles per cell instead of one quadrilateral
  --dx D, --dy D         first node spacing (default 10)
  --grade-x R, --grade-y R  ratio of each spacing to the one before (default 1)
  --inactive I0:I1,J0:J1 cells (1-based, ends included) whose elements are inactive; repeatable
  --inactive-every N     every N-th element is inactive as well
  --materials M          M materials on random square blocks of cells (default 1)
  --block B              cells per side of a block (default: one block)
  --seed S               seed of the random blocks (default 1)
Boundaries and sources:
  --left H|none, --right H|none, --bottom H|none, --top H|none
                         fixed head on a side (default: left 110, right 100, others none)
  --head0 H              starting head of the free nodes (default 105)
  --well Q               nodal discharge Q at the centre node
  --recharge R           infiltration rate of every element
Aquifer:
  --confined | --unconfined
  --thickness T          aquifer thickness (default 20 confined, 150 unconfined)
  --ground G             ground level BL (default: the thickness)
  --permeability K       (default 1e-3)     --storage S   (default 1e-4)
  --contrast C           permeability of the last material over the first (default 1),
                         the others evenly between on a log scale
Run:
  --steady               problem type -1 (default)
  --transient            problem type 2
  --iprob N              any problem type (0, 1, 2, -1, -2)
  --maxit N              pass iteration limit (default 0: one solution per pass)
  --isave N              back-up switch (default 1: in memory)
  --nprint N, --ivelo N, --mesh-check, --tbel V, --relax V
  --dt V, --dtmax V, --tmult V, --tend V, --errmin V, --soltol V
  --print-times T1,T2,...
  --title TEXT
Output:
  -o, --output DIR       directory to write (default .)
  --data NAME            data file name (default case.dat)
  -h, --help
)";

// Ends the parse by exception; main turns it into one line on standard error and status 2. Being
// noreturn, it lets callers carry on after the check without an else branch.
[[noreturn]] void fail(const std::string& message) {
  throw std::invalid_argument(message);
}

// The whole argument has to be consumed: "10m" stops at 'm' and is refused. strtod itself accepts
// "inf" and "nan" and gives infinity for "1e999", which the isfinite test catches. The empty
// string needs its own test because there `end` already points at the terminator.
double to_real(const std::string& opt, const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0' || !std::isfinite(v)) fail(opt + ": '" + s + "' is not a number");
  return v;
}

// The range is tested on the long long, before the narrowing cast. A number too long even for that
// comes back from strtoll as its extreme value, which still lies outside 32 bits and is refused.
// "1e3" fails as well, since reading stops at 'e'.
std::int32_t to_int(const std::string& opt, const std::string& s) {
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) fail(opt + ": '" + s + "' is not an integer");
  return static_cast<std::int32_t>(v);
}

// An empty optional stands for a side without a fixed head, which differs from a head of 0. Only
// the exact lower-case word gives it; other text has to be a number.
std::optional<double> to_side(const std::string& opt, const std::string& s) {
  if (s == "none") return std::nullopt;
  return to_real(opt, s);
}

CellBlock to_block(const std::string& opt, const std::string& s) {
  CellBlock b;
  // The count is tested first, so the bounds are compared only once all four numbers have been
  // read. Equal ends are legal: "2:2,1:1" is the single cell (2,1), while "3:2,1:1" is refused.
  if (std::sscanf(s.c_str(), "%d:%d,%d:%d", &b.i0, &b.i1, &b.j0, &b.j1) != 4 || b.i0 > b.i1 || b.j0 > b.j1)
    fail(opt + ": expected I0:I1,J0:J1, got '" + s + "'");
  return b;
}

// "2,5,10" gives three values in the order typed. An empty item in the middle, as in "2,,5", fails
// in to_real; a comma at the very end adds no item, and an empty argument gives an empty list.
std::vector<double> to_list(const std::string& opt, const std::string& s) {
  std::vector<double> v;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) v.push_back(to_real(opt, item));
  return v;
}

// Options are applied from left to right straight into `mo`, `co`, `dir` and `data`, so a later
// one overrides an earlier one. Nothing is written until the whole command line has been accepted.
int run(int argc, char** argv) {
  MeshOptions mo;
  CaseOptions co;
  std::string dir = ".", data = "case.dat";

  using Handler = std::function<void(const std::string&, const std::string&)>;
  // Each handler receives the option as typed, for its messages, and the raw value. The lambdas
  // hold references to the locals above, so the table must not outlive this call.
  const std::map<std::string, Handler> with_value = {
      {"--nx", [&](auto& o, auto& v) { mo.nx = to_int(o, v); }},
      {"--ny", [&](auto& o, auto& v) { mo.ny = to_int(o, v); }},
      {"--nodes",
       [&](auto& o, auto& v) {
         // Read as a real so that "1e6" is accepted, which to_int would refuse. Rounding up gives
         // at least the number asked for: 1000 has root 31.6, so 32 x 32 = 1024 nodes. The lower
         // limit of 4 keeps two nodes per side, and a later --nx or --ny still changes one side
         // alone.
         const double n = to_real(o, v);
         if (n < 4) fail(o + ": at least 4 nodes");
         mo.nx = mo.ny = static_cast<std::int32_t>(std::ceil(std::sqrt(n)));
       }},
      {"--dx", [&](auto& o, auto& v) { mo.dx = to_real(o, v); }},
      {"--dy", [&](auto& o, auto& v) { mo.dy = to_real(o, v); }},
      {"--grade-x", [&](auto& o, auto& v) { mo.grade_x = to_real(o, v); }},
      {"--grade-y", [&](auto& o, auto& v) { mo.grade_y = to_real(o, v); }},
      {"--inactive", [&](auto& o, auto& v) { mo.inactive.push_back(to_block(o, v)); }},
      {"--inactive-every", [&](auto& o, auto& v) { mo.inactive_every = to_int(o, v); }},
      {"--materials", [&](auto& o, auto& v) { mo.materials = to_int(o, v); }},
      {"--block", [&](auto& o, auto& v) { mo.block = to_int(o, v); }},
      {"--seed", [&](auto& o, auto& v) { mo.seed = static_cast<std::uint32_t>(to_int(o, v)); }},
      {"--contrast", [&](auto& o, auto& v) { co.contrast = to_real(o, v); }},
      {"--left", [&](auto& o, auto& v) { co.left = to_side(o, v); }},
      {"--right", [&](auto& o, auto& v) { co.right = to_side(o, v); }},
      {"--bottom", [&](auto& o, auto& v) { co.bottom = to_side(o, v); }},
      {"--top", [&](auto& o, auto& v) { co.top = to_side(o, v); }},
      {"--head0", [&](auto& o, auto& v) { co.head0 = to_real(o, v); }},
      {"--well", [&](auto& o, auto& v) { co.well_q = to_real(o, v); }},
      {"--recharge", [&](auto& o, auto& v) { co.RINF0 = to_real(o, v); }},
      {"--thickness", [&](auto& o, auto& v) { co.thickness = to_real(o, v); }},
      {"--ground", [&](auto& o, auto& v) { co.ground = to_real(o, v); }},
      {"--permeability", [&](auto& o, auto& v) { co.permeability = to_real(o, v); }},
      {"--storage", [&](auto& o, auto& v) { co.storage = to_real(o, v); }},
      {"--iprob", [&](auto& o, auto& v) { co.IPROB = to_int(o, v); }},
      {"--maxit", [&](auto& o, auto& v) { co.MAXIT = to_int(o, v); }},
      {"--isave", [&](auto& o, auto& v) { co.ISAVE = to_int(o, v); }},
      {"--nprint", [&](auto& o, auto& v) { co.NPRINT = to_int(o, v); }},
      {"--ivelo", [&](auto& o, auto& v) { co.IVELO = to_int(o, v); }},
      {"--tbel", [&](auto& o, auto& v) { co.TBEL = to_real(o, v); }},
      {"--relax", [&](auto& o, auto& v) { co.RELAX = to_real(o, v); }},
      {"--dt", [&](auto& o, auto& v) { co.DT0 = to_real(o, v); }},
      {"--dtmax", [&](auto& o, auto& v) { co.DTMAX = to_real(o, v); }},
      {"--tmult", [&](auto& o, auto& v) { co.TMULT = to_real(o, v); }},
      {"--tend", [&](auto& o, auto& v) { co.TEND = to_real(o, v); }},
      {"--errmin", [&](auto& o, auto& v) { co.ERRMIN = to_real(o, v); }},
      {"--soltol", [&](auto& o, auto& v) { co.SOLTOL = to_real(o, v); }},
      {"--print-times", [&](auto& o, auto& v) { co.print_times = to_list(o, v); }},
      {"--title", [&](auto&, auto& v) { co.title = v; }},
      {"-o", [&](auto&, auto& v) { dir = v; }},
      {"--output", [&](auto&, auto& v) { dir = v; }},
      {"--data", [&](auto&, auto& v) { data = v; }},
  };
  // Options that take no value. --steady and --transient store into the same field as --iprob, so
  // the last of the three on the command line decides.
  const std::map<std::string, std::function<void()>> flags = {
      {"--triangles", [&] { mo.triangles = true; }},
      {"--confined", [&] { co.IAQF = 0; }},
      {"--unconfined", [&] { co.IAQF = 1; }},
      {"--steady", [&] { co.IPROB = -1; }},
      {"--transient", [&] { co.IPROB = 2; }},
      {"--mesh-check", [&] { co.IMESH = 1; }},
  };

  for (int a = 1; a < argc; ++a) {
    std::string opt = argv[a], value;
    bool has_inline = false;
    // Splits "--dx=5" at the first '=', so "--title=a=b" keeps "a=b" as its title. Only names
    // starting with two dashes are split; "-o=out" stays whole and ends as an unknown option.
    if (const auto eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
      has_inline = true;
    }
    // Help wins over whatever follows it, but a bad option placed before it has already failed.
    if (opt == "-h" || opt == "--help") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    // A flag given a value, such as "--steady=1", passes by this branch, is not found in the other
    // table either, and is reported as unknown.
    if (auto f = flags.find(opt); f != flags.end() && !has_inline) {
      f->second();
      continue;
    }
    auto h = with_value.find(opt);
    if (h == with_value.end()) fail("unknown option '" + opt + "' (see --help)");
    // `has_inline` is tested rather than an empty `value`, so "--dx=" counts as a given but empty
    // value and does not swallow the next argument.
    if (!has_inline) {
      if (a + 1 >= argc) fail(opt + " needs a value");
      // The next argument is taken whatever it looks like, which lets negative numbers through:
      // "--well -0.01". Advancing `a` here keeps the loop from reading the value as an option.
      value = argv[++a];
    }
    h->second(opt, value);
  }
  // Tested after the loop because several options set this field and only the final value counts.
  if (co.IPROB != 0 && co.IPROB != 1 && co.IPROB != 2 && co.IPROB != -1 && co.IPROB != -2)
    fail("--iprob: one of 0, 1, 2, -1, -2");
  if (data.empty() || data.size() > 20) fail("--data: a name of 1 to 20 characters (the console reply)");

  // The mesh is built before write_case is called, so mesh options that make_mesh rejects by
  // throwing leave no case files behind.
  const auto mesh = keldron::bench::make_mesh(mo);
  keldron::bench::write_case(dir, data, mesh, co);
  std::printf("%s/%s: %d nodes, %d elements; run keldron in %s with the replies %s and a print file name\n",
              dir.c_str(), data.c_str(), mesh.NUMNP, mesh.NUMEL, dir.c_str(), data.c_str());
  return 0;
}

}  // namespace

// Whatever derives from std::exception, from a mistyped option to a failure while building or
// writing the case, becomes one message and status 2. Help and a written case both return 0.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keldron-meshgen: %s\n", e.what());
    return 2;
  }
}
