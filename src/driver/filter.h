// Layer 5, driver: mimefix as a mail filter: standard input to standard output.
#ifndef MIMEFIX_DRIVER_FILTER_H_
#define MIMEFIX_DRIVER_FILTER_H_

#include <cstdio>

#include "platform/file_system.h"

/// Name used in error lines for standard input.
constexpr const char STANDARD_INPUT_NAME[] = "(standard input)";
/// Name used in error lines for standard output.
constexpr const char STANDARD_OUTPUT_NAME[] = "(standard output)";

/// Repairs the message on `input_fd` onto `output_fd`, by the same rules as
/// the in-place run, and returns the exit status: 0, or 4 after one error
/// line to `errors`; or 1, after one error line and with nothing written,
/// when the input holds no mail message (see `begins_message`; after an
/// envelope line, the line that follows it is the message's first). Input that cannot seek (a pipe) is first spooled to an
/// unnamed temporary file in $TMPDIR or /tmp; a failure there names the
/// directory. Output that is the input file itself is refused before anything
/// is written. Never makes the output durable; closes both descriptors.
/// A first line that begins with "From " is an mbox envelope line: it is
/// written first, whole, as it stands (a line end added if it has none), and
/// what follows it is repaired as if it were the whole input, line ends
/// included. An empty input gives an empty output, as a run leaves an empty
/// file as it is.
int fix_message_stream(int input_fd, int output_fd, file_system& fs, std::FILE* errors);

#endif  // MIMEFIX_DRIVER_FILTER_H_
