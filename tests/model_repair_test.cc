// The repair rules at their edges, as one table of messages and the bytes
// their repair must give, held against both the program and the plain
// model that the fuzz target and the hostile-input tests trust: a model
// that agreed with a wrong program would make those checks worthless.
#include "platform/posix_file_system.h"
#include "model_repair.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mime/message.h"
#include "store/backup_name.h"
#include "store/error_line.h"
#include "store/fix_message.h"
#include "store/protection.h"
#include "store/status.h"
#include "test_util.h"

namespace {

// One row of the table that rule_cases builds. The rows are brace-initialised by position, so the
// order name, input, expected must stay as it is. An input holding a zero byte has to be built
// with an explicit length, as in std::string("X: a\0b\n\nz", 9), because a plain literal would end
// at the zero.
struct repair_case {
  std::string name;
  std::string input;
  // Exact bytes, line ends included. The constants below are written with CR LF, so a row whose
  // input has a bare first line feed passes them through as_lf before they are compared.
  std::string expected;
};

// The whole repair by the program, through streams of `buffer_size` bytes
// (0: the sizes of a run).
std::string program_repair(const std::string& input, std::size_t buffer_size) {
  // A fresh pair of files, reader and writer serves each call, so no state carries over from one
  // buffer size to the next.
  const memory_file in(input);
  const memory_file out;
  posix_file_system fs;
  // A nonzero size goes to both streams alike. With 0 they differ: the reader gets
  // LINE_BUFFER_SIZE on top of STREAM_BUFFER_SIZE, and the writer gets STREAM_BUFFER_SIZE alone.
  line_reader reader(fs, buffer_size == 0 ? STREAM_BUFFER_SIZE + LINE_BUFFER_SIZE : buffer_size);
  line_writer writer(fs, buffer_size == 0 ? STREAM_BUFFER_SIZE : buffer_size);
  reader.attach(in.open(), 0);
  writer.attach(out.open());
  // EXPECT and not ASSERT, here and on the next check: a fatal assertion returns from its function
  // without a value, which does not compile in one that returns a string. After a failure the
  // bytes are still returned, and the caller's comparison reports them as well. The order matters
  // too: repair first, then finish, and the output is read last.
  EXPECT_EQ(repair_message(reader, writer), 0);
  EXPECT_EQ(writer.finish(false), 0);
  return out.bytes();
}

// Small buffers go piece by piece and cross refills inside parts; large
// ones copy the body in bulk.
void expect_repair(const std::string& input, const std::string& expected) {
  // An input is judged four times, once by the model and three times by the program. Each result
  // is held against the written bytes and not against the other implementation, so a mistake that
  // both of them make still fails here. The streamed text tells which side was wrong.
  EXPECT_EQ(model_repair(input), expected) << "the model";
  // The braces give 64 and 0 the type std::size_t. A list whose elements have different types has
  // no type to deduce, so a bare 64 beside STREAM_BUFFER_SIZE would not compile. The 0 is no
  // buffer size but the sign for the sizes of a run.
  for (const std::size_t size : {std::size_t{64}, STREAM_BUFFER_SIZE, std::size_t{0}}) {
    EXPECT_EQ(program_repair(input, size), expected) << "the program, buffers of " << size;
  }
}

// The fixtures come with their own expected bytes, so this test and the table below use the same
// check on different sources. The trace names the fixture, since the failure lines in
// expect_repair are the same for all of them.
TEST(Repair, GivesTheFixturesExpectedOutputs) {
  for (const fixture_case& c : fixture_cases()) {
    SCOPED_TRACE(c.name);
    expect_repair(c.input, c.expected);
  }
}

// The line a block without a usable type or charset gains. The repair puts such lines above the
// block's own and leaves the old ones where they are, so an expected output often shows two
// Content-Type lines, the new one first. The first of a name is the one that counts.
const std::string CT = "Content-Type: text/plain; charset=iso-8859-1\r\n";
const std::string CTE = "Content-Transfer-Encoding: 8bit\r\n";
const std::string MV = "MIME-Version: 1.0\r\n";
// The order type, encoding, version is the one in which the lines are written, and the comparison
// is byte for byte. Strings at namespace scope are initialised in the order of their definitions,
// so CT, CTE and MV have to stand above the constants built from them.
const std::string TOP = CT + CTE + MV;
// A part's block gains no MIME-Version line. That one is added at the top level alone.
const std::string PART = CT + CTE;
// This input ends its lines with bare feeds while MULTI_NEW below is written with CR LF, so the
// rows that use the pair wrap MULTI_NEW in as_lf.
const std::string MULTI = "Content-Type: multipart/mixed; boundary=b1\n\n";
// The inserted line repeats the boundary in quotes even where the input had none, with no blank
// before ";boundary". Parameters that are kept follow it, each after "; ". The spacing counts,
// since bytes are compared.
const std::string MULTI_NEW =
    "Content-Type: multipart/mixed; charset=iso-8859-1;boundary=\"b1\"\r\n" + CTE + MV + "Content-Type: multipart/mixed; boundary=b1\r\n\r\n";
// The value ends in ";" and goes on behind a blank, so the scan joins it to
// "multipart/mixed;boundary=b1" before it looks for parameters. The first line feed has a CR
// before it, so bare feeds in whatever a row appends come out as CR LF.
const std::string FOLDED = "Content-Type: multipart/mixed;\r\n boundary=b1\r\n\r\n";
const std::string FOLDED_NEW = "Content-Type: multipart/mixed; charset=iso-8859-1;boundary=\"b1\"\r\n" + CTE + MV + FOLDED;
// The one multipart type that changes what a part is given: in a digest an untyped part becomes
// message/rfc822 where elsewhere it becomes text/plain.
const std::string DIGEST = "Content-Type: multipart/digest; boundary=d\r\n\r\n";
const std::string DIGEST_NEW = "Content-Type: multipart/digest; charset=iso-8859-1;boundary=\"d\"\r\n" + CTE + MV + DIGEST;

// A line of `length` characters: a header line, cut into pieces of 255.
std::string long_header(std::size_t length) { return "X-Long: " + std::string(length - 8, 'l'); }

std::vector<repair_case> rule_cases() {
  // "X-Long: " is 8 characters, so 247 times "l" brings the line to 255, exactly one first piece.
  // Whatever a row appends to it lies in the remainder, which is copied but not looked at.
  const std::string l255 = long_header(255);
  // A first piece made of blanks trims to nothing. That ends the scan for header values, but the
  // copy of the block goes on until a line that is really empty, so the two ends of a block can
  // differ.
  const std::string blanks(255, ' ');
  // A block as the first part of a multipart/mixed, and what it becomes.
  const auto in_part = [](const char* name, const std::string& block, const std::string& repaired) {
    // The outer block and the delimiter are the same in every such row, so a row states just what
    // its part's block is and becomes. The repaired text is to be written with CR LF even where
    // the block has bare feeds, because the first line feed of FOLDED decides for the whole
    // message.
    return repair_case{name, FOLDED + "--b1\r\n" + block, FOLDED_NEW + "--b1\r\n" + repaired};
  };
  // The same as the first part of a multipart/digest.
  const auto in_digest = [](const char* name, const std::string& block, const std::string& repaired) {
    // The delimiter here is "--d", and the default type of the part is message/rfc822. A row whose
    // block names a type of its own shows that the default gives way to it.
    return repair_case{name, DIGEST + "--d\r\n" + block, DIGEST_NEW + "--d\r\n" + repaired};
  };
  // A body after the folded multipart/mixed block.
  const auto in_body = [](const char* name, const std::string& body, const std::string& repaired) {
    // For rows about which body lines are delimiters. The model asks for the two dashes, the
    // boundary and exactly one character more, five in all for b1. So "--b1" with its line feed is
    // one, and so is "--b1x" at the end of the input, while "--b1" at the end has four characters
    // and "--b1--" has too many.
    return repair_case{name, FOLDED + body, FOLDED_NEW + repaired};
  };

  // The rows are grouped by rule. The first shows the least a repair gives: empty input has no
  // lines, so all three header lines are inserted, the empty line that closes the block is added,
  // and with no line feed to copy from the line ends are bare, hence as_lf(TOP + "\r\n"). Adjacent
  // literals are joined by the compiler, so a comma lost between two strings of a row merges them
  // without a syntax error at that place.
  std::vector<repair_case> cases = {
      // What a header block gains.
      {"empty input", "", as_lf(TOP + "\r\n")},
      {"nothing missing: the block is copied unchanged",
       "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\nMIME-Version: 1.0\r\n\r\nx\r\n",
       "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\nMIME-Version: 1.0\r\n\r\nx\r\n"},
      {"a quoted windows charset", "Content-Type: text/plain; charset=\"Windows-1252\"\r\n\r\nbody\r\n",
       TOP + "Content-Type: text/plain; charset=\"Windows-1252\"\r\n\r\nbody\r\n"},
      {"windows in any case", "Content-Type: text/plain; charset=\"x-WinDows-1\"\n\n",
       as_lf(TOP + "Content-Type: text/plain; charset=\"x-WinDows-1\"\r\n\r\n")},
      {"windows anywhere in the charset", "Content-Type: text/plain; charset=MS-Windows\n\n",
       as_lf(TOP + "Content-Type: text/plain; charset=MS-Windows\r\n\r\n")},
      in_part("WINDOWS in capitals, in a part", "Content-Type: text/plain; charset=X-WINDOWS-874\n\n",
              PART + "Content-Type: text/plain; charset=X-WINDOWS-874\r\n\r\n"),
      {"the boundary is written back", "Content-Type: multipart/mixed;\r\n\tboundary=\"b1\"\r\n\r\n",
       "Content-Type: multipart/mixed; charset=iso-8859-1;boundary=\"b1\"\r\n" + CTE + MV +
           "Content-Type: multipart/mixed;\r\n\tboundary=\"b1\"\r\n\r\n"},
      {"a blank middle token, a charset of its own: no line", "Content-Type: text/plain; ; charset=x\n\n",
       as_lf(CTE + MV + "Content-Type: text/plain; ; charset=x\r\n\r\n")},
      {"blanks around = are no part of the name", "Content-Type: a; charset = x\n\n",
       as_lf(CTE + MV + "Content-Type: a; charset = x\r\n\r\n")},
      {"a MIME-Version of blanks is absent", "MIME-Version:   \t\nContent-Transfer-Encoding: 7bit\n\n",
       as_lf(CT + MV + "MIME-Version:   \t\r\nContent-Transfer-Encoding: 7bit\r\n\r\n")},
      in_part("another charset and an encoding, in a part: no line",
              "Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n\n",
              "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"),
      {"a part gets no MIME-Version", MULTI + "--b1\nContent-Type: text/plain; charset=us-ascii\n\n",
       as_lf(MULTI_NEW + "--b1\r\n" + CTE + "Content-Type: text/plain; charset=us-ascii\r\n\r\n")},
      {"a second run adds nothing", TOP + "Content-Type: text/plain; charset=windows-1250\r\n\r\n",
       TOP + "Content-Type: text/plain; charset=windows-1250\r\n\r\n"},

      // Content-Type lines as readers read them.
      {"a header after a trailing ; is a header", "Content-Type: text/plain;\r\nX-Priority: 3\r\nMIME-Version: 1.0\r\n\r\n",
       CT + CTE + "Content-Type: text/plain;\r\nX-Priority: 3\r\nMIME-Version: 1.0\r\n\r\n"},
      {"MIME-Version after a boundary and a trailing ;",
       "Content-Type: multipart/alternative; boundary=\"=_a\"; \r\nMIME-Version: 1.0\r\n\r\n--=_a\r\n\r\nx\r\n--=_a--\r\n",
       "Content-Type: multipart/alternative; charset=iso-8859-1;boundary=\"=_a\"\r\n" + CTE +
           "Content-Type: multipart/alternative; boundary=\"=_a\"; \r\nMIME-Version: 1.0\r\n\r\n--=_a\r\n" + PART +
           "\r\nx\r\n--=_a--\r\n"},
      in_part("a forwarded message before its Content-Disposition",
              "Content-Type: message/rfc822;\r\nContent-Disposition: inline; filename=fw.eml\r\n\r\nSubject: s\r\n",
              "Content-Type: message/rfc822; charset=iso-8859-1\r\n" + CTE +
                  "Content-Type: message/rfc822;\r\nContent-Disposition: inline; filename=fw.eml\r\n\r\nSubject: s\r\n"),
      in_part("a transfer encoding after a trailing ;", "Content-Type: text/plain;\r\nContent-Transfer-Encoding: base64\r\n\r\n",
              CT + "Content-Type: text/plain;\r\nContent-Transfer-Encoding: base64\r\n\r\n"),
      {"an unfolded boundary is joined", "Content-Type: multipart/mixed;\r\nboundary=b1\r\n\r\n--b1\r\n\r\n",
       FOLDED_NEW.substr(0, FOLDED_NEW.find(FOLDED)) + "Content-Type: multipart/mixed;\r\nboundary=b1\r\n\r\n--b1\r\n" + PART +
           "\r\n"},
      in_part("a folded empty value", "Content-Type:\r\n text/html;\r\n\tcharset=windows-1252\r\n\r\n",
              "Content-Type: text/html; charset=iso-8859-1\r\n" + CTE + "Content-Type:\r\n text/html;\r\n\tcharset=windows-1252\r\n\r\n"),
      in_part("a charset name without a key", "Content-Type: text/plain; Windows-1252\r\n\r\n",
              PART + "Content-Type: text/plain; Windows-1252\r\n\r\n"),
      in_part("empty tokens behind the type", "Content-Type: text/html;;;; ;;;\r\nContent-Transfer-Encoding: 7bit\r\n\r\n",
              "Content-Type: text/html; charset=iso-8859-1\r\nContent-Type: text/html;;;; ;;;\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"),
      in_part("a quoted type", "Content-Type: \"text/html\"\r\n\r\n",
              "Content-Type: text/html; charset=iso-8859-1\r\n" + CTE + "Content-Type: \"text/html\"\r\n\r\n"),
      in_digest("parameters only, a digest's part", "Content-Type: name=fw.eml\r\n\r\n",
                "Content-Type: message/rfc822; charset=iso-8859-1; name=fw.eml\r\n" + CTE + "Content-Type: name=fw.eml\r\n\r\n"),
      {"two Content-Types: the first counts", "Content-Type: text/plain; charset=utf-8\r\nContent-Type: text/html\r\n\r\n",
       CTE + MV + "Content-Type: text/plain; charset=utf-8\r\nContent-Type: text/html\r\n\r\n"},
      {"an empty later MIME-Version", "MIME-Version: 1.0\r\nMIME-Version:\r\n\r\n", CT + CTE + "MIME-Version: 1.0\r\nMIME-Version:\r\n\r\n"},

      // The inserted line keeps the block's parameters.
      in_part("a name", "Content-Type: image/jpeg; charset=windows-1252; name=\"a b.jpg\"\r\n\r\n",
              "Content-Type: image/jpeg; charset=iso-8859-1; name=\"a b.jpg\"\r\n" + CTE +
                  "Content-Type: image/jpeg; charset=windows-1252; name=\"a b.jpg\"\r\n\r\n"),
      {"format=flowed", "Content-Type: text/plain; format=flowed\r\n\r\n",
       "Content-Type: text/plain; charset=iso-8859-1; format=flowed\r\n" + CTE + MV + "Content-Type: text/plain; format=flowed\r\n\r\n"},
      {"several, behind the boundary",
       "Content-Type: multipart/signed;protocol=\"application/pgp-signature\";\r\n micalg=pgp-sha1; boundary=s\r\n\r\n",
       "Content-Type: multipart/signed; charset=iso-8859-1;boundary=\"s\"; protocol=\"application/pgp-signature\"; micalg=pgp-sha1\r\n" +
           CTE + MV + "Content-Type: multipart/signed;protocol=\"application/pgp-signature\";\r\n micalg=pgp-sha1; boundary=s\r\n\r\n"},
      in_part("a ; in a quoted name is no separator",
              "Content-Type: application/pdf; name=\"Invoice; March.pdf\"\r\n\r\n",
              "Content-Type: application/pdf; charset=iso-8859-1; name=\"Invoice; March.pdf\"\r\n" + CTE +
                  "Content-Type: application/pdf; name=\"Invoice; March.pdf\"\r\n\r\n"),
      in_part("a long value keeps what is whole",
              "Content-Type: application/pdf; x-mac-type=50444620;\r\n name=\"" + std::string(240, 'n') + ".pdf\"\r\n\r\n",
              "Content-Type: application/pdf; charset=iso-8859-1; x-mac-type=50444620\r\n" + CTE +
                  "Content-Type: application/pdf; x-mac-type=50444620;\r\n name=\"" + std::string(240, 'n') + ".pdf\"\r\n\r\n"),

      // Parameters as readers read them: names without their blanks, ";"
      // only outside quoted strings, no name with a blank or a "/".
      {"a charset with blanks around =", "Content-Type: text/plain; Charset = \"utf-8\"\r\n\r\ncaf\xc3\xa9\r\n",
       CTE + MV + "Content-Type: text/plain; Charset = \"utf-8\"\r\n\r\ncaf\xc3\xa9\r\n"},
      {"a windows charset with blanks around =", "Content-Type: text/html; charset = windows-1252 ; format = flowed\r\n\r\n",
       "Content-Type: text/html; charset=iso-8859-1; format = flowed\r\n" + CTE + MV +
           "Content-Type: text/html; charset = windows-1252 ; format = flowed\r\n\r\n"},
      {"the first charset counts", "Content-Type: text/plain; charset=utf-8; charset=windows-1252\r\n\r\n",
       CTE + MV + "Content-Type: text/plain; charset=utf-8; charset=windows-1252\r\n\r\n"},
      {"a type without ;", "Content-Type: TEXT/PLAIN charset=US-ASCII\r\n\r\nx\r\n",
       "Content-Type: TEXT/PLAIN; charset=iso-8859-1\r\n" + CTE + MV + "Content-Type: TEXT/PLAIN charset=US-ASCII\r\n\r\nx\r\n"},
      in_digest("a type without ;, a digest's part", "Content-Type: TEXT/PLAIN charset=US-ASCII; format=flowed\r\n\r\n",
                "Content-Type: TEXT/PLAIN; charset=iso-8859-1; format=flowed\r\n" + CTE +
                    "Content-Type: TEXT/PLAIN charset=US-ASCII; format=flowed\r\n\r\n"),
      in_part("names with a blank or a slash are not repeated", "Content-Type: text/plain; x y=1; a/b=2; z=3\r\n\r\n",
              "Content-Type: text/plain; charset=iso-8859-1; z=3\r\n" + CTE + "Content-Type: text/plain; x y=1; a/b=2; z=3\r\n\r\n"),
      in_part("a type holding a quote is none", "Content-Type: text/\"html\"\r\n\r\n",
              PART + "Content-Type: text/\"html\"\r\n\r\n"),
      {"a ; in a quoted boundary", "Content-Type: multipart/mixed; boundary=\"a;b\"\r\n\r\n--a;b\r\nX: 1\r\n\r\none\r\n--a;b\r\n\r\ntwo\r\n--a;b--\r\n",
       "Content-Type: multipart/mixed; charset=iso-8859-1;boundary=\"a;b\"\r\n" + CTE + MV +
           "Content-Type: multipart/mixed; boundary=\"a;b\"\r\n\r\n--a;b\r\n" + PART + "X: 1\r\n\r\none\r\n--a;b\r\n" + PART +
           "\r\ntwo\r\n--a;b--\r\n"},
      in_part("an escaped quote in a quoted name", "Content-Type: text/plain; name=\"say \\\"hi; bye\\\".txt\"; x=\\\"\r\n\r\n",
              "Content-Type: text/plain; charset=iso-8859-1; name=\"say \\\"hi; bye\\\".txt\"\r\n" + CTE +
                  "Content-Type: text/plain; name=\"say \\\"hi; bye\\\".txt\"; x=\\\"\r\n\r\n"),
      in_part("a name left open is not repeated", "Content-Type: text/plain; x=1; name=\"abc; y=2\r\n\r\n",
              "Content-Type: text/plain; charset=iso-8859-1; x=1\r\n" + CTE + "Content-Type: text/plain; x=1; name=\"abc; y=2\r\n\r\n"),

      // The end of a header block.
      {"a line of blanks ends the scan, not the copy", "Content-Type: multipart/mixed; boundary=b1\n  \nMIME-Version: 1.0\n--b1\n\nb\n",
       as_lf("Content-Type: multipart/mixed; charset=iso-8859-1;boundary=\"b1\"\r\n" + CTE + MV +
          "Content-Type: multipart/mixed; boundary=b1\r\n  \r\nMIME-Version: 1.0\r\n--b1\r\n\r\nb\r\n")},
      {"a blank continuation line ends the block", "Content-Type: text/plain;\r\n\r\nContent-Transfer-Encoding: x\r\n",
       "Content-Type: text/plain; charset=iso-8859-1\r\n" + CTE + MV + "Content-Type: text/plain;\r\n\r\nContent-Transfer-Encoding: x\r\n"},
      {"a block at the end of input gets its line end", "A: b", as_lf(TOP + "A: b\r\n")},
      {"bare line feeds stay bare", "Subject: a\nMIME-Version: 1.0\n\nb\n",
       "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\nSubject: a\nMIME-Version: 1.0\n\nb\n"},
      {"CR LF after a bare first line feed becomes bare, CR CR LF a CR", "Subject: a\n\nb\r\nc\r\r\n",
       "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\nMIME-Version: 1.0\n"
       "Subject: a\n\nb\nc\r\n"},
      {"a CR before the first line feed makes all CR LF", "Subject: a\r\n\nb\n", TOP + "Subject: a\r\n\r\nb\r\n"},
      {"a CR before the first line feed's CR LF", "S: a\r\r\nb\n", TOP + "S: a\r\r\nb\r\n\r\n"},
      {"a lone CR before a bare first line feed", "S: a\rb\n\r\n", as_lf(TOP) + "S: a\rb\n\n"},
      {"the first line feed far behind a lone CR", "S: " + std::string(300, 'x') + "\r" + std::string(300, 'y') + "\n\r\n",
       as_lf(TOP) + "S: " + std::string(300, 'x') + "\r" + std::string(300, 'y') + "\n\n"},
      {"the text of a line ends at a zero byte, its bytes do not", std::string("MIME-Version\0: 1\n\n", 18),
       as_lf(TOP + std::string("MIME-Version\0: 1\r\n\r\n", 20))},
      in_part("zero bytes in a part's block are copied", std::string("X: a\0b\n\nz", 9),
              PART + std::string("X: a\0b\r\n\r\nz", 11)),
      in_part("a line of a zero byte ends the scan, not the copy", std::string("\0\n--b1\n\nz\n", 10),
              PART + std::string("\0\r\n--b1\r\n\r\nz\r\n", 14)),
      {"CR CR LF, a lone CR, two 0x1A at the end", "S: a\r\r\n\nx\ry\x1a\x1a", TOP + "S: a\r\r\n\r\nx\ry\x1a"},

      // The type an untyped block gets.
      {"no Content-Type, top level", "Subject: a\r\n\r\n", TOP + "Subject: a\r\n\r\n"},
      in_digest("no Content-Type, a digest's part", "X: a\r\n\r\n",
                "Content-Type: message/rfc822; charset=iso-8859-1\r\n" + CTE + "X: a\r\n\r\n"),
      {"an empty block in a digest, the top type in any case", "Content-Type: Multipart/Digest; boundary=d\n\n--d\n\nS: 1\n",
       as_lf("Content-Type: Multipart/Digest; charset=iso-8859-1;boundary=\"d\"\r\n" + CTE + MV +
          "Content-Type: Multipart/Digest; boundary=d\r\n\r\n--d\r\nContent-Type: message/rfc822; charset=iso-8859-1\r\n" + CTE +
          "\r\nS: 1\r\n")},
      {"a digest: an untyped part is a message, a typed one keeps its type",
       DIGEST + "--d\r\n\r\nSubject: one\r\n\r\nx\r\n--d\r\nContent-Type: text/plain\r\n\r\ny\r\n--d--\r\n",
       DIGEST_NEW + "--d\r\nContent-Type: message/rfc822; charset=iso-8859-1\r\n" + CTE + "\r\nSubject: one\r\n\r\nx\r\n--d\r\n" + CT +
           CTE + "Content-Type: text/plain\r\n\r\ny\r\n--d--\r\n"},
      {"parameters but no type", "Content-Type: charset=windows-1252\r\n\r\n",
       TOP + "Content-Type: charset=windows-1252\r\n\r\n"},
      in_digest("blank tokens but no type, a digest's part", "Content-Type: ; ; charset=windows-1252\r\n\r\n",
                "Content-Type: message/rfc822; charset=iso-8859-1\r\n" + CTE + "Content-Type: ; ; charset=windows-1252\r\n\r\n"),
      {"a boundary but no type", "Content-Type: boundary=\"q\"\r\n\r\n",
       "Content-Type: text/plain; charset=iso-8859-1;boundary=\"q\"\r\n" + CTE + MV + "Content-Type: boundary=\"q\"\r\n\r\n"},
      in_digest("a type is kept as scanned, in a digest too", "Content-Type: Text/HTML\r\n\r\n",
                "Content-Type: Text/HTML; charset=iso-8859-1\r\n" + CTE + "Content-Type: Text/HTML\r\n\r\n"),
      in_part("untyped with a charset of its own gets no line", "Content-Type: charset=utf-8\r\n\r\n",
              CTE + "Content-Type: charset=utf-8\r\n\r\n"),

      // Only the first piece of a line is looked at.
      {"a line of 255 characters is one line", "X: a\n" + std::string(255, 'l') + "\nMIME-Version: 1.0\n\nb\n",
       as_lf(CT + CTE + "X: a\r\n" + std::string(255, 'l') + "\r\nMIME-Version: 1.0\r\n\r\nb\r\n")},
      {"a remainder of blanks does not end the block", l255 + "  \t\r\nContent-Transfer-Encoding: base64\r\n\r\nb\r\n",
       CT + MV + l255 + "  \t\r\nContent-Transfer-Encoding: base64\r\n\r\nb\r\n"},
      in_part("a remainder that reads as a header is none", l255 + "Content-Transfer-Encoding: base64\r\n\r\nb\r\n",
              PART + l255 + "Content-Transfer-Encoding: base64\r\n\r\nb\r\n"),
      in_part("a remainder of an empty line's feed is no empty line", l255 + "\r\n--b1\r\n\r\nb\r\n",
              PART + l255 + "\r\n--b1\r\n\r\nb\r\n"),
      in_part("a first piece of blanks ends the scan, not the copy",
              blanks + "x\r\nContent-Transfer-Encoding: base64\r\n--b1\r\n\r\nb\r\n",
              PART + blanks + "x\r\nContent-Transfer-Encoding: base64\r\n--b1\r\n\r\nb\r\n"),
      in_part("a long Content-Type is taken from its first piece",
              "Content-Type: text/plain; charset=utf-8; name=" + std::string(300, 'n') + "; charset=windows-1252\r\n\r\n",
              CTE + "Content-Type: text/plain; charset=utf-8; name=" + std::string(300, 'n') + "; charset=windows-1252\r\n\r\n"),
      in_part("a long continuation is taken from its first piece",
              "Content-Type: text/html;\r\n charset=windows-1250; x=" + std::string(300, 'x') + "\r\n\r\n",
              "Content-Type: text/html; charset=iso-8859-1\r\n" + CTE + "Content-Type: text/html;\r\n charset=windows-1250; x=" +
                  std::string(300, 'x') + "\r\n\r\n"),
      {"a remainder like a delimiter is none", MULTI + std::string(255, 'l') + "--b1\n\n",
       as_lf(MULTI_NEW + std::string(255, 'l') + "--b1\r\n\r\n")},

      // Delimiter lines and the parts after them.
      in_body("a part without a charset, a closing line", "--b1\r\nContent-Type: text/html\r\n\r\n<p>\r\n--b1--\r\n",
              "--b1\r\nContent-Type: text/html; charset=iso-8859-1\r\n" + CTE + "Content-Type: text/html\r\n\r\n<p>\r\n--b1--\r\n"),
      {"a delimiter, a part's header, text, a closing line", MULTI + "--b1\nX: 1\n\nt\n--b1--\n",
       as_lf(MULTI_NEW + "--b1\r\n" + PART + "X: 1\r\n\r\nt\r\n--b1--\r\n")},
      in_body("not delimiters: too short, a blank behind, another case, closing, not two dashes",
              "--\r\n--b\r\n--b1 \r\n--B1\r\n--b1--\r\n-xb1\r\nx-b1\r\n", "--\r\n--b\r\n--b1 \r\n--B1\r\n--b1--\r\n-xb1\r\nx-b1\r\n"),
      in_body("a delimiter then a blank line", "--b1\r\n\r\ntext\r\n", "--b1\r\n" + PART + "\r\ntext\r\n"),
      {"a delimiter at the end with its line end", MULTI + "--b1\n", as_lf(MULTI_NEW + "--b1\r\n" + PART + "\r\n")},
      {"a delimiter at the end without one is none", MULTI + "--b1", as_lf(MULTI_NEW) + "--b1"},
      in_body("at the end without a line end, any fifth character makes a delimiter", "x\r\n--b1x",
              "x\r\n--b1x" + PART + "\r\n"),
      {"a part running on into the next delimiter", MULTI + "--b1\nX: 1\n--b1\nY: 2\n\nt\n",
       as_lf(MULTI_NEW + "--b1\r\n" + PART + "X: 1\r\n--b1\r\nY: 2\r\n\r\nt\r\n")},
      in_body("a nested multipart is copied, its parts unrepaired",
              "--b1\r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n--in\r\nContent-Type: text/plain\r\n\r\nx\r\n--in--\r\n--b1--\r\n",
              "--b1\r\nContent-Type: multipart/alternative; charset=iso-8859-1;boundary=\"in\"\r\n" + CTE +
                  "Content-Type: multipart/alternative; boundary=in\r\n\r\n--in\r\nContent-Type: text/plain\r\n\r\nx\r\n--in--\r\n--b1--\r\n"),
      in_body("a zero byte after a delimiter's text", std::string("--b1\0\r\nx\r\n", 10), std::string("--b1\0\r\nx\r\n", 10)),
      in_body("bare line feeds in the body", "pre\n--b1\nContent-Transfer-Encoding: base64\n\nQQ==\n--b1--\n",
              "pre\r\n--b1\r\n" + CT + "Content-Transfer-Encoding: base64\r\n\r\nQQ==\r\n--b1--\r\n"),
      in_body("a final 0x1A is dropped", "e\r\n\x1a", "e\r\n"),
      in_body("a delimiter's first piece takes its whole line along",
              std::string("--b1x\0", 6) + std::string(300, 'y') + "\r\nX: 1\r\n\r\n",
              std::string("--b1x\0", 6) + std::string(300, 'y') + "\r\n" + PART + "X: 1\r\n\r\n"),
      in_body("a long line of dashes, then a delimiter", std::string(600, '-') + "\r\n--b1\r\n\r\n",
              std::string(600, '-') + "\r\n--b1\r\n" + PART + "\r\n"),
      {"without a boundary no line is a delimiter",
       "Subject: s\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n" + std::string(600, 'x') + "\r\n\r\n\r\x1a\x1a",
       TOP + "Subject: s\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n" + std::string(600, 'x') + "\r\n\r\n\r\x1a"},
  };

  // A header block longer than the stream buffers, whose lines end as the
  // message's first does, and a body in bulk after it.
  std::string header;
  // The numbers make each line differ from its neighbours, so a line lost, doubled or swapped
  // where a buffer is refilled shows in the comparison. The loop stops with the first line that
  // takes the block 1000 bytes past STREAM_BUFFER_SIZE.
  for (int i = 0; header.size() < STREAM_BUFFER_SIZE + 1000; ++i) header += "X-Line-" + std::to_string(i) + ": v\r\n";
  // Lines of 61 bytes with bare feeds, until there are at least two stream buffers of them.
  std::string body;
  while (body.size() < 2 * STREAM_BUFFER_SIZE) body += std::string(60, 'b') + "\n";
  // The first line feed belongs to the header and follows a CR, so the body's bare feeds must all
  // gain one: its expected form is as_crlf(body), longer than the input by one byte a line.
  cases.push_back({"a header block longer than a buffer, CR LF", header + "\r\n" + body, TOP + header + "\r\n" + as_crlf(body)});
  // The short line in front reverses the case. Its bare feed is now the first of the input, so the
  // CR LF ends of the long header lose their CR, and the body passes unchanged.
  cases.push_back({"a header block longer than a buffer, bare", "S: a\n" + header + "\n" + body,
                   as_lf(TOP) + "S: a\n" + as_lf(header) + "\n" + body});

  // A long line before each kind of value, at the lengths around the cuts.
  struct header_after {
    // A plain pointer is enough here: it is appended to a std::string when the name of the case is
    // put together.
    const char* name;
    std::string line;      // the header line after the long one
    std::string inserted;  // what the block gains at the top level
  };
  // Each entry gains only what its own line does not supply. The utf-8 charset needs no new
  // Content-Type line, the transfer encoding leaves CT and MV to add, and the other two have no
  // charset and so gain all three lines.
  const header_after headers[] = {
      {"a Content-Type", "Content-Type: text/html", "Content-Type: text/html; charset=iso-8859-1\r\n" + CTE + MV},
      {"a charset", "Content-Type: text/plain; charset=utf-8", CTE + MV},
      {"a transfer encoding", "Content-Transfer-Encoding: quoted-printable", CT + MV},
      {"a boundary", "Content-Type: multipart/mixed; boundary=\"b1\"",
       "Content-Type: multipart/mixed; charset=iso-8859-1;boundary=\"b1\"\r\n" + CTE + MV},
  };
  // The lengths lie around the cuts at 255 characters. 254 leaves room for the line feed in the
  // first piece, 255 fills the piece and leaves the feed to the next, 510 fills two pieces, and
  // 600 ends 90 characters into a third.
  for (const std::size_t length : {254, 255, 510, 600}) {
    const std::string count = std::to_string(length) + " characters";
    // The line after the long one must be read as a header line of its own, whichever way the long
    // one was cut. A lost line start would hide its value and show up as an inserted line too
    // many.
    for (const header_after& h : headers) {
      // After the boundary, a line that would be a delimiter in the body.
      const std::string block = long_header(length) + "\r\n" + h.line + "\r\n--b1\r\n";
      // The "--b1" line stands inside the block. It has no colon, so the scan passes over it, and
      // the copy takes it along like any other line. Were it taken for a delimiter, header lines
      // would appear after it, also in the case where b1 really is the boundary.
      cases.push_back({"a header line of " + count + " before " + h.name, block + "\r\nbody\r\n", h.inserted + block + "\r\nbody\r\n"});
    }
    // After 255 or 510 characters the remainder starts a piece of its own and looks just like a
    // line. The first of the three would be a delimiter at a real line start. The other two would
    // not be even there, one being the closing form and one having a blank behind it.
    for (const char* remainder : {"--b1", "--b1--", "--b1 "}) {
      const std::string line = std::string(length, 'x') + remainder + "\r\n";
      // The long line stands twice, once before the real delimiter and once in the body of the
      // part, so both searches have to pass over it. PART may appear only after the real "--b1"
      // line.
      cases.push_back({"a body line of " + count + " before " + remainder, FOLDED + line + "--b1\r\nX: 1\r\n\r\n" + line,
                       FOLDED_NEW + line + "--b1\r\n" + PART + "X: 1\r\n\r\n" + line});
    }
  }
  return cases;
}

// The failures inside are not fatal, so one run reports each row that breaks, by the name in its
// trace.
TEST(Repair, FollowsTheRulesAtTheirEdges) {
  for (const repair_case& c : rule_cases()) {
    SCOPED_TRACE(c.name);
    expect_repair(c.input, c.expected);
  }
}

// Mail as mail programs write it, with the Content-Type lines that real
// mail has: folded, unfolded after a ";", folded after an empty value,
// ending in ";" before the next header, with empty tokens, a charset name
// without a key, quoted types, blanks around "=", a ";" or a \" in quoted
// names and boundaries, a type without the ";" behind it, repeated
// headers. Every line within 254 characters, one kind of line end
// throughout, no zero byte, no lone CR, no final 0x1A.
class mail_generator {
 public:
  // The same seed gives the same mail with the same build. Another standard library or compiler
  // may give different mail, since the results of std::uniform_int_distribution and std::shuffle,
  // and the order in which the operands of a + are evaluated, are not fixed by the language.
  explicit mail_generator(std::uint64_t seed) : random_(seed) {}

