/*
 * Edits zero-terminated text in place or copies it between fixed buffers, always leaving a zero
 * byte at the end. `append_text` relies on `copy_text` for its bounds, and both comparison and
 * lower-casing go through `fold`, so they agree on what a letter is.
 */
#include "mime/text.h"

#include <algorithm>
#include <cstring>

#include <string.h>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

char* trim_blanks(char* text) {
  std::size_t begin = 0;
  while (is_blank(text[begin])) ++begin;
  // " a b \n" gives begin 1 and end 4, leaving "a b"; text of blanks alone stops at `begin` and
  // becomes empty.
  std::size_t end = begin + std::strlen(text + begin);
  while (end > begin && is_blank(text[end - 1])) --end;
  std::memmove(text, text + begin, end - begin);
  text[end - begin] = '\0';
  return text;
}

char* strip_quotes(char* text) {
  std::size_t length = std::strlen(text);
  if (length > 0 && text[0] == '"') {
    std::memmove(text, text + 1, length);  // the zero byte moves too
    --length;
  }
  if (length > 0 && text[length - 1] == '"') text[length - 1] = '\0';
  return text;
}

int find_char(const char* text, char ch) {
  const char* at = std::strchr(text, ch);
  // `strchr` also finds the terminator, so a search for the zero byte is turned into -1 here.
  return at == nullptr || ch == '\0' ? -1 : static_cast<int>(at - text);
}

bool equals_ignore_case(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (fold(*a) != fold(*b)) return false;
  }
  return *a == *b;
}

void lower_case(char* text) {
  for (; *text != '\0'; ++text) *text = fold(*text);
}

void copy_text(char* to, std::size_t size, const char* from, std::size_t count) {
  // `size` must be at least 1, or `size - 1` wraps around. `strnlen` looks at no more than the
  // bytes wanted, so `from` may be a slice of a longer text.
  const std::size_t n = ::strnlen(from, std::min(count, size - 1));
  std::memmove(to, from, n);
  to[n] = '\0';
}

void append_text(char* to, std::size_t size, const char* from) {
  const std::size_t used = std::strlen(to);
  copy_text(to + used, size - used, from, size);
}
