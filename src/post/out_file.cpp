/*
 * Writes output through C stdio and puts off reporting write errors until close(). Callers open,
 * write() any number of times and then close(); without close() the destructor discards a staged
 * file and reports nothing.
 */
#include "post/out_file.hpp"

#include <cerrno>
#include <cstring>

#include "base/errors.hpp"

namespace keldron::post {

OutFile::OutFile(const std::string& path, bool staged) : path_(path), staged_(staged && path != "-") {
  if (path == "-") {
    f_ = stdout;
    return;
  }
  // Both arms of the choice yield a temporary string, whose life this reference extends to the end
  // of the constructor.
  const std::string& open_as = staged_ ? temp_path() : path_;
  f_ = std::fopen(open_as.c_str(), "wb");
  if (f_ == nullptr) throw base::FatalIoError(path + ": cannot create: " + std::strerror(errno));
}

OutFile::~OutFile() {
  if (f_ != nullptr && f_ != stdout) std::fclose(f_);
  if (f_ != nullptr && staged_) std::remove(temp_path().c_str());
}

std::string OutFile::name() const { return path_ == "-" ? std::string("standard output") : path_; }

void OutFile::fail(int e) {
  // Keeps the first error, as later ones are often its consequences.
  if (error_ == 0) error_ = e != 0 ? e : EIO;
}

void OutFile::write(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f_) != text.size()) fail(errno);
}

void OutFile::close() {
  if (std::fflush(f_) != 0 || std::ferror(f_)) fail(errno);
  if (f_ != stdout && std::fclose(f_) != 0) fail(errno);
  // Cleared before anything can throw, so the destructor won't close the file again.
  f_ = nullptr;
  if (error_ != 0) {
    if (staged_) std::remove(temp_path().c_str());
    throw base::FatalIoError(name() + ": cannot write: " + std::strerror(error_));
  }
  if (staged_ && std::rename(temp_path().c_str(), path_.c_str()) != 0) {
    // Saved because remove() may overwrite errno.
    const int e = errno;
    std::remove(temp_path().c_str());
    throw base::FatalIoError(path_ + ": cannot replace it with the complete file " + temp_path() + ": " +
                             std::strerror(e));
  }
}

void write_file(const std::string& path, std::string_view text) {
  OutFile out(path, true);
  out.write(text);
  out.close();
}

}  // namespace keldron::post
