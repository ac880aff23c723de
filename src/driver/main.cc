#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "driver/file_system.h"
#include "driver/filter.h"
#include "driver/fix_message.h"

int main(int argc, char** argv) {
  posix_file_system fs;
  if (argc >= 2) return fix_message_file(argv[1], fs, stderr);
  // Someone typed the name alone: say what it wants rather than wait on
  // a silent terminal.
  if (fs.is_terminal(STDIN_FILENO)) {
    std::fputs("usage: mimefix MESSAGE-FILE\n", stderr);
    return STATUS_USAGE;
  }
  // A reader that goes away must show as a failed write, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  return fix_message_stream(STDIN_FILENO, STDOUT_FILENO, fs, stderr);
}
