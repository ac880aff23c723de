/*
 * Repairs a message by reading each header block twice: one pass gathers its values, then the
 * input goes back and the block is written out with any added lines in front. The body between
 * blocks is streamed through unchanged. The top block's scanned values stay in use for the whole
 * body, since they supply the boundary and the kind of its parts.
 */
#include "mime/message.h"

#include "mime/header_block.h"

#include <cstring>

bool is_delimiter_line(const char* line, const char* boundary, std::size_t boundary_length) {
  // For boundary "abc" the length must be 6, as in "--abc" and a line feed; the closing "--abc--"
  // is longer, so no part is taken to begin after it.
  return line[0] == '-' && line[1] == '-' && std::strlen(line) == boundary_length + 3 &&
         std::memcmp(line + 2, boundary, boundary_length) == 0;
}

bool is_envelope_line(const char* piece, std::size_t length) {
  return length >= 5 && std::memcmp(piece, "From ", 5) == 0;
}

bool begins_message(const char* piece, std::size_t length) {
  if (is_envelope_line(piece, length)) return true;
  std::size_t name = 0;
  for (; name < length; ++name) {
    const auto c = static_cast<unsigned char>(piece[name]);
    if (c <= ' ' || c >= 0x7f || c == ':') break;
  }
  return name > 0 && name < length && piece[name] == ':';
}

bool top_block_gains_line(line_reader& input) {
  header_info top;
  scan_header_block(input, top);
  return block_gains_line(top, block_kind::top_level);
}

void rewrite_body(line_reader& input, line_writer& output, const header_info& top) {
  char line[LINE_BUFFER_SIZE];
  header_info part;
  const block_kind kind = part_kind(top);
  const std::size_t boundary_length = std::strlen(top.boundary);
  // Only a line that begins with "--" can be a delimiter line; all others
  // go through in bulk.
  const std::string_view stop = boundary_length == 0 ? "" : "--";
  bool line_start = true;
  for (;;) {
    line_start = input.copy_pieces(output, stop, line_start);
    std::size_t length = input.read_line(line);
    if (length == 0) return;
    output.write_bytes(line, length);
    // Tested before `line_start` is updated, so a later piece of a long line never counts as a
    // delimiter.
    const bool delimiter = line_start && boundary_length != 0 && is_delimiter_line(line, top.boundary, boundary_length);
    line_start = !continues_line(line, length);
    if (!delimiter) continue;
    // The part begins after the whole delimiter line.
    while (!line_start && (length = input.read_line(line)) != 0) {
      output.write_bytes(line, length);
      line_start = !continues_line(line, length);
    }
    const std::int64_t block = input.tell();
    scan_header_block(input, part);
    // The writer copies the block's own lines from the input, so it must stand at the block's
    // start again.
    input.seek(block);
    write_header_block(input, output, part, kind);
    line_start = true;
  }
}

int repair_message(line_reader& input, line_writer& output, const counted_length& length) {
  header_info top;
  output.set_line_end(input.first_line_end());
  scan_header_block(input, top);
  input.rewind();
  write_header_block(input, output, top, block_kind::top_level, length);
  rewrite_body(input, output, top);
  return input.error() != 0 ? input.error() : output.error();
}
