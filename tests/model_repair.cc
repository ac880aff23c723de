#include "model_repair.h"

#include <cstddef>
#include <vector>

#include "repair_check.h"

namespace {

// What one header block says; an empty string is an absent value.
struct block_values {
  std::string boundary, charset, media_type, transfer_encoding, mime_version;
};

// A piece as the string routines see it: up to its first zero byte.
std::string text_of(const std::string& piece) { return piece.substr(0, piece.find('\0')); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(const std::string& s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end && is_blank(s[begin])) ++begin;
  while (end > begin && is_blank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

std::string unquote(std::string s) {
  if (!s.empty() && s.front() == '"') s.erase(0, 1);
  if (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

// Cut to `limit` characters, trimmed, unquoted: how every value is kept.
std::string kept(const std::string& value, std::size_t limit) { return unquote(trim(value.substr(0, limit))); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lowered(std::string s) {
  for (char& c : s) c = lower(c);
  return s;
}

bool same_ignoring_case(const std::string& a, const std::string& b) { return lowered(a) == lowered(b); }

void take_parameters(const std::string& value, block_values& v) {
  std::size_t at = 0;
  while (at < value.size()) {
    std::size_t end = value.find(';', at);
    if (end == std::string::npos) end = value.size();
    if (end > at) {
      const std::string token = trim(value.substr(at, end - at));
      const std::size_t equals = token.find('=');
      if (equals == std::string::npos) {
        v.media_type = kept(token, 255);
      } else {
        const std::string key = token.substr(0, equals);
        if (same_ignoring_case(key, "charset")) {
          v.charset = kept(token.substr(equals + 1), 255);
        } else if (same_ignoring_case(key, "boundary")) {
          v.boundary = kept(token.substr(equals + 1), 255);
        }
      }
    }
    at = end + 1;
  }
}

// The lines of the input, each with its line feed, made of the pieces the
// reader delivers.
std::vector<std::string> lines_of(std::string_view input) {
  std::vector<std::string> lines(1);
  for (const std::string& piece : model_pieces(input)) {
    lines.back() += piece;
    if (piece.back() == '\n') lines.emplace_back();
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

// All that is looked at of a line: its first piece.
std::string first_piece(const std::string& line) { return line.substr(0, 255); }

// The values of the header block whose first line is lines[at].
block_values scan(const std::vector<std::string>& lines, std::size_t at) {
  block_values v;
  while (at < lines.size()) {
    const std::string line = trim(text_of(first_piece(lines[at++])));
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = line.substr(colon + 1);
    if (same_ignoring_case(name, "Content-Type")) {
      std::string joined = trim(value);
      bool block_over = false;
      while (!joined.empty() && joined.back() == ';' && at < lines.size()) {
        const std::string more = trim(text_of(first_piece(lines[at++])));
        if (more.empty()) {
          block_over = true;
          break;
        }
        joined = (joined + more).substr(0, 255);
      }
      take_parameters(joined, v);
      if (block_over) break;
    } else if (same_ignoring_case(name, "Content-Transfer-Encoding")) {
      v.transfer_encoding = kept(value, 255);
    } else if (same_ignoring_case(name, "MIME-Version")) {
      v.mime_version = kept(value, 15);
    }
  }
  return v;
}

// Appends the repaired block whose first line is lines[at]; returns the
// index of the line after the one that ended it.
std::size_t repair_block(const std::vector<std::string>& lines, std::size_t at, const std::string& default_type,
                         bool top_level, std::string& out) {
  const block_values v = scan(lines, at);
  const std::string charset = lowered(v.charset);
  if (charset.empty() || charset.find("windows") != std::string::npos) {
    out += "Content-Type: " + (v.media_type.empty() ? default_type : v.media_type) + "; charset=iso-8859-1";
    if (!v.boundary.empty()) out += ";boundary=\"" + v.boundary + "\"";
    out += "\n";
  }
  if (v.transfer_encoding.empty()) out += "Content-Transfer-Encoding: 8bit\n";
  if (top_level && v.mime_version.empty()) out += "MIME-Version: 1.0\n";
  while (at < lines.size()) {
    const std::string& line = lines[at++];
    if (line[0] == '\n') break;
    out += line;
  }
  out += "\n";
  return at;
}

bool is_delimiter(const std::string& line, const std::string& boundary) {
  const std::string text = text_of(first_piece(line));
  return text.size() == boundary.size() + 3 && text.compare(0, 2, "--") == 0 &&
         text.compare(2, boundary.size(), boundary) == 0;
}

}  // namespace

std::string model_repair(std::string_view input) {
  const std::vector<std::string> lines = lines_of(input);
  std::string text;
  std::size_t at = repair_block(lines, 0, "text/plain", true, text);
  const block_values top = scan(lines, 0);
  const std::string part_type = lowered(top.media_type) == "multipart/digest" ? "message/rfc822" : "text/plain";
  while (at < lines.size()) {
    const std::string& line = lines[at++];
    text += line;
    if (!top.boundary.empty() && is_delimiter(line, top.boundary)) {
      at = repair_block(lines, at, part_type, false, text);
    }
  }
  // Every line ends as the input's first line feed does.
  const std::size_t first_feed = input.find('\n');
  const bool crlf = first_feed != std::string_view::npos && first_feed > 0 && input[first_feed - 1] == '\r';
  std::string file;
  file.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n' && crlf) file += '\r';
    file += c;
  }
  return file;
}
