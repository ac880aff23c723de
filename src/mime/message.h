// Layer 3, mime: the repair of a whole message: its own header block, then the body
// with the header block of every part.
#ifndef MIMEFIX_MIME_MESSAGE_H_
#define MIMEFIX_MIME_MESSAGE_H_

#include <cstddef>

#include "io/line_reader.h"
#include "io/line_writer.h"
#include "mime/header_block.h"

/// Whether `line`, the first piece of a line (its text up to the first zero
/// byte), is "--", `boundary` and one more character, the boundary matched
/// byte for byte.
bool is_delimiter_line(const char* line, const char* boundary, std::size_t boundary_length);

/// Whether `piece`, `length` bytes from `line_reader::read_line`, begins an
/// mbox envelope line: "From " and the sender.
bool is_envelope_line(const char* piece, std::size_t length);

/// Whether `piece`, the first piece of a file's first line, begins a mail
/// message: a header field (a name of printable characters without blanks
/// or colons, then ":") or an mbox envelope line. A line longer than a
/// piece is judged by its first piece: a field name must end within it.
bool begins_message(const char* piece, std::size_t length);

/// Whether the repair gives the top-level header block, which the input's
/// position begins, a line of its own; reads the block.
bool top_block_gains_line(line_reader& input);

/// Copies the rest of the input after the top-level header block, repairing
/// the header block of every part that follows a delimiter line of `top`'s
/// boundary; a line longer than a piece is judged by its first piece.
/// Returns at end of input.
void rewrite_body(line_reader& input, line_writer& output, const header_info& top);

/// Writes the repaired message: the top-level header block, then the body,
/// every line ended as the message's first line feed is (from the input's
/// position on).
/// Returns the first read or write error, or 0; finishes neither stream.
/// With `length.value` 0 or more, the top-level block's Content-Length
/// line at `length.field` says that number (see `write_header_block`).
int repair_message(line_reader& input, line_writer& output, const counted_length& length = {});

#endif  // MIMEFIX_MIME_MESSAGE_H_
