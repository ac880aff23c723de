/*
 * Feeds header blocks held in strings to scan_header_block and compares the text fields it fills
 * in a header_info. Most tests are tables of scan_case rows: expect_scans passes a row's input to
 * scan, which wires a memory_file, a posix_file_system and a line_reader together, and then checks
 * the returned record field by field. The size test builds one long input and calls scan directly.
 * The test for clearing sets up its own reader, because it has to put stale text in the record
 * before the scan. The last test involves no reader: it sets a media type by hand and asks
 * part_kind for the block_kind.
 */
#include "platform/posix_file_system.h"
#include "mime/header_block.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// Scans the block at the start of `input`.
header_info scan(const std::string& input) {
  // Locals are destroyed in reverse order, so the file and the file system declared ahead of the
  // reader outlast it. Keep that order when adding to this function.
  const memory_file in(input);
  posix_file_system fs;
  line_reader reader(fs);
  reader.attach(in.open(), 0);
  // Left without braces on purpose of the contract: the scan clears the record itself, which
  // ClearsTheRecordFirst checks with stale text.
  header_info info;
  scan_header_block(reader, info);
  // The fields are character arrays inside the record, so the returned value carries its own text
  // and does not depend on the file or reader that end here.
  return info;
}

// Rows are filled by position, and the expected values all have the same type, so two swapped
// neighbours still compile. The order after the input is boundary, charset, media type, transfer
// encoding, MIME version, parameters.
struct scan_case {
  const char* name;
  // A std::string, not a pointer, so that a row can carry a zero byte. The row that does so passes
  // the length itself: 14 for "Content-Type: ", 10 for "text/plain", 1 for the zero, 11 for ";
  // charset=x" and 2 newlines make 38. Without the length, the string would end at the zero and
  // the row would not test what follows it.
  std::string input;
  // The expected values are borrowed pointers. A row that uses c_str() needs its string to be a
  // named local that lives as long as the table, as kept_behind and exactly do.
  const char* boundary;
  const char* charset;
  const char* media_type;
  const char* transfer_encoding;
  const char* mime_version;
  // Lets a row stop after the MIME version when no parameter is to be repeated. It is "" and not
  // null because EXPECT_STREQ treats a null pointer and an empty string as different.
  const char* parameters = "";
};

void expect_scans(const scan_case& c) {
  // All rows fail at the same few lines below, so the row's name in the trace is what tells them
  // apart. The EXPECT checks do not return, so one run reports all the fields that differ and goes
  // on to the next row.
  SCOPED_TRACE(c.name);
  const header_info info = scan(c.input);
  EXPECT_STREQ(info.boundary, c.boundary);
  EXPECT_STREQ(info.charset, c.charset);
  EXPECT_STREQ(info.media_type, c.media_type);
  EXPECT_STREQ(info.transfer_encoding, c.transfer_encoding);
  EXPECT_STREQ(info.mime_version, c.mime_version);
  // Compared as one string, separators included: a kept parameter comes with "; " in front of it,
  // so "format=flowed" alone is expected as "; format=flowed".
  EXPECT_STREQ(info.parameters, c.parameters);
}

