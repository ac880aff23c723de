// Layer 1, platform: the base of file systems that pass calls on to another.
#ifndef MIMEFIX_PLATFORM_PASSING_FILE_SYSTEM_H_
#define MIMEFIX_PLATFORM_PASSING_FILE_SYSTEM_H_

#include <cstdint>

#include "platform/file_system.h"

/// Passes every call on to `inner` as it is: the base of file systems that
/// change a few calls of another.
struct passing_file_system : file_system {
  explicit passing_file_system(file_system& inner) : inner_(inner) {}

#define MIMEFIX_PASS_ON(name, parameters, arguments) \
  int name parameters override { return inner_.name arguments; }
  FILE_SYSTEM_CALLS(MIMEFIX_PASS_ON)
#undef MIMEFIX_PASS_ON
  void start_writeback(int fd, std::int64_t offset, std::int64_t length) override {
    inner_.start_writeback(fd, offset, length);
  }
  void drop_cached(int fd, std::int64_t offset, std::int64_t length) override {
    inner_.drop_cached(fd, offset, length);
  }
  bool is_terminal(int fd) override { return inner_.is_terminal(fd); }
  void unlock_file(int fd) override { inner_.unlock_file(fd); }
  void pause(int milliseconds) override { inner_.pause(milliseconds); }
  long process_id() override { return inner_.process_id(); }
  file_time current_time() override { return inner_.current_time(); }
  bool process_running(long pid) override { return inner_.process_running(pid); }

 protected:
  file_system& inner_;
};

#endif  // MIMEFIX_PLATFORM_PASSING_FILE_SYSTEM_H_
