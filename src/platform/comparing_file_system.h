// Layer 1, platform: a file system that writes nothing, but compares what
// would be written with what a file already holds.
#ifndef MIMEFIX_PLATFORM_COMPARING_FILE_SYSTEM_H_
#define MIMEFIX_PLATFORM_COMPARING_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>

#include "platform/file_system.h"
#include "platform/passing_file_system.h"

/// Passes every call on to another file system but those of one open file,
/// the original: a write to it changes nothing and is compared with the
/// bytes the original holds where the write would go, from its start on.
/// Once a write differs, or a call fails, every later read and write of the
/// original fails (ECANCELED), so that a pass over it ends early. Closing
/// the original is left to whoever opened it.
struct comparing_file_system : passing_file_system {
  explicit comparing_file_system(file_system& inner) : passing_file_system(inner) {}

  /// Compares the writes to `fd` from now on with its bytes, from offset
  /// `from` on.
  void compare(int fd, std::int64_t from = 0);
  /// Whether a write differed from the original, or went past its end.
  bool differs() const { return differs_; }
  /// The error of a read of the original that failed, or 0.
  int failure() const { return failure_; }
  /// How many bytes were written to the original, all equal to its own.
  std::int64_t compared() const { return compared_; }

  int read(int fd, char* buffer, std::size_t size, std::size_t& got) override;
  int write(int fd, const char* data, std::size_t size, std::size_t& written) override;
  void start_writeback(int fd, std::int64_t offset, std::int64_t length) override;
  int close(int fd) override;

 private:
  // Whether the original holds `data` at `compared_`; notes a failure.
  bool holds(const char* data, std::size_t size);
  bool stopped() const { return differs_ || failure_ != 0; }

  int original_ = -1;
  bool differs_ = false;
  int failure_ = 0;
  std::int64_t compared_ = 0;
  std::int64_t from_ = 0;
};

#endif  // MIMEFIX_PLATFORM_COMPARING_FILE_SYSTEM_H_
