// The CSV tables and the listing of a result file, each fed by the single pass. Every number is
// written with the shortest digits that read back as the same value (post/text.hpp); heads are as the
// file holds them (H - TBEL).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "post/sink.hpp"

namespace keldron::post {

// Time series of `nodes` (in the order given, repeats kept) in long form: header
// `step,time,node,kode,head,qcal`, then one row per output and node. A node above NUMNP is refused
// (UsageError) before anything is written; "-" is standard output.
std::unique_ptr<Sink> node_series_sink(const output::ResultMesh& m, std::vector<std::int32_t> nodes,
                                       const std::string& path);

// The field of output k (1 = first in the file, 0 = the last one): nodes, header
// `node,x,y,kode,head,qcal`, or elements, `element,mat,vx,vy,dsat`. An output the complete file
// lacks is a UsageError at finish(); a cut file writes the output only if it was read.
std::unique_ptr<Sink> field_sink(const output::ResultMesh& m, std::int64_t k, const std::string& path, bool elements);

// On standard output: "  output        step  time", then per output its number (8 columns), step
// (2 blanks, 10 columns) and time (2 blanks, shortest digits).
std::unique_ptr<Sink> list_sink();

}  // namespace keldron::post