TEST(ScanHeaderBlock, GathersTheFiveValues) {
  // The cut to 15 characters comes before the trimming and counts the blank behind the colon. "
  // 1.0 (produced " is 1 + 13 + 1 = 15 characters, and trimmed it leaves the 13 of "1.0
  // (produced". For "boundary==_x:y=" the first "=" divides name from value, so the value keeps
  // its own leading "=".
  const scan_case cases[] = {
      {"empty input", "", "", "", "", "", ""},
      {"quoted windows charset", "Content-Type: text/plain; charset=\"Windows-1252\"\r\n\r\n", "", "Windows-1252", "text/plain", "", ""},
      {"folded boundary", "Content-Type: multipart/mixed;\r\n\tboundary=\"b1\"\r\n\r\n", "b1", "", "multipart/mixed", "", ""},
      {"two continuations", "Content-Type: multipart/mixed;\n type=a;\n boundary=q\n\n", "q", "", "multipart/mixed", "", "", "; type=a"},
      {"blank continuation ends the block", "Content-Type: text/plain;\r\n\r\nContent-Transfer-Encoding: x\r\n", "", "", "text/plain", "", ""},
      {"continuation at end of input", "Content-Type: a;", "", "", "a", "", ""},
      {"all three present", "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\nMIME-Version: 1.0\r\n\r\n", "", "ISO-8859-1", "text/plain", "quoted-printable", "1.0"},
      {"names in any case", "content-transfer-encoding: 7bit\nMIME-VERSION: 1.0\n\n", "", "", "", "7bit", "1.0"},
      {"unknown names and a blank before the colon", "Content: x\nC: x\nContent-Type : text/html\n\n", "", "", "", "", ""},
      {"a blank token is passed over", "Content-Type: text/plain; ; charset=x\n\n", "", "x", "text/plain", "", ""},
      {"mime version cut to 15", "MIME-Version: 1.0 (produced by a long comment)\n\n", "", "", "", "", "1.0 (produced"},
      {"single quote becomes empty", "Content-Transfer-Encoding: \"\n\n", "", "", "", "", ""},
      {"a later Content-Type is not looked at", "Content-Type: text/plain; charset=a\nContent-Type: text/html\n\n", "", "a", "text/plain", "", ""},
      {"blanks around = are no part of the name", "Content-Type: text/plain; charset = x\n\n", "", "x", "text/plain", "", ""},
      {"values may hold : and =", "Content-Type: multipart/mixed; boundary==_x:y=\n\n", "=_x:y=", "", "multipart/mixed", "", ""},
      {"a quoted ; is no separator", "Content-Type: multipart/mixed; boundary=\"a;b\"\n\n", "a;b", "", "multipart/mixed", "", ""},
      {"line of blanks ends the scan", "Content-Type: a\n \t\r\nContent-Transfer-Encoding: b\n\n", "", "", "a", "", ""},
      {"other headers' folds are headers", "Subject: x\n Content-Type: text/x\n\n", "", "", "text/x", "", ""},
      {"fold after a line without ;", "Content-Type: text/plain\n charset=x\n\n", "", "", "text/plain", "", ""},
      {"lines without a colon are skipped", "garbage\nContent-Type: a\n\n", "", "", "a", "", ""},
      {"stops at the blank line", "Subject: a\n\nContent-Type: a\n", "", "", "", "", ""},
      {"text ends at a zero byte", std::string("Content-Type: text/plain\0; charset=x\n\n", 38), "", "", "text/plain", "", ""},
  };
  // scan builds a new reader and record for a row, so rows do not affect each other and may be
  // added or moved freely.
  for (const scan_case& c : cases) expect_scans(c);
}

