#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "driver/filter.h"
#include "platform/interrupt.h"
#include "platform/posix_file_system.h"
#include "store/error_line.h"
#include "store/check.h"
#include "store/fix_message.h"
#include "store/recover.h"
#include "store/status.h"

namespace {

const char HELP[] =
    "usage: mimefix [--] MESSAGE-FILE...\n"
    "       mimefix --check [--] MESSAGE-FILE...\n"
    "       mimefix --recover [--] FILE-OR-DIRECTORY...\n"
    "       mimefix < in > out\n"
    "Repairs the MIME headers of each MESSAGE-FILE in place, through a backup\n"
    "file, or of one message from standard input to standard output. An\n"
    "mbox (a file whose first line begins with \"From \") is repaired message\n"
    "by message in its own inode, under its dotlock and an fcntl lock.\n"
    "--check changes nothing and lists the files a run would change.\n"
    "--recover puts back every message a killed run left beside its backup,\n"
    "in the directories named and all below them, and repairs it again.\n"
    "A first argument -- makes the rest file names, also one that begins\n"
    "with -; before it, such an argument is an option.\n"
    "The manual: man mimefix\n";

const char USAGE[] = "usage: mimefix [--check | --recover] [--] MESSAGE-FILE...\n";

const char VERSION[] = "mimefix " MIMEFIX_VERSION "\n";

// Answers --help and --version. A closed or failing standard output is a
// failure like any other write: no status 0 for text nobody got.
int print(file_system& fs, bool output_closed, const char* text) {
  const int error = output_closed ? EBADF : write_all(fs, STDOUT_FILENO, text, std::strlen(text));
  if (error == 0) return STATUS_OK;
  report_error(stderr, STANDARD_OUTPUT_NAME, error);
  return STATUS_NOT_WRITTEN;
}

enum mode { REPAIR, CHECK, RECOVER };

// Reads the options, which come first: one of --check and --recover, then
// a first -- that makes the rest file names. Any other argument before it
// that begins with "-" is a usage error, never a file name: a mistyped
// option must not touch a file of that name. Returns the argument that is
// wrong (`""` for a mode without files), or null; `first` is the first file name.
const char* read_options(int argc, char** argv, mode& chosen, int& first) {
  if (first < argc && std::strcmp(argv[first], "--check") == 0) chosen = CHECK;
  if (first < argc && std::strcmp(argv[first], "--recover") == 0) chosen = RECOVER;
  if (chosen != REPAIR) ++first;
  if (first < argc && std::strcmp(argv[first], "--") == 0) {
    ++first;
  } else {
    for (int i = first; i < argc; ++i) {
      if (argv[i][0] == '-') return argv[i];
    }
  }
  return chosen != REPAIR && first == argc ? "" : nullptr;
}

// A usage error: the argument that is no option, if any, then the usage.
void report_usage(const char* wrong) {
  if (*wrong != '\0') std::fprintf(stderr, "%s: Unknown option\n", wrong);
  std::fputs(USAGE, stderr);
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
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return print(fs, closed[STDOUT_FILENO], HELP);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return print(fs, closed[STDOUT_FILENO], VERSION);
  mode chosen = REPAIR;
  int first = 1;
  if (const char* wrong = read_options(argc, argv, chosen, first)) {
    report_usage(wrong);
    return STATUS_USAGE;
  }
  if (chosen == CHECK) return check_message_files(argc - first, argv + first, fs, STDOUT_FILENO, STANDARD_OUTPUT_NAME, stderr);
  if (argc > first) {
    catch_interrupts();
    const int status = chosen == RECOVER ? recover_message_files(argc - first, argv + first, fs, stderr)
                                         : fix_message_files(argc - first, argv + first, fs, stderr);
    if (status == STATUS_INTERRUPTED) end_by_signal(interrupt_signal());
    return status;
  }
  // Someone typed the name alone: say what it wants rather than wait on
  // a silent terminal.
  if (fs.is_terminal(STDIN_FILENO)) {
    std::fputs(USAGE, stderr);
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
