#include "platform/interrupt.h"

#include <csignal>
#include <cstdlib>
#include <initializer_list>

namespace {

// Every signal that would end the run, so that none leaves the partial file
// and the backup. The program's own faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGTRAP, SIGSYS) are not among them: after one, the run's state
// cannot be trusted to undo. SIGPIPE and SIGXFSZ are ignored instead, so
// that they show as failed writes.
const int SIGNALS[] = {
    SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

volatile std::sig_atomic_t caught = 0;

extern "C" void on_interrupt(int signal) {
  if (caught == 0) caught = signal;
}

void catch_interrupt(int signal) {
  struct sigaction old {};
  if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked call must come back to see the flag
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

void catch_interrupts() {
  for (const int signal : SIGNALS) catch_interrupt(signal);
#ifdef SIGRTMIN
  // Their default action ends the process too; their range is known only
  // at run time.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) catch_interrupt(signal);
#endif
}

int interrupt_signal() { return caught; }

void note_interrupt(int signal) { on_interrupt(signal); }

void clear_interrupt() { caught = 0; }

interrupts_held::interrupts_held() : set_aside_(caught) {
  sigset_t all;
  sigfillset(&all);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&all, fault);
  ::sigprocmask(SIG_BLOCK, &all, &old_mask_);
  caught = 0;
}

interrupts_held::~interrupts_held() {
  if (caught == 0) caught = set_aside_;
  ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
}

void end_by_signal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}
