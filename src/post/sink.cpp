#include "post/sink.hpp"

#include <string>

#include "base/errors.hpp"

namespace keldron::post {

void convert(output::ResultReader& reader, const std::vector<std::unique_ptr<Sink>>& sinks) {
  // Only the reader's failures are damage of the result file.
  output::ResultState s;
  std::string damage;
  for (;;) {
    bool more = false;
    try {
      more = reader.next(s);
    } catch (const base::FatalIoError& e) {
      // What was read before the damage is sound: finish those outputs, then report.
      damage = e.what();
    }
    if (!more) break;
    for (const auto& sink : sinks) sink->output(s);
  }
  for (const auto& sink : sinks) sink->finish(reader.outputs_read(), damage.empty());
  if (!damage.empty())
    throw base::FatalIoError(damage + " (the " + std::to_string(reader.outputs_read()) +
                             " complete outputs before it were converted)");
}

}  // namespace keldron::post
