// Layer 1, platform: interrupts of an in-place run: every signal whose default action would end
// it, but those that mean a fault of the program itself.
#ifndef MIMEFIX_PLATFORM_INTERRUPT_H_
#define MIMEFIX_PLATFORM_INTERRUPT_H_

#include <csignal>

/// Catches SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGUSR1, SIGUSR2,
/// SIGALRM, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSTKFLT (where defined)
/// and the real-time signals, except those the caller has set to be ignored
/// (as nohup does), with a handler that only records the signal. Calls are
/// not restarted after it, so that a read, write or wait returns at once.
/// Never catches SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP or SIGSYS.
void catch_interrupts();

/// The first signal caught, or 0.
int interrupt_signal();

/// Records `signal` as the handler does; lets tests interrupt a run at a
/// chosen call.
void note_interrupt(int signal);

/// Forgets a recorded signal.
void clear_interrupt();

/// While it lives, the signals `catch_interrupts` catches wait, and a
/// signal recorded before is set aside: an undo that must write (an mbox
/// put back in place) finishes. Afterwards the signal set aside is
/// recorded again, and any that waited arrives.
struct interrupts_held {
  interrupts_held();
  ~interrupts_held();
  interrupts_held(const interrupts_held&) = delete;
  interrupts_held& operator=(const interrupts_held&) = delete;

 private:
  int set_aside_;
  sigset_t old_mask_;
};

/// Ends the process as `signal` would have ended it: the default action is
/// restored and the signal raised again.
[[noreturn]] void end_by_signal(int signal);

#endif  // MIMEFIX_PLATFORM_INTERRUPT_H_
