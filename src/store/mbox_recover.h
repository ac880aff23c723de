// Layer 4, store: an mbox put right after a run that stopped half way, from
// the backup it left.
#ifndef MIMEFIX_STORE_MBOX_RECOVER_H_
#define MIMEFIX_STORE_MBOX_RECOVER_H_

#include <cstdint>

#include "io/line_reader.h"
#include "io/line_writer.h"
#include "platform/file_system.h"
#include "store/run_directory.h"

/// What the first line of a backup says, when it is an mbox's (see
/// MBOX_BACKUP_TAG).
struct mbox_backup_line {
  std::int64_t first_change = 0;
  std::int64_t backed_up = 0;
  std::int64_t repaired = 0;
  bool marked = false;
  std::int64_t length = 0;  ///< of the line itself, its line feed included
};

/// Reads the first line of the open file `fd`; returns whether it is the
/// first line of an mbox's backup, and fills `line` if so.
bool read_mbox_backup_line(file_system& fs, int fd, mbox_backup_line& line);

/// What a recovery did.
enum class mbox_recovery {
  finished,  ///< the repair was under way, and is now complete
  original,  ///< the mbox had never been changed, and is as it was
  whole,     ///< the repair was already complete
};

/// Puts the mbox `name` in `dir` right from its backup `backup_name`,
/// under the same locks as a run (a dotlock that a run which is no longer
/// running left is taken over). A backup that is not whole was never used:
/// the mbox is as it was. A marked one, or one beside an mbox that has the
/// repair's length, is finished: the repair of its bytes is written where
/// they were, so that mail an agent delivered after the stop stays where it
/// is, behind it. Otherwise the mbox holds the original (with what was
/// delivered since). The backup is removed once the mbox is durable.
/// The backup is read once the locks are taken, as a run that held them
/// until then left it; one it removed meanwhile needs nothing (`whole`).
/// Returns 0 or the error, with `done` set on success.
int recover_mbox(const run_directory& dir, const char* name, const char* backup_name, file_system& fs,
                 line_reader& input, line_writer& output, mbox_recovery& done);

/// Removes the backup `backup_name` of the mbox `name` in `dir` that a run
/// stopped writing before the mbox was changed, under the mbox's locks as
/// `recover_mbox` takes them. One that a run went on writing while the
/// locks were its own, and which has its whole first line once they are
/// taken, is recovered as `recover_mbox` does. Returns 0 or the error.
int discard_mbox_backup(const run_directory& dir, const char* name, const char* backup_name, file_system& fs);

#endif  // MIMEFIX_STORE_MBOX_RECOVER_H_