  std::string message() {
    // Has to be chosen before anything else is made: all the helpers below end their lines with
    // end_, and it is empty until the first message sets it.
    end_ = chance(50) ? "\r\n" : "\n";
    // Half of these are multiparts. The empty string stands for a message without a type, and
    // "Text/HTML" for one whose case the inserted line must keep.
    const char* const tops[] = {"multipart/mixed", "multipart/alternative", "multipart/digest", "multipart/signed",
                                "text/plain",      "text/html",             "Text/HTML",        ""};
    const std::string type = pick(tops);
    // Searching backwards from position 0 can match at the start alone, so this asks whether the
    // type begins with "multipart/". An empty boundary means from here on that the message has no
    // parts.
    const std::string b = type.rfind("multipart/", 0) == 0 ? boundary() : "";
    // header_block leaves out the empty line that ends a block, so its callers add end_
    // themselves.
    std::string m = header_block(type, b, true) + end_;
    if (b.empty()) return m + text(4);
    if (chance(50)) m += "This is a multi-part message in MIME format." + end_;
    const bool digest = type == "multipart/digest";
    for (std::size_t parts = 1 + below(4); parts > 0; --parts) {
      m += "--" + b + end_;
      // In a digest, mostly a part with no type asked for, followed by a whole message: its header
      // block, an empty line and text. The inner header lies behind the part's empty line and so
      // is body to the repair, which must copy it as it stands. The conditional takes the entire
      // sum as one branch, since + binds tighter than ?:.
      m += digest && chance(70) ? header_block("", "", false) + end_ + header_block("text/plain", "", true) + end_ + text(2)
                                : part();
    }
    // The closing line has two dashes more than a delimiter, so no block is repaired after it and
    // any text that follows is copied.
    m += "--" + b + "--" + end_;
    return chance(30) ? m + text(1) : m;
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, since 0 - 1 wraps to the largest std::size_t and the
  // draw would then cover the whole range.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  bool chance(std::size_t percent) { return below(100) < percent; }
  // Taking the array by reference lets the compiler supply its length. An entry listed several
  // times is drawn more often, which is how "=" and the empty ending below get half of the draws.
  template <std::size_t N>
  const char* pick(const char* const (&list)[N]) { return list[below(N)]; }

  std::string word() {
    // The accented letters and curly quotes are single bytes above 0x7f, not UTF-8, as in mail
    // that needs a charset named. A \x escape takes in every hex digit that follows it, so the
    // next character of such a word must not be one of 0 to 9 or a to f.
    const char* const words[] = {"the", "minutes", "caf\xe9", "na\xefve", "at", "ten", "\x93quoted\x94", "Anna", "report", "-",
                                 "x=1", "a:b", "2002"};
    return pick(words);
  }
  std::string words(std::size_t n) {
    std::string w = word();
    // Counts down before it tests, so n must be at least 1. With 0 it would wrap and run on almost
    // without end.
    while (--n > 0) {
      w += ' ';
      w += word();
    }
    return w;
  }
  std::string text(std::size_t lines) {
    std::string t;
    // One line in ten is the "-- " that stands before a signature: two dashes at a line start that
    // are no delimiter. The longest word has 8 characters, so twelve with their blanks come to at
    // most 107, well within the 254 allowed.
    for (; lines > 0; --lines) t += (chance(10) ? std::string("-- ") : words(1 + below(12))) + end_;
    return t;
  }
  std::string boundary() {
    const char chars[] = "abcXYZ0123456789=_.-+; ";
    std::string b = chance(50) ? "=_" : "";
    // Without the prefix this adds 5 to 70 characters. With "=_" it adds 5 to 68, so 70 is the
    // longest either way, the limit MIME sets for a boundary. The - 1 keeps the zero that ends the
    // literal out of the draw.
    for (std::size_t n = 5 + below(66 - b.size()); n > 0; --n) b += chars[below(sizeof chars - 1)];
    // A boundary ends in no blank.
    if (b.back() == ' ') b.back() = '_';
    return b;
  }

  // A part after a delimiter line: a block of its own, maybe empty, maybe a
  // multipart of its own whose parts are not looked at.
  std::string part() {
    const char* const types[] = {"text/plain", "text/html", "application/pdf", "image/jpeg", "message/rfc822",
                                 "multipart/alternative", ""};
    const std::string type = pick(types);
    // The empty line comes at once, so the part's block has no lines and must still gain its type
    // and encoding.
    if (chance(10)) return end_ + text(2);
    if (type == "multipart/alternative") {
      const std::string inner = boundary();
      // The block that names the inner boundary is repaired like that of any part. The lines "--"
      // + inner are not delimiters to the repair, which knows the top boundary alone, so the inner
      // block is copied without additions.
      return header_block(type, inner, false) + end_ + "--" + inner + end_ + header_block("text/plain", "", false) + end_ +
             text(2) + "--" + inner + "--" + end_;
    }
    if (type == "message/rfc822") return header_block(type, "", false) + end_ + header_block("text/plain", "", true) + end_ + text(2);
    return header_block(type, "", false) + end_ + text(1 + below(3));
  }

  // Gathers whole header fields, each with its folded lines in one string, so that the shuffle can
  // change their order without tearing a field apart. `top` merely allows the regular MIME-Version
  // line.
  std::string header_block(const std::string& type, const std::string& b, bool top) {
    std::vector<std::string> lines;
    const char* const others[] = {"From: Anna Berg <anna@example.org>", "Subject: ", "Date: Tue, 15 Dec 2026 09:12:00 +0100",
                                  "X-Priority: 3", "X-Spam-Status: No, score=1.2", "Received: from a.example.org\tby b",
                                  "Content-Disposition: attachment; filename=\"a b.pdf\"", "Content-Description: a part"};
    for (std::size_t n = below(5); n > 0; --n) {
      std::string line = pick(others);
      // 9 characters of name and at most 200 of text keep the line within 254.
      if (line == "Subject: ") line += words(1 + below(30)).substr(0, 200);
      const std::size_t tab = line.find('\t');
      // The tab in the Received entry marks where to fold. The line end cannot stand in the list
      // itself because it changes from message to message.
      if (tab != std::string::npos) line.replace(tab, 1, end_ + "\t");
      lines.push_back(line);
    }
    // A type asked for is always written. Without one, half of the blocks still get a Content-Type
    // line, made of parameters alone or even empty, and the repair has to fall back on its default
    // type there.
    if (!type.empty() || chance(50)) lines.push_back(content_type(type, b));
    const char* const encodings[] = {"7bit", "8bit", "base64", "quoted-printable", ""};
    // The empty entry gives a field without a value, which counts as absent: the repair then adds
    // its own line above it.
    if (chance(50)) lines.push_back("Content-Transfer-Encoding: " + std::string(pick(encodings)));
    if (top && chance(50)) lines.push_back(chance(10) ? "MIME-Version:" : "MIME-Version: 1.0");
    // Later ones are not looked at.
    if (chance(15)) lines.push_back(chance(50) ? "Content-Type: text/html; charset=windows-1252" : "MIME-Version:");
    if (chance(10)) lines.push_back("Content-Transfer-Encoding: base64");
    // The order decides which of two fields with the same name counts. Where the text/html line
    // added above lands before a multipart's own, the boundary is not seen and no part is
    // repaired. The model and the program have to agree on that as well.
    std::shuffle(lines.begin(), lines.end(), random_);
    std::string block;
    for (const std::string& line : lines) block += line + end_;
    return block;
  }

  // A Content-Type header with its value over one or more lines.
  std::string content_type(const std::string& type, const std::string& b) {
    // Three of the seven contain "windows" in some case or in quotes and must be replaced by the
    // inserted line. The others are left alone.
    const char* const charsets[] = {"us-ascii", "ISO-8859-1", "utf-8", "windows-1252", "\"Windows-1252\"", "x-windows-874",
                                    "iso-8859-2"};
    // Beside ordinary parameters there are a token without "=", an empty token, names with blanks
    // before "=", and quoted values with ";" or escaped quotes in them, which must not be split.
    const char* const parameters[] = {"format=flowed", "delsp=yes", "name=\"a b.jpg\"", "name=minutes.pdf", "x-mac-type=50444620",
                                      "protocol=\"application/pgp-signature\"", "micalg=pgp-sha1", "Windows-1252", "",
                                      "name=\"caf\xe9 long file name of a report.doc\"", "name=\"Invoice; March.pdf\"",
                                      "Name = \"a b.txt\"", "name=\"say \\\"hi\\\"; bye.txt\"", "format =flowed"};
    // Blanks around "=", as some mail programs write it.
    const char* const equals[] = {"=", "=", "=", " = ", "= ", " ="};
    std::vector<std::string> tokens;
    // A boundary with a ";" or a blank in it is quoted.
    const bool quoted = chance(50) || b.find_first_of("; ") != std::string::npos;
    if (!b.empty()) tokens.push_back("boundary" + std::string(pick(equals)) + (quoted ? "\"" + b + "\"" : b));
    if (chance(60)) tokens.push_back((chance(20) ? "Charset" : "charset") + std::string(pick(equals)) + pick(charsets));
    for (std::size_t n = below(3); n > 0; --n) tokens.push_back(pick(parameters));
    std::shuffle(tokens.begin(), tokens.end(), random_);
    // Inserted after the shuffle, so the type stays in front of its parameters.
    if (!type.empty()) tokens.insert(tokens.begin(), chance(10) ? "\"" + type + "\"" : type);
    // A type and its first parameter without the ";" between them.
    if (tokens.size() > 1 && !type.empty() && chance(5)) {
      // Gives for example "text/html charset=utf-8" as one token. The name before "=" then holds a
      // blank, so what stands before its last blank is taken as the type and the parameter is not
      // read. If it was the boundary that got merged, the parts stay unrepaired.
      tokens[0] += " " + tokens[1];
      tokens.erase(tokens.begin() + 1);
    }

    std::string text = "Content-Type:";
    // The length of the current line so far, for deciding when to fold. It also counts the
    // separator and line end written before a token, so it can come out too high after a fold but
    // not too low.
    std::size_t line_length = text.size();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string before = i == 0 ? "" : ";";
      // One draw decides how a token is joined on: 0 folds it, 1 puts it on a new line without a
      // blank, and 2 to 5 keep it on the same line.
      const std::size_t fold = below(6);
      if (i == 0 && fold == 0) {
        before = end_ + " ";  // an empty value, folded
        line_length = 0;
      } else if (i > 0 && (fold == 0 || line_length + tokens[i].size() > 200)) {
        before += end_ + (chance(50) ? "\t" : " ");
        line_length = 0;
      } else if (i > 0 && fold == 1) {
        // A reader goes on with such a line because the value so far ends in ";" and the line has
        // no header name with a colon. A parameter added to the list with a ":" before any blank,
        // "=", quote or ";" would break this.
        before += end_;  // unfolded: no token reads as a header line
        line_length = 0;
      } else {
        before += " ";
      }
      text += before + tokens[i];
      line_length += before.size() + tokens[i].size();
    }
    // A ";" at the very end invites the reader to take the next line along. That line is a header
    // field or the empty line, and either one must stop it.
    const char* const endings[] = {"", "", "", ";", "; ", ";;;; ;;;"};
    return text + pick(endings);
  }

