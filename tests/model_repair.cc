#include "model_repair.h"

#include <cstddef>
#include <vector>

#include "repair_check.h"

namespace {

// What one header block says; an empty string is an absent value.
struct block_values {
  std::string boundary, charset, media_type, transfer_encoding, mime_version;
  // What the inserted Content-Type line repeats: "; " and a parameter, each.
  std::string kept_parameters;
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

// One token of a Content-Type value, as split at the ";"s outside quoted
// strings.
struct value_token {
  std::string text;
  bool unclosed = false;  // a quoted string in it runs to the value's end
  bool last = false;      // it runs to the value's end
};

// Splits a Content-Type value as readers do: a quote outside a quoted
// string opens one; inside, a backslash takes the character after it
// along and a quote closes it.
std::vector<value_token> tokens_of(const std::string& value) {
  std::vector<value_token> tokens;
  value_token token;
  bool in_quotes = false, escaped = false;
  for (const char c : value) {
    if (escaped) {
      escaped = false;
    } else if (in_quotes && c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == ';' && !in_quotes) {
      if (!token.text.empty()) tokens.push_back(token);
      token.text.clear();
      continue;
    }
    token.text += c;
  }
  if (!token.text.empty()) {
    token.unclosed = in_quotes;
    token.last = true;
    tokens.push_back(token);
  }
  return tokens;
}

bool holds_blank(const std::string& s) { return s.find_first_of(" \t") != std::string::npos; }

// Takes the Content-Type value apart; `last_cut` says that its last token
// may lack its end.
void take_parameters(const std::string& value, bool last_cut, block_values& v) {
  bool charset_found = false, boundary_found = false;
  // The type where none came before: trimmed, unquoted, not empty and
  // without a quote.
  const auto type_from = [&v](const std::string& text) {
    const std::string type = kept(text, 255);
    if (v.media_type.empty() && type.find('"') == std::string::npos) v.media_type = type;
  };
  for (const value_token& token : tokens_of(value)) {
    const std::string t = trim(token.text);
    const std::size_t equals = t.find('=');
    if (equals == std::string::npos) {
      type_from(t);
      continue;
    }
    const std::string key = trim(t.substr(0, equals));
    if (same_ignoring_case(key, "charset")) {
      if (!charset_found) v.charset = kept(t.substr(equals + 1), 255);
      charset_found = true;
    } else if (same_ignoring_case(key, "boundary")) {
      if (!boundary_found) v.boundary = kept(t.substr(equals + 1), 255);
      boundary_found = true;
    } else if (holds_blank(key)) {
      // "TEXT/PLAIN charset=US-ASCII": a type, then a name, no ";".
      type_from(key.substr(0, key.find_last_of(" \t")));
    } else if (key.find('/') == std::string::npos && !token.unclosed && !(last_cut && token.last) &&
               v.kept_parameters.size() + 2 + t.size() <= 255) {
      v.kept_parameters += "; " + t;
    }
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

// Whether a line holds more than 255 characters before its line feed.
bool cut_line(const std::string& line) { return line.size() > 256 || (line.size() == 256 && line.back() != '\n'); }

// A ":" after at least one character, none a blank, a tab, "=", a quote or ";".
bool looks_like_header(const std::string& text) {
  const std::size_t colon = text.find(':');
  return colon != std::string::npos && colon > 0 && text.substr(0, colon).find_first_of(" \t=\";") == std::string::npos;
}

// Whether a line's text goes on with a Content-Type value gathered so far.
bool goes_on(const std::string& value, const std::string& text) {
  if (trim(text).empty()) return false;
  const bool folded = text[0] == ' ' || text[0] == '\t';
  if (value.empty()) return folded;
  return value.back() == ';' && (folded || !looks_like_header(text));
}

// The values of the header block whose first line is lines[at]: the first
// of each header name counts.
block_values scan(const std::vector<std::string>& lines, std::size_t at) {
  block_values v;
  bool type_done = false, encoding_done = false, version_done = false;
  while (at < lines.size()) {
    const bool cut = cut_line(lines[at]);
    const std::string line = trim(text_of(first_piece(lines[at++])));
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = line.substr(colon + 1);
    if (!type_done && same_ignoring_case(name, "Content-Type")) {
      type_done = true;
      std::string joined = trim(value);
      bool last_cut = cut, overflow = false;
      while (at < lines.size() && goes_on(joined, text_of(first_piece(lines[at])))) {
        joined += trim(text_of(first_piece(lines[at])));
        if (joined.size() > 255) {
          overflow = true;
          joined.resize(255);
        }
        last_cut = cut_line(lines[at++]);
      }
      take_parameters(joined, last_cut || overflow, v);
    } else if (!encoding_done && same_ignoring_case(name, "Content-Transfer-Encoding")) {
      encoding_done = true;
      v.transfer_encoding = kept(value, 255);
    } else if (!version_done && same_ignoring_case(name, "MIME-Version")) {
      version_done = true;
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
    out += v.kept_parameters;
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
