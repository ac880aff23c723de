// Layer 4, store: an mbox repaired in its own inode, under the locks that
// delivery agents and mail readers take.
#ifndef MIMEFIX_STORE_MBOX_REWRITE_H_
#define MIMEFIX_STORE_MBOX_REWRITE_H_

#include <cstdint>
#include <cstdio>

#include "io/line_reader.h"
#include "io/line_writer.h"
#include "platform/file_system.h"
#include "store/look_before_move.h"
#include "store/run_directory.h"

/// What the first line of an mbox's backup begins with; the line goes on
/// with three numbers: where in the mbox the backed-up bytes began, how
/// many there were, and the length of their repair (0 until it is
/// measured, in as many digits as any length has); then a mark, 0 until
/// the mbox has durably taken the repair's length (and so may hold part of
/// it), 1 from then on. The bytes follow the line.
constexpr char MBOX_BACKUP_TAG[] = "mimefix mbox backup";

/// The mbox of a run and its names.
struct mbox_job {
  const char* path;         ///< as the user named it, for error lines
  const char* backup_path;  ///< the backup's, likewise
  const run_directory& dir;  ///< the directory that holds both
  const char* name;         ///< the mbox's name in it
  const char* backup_name;
  file_status looked_at;     ///< the mbox as the look found it
  std::int64_t first_change; ///< where the look found the first message to change
};

/// Repairs the mbox `job` names in place and returns the exit status,
/// writing the error lines of a failure to `errors`. Takes the mbox's locks
/// (mbox_lock.h); an mbox that stays locked is left as it is
/// (STATUS_NOT_MOVED, ERROR_LOCKED). Under the locks, looks again if the
/// mbox changed since `looked_at`; writes a durable backup of the mbox from
/// its first changed message on (a first line with MBOX_BACKUP_TAG, then
/// its bytes), sets the mbox's length to that of the repair, marks the
/// backup, rewrites the mbox from there, flushes it with its access and modification times as they
/// were, and removes the backup. A failure or an interrupt after the mbox
/// was changed writes the backed-up bytes back; only when that fails too
/// does the backup stay, named in a second line.
int rewrite_mbox(const mbox_job& job, file_system& fs, line_reader& input, line_writer& output,
                 look_before_move& look, std::FILE* errors);

#endif  // MIMEFIX_STORE_MBOX_REWRITE_H_
