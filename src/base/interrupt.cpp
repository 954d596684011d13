#include "base/interrupt.hpp"

#include <pthread.h>

#include <atomic>
#include <csignal>

namespace keldron::base {

namespace {

// Written by the handler, read by the run's thread and by the solvers' threads: an atomic that
// needs no lock, so that the handler may store it and every thread sees the store.
std::atomic<int> noted{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[3];
bool installed = false;

extern "C" void on_signal(int s) {
  if (noted.load() != 0) {
    // A second signal: the user will not wait for the safe point.
    std::signal(s, SIG_DFL);
    std::raise(s);
    return;
  }
  noted.store(s);
}

}  // namespace

void leave_signals_to_the_run() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void ignore_interrupt_signals() {
  for (const int s : SIGNALS) std::signal(s, SIG_IGN);
}

void install_interrupt_handlers() {
  noted.store(0);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int k = 0; k < 3; ++k) sigaction(SIGNALS[k], &sa, installed ? nullptr : &previous[k]);
  installed = true;
}

void restore_interrupt_handlers() {
  if (!installed) return;
  for (int k = 0; k < 3; ++k) sigaction(SIGNALS[k], &previous[k], nullptr);
  installed = false;
}

int pending_signal() noexcept { return noted.load(std::memory_order_relaxed); }

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
  }
}

}  // namespace keldron::base
