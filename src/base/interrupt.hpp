// Interruption by SIGINT, SIGTERM or SIGHUP. The handler only notes the signal; the run ends at
// the next safe point between records (between passes and between steps), where the outputs
// written so far agree with each other, and the one handler at the top reports it. A second
// signal while the first is pending ends the process at once, as without the handler.
#pragma once

#include <exception>
#include <string>

namespace keldron::base {

// Thrown at a safe point after a signal: the run ends with status 128 + signal.
class Interrupted : public std::exception {
 public:
  explicit Interrupted(int signal) : signal_(signal) {}
  int signal() const noexcept { return signal_; }
  const char* what() const noexcept override { return "interrupted"; }

 private:
  int signal_;
};

// Installs the handlers (the previous ones are kept for restore_interrupt_handlers) and clears
// any signal noted before.
void install_interrupt_handlers();
void restore_interrupt_handlers();

// The signal noted since the installation, 0 when none: one load of a lock-free atomic, cheap enough
// for every pass and safe on any thread.
int pending_signal() noexcept;
inline void check_interrupt() {
  if (const int s = pending_signal(); s != 0) throw Interrupted(s);
}

// A process that serves another (a worker of an MPI run) ignores SIGINT, SIGTERM and SIGHUP: a
// batch system signals every process of a job, and process 0 alone decides when the run ends (it
// finishes its step, writes its lines and tells the others to leave).
void ignore_interrupt_signals();

// Blocks every signal on the calling thread, one the run starts beside itself (a writer, a
// read-ahead, the start of PETSc): signals belong to the run's own thread, which ends the run at a
// safe point; threads started from here inherit the mask.
void leave_signals_to_the_run();

// "SIGINT", "SIGTERM", "SIGHUP" or "signal N".
std::string signal_name(int signal);

}  // namespace keldron::base
