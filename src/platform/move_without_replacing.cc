#include "platform/move_without_replacing.h"

#include <cerrno>

namespace {

// Makes the names of `dir`, `name` among them, durable: by a flush of the
// directory, or where it is open for lookups only, of its whole file system
// through the file at `name`.
int sync_names(file_system& fs, int dir, const char* name) {
  int error = fs.sync(dir);
  if (error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS) return 0;
  if (error != EBADF) return error;
  int fd = -1;
  if ((error = fs.open_for_reading(dir, name, fd)) != 0) return error;
  error = fs.sync_file_system(fd);
  fs.close(fd);
  return error;
}

}  // namespace

int move_without_replacing(file_system& fs, int from_dir, const char* from, int to_dir, const char* to) {
  int error = fs.rename_noreplace(from_dir, from, to_dir, to);
  if (error != EINVAL && error != ENOSYS) return error;
  if ((error = fs.link(from_dir, from, to_dir, to)) == 0) {
    // Two directories keep no common order of their changes: the new name
    // must be on disk before the old one may go. Once interrupted, the
    // flush gives up and the move goes on without it, as an undo must.
    if (from_dir != to_dir) error = sync_names(fs, to_dir, to);
    if (error == EINTR) error = 0;
    if (error == 0 && (error = fs.remove(from_dir, from)) == 0) return 0;
    fs.remove(to_dir, to);
    return error;
  }
  if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS) return error;
  // This gives up one thing: a process that deletes our claim and puts a
  // file there in the moment between would lose that file.
  int claim = -1;
  if ((error = fs.create(to_dir, to, claim)) != 0) return error;
  fs.close(claim);
  if ((error = fs.rename(from_dir, from, to_dir, to)) != 0) fs.remove(to_dir, to);
  return error;
}

