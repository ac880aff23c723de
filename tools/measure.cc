// measure FILE PROGRAM [ARG...]: runs PROGRAM and writes to FILE one line
// "WALL USER SYSTEM PEAK": seconds of wall-clock, user and system time, and
// peak resident memory in KiB. Exits with PROGRAM's status.
//
// A child forked from a large process (a test holding its inputs) starts
// with that process's pages counted; forked from this small one, it counts
// only its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "clock.h"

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
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return 2;
  const double wall = now() - start;
  if (std::FILE* out = std::fopen(argv[1], "w")) {
    std::fprintf(out, "%.6f %.6f %.6f %ld\n", wall, seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss);
    std::fclose(out);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
