/*
 * Prints the accumulated phase times beside totals measured from the start times in PhaseTimes,
 * which must be set beforehand.
 */
#include "base/timings.hpp"

#include "base/units.hpp"

#include <chrono>

namespace keldron::base {

double wall_seconds() {
  // Only differences mean anything: the steady clock's epoch is arbitrary.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void write_timings(const PhaseTimes& t, std::FILE* f) {
  // Same order as Phase, whose values index wall and cpu.
  static const char* const names[PHASES] = {"input", "structure", "assembly", "solve", "output"};
  const double total_wall = wall_seconds() - t.start_wall, total_cpu = cpu_seconds() - t.start_cpu;
  double wall = 0.0, cpu = 0.0;
  std::fprintf(f, "%-10s %12s %12s\n", "phase", "wall s", "processor s");
  for (int p = 0; p < PHASES; ++p) {
    std::fprintf(f, "%-10s %12.3f %12.3f\n", names[p], t.wall[p], t.cpu[p]);
    wall += t.wall[p];
    cpu += t.cpu[p];
  }
  // With a total of 10 s and phases summing to 9.2 s, this shows 0.800.
  std::fprintf(f, "%-10s %12.3f %12.3f\n", "other", total_wall - wall, total_cpu - cpu);
  std::fprintf(f, "%-10s %12.3f %12.3f\n", "total", total_wall, total_cpu);
  std::fflush(f);
}

}  // namespace keldron::base