// A line after a value that ends in ";" continues it only when folded or
// when it cannot be a header line; an empty value only when folded.
TEST(ScanHeaderBlock, JoinsOnlyTheLinesThatContinueAContentType) {
  // What stands before the first colon decides whether an unfolded line is a header.
  // "X-Spam-Status: No, score=1.2" has its "=" behind the colon and is one; in name="a: b.png" the
  // "=" and a quote come first, so the line is joined; ":x=1" has no name at all and is joined
  // too. The folded "MIME-Version: 1.0" becomes a token of the value, where it is neither the
  // first type nor a parameter, so it shows up in no field.
  const scan_case cases[] = {
      {"X-Priority after a trailing ;", "Content-Type: text/plain;\r\nX-Priority: 3\r\n\r\n", "", "", "text/plain", "", ""},
      {"a header holding = after a trailing ;", "Content-Type: text/plain;\r\nX-Spam-Status: No, score=1.2\r\n\r\n", "", "",
       "text/plain", "", ""},
      {"MIME-Version after a boundary and a trailing ; ",
       "Content-Type: multipart/alternative; boundary=\"=_a\"; \r\nMIME-Version: 1.0\r\n\r\n", "=_a", "",
       "multipart/alternative", "", "1.0"},
      {"Content-Disposition after a trailing ;",
       "Content-Type: message/rfc822;\r\nContent-Disposition: attachment; filename=fw.eml\r\n\r\n", "", "", "message/rfc822", "",
       ""},
      {"Content-Transfer-Encoding after a trailing ;", "Content-Type: text/plain;\r\nContent-Transfer-Encoding: base64\r\n\r\n",
       "", "", "text/plain", "base64", ""},
      {"a boundary folded with a blank", "Content-Type: multipart/mixed;\r\n boundary=\"b1\"\r\n\r\n", "b1", "", "multipart/mixed",
       "", ""},
      {"an unfolded boundary is still joined", "Content-Type: multipart/mixed;\r\nboundary=\"b1\"\r\n\r\n", "b1", "",
       "multipart/mixed", "", ""},
      {"an unfolded parameter with a colon in its value", "Content-Type: image/png;\r\nname=\"a: b.png\"\r\n\r\n", "", "", "image/png",
       "", "", "; name=\"a: b.png\""},
      {"a line that begins with a colon is no header", "Content-Type: text/plain;\r\n:x=1\r\n\r\n", "", "", "text/plain", "", "",
       "; :x=1"},
      {"a folded line that reads as a header is joined", "Content-Type: text/plain;\r\n\tMIME-Version: 1.0\r\n\r\n", "", "",
       "text/plain", "", ""},
      {"a folded empty value", "Content-Type:\r\n text/html;\r\n\tcharset=\"Windows-1252\"\r\n\r\n", "", "Windows-1252",
       "text/html", "", ""},
      {"an empty value before an unfolded line", "Content-Type:\r\ntext/html\r\nMIME-Version: 1.0\r\n\r\n", "", "", "", "",
       "1.0"},
      {"an empty value before a header", "Content-Type: \t\r\nContent-Transfer-Encoding: 7bit\r\n\r\n", "", "", "", "7bit", ""},
      {"an empty value before a line of blanks, which ends the block",
       "Content-Type:\r\n  \r\nMIME-Version: 1.0\r\n\r\n", "", "", "", "", ""},
      {"a value without a trailing ; takes no unfolded line", "Content-Type: text/plain\r\nboundary=x\r\n\r\n", "", "",
       "text/plain", "", ""},
  };
  for (const scan_case& c : cases) expect_scans(c);
}

