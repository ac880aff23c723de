// The walk of a path to the directory a run works in.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix_file_system.h"
#include "platform/retried.h"

namespace {

// Whether a link that `owner` owns may be followed: the kernel's rule for
// links in sticky directories, for every directory of the path.
bool trusted_link_owner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

#ifdef O_PATH
constexpr int LOOKUP_ONLY = O_PATH;
#else
constexpr int LOOKUP_ONLY = O_RDONLY;
#endif

// Replaces `fd` by `next`, closing the old one unless it is the current directory.
void step_to(int& fd, int next) {
  if (fd != AT_FDCWD) ::close(fd);
  fd = next;
}

}  // namespace

int posix_file_system::open_directory(const char* path, int& fd, bool& readable) {
  // The rest of the path still to walk: a link's target goes in front of it.
  char pending[2 * PATH_MAX];
  if (std::snprintf(pending, sizeof pending, "%s", path) >= static_cast<int>(sizeof pending)) return ENAMETOOLONG;
  int at = AT_FDCWD;
  int links = 0;
  std::size_t next = 0;
  int error = 0;
  while (error == 0) {
    if (pending[next] == '/') {
      const int root = retried([&] { return ::open("/", LOOKUP_ONLY | O_DIRECTORY | O_CLOEXEC); });
      if (root < 0) {
        error = errno;
        break;
      }
      step_to(at, root);
      while (pending[next] == '/') ++next;
    }
    if (pending[next] == '\0') break;
    char* name = pending + next;
    char* end = std::strchr(name, '/');
    const std::size_t length = end == nullptr ? std::strlen(name) : static_cast<std::size_t>(end - name);
    next += length;
    while (pending[next] == '/') ++next;
    name[length] = '\0';
    if (std::strcmp(name, ".") == 0) continue;
    const int opened = retried([&] { return ::openat(at, name, LOOKUP_ONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (opened >= 0) {
      step_to(at, opened);
      continue;
    }
    error = errno;
    // The link is looked at and read through one descriptor of its own, so
    // that the one whose owner was checked is the one followed. Anything
    // else keeps the error of its open.
    const int link = retried([&] { return ::openat(at, name, LOOKUP_ONLY | O_NOFOLLOW | O_CLOEXEC); });
    if (link < 0) break;
    struct stat st {};
    char target[PATH_MAX];
    ssize_t size = 0;
    if (::fstat(link, &st) == 0 && S_ISLNK(st.st_mode)) {
      if (!trusted_link_owner(st.st_uid)) {
        error = ERROR_UNTRUSTED_LINK;
      } else if (++links > 40) {
        error = ELOOP;
      } else if ((size = ::readlinkat(link, "", target, sizeof target)) < 0) {
        error = errno;
      } else {
        error = size == 0 || static_cast<std::size_t>(size) >= sizeof target ? ENAMETOOLONG : 0;
      }
    }
    ::close(link);
    if (error != 0) break;
    // The target, then what was left after the link.
    const std::size_t rest = std::strlen(pending + next);
    if (static_cast<std::size_t>(size) + 1 + rest >= sizeof pending) {
      error = ENAMETOOLONG;
      break;
    }
    std::memmove(pending + size + 1, pending + next, rest + 1);
    std::memcpy(pending, target, static_cast<std::size_t>(size));
    pending[size] = '/';
    next = 0;
  }
  if (error != 0) {
    step_to(at, -1);
    return error;
  }
  // Reading is needed to flush it; searching, to work in it.
  const int flushable = retried([&] { return ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  readable = flushable >= 0;
  if (readable) {
    step_to(at, flushable);
  } else if (at == AT_FDCWD) {
    at = retried([&] { return ::open(".", LOOKUP_ONLY | O_DIRECTORY | O_CLOEXEC); });
    if (at < 0) return errno;
  }
  fd = at;
  return 0;
}

