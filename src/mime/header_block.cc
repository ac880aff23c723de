#include "mime/header_block.h"

#include <cstdio>
#include <cstring>

#include "mime/text.h"

namespace {

constexpr std::size_t VALUE_MAX = 255;

// The scanner's line in hand: the first piece of a line, with the pieces
// after it passed over.
struct scan_line {
  char text[LINE_BUFFER_SIZE];
  // The line holds more than 255 characters before its line feed: the
  // piece's text may end inside a token.
  bool cut = false;

  // Reads the next line; returns false at end of input.
  bool read(line_reader& input) {
    const std::size_t length = input.read_line(text);
    if (length == 0) return false;
    cut = false;
    if (continues_line(text, length)) {
      char rest[LINE_BUFFER_SIZE];
      std::size_t rest_length = input.read_line(rest);
      // A line of exactly 255 characters leaves only its line feed.
      cut = rest_length != 0 && rest[0] != '\n';
      while (continues_line(rest, rest_length)) rest_length = input.read_line(rest);
    }
    return true;
  }
};

// Stores a value as the scanner keeps it: cut to fit, trimmed, unquoted.
template <std::size_t N>
void store(char (&field)[N], const char* value) {
  copy_text(field, N, value, N - 1);
  strip_quotes(trim_blanks(field));
}

// Whether `name` is `header`, met for the first time in the block.
bool first_of(bool& seen, const char* name, const char* header) {
  if (seen || !equals_ignore_case(name, header)) return false;
  seen = true;
  return true;
}

bool is_blank_text(const char* text) { return text[std::strspn(text, " \t\r\n")] == '\0'; }



// What readers take for a header line of its own: a ":" behind a name that
// holds none of the characters a parameter or a fold would.
bool is_header_line(const char* line) {
  const std::size_t name = std::strcspn(line, " \t=\";:");
  return name > 0 && line[name] == ':';
}

// Whether `line` goes on with the Content-Type value gathered so far. A
// line of blanks never does: it ends the block.
bool continues_value(const char* value, const char* line) {
  if (is_blank_text(line)) return false;
  const bool folded = line[0] == ' ' || line[0] == '\t';
  if (value[0] == '\0') return folded;
  return value[std::strlen(value) - 1] == ';' && (folded || !is_header_line(line));
}

// Keeps a parameter for the inserted line if it fits there whole.
void keep_parameter(const char* token, header_info& info) {
  if (std::strlen(info.parameters) + 2 + std::strlen(token) > VALUE_MAX) return;
  append_text(info.parameters, sizeof info.parameters, "; ");
  append_text(info.parameters, sizeof info.parameters, token);
}

// Which of the parameters that count by their first occurrence came.
struct parameters_seen {
  bool charset = false;
  bool boundary = false;
};

// Takes `text` for the type where none came before: trimmed and unquoted,
// when that leaves it not empty and without a quote, which would open a
// quoted string on the inserted line.
void take_type(const char* text, header_info& info) {
  if (info.media_type[0] != '\0') return;
  store(info.media_type, text);
  if (find_char(info.media_type, '"') >= 0) info.media_type[0] = '\0';
}

// The index of the last blank or tab in `text`, or -1.
int last_blank(const char* text) {
  int last = -1;
  for (int i = 0; text[i] != '\0'; ++i) {
    if (text[i] == ' ' || text[i] == '\t') last = i;
  }
  return last;
}

// Takes one token of a Content-Type value apart; `whole` says that it was
// neither cut short nor left in an unclosed quoted string: only a whole
// parameter is repeated on the inserted line.
void scan_parameter(char* token, bool whole, parameters_seen& seen, header_info& info) {
  trim_blanks(token);
  const int equals = find_char(token, '=');
  if (equals < 0) {
    take_type(token, info);
    return;
  }
  // A name is read without the blanks around it (charset = x).
  char name[LINE_BUFFER_SIZE];
  copy_text(name, sizeof name, token, static_cast<std::size_t>(equals));
  trim_blanks(name);
  const char* value = token + equals + 1;
  if (equals_ignore_case(name, "charset")) {
    if (!seen.charset) store(info.charset, value);
    seen.charset = true;
  } else if (equals_ignore_case(name, "boundary")) {
    if (!seen.boundary) store(info.boundary, value);
    seen.boundary = true;
  } else if (std::strpbrk(name, " \t/") != nullptr) {
    // No reader takes this for a parameter. A blank in the name is a type
    // and a parameter without the ";" between them (TEXT/PLAIN
    // charset=US-ASCII): what comes before the last blank is a type.
    const int blank = last_blank(name);
    if (blank >= 0) {
      name[blank] = '\0';
      take_type(name, info);
    }
  } else if (whole) {
    keep_parameter(token, info);
  }
}

// Where the token that begins at `at` ends: at the first ";" outside a
// quoted string, or at the end of the value. A quoted string begins at a
// quote outside one and ends at the next quote that no backslash inside it
// takes along (\" and \\ do not end it); `open` says that one runs unclosed
// to the end of the value.
const char* token_end(const char* at, bool& open) {
  bool quoted = false;
  for (; *at != '\0' && (quoted || *at != ';'); ++at) {
    if (quoted && *at == '\\' && at[1] != '\0') {
      ++at;
    } else if (*at == '"') {
      quoted = !quoted;
    }
  }
  open = quoted;
  return at;
}

// Takes a whole Content-Type value apart, token by token, as readers split
// it: at each ";" outside a quoted string. `cut` says that its last token
// may have been cut short.
void scan_value(const char* value, bool cut, header_info& info) {
  char token[LINE_BUFFER_SIZE];
  parameters_seen seen;
  for (const char* at = value; *at != '\0';) {
    if (*at == ';') {
      ++at;
      continue;
    }
    bool open = false;
    const char* end = token_end(at, open);
    const auto length = static_cast<std::size_t>(end - at);
    copy_text(token, sizeof token, at, length);
    scan_parameter(token, !open && !(cut && *end == '\0'), seen, info);
    at = end;
  }
}

// Gathers the Content-Type value `text`, which lies in `line`, with the
// lines that continue it, and takes it apart. Leaves the line after them in
// `line`; returns false at end of input.
bool scan_content_type(line_reader& input, scan_line& line, const char* text, header_info& info) {
  char value[LINE_BUFFER_SIZE];
  copy_text(value, sizeof value, text, VALUE_MAX);
  trim_blanks(value);
  bool cut = line.cut;
  bool full = false;
  bool more;
  while ((more = line.read(input)) && continues_value(value, line.text)) {
    trim_blanks(line.text);
    full = full || std::strlen(value) + std::strlen(line.text) > VALUE_MAX;
    cut = line.cut;
    append_text(value, sizeof value, line.text);
  }
  scan_value(value, cut || full, info);
  return more;
}

}  // namespace

