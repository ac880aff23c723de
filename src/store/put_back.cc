#include "store/put_back.h"

#include <cerrno>

#include "platform/interrupt.h"
#include "platform/move_without_replacing.h"
#include "store/error_line.h"
#include "store/status.h"

// Moves `backup_name` in `backup_dir` back to `name` in `dir` when it still
// is `original`: a file put at the backup name since is not the message and
// stays where it is. Returns 0 or the error for the backup path.
int restore(file_system& fs, int backup_dir, const char* backup_name, int dir, const char* name,
            const file_status& original) {
  file_status there;
  int error = fs.stat(backup_dir, backup_name, there);
  if (error == 0 && !there.same_file(original)) error = ERROR_FILE_REPLACED;
  if (error == 0) error = move_without_replacing(fs, backup_dir, backup_name, dir, name);
  return error;
}

// Removes `name` in `dir` when it is still the new file `repaired`, so
// that nothing put there since is lost.
void remove_new_file(file_system& fs, int dir, const char* name, const file_status& repaired) {
  file_status there;
  if (fs.stat(dir, name, there) == 0 && there.same_file(repaired)) fs.remove(dir, name);
}

// Moves the backup, still `original`, back under the message's name; the
// error line for the backup path if that fails.
void move_back(file_system& fs, const run_names& run, const file_status& original, std::FILE* errors) {
  if (const int error = restore(fs, run.backup_dir, run.backup_name, run.dir, run.name, original)) {
    report_error(errors, run.backup, error);
  }
}

// Undoes a run that failed or was interrupted after creating the new file:
// the partial file goes, the original comes back under its own name. The
// error lines come after, so that a standard error nobody reads cannot stop
// the undo; an interrupt has none of its own.
int put_back(file_system& fs, const run_names& run, const file_status& original, const file_status& repaired,
             int error, std::FILE* errors) {
  remove_new_file(fs, run.dir, run.name, repaired);
  const int restore_error = restore(fs, run.backup_dir, run.backup_name, run.dir, run.name, original);
  const bool interrupted = interrupt_signal() != 0;
  // A failure that came before the signal is still reported.
  if (!interrupted || (error != 0 && error != EINTR)) report_error(errors, run.path, error);
  if (restore_error != 0) report_error(errors, run.backup, restore_error);
  return interrupted ? STATUS_INTERRUPTED : STATUS_NOT_WRITTEN;
}

// Ends a run that could not open its backup (status 2): the message goes
// back under its own name when what lies at the backup name is still the
// file that was moved, and stays where it is otherwise.
int not_opened(file_system& fs, const run_names& run, const file_status& moved, int error, std::FILE* errors) {
  file_status there;
  const bool ours = fs.stat(run.backup_dir, run.backup_name, there) == 0 && there.same_file(moved);
  if (interrupt_signal() != 0) {
    if (ours) move_back(fs, run, moved, errors);
    return STATUS_INTERRUPTED;
  }
  report_error(errors, run.backup, error);
  if (ours) move_back(fs, run, moved, errors);
  return STATUS_NOT_OPENED;
}