  // Shared by all the helpers. Each draw moves it on, so adding or removing one changes everything
  // a given seed produces after that point.
  std::mt19937_64 random_;
  std::string end_;
};

// Whether every line of `m` holds at most 254 characters before its line end.
bool lines_fit(const std::string& m) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    // A CR belongs to the line end only where a line feed comes right after it. A lone CR counts
    // as a character of its line.
    const bool line_end = m[i] == '\n' || (m[i] == '\r' && i + 1 < m.size() && m[i + 1] == '\n');
    length = line_end ? 0 : length + 1;
    // 254 characters and a line feed make 255, so a line that passes is seen whole in its first
    // piece.
    if (length > 254) return false;
  }
  return true;
}

TEST(SecondRun, ChangesNothingOnWellFormedMail) {
  const std::uint64_t first = generation_seed("messages");
  ::testing::Test::RecordProperty("seed", std::to_string(first));
  // One generator makes all the messages in turn, so message i can be had again only by running
  // from the start of the seed. The trace therefore prints the text itself too.
  mail_generator generator(first);
  for (int i = 0; i < 2000; ++i) {
    const std::string message = generator.message();
    SCOPED_TRACE("message " + std::to_string(i) + " of seed " + std::to_string(first) + ":\n" + message);
    // Checks the generator and not the repair: a longer line would be outside what this test is
    // about. Being fatal, it stops the run at the first such message.
    ASSERT_TRUE(lines_fit(message));
    // Even messages go through buffers of 64 bytes and odd ones through STREAM_BUFFER_SIZE, so
    // both ways are covered without repairing each message twice as often.
    const std::size_t size = i % 2 == 0 ? std::size_t{64} : STREAM_BUFFER_SIZE;
    const std::string once = program_repair(message, size);
    ASSERT_EQ(model_repair(message), once);
    // Holds because the inserted lines stand first in their block and the first field of a name
    // counts. The second run finds the charset iso-8859-1, the quoted boundary, an encoding and a
    // version, and so has nothing to add.
    ASSERT_EQ(program_repair(once, size), once);
  }
}

TEST(SecondRun, ChangesNothingOnTheRepairedFixtures) {
  for (const fixture_case& c : fixture_cases()) {
    // The length is judged on the input, not on the repaired bytes that are run again below. A
    // fixture left out here is still checked for its first repair by the fixtures test above.
    if (!c.plain_text || !lines_fit(c.input)) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program_repair(c.expected, STREAM_BUFFER_SIZE), c.expected);
  }
}

}  // namespace
