/*
 * Checks how many leading blocks of a text can be passed over before the first that holds a line
 * end to convert or a stop at the start of a line. A table of hand-made texts with known counts
 * runs through each entry of scan_ways(); a random test then holds those entries and clean_blocks
 * to the first entry. The scans get a pointer one byte into the string, because whether a block's
 * first byte matters can depend on the byte before it.
 */
#include "io/clean_blocks.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// `blocks` blocks of text that needs nothing, with `at` put at `offset`
// (from the first block's start; -1 is the byte before it), and one byte
// before the blocks.
std::string blocks_with(std::size_t blocks, long offset, const std::string& at, char before = 'x') {
  std::string text(1 + blocks * SCAN_BLOCK, 'x');
  text[0] = before;
  // The shift by one makes offset 64 the first byte of the second block, at text[65]. An empty
  // `at` changes nothing, which the case without blocks relies on too.
  text.replace(static_cast<std::size_t>(offset + 1), at.size(), at);
  return text;
}

constexpr scan_rule TO_CRLF{true, true, '-'};
constexpr scan_rule TO_LF{false, true, '-'};
constexpr scan_rule TO_CRLF_NO_STOP{true, false, '\n'};

TEST(CleanBlocks, CountsTheBlocksBeforeTheFirstThatHoldsSomethingToActOn) {
  struct scan_case {
    const char* name;
    std::string text;  // its first byte lies before the blocks
    scan_rule rule;
    std::size_t clean;
  };
  const std::size_t four = 4;
  // A block is charged with the line feed or the stop's character itself, not with what leads up
  // to it. A CR LF at offset 63 has its line feed in the second block, so going to bare line feeds
  // one block is clean; a line feed at 127 with the stop at 128 leaves two.
  const scan_case cases[] = {
      {"nothing at all", blocks_with(four, 0, ""), TO_CRLF, 4},
      {"CR LF lines, to CR LF", blocks_with(four, 10, "\r\nab\r\ncd"), TO_CRLF, 4},
      {"a bare line feed in the third block, to CR LF", blocks_with(four, 2 * 64 + 5, "\n"), TO_CRLF, 2},
      {"a bare line feed at a block's first byte", blocks_with(four, 64, "\n"), TO_CRLF, 1},
      {"a bare line feed at a block's last byte", blocks_with(four, 127, "\n"), TO_CRLF, 1},
      {"a CR LF across two blocks, to CR LF", blocks_with(four, 63, "\r\n"), TO_CRLF, 4},
      {"a CR before the blocks, their first byte a line feed", blocks_with(four, 0, "\n", '\r'), TO_CRLF, 4},
      {"no CR before the blocks, their first byte a line feed", blocks_with(four, 0, "\n"), TO_CRLF, 0},
      {"bare line feeds, to bare", blocks_with(four, 3, "a\nb\nc\n"), TO_LF, 4},
      {"a CR LF in the second block, to bare", blocks_with(four, 70, "\r\n"), TO_LF, 1},
      {"a CR LF across two blocks, to bare", blocks_with(four, 63, "\r\n"), TO_LF, 1},
      {"a CR before the blocks, to bare", blocks_with(four, 0, "\n", '\r'), TO_LF, 0},
      {"a lone CR", blocks_with(four, 9, "\rz"), TO_CRLF, 4},
      {"a line that begins with the stop", blocks_with(four, 100, "\r\n--b1"), TO_CRLF, 1},
      {"a stop at a block's first byte, the line feed before it", blocks_with(four, 127, "\n-"), TO_LF, 2},
      {"the stop's character inside a line", blocks_with(four, 100, "a-b"), TO_CRLF, 4},
      {"the blocks begin a line with the stop", blocks_with(four, 0, "-", '\n'), TO_CRLF, 0},
      {"a line that begins with the stop, and no stop asked", blocks_with(four, 100, "\r\n--b1"), TO_CRLF_NO_STOP, 4},
      {"no blocks", blocks_with(0, -1, ""), TO_CRLF, 0},
  };
  for (const scan_way& way : scan_ways()) {
    for (const scan_case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.name);
      EXPECT_EQ(way.count(c.text.data() + 1, (c.text.size() - 1) / SCAN_BLOCK, c.rule), c.clean);
    }
  }
}

// Random bytes from a few that matter, with a mark now and then: every way
// this processor runs counts as the plain one does.
TEST(CleanBlocks, EveryWayCountsAsThePlainOne) {
  ASSERT_GE(scan_ways().size(), 1u);
  EXPECT_STREQ(scan_ways()[0].name, "plain");
  // The fixed seed gives the same texts in every run, so a failing round can be repeated.
  std::mt19937_64 random(7);
  const scan_rule rules[] = {TO_CRLF, TO_LF, TO_CRLF_NO_STOP, {false, false, '\n'}};
  for (int round = 0; round < 20000; ++round) {
    const std::size_t blocks = random() % 9;
    std::string text(1 + blocks * SCAN_BLOCK + 1, 'a');
    const std::size_t marks = random() % 4;
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = "ab\r\n"[random() % (marks == 0 ? 1 : 2)];
    // Marks may also fall on the byte before the blocks or the one after them, and may overwrite
    // one another.
    for (std::size_t m = 0; m < marks && text.size() > 1; ++m) text[random() % text.size()] = "\r\n-"[random() % 3];
    const scan_rule& rule = rules[random() % 4];
    const std::size_t plain = scan_ways()[0].count(text.data() + 1, blocks, rule);
    for (const scan_way& way : scan_ways()) {
      ASSERT_EQ(way.count(text.data() + 1, blocks, rule), plain) << way.name << " in round " << round;
    }
    EXPECT_EQ(clean_blocks(text.data() + 1, blocks, rule), plain);
  }
}

}  // namespace
