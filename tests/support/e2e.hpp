// Runs the real executable on small data files in a fresh temporary directory, the way a user runs
// it: the working directory holds WORK.LST and the data file, the two console replies name the data
// and print files.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace keldron::test {

struct CaseResult {
  int exit_status = -1;
  std::string console;      // standard output
  std::string stderr_text;  // standard error
  std::filesystem::path dir;
  bool has(const std::string& name) const;
  std::string file(const std::string& name) const;  // contents, "" when missing
};

// Writes `files` (name -> contents) into a new temporary directory and runs the executable there
// with `replies` on standard input. The directory is kept for inspection until the process ends.
CaseResult run_case(const std::map<std::string, std::string>& files,
                    const std::string& replies = "case.dat\ncase.prn\n", int timeout_seconds = 300);
// Same, with command-line arguments (each passed as one word) and `subdir`, when given, as the
// directory the files go to (the process still starts in the temporary directory).
CaseResult run_case_args(const std::map<std::string, std::string>& files, const std::vector<std::string>& args,
                         const std::string& replies = "", const std::string& subdir = "");
// Same, in an existing directory (whatever an earlier run left there stays until overwritten).
CaseResult run_case_in(const std::filesystem::path& dir, const std::map<std::string, std::string>& files,
                       const std::string& replies = "case.dat\ncase.prn\n", int timeout_seconds = 300);
// Same, copying every file of `input_dir`.
CaseResult run_case_dir(const std::filesystem::path& input_dir,
                        const std::string& replies = "case.dat\ncase.prn\n", int timeout_seconds = 300);

std::string read_file(const std::filesystem::path& path);

// A new, empty directory `<temporary directory>/<prefix>-XXXXXX`; throws when none can be made.
std::filesystem::path new_temp_dir(const std::string& prefix);

// The heads of every output of a result file, with the node coordinates and the output times.
struct ResultHeads {
  std::vector<double> x, y, time;
  std::vector<std::vector<double>> outputs;  // per output, per node (from node 1)
};
ResultHeads heads_of(const std::filesystem::path& result);

// A tool started in `dir` with `args` (one shell line): its exit status and what it wrote.
struct ToolRun {
  int status = -1;
  std::string out, err;
};
ToolRun run_tool(const std::filesystem::path& dir, const std::string& exe, const std::string& args);
// Files of `dir` (name -> contents).
std::map<std::string, std::string> read_dir(const std::filesystem::path& dir);

// "" when equal; otherwise "line L, column C: expected <...> got <...>" for the first difference.
std::string first_difference(const std::string& expected, const std::string& actual);
// Replaces the processor-seconds field of every POSTOUT.TXT line by a fixed text.
std::string mask_postout_seconds(const std::string& text);

// The keldron processes an mpirun of process id `launcher` started, process 0 first (fewer while
// they are starting; none once they have gone).
std::vector<pid_t> mpi_ranks_of(pid_t launcher);

}  // namespace keldron::test
