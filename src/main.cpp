// keldron: quasi-3D finite-element groundwater flow in one aquifer layer.
// The console replies name the data and print files; WORK.LST in the working directory names the
// work and result files.
#include <memory>

#include "run/program.hpp"

int main() {
  auto run = std::make_unique<keldron::base::Run>();
  return keldron::run::run_program(*run);
}
