#include "mime/text.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

struct edit_case {
  const char* input;
  const char* expected;
};

// Applies `edit` to a copy of each input; it must change it in place.
template <std::size_t N>
void expect_edits(const edit_case (&cases)[N], char* (*edit)(char*)) {
  for (const edit_case& c : cases) {
    SCOPED_TRACE(c.input);
    char buffer[32];
    std::strcpy(buffer, c.input);
    EXPECT_EQ(edit(buffer), buffer);
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(TrimBlanks, RemovesOnlyBlanksTabsAndLineEndsAtBothEnds) {
  const edit_case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  abc", "abc"},
      {"abc \t\r\n", "abc"},
      {" \t a b \r\n", "a b"},
      {" \t\r\n", ""},
      {"\va\f", "\va\f"},  // vertical tab and form feed stay
      {"\n\nx\n\n", "x"},
  };
  expect_edits(cases, trim_blanks);
}

TEST(TrimBlanks, NeverTouchesBytesBeforeTheString) {
  char buffer[8] = {'#', ' ', ' ', '\0'};
  trim_blanks(buffer + 1);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_STREQ(buffer + 1, "");
}

TEST(StripQuotes, RemovesOneQuoteAtEachEnd) {
  const edit_case cases[] = {
      {"", ""},
      {"\"", ""},
      {"\"\"", ""},
      {"\"b1\"", "b1"},
      {"\"b1", "b1"},
      {"b1\"", "b1"},
      {"\"\"b1\"\"", "\"b1\""},
      {"a\"b", "a\"b"},
  };
  expect_edits(cases, strip_quotes);
}

// The rest of find_char is held by the rule tables; no caller asks for the
// zero byte, which strchr alone would find at the end.
TEST(FindChar, NeverFindsTheTerminatingZero) {
  EXPECT_EQ(find_char("abc", '\0'), -1);
  EXPECT_EQ(find_char("", '\0'), -1);
}

TEST(EqualsIgnoreCase, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(equals_ignore_case("Content-Type", "content-TYPE"));
  EXPECT_TRUE(equals_ignore_case("", ""));
  EXPECT_FALSE(equals_ignore_case("Content-Type", "Content-Typ"));
  EXPECT_FALSE(equals_ignore_case("Content-Type ", "Content-Type"));
  EXPECT_FALSE(equals_ignore_case("\xc4", "\xe4"));  // Latin-1 letters are not folded
  EXPECT_FALSE(equals_ignore_case("@", "`"));        // neighbours of A and a
}

TEST(LowerCase, FoldsOnlyAToZ) {
  char text[] = "Windows-1252 \xc4@[Z";
  lower_case(text);
  EXPECT_STREQ(text, "windows-1252 \xc4@[z");
}

TEST(CopyText, CutsAtCountAndAtTheBufferSize) {
  char small[4];
  copy_text(small, sizeof small, "abcdef", 100);
  EXPECT_STREQ(small, "abc");
  copy_text(small, sizeof small, "abcdef", 2);
  EXPECT_STREQ(small, "ab");
  copy_text(small, sizeof small, "", 3);
  EXPECT_STREQ(small, "");
}

TEST(AppendText, DropsWhatDoesNotFit) {
  char buffer[8] = "abc";
  append_text(buffer, sizeof buffer, "defghij");
  EXPECT_STREQ(buffer, "abcdefg");
  append_text(buffer, sizeof buffer, "x");
  EXPECT_STREQ(buffer, "abcdefg");
}

}  // namespace
