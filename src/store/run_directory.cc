#include "store/run_directory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Splits `path` into its directory, "." when it has none, and the name in
// it. A path that ends in "/" names the directory itself.
int split_path(const char* path, char (&dir)[PATH_SIZE], const char*& name) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::snprintf(dir, sizeof dir, ".");
    name = path;
  } else {
    const int length = slash == path ? 1 : static_cast<int>(slash - path);
    if (std::snprintf(dir, sizeof dir, "%.*s", length, path) >= static_cast<int>(sizeof dir)) return ENAMETOOLONG;
    name = slash[1] == '\0' ? "." : slash + 1;
  }
  return 0;
}

// Flushes the names in `dir`. A directory we may write but not read cannot
// be flushed by itself: then the whole file system is, through `fallback`,
// a file on it.
int sync_directory(file_system& fs, const run_directory& dir, int fallback) {
  if (!dir.readable) return fs.sync_file_system(fallback);
  const int error = fs.sync(dir.fd);
  // Some file systems cannot flush a directory at all; their names are as
  // stable as they get.
  if (error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS) return 0;
  return error;
}
