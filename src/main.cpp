// keldron: quasi-3D finite-element groundwater flow in one aquifer layer.
// With no arguments the console replies name the data and print files; `keldron DATA PRINT` names
// them on the command line. WORK.LST in the working directory names the work and result files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "flow/hints.hpp"
#include "matrix/solver.hpp"
#include "run/command_line.hpp"
#include "run/program.hpp"

int main(int argc, char** argv) {
  keldron::run::CommandLine cl = keldron::run::parse_command_line(argc, argv);
  if (cl.exit_now) return cl.exit_status;
  // Every process of an MPI run gets here; only process 0 goes on to run the program.
  keldron::matrix::Session session(argc, argv, cl.options.solver);
  if (!session.error().empty()) {
    std::fprintf(stderr, "keldron: %s\n", session.error().c_str());
    return 1;
  }
  if (session.worker()) return session.serve();
  if (cl.directory && chdir(cl.directory->c_str()) != 0) {
    std::fprintf(stderr, "keldron: cannot run in the directory %s: %s\n", cl.directory->c_str(), std::strerror(errno));
    return 2;
  }
  if (session.idle_processes() > 0 && !cl.options.quiet)
    keldron::flow::hint_idle_processes(session.idle_processes() + 1, cl.options.solver);
  session.begin();
  auto run = std::make_unique<keldron::run::Run>();
  run->opt = cl.options;
  const int status = keldron::run::run_program(*run);
  if (run->opt.timings) keldron::base::write_timings(run->times, stderr);
  return status;
}
