// A .geo file is a program that Gmsh runs: besides the geometry it may run shell commands and read
// or write any file the user may. Before Gmsh sees a .geo, its text (and that of every file it
// includes) is scanned, and a command that reaches outside the model is refused with its line.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace keldron::pre {

// Throws std::runtime_error "<file>, line N: ..." at the first of: System, SystemCall,
// NonBlockingSystemCall, Shell or OnelabRun (they run commands); an Include or Merge of a file
// outside the .geo's folder, or of a name made at run time (it cannot be checked before); a Save,
// Print or CreateDir outside that folder. Files included from inside the folder are scanned alike.
// Returns the files the model reads: itself and every file it includes or merges, each once.
std::vector<std::filesystem::path> scan_geo(const std::filesystem::path& file);
// The same on a text, `file` naming it and `folder` the folder its names are taken from.
void scan_geo_text(const std::string& text, const std::string& file, const std::filesystem::path& folder);

}  // namespace keldron::pre