// The type is the first token without "=" that is anything once trimmed
// and unquoted; each of the three headers counts by its first occurrence.
TEST(ScanHeaderBlock, TakesTheFirstTypeTokenAndTheFirstOfEachHeader) {
  // An empty first header still counts: "MIME-Version:" followed by "MIME-Version: 1.0" gives "".
  // The scan therefore cannot take an empty field as a sign that the header has not been seen yet.
  // Tokens inside a value differ: in "\"\"; ; text/html" the empty ones are passed over and the
  // third becomes the type.
  const scan_case cases[] = {
      {"a charset name without a key", "Content-Type: text/plain; Windows-1252\r\n\r\n", "", "", "text/plain", "", ""},
      {"empty tokens behind the type", "Content-Type: text/html;;;; ;;;\r\nX-Priority: 3\r\n\r\n", "", "", "text/html", "", ""},
      {"a quoted type", "Content-Type: \"text/html\"; charset=windows-1252\r\n\r\n", "", "windows-1252", "text/html", "", ""},
      {"an empty quoted token before the type", "Content-Type: \"\"; ; text/html\r\n\r\n", "", "", "text/html", "", ""},
      {"a value of parameters only", "Content-Type: charset=windows-1252; name=a.txt\r\n\r\n", "", "windows-1252", "", "", "",
       "; name=a.txt"},
      {"two Content-Types: the first counts",
       "Content-Type: text/html\r\nContent-Type: text/plain; charset=utf-8; name=x\r\n\r\n", "", "", "text/html", "", ""},
      {"a later Content-Type's fold is not gathered",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Type: multipart/mixed;\r\n boundary=x\r\n\r\n", "", "utf-8",
       "text/plain", "", ""},
      {"an empty first Content-Type counts", "Content-Type:\r\nContent-Type: text/html; charset=utf-8\r\n\r\n", "", "", "", "",
       ""},
      {"an empty later MIME-Version", "MIME-Version: 1.0\r\nMIME-Version:\r\n\r\n", "", "", "", "", "1.0"},
      {"an empty first MIME-Version counts", "MIME-Version:\r\nMIME-Version: 1.0\r\n\r\n", "", "", "", "", ""},
      {"two transfer encodings: the first counts",
       "Content-Transfer-Encoding: 8bit\r\ncontent-transfer-encoding: base64\r\n\r\n", "", "", "", "8bit", ""},
      {"a repaired block: the inserted lines count",
       "Content-Type: text/plain; charset=iso-8859-1; name=a\r\nContent-Transfer-Encoding: 8bit\r\nMIME-Version: 1.0\r\n"
       "Content-Type: text/html; charset=windows-1252\r\nContent-Transfer-Encoding: base64\r\n\r\n",
       "", "iso-8859-1", "text/plain", "8bit", "1.0", "; name=a"},
  };
  for (const scan_case& c : cases) expect_scans(c);
}

