// Layer 4, store: the directory a run resolves once and works in.
#ifndef MIMEFIX_STORE_RUN_DIRECTORY_H_
#define MIMEFIX_STORE_RUN_DIRECTORY_H_

#include <cstddef>

#include "platform/file_system.h"

/// Size of the buffers for the directory part of a path.
constexpr std::size_t PATH_SIZE = 4096;

/// The directory a run works in, opened once; closed with the run unless
/// it was handed over to a batch.
struct run_directory {
  explicit run_directory(file_system& fs) : fs_(fs) {}
  ~run_directory() {
    if (fd >= 0) fs_.close(fd);
  }
  run_directory(const run_directory&) = delete;
  run_directory& operator=(const run_directory&) = delete;

  int open(const char* path) { return fs_.open_directory(path, fd, readable); }
  /// Hands the descriptor over to whoever keeps it open from now on.
  int release() {
    const int released = fd;
    fd = -1;
    return released;
  }

  int fd = -1;
  bool readable = false;

 private:
  file_system& fs_;
};

/// Splits `path` into its directory, "." when it has none, and the name in
/// it. A path that ends in "/" names the directory itself.
int split_path(const char* path, char (&dir)[PATH_SIZE], const char*& name);

/// Flushes the names in `dir`. A directory we may write but not read cannot
/// be flushed by itself: then the whole file system is, through `fallback`,
/// a file on it.
int sync_directory(file_system& fs, const run_directory& dir, int fallback);

#endif  // MIMEFIX_STORE_RUN_DIRECTORY_H_
