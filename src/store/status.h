// Layer 4, store: the outcome of a run, as the process exit status.
#ifndef MIMEFIX_STORE_STATUS_H_
#define MIMEFIX_STORE_STATUS_H_

#include <algorithm>

/// Exit statuses of a run.
enum exit_status {
  STATUS_OK = 0,
  STATUS_NOT_MOVED = 1,      ///< the message could not be moved to its backup
  STATUS_NOT_A_MESSAGE = 1,  ///< the file, or the input, holds no mail message;
                             ///< nothing was moved or written
  STATUS_NOT_OPENED = 2,     ///< the backup could not be opened for reading;
                             ///< the original is put back if it is still there
  STATUS_NOT_CREATED = 3,    ///< the new message file could not be created;
                             ///< the original is put back
  STATUS_NOT_WRITTEN = 4,    ///< reading or writing failed; the original is put back
  STATUS_USAGE = 64,         ///< no message file was named
  STATUS_INTERRUPTED = -1,   ///< a signal stopped the run, which was undone;
                             ///< the process is to end by that signal
};

/// The status of two outcomes taken together: an interrupt ends the run
/// whatever else happened.
inline int worse(int a, int b) {
  if (a == STATUS_INTERRUPTED || b == STATUS_INTERRUPTED) return STATUS_INTERRUPTED;
  return std::max(a, b);
}

#endif  // MIMEFIX_STORE_STATUS_H_
