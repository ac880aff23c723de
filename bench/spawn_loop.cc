// spawn_loop COUNT PROGRAM [ARG...]: runs PROGRAM COUNT times, one after the
// other, and prints "WALL USER SYSTEM": seconds of wall-clock time for all
// the runs, and the user and system time of all of them. PROGRAM's status
// does not matter: a run that fails at once is what start-up is measured by.
//
// One small process spawns every run, so each side of a comparison pays the
// same launch cost, and no shell's own work dilutes the difference.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "clock.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: spawn_loop COUNT PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The error lines of a failing run would cost the terminal, not the run.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const double start = now();
  for (long i = 0; i < count; ++i) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[2], &actions, nullptr, argv + 2, environ) != 0) {
      std::perror(argv[2]);
      return 2;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return 2;
  }
  const double wall = now() - start;
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  std::printf("%.6f %.6f %.6f\n", wall, seconds(usage.ru_utime), seconds(usage.ru_stime));
  return 0;
}
