// Preloaded into a mimefix process by the tests: makes chosen system calls
// fail, and reads and writes short.
//
//   MIMEFIX_FAIL=KIND:N:ERROR[,...]   the Nth call of KIND fails with ERROR;
//                                     "N+" fails the Nth and every later one;
//                                     an ERROR such as SIGTERM instead raises
//                                     that signal just before the call, which
//                                     then goes through unless a rule given
//                                     later fails it (SIGRTMIN+K and
//                                     SIGRTMAX-K name real-time signals;
//                                     SIGSTOP holds the process there until
//                                     the test sends SIGCONT)
//   MIMEFIX_SHORT_IO=K                every read and write moves at most K bytes
//   MIMEFIX_FAIL_LOG=PATH             a line "KIND N" is added to PATH for
//                                     every call that was made to fail
//   MIMEFIX_COUNT_LOG=PATH            at exit, a line "KIND N" is added to PATH
//                                     for every kind: how many calls were made,
//                                     so that a test can aim at any of them
//
// KIND is stat, fstat, rename (the no-replace rename), rename_over (a
// rename that replaces), link, open, create, tmpfile, opendir, read, pread
// (a read at an offset), write, lseek, fsync, syncfs, fchown, fchmod,
// utimens, acl (setting an access ACL), xattr (setting any other extended
// attribute), close, unlink, uname (which, made to fail, tells nothing of
// the kernel), fallocate or ftruncate; the calls that take a directory
// descriptor (openat, fstatat, ...) count with their plain kind. ERROR is a
// name such as EIO.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const char* const KINDS[] = {"stat",    "fstat",   "rename",    "rename_over", "link",  "open",   "create",
                             "tmpfile", "opendir", "read",      "pread",       "write", "lseek",  "fsync",
                             "syncfs",  "fchown",  "fchmod",    "utimens",     "acl",   "xattr",  "close",
                             "unlink",  "uname",   "fallocate", "ftruncate"};
constexpr int KIND_COUNT = sizeof KINDS / sizeof KINDS[0];

struct error_name {
  const char* name;
  int error;
};
const error_name ERRORS[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"EPERM", EPERM},
                             {"EINTR", EINTR},   {"EROFS", EROFS},   {"EDQUOT", EDQUOT}, {"ENOENT", ENOENT},
                             {"EEXIST", EEXIST}, {"EXDEV", EXDEV},   {"EMFILE", EMFILE}, {"EINVAL", EINVAL},
                             {"EBADF", EBADF},   {"EFBIG", EFBIG},   {"EAGAIN", EAGAIN},
                             {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP}, {"ENOTSUP", ENOTSUP},
                             {"EPIPE", EPIPE}};

struct signal_name {
  const char* name;
  int signal;
};
const signal_name SIGNALS[] = {{"SIGINT", SIGINT},       {"SIGTERM", SIGTERM},   {"SIGHUP", SIGHUP},
                               {"SIGQUIT", SIGQUIT},     {"SIGKILL", SIGKILL},   {"SIGUSR1", SIGUSR1},
                               {"SIGUSR2", SIGUSR2},     {"SIGXCPU", SIGXCPU},   {"SIGALRM", SIGALRM},
                               {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},   {"SIGPOLL", SIGPOLL},
                               {"SIGPWR", SIGPWR},       {"SIGSTKFLT", SIGSTKFLT}, {"SIGSTOP", SIGSTOP}};

struct rule {
  int kind;
  long nth;
  bool later_too;
  int error;
  int signal;  // raised instead of an error
};

rule rules[16];
int rule_count = 0;
long counts[KIND_COUNT];
size_t short_io = 0;
bool parsed = false;

int kind_of(const char* name, size_t length) {
  for (int k = 0; k < KIND_COUNT; ++k) {
    if (strlen(KINDS[k]) == length && strncmp(KINDS[k], name, length) == 0) return k;
  }
  return -1;
}

int signal_of(const char* name) {
  if (strncmp(name, "SIGRTMIN", 8) == 0) return SIGRTMIN + (name[8] == '+' ? atoi(name + 9) : 0);
  if (strncmp(name, "SIGRTMAX", 8) == 0) return SIGRTMAX - (name[8] == '-' ? atoi(name + 9) : 0);
  for (const signal_name& s : SIGNALS) {
    if (strcmp(s.name, name) == 0) return s.signal;
  }
  return 0;
}

