#include "mime/header_block.h"

#include <cstring>

#include "mime/text.h"

namespace {

constexpr std::size_t VALUE_MAX = 255;

// Reads the next line into `line`: its first piece, with the pieces after
// it passed over. Returns false at end of input.
bool read_first_piece(line_reader& input, char (&line)[LINE_BUFFER_SIZE]) {
  const std::size_t length = input.read_line(line);
  if (length == 0) return false;
  if (continues_line(line, length)) {
    char rest[LINE_BUFFER_SIZE];
    std::size_t rest_length;
    do rest_length = input.read_line(rest);
    while (continues_line(rest, rest_length));
  }
  return true;
}

// Stores a value as the scanner keeps it: cut to fit, trimmed, unquoted.
template <std::size_t N>
void store(char (&field)[N], const char* value) {
  copy_text(field, N, value, N - 1);
  strip_quotes(trim_blanks(field));
}

// Takes one ";"-separated token of a Content-Type value apart.
void scan_parameter(char* token, header_info& info) {
  trim_blanks(token);
  const int equals = find_char(token, '=');
  if (equals < 0) {
    store(info.media_type, token);
    return;
  }
  token[equals] = '\0';
  const char* value = token + equals + 1;
  if (equals_ignore_case(token, "charset")) {
    store(info.charset, value);
  } else if (equals_ignore_case(token, "boundary")) {
    store(info.boundary, value);
  }
}

// Gathers a Content-Type value with its continuation lines and scans its
// parameters. Returns whether a continuation line ended the block.
bool scan_content_type(line_reader& input, const char* text, header_info& info) {
  char value[LINE_BUFFER_SIZE];
  copy_text(value, sizeof value, text, VALUE_MAX);
  trim_blanks(value);

  bool block_over = false;
  char continuation[LINE_BUFFER_SIZE];
  while (value[0] != '\0' && value[std::strlen(value) - 1] == ';') {
    if (!read_first_piece(input, continuation)) break;
    trim_blanks(continuation);
    if (continuation[0] == '\0') {
      block_over = true;
      break;
    }
    append_text(value, sizeof value, continuation);
  }

  char token[LINE_BUFFER_SIZE];
  for (const char* at = value; *at != '\0';) {
    if (*at == ';') {
      ++at;
      continue;
    }
    const char* end = std::strchr(at, ';');
    const std::size_t length = end == nullptr ? std::strlen(at) : static_cast<std::size_t>(end - at);
    copy_text(token, sizeof token, at, length);
    scan_parameter(token, info);
    at += length;
  }
  return block_over;
}

}  // namespace

void scan_header_block(line_reader& input, header_info& info) {
  info.boundary[0] = info.charset[0] = info.media_type[0] = '\0';
  info.transfer_encoding[0] = info.mime_version[0] = '\0';

  char line[LINE_BUFFER_SIZE];
  if (!read_first_piece(input, line)) return;
  for (;;) {
    // The line's text ends at its first zero byte, whatever follows it.
    trim_blanks(line);
    if (line[0] == '\0') return;
    const int colon = find_char(line, ':');
    if (colon >= 0) {
      line[colon] = '\0';
      const char* value = line + colon + 1;
      if (equals_ignore_case(line, "Content-Type")) {
        if (scan_content_type(input, value, info)) return;
      } else if (equals_ignore_case(line, "Content-Transfer-Encoding")) {
        store(info.transfer_encoding, value);
      } else if (equals_ignore_case(line, "MIME-Version")) {
        store(info.mime_version, value);
      }
    }
    if (!read_first_piece(input, line)) return;
  }
}

block_kind part_kind(const header_info& top) {
  return equals_ignore_case(top.media_type, "multipart/digest") ? block_kind::digest_part : block_kind::part;
}

namespace {

// What the writer adds, each asked of a lower-cased charset; the writer and
// `block_gains_line` ask the same, so the two cannot disagree.
bool gains_content_type(const header_info& info) {
  return info.charset[0] == '\0' || std::strstr(info.charset, "windows") != nullptr;
}
bool gains_transfer_encoding(const header_info& info) { return info.transfer_encoding[0] == '\0'; }
bool gains_mime_version(const header_info& info, block_kind kind) {
  return kind == block_kind::top_level && info.mime_version[0] == '\0';
}

}  // namespace

bool block_gains_line(header_info& info, block_kind kind) {
  lower_case(info.charset);
  return gains_content_type(info) || gains_transfer_encoding(info) || gains_mime_version(info, kind);
}

void write_header_block(line_reader& input, line_writer& output, header_info& info, block_kind kind) {
  lower_case(info.charset);
  if (gains_content_type(info)) {
    // A line without a type would leave readers no type at all, not the
    // one the block had by default.
    const char* type = info.media_type;
    if (type[0] == '\0') type = kind == block_kind::digest_part ? "message/rfc822" : "text/plain";
    output.write_format("Content-Type: %s; charset=iso-8859-1", type);
    if (info.boundary[0] != '\0') output.write_format(";boundary=\"%s\"", info.boundary);
    output.write_string("\n");
  }
  if (gains_transfer_encoding(info)) output.write_string("Content-Transfer-Encoding: 8bit\n");
  if (gains_mime_version(info, kind)) output.write_string("MIME-Version: 1.0\n");

  char line[LINE_BUFFER_SIZE];
  std::size_t length;
  bool line_start = true;
  while ((length = input.read_line(line)) != 0 && !(line_start && line[0] == '\n')) {
    output.write_bytes(line, length);
    line_start = !continues_line(line, length);
  }
  output.write_char('\n');
}
