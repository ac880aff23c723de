// Layer 1, platform: a helper of the POSIX calls, private to this folder.
#ifndef MIMEFIX_PLATFORM_RETRIED_H_
#define MIMEFIX_PLATFORM_RETRIED_H_

#include <cerrno>

/// Calls `call` again while a signal breaks it off, and returns its result.
/// Interrupts are caught without restarting calls, and on FUSE or NFS even a
/// rename or an unlink can be broken off: the undo of an interrupted run
/// must still happen.
template <typename F>
inline int retried(F call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

#endif  // MIMEFIX_PLATFORM_RETRIED_H_