// The parameters the inserted line repeats: each with "=", trimmed, whole.
TEST(ScanHeaderBlock, KeepsTheOtherParametersWhole) {
  // Sized so that the parameter would fit alone but not where it stands. With name=" before it and
  // .pdf" behind it, it takes 6 + 240 + 5 = 251 characters; after the 26 of "application/pdf;
  // format=x;" the value would reach 277, beyond its 255.
  const std::string long_name(240, 'n');
  // The 14 is "Content-Type: " and the 9 is "a/b; x=" plus the "; " behind the value. That leaves
  // 232 for the fill, and 21 + 232 + 2 = 255, so "name=gone" starts exactly where the first piece
  // ends. It is lost with the rest of its line, while the folded "y=1" is still joined.
  const std::string fill(255 - 14 - 9, 'f');  // a value token that makes a piece end in its ";"
  // Tests the limit of the parameters field, not that of the value: joined, the value is 124 + 80
  // + 36 + 4 = 244 characters and stays within 255.
  std::string many = "Content-Type: a/b";
  for (int i = 0; i < 30; ++i) many += ";x=1";
  // The break is needed. On a single line the header would be 17 + 200 + 40 = 257 characters, and
  // the 255 of a line's first piece would cut "y=2". The next line has no colon, so it is joined
  // without a fold.
  many += ";\r\n";
  for (int i = 0; i < 20; ++i) many += ";x=1";
  many += ";long=" + std::string(30, 'l') + ";y=2\r\n\r\n";
  // A parameter grows by one character when repeated, as ";x=1" becomes "; x=1". Fifty of them
  // take 250. "; long=" with its 30 letters would need 37 more and is left out, but "; y=2" needs
  // 5 and brings the field to exactly 255.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "; x=1";
  const std::string kept_behind = fifty + "; y=2";
  const std::string kept_whole = "; x=" + fill + "; y=1";
  // "Content-Type: a/b; x=" is 21 characters, and 21 + 234 = 255. The rows using it check that a
  // line which just fills a piece is not mistaken for a cut one, whether a line end or the end of
  // input follows.
  const std::string exactly = "; x=" + std::string(234, 'f');
  // Blanks around a parameter are normalised but those within it are not: " format=flowed
  // ;delsp=yes" turns into "; format=flowed; delsp=yes", while "Name = x" keeps its spacing.
  // Charset and boundary are left out here because they have fields of their own.
  const scan_case cases[] = {
      {"a name", "Content-Type: image/jpeg; name=\"a b.jpg\"\r\n\r\n", "", "", "image/jpeg", "", "", "; name=\"a b.jpg\""},
      {"format=flowed", "Content-Type: text/plain; format=flowed\r\n\r\n", "", "", "text/plain", "", "", "; format=flowed"},
      {"several, trimmed, over folded lines",
       "Content-Type: text/plain;  format=flowed ;delsp=yes; charset=windows-1252;\r\n\tName = x\r\n\r\n", "", "windows-1252",
       "text/plain", "", "", "; format=flowed; delsp=yes; Name = x"},
      {"no charset or boundary in any case or spacing, no token without =",
       "Content-Type: multipart/mixed; Boundary=b; CHARSET=x; charset = y; boundary =z; Windows-1252; x-a=1\r\n\r\n", "b", "x",
       "multipart/mixed", "", "", "; x-a=1"},
      {"a parameter that the value's 255 characters cut is left out",
       "Content-Type: application/pdf; format=x;\r\n name=\"" + long_name + ".pdf\"\r\n\r\n", "", "", "application/pdf", "", "",
       "; format=x"},
      {"a parameter that a line's first piece cuts is left out",
       "Content-Type: application/pdf; x=1; name=\"" + std::string(300, 'n') + "\"\r\n\r\n", "", "", "application/pdf", "", "",
       "; x=1"},
      {"a line of exactly 255 characters is whole", "Content-Type: a/b; x=" + std::string(234, 'f') + "\r\n\r\n", "", "", "a/b", "",
       "", exactly.c_str()},
      {"at the end of input too", "Content-Type: a/b; x=" + std::string(234, 'f'), "", "", "a/b", "", "", exactly.c_str()},
      {"a first piece that ends in ; cuts no parameter",
       "Content-Type: a/b; x=" + fill + "; name=gone\r\n y=1\r\n\r\n", "", "", "a/b", "", "", kept_whole.c_str()},
      {"what does not fit whole is left out, what fits behind it kept", many, "", "", "a/b", "", "", kept_behind.c_str()},
      {"a ; in a quoted name: it and those behind it",
       "Content-Type: application/pdf; x=1; name=\"Invoice; March.pdf\"; y=2\r\n\r\n", "", "", "application/pdf", "", "",
       "; x=1; name=\"Invoice; March.pdf\"; y=2"},
      {"a ; in a continued name's first part",
       "Content-Type: text/plain; name*0=\"a;\"; name*1=\"b.txt\"; charset=windows-1252\r\n\r\n", "", "windows-1252",
       "text/plain", "", "", "; name*0=\"a;\"; name*1=\"b.txt\""},
      {"quotes that pair up in a token are whole", "Content-Type: a/b; name=\"x \\\"y\\\" z\"\r\n\r\n", "", "", "a/b",
       "", "", "; name=\"x \\\"y\\\" z\""},
  };
  for (const scan_case& c : cases) expect_scans(c);
}

