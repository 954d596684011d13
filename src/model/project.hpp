// The project file (TOML): a whole model described by its features (zones, boundaries, wells,
// functions, observations) and their values, with no node number and no fixed column. The keys
// are listed in docs/projects.md; the data file is made from it by model/build.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pre/input_error.hpp"

namespace keldron::model {

// A project error: the message begins with the file and line (or the --set) it comes from.
using ProjectError = pre::InputError;

struct Layer {
  double width = 0, permeability = 0, storage = 0;
};

struct Material {
  std::string name;
  std::vector<Layer> layers;  // from the aquifer base up
};

// A time function by name: (time, value) points, times increasing.
struct Function {
  std::string name;
  std::vector<double> times, values;
  std::string where;  // file and line, for messages
};

// A head-dependent boundary of a physical curve or point: `river` (stage, bottom), `drain` (level)
// or `general` (head), with its conductance per unit length of the curve (of a point: at its node).
// The reference is a number or a function by name.
struct Exchange {
  std::string kind;
  double conductance = 0.0;
  std::optional<double> reference;
  std::optional<std::string> reference_function;
  std::optional<double> bottom;
};

// What a boundary group (a physical curve or point), a well or a period's change does to its
// nodes. Functions are named; the build gives them their numbers.
struct Condition {
  std::optional<double> head;                   // fixed head, or the start head with a function
  std::optional<std::string> head_function;     // head held on a function (code 3)
  std::optional<std::string> stage_function;    // river or channel stage (code 13)
  std::optional<std::string> discharge_function;  // discharge added from a function (code -6)
  std::optional<double> discharge;              // nodal discharge Q (a well's rate)
  std::optional<double> floor;                  // lowest head of a well (code -3)
  std::optional<bool> seepage;                  // may become a seepage node, or never
  std::optional<double> start_head, bl, ql;     // node values without a boundary kind
  std::optional<Exchange> exchange;             // river, drain or general head
  std::string where;
};

struct Zone {
  std::string name;  // a physical surface
  std::string material;
  double recharge = 0.0;                         // rate per unit area in steady states and without a function
  std::optional<std::string> recharge_function;  // the rate in transient steps
  // A leaky cover over the zone: leakance (1/time) and the head above it, a number or a function.
  std::optional<double> leakance, top_head;
  std::optional<std::string> top_head_function;
  std::string where;
};

struct Well {
  std::string name;
  double x = 0, y = 0;
  double size = 0;  // mesh size at the well when a .geo is meshed (0: the sizes around it)
  Condition condition;  // rate -> discharge, floor
};

struct Period {
  std::map<std::string, Condition> boundaries, wells;
  std::string where;
};

struct Project {
  std::filesystem::path file;  // the project file, absolute
  std::string name, title;
  std::filesystem::path mesh;  // absolute
  double size_factor = 1.0;
  bool recombine = false;
  bool renumber = true;
  std::map<std::string, std::string> units;
  std::optional<std::string> crs;

  // [run]
  std::string problem = "steady";
  std::optional<std::string> solver;
  double tolerance = 1e-8;         // SOLV TOLERANCE
  double implicit = 1.0;           // time weighting: 1 backward differences, 0.5 central
  std::optional<int> max_iterations;  // MAXIT
  double head_change = 0.001;      // MINIMUM ERROR
  bool unconfined = false;         // IAQF
  double relax = 0.0;              // RELAX
  int max_halvings = 4;            // MAXREC
  bool velocities = false;         // IVELO
  double base_level = 0.0;         // TBEL

  // [nodes]
  double head = 0.0, bl = 0.0, ql = 0.0;
  bool seepage = true;
  std::map<std::string, std::filesystem::path> levels;  // bl, head, ql -> raster (absolute)

  // [time]
  bool has_time = false;
  double start = 0.0, end = 1.0, first_step = 1.0, multiplier = 1.0, max_step = 1.0;
  std::vector<double> outputs;
  std::optional<int> every;

  std::vector<Material> materials;  // in order of appearance
  std::vector<Zone> zones;
  std::map<std::string, Condition> boundaries;
  std::vector<Well> wells;  // in order of appearance
  std::map<std::string, Function> functions;
  std::vector<Period> periods;
  std::optional<std::filesystem::path> observations;  // obs.csv (absolute)

  std::string effective_toml;  // the project with every --set applied and the file names absolute
};

// Reads the project, applies each "KEY=VALUE" of `sets` (dotted keys; materials' layers counted
// from 1 at the base) and checks every key and value. Throws ProjectError.
Project read_project(const std::filesystem::path& file, const std::vector<std::string>& sets = {});

}  // namespace keldron::model
