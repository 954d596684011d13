// The single pass over a result file: every conversion asked for is a Sink fed each output in file
// order, so that the file is read once and memory follows one output, however long the run was.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "output/result_reader.hpp"

namespace keldron::post {

// A request the command line could not mean (a node outside the mesh, an output the file lacks): the
// tools end it with the status of a wrong command line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void output(const output::ResultState& s) = 0;
  // After the pass: `outputs` complete outputs were read; `complete` is false when the file ended
  // inside an output.
  virtual void finish(std::int64_t outputs, bool complete) = 0;
};

// Feeds every output of `reader` to every sink, then finishes them. A damaged or cut file still
// has its complete outputs converted; then base::FatalIoError says where it was damaged. A sink
// that cannot write its file ends the pass at once with that file's error.
void convert(output::ResultReader& reader, const std::vector<std::unique_ptr<Sink>>& sinks);

}  // namespace keldron::post
