#include "model_repair.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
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

namespace {

// The line of `text` that begins at `at`, with its line feed if it has one.
std::string_view line_at(std::string_view text, std::size_t at) {
  const std::size_t feed = text.find('\n', at);
  return text.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed + 1 - at);
}

bool is_empty_line(std::string_view line) { return line == "\n" || line == "\r\n"; }

// An envelope line as mutt reads one, judged by its first 255 characters,
// up to a zero byte.
bool is_separator(std::string_view line) {
  static const std::regex rest(
      R"([ \t]*(([^ \t"\\]|\\.|"([^"\\]|\\.)*")+[ \t]+)?)"
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun)[ \t]+((Mon|Tue|Wed|Thu|Fri|Sat|Sun)[ \t]+)?)"
      R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[^ \t]*[ \t]+[0-9][^ \t]*[ \t]+)"
      R"([0-9]+:[0-9]+(:[0-9]+)?([^:0-9 \t][^ \t]*)?[ \t]+)"
      R"(([A-Za-z+-][^ \t]*[ \t]+([A-Za-z][^ \t]*[ \t]+)?\+?)?[0-9][\s\S]*)",
      std::regex::icase);
  if (line.substr(0, 5) != "From ") return false;
  std::string first(line.substr(0, 255));
  first = first.substr(0, first.find_first_of(std::string("\r\n\0", 3)));
  return std::regex_match(first.substr(5), rest);
}

// The value of the last Content-Length field of the header that begins at
// `at` (after the envelope line), -1 where it has none that counts; `body`
// is where its body begins, npos where no empty line ends it.
long long content_length(std::string_view text, std::size_t at, std::size_t& body) {
  static const std::regex field("content-length:[ \t]*\\+?0*([0-9]{1,18})[ \t\r]*\n", std::regex::icase);
  long long length = -1;
  bool counted = false;  // the field before was a Content-Length
  body = std::string_view::npos;
  while (at < text.size()) {
    const std::string_view line = line_at(text, at);
    if (is_empty_line(line)) {
      body = at + line.size();
      return length;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      // Folded onto more lines, it is no number.
      if (counted) length = -1;
      at += line.size();
      continue;
    }
    counted = false;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon <= 255) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length") {
        counted = true;
        length = -1;
        std::smatch m;
        const std::string whole(line);
        if (line.size() <= 255 && std::regex_match(whole, m, field)) length = std::stoll(m[1]);
      }
    }
    at += line.size();
  }
  return length;
}

// Where the message that begins at `start` ends; `counted` tells whether
// its Content-Length says so.
std::size_t message_end(std::string_view text, std::size_t start, bool& counted) {
  counted = false;
  std::size_t at = start + line_at(text, start).size();
  std::size_t body = 0;
  const long long length = content_length(text, at, body);
  if (body == std::string_view::npos) return text.size();
  if (length >= 0) {
    const std::size_t next = body + static_cast<std::size_t>(length) + 1;
    counted = next == text.size() || (next < text.size() && text.substr(next, 5) == "From ");
    if (counted) return next;
  }
  // From the empty line that ends the header on.
  bool after_empty = true;
  for (at = body; at < text.size();) {
    const std::string_view line = line_at(text, at);
    if (after_empty && is_separator(line)) return at;
    after_empty = is_empty_line(line);
    at += line.size();
  }
  return text.size();
}

bool begins_header_field(std::string_view line) {
  if (line.substr(0, 5) == "From ") return false;
  const std::string_view piece = line.substr(0, 255);
  std::size_t name = 0;
  while (name < piece.size() && static_cast<unsigned char>(piece[name]) > ' ' &&
         static_cast<unsigned char>(piece[name]) < 0x7f && piece[name] != ':') {
    ++name;
  }
  return name > 0 && name < piece.size() && piece[name] == ':';
}

}  // namespace

std::vector<std::size_t> model_mbox_starts(std::string_view input) {
  std::vector<std::size_t> starts;
  bool counted = false;
  for (std::size_t at = 0; at < input.size(); at = message_end(input, at, counted)) starts.push_back(at);
  return starts;
}

namespace {

// The repair of a message whose Content-Length ends it: the last such line,
// the one that counted, then counts the repaired body, less the byte mutt
// counts after it, in place of its own number.
std::string with_counted_length(const std::string& repaired) {
  std::size_t at = 0;
  std::size_t field = std::string::npos;
  while (at < repaired.size()) {
    const std::string_view line = line_at(repaired, at);
    if (is_empty_line(line)) break;
    std::string start(line.substr(0, 15));
    for (char& c : start) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (start == "content-length:") field = at;
    at += line.size();
  }
  // A body the repair emptied (of a final 0x1A) keeps the old line.
  if (at >= repaired.size() || field == std::string::npos) return repaired;
  const std::size_t body = at + line_at(repaired, at).size();
  if (body == repaired.size()) return repaired;
  std::size_t digits = field + 15;
  while (repaired[digits] == ' ' || repaired[digits] == '\t') ++digits;
  if (repaired[digits] == '+') ++digits;
  std::size_t after = digits;
  while (std::isdigit(static_cast<unsigned char>(repaired[after]))) ++after;
  return repaired.substr(0, digits) + std::to_string(repaired.size() - body - 1) + repaired.substr(after);
}

}  // namespace

std::string model_mbox_repair(std::string_view input) {
  std::string out;
  for (std::size_t at = 0; at < input.size();) {
    bool counted = false;
    const std::size_t end = message_end(input, at, counted);
    const std::string_view message = input.substr(at, end - at);
    std::string_view envelope = line_at(message, 0);
    std::string_view rest = message.substr(envelope.size());
    // A 0x1A that ends the message is no byte of it.
    if (rest == "\x1a") rest = {};
    if (rest.empty()) {
      // The envelope line's own last byte, a 0x1A, ends the input.
      if (!envelope.empty() && envelope.back() == 0x1a) envelope.remove_suffix(1);
      out += envelope;
    } else if (!begins_header_field(line_at(rest, 0))) {
      out += message;
    } else {
      out += envelope;
      out += counted ? with_counted_length(model_repair(rest)) : model_repair(rest);
    }
    at = end;
  }
  return out;
}
