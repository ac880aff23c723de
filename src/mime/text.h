// Layer 3, mime: string routines over zero-terminated text in fixed-size buffers.
// Case folding touches only the ASCII letters A to Z.
#ifndef MIMEFIX_MIME_TEXT_H_
#define MIMEFIX_MIME_TEXT_H_

#include <cstddef>

/// Removes leading and trailing blanks, tabs, line feeds and carriage
/// returns in place, moving the rest to the start. Returns `text`.
char* trim_blanks(char* text);

/// Removes one double quote at the start and then one at the end, if there.
/// Returns `text`.
char* strip_quotes(char* text);

/// The index of the first `ch` in `text`, or -1.
int find_char(const char* text, char ch);

/// Whether `a` and `b` are equal, ignoring the case of A to Z.
bool equals_ignore_case(const char* a, const char* b);

/// Lower-cases A to Z in place.
void lower_case(char* text);

/// Copies at most `count` bytes of `from` (stopping at its end) into `to`,
/// which holds `size` bytes, keeping at most `size - 1` and a zero byte.
void copy_text(char* to, std::size_t size, const char* from, std::size_t count);

/// Appends `from` to the text in `to`, which holds `size` bytes; what does
/// not fit is dropped.
void append_text(char* to, std::size_t size, const char* from);

#endif  // MIMEFIX_MIME_TEXT_H_
