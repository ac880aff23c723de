#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "driver/filter.h"
#include "platform/interrupt.h"
#include "platform/posix_file_system.h"
#include "store/error_line.h"
#include "store/fix_message.h"
#include "store/status.h"

namespace {

const char HELP[] =
    "usage: mimefix MESSAGE-FILE...\n"
    "       mimefix < in > out\n"
    "Repairs the MIME headers of each MESSAGE-FILE in place, through a backup\n"
    "file, or of one message from standard input to standard output.\n"
    "Every argument is a file name; a first argument -- makes the rest file\n"
    "names, also one named --help or --version.\n"
    "The manual: man mimefix\n";

const char VERSION[] = "mimefix " MIMEFIX_VERSION "\n";

// Answers --help and --version. A closed or failing standard output is a
// failure like any other write: no status 0 for text nobody got.
int print(file_system& fs, bool output_closed, const char* text) {
  const int error = output_closed ? EBADF : write_all(fs, STDOUT_FILENO, text, std::strlen(text));
  if (error == 0) return STATUS_OK;
  report_error(stderr, STANDARD_OUTPUT_NAME, error);
  return STATUS_NOT_WRITTEN;
}

}  // namespace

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
  // Only a lone argument is an option: a file of that name is still
  // reached among others, or behind "--".
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return print(fs, closed[STDOUT_FILENO], HELP);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return print(fs, closed[STDOUT_FILENO], VERSION);
  const int first = argc >= 2 && std::strcmp(argv[1], "--") == 0 ? 2 : 1;
  if (argc > first) {
    catch_interrupts();
    const int status = fix_message_files(argc - first, argv + first, fs, stderr);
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
