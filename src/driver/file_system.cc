#include "driver/file_system.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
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

#include "driver/interrupt.h"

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

// Calls `call` again while a signal breaks it off. Interrupts are caught
// without restarting calls, and on FUSE or NFS even a rename or an unlink
// can be broken off: the undo of an interrupted run must still happen.
template <typename F>
int retried(F call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace

int posix_file_system::stat(const char* path, file_status& status) {
  struct stat st {};
  if (retried([&] { return ::lstat(path, &st); }) != 0) return errno;
  describe(st, status);
  return 0;
}

int posix_file_system::status_of(int fd, file_status& status) {
  struct stat st {};
  if (retried([&] { return ::fstat(fd, &st); }) != 0) return errno;
  describe(st, status);
  return 0;
}

int posix_file_system::rename_noreplace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (retried([&] { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); }) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // The file system cannot rename without replacing: a hard link under the
  // new name is just as atomic about an existing target.
  if (retried([&] { return ::link(from, to); }) == 0) {
    if (retried([&] { return ::unlink(from); }) != 0) {
      const int error = errno;
      retried([&] { return ::unlink(to); });
      return error;
    }
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  // Nor hard links (FAT, and many FUSE file systems): claim the name with an
  // empty file of our own, then rename over it. This gives up one thing: a
  // process that deletes our placeholder and puts a file there in the moment
  // between would lose that file.
  const int placeholder = retried([&] { return ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
  if (placeholder < 0) return errno;
  ::close(placeholder);
  if (retried([&] { return ::rename(from, to); }) != 0) {
    const int error = errno;
    retried([&] { return ::unlink(to); });
    return error;
  }
  return 0;
}

int posix_file_system::open_for_reading(const char* path, int& fd) {
  fd = retried([&] { return ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  return fd < 0 ? errno : 0;
}

int posix_file_system::create(const char* path, int& fd) {
  fd = retried([&] { return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
  if (fd < 0) return errno;
#if MIMEFIX_HAVE_ACL
  // An ACL taken from the directory is masked to nothing by the mode, but
  // the original's mode would unmask its entries before the original's ACL
  // replaces it. Without one there is nothing to remove.
  ::fremovexattr(fd, "system.posix_acl_access");
#endif
  return 0;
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

#if MIMEFIX_HAVE_ACL
namespace {

// The permissions of the first entry of `acl` tagged `tag`, or null; with
// `gid`, of the one that names that group.
acl_permset_t permissions_of(acl_t acl, acl_tag_t tag, const gid_t* gid = nullptr) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t entry_tag;
    if (::acl_get_tag_type(entry, &entry_tag) != 0 || entry_tag != tag) continue;
    if (gid != nullptr) {
      void* qualifier = ::acl_get_qualifier(entry);
      const bool named = qualifier != nullptr && *static_cast<gid_t*>(qualifier) == *gid;
      ::acl_free(qualifier);
      if (!named) continue;
    }
    acl_permset_t permissions;
    if (::acl_get_permset(entry, &permissions) == 0) return permissions;
  }
  return nullptr;
}

// Takes from the owning group's entry what group `gid` had not: what its
// own entry lacks, or without one, what the other users' entry lacks.
void narrow_owning_group(acl_t acl, gid_t gid) {
  acl_permset_t group = permissions_of(acl, ACL_GROUP_OBJ);
  acl_permset_t had = permissions_of(acl, ACL_GROUP, &gid);
  if (had == nullptr) had = permissions_of(acl, ACL_OTHER);
  if (group == nullptr || had == nullptr) return;
  for (const acl_perm_t permission : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    if (::acl_get_perm(had, permission) != 1) ::acl_delete_perm(group, permission);
  }
}

}  // namespace
#endif

int posix_file_system::copy_access_control(int from, int to, unsigned new_group) {
#if MIMEFIX_HAVE_ACL
  acl_t acl;
  do {
    acl = ::acl_get_fd(from);
  } while (acl == nullptr && errno == EINTR);
  if (acl == nullptr) return errno == ENOTSUP || errno == ENOSYS ? 0 : errno;
  if (new_group != KEEP_ID) narrow_owning_group(acl, static_cast<gid_t>(new_group));
  // Set even when it says no more than the permission bits: the new file
  // may have taken a default ACL from its directory, which must not stay.
  int error = retried([&] { return ::acl_set_fd(to, acl); }) == 0 ? 0 : errno;
  if ((error == ENOTSUP || error == ENOSYS) && ::acl_equiv_mode(acl, nullptr) == 0) error = 0;
  ::acl_free(acl);
  return error;
#else
  (void)from, (void)to, (void)new_group;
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
extern "C" void note_attribute_error(error_context* context, const char* /*format*/, ...) {  // NOLINT(cert-dcl50-cpp)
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

int posix_file_system::read(int fd, char* buffer, std::size_t size, std::size_t& got) {
  return transfer(fd, POLLIN, got, [&] { return ::read(fd, buffer, size); });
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

int posix_file_system::open_directory(const char* path, int& fd) {
  char dir[4096];
  directory_of(path, dir, sizeof dir);
  fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? errno : 0;
}

int posix_file_system::sync_file_system(int fd) {
  if (interrupt_signal() != 0) return EINTR;
  if (::syncfs(fd) != 0) return errno;
  return interrupt_signal() != 0 ? EINTR : 0;
}

int posix_file_system::close(int fd) {
  // After EINTR the descriptor is gone on Linux; closing again could close
  // someone else's.
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

int posix_file_system::remove(const char* path) {
  return retried([&] { return ::unlink(path); }) == 0 ? 0 : errno;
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
  switch (error) {
    case ERROR_NOT_REGULAR_FILE: return "Not a regular file";
    case ERROR_FILE_REPLACED: return "Replaced by another file";
    case ERROR_SAME_FILE: return "Input file is output file";
    default: return std::strerror(error);
  }
}
