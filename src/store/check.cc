#include "store/check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store/backup_name.h"
#include "store/error_line.h"
#include "store/look_before_move.h"
#include "store/run_directory.h"
#include "store/status.h"

namespace {

// The lines a run writes when it cannot take the backup name: the backup
// path first, then the message's.
int backup_refused(std::FILE* errors, const char* path, int error) {
  report_backup_error(errors, path, error);
  report_error(errors, path, error);
  return STATUS_NOT_MOVED;
}

// What the move to the backup name would meet: a name taken is the
// failure of a run's no-replace rename.
int backup_name_free(file_system& fs, int dir, const char (&backup)[BACKUP_PATH_SIZE]) {
  const char* slash = std::strrchr(backup, '/');
  file_status there;
  const int error = fs.stat(dir, slash == nullptr ? backup : slash + 1, there);
  if (error == 0) return EEXIST;
  return error == ENOENT ? 0 : error;
}

// One line of the listing, written at once, so that the lines of looks run
// side by side (xargs -P) do not mix.
int list(file_system& fs, int listing, const char* path) {
  char line[PATH_SIZE + 1];
  const std::size_t length = std::strlen(path);
  if (length >= PATH_SIZE) {
    const int error = write_all(fs, listing, path, length);
    return error != 0 ? error : write_all(fs, listing, "\n", 1);
  }
  std::snprintf(line, sizeof line, "%s\n", path);
  return write_all(fs, listing, line, length + 1);
}

// The look at one file, as a run takes it up to the move. Returns the
// status the run would have, or STATUS_OK with `changes` set where it
// would go on to move and repair the file.
int look_at(const char* path, file_system& fs, look_before_move& look, std::FILE* errors, bool& changes) {
  changes = false;
  char backup[BACKUP_PATH_SIZE];
  if (!make_backup_name(path, backup)) return backup_refused(errors, path, ENAMETOOLONG);
  char dir_path[PATH_SIZE];
  const char* name = nullptr;
  run_directory dir(fs);
  file_status status;
  int error = look.has_buffers() ? 0 : ENOMEM;
  if (error == 0) error = split_path(path, dir_path, name);
  if (error == 0) error = dir.open(dir_path);
  if (error == 0) error = fs.stat(dir.fd, name, status);
  if (error == 0 && status.kind == file_status::DIRECTORY) error = EISDIR;
  if (error == 0 && status.kind != file_status::REGULAR) error = ERROR_NOT_REGULAR_FILE;
  if (error != 0) {
    report_error(errors, path, error);
    return STATUS_NOT_MOVED;
  }
  // A run leaves an empty file alone before any look.
  if (status.size == 0) return STATUS_OK;
  const look_result looked = look.decide(dir.fd, name, status);
  if (!looked.repair) {
    if (looked.error != 0) report_error(errors, path, looked.error);
    return looked.status;
  }
  if ((error = backup_name_free(fs, dir.fd, backup)) != 0) return backup_refused(errors, path, error);
  changes = true;
  return STATUS_OK;
}

}  // namespace

int check_message_files(int count, char** paths, file_system& fs, int listing, const char* listing_name,
                        std::FILE* errors) {
  look_before_move look(fs);
  int worst = STATUS_OK;
  for (int i = 0; i < count; ++i) {
    bool changes = false;
    worst = worse(worst, look_at(paths[i], fs, look, errors, changes));
    if (!changes) continue;
    if (const int error = list(fs, listing, paths[i])) {
      report_error(errors, listing_name, error);
      return worse(worst, STATUS_NOT_WRITTEN);
    }
  }
  return worst;
}
