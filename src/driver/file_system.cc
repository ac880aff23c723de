#include "driver/file_system.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The directory part of `path`, "." when it has none.
void directory_of(const char* path, char* dir, std::size_t size) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::snprintf(dir, size, ".");
  } else if (slash == path) {
    std::snprintf(dir, size, "/");
  } else {
    std::snprintf(dir, size, "%.*s", static_cast<int>(slash - path), path);
  }
}

}  // namespace

int posix_file_system::stat(const char* path, file_status& status) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return errno;
  if (S_ISREG(st.st_mode)) {
    status.kind = file_status::REGULAR;
  } else if (S_ISDIR(st.st_mode)) {
    status.kind = file_status::DIRECTORY;
  } else {
    status.kind = file_status::OTHER;
  }
  status.mode = st.st_mode & 07777;
  status.owner = st.st_uid;
  status.group = st.st_gid;
  return 0;
}

int posix_file_system::rename_noreplace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // The file system cannot rename without replacing: a hard link under the
  // new name is just as atomic about an existing target.
  if (::link(from, to) != 0) return errno;
  if (::unlink(from) != 0) {
    const int error = errno;
    ::unlink(to);
    return error;
  }
  return 0;
}

int posix_file_system::open_for_reading(const char* path, int& fd) {
  fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? errno : 0;
}

int posix_file_system::create(const char* path, int& fd) {
  fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  return fd < 0 ? errno : 0;
}

int posix_file_system::create_temporary(const char* dir, int& fd) {
#ifdef O_TMPFILE
  fd = ::open(dir, O_RDWR | O_TMPFILE | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return 0;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
#endif
  char name[4096];
  if (std::snprintf(name, sizeof name, "%s/mimefix.XXXXXX", dir) >= static_cast<int>(sizeof name)) {
    return ENAMETOOLONG;
  }
  fd = ::mkostemp(name, O_CLOEXEC);
  if (fd < 0) return errno;
  ::unlink(name);
  return 0;
}

int posix_file_system::copy_permissions(int fd, const file_status& status) {
  // Ownership is kept where the system lets us (as root, or a group we are
  // in); a change of owner may clear set-id bits, so it comes first.
  if (::fchown(fd, status.owner, status.group) != 0) {
    (void)::fchown(fd, static_cast<uid_t>(-1), status.group);
  }
  return ::fchmod(fd, status.mode) == 0 ? 0 : errno;
}

int posix_file_system::read(int fd, char* buffer, std::size_t size, std::size_t& got) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    got = 0;
    return errno;
  }
  got = static_cast<std::size_t>(n);
  return 0;
}

int posix_file_system::write(int fd, const char* data, std::size_t size, std::size_t& written) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    written = 0;
    return errno;
  }
  written = static_cast<std::size_t>(n);
  return 0;
}

int posix_file_system::seek(int fd, std::int64_t offset) {
  return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
}

int posix_file_system::position(int fd, std::int64_t& offset) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return errno;
  offset = at;
  return 0;
}

int posix_file_system::sync(int fd) {
  return ::fsync(fd) == 0 ? 0 : errno;
}

void posix_file_system::start_writeback(int fd, std::int64_t offset, std::int64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)offset, (void)length;
#endif
}

int posix_file_system::sync_directory(const char* path) {
  char dir[4096];
  directory_of(path, dir, sizeof dir);
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

int posix_file_system::close(int fd) {
  // After EINTR the descriptor is gone on Linux; closing again could close
  // someone else's.
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

int posix_file_system::remove(const char* path) {
  return ::unlink(path) == 0 ? 0 : errno;
}

bool posix_file_system::is_terminal(int fd) {
  return ::isatty(fd) == 1;
}

int write_all(file_system& fs, int fd, const char* data, std::size_t length) {
  for (std::size_t done = 0; done < length;) {
    std::size_t written = 0;
    if (const int error = fs.write(fd, data + done, length - done, written)) return error;
    if (written == 0) return EIO;
    done += written;
  }
  return 0;
}

const char* describe_error(int error) {
  if (error == ERROR_NOT_REGULAR_FILE) return "Not a regular file";
  return std::strerror(error);
}