// A value is split as readers split it: at each ";" outside a quoted
// string, which a quote opens and the next quote that no backslash inside
// it takes along closes. A parameter is repeated as it stands; one whose
// quoted string is left open is not, as one cut short is not.
TEST(ScanHeaderBlock, SplitsTheValueOnlyOutsideQuotedStrings) {
  // In "a\\" the first backslash takes the second along, so the quote after them closes the
  // string; in "abc\" the backslash takes the quote, and the string stays open to the end of the
  // value. Splitting happens after folded lines are joined, which is why a quoted string may span
  // a fold and loses the fold's blank: "a;" and " b" give "a;b". Charset, boundary and type lose
  // their outer quotes but keep backslashes, so "a\"b" is read as a\"b.
  const scan_case cases[] = {
      {"a ; in a quoted boundary", "Content-Type: multipart/mixed; boundary=\"a;b\"; x=1\r\n\r\n", "a;b", "", "multipart/mixed", "",
       "", "; x=1"},
      {"a ; in a quoted name", "Content-Type: application/pdf; name=\"Invoice; March.pdf\"\r\n\r\n", "", "", "application/pdf", "",
       "", "; name=\"Invoice; March.pdf\""},
      {"a ; in a quoted charset", "Content-Type: text/plain; charset=\"a;b\"\r\n\r\n", "", "a;b", "text/plain", "", ""},
      {"\\\" does not close a quoted string",
       "Content-Type: text/plain; name=\"say \\\"hi; bye\\\".txt\"; charset=utf-8\r\n\r\n", "", "utf-8", "text/plain", "", "",
       "; name=\"say \\\"hi; bye\\\".txt\""},
      {"\\\\ does not take the quote after it along", "Content-Type: text/plain; name=\"a\\\\\"; charset=utf-8\r\n\r\n", "",
       "utf-8", "text/plain", "", "", "; name=\"a\\\\\""},
      {"a boundary is kept as it stands between its quotes", "Content-Type: multipart/mixed; boundary=\"a\\\"b\"\r\n\r\n",
       "a\\\"b", "", "multipart/mixed", "", ""},
      {"outside quotes a backslash takes nothing along", "Content-Type: text/plain; name=a\\\"b;c\"; charset=utf-8\r\n\r\n", "",
       "utf-8", "text/plain", "", "", "; name=a\\\"b;c\""},
      {"a quote inside a token opens a quoted string", "Content-Type: text/plain; name=a\"b;c\"d; x=1\r\n\r\n", "", "",
       "text/plain", "", "", "; name=a\"b;c\"d; x=1"},
      {"quotes in a folded value", "Content-Type: text/plain; name=\"a;\r\n b\"; x=1\r\n\r\n", "", "", "text/plain", "", "",
       "; name=\"a;b\"; x=1"},
      // Left open, a quoted string runs to the end of the value.
      {"a name left open is not repeated, nor what it holds read",
       "Content-Type: text/plain; x=1; name=\"abc; charset=utf-8; y=2\r\n\r\n", "", "", "text/plain", "", "", "; x=1"},
      {"a name left open after a trailing ;", "Content-Type: text/plain; x=1; name=\"abc;\r\n y=2\r\n\r\n", "", "", "text/plain",
       "", "", "; x=1"},
      {"a name left open by a last backslash", "Content-Type: text/plain; x=1; name=\"abc\\\"\r\n\r\n", "", "", "text/plain", "",
       "", "; x=1"},
      {"a charset left open is read without its quote", "Content-Type: text/plain; charset=\"utf-8\r\n\r\n", "", "utf-8",
       "text/plain", "", ""},
      {"a boundary left open is read without its quote", "Content-Type: multipart/mixed; x=1; boundary=\"b;1\r\n\r\n", "b;1", "",
       "multipart/mixed", "", "", "; x=1"},
      {"a type left open is read without its quote", "Content-Type: \"text/html\r\n\r\n", "", "", "text/html", "", ""},
  };
  for (const scan_case& c : cases) expect_scans(c);
}

