// A file a conversion writes, or standard output for "-". Write errors are gathered and surface at
// close() with the file's name. A staged file is written under NAME.part beside its own name and
// renamed when complete, so that a failed write (a full disk) never leaves a cut file that looks
// whole under the real name; a staged file not closed (an exception on the way) is removed.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace keldron::post {

class OutFile {
 public:
  explicit OutFile(const std::string& path, bool staged = false);
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  void write(std::string_view text);
  // Flushes and closes (renames a staged file into place); throws base::FatalIoError on any
  // error met since the file was opened.
  void close();

 private:
  std::string temp_path() const { return path_ + ".part"; }
  std::string name() const;
  void fail(int e);

  std::string path_;
  bool staged_;
  std::FILE* f_ = nullptr;
  int error_ = 0;
};

// Writes `text` to `path` through a staged OutFile.
void write_file(const std::string& path, std::string_view text);

}  // namespace keldron::post
