#include "mime/header_block.h"

#include <cstring>

#include "mime/text.h"

namespace {

constexpr std::size_t VALUE_MAX = 255;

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
    if (input.read_line(continuation) == 0) break;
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
  if (input.read_line(line) == 0) return;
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
    if (input.read_line(line) == 0) return;
  }
}

void write_header_block(line_reader& input, line_writer& output, header_info& info, bool top_level) {
  lower_case(info.charset);
  if (info.charset[0] == '\0' || std::strstr(info.charset, "windows") != nullptr) {
    output.write_format("Content-Type: %s; charset=iso-8859-1", info.media_type);
    if (info.boundary[0] != '\0') output.write_format(";boundary=\"%s\"", info.boundary);
    output.write_string("\n");
  }
  if (info.transfer_encoding[0] == '\0') output.write_string("Content-Transfer-Encoding: 8bit\n");
  if (top_level && info.mime_version[0] == '\0') output.write_string("MIME-Version: 1.0\n");

  char line[LINE_BUFFER_SIZE];
  std::size_t length;
  while ((length = input.read_line(line)) != 0 && line[0] != '\n') output.write_bytes(line, length);
  output.write_char('\n');
}
