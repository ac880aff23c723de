// Layer 4, store: the undo of a run: the original back under its own name.
#ifndef MIMEFIX_STORE_PUT_BACK_H_
#define MIMEFIX_STORE_PUT_BACK_H_

#include <cstdio>

#include "platform/file_system.h"

/// Where a run stands: the message's name and its backup's, each in the
/// directory the run resolved for it.
struct run_names {
  const char* path;
  const char* backup;
  int dir;
  const char* name;
  int backup_dir;
  const char* backup_name;
};

/// Moves `backup_name` in `backup_dir` back to `name` in `dir` when it still
/// is `original`: a file put at the backup name since is not the message and
/// stays where it is. Returns 0 or the error for the backup path.
int restore(file_system& fs, int backup_dir, const char* backup_name, int dir, const char* name,
            const file_status& original);

/// Removes `name` in `dir` when it is still the new file `repaired`, so
/// that nothing put there since is lost.
void remove_new_file(file_system& fs, int dir, const char* name, const file_status& repaired);

/// Moves the backup, still `original`, back under the message's name; the
/// error line for the backup path if that fails.
void move_back(file_system& fs, const run_names& run, const file_status& original, std::FILE* errors);

/// Undoes a run that failed or was interrupted after creating the new file:
/// the partial file goes, the original comes back under its own name. The
/// error lines come after, so that a standard error nobody reads cannot stop
/// the undo; an interrupt has none of its own.
int put_back(file_system& fs, const run_names& run, const file_status& original, const file_status& repaired,
             int error, std::FILE* errors);

/// Ends a run that could not open its backup (status 2): the message goes
/// back under its own name when what lies at the backup name is still the
/// file that was moved, and stays where it is otherwise.
int not_opened(file_system& fs, const run_names& run, const file_status& moved, int error, std::FILE* errors);

#endif  // MIMEFIX_STORE_PUT_BACK_H_
