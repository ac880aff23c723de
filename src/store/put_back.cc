/*
 * Settles what becomes of an original kept under a backup name: it is removed, or moved back to
 * its own name. Each step first compares a fresh stat with an earlier status, so a different file
 * found at a name stays. `remove_backup` falls back on `undo`, which ends in `restore`.
 */
#include "store/put_back.h"

#include <cerrno>

#include "platform/move_without_replacing.h"
#include "store/error_line.h"
#include "store/status.h"

void report(std::FILE* errors, const run_names& run, const run_errors& said) {
  if (said.path != 0) report_error(errors, run.path, said.path);
  if (said.backup != 0) report_error(errors, run.backup, said.backup);
}

int restore(file_system& fs, const run_names& run, const file_status& original) {
  file_status there;
  int error = fs.stat(run.dir, run.backup_name, there);
  if (error == 0 && !there.same_file(original)) error = ERROR_FILE_REPLACED;
  if (error == 0) error = move_without_replacing(fs, run.dir, run.backup_name, run.name);
  return error;
}

int undo(file_system& fs, const run_names& run, const file_status& original, const file_status& repaired) {
  // Only the new file goes: whatever was put at the name since stays.
  const char* repaired_name = run.repaired_name != nullptr ? run.repaired_name : run.name;
  file_status there;
  if (fs.stat(run.dir, repaired_name, there) == 0 && there.same_file(repaired)) {
    // Must precede the restore: without a `repaired_name` the new file occupies `run.name`, which
    // the backup needs free.
    if (const int error = fs.remove(run.dir, repaired_name)) return error;
  }
  return restore(fs, run, original);
}

int remove_backup(file_system& fs, const run_names& run, const file_status& original, const file_status& repaired,
                  run_errors& said) {
  file_status there;
  const int error = fs.stat(run.dir, run.backup_name, there);
  if (error != 0) {
    // Gone already: nothing is left to remove.
    if (error != ENOENT) said.backup = error;
    return STATUS_OK;
  }
  if (!there.same_file(original)) return STATUS_OK;
  if (!there.same_unchanged_file(original)) {
    // Same file, but changed since `original` was taken, so the repair may lack the change and the
    // original goes back. When `undo` returns 0, `report` writes only the path's line.
    said = {ERROR_FILE_CHANGED, undo(fs, run, original, repaired)};
    return STATUS_NOT_WRITTEN;
  }
  said.backup = fs.remove(run.dir, run.backup_name);
  return STATUS_OK;
}
