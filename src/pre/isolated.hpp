// Work that may not end, or may end the process, done in a child process of its own: a .geo model
// is a program (a loop may run for ever), and Gmsh aborts the whole process on some bad models
// from inside its threads, where no handler can catch it.
#pragma once

#include <functional>
#include <string>

namespace keldron::pre {

// Runs `work` in a child process and returns the bytes it returned. Throws std::runtime_error
// naming `what`: with the message of an exception `work` threw; when the child ends by a signal
// (an abort inside a library); and after `max_seconds` (the child is then killed), saying that
// the limit is set by `limit_option`.
std::string run_isolated(const std::function<std::string()>& work, double max_seconds, const std::string& what,
                         const std::string& limit_option = "--max-seconds");

}  // namespace keldron::pre
