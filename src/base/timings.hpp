// Wall and processor seconds per phase of a run, for --timings.
#pragma once
#include <array>
#include <cstdio>

namespace keldron::base {

enum class Phase { INPUT, STRUCTURE, ASSEMBLY, SOLVE, OUTPUT };
constexpr int PHASES = 5;

struct PhaseTimes {
  std::array<double, PHASES> wall{}, cpu{};
  double start_wall = 0.0, start_cpu = 0.0;  // of the whole run
};

double wall_seconds();
double cpu_seconds();  // of this process (base/units.hpp)

// Adds the time between its construction and its end to `phase`.
class PhaseTimer {
 public:
  PhaseTimer(PhaseTimes& t, Phase p) : t_(t), p_(static_cast<int>(p)), wall_(wall_seconds()), cpu_(cpu_seconds()) {}
  ~PhaseTimer() {
    t_.wall[p_] += wall_seconds() - wall_;
    t_.cpu[p_] += cpu_seconds() - cpu_;
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  PhaseTimes& t_;
  int p_;
  double wall_, cpu_;
};

// The table: a head line, then one line per phase (name, wall seconds, processor seconds), then
// the rest of the run and the total.
void write_timings(const PhaseTimes& t, std::FILE* f);

}  // namespace keldron::base
