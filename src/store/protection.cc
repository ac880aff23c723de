#include "store/protection.h"

#include <cerrno>

int copy_protection(file_system& fs, int from, int to, const file_status& original) {
  // Owner and group come first, as a change of owner clears set-id bits;
  // the mode next, as it rewrites an ACL's mask; the ACL after it. What
  // the file shows counts: a file system with one owner for every file
  // (FAT) refuses the change and shows the original's owner all the same.
  (void)fs.change_owner(to, original.owner, original.group);
  file_status now;
  int error = fs.status_of(to, now);
  if (error != 0) return error;
  if (now.owner != original.owner || now.group != original.group) return EPERM;
  if ((error = fs.change_mode(to, original.mode)) != 0) {
    // A file system without permission bits (FAT) shows every file with
    // the same mode: what the file has is what counts. Any other failure
    // is one.
    const bool no_modes = error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
    if (!no_modes || fs.status_of(to, now) != 0 || (now.mode & ~original.mode) != 0) return error;
  }
  if ((error = fs.copy_access_control(from, to)) != 0) return error;
  // Other attributes are kept where the system allows, as owner and group.
  return fs.copy_attributes(from, to);
}

int copy_times(file_system& fs, int to, const file_status& original) {
  const int error = fs.set_times(to, original.accessed, original.modified);
  // A file system that keeps no such times, or will not set them, has the
  // message all the same.
  if (error == EPERM || error == EACCES || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL) return 0;
  return error;
}
