// Layer 4, store: the end of a run: its backup removed, or the original
// back under its own name.
#ifndef MIMEFIX_STORE_PUT_BACK_H_
#define MIMEFIX_STORE_PUT_BACK_H_

#include <cstdio>

#include "platform/file_system.h"

/// Where a run stands: the message's path and its backup's, and their
/// names in the one directory the run resolved for both.
struct run_names {
  const char* path;
  const char* backup;
  int dir;
  const char* name;
  const char* backup_name;
  /// Where the new file lies once it was renamed for its sizes (a Maildir
  /// message); null while it lies at `name`.
  const char* repaired_name = nullptr;
};

/// What the end of a run has to say, once every file is where it goes:
/// the error for the message's path and the one for the backup's (0: none).
struct run_errors {
  int path;
  int backup;
};

/// Writes the error lines of `said`: the message's path first.
void report(std::FILE* errors, const run_names& run, const run_errors& said);

/// Moves the backup back to the message's name when it still is
/// `original`: a file put at the backup name since is not the message and
/// stays where it is. Returns 0 or the error for the backup path.
int restore(file_system& fs, const run_names& run, const file_status& original);

/// Undoes a run that created the new file `repaired`: it goes, when it is
/// still at the message's name, and the original comes back. Returns 0 or
/// the error for the backup path; a new file that cannot be removed is
/// that error, as the original cannot come back over it.
int undo(file_system& fs, const run_names& run, const file_status& original, const file_status& repaired);

/// Ends a complete repair: the backup is removed while it is still the
/// `original` that was read, unchanged. A file put at the backup name
/// since stays where it is; a backup written to since holds bytes the
/// repair lacks and goes back under the message's name (status 4). Fills
/// in `said` and returns the status.
int remove_backup(file_system& fs, const run_names& run, const file_status& original, const file_status& repaired,
                  run_errors& said);

#endif  // MIMEFIX_STORE_PUT_BACK_H_
