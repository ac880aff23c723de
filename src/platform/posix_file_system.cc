#include "platform/posix_file_system.h"

#include <cerrno>
#include <cstddef>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <sys/xattr.h>
#include <unistd.h>

#if MIMEFIX_HAVE_ACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif
#if MIMEFIX_HAVE_ATTR
#include <attr/error_context.h>
#include <attr/libattr.h>
#endif

#include "platform/interrupt.h"
#include "platform/retried.h"

namespace {

void describe(const struct stat& st, file_status& status) {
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
  status.device = st.st_dev;
  status.inode = st.st_ino;
  status.size = st.st_size;
  status.accessed = {st.st_atim.tv_sec, st.st_atim.tv_nsec};
  status.modified = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  status.changed = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Waits until `fd`, which would block, is ready for `events`. A signal
// returns early, so that the caller sees whether it was an interrupt.
int wait_for(int fd, short events) {
  struct pollfd poll_fd {fd, events, 0};
  if (::poll(&poll_fd, 1, -1) < 0 && errno != EINTR) return errno;
  return (poll_fd.revents & POLLNVAL) != 0 ? EBADF : 0;
}

// One read or write of `fd` by `call`: retried when a signal breaks it off,
// waited for when the descriptor would block, given up once the run is
// interrupted. `moved` is what it moved.
template <typename F>
int transfer(int fd, short events, std::size_t& moved, F call) {
  moved = 0;
  for (;;) {
    if (interrupt_signal() != 0) return EINTR;
    const ssize_t n = call();
    if (n >= 0) {
      moved = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (const int error = wait_for(fd, events)) return error;
  }
}

}  // namespace

int posix_file_system::stat(int dir, const char* name, file_status& status) {
  struct stat st {};
  if (retried([&] { return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) return errno;
  describe(st, status);
  return 0;
}

int posix_file_system::status_of(int fd, file_status& status) {
  struct stat st {};
  if (retried([&] { return ::fstat(fd, &st); }) != 0) return errno;
  describe(st, status);
  return 0;
}

int posix_file_system::rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
#ifdef RENAME_NOREPLACE
  return retried([&] { return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE); }) == 0 ? 0 : errno;
#else
  (void)from_dir, (void)from, (void)to_dir, (void)to;
  return ENOSYS;
#endif
}

int posix_file_system::rename(int from_dir, const char* from, int to_dir, const char* to) {
  return retried([&] { return ::renameat(from_dir, from, to_dir, to); }) == 0 ? 0 : errno;
}

int posix_file_system::link(int from_dir, const char* from, int to_dir, const char* to) {
  return retried([&] { return ::linkat(from_dir, from, to_dir, to, 0); }) == 0 ? 0 : errno;
}

int posix_file_system::open_for_reading(int dir, const char* name, int& fd) {
  constexpr int FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#ifdef O_NOATIME
  // A message read and left as it is keeps its access time too; the system
  // allows that to the file's owner (and root) alone.
  fd = retried([&] { return ::openat(dir, name, FLAGS | O_NOATIME); });
  if (fd >= 0) return 0;
  if (errno != EPERM) return errno;
#endif
  fd = retried([&] { return ::openat(dir, name, FLAGS); });
  return fd < 0 ? errno : 0;
}

int posix_file_system::open_for_update(int dir, const char* name, int& fd) {
  fd = retried([&] { return ::openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  return fd < 0 ? errno : 0;
}

int posix_file_system::lock_file(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
  // A lock of the open file, not of the process: the reads of the same
  // file through other descriptors close them without dropping it. It
  // excludes the process locks that agents take all the same.
  return retried([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) == 0 ? 0 : errno;
#else
  return retried([&] { return ::fcntl(fd, F_SETLK, &lock); }) == 0 ? 0 : errno;
#endif
}

void posix_file_system::unlock_file(int fd) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
  (void)retried([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); });
#else
  (void)retried([&] { return ::fcntl(fd, F_SETLK, &lock); });
#endif
}

void posix_file_system::pause(int milliseconds) {
  if (interrupt_signal() != 0) return;
  struct timespec wait {milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  // A signal ends the wait early, and the caller sees whether it was an
  // interrupt.
  ::nanosleep(&wait, nullptr);
}

long posix_file_system::process_id() { return static_cast<long>(::getpid()); }

file_time posix_file_system::current_time() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return {now.tv_sec, now.tv_nsec};
}

bool posix_file_system::process_running(long pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

int posix_file_system::create(int dir, const char* name, int& fd) {
  fd = retried([&] { return ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
  if (fd < 0) return errno;
#if MIMEFIX_HAVE_ACL
  // An ACL taken from the directory is masked to nothing by the mode, but
  // the original's mode would unmask its entries before the original's ACL
  // replaces it. Without one there is nothing to remove.
  ::fremovexattr(fd, "system.posix_acl_access");
#endif
  return 0;
}

int posix_file_system::create_temporary(const char* path, int& fd) {
#ifdef O_TMPFILE
  fd = ::open(path, O_RDWR | O_TMPFILE | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return 0;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
#endif
  char name[4096];
  if (std::snprintf(name, sizeof name, "%s/mimefix.XXXXXX", path) >= static_cast<int>(sizeof name)) {
    return ENAMETOOLONG;
  }
  // A signal between creating and unlinking would leave the name behind.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &old);
  fd = ::mkostemp(name, O_CLOEXEC);
  const int error = fd < 0 ? errno : 0;
  if (fd >= 0) ::unlink(name);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  return error;
}

int posix_file_system::change_owner(int fd, unsigned owner, unsigned group) {
  return ::fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0 ? 0 : errno;
}

int posix_file_system::change_mode(int fd, unsigned mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int posix_file_system::copy_access_control(int from, int to) {
#if MIMEFIX_HAVE_ACL
  acl_t acl;
  do {
    acl = ::acl_get_fd(from);
  } while (acl == nullptr && errno == EINTR);
  if (acl == nullptr) return errno == ENOTSUP || errno == ENOSYS ? 0 : errno;
  // Set even when it says no more than the permission bits: the new file
  // may have taken a default ACL from its directory, which must not stay.
  int error = retried([&] { return ::acl_set_fd(to, acl); }) == 0 ? 0 : errno;
  // One that says no more than the bits, which are set, is no loss where
  // the file system has no ACLs or will not take one (FAT through FUSE).
  if ((error == ENOTSUP || error == ENOSYS || error == EPERM) && ::acl_equiv_mode(acl, nullptr) == 0) error = 0;
  ::acl_free(acl);
  return error;
#else
  (void)from, (void)to;
  return 0;
#endif
}

#if MIMEFIX_HAVE_ATTR
namespace {

// What attr_copy_fd reports through its callback, one attribute at a time.
struct attribute_errors {
  error_context context;  // first, so that the callback finds the rest
  int failure = 0;        // the first error that is no refusal
};

// The callback's type is libattr's; only errno matters, not the message.
extern "C" void note_attribute_error(error_context* context, const char* /*format*/, ...) {
  const int error = errno;
  auto* errors = reinterpret_cast<attribute_errors*>(context);
  // An attribute the system does not allow here is only missing, as an
  // owner that cannot be kept; any other error may lose what it allows.
  const bool refused = error == EPERM || error == ENOTSUP || error == EOPNOTSUPP;
  if (!refused && errors->failure == 0) errors->failure = error != 0 ? error : EIO;
}

}  // namespace
#endif

int posix_file_system::copy_attributes(int from, int to) {
#if MIMEFIX_HAVE_ATTR
  attribute_errors errors{{note_attribute_error, nullptr, nullptr}};
  // attr_copy_check_permissions leaves out the ACLs, which are copied above.
  (void)::attr_copy_fd(nullptr, from, nullptr, to, attr_copy_check_permissions, &errors.context);
  return errors.failure;
#else
  (void)from, (void)to;
  return 0;
#endif
}

int posix_file_system::set_times(int fd, const file_time& accessed, const file_time& modified) {
  const struct timespec times[2] = {{static_cast<time_t>(accessed.seconds), accessed.nanoseconds},
                                    {static_cast<time_t>(modified.seconds), modified.nanoseconds}};
  return ::futimens(fd, times) == 0 ? 0 : errno;
}

int posix_file_system::read(int fd, char* buffer, std::size_t size, std::size_t& got) {
  return transfer(fd, POLLIN, got, [&] { return ::read(fd, buffer, size); });
}

int posix_file_system::read_at(int fd, std::int64_t offset, char* buffer, std::size_t size, std::size_t& got) {
  return transfer(fd, POLLIN, got, [&] { return ::pread(fd, buffer, size, static_cast<off_t>(offset)); });
}

int posix_file_system::write(int fd, const char* data, std::size_t size, std::size_t& written) {
  return transfer(fd, POLLOUT, written, [&] { return ::write(fd, data, size); });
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

int posix_file_system::preallocate(int fd, std::int64_t length) {
#ifdef FALLOC_FL_KEEP_SIZE
  // The length stays: a reader, or the disk after a crash, never sees the
  // reserved space as bytes of the file.
  return retried([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)); }) == 0 ? 0 : errno;
#else
  (void)fd, (void)length;
  return EOPNOTSUPP;
#endif
}

int posix_file_system::truncate(int fd, std::int64_t length) {
  return retried([&] { return ::ftruncate(fd, static_cast<off_t>(length)); }) == 0 ? 0 : errno;
}

int posix_file_system::sync(int fd) {
  if (interrupt_signal() != 0) return EINTR;
  if (::fsync(fd) != 0) return errno;
  return interrupt_signal() != 0 ? EINTR : 0;
}

void posix_file_system::start_writeback(int fd, std::int64_t offset, std::int64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)offset, (void)length;
#endif
}

void posix_file_system::drop_cached(int fd, std::int64_t offset, std::int64_t length) {
  (void)::posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED);
}

int posix_file_system::read_names(int fd, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  // A record is longer than its name and zero byte, so the names fit where
  // the records were; only "." and ".." may leave a read with none.
  while (got == 0) {
    const int length = retried([&] { return static_cast<int>(::getdents64(fd, buffer, size)); });
    if (length < 0) return errno;
    if (length == 0) return 0;
    for (int at = 0; at < length;) {
      unsigned short record = 0;
      std::memcpy(&record, buffer + at + offsetof(struct dirent64, d_reclen), sizeof record);
      const char* name = buffer + at + offsetof(struct dirent64, d_name);
      const std::size_t name_length = std::strlen(name);
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
        std::memmove(buffer + got, name, name_length + 1);
        got += name_length + 1;
      }
      at += record;
    }
  }
  return 0;
}

int posix_file_system::sync_file_system(int fd) {
  if (interrupt_signal() != 0) return EINTR;
  if (::syncfs(fd) != 0) return errno;
  return interrupt_signal() != 0 ? EINTR : 0;
}

int posix_file_system::flushes_as_one(int fd, bool& whole) {
  whole = false;
#ifdef __linux__
  struct statfs st {};
  if (retried([&] { return ::fstatfs(fd, &st); }) != 0) return errno;
  // The kinds whose syncfs writes back every inode and commits the journal.
  constexpr unsigned long EXT_MAGIC = 0xEF53;  // ext2, ext3 and ext4
  constexpr unsigned long XFS_MAGIC = 0x58465342;
  constexpr unsigned long BTRFS_MAGIC = 0x9123683E;
  constexpr unsigned long TMPFS_MAGIC = 0x01021994;
  const unsigned long kind = static_cast<unsigned long>(st.f_type);
  whole = kind == EXT_MAGIC || kind == XFS_MAGIC || kind == BTRFS_MAGIC || kind == TMPFS_MAGIC;
#else
  (void)fd;
#endif
  return 0;
}

int posix_file_system::close(int fd) {
  // After EINTR the descriptor is gone on Linux; closing again could close
  // someone else's.
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

int posix_file_system::remove(int dir, const char* name) {
  return retried([&] { return ::unlinkat(dir, name, 0); }) == 0 ? 0 : errno;
}

bool posix_file_system::is_terminal(int fd) {
  return ::isatty(fd) == 1;
}

int posix_file_system::ensure_open(int fd, bool& was_closed) {
  was_closed = false;
  if (::fcntl(fd, F_GETFD) != -1) return 0;
  if (errno != EBADF) return errno;
  was_closed = true;
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return errno;
  if (null != fd) {
    const int error = ::dup2(null, fd) < 0 ? errno : 0;
    ::close(null);
    return error;
  }
  return 0;
}

int posix_file_system::descriptor_limit(std::uint64_t& limit) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return errno;
  limit = rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(rl.rlim_cur);
  return 0;
}


int posix_file_system::kernel_release(char* release, std::size_t size) {
  struct utsname names {};
  if (::uname(&names) != 0) return errno;
  std::snprintf(release, size, "%s", names.release);
  return 0;
}