bool is_content_length_line(const char* line) {
  for (std::size_t i = 0; i < sizeof CONTENT_LENGTH_FIELD - 1; ++i) {
    const char c = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] - 'A' + 'a') : line[i];
    if (c != CONTENT_LENGTH_FIELD[i]) return false;
  }
  return true;
}

void scan_header_block(line_reader& input, header_info& info) {
  info.boundary[0] = info.charset[0] = info.media_type[0] = '\0';
  info.transfer_encoding[0] = info.mime_version[0] = info.parameters[0] = '\0';

  bool type_seen = false, encoding_seen = false, version_seen = false;
  scan_line line;
  bool more = line.read(input);
  while (more) {
    // The line's text ends at its first zero byte, whatever follows it.
    trim_blanks(line.text);
    if (line.text[0] == '\0') return;
    const int colon = find_char(line.text, ':');
    if (colon >= 0) {
      line.text[colon] = '\0';
      const char* value = line.text + colon + 1;
      if (first_of(type_seen, line.text, "Content-Type")) {
        // It leaves the line after the value in hand.
        more = scan_content_type(input, line, value, info);
        continue;
      }
      if (first_of(encoding_seen, line.text, "Content-Transfer-Encoding")) store(info.transfer_encoding, value);
      if (first_of(version_seen, line.text, "MIME-Version")) store(info.mime_version, value);
    }
    more = line.read(input);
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

void write_header_block(line_reader& input, line_writer& output, header_info& info, block_kind kind,
                        const counted_length& counted) {
  lower_case(info.charset);
  if (gains_content_type(info)) {
    // A line without a type would leave readers no type at all, not the
    // one the block had by default.
    const char* type = info.media_type;
    if (type[0] == '\0') type = kind == block_kind::digest_part ? "message/rfc822" : "text/plain";
    output.write_format("Content-Type: %s; charset=iso-8859-1", type);
    if (info.boundary[0] != '\0') output.write_format(";boundary=\"%s\"", info.boundary);
    output.write_string(info.parameters);
    output.write_string("\n");
  }
  if (gains_transfer_encoding(info)) output.write_string("Content-Transfer-Encoding: 8bit\n");
  if (gains_mime_version(info, kind)) output.write_string("MIME-Version: 1.0\n");

  char line[LINE_BUFFER_SIZE];
  std::size_t length;
  bool line_start = true;
  for (std::int64_t at = input.tell(); (length = input.read_line(line)) != 0 && !(line_start && line[0] == '\n');
       at = input.tell()) {
    if (counted.value >= 0 && at == counted.field && is_content_length_line(line)) {
      // Its number as the field's one piece holds it: blanks, perhaps a
      // plus, then digits.
      std::size_t digits = sizeof CONTENT_LENGTH_FIELD - 1;
      while (line[digits] == ' ' || line[digits] == '\t') ++digits;
      if (line[digits] == '+') ++digits;
      std::size_t after = digits;
      while (line[after] >= '0' && line[after] <= '9') ++after;
      char number[24];
      std::snprintf(number, sizeof number, "%lld", static_cast<long long>(counted.value));
      output.write_bytes(line, digits);
      output.write_string(number);
      output.write_bytes(line + after, length - after);
    } else {
      output.write_bytes(line, length);
    }
    line_start = !continues_line(line, length);
  }
  output.write_char('\n');
}
