/*
 * Checks writes to one descriptor against that file's own bytes at a running offset, and latches
 * the first mismatch or failed read until compare starts a new pass.
 */
#include "platform/comparing_file_system.h"

#include <cerrno>
#include <cstring>

void comparing_file_system::compare(int fd, std::int64_t from) {
  original_ = fd;
  from_ = from;
  differs_ = false;
  failure_ = 0;
  compared_ = 0;
}

int comparing_file_system::read(int fd, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  if (fd == original_ && stopped()) return ECANCELED;
  const int error = inner_.read(fd, buffer, size, got);
  if (fd == original_ && error != 0) failure_ = error;
  return error;
}

int comparing_file_system::write(int fd, const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  if (fd != original_) return inner_.write(fd, data, size, written);
  if (stopped() || !holds(data, size)) return ECANCELED;
  written = size;
  return 0;
}

void comparing_file_system::start_writeback(int fd, std::int64_t offset, std::int64_t length) {
  if (fd != original_) inner_.start_writeback(fd, offset, length);
}

int comparing_file_system::close(int fd) { return fd == original_ ? 0 : inner_.close(fd); }

bool comparing_file_system::holds(const char* data, std::size_t size) {
  // Small pieces on the stack: the original is in the page cache, just read.
  char piece[16 * 1024];
  while (size > 0) {
    std::size_t got = 0;
    // Reading by offset leaves the descriptor's position alone, so reads of the original between
    // writes carry on where they were. A 20000-byte write takes 16384 bytes and then 3616, or more
    // rounds when a read falls short.
    const int error = inner_.read_at(original_, from_ + compared_, piece, size < sizeof piece ? size : sizeof piece, got);
    if (error != 0) {
      failure_ = error;
      return false;
    }
    // Zero bytes means the original ended first, so a write past its end counts as a difference.
    if (got == 0 || std::memcmp(piece, data, got) != 0) {
      differs_ = true;
      return false;
    }
    data += got;
    size -= got;
    compared_ += static_cast<std::int64_t>(got);
  }
  return true;
}
