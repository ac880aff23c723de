// archive_floor DIRECTORY: the least a durable rewrite of every *.msg file
// in DIRECTORY through a backup can cost, with as many threads as
// processors: rename to the backup name, read the backup, write a new file
// under the old name, fsync it and the directory, delete the backup. The
// bytes are written as they are read; nothing is decided or changed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool fail(const std::string& what) {
  std::fprintf(stderr, "archive_floor: %s: %s\n", what.c_str(), std::strerror(errno));
  return false;
}

bool write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// One file, as mimefix would rewrite it if it changed nothing.
bool rewrite(int directory, const std::string& name, std::vector<char>& buffer) {
  const std::string backup = name.substr(0, name.rfind('.')) + ".bak";
  if (::renameat(directory, name.c_str(), directory, backup.c_str()) != 0) return fail(name);
  const int in = ::openat(directory, backup.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(backup);
  struct stat status {};
  if (::fstat(in, &status) != 0) return fail(backup);
  const int out = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 07777);
  if (out < 0) return fail(name);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = fail(backup);
    if (n <= 0) break;
    if (!write_all(out, buffer.data(), static_cast<std::size_t>(n))) ok = fail(name);
  }
  if (::fsync(out) != 0) ok = fail(name);
  ::close(out);
  ::close(in);
  if (::fsync(directory) != 0) ok = fail("directory");
  if (::unlinkat(directory, backup.c_str(), 0) != 0) ok = fail(backup);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: archive_floor DIRECTORY\n", stderr);
    return 2;
  }
  DIR* listing = ::opendir(argv[1]);
  if (listing == nullptr) {
    fail(argv[1]);
    return 1;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0) names.push_back(name);
  }
  ::closedir(listing);

  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    threads.emplace_back([&] {
      const int directory = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (directory < 0) {
        ok = fail(argv[1]);
        return;
      }
      std::vector<char> buffer(std::size_t{256} * 1024);
      for (std::size_t at; (at = next++) < names.size();) {
        if (!rewrite(directory, names[at], buffer)) ok = false;
      }
      ::close(directory);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return ok ? 0 : 1;
}
