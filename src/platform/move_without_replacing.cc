#include "platform/move_without_replacing.h"

#include <cerrno>

int move_without_replacing(file_system& fs, int dir, const char* from, const char* to) {
  int error = fs.rename_noreplace(dir, from, dir, to);
  if (error != EINVAL && error != ENOSYS) return error;
  if ((error = fs.link(dir, from, dir, to)) == 0) {
    if ((error = fs.remove(dir, from)) == 0) return 0;
    fs.remove(dir, to);
    return error;
  }
  if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS) return error;
  // This gives up one thing: a process that deletes our claim and puts a
  // file there in the moment between would lose that file.
  int claim = -1;
  if ((error = fs.create(dir, to, claim)) != 0) return error;
  fs.close(claim);
  if ((error = fs.rename(dir, from, dir, to)) != 0) fs.remove(dir, to);
  return error;
}
