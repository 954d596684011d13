// keldron: quasi-3D finite-element groundwater flow in one aquifer layer.
// With no arguments the console replies name the data and print files; `keldron DATA PRINT` names
// them on the command line. WORK.LST in the working directory names the work and result files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "run/command_line.hpp"
#include "run/program.hpp"

int main(int argc, char** argv) {
  keldron::run::CommandLine cl = keldron::run::parse_command_line(argc, argv);
  if (cl.exit_now) return cl.exit_status;
  if (cl.directory && chdir(cl.directory->c_str()) != 0) {
    std::fprintf(stderr, "keldron: cannot run in the directory %s: %s\n", cl.directory->c_str(), std::strerror(errno));
    return 2;
  }
  auto run = std::make_unique<keldron::run::Run>();
  run->opt = cl.options;
  return keldron::run::run_program(*run);
}
