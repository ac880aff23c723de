/*
 * Models line cutting in two passes, first normalizing line ends, then splitting, so CR LF counts
 * as one character towards the limit.
 */
#include "repair_check.h"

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
    // A line of 255 characters plus its line feed gives two pieces, the second holding just the
    // line feed.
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
