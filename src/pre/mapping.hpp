// The mapping file of keldron-mesh (TOML): what each physical group of the mesh stands for, the
// defaults of every node, the template data file and the rasters of the levels. The keys are
// listed in docs/pre-processing.md.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace keldron::pre {

struct NodeDefaults {
  double head = 0.0;       // start head of a free node
  double bl = 0.0;         // ground level BL
  double ql = 0.0;         // level QL below which Q is not applied
  double discharge = 0.0;  // nodal discharge Q
  bool seepage = true;     // free nodes may become seepage nodes (code 0); false: code -1
};

// A physical group: a surface gives its elements a material; a curve or a point gives its nodes a
// boundary kind and values.
struct GroupMap {
  // surfaces
  std::optional<int> material;
  double infiltration_factor = 1.0;  // EPAR
  int infiltration_function = 0;     // INFN
  // curves and points
  std::optional<double> head;              // fixed head (code 1), or the start head with a function
  std::optional<int> head_function;        // code 3 on this head function
  std::optional<int> stage_function;       // code 13 on this head function (river, channel)
  std::optional<int> discharge_function;   // code -6 on this discharge function
  std::optional<double> discharge;         // nodal discharge Q
  std::optional<double> floor;             // QL of a well: code -3 (free while the head is above it)
  std::optional<bool> seepage;             // true: seepage candidates (code 0); false: never (code -1)
  std::optional<int> code;                 // an explicit boundary code, for the codes not named above
  std::optional<int> function;             // NOBU with an explicit code
  std::optional<double> start_head, bl, ql;  // node values without a boundary kind
};

struct Mapping {
  std::filesystem::path file;         // the mapping file itself, for messages
  std::filesystem::path template_path;  // relative paths are taken from the mapping file's folder
  std::optional<std::string> title;
  bool renumber = true;  // reverse Cuthill-McKee; false: the mesh generator's order
  NodeDefaults nodes;
  std::map<std::string, GroupMap> groups;
  std::map<std::string, std::filesystem::path> levels;  // "bl", "head", "ql" -> raster
};

// Reads and checks the mapping file: a syntax error, an unknown key or a value of the wrong type
// throws std::runtime_error naming the file, the line and the key.
Mapping read_mapping(const std::filesystem::path& file);

}  // namespace keldron::pre
