// Conversion of a mesh into a complete data file: the counts, element records and node records are
// made from the mesh and the mapping; every other record comes from the template data file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pre/mapping.hpp"
#include "pre/mesh.hpp"

namespace keldron::pre {

// A level given at every point of a region (a raster): the value at (x, y), or an exception
// whose message says why there is none there. `node` describes the node for that message.
using LevelAt = std::function<double(double x, double y, const std::string& node)>;

struct ConvertInput {
  const Mesh* mesh = nullptr;
  const Mapping* mapping = nullptr;
  std::string template_text;     // the template data file
  std::string template_name;     // its name in messages
  std::map<std::string, LevelAt> levels;  // "bl", "head", "ql"
  std::string scratch_dir;       // an existing folder for the files of the template's reading run
};

struct Converted {
  std::string data;  // the data file
  std::size_t nodes = 0, elements = 0, triangles = 0, quadrilaterals = 0;
  std::size_t bandwidth_before = 0, bandwidth_after = 0;  // largest node-number span of an element
  std::vector<std::size_t> number;  // per mesh node index: its node number in the data file, from 1; 0 when unused
  std::vector<std::size_t> element_number;  // per mesh element index: its element number in the data file, from 1
};

// What a curve or point group asks of its nodes: their code, function and the values it sets.
struct Kind {
  bool any = false;   // false: the group sets no boundary kind
  std::string what;   // for messages
  std::int32_t code = 0, nobu = 0;
  std::optional<double> head, q, ql;
  bool operator==(const Kind& o) const {
    return any == o.any && code == o.code && nobu == o.nobu && head == o.head && q == o.q && ql == o.ql;
  }
};
Kind kind_of(const GroupMap& g, const NodeDefaults& d);

// Every failure throws std::runtime_error with a message that names the physical group, the model
// entity, the node (with its coordinates) or the template record concerned.
Converted make_data_file(const ConvertInput& in);

// A real in at most 10 columns, always with its decimal point, as close to the value as 10 columns
// allow (fixed point, or an exponent form when that keeps more digits).
std::string real10(double v);
// The same in at most `width` columns.
std::string real_text(double v, std::size_t width);

}  // namespace keldron::pre
