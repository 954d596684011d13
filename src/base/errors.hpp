// Ways a run ends other than by returning normally. Deep code throws one of these; the single
// handler at the top of the program writes the message, flushes every file and returns the status.
#pragma once

#include <stdexcept>
#include <string>

namespace keldron::base {

// An error whose message may quote bytes of the user's files, NUL bytes included: text() is the
// whole message (what() would end at the first NUL).
class RunError : public std::runtime_error {
 public:
  explicit RunError(const std::string& message) : std::runtime_error(message), text_(message) {}
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// A record that cannot be read (missing file, end of file in a required record, a field that does
// not fit its item) or a file that cannot be opened or written. The message names the file, the
// record number and the field. Exit status 2.
class FatalIoError : public RunError {
 public:
  using RunError::RunError;
};

// Data that lie outside what the program can handle (a node number above the node count, a table
// larger than its room...). Reported on the print file and the console, then the run ends with
// exit status 2 after flushing every file.
//
// A refusal made after the reading (a node number beyond NUMNP, a function a node does not have) may
// carry where the refused value was read ("case.dat, record 13, columns 1-10"): it leads the line on
// standard error, while the print file and the console keep the message as they always had it.
class InputError : public RunError {
 public:
  using RunError::RunError;
  InputError(const std::string& where, const std::string& message)
      : RunError(message), located_(where.empty() ? message : where + ": " + message) {}
  // The message with its place in front, for standard error and the lint.
  const std::string& located() const noexcept { return located_.empty() ? text() : located_; }

 private:
  std::string located_;
};

// The place of a value in a fixed-column record: "case.dat, record 13, columns 1-10".
inline std::string record_at(const std::string& file, long record, int first, int last) {
  return file + ", record " + std::to_string(record) + ", columns " + std::to_string(first) + "-" +
         std::to_string(last);
}
// The place of a value in a free-form record, which has fields but no columns.
inline std::string field_at(const std::string& file, long record, int field) {
  return file + ", record " + std::to_string(record) + ", field " + std::to_string(field);
}

// A stop with a code: the digits go to standard error, the code is the exit status (the operating
// system keeps its low 8 bits; code 0 has a status of its own, see run/program.hpp). `reason`, when
// given, says in one line what the stop means for this run and what to change; the handler writes
// it after the digits, or a general text for the code when there is none.
class StopCode : public std::exception {
 public:
  explicit StopCode(int code, std::string reason = {})
      : code_(code), text_(std::to_string(code)), reason_(std::move(reason)) {}
  int code() const noexcept { return code_; }
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& reason() const noexcept { return reason_; }

 private:
  int code_;
  std::string text_;
  std::string reason_;
};

// A plain stop without a code and without the termination record (a steady state that does not
// converge). `what()` says in one line which pass failed and by how much.
class PlainStop : public std::exception {
 public:
  explicit PlainStop(std::string reason = "plain stop") : reason_(std::move(reason)) {}
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
};

}  // namespace keldron::base
