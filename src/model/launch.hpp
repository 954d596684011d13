// Starting the program keldron from the tools of a project: where it is, and a run of it in a
// folder with the arguments given, its status handed back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keldron::model {

// keldron beside the running executable, else in $KELDRON_BUILD_DIR, else on PATH; throws
// std::runtime_error saying where it looked.
std::filesystem::path find_keldron();

// Runs `exe args...` and waits for it. With `output`, its standard output and standard error go
// there (one file); otherwise they are this process's. Returns its exit status, or 128 + the
// signal that ended it.
int run_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                const std::optional<std::filesystem::path>& output = std::nullopt);

}  // namespace keldron::model