// A parameter's name is read without the blanks around it; charset and
// boundary count by their first occurrence, as in Dovecot and Python.
TEST(ScanHeaderBlock, ReadsNamesWithoutTheirBlanks) {
  // Blanks are dropped to recognise a name, not to rewrite it: "name = " is repeated with its
  // spacing. The first charset counts even when its value is empty, so "charset=; charset=utf-8"
  // gives "" and not utf-8.
  const scan_case cases[] = {
      {"blanks around =", "Content-Type: text/plain; Charset = \"us-ascii\"\r\n\r\n", "", "us-ascii", "text/plain", "", ""},
      {"tabs around =", "Content-Type: text/plain; charset\t=\tutf-8\r\n\r\n", "", "utf-8", "text/plain", "", ""},
      {"a blank behind =", "Content-Type: text/plain; charset= \"utf-8\"\r\n\r\n", "", "utf-8", "text/plain", "", ""},
      {"a boundary", "Content-Type: multipart/mixed; BOUNDARY = \"b1\"\r\n\r\n", "b1", "", "multipart/mixed", "", ""},
      {"another parameter is repeated as it stands", "Content-Type: text/plain; name = \"a b.txt\" ;format= flowed\r\n\r\n", "",
       "", "text/plain", "", "", "; name = \"a b.txt\"; format= flowed"},
      {"the first charset counts", "Content-Type: text/plain; charset=utf-8; charset = windows-1252\r\n\r\n", "", "utf-8",
       "text/plain", "", ""},
      {"an empty first charset counts", "Content-Type: text/plain; charset=; charset=utf-8\r\n\r\n", "", "", "text/plain", "", ""},
      {"the first boundary counts", "Content-Type: multipart/mixed; boundary=a; Boundary =b\r\n\r\n", "a", "", "multipart/mixed",
       "", ""},
  };
  for (const scan_case& c : cases) expect_scans(c);
}

// A token whose name holds a blank, a tab or a "/" is no parameter and is
// not repeated. A blank in it is a type and a parameter without the ";"
// between them: where no type came before, what the name holds before its
// last blank is the type. So is a type that holds no quote once unquoted.
TEST(ScanHeaderBlock, TakesNoNameWithABlankOrASlashForAParameter) {
  // The name is trimmed before its last blank is looked for. In "TEXT/PLAIN charset = US-ASCII"
  // the name is "TEXT/PLAIN charset"; were the blank before "=" kept, the type would come out as
  // "TEXT/PLAIN charset". The parameter half of such a token is dropped, so charset stays empty,
  // but later tokens are read as usual. "text/plain=1" has a slash and no blank, so it gives
  // neither a type nor a parameter.
  const scan_case cases[] = {
      {"a type without ;", "Content-Type: TEXT/PLAIN charset=US-ASCII\r\n\r\n", "", "", "TEXT/PLAIN", "", ""},
      {"a type without ; before other parameters", "Content-Type: TEXT/PLAIN charset = US-ASCII; format=flowed\r\n\r\n", "", "",
       "TEXT/PLAIN", "", "", "; format=flowed"},
      {"a quoted type without ;", "Content-Type: \"text/html\" charset=utf-8\r\n\r\n", "", "", "text/html", "", ""},
      {"a type with a comment, without ;", "Content-Type: text/plain (plain)\tname=a\r\n\r\n", "", "", "text/plain (plain)", "",
       ""},
      {"a multipart type without ; has no boundary", "Content-Type: multipart/mixed boundary=b1\r\n\r\n", "", "",
       "multipart/mixed", "", ""},
      {"a word without a slash is a type too", "Content-Type: name x=1\r\n\r\n", "", "", "name", "", ""},
      {"a blank in a later name", "Content-Type: text/plain; x y=1; charset=utf-8\r\n\r\n", "", "utf-8", "text/plain", "", ""},
      {"a tab in a later name, after a type", "Content-Type: text/html; text/plain\tcharset=x\r\n\r\n", "", "", "text/html", "",
       ""},
      {"a blank in a name behind parameters only", "Content-Type: format=flowed; text/html charset=x\r\n\r\n", "", "",
       "text/html", "", "", "; format=flowed"},
      {"a slash in a name", "Content-Type: text/plain; a/b=1; x=2\r\n\r\n", "", "", "text/plain", "", "", "; x=2"},
      {"a name of a slash alone is no type", "Content-Type: text/plain=1; text/html\r\n\r\n", "", "", "text/html", "", ""},
      {"a type holding a quote once unquoted is no type", "Content-Type: text/\"html\"; charset=x\r\n\r\n", "", "x", "", "", ""},
      {"nor is a name's type that holds one", "Content-Type: a\"b\"c charset=x; text/html\r\n\r\n", "", "", "text/html", "", ""},
      {"after a type with a quote, the next type counts", "Content-Type: te\"xt\"; text/html\r\n\r\n", "", "", "text/html", "",
       ""},
  };
  for (const scan_case& c : cases) expect_scans(c);
}

