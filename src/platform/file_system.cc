/*
 * Repeats short writes, each from where the last one stopped; after an error, bytes already
 * written stay written.
 */
#include "platform/file_system.h"

#include <cerrno>

int write_all(file_system& fs, int fd, const char* data, std::size_t length) {
  for (std::size_t done = 0; done < length;) {
    std::size_t written = 0;
    if (const int error = fs.write(fd, data + done, length - done, written)) return error;
    if (written == 0) return EIO;
    done += written;
  }
  return 0;
}

