// measure FILE PROGRAM [ARG...]: runs PROGRAM and writes to FILE one line
// "WALL USER SYSTEM PEAK READ WRITTEN": seconds of wall-clock, user and
// system time, peak resident memory in KiB, and the bytes its process
// handed to and took from read and write calls (-1 each where /proc does
// not say). Exits with PROGRAM's status.
//
// A child forked from a large process (a test holding its inputs) starts
// with that process's pages counted; forked from this small one, it counts
// only its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "clock.h"

namespace {

// The bytes read and written by `pid`, which has ended but is not yet
// reaped, from its /proc/PID/io.
void bytes_moved(pid_t pid, long long& read, long long& written) {
  read = written = -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
  std::FILE* io = std::fopen(path, "r");
  if (io == nullptr) return;
  char name[32];
  long long value = 0;
  while (std::fscanf(io, "%31s %lld", name, &value) == 2) {
    if (std::strcmp(name, "rchar:") == 0) read = value;
    if (std::strcmp(name, "wchar:") == 0) written = value;
  }
  std::fclose(io);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: measure FILE PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  const double start = now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[2], argv + 2);
    ::_exit(127);
  }
  // The counts of a process are there until it is reaped.
  siginfo_t ended{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) != 0) return 2;
  const double wall = now() - start;
  long long read = -1, written = -1;
  bytes_moved(pid, read, written);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return 2;
  if (std::FILE* out = std::fopen(argv[1], "w")) {
    std::fprintf(out, "%.6f %.6f %.6f %ld %lld %lld\n", wall, seconds(usage.ru_utime), seconds(usage.ru_stime),
                 usage.ru_maxrss, read, written);
    std::fclose(out);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
