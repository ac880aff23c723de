// The model that the fuzz target and the hostile-input tests trust, held to
// the same expected outputs as the program: a model that agreed with a
// wrong program would make those checks worthless.
#include "model_repair.h"

#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

const char TOP[] = "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\nMIME-Version: 1.0\r\n";
const char PART[] = "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n";
const char MULTI_IN[] = "Content-Type: multipart/mixed; boundary=b1\r\n\r\n";
const std::string MULTI_OUT = std::string(
    "Content-Type: multipart/mixed; charset=iso-8859-1;boundary=\"b1\"\r\nContent-Transfer-Encoding: 8bit\r\n"
    "MIME-Version: 1.0\r\n") + MULTI_IN;

struct model_case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(ModelRepair, GivesTheFixturesExpectedOutputs) {
  const model_case cases[] = {
      {"multipart message", fixture("multipart.msg"), fixture("multipart.out")},
      {"bare line feeds", fixture("bare_lf.msg"), fixture("multipart.out")},
      {"zero bytes", fixture("zero_bytes.msg"), fixture("zero_bytes.out")},
      {"lone CR, long line, final 0x1A", fixture("odd_ends.msg"), fixture("odd_ends.out")},
      {"the README's sample", read_file(std::string(MIMEFIX_EXAMPLES) + "/sample.msg"), fixture("sample.out")},
  };
  for (const model_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model_repair(c.input), c.expected);
  }
}

TEST(ModelRepair, FollowsTheRulesAtTheirEdges) {
  const std::string l255(255, 'l');
  const model_case cases[] = {
      {"empty input", "", std::string(TOP) + "\r\n"},
      {"all three present", "Content-Type: text/plain; charset=ISO-8859-1\nContent-Transfer-Encoding: qp\nMIME-Version: 1.0\n\nb\n",
       "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: qp\r\nMIME-Version: 1.0\r\n\r\nb\r\n"},
      {"windows in any case", "Content-Type: text/plain; charset=\"x-WinDows-1\"\n\n",
       "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\nMIME-Version: 1.0\r\n"
       "Content-Type: text/plain; charset=\"x-WinDows-1\"\r\n\r\n"},
      {"a blank middle token empties the media type", "Content-Type: text/plain; ; charset=x\n\n",
       "Content-Transfer-Encoding: 8bit\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; ; charset=x\r\n\r\n"},
      {"a blank before = makes another key", "Content-Type: a; charset = x\n\n",
       "Content-Type: a; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\nMIME-Version: 1.0\r\n"
       "Content-Type: a; charset = x\r\n\r\n"},
      {"a MIME-Version of blanks is absent", "MIME-Version:   \t\nContent-Transfer-Encoding: 7bit\n\n",
       "Content-Type: text/plain; charset=iso-8859-1\r\nMIME-Version: 1.0\r\nMIME-Version:   \t\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"},
      {"a line of blanks ends the scan, not the copy", "Subject: a\n  \nMIME-Version: 1.0\n\nb\n",
       std::string(TOP) + "Subject: a\r\n  \r\nMIME-Version: 1.0\r\n\r\nb\r\n"},
      {"a line of 255 characters is one line", "X: a\n" + l255 + "\nMIME-Version: 1.0\n\nb\n",
       "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\nX: a\r\n" + l255 +
           "\r\nMIME-Version: 1.0\r\n\r\nb\r\n"},
      {"a remainder of blanks ends no block", l255 + " \nContent-Transfer-Encoding: 7bit\n\n",
       "Content-Type: text/plain; charset=iso-8859-1\r\nMIME-Version: 1.0\r\n" + l255 +
           " \r\nContent-Transfer-Encoding: 7bit\r\n\r\n"},
      {"a remainder like a delimiter is none", std::string(MULTI_IN) + l255 + "--b1\n\n", MULTI_OUT + l255 + "--b1\r\n\r\n"},
      {"a digest's untyped part is a message", "Content-Type: Multipart/Digest; boundary=d\n\n--d\n\nS: 1\n",
       "Content-Type: Multipart/Digest; charset=iso-8859-1;boundary=\"d\"\r\nContent-Transfer-Encoding: 8bit\r\n"
       "MIME-Version: 1.0\r\nContent-Type: Multipart/Digest; boundary=d\r\n\r\n--d\r\n"
       "Content-Type: message/rfc822; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\nS: 1\r\n"},
      {"the text of a line ends at a zero byte, its bytes do not", std::string("MIME-Version\0: 1\n\n", 18),
       std::string(TOP) + std::string("MIME-Version\0: 1\r\n\r\n", 20)},
      {"delimiter, part header, text, closing line", std::string(MULTI_IN) + "--b1\nX: 1\n\nt\n--b1--\n",
       MULTI_OUT + "--b1\r\n" + PART + "X: 1\r\n\r\nt\r\n--b1--\r\n"},
      {"a delimiter with a trailing blank is none", std::string(MULTI_IN) + "--b1 \n\n",
       MULTI_OUT + "--b1 \r\n\r\n"},
      {"the boundary's case must match", std::string(MULTI_IN) + "--B1\n\n", MULTI_OUT + "--B1\r\n\r\n"},
      {"a delimiter at the end with its line end", std::string(MULTI_IN) + "--b1\n",
       MULTI_OUT + "--b1\r\n" + PART + "\r\n"},
      {"a delimiter at the end without one is none", std::string(MULTI_IN) + "--b1", MULTI_OUT + "--b1"},
      {"a part running on into the next delimiter", std::string(MULTI_IN) + "--b1\nX: 1\n--b1\nY: 2\n\nt\n",
       MULTI_OUT + "--b1\r\n" + PART + "X: 1\r\n--b1\r\nY: 2\r\n\r\nt\r\n"},
      {"a part gets no MIME-Version", std::string(MULTI_IN) + "--b1\nContent-Type: text/plain; charset=us-ascii\n\n",
       MULTI_OUT + "--b1\r\nContent-Transfer-Encoding: 8bit\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"},
      {"without a boundary no line is a delimiter", "Subject: a\n\n--\n--b1\n", std::string(TOP) + "Subject: a\r\n\r\n--\r\n--b1\r\n"},
      {"CR CR LF, a lone CR, two 0x1A at the end", "S: a\r\r\n\nx\ry\x1a\x1a",
       std::string(TOP) + "S: a\r\r\n\r\nx\ry\x1a"},
  };
  for (const model_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model_repair(c.input), c.expected);
  }
}

}  // namespace
