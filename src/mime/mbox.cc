#include "mime/mbox.h"

#include <cerrno>
#include <cstring>

#include "mime/header_block.h"
#include "mime/message.h"
#include "mime/text.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the word at `at` begins with one of the three-letter `names`.
bool begins_with_name(const char* at, const char* names) {
  for (const char* name = names; *name != '\0'; name += 3) {
    int i = 0;
    while (i < 3 && at[i] != '\0' && folded(at[i]) == folded(name[i])) ++i;
    if (i == 3) return true;
  }
  return false;
}

bool is_day_name(const char* at) { return begins_with_name(at, "MonTueWedThuFriSatSun") && is_blank(at[3]); }

// The start of the word after the one at `at`, or of the empty text at the
// line's end.
const char* next_word(const char* at) {
  while (*at != '\0' && !is_blank(*at)) ++at;
  while (is_blank(*at)) ++at;
  return at;
}

// Reads digits at `at` as hours, minutes and perhaps seconds.
bool is_time(const char* at) {
  for (int field = 0; field < 3; ++field) {
    if (!is_digit(*at)) return false;
    while (is_digit(*at)) ++at;
    if (*at != ':') return field >= 1;
    ++at;
  }
  return false;
}

// Passes over the sender, which may be quoted and hold blanks there;
// returns null where its quote never ends.
const char* after_sender(const char* at) {
  bool quoted = false;
  for (; *at != '\0' && (quoted || !is_blank(*at)); ++at) {
    if (*at == '\\') {
      if (*++at == '\0') return nullptr;
    } else if (*at == '"') {
      quoted = !quoted;
    }
  }
  if (quoted) return nullptr;
  while (is_blank(*at)) ++at;
  return at;
}

// Whether `piece` begins a header field: a name of printable characters
// without blanks or colons, then ":".
bool begins_header_field(const char* piece, std::size_t length) {
  return !is_envelope_line(piece, length) && begins_message(piece, length);
}

// Reads the rest of a line whose first piece is `piece`.
void finish_line(line_reader& input, const char* piece, std::size_t length) {
  char rest[LINE_BUFFER_SIZE];
  while (continues_line(piece, length)) {
    length = input.read_line(rest);
    piece = rest;
  }
}

// Whether `piece` is a Content-Length field; `value` is its number, as
// mutt reads one (a "+" and leading zeros allowed), or -1 where that is no
// number or the line is longer than its piece.
bool is_content_length(const char* piece, std::size_t length, std::int64_t& value) {
  if (!is_content_length_line(piece)) return false;
  value = -1;
  const char* at = piece + sizeof CONTENT_LENGTH_FIELD - 1;
  while (is_blank(*at)) ++at;
  if (*at == '+') ++at;
  if (!is_digit(*at) || continues_line(piece, length)) return true;
  while (*at == '0' && is_digit(at[1])) ++at;
  // No body is longer than 18 digits count.
  std::int64_t number = 0;
  for (int digits = 0; is_digit(*at); ++at, ++digits) {
    if (digits == 18) return true;
    number = number * 10 + (*at - '0');
  }
  while (is_blank(*at) || *at == '\r') ++at;
  if (*at == '\n' && at[1] == '\0') value = number;
  return true;
}

// Reads the header after the envelope line up to its empty line, and finds
// the value of its last Content-Length, the one mutt goes by (-1: none, or
// none that counts), and where that field begins (`field`).
// `blank` is where the empty line begins, -1 where the header runs to the
// end of the input.
std::int64_t scan_header(line_reader& input, std::int64_t& field, std::int64_t& blank) {
  char piece[LINE_BUFFER_SIZE];
  std::int64_t length = -1;
  bool counted = false;  // the last field was a Content-Length
  blank = -1;
  for (;;) {
    const std::int64_t at = input.tell();
    const std::size_t got = input.read_line(piece);
    if (got == 0) return length;
    if (piece[0] == '\n') {
      blank = at;
      return length;
    }
    // A field folded onto a line of its own says more than a number.
    if (is_blank(piece[0])) {
      if (counted) length = -1;
    } else {
      std::int64_t value = -1;
      counted = is_content_length(piece, got, value);
      if (counted) {
        length = value;
        field = at;
      }
    }
    finish_line(input, piece, got);
  }
}

// Whether a line that begins with "From " starts at `position`, or the
// file ends there.
bool ends_message_at(line_reader& input, std::int64_t position, std::int64_t size) {
  if (position == size) return true;
  if (position > size) return false;
  input.seek(position);
  char piece[LINE_BUFFER_SIZE];
  const std::size_t length = input.read_line(piece);
  return is_envelope_line(piece, length);
}

