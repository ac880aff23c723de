#include "store/repair_batch.h"

// Whether a file in `dir` may wait in a batch: its directory can be flushed
// with its whole file system, which makes all of it durable at once.
bool can_wait(file_system& fs, const run_directory& dir, const run_directory& backup_dir, file_status& dir_status,
              file_status& backup_dir_status) {
  bool whole = false;
  return dir.readable && backup_dir.readable && fs.flushes_as_one(dir.fd, whole) == 0 && whole &&
         fs.status_of(dir.fd, dir_status) == 0 && fs.status_of(backup_dir.fd, backup_dir_status) == 0;
}
