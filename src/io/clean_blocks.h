// Layer 2, io: the search, ahead of a copy, for the bytes it must act on.
#ifndef MIMEFIX_IO_CLEAN_BLOCKS_H_
#define MIMEFIX_IO_CLEAN_BLOCKS_H_

#include <cstddef>
#include <span>

/// The bytes a copy looks at together.
constexpr std::size_t SCAN_BLOCK = 64;

/// What a copy must act on: a line feed whose line end changes (a bare one
/// when `to_crlf`, one after a CR otherwise) and, when `stops`, a line that
/// begins with `first`.
struct scan_rule {
  bool to_crlf;
  bool stops;
  char first;
};

/// How many of `blocks` blocks of SCAN_BLOCK bytes, one after another from
/// `at` on, hold nothing that `rule` asks a copy to act on. Each byte is
/// judged together with the one before it: `at[-1]` is read too.
std::size_t clean_blocks(const char* at, std::size_t blocks, const scan_rule& rule);

/// One way of `clean_blocks`, by the instructions of some processors.
struct scan_way {
  const char* name;
  std::size_t (*count)(const char* at, std::size_t blocks, const scan_rule& rule);
};

/// Every way this build has and this processor can run, the plainest
/// first; `clean_blocks` takes the last. For tests, which hold each to the
/// first.
std::span<const scan_way> scan_ways();

#endif  // MIMEFIX_IO_CLEAN_BLOCKS_H_