// Where the message that begins at the input's position ends (see
// `find_message_end`); leaves the input anywhere.
mbox_message scan_to_message_end(line_reader& input, std::int64_t size) {
  char piece[LINE_BUFFER_SIZE];
  finish_line(input, piece, input.read_line(piece));
  std::int64_t blank = -1;
  std::int64_t field = -1;
  const std::int64_t length = scan_header(input, field, blank);
  mbox_message message{size};
  if (blank >= 0) {
    input.seek(blank);
    input.read_line(piece);
    const std::int64_t body = input.tell();
    // As mutt takes it: the body it counts, one byte more, and then the
    // end or the next message.
    if (length >= 0 && length < size && ends_message_at(input, body + length + 1, size)) {
      return {body + length + 1, body, field};
    }
    input.seek(blank);
    while (input.skip_to_line_after_empty("From ")) {
      const std::int64_t at = input.tell();
      if (at >= size) break;
      const std::size_t got = input.read_line(piece);
      if (is_mbox_separator(piece, got)) {
        message.end = at;
        break;
      }
      finish_line(input, piece, got);
    }
  }
  return message;
}

// The Content-Length the repair of the message at the input's position,
// which begins its header, must say, where the old one ends it and its
// body begins at `body`: the body's repaired length but for the byte after
// it that mutt counts; -1 where it has none that ends it (`body` -1).
// Leaves the input where it was.
std::int64_t repaired_body_length(line_reader& input, line_writer& counter, std::int64_t body) {
  if (body < 0) return -1;
  const std::int64_t start = input.tell();
  header_info top;
  counter.count_only();
  counter.set_line_end(input.first_line_end());
  scan_header_block(input, top);
  input.seek(body);
  rewrite_body(input, counter, top);
  (void)counter.write_buffered();
  input.seek(start);
  return counter.written() - 1;
}

}  // namespace

bool is_mbox_separator(const char* piece, std::size_t length) {
  if (!is_envelope_line(piece, length)) return false;
  char line[LINE_BUFFER_SIZE];
  copy_text(line, sizeof line, piece, length);
  line[std::strcspn(line, "\r\n")] = '\0';
  const char* at = line + 5;
  while (is_blank(*at)) ++at;
  if (!is_day_name(at)) {
    at = after_sender(at);
    if (at == nullptr || !is_day_name(at)) return false;
  }
  at = next_word(at);
  // A sender whose name is that of a day.
  if (is_day_name(at)) at = next_word(at);
  if (!begins_with_name(at, "JanFebMarAprMayJunJulAugSepOctNovDec")) return false;
  at = next_word(at);
  if (!is_digit(*at)) return false;
  at = next_word(at);
  if (!is_time(at)) return false;
  at = next_word(at);
  // Time zones before the year, as "MET DST" or "+0200".
  for (int zone = 0; zone < 2 && (is_letter(*at) || ((*at == '+' || *at == '-') && zone == 0)); ++zone) {
    at = next_word(at);
  }
  // mutt reads the year as a number that may have a plus, so that a zone
  // after "MET" passes for one.
  if (*at == '+') ++at;
  return is_digit(*at);
}

mbox_message find_message_end(line_reader& input, std::int64_t size) {
  const std::int64_t start = input.tell();
  // The message is read again from its start: most fit in the buffer.
  input.pin(start);
  const mbox_message message = scan_to_message_end(input, size);
  input.pin(line_reader::NO_PIN);
  input.seek(start);
  return message;
}

void repair_mbox_message(line_reader& input, line_writer& output, line_writer& counter, const mbox_message& message) {
  // The envelope line keeps its own line end, whatever the message has.
  output.set_line_end(input.first_line_end());
  char piece[LINE_BUFFER_SIZE];
  std::size_t length = input.read_line(piece);
  output.write_bytes(piece, length);
  while (continues_line(piece, length)) {
    length = input.read_line(piece);
    output.write_bytes(piece, length);
  }
  input.start_here();
  const std::int64_t header = input.tell();
  length = input.read_line(piece);
  input.seek(header);
  if (length == 0) return;
  if (!begins_header_field(piece, length)) {
    input.copy_raw(output);
    return;
  }
  repair_message(input, output, {repaired_body_length(input, counter, message.counted_body), message.counted_field});
}

int repair_mbox(line_reader& input, line_writer& output, std::int64_t size) {
  line_writer counter(output.files(), MBOX_COUNTER_SIZE);
  if (!counter.has_buffer()) return ENOMEM;
  for (std::int64_t start = input.tell(); start < size && input.error() == 0 && output.error() == 0;) {
    const mbox_message message = find_message_end(input, size);
    input.set_end(message.end);
    repair_mbox_message(input, output, counter, message);
    input.set_end(line_reader::NO_END);
    input.seek(message.end);
    start = message.end;
  }
  return input.error() != 0 ? input.error() : output.error();
}
