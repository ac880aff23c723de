// A file system that passes every call on to another, for test doubles that
// watch some calls and leave the rest alone.
#ifndef MIMEFIX_TESTS_FORWARDING_FILE_SYSTEM_H_
#define MIMEFIX_TESTS_FORWARDING_FILE_SYSTEM_H_

#include "driver/file_system.h"

/// Every call goes to `inner` unchanged; derive from it and override only
/// the calls to watch. A call added to `file_system` needs one line here.
struct forwarding_file_system : file_system {
  explicit forwarding_file_system(file_system& inner) : inner_(inner) {}

  int stat(const char* path, file_status& status) override { return inner_.stat(path, status); }
  int status_of(int fd, file_status& status) override { return inner_.status_of(fd, status); }
  int rename_noreplace(const char* from, const char* to) override { return inner_.rename_noreplace(from, to); }
  int open_for_reading(const char* path, int& fd) override { return inner_.open_for_reading(path, fd); }
  int create(const char* path, int& fd) override { return inner_.create(path, fd); }
  int create_temporary(const char* dir, int& fd) override { return inner_.create_temporary(dir, fd); }
  int change_owner(int fd, unsigned owner, unsigned group) override { return inner_.change_owner(fd, owner, group); }
  int change_mode(int fd, unsigned mode) override { return inner_.change_mode(fd, mode); }
  int copy_access_control(int from, int to, unsigned new_group) override {
    return inner_.copy_access_control(from, to, new_group);
  }
  int copy_attributes(int from, int to) override { return inner_.copy_attributes(from, to); }
  int read(int fd, char* buffer, std::size_t size, std::size_t& got) override {
    return inner_.read(fd, buffer, size, got);
  }
  int write(int fd, const char* data, std::size_t size, std::size_t& written) override {
    return inner_.write(fd, data, size, written);
  }
  int seek(int fd, std::int64_t offset) override { return inner_.seek(fd, offset); }
  int position(int fd, std::int64_t& offset) override { return inner_.position(fd, offset); }
  int sync(int fd) override { return inner_.sync(fd); }
  void start_writeback(int fd, std::int64_t offset, std::int64_t length) override {
    inner_.start_writeback(fd, offset, length);
  }
  int open_directory(const char* path, int& fd) override { return inner_.open_directory(path, fd); }
  int sync_file_system(int fd) override { return inner_.sync_file_system(fd); }
  int close(int fd) override { return inner_.close(fd); }
  int remove(const char* path) override { return inner_.remove(path); }
  bool is_terminal(int fd) override { return inner_.is_terminal(fd); }
  int ensure_open(int fd, bool& was_closed) override { return inner_.ensure_open(fd, was_closed); }

 protected:
  file_system& inner_;
};

#endif  // MIMEFIX_TESTS_FORWARDING_FILE_SYSTEM_H_
