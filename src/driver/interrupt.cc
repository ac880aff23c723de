/*
 * Records a stop signal in a flag for the run to poll, and later ends the process by that signal.
 */
#include "driver/interrupt.h"

#include <csignal>
#include <cstdlib>

namespace {

const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile std::sig_atomic_t caught = 0;

extern "C" void on_interrupt(int signal) {
  // The first signal wins: SIGTERM after SIGINT leaves SIGINT recorded.
  if (caught == 0) caught = signal;
}

}  // namespace

void catch_interrupts() {
  for (const int signal : SIGNALS) {
    struct sigaction old {};
    // A signal already ignored, as SIGHUP is under nohup, stays ignored.
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked call must come back to see the flag
    ::sigaction(signal, &action, nullptr);
  }
}

int interrupt_signal() { return caught; }

void note_interrupt(int signal) { on_interrupt(signal); }

void clear_interrupt() { caught = 0; }

void end_by_signal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  // A blocked signal would stay pending and `raise` would return.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  // Reached only if the signal did not kill: SIGINT (2) gives 130.
  std::_Exit(128 + signal);
}
