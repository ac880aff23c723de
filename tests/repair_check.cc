#include "repair_check.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>

std::vector<std::string> model_pieces(std::string_view file) {
  std::string text;
  for (std::size_t i = 0; i < file.size(); ++i) {
    const char c = file[i];
    if (c == '\r' && i + 1 < file.size() && file[i + 1] == '\n') {
      text += '\n';
      ++i;
    } else if (!(c == '\x1a' && i + 1 == file.size())) {
      text += c;
    }
  }
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    piece += c;
    if (c == '\n' || piece.size() == 255) {
      pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

bool ends_scan(std::string_view piece) {
  for (char c : piece) {
    if (c == '\0') break;
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

namespace {

bool starts_with(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.size() - at >= prefix.size() && text.compare(at, prefix.size(), prefix) == 0;
}

// The length of an inserted header line at `at`, or 0.
std::size_t inserted_line(std::string_view text, std::size_t at) {
  const std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return 0;
  const std::string_view line = text.substr(at, end + 1 - at);
  if (line == "Content-Transfer-Encoding: 8bit\n" || line == "MIME-Version: 1.0\n") return line.size();
  if (!starts_with(line, 0, "Content-Type: ")) return 0;
  const std::size_t charset = line.rfind("; charset=iso-8859-1");
  if (charset == std::string_view::npos) return 0;
  const std::string_view tail = line.substr(charset + 20);
  const bool boundary = starts_with(tail, 0, ";boundary=\"") && tail.size() >= 13 && tail[tail.size() - 2] == '"';
  return tail == "\n" || boundary ? line.size() : 0;
}

}  // namespace

std::string check_repair(std::string_view input, std::string_view output) {
  std::string text;  // the output read back: CR LF as a line feed
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\n') return "line feed without CR at byte " + std::to_string(i);
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') {
      text += '\n';
      ++i;
    } else {
      text += output[i];
    }
  }
  const std::vector<std::string> pieces = model_pieces(input);

  // Depth-first over (place in the output, pieces matched): at each place
  // either the next piece or an inserted line follows.
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};
  std::unordered_set<std::uint64_t> seen;
  std::size_t furthest = 0;
  while (!stack.empty()) {
    const auto [at, matched] = stack.back();
    stack.pop_back();
    if (!seen.insert(static_cast<std::uint64_t>(at) * (pieces.size() + 1) + matched).second) continue;
    furthest = std::max(furthest, at);
    if (matched == pieces.size() && (at == text.size() || (at + 1 == text.size() && text[at] == '\n'))) return "";
    if (const std::size_t length = inserted_line(text, at)) stack.emplace_back(at + length, matched);
    if (matched < pieces.size() && starts_with(text, at, pieces[matched])) {
      stack.emplace_back(at + pieces[matched].size(), matched + 1);
    }
  }
  return "output departs from the input near character " + std::to_string(furthest);
}
