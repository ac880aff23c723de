#include <cerrno>
#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "driver/filter.h"
#include "platform/interrupt.h"
#include "platform/posix_file_system.h"
#include "store/error_line.h"
#include "store/fix_message.h"
#include "store/status.h"

int main(int argc, char** argv) {
  posix_file_system fs;
  // A closed standard descriptor would go to the first file opened, and
  // error lines or the message with it.
  bool closed[3] = {};
  for (int fd = 0; fd < 3; ++fd) (void)fs.ensure_open(fd, closed[fd]);
  // A reader that goes away, or a file-size limit, must show as a failed
  // write, never as a silent death with the message half written.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc >= 2) {
    catch_interrupts();
    const int status = fix_message_files(argc - 1, argv + 1, fs, stderr);
    if (status == STATUS_INTERRUPTED) end_by_signal(interrupt_signal());
    return status;
  }
  // Someone typed the name alone: say what it wants rather than wait on
  // a silent terminal.
  if (fs.is_terminal(STDIN_FILENO)) {
    std::fputs("usage: mimefix MESSAGE-FILE...\n", stderr);
    return STATUS_USAGE;
  }
  // A closed stream is no message, and no place for one: the /dev/null in
  // its place would read as an empty message or swallow the repair.
  if (closed[STDIN_FILENO] || closed[STDOUT_FILENO]) {
    report_error(stderr, closed[STDIN_FILENO] ? STANDARD_INPUT_NAME : STANDARD_OUTPUT_NAME, EBADF);
    return STATUS_NOT_WRITTEN;
  }
  return fix_message_stream(STDIN_FILENO, STDOUT_FILENO, fs, stderr);
}
