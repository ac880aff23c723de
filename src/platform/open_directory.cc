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

// Where a walk stands: the directory reached, and the rest of the path
// still to walk, in front of which a link's target goes.
struct walk {
  char pending[2 * PATH_MAX];
  std::size_t next = 0;
  int at = AT_FDCWD;
  int links = 0;

  walk() = default;
  walk(const walk&) = delete;
  walk& operator=(const walk&) = delete;
  ~walk() { step_to(-1); }

  // Replaces the directory reached by `fd`, closing the old one unless it
  // is the current directory.
  void step_to(int fd) {
    if (at != AT_FDCWD && at >= 0) ::close(at);
    at = fd;
  }
  // Hands the directory reached over to the caller.
  int release() {
    const int fd = at;
    at = -1;
    return fd;
  }
  void skip_slashes() {
    while (pending[next] == '/') ++next;
  }
};

// Starts again from the root when the rest of the path begins with "/".
int restart_at_root(walk& w) {
  if (w.pending[w.next] != '/') return 0;
  const int root = retried([&] { return ::open("/", LOOKUP_ONLY | O_DIRECTORY | O_CLOEXEC); });
  if (root < 0) return errno;
  w.step_to(root);
  w.skip_slashes();
  return 0;
}

// Takes the next name of the path, zero-terminated in place, or null at
// its end.
char* next_name(walk& w) {
  if (w.pending[w.next] == '\0') return nullptr;
  char* name = w.pending + w.next;
  char* end = std::strchr(name, '/');
  const std::size_t length = end == nullptr ? std::strlen(name) : static_cast<std::size_t>(end - name);
  w.next += length;
  w.skip_slashes();
  name[length] = '\0';
  return name;
}

// Reads the symbolic link `name` into `target`, giving its length in `size`.
// The link is looked at and read through one descriptor of its own, so that
// the one whose owner was checked is the one followed. Anything but a link
// gives `not_a_link`, the error of its open as a directory.
int read_trusted_link(walk& w, const char* name, int not_a_link, char (&target)[PATH_MAX], std::size_t& size) {
  const int link = retried([&] { return ::openat(w.at, name, LOOKUP_ONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (link < 0) return not_a_link;
  struct stat st {};
  int error = not_a_link;
  if (::fstat(link, &st) == 0 && S_ISLNK(st.st_mode)) {
    const ssize_t got = trusted_link_owner(st.st_uid) ? ::readlinkat(link, "", target, sizeof target) : 0;
    if (!trusted_link_owner(st.st_uid)) {
      error = ERROR_UNTRUSTED_LINK;
    } else if (++w.links > 40) {
      error = ELOOP;
    } else if (got < 0) {
      error = errno;
    } else {
      error = got == 0 || static_cast<std::size_t>(got) >= sizeof target ? ENAMETOOLONG : 0;
      size = static_cast<std::size_t>(got);
    }
  }
  ::close(link);
  return error;
}

// Puts the target of a link in front of what was left after it.
int splice_target(walk& w, const char* target, std::size_t size) {
  const std::size_t rest = std::strlen(w.pending + w.next);
  if (size + 1 + rest >= sizeof w.pending) return ENAMETOOLONG;
  std::memmove(w.pending + size + 1, w.pending + w.next, rest + 1);
  std::memcpy(w.pending, target, size);
  w.pending[size] = '/';
  w.next = 0;
  return 0;
}

// Goes into the directory `name`, or follows the link of that name.
int step_into(walk& w, const char* name) {
  const int opened = retried([&] { return ::openat(w.at, name, LOOKUP_ONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (opened >= 0) {
    w.step_to(opened);
    return 0;
  }
  char target[PATH_MAX];
  std::size_t size = 0;
  const int error = read_trusted_link(w, name, errno, target, size);
  return error != 0 ? error : splice_target(w, target, size);
}

// Reopens the directory reached for reading, which flushing it needs;
// searching is enough to work in it.
int open_for_flushing(walk& w, bool& readable) {
  const int flushable = retried([&] { return ::openat(w.at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  readable = flushable >= 0;
  if (readable) {
    w.step_to(flushable);
  } else if (w.at == AT_FDCWD) {
    const int here = retried([&] { return ::open(".", LOOKUP_ONLY | O_DIRECTORY | O_CLOEXEC); });
    if (here < 0) return errno;
    w.step_to(here);
  }
  return 0;
}

}  // namespace

int posix_file_system::open_directory(const char* path, int& fd, bool& readable) {
  walk w;
  if (std::snprintf(w.pending, sizeof w.pending, "%s", path) >= static_cast<int>(sizeof w.pending)) {
    return ENAMETOOLONG;
  }
  int error = 0;
  for (char* name = nullptr; error == 0;) {
    if ((error = restart_at_root(w)) != 0 || (name = next_name(w)) == nullptr) break;
    if (std::strcmp(name, ".") != 0) error = step_into(w, name);
  }
  if (error == 0) error = open_for_flushing(w, readable);
  if (error == 0) fd = w.release();
  return error;
}
