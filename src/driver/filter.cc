#include "driver/filter.h"

#include <cstdlib>

#include "mime/message.h"
#include "store/error_line.h"
#include "store/status.h"

namespace {

// Copies all of `from` into a new unnamed temporary file, left open in
// `spool` at its first byte. Returns 0 or the error, with in `failed` the
// name of what failed: standard input or the temporary directory (which it
// names after success too, for the spool's later reads).
int spool_input(file_system& fs, int from, int& spool, const char*& failed) {
  const heap_array<char> buffer = allocate<char>(STREAM_BUFFER_SIZE);
  if (buffer == nullptr) {
    failed = STANDARD_INPUT_NAME;
    return ENOMEM;
  }
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  failed = dir;
  int error = fs.create_temporary(dir, spool);
  if (error != 0) return error;
  for (;;) {
    std::size_t got = 0;
    if ((error = fs.read(from, buffer.get(), STREAM_BUFFER_SIZE, got)) != 0) {
      failed = STANDARD_INPUT_NAME;
      break;
    }
    if (got == 0) break;
    if ((error = write_all(fs, spool, buffer.get(), got)) != 0) break;
  }
  if (error == 0) error = fs.seek(spool, 0);
  if (error != 0) {
    fs.close(spool);
    spool = -1;
  }
  return error;
}

// Whether the output is the input itself (`mimefix < x >> x`), which would
// be read again as it grows, without end.
bool output_is_input(file_system& fs, int input_fd, int output_fd) {
  file_status input;
  file_status output;
  return fs.status_of(input_fd, input) == 0 && fs.status_of(output_fd, output) == 0 &&
         input.kind == file_status::REGULAR && input.same_file(output);
}

// procmail and formail hand a filter the mbox envelope line ("From " and
// the sender) ahead of the message. It is no header: it is passed first,
// whole, and the message begins after it.
void pass_envelope_line(line_reader& input, line_writer& output) {
  // The envelope line keeps its own line end, whatever the message has.
  output.set_line_end(input.first_line_end());
  char piece[LINE_BUFFER_SIZE];
  std::size_t length = input.read_line(piece);
  if (!is_envelope_line(piece, length)) {
    input.rewind();
    return;
  }
  bool ended = false;
  while (length > 0 && !ended) {
    output.write_bytes(piece, length);
    ended = piece[length - 1] == '\n';
    if (!ended) length = input.read_line(piece);
  }
  // Without its line end the envelope line would run into the first
  // header line.
  if (!ended) output.write_char('\n');
  input.start_here();
}

enum input_kind { EMPTY, MESSAGE, NO_MESSAGE };

// Whether the input holds a mail message: judged by its first line, or by
// the message's own after an envelope line. An empty message is one; a
// read error is left for the repair to meet. Leaves the input at its start.
input_kind judge_input(line_reader& input) {
  char piece[LINE_BUFFER_SIZE];
  std::size_t length = input.read_line(piece);
  if (length == 0) {
    input.rewind();
    return input.error() == 0 ? EMPTY : MESSAGE;
  }
  if (is_envelope_line(piece, length)) {
    while (continues_line(piece, length)) length = input.read_line(piece);
    length = input.read_line(piece);
  }
  input.rewind();
  return length == 0 || begins_message(piece, length) ? MESSAGE : NO_MESSAGE;
}

// Gives `input` the descriptor `input_fd`, or where it cannot go back (a
// pipe) a spool of all it holds: a header block is read twice, and a
// message is kept in a file, never in memory. `read_from` names what a
// later read reads, or what failed.
int attach_input(file_system& fs, int input_fd, line_reader& input, const char*& read_from) {
  std::int64_t start = 0;
  if (fs.position(input_fd, start) == 0) {
    input.attach(input_fd, start);
    return 0;
  }
  int spool = -1;
  const int error = spool_input(fs, input_fd, spool, read_from);
  fs.close(input_fd);
  if (error == 0) input.attach(spool, 0);
  return error;
}

}  // namespace

int fix_message_stream(int input_fd, int output_fd, file_system& fs, std::FILE* errors) {
  line_reader input(fs);
  line_writer output(fs);
  if (!input.has_buffer() || !output.has_buffer()) {
    report_error(errors, STANDARD_INPUT_NAME, ENOMEM);
    return STATUS_NOT_WRITTEN;
  }
  output.attach(output_fd);
  if (output_is_input(fs, input_fd, output_fd)) {
    fs.close(input_fd);
    report_error(errors, STANDARD_OUTPUT_NAME, ERROR_SAME_FILE);
    return STATUS_NOT_WRITTEN;
  }

  // What a read error names: standard input, or the directory of the spool.
  const char* read_from = STANDARD_INPUT_NAME;
  if (const int error = attach_input(fs, input_fd, input, read_from)) {
    report_error(errors, read_from, error);
    return STATUS_NOT_WRITTEN;
  }

  // Refused before a byte is written, so that a delivery agent keeps what
  // it had.
  const input_kind kind = judge_input(input);
  if (kind == NO_MESSAGE) {
    report_error(errors, STANDARD_INPUT_NAME, ERROR_NOT_A_MESSAGE);
    return STATUS_NOT_A_MESSAGE;
  }
  // Nothing in, nothing out: a run leaves an empty file as it is.
  if (kind == MESSAGE) {
    pass_envelope_line(input, output);
    repair_message(input, output);
  }
  if (input.error() != 0) {
    report_error(errors, read_from, input.error());
    return STATUS_NOT_WRITTEN;
  }
  if (const int error = output.finish(false)) {
    report_error(errors, STANDARD_OUTPUT_NAME, error);
    return STATUS_NOT_WRITTEN;
  }
  return STATUS_OK;
}
