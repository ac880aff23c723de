// Layer 3, mime: an mbox, a file of messages, each after an envelope line:
// where each message ends, and the repair of one.
#ifndef MIMEFIX_MIME_MBOX_H_
#define MIMEFIX_MIME_MBOX_H_

#include <cstddef>
#include <cstdint>

#include "io/line_reader.h"
#include "io/line_writer.h"

/// Whether `piece`, the first piece of a line, is an envelope line as mutt
/// and Dovecot read one: "From ", a sender (which may be quoted), a week
/// day, a month, a day, a time (hours and minutes, seconds too), up to two
/// time zone words and a year, as in "From a@b.org Thu Aug 22 12:36:23 2002";
/// anything may follow the year.
bool is_mbox_separator(const char* piece, std::size_t length);

/// Where a message of an mbox ends; when its Content-Length says where it
/// ends, where its body begins and where that field's line begins (-1
/// otherwise).
struct mbox_message {
  std::int64_t end;
  std::int64_t counted_body = -1;
  std::int64_t counted_field = -1;
};

/// Finds where the message that begins at the input's position (at its
/// envelope line) ends, in a file of `size` bytes: where its header's
/// Content-Length puts it, when the counted body and one byte more reach
/// the end of the file or a line that begins with "From "; else at the next
/// line after an empty line that is an envelope line; else at the end.
/// Leaves the input where it was. The input must have no end of its own.
mbox_message find_message_end(line_reader& input, std::int64_t size);

/// Repairs the message of an mbox that the input holds from its position to
/// its end (see `line_reader::set_end`): the envelope line as it stands,
/// then the message after it as `repair_message` repairs one; a message
/// without a header line after its envelope line is copied byte for byte.
/// A message that its Content-Length ends (`message`, as
/// `find_message_end` found it) keeps that field, saying the length of its
/// repaired body, measured first through `counter`. Makes the input's first
/// byte the one after the envelope line.
void repair_mbox_message(line_reader& input, line_writer& output, line_writer& counter, const mbox_message& message);

/// Size of the buffer of a writer that counts a body's repair.
constexpr std::size_t MBOX_COUNTER_SIZE = 4096;

/// Repairs every message of an mbox from the input's position, which
/// begins one, to `size` bytes into the file; returns the first read or
/// write error, or 0. Finishes neither stream.
int repair_mbox(line_reader& input, line_writer& output, std::int64_t size);

#endif  // MIMEFIX_MIME_MBOX_H_