// The lines themselves are all short of 255 characters, 215 for the first and 211 for a fold, so
// it is the joined value that overflows and not a single line.
TEST(ScanHeaderBlock, NoFieldOutgrowsItsSize) {
  // A Content-Type folded over many lines grows past any field.
  std::string input = "Content-Type: " + std::string(200, 'm') + ";\n";
  for (int i = 0; i < 10; ++i) input += " boundary=" + std::string(200, 'b') + ";\n";
  // "Content-Transfer-Encoding: " is 27 characters, and 27 + 227 = 254, so this value still fits
  // in its line's first piece and must come back whole. The last header, by contrast, is far
  // longer than its field.
  input += "Content-Transfer-Encoding: " + std::string(227, 't') + "\nMIME-Version: " + std::string(100, 'v') + "\n\n";
  const header_info info = scan(input);
  EXPECT_EQ(std::string(info.media_type), std::string(200, 'm'));
  // The value's 255 characters: the type, its ";", then "boundary=" and 45 b.
  EXPECT_EQ(std::string(info.boundary), std::string(45, 'b'));
  EXPECT_EQ(std::string(info.transfer_encoding), std::string(227, 't'));
  EXPECT_EQ(std::string(info.mime_version), std::string(14, 'v'));  // 15 with the blank, then trimmed
}

// Guards callers that use one record for several scans. scan cannot serve here, since it creates
// its own record and offers no way to fill it beforehand.
TEST(ScanHeaderBlock, ClearsTheRecordFirst) {
  // Subject is not among the headers collected, so nothing in this block writes a value; text
  // found afterwards can only be left over from before the scan.
  const memory_file in("Subject: none\n\n");
  posix_file_system fs;
  line_reader reader(fs);
  reader.attach(in.open(), 0);
  header_info info{};
  std::strcpy(info.boundary, "old");
  std::strcpy(info.charset, "old");
  std::strcpy(info.media_type, "old");
  std::strcpy(info.transfer_encoding, "old");
  std::strcpy(info.mime_version, "old");
  scan_header_block(reader, info);
  EXPECT_STREQ(info.boundary, "");
  EXPECT_STREQ(info.charset, "");
  EXPECT_STREQ(info.media_type, "");
  EXPECT_STREQ(info.transfer_encoding, "");
  EXPECT_STREQ(info.mime_version, "");
}

// The whole type has to match, ignoring case. "multipart/digest2" would pass a comparison by
// prefix, and the empty type stands for a block that named none; both make ordinary parts.
TEST(PartKind, AMultipartDigestInAnyCaseMakesDigestParts) {
  const std::pair<const char*, block_kind> cases[] = {
      {"multipart/digest", block_kind::digest_part}, {"Multipart/DIGEST", block_kind::digest_part},
      {"multipart/mixed", block_kind::part},         {"multipart/digest2", block_kind::part},
      {"", block_kind::part},
  };
  for (const auto& [type, kind] : cases) {
    SCOPED_TRACE(type);
    // Made anew and zeroed for a row, so the media type is the one field that differs between
    // rows.
    header_info top{};
    // strcpy checks no size. The longest type here needs 17 characters and a closing zero, well
    // within a field that holds 200 characters in NoFieldOutgrowsItsSize.
    std::strcpy(top.media_type, type);
    EXPECT_EQ(part_kind(top), kind);
  }
}

}  // namespace