// A name the table lacks is no error at all: the process ends at once
// rather than run undisturbed while the test believes a call failed.
int error_of(const char* name) {
  for (const error_name& e : ERRORS) {
    if (strcmp(e.name, name) == 0) return e.error;
  }
  const int number = atoi(name);
  if (number <= 0) {
    static const char message[] = "fail_call: unknown error or signal name in MIMEFIX_FAIL\n";
    reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(RTLD_NEXT, "write"))(2, message, sizeof message - 1);
    _exit(125);
  }
  return number;
}

void parse() {
  parsed = true;
  if (const char* limit = getenv("MIMEFIX_SHORT_IO")) short_io = strtoul(limit, nullptr, 10);
  const char* setting = getenv("MIMEFIX_FAIL");
  if (setting == nullptr) return;
  char copy[1024];
  snprintf(copy, sizeof copy, "%s", setting);
  for (char* item = strtok(copy, ","); item != nullptr && rule_count < 16; item = strtok(nullptr, ",")) {
    char* colon = strchr(item, ':');
    if (colon == nullptr) continue;
    rule r{};
    r.kind = kind_of(item, static_cast<size_t>(colon - item));
    char* rest = nullptr;
    r.nth = strtol(colon + 1, &rest, 10);
    if (*rest == '+') {
      r.later_too = true;
      ++rest;
    }
    if (*rest != ':' || r.kind < 0) continue;
    r.signal = signal_of(rest + 1);
    if (r.signal == 0) r.error = error_of(rest + 1);
    rules[rule_count++] = r;
  }
}

// Appends "KIND N" to the log, through the real calls.
void log_failure(const char* kind, long n) {
  const char* path = getenv("MIMEFIX_FAIL_LOG");
  if (path == nullptr) return;
  char line[64];
  const int length = snprintf(line, sizeof line, "%s %ld\n", kind, n);
  using open_type = int (*)(const char*, int, ...);
  const int fd = reinterpret_cast<open_type>(dlsym(RTLD_NEXT, "open"))(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(RTLD_NEXT, "write"))(fd, line, static_cast<size_t>(length));
  reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"))(fd);
}

// Writes the counts of the calls made, through the real calls; a process
// that a signal ends writes none.
__attribute__((destructor)) void log_counts() {
  const char* path = getenv("MIMEFIX_COUNT_LOG");
  if (path == nullptr) return;
  using open_type = int (*)(const char*, int, ...);
  const int fd = reinterpret_cast<open_type>(dlsym(RTLD_NEXT, "open"))(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  for (int k = 0; k < KIND_COUNT; ++k) {
    char line[64];
    const int length = snprintf(line, sizeof line, "%s %ld\n", KINDS[k], counts[k]);
    reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(RTLD_NEXT, "write"))(fd, line, static_cast<size_t>(length));
  }
  reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"))(fd);
}

// Counts a call of `kind`; returns the error it is to fail with, or 0.
int injected(const char* kind) {
  if (!parsed) parse();
  const int k = kind_of(kind, strlen(kind));
  const long n = ++counts[k];
  for (int i = 0; i < rule_count; ++i) {
    if (rules[i].kind == k && (n == rules[i].nth || (rules[i].later_too && n > rules[i].nth))) {
      log_failure(kind, n);
      if (rules[i].signal == 0) return rules[i].error;
      raise(rules[i].signal);
    }
  }
  return 0;
}

size_t io_size(size_t size) { return short_io != 0 && size > short_io ? short_io : size; }

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const char* open_kind(int flags) {
  if ((flags & O_TMPFILE) == O_TMPFILE) return "tmpfile";
  if (flags & O_CREAT) return "create";
  if (flags & O_DIRECTORY) return "opendir";
  return "open";
}

int do_open(const char* real, const char* path, int flags, mode_t mode) {
  if (const int error = injected(open_kind(flags))) {
    errno = error;
    return -1;
  }
  return next<int (*)(const char*, int, ...)>(real)(path, flags, mode);
}

int do_openat(const char* real, int dir, const char* path, int flags, mode_t mode) {
  if (const int error = injected(open_kind(flags))) {
    errno = error;
    return -1;
  }
  return next<int (*)(int, const char*, int, ...)>(real)(dir, path, flags, mode);
}

}  // namespace

