// Layer 1, platform: the file system interface on POSIX.
#ifndef MIMEFIX_PLATFORM_POSIX_FILE_SYSTEM_H_
#define MIMEFIX_PLATFORM_POSIX_FILE_SYSTEM_H_

#include "platform/file_system.h"

/// The real thing, on POSIX.
struct posix_file_system : file_system {
#define MIMEFIX_DECLARE_CALL(name, parameters, arguments) int name parameters override;
  // A call added to this list also needs a definition here, returning 0 or an errno value.
  FILE_SYSTEM_CALLS(MIMEFIX_DECLARE_CALL)
#undef MIMEFIX_DECLARE_CALL
  void start_writeback(int fd, std::int64_t offset, std::int64_t length) override;
  void drop_cached(int fd, std::int64_t offset, std::int64_t length) override;
  bool is_terminal(int fd) override;
  void unlock_file(int fd) override;
  // May return early: a signal cuts the wait short.
  void pause(int milliseconds) override;
  long process_id() override;
  file_time current_time() override;
  // Probes with signal 0: EPERM still means running, and a pid of 0 or less, which kill would not
  // take as one process, gives false.
  bool process_running(long pid) override;
};

#endif  // MIMEFIX_PLATFORM_POSIX_FILE_SYSTEM_H_
