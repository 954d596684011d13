// Runs the real program in a case directory the way a user does: the working directory holds
// WORK.LST and the data file, the two console replies come on standard input.
#pragma once

#include <string>
#include <vector>

namespace keldron::bench {

struct CaseRun {
  int exit_status = -1;        // 128 + signal when the program was killed
  long peak_resident_kb = 0;   // ru_maxrss of the program's process
  double processor_seconds = 0.0;
  double wall_seconds = 0.0;
};

// Runs `program` in `dir` with "<data_name>\n<print_name>\n" on standard input and `options` on
// its command line; its standard output and error go to console.txt and stderr.txt there.
CaseRun run_case(const std::string& program, const std::string& dir, const std::string& data_name = "case.dat",
                 const std::string& print_name = "case.prn", const std::vector<std::string>& options = {});

// Same with a whole command line (program first, found on PATH when it has no slash), for options
// and launchers: {"mpirun", "-np", "4", keldron, "--solver", "amg"}.
CaseRun run_command(const std::vector<std::string>& command, const std::string& dir,
                    const std::string& data_name = "case.dat", const std::string& print_name = "case.prn");

std::string read_text(const std::string& path);

}  // namespace keldron::bench