#define FAIL_IF(kind)                  \
  if (const int error = injected(kind)) { \
    errno = error;                     \
    return -1;                         \
  }

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  return do_open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  return do_open("open64", path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  return do_openat("openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  return do_openat("openat64", dir, path, flags, mode);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  FAIL_IF("stat");
  return next<int (*)(int, const char*, struct stat*, int)>("fstatat")(dir, path, st, flags);
}

int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
  FAIL_IF("stat");
  return next<int (*)(int, const char*, struct stat64*, int)>("fstatat64")(dir, path, st, flags);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  FAIL_IF("rename_over");
  return next<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
}

int rename(const char* from, const char* to) {
  FAIL_IF("rename_over");
  return next<int (*)(const char*, const char*)>("rename")(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  FAIL_IF("link");
  return next<int (*)(int, const char*, int, const char*, int)>("linkat")(from_dir, from, to_dir, to, flags);
}

int unlinkat(int dir, const char* path, int flags) {
  FAIL_IF("unlink");
  return next<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}

int futimens(int fd, const struct timespec times[2]) {
  FAIL_IF("utimens");
  return next<int (*)(int, const struct timespec*)>("futimens")(fd, times);
}

int lstat(const char* path, struct stat* st) {
  FAIL_IF("stat");
  return next<int (*)(const char*, struct stat*)>("lstat")(path, st);
}

int lstat64(const char* path, struct stat64* st) {
  FAIL_IF("stat");
  return next<int (*)(const char*, struct stat64*)>("lstat64")(path, st);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  FAIL_IF("rename");
  return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  FAIL_IF("link");
  return next<int (*)(const char*, const char*)>("link")(from, to);
}

ssize_t read(int fd, void* buffer, size_t size) {
  FAIL_IF("read");
  return next<ssize_t (*)(int, void*, size_t)>("read")(fd, buffer, io_size(size));
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  FAIL_IF("pread");
  return next<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, buffer, io_size(size), offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
  FAIL_IF("pread");
  return next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64")(fd, buffer, io_size(size), offset);
}

ssize_t write(int fd, const void* data, size_t size) {
  FAIL_IF("write");
  return next<ssize_t (*)(int, const void*, size_t)>("write")(fd, data, io_size(size));
}

off_t lseek(int fd, off_t offset, int whence) {
  FAIL_IF("lseek");
  return next<off_t (*)(int, off_t, int)>("lseek")(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  FAIL_IF("lseek");
  return next<off64_t (*)(int, off64_t, int)>("lseek64")(fd, offset, whence);
}

int fsync(int fd) {
  FAIL_IF("fsync");
  return next<int (*)(int)>("fsync")(fd);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  FAIL_IF("fallocate");
  return next<int (*)(int, int, off_t, off_t)>("fallocate")(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  FAIL_IF("fallocate");
  return next<int (*)(int, int, off64_t, off64_t)>("fallocate64")(fd, mode, offset, length);
}

int ftruncate(int fd, off_t length) {
  FAIL_IF("ftruncate");
  return next<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  FAIL_IF("ftruncate");
  return next<int (*)(int, off64_t)>("ftruncate64")(fd, length);
}

int fstat(int fd, struct stat* st) {
  FAIL_IF("fstat");
  return next<int (*)(int, struct stat*)>("fstat")(fd, st);
}

int fstat64(int fd, struct stat64* st) {
  FAIL_IF("fstat");
  return next<int (*)(int, struct stat64*)>("fstat64")(fd, st);
}

int syncfs(int fd) {
  FAIL_IF("syncfs");
  return next<int (*)(int)>("syncfs")(fd);
}

int fchown(int fd, uid_t owner, gid_t group) {
  FAIL_IF("fchown");
  return next<int (*)(int, uid_t, gid_t)>("fchown")(fd, owner, group);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  FAIL_IF(strcmp(name, "system.posix_acl_access") == 0 ? "acl" : "xattr");
  return next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(fd, name, value, size, flags);
}

int fchmod(int fd, mode_t mode) {
  FAIL_IF("fchmod");
  return next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int close(int fd) {
  // A failed close still releases the descriptor, as on Linux.
  const int error = injected("close");
  const int result = next<int (*)(int)>("close")(fd);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return result;
}

int unlink(const char* path) {
  FAIL_IF("unlink");
  return next<int (*)(const char*)>("unlink")(path);
}

int uname(struct utsname* names) {
  FAIL_IF("uname");
  return next<int (*)(struct utsname*)>("uname")(names);
}

}  // extern "C"
