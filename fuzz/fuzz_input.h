// What the fuzz targets share: a file holding the input, and a file
// system that reads and writes short.
#ifndef MIMEFIX_FUZZ_FUZZ_INPUT_H_
#define MIMEFIX_FUZZ_FUZZ_INPUT_H_

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/posix_file_system.h"

/// Stops the run with a message; libFuzzer keeps the input.
[[noreturn]] inline void fuzz_failure(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

/// An unnamed file in memory holding `content`, at its first byte.
inline int memory_file(std::string_view content) {
  const int fd = ::memfd_create("mimefix-fuzz", MFD_CLOEXEC);
  if (fd < 0) fuzz_failure("memfd_create failed");
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) fuzz_failure("write to memfd failed");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

/// The whole content of `fd`.
inline std::string file_content(int fd) {
  std::string content;
  char buffer[4096];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(fd, buffer, sizeof buffer, at)) > 0; at += n) {
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

/// The real file system with reads and writes of at most `limit` bytes.
struct short_file_system : posix_file_system {
  explicit short_file_system(std::size_t max) : limit(max == 0 ? SIZE_MAX : max) {}
  int read(int fd, char* buffer, std::size_t size, std::size_t& got) override {
    return posix_file_system::read(fd, buffer, std::min(size, limit), got);
  }
  int write(int fd, const char* data, std::size_t size, std::size_t& written) override {
    return posix_file_system::write(fd, data, std::min(size, limit), written);
  }
  std::size_t limit;
};

#endif  // MIMEFIX_FUZZ_FUZZ_INPUT_H_
