/*
 * Checks how the headers at the start of a message or part are scanned, and how they are written
 * back with the missing MIME lines in front. Apart from the tests of a reused record and of
 * part_kind, the tests go through repair_block: it puts a string in a file, scans the block into a
 * header_info, returns to the start, and has the writer insert lines chosen from that record
 * before copying the block. Scan tests compare the record; write tests compare the bytes produced
 * and what the reader still holds.
 */
#include "mime/header_block.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

struct block_result {
  header_info info;    // as scanned, before the writer lower-cases the charset
  std::string output;  // the bytes the writer produced
  std::string rest;    // what the input still held after the writer
};

// Scans the block at the start of `input`, rewinds, writes it and reads on.
block_result repair_block(const std::string& input, block_kind kind) {
  temp_dir dir;
  write_file(dir.path("in"), input);
  posix_file_system fs;
  line_reader reader(fs);
  line_writer writer(fs);
  EXPECT_EQ(reader.open(dir.path("in").c_str()), 0);
  EXPECT_EQ(writer.create(dir.path("out").c_str()), 0);
  block_result result;
  scan_header_block(reader, result.info);
  // The writer changes the record it is given, so it gets a copy; result.info must keep
  // "Windows-1252" in the case the scan found it.
  header_info scanned = result.info;
  // The scan has already read the block that the writer is to copy, so without this step the copy
  // would start behind it.
  reader.rewind();
  write_header_block(reader, writer, scanned, kind);
  // The reader gives each line end as a bare line feed, which is why a body of "body\r\n" is
  // expected as "body\n" in rest. A length of 0 ends the loop, and appending by length keeps zero
  // bytes.
  char piece[LINE_BUFFER_SIZE];
  while (std::size_t length = reader.read_line(piece)) result.rest.append(piece, length);
  EXPECT_EQ(writer.finish(false), 0);
  result.output = read_file(dir.path("out"));
  return result;
}

struct scan_case {
  const char* name;
  std::string input;
  const char* boundary;
  const char* charset;
  const char* media_type;
  const char* transfer_encoding;
  const char* mime_version;
};

// The value of a Content-Type is cut at each ; before quotes are looked at, and a token without =
// replaces the media type. So boundary="a;b" gives the boundary a and then the media type b, and a
// blank token leaves the type empty. A key ends at the first =, so "boundary==_x:y=" has the value
// "=_x:y=", while "charset " with its blank is an unknown key.
TEST(ScanHeaderBlock, GathersTheFiveValues) {
  // A fold is joined to a Content-Type only when the line before it ends in ;, otherwise it is
  // read as a header of its own. The MIME version is cut to 15 characters while its leading blank
  // is still there: " 1.0 (produced " is 15 long and trims to "1.0 (produced". The input with a
  // zero byte gives its length, 38, because a plain literal would end at that byte.
  const scan_case cases[] = {
      {"empty input", "", "", "", "", "", ""},
      {"quoted windows charset", "Content-Type: text/plain; charset=\"Windows-1252\"\r\n\r\n", "", "Windows-1252", "text/plain", "", ""},
      {"folded boundary", "Content-Type: multipart/mixed;\r\n\tboundary=\"b1\"\r\n\r\n", "b1", "", "multipart/mixed", "", ""},
      {"two continuations", "Content-Type: multipart/mixed;\n type=a;\n boundary=q\n\n", "q", "", "multipart/mixed", "", ""},
      {"blank continuation ends the block", "Content-Type: text/plain;\r\n\r\nContent-Transfer-Encoding: x\r\n", "", "", "text/plain", "", ""},
      {"continuation at end of input", "Content-Type: a;", "", "", "a", "", ""},
      {"all three present", "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\nMIME-Version: 1.0\r\n\r\n", "", "ISO-8859-1", "text/plain", "quoted-printable", "1.0"},
      {"names in any case", "content-transfer-encoding: 7bit\nMIME-VERSION: 1.0\n\n", "", "", "", "7bit", "1.0"},
      {"unknown names and a blank before the colon", "Content: x\nC: x\nContent-Type : text/html\n\n", "", "", "", "", ""},
      {"blank token empties the media type", "Content-Type: text/plain; ; charset=x\n\n", "", "x", "", "", ""},
      {"mime version cut to 15", "MIME-Version: 1.0 (produced by a long comment)\n\n", "", "", "", "", "1.0 (produced"},
      {"single quote becomes empty", "Content-Transfer-Encoding: \"\n\n", "", "", "", "", ""},
      {"later content type keeps the charset", "Content-Type: text/plain; charset=a\nContent-Type: text/html\n\n", "", "a", "text/html", "", ""},
      {"blanks around = change the key", "Content-Type: text/plain; charset = x\n\n", "", "", "text/plain", "", ""},
      {"values may hold : and =", "Content-Type: multipart/mixed; boundary==_x:y=\n\n", "=_x:y=", "", "multipart/mixed", "", ""},
      {"quoted ; is cut", "Content-Type: multipart/mixed; boundary=\"a;b\"\n\n", "a", "", "b", "", ""},
      {"line of blanks ends the scan", "Content-Type: a\n \t\r\nContent-Transfer-Encoding: b\n\n", "", "", "a", "", ""},
      {"other headers' folds are headers", "Subject: x\n Content-Type: text/x\n\n", "", "", "text/x", "", ""},
      {"fold after a line without ;", "Content-Type: text/plain\n charset=x\n\n", "", "", "text/plain", "", ""},
      {"lines without a colon are skipped", "garbage\nContent-Type: a\n\n", "", "", "a", "", ""},
      {"stops at the blank line", "Subject: a\n\nContent-Type: a\n", "", "", "", "", ""},
      {"text ends at a zero byte", std::string("Content-Type: text/plain\0; charset=x\n\n", 38), "", "", "text/plain", "", ""},
  };
  for (const scan_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind has no influence here, since the scan does not receive it and only the scanned
    // record is compared.
    const header_info info = repair_block(c.input, block_kind::top_level).info;
    EXPECT_STREQ(info.boundary, c.boundary);
    EXPECT_STREQ(info.charset, c.charset);
    EXPECT_STREQ(info.media_type, c.media_type);
    EXPECT_STREQ(info.transfer_encoding, c.transfer_encoding);
    EXPECT_STREQ(info.mime_version, c.mime_version);
  }
}

TEST(ScanHeaderBlock, NoFieldOutgrowsItsSize) {
  // A Content-Type folded over many lines grows past any field.
  std::string input = "Content-Type: " + std::string(200, 'm') + ";\n";
  // Each line ends in ;, so the next one still counts as a continuation and the joined text is
  // pushed far past its limit.
  for (int i = 0; i < 10; ++i) input += " boundary=" + std::string(200, 'b') + ";\n";
  // The name, colon and blank take 27 characters; with 227 t and the line feed that makes 255, the
  // longest line that still fits one piece, so this value must arrive whole.
  input += "Content-Transfer-Encoding: " + std::string(227, 't') + "\nMIME-Version: " + std::string(100, 'v') + "\n\n";
  const header_info info = repair_block(input, block_kind::top_level).info;
  EXPECT_EQ(std::string(info.media_type), std::string(200, 'm'));
  // The joined text stops at 255 characters: 200 m and their ; take 201, "boundary=" takes 9, and
  // 45 are left for the b. The later continuations find no room.
  EXPECT_EQ(std::string(info.boundary), std::string(255 - 201 - 9, 'b'));
  EXPECT_EQ(std::string(info.transfer_encoding), std::string(227, 't'));
  EXPECT_EQ(std::string(info.mime_version), std::string(14, 'v'));  // 15 with the blank, then trimmed
}

// Calls the scan directly, because repair_block starts from a new record each time. The input has
// none of the five values, so whatever is still set afterwards would be left over from the
// previous use.
TEST(ScanHeaderBlock, ClearsTheRecordFirst) {
  temp_dir dir;
  write_file(dir.path("in"), "Subject: none\n\n");
  posix_file_system fs;
  line_reader reader(fs);
  ASSERT_EQ(reader.open(dir.path("in").c_str()), 0);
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

// This and the next two are the lines a block without MIME headers gains, inserted in this order.
// The last is for the top level only, and a digest part gets another type in the first.
const char CT_NONE[] = "Content-Type: text/plain; charset=iso-8859-1\r\n";
const char CTE[] = "Content-Transfer-Encoding: 8bit\r\n";
const char MV[] = "MIME-Version: 1.0\r\n";

struct write_case {
  const char* name;
  std::string input;
  block_kind kind;
  std::string output;
  std::string rest;
};

// A new Content-Type goes in when the scan found no charset, or one with "windows" in it in any
// case; charsets such as us-ascii are left alone. The old line is never edited: it is copied
// behind the new one, so both appear in the output. A boundary is repeated in the new line, since
// a multipart needs it to be split into parts.
TEST(WriteHeaderBlock, InsertsWhatIsMissingAndCopiesTheBlock) {
  // Only an empty line ends the copy. The line of two blanks ends the scan, yet it and "X: y"
  // after it are still copied, and a line holding just a zero byte is not empty either. Empty
  // input still gains an empty line behind the inserted ones, while "A: b" without a line end
  // gains only that line end. Inputs and outputs with zero bytes state their lengths for the same
  // reason as in the scan cases.
  const write_case cases[] = {
      {"empty input, top level", "", block_kind::top_level, std::string(CT_NONE) + CTE + MV + "\r\n", ""},
      {"empty input, part", "", block_kind::part, std::string(CT_NONE) + CTE + "\r\n", ""},
      {"windows charset", "Content-Type: text/plain; charset=\"Windows-1252\"\r\n\r\nbody\r\n", block_kind::top_level,
       std::string("Content-Type: text/plain; charset=iso-8859-1\r\n") + CTE + MV +
           "Content-Type: text/plain; charset=\"Windows-1252\"\r\n\r\n",
       "body\n"},
      {"WINDOWS in capitals", "Content-Type: text/plain; charset=X-WINDOWS-874\n\n", block_kind::part,
       std::string("Content-Type: text/plain; charset=iso-8859-1\r\n") + CTE + "Content-Type: text/plain; charset=X-WINDOWS-874\r\n\r\n", ""},
      {"boundary is written back", "Content-Type: multipart/mixed;\r\n\tboundary=\"b1\"\r\n\r\n", block_kind::top_level,
       std::string("Content-Type: multipart/mixed; charset=iso-8859-1;boundary=\"b1\"\r\n") + CTE + MV +
           "Content-Type: multipart/mixed;\r\n\tboundary=\"b1\"\r\n\r\n",
       ""},
      {"nothing missing", "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\nMIME-Version: 1.0\r\n\r\nx\r\n", block_kind::top_level,
       "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\nMIME-Version: 1.0\r\n\r\n", "x\n"},
      {"other charset, part", "Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n\n", block_kind::part,
       "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n", ""},
      {"parts never get MIME-Version", "Content-Type: text/plain; charset=us-ascii\n\n", block_kind::part,
       std::string(CTE) + "Content-Type: text/plain; charset=us-ascii\r\n\r\n", ""},
      {"line of blanks is copied", "Content-Type: a\n  \nX: y\n\nbody\n", block_kind::top_level,
       std::string("Content-Type: a; charset=iso-8859-1\r\n") + CTE + MV + "Content-Type: a\r\n  \r\nX: y\r\n\r\n", "body\n"},
      {"block at end of input gets its line end", "A: b", block_kind::top_level, std::string(CT_NONE) + CTE + MV + "A: b\r\n", ""},
      {"zero bytes are copied", std::string("X: a\0b\n\nz", 9), block_kind::part, std::string(CT_NONE) + CTE + std::string("X: a\0b\r\n\r\n", 10), "z"},
      {"a line of a zero byte is copied", std::string("\0\n\nz\n", 5), block_kind::part, std::string(CT_NONE) + CTE + std::string("\0\r\n\r\n", 5), "z\n"},
      {"bare line feeds become CR LF", "Subject: a\nMIME-Version: 1.0\n\nb\n", block_kind::top_level,
       std::string(CT_NONE) + CTE + "Subject: a\r\nMIME-Version: 1.0\r\n\r\n", "b\n"},
  };
  for (const write_case& c : cases) {
    SCOPED_TRACE(c.name);
    const block_result result = repair_block(c.input, c.kind);
    EXPECT_EQ(result.output, c.output);
    // Proves that the writer stops right behind the empty line, so that the caller can go on with
    // the body from the same reader.
    EXPECT_EQ(result.rest, c.rest);
  }
}

// The first run leaves its iso-8859-1 line ahead of the old windows-1250 line. The scan keeps the
// last charset it meets, so the second run finds windows-1250 again and inserts one more
// Content-Type; the other two headers are present by then and are not repeated.
TEST(WriteHeaderBlock, SecondRunAddsOnlyAnotherContentType) {
  const std::string once =
      repair_block("Content-Type: text/plain; charset=windows-1250\r\n\r\n", block_kind::top_level).output;
  const std::string twice = repair_block(once, block_kind::top_level).output;
  EXPECT_EQ(twice, "Content-Type: text/plain; charset=iso-8859-1\r\n" + once);
}

TEST(WriteHeaderBlock, AnUntypedBlockGetsTheDefaultTypeOfItsPlace) {
  // The default replaces only an empty media type: message/rfc822 in a digest, text/plain
  // elsewhere. The type alone does not cause a line to be inserted; the charset does. So
  // "charset=utf-8" without a type gains no Content-Type, while "charset=windows-1252" gains one
  // with the default type.
  const write_case cases[] = {
      {"no Content-Type, top level", "Subject: a\r\n\r\n", block_kind::top_level,
       std::string("Content-Type: text/plain; charset=iso-8859-1\r\n") + CTE + MV + "Subject: a\r\n\r\n", ""},
      {"no Content-Type, part", "X: a\r\n\r\n", block_kind::part,
       std::string("Content-Type: text/plain; charset=iso-8859-1\r\n") + CTE + "X: a\r\n\r\n", ""},
      {"no Content-Type, digest part", "X: a\r\n\r\n", block_kind::digest_part,
       std::string("Content-Type: message/rfc822; charset=iso-8859-1\r\n") + CTE + "X: a\r\n\r\n", ""},
      {"empty block, digest part", "\r\n", block_kind::digest_part,
       std::string("Content-Type: message/rfc822; charset=iso-8859-1\r\n") + CTE + "\r\n", ""},
      {"parameters but no type", "Content-Type: charset=windows-1252\r\n\r\n", block_kind::top_level,
       std::string("Content-Type: text/plain; charset=iso-8859-1\r\n") + CTE + MV + "Content-Type: charset=windows-1252\r\n\r\n", ""},
      {"a blank last token, digest part", "Content-Type: text/plain; ; charset=windows-1252\r\n\r\n", block_kind::digest_part,
       std::string("Content-Type: message/rfc822; charset=iso-8859-1\r\n") + CTE + "Content-Type: text/plain; ; charset=windows-1252\r\n\r\n", ""},
      {"a boundary but no type", "Content-Type: boundary=\"q\"\r\n\r\n", block_kind::top_level,
       std::string("Content-Type: text/plain; charset=iso-8859-1;boundary=\"q\"\r\n") + CTE + MV + "Content-Type: boundary=\"q\"\r\n\r\n", ""},
      {"a type is kept as scanned, in a digest too", "Content-Type: Text/HTML\r\n\r\n", block_kind::digest_part,
       std::string("Content-Type: Text/HTML; charset=iso-8859-1\r\n") + CTE + "Content-Type: Text/HTML\r\n\r\n", ""},
      {"untyped with a charset of its own gets no line", "Content-Type: charset=utf-8\r\n\r\n", block_kind::part,
       std::string(CTE) + "Content-Type: charset=utf-8\r\n\r\n", ""},
  };
  for (const write_case& c : cases) {
    SCOPED_TRACE(c.name);
    const block_result result = repair_block(c.input, c.kind);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.rest, c.rest);
  }
}

TEST(PartKind, AMultipartDigestInAnyCaseMakesDigestParts) {
  // "multipart/digest2" makes sure that the whole type is compared and not just its beginning; the
  // empty type stands for a block where the scan found none.
  const std::pair<const char*, block_kind> cases[] = {
      {"multipart/digest", block_kind::digest_part}, {"Multipart/DIGEST", block_kind::digest_part},
      {"multipart/mixed", block_kind::part},         {"multipart/digest2", block_kind::part},
      {"", block_kind::part},
  };
  for (const auto& [type, kind] : cases) {
    SCOPED_TRACE(type);
    header_info top{};
    std::strcpy(top.media_type, type);
    EXPECT_EQ(part_kind(top), kind);
  }
}

// A line of `length` characters: a header line, cut into pieces of 255.
std::string long_header(std::size_t length) { return "X-Long: " + std::string(length - 8, 'l'); }

// The end of a long line arrives as a piece of its own. If that piece were taken for an empty
// line, the scan would miss the header that follows and the copy would stop too early.
TEST(HeaderBlock, ALongLineIsOneLine) {
  struct header_case {
    const char* name;
    std::string line;      // the header line after the long one
    std::string inserted;  // what the block gains at the top level
    const char* field;     // what the scan must find behind the long line
  };
  const header_case headers[] = {
      {"before a Content-Type", "Content-Type: text/html", "Content-Type: text/html; charset=iso-8859-1\r\n" + std::string(CTE) + MV,
       "text/html"},
      {"before a charset", "Content-Type: text/plain; charset=utf-8", std::string(CTE) + MV, "utf-8"},
      {"before a transfer encoding", "Content-Transfer-Encoding: quoted-printable", std::string(CT_NONE) + MV,
       "quoted-printable"},
      {"before a boundary", "Content-Type: multipart/mixed; boundary=\"b1\"",
       "Content-Type: multipart/mixed; charset=iso-8859-1;boundary=\"b1\"\r\n" + std::string(CTE) + MV, "b1"},
  };
  // The lengths sit around the piece size of 255: 254 and a line feed fill one piece, 255 leaves
  // the line feed for a second, 510 does so after two full pieces, and 600 ends in a piece of 90
  // characters and its line feed.
  for (const std::size_t length : {254, 255, 510, 600}) {
    for (const header_case& h : headers) {
      SCOPED_TRACE(std::to_string(length) + " characters " + h.name);
      const std::string block = long_header(length) + "\r\n" + h.line + "\r\n";
      const block_result result = repair_block(block + "\r\nbody\r\n", block_kind::top_level);
      // Joins the four values so that one search serves every case, whichever field its header
      // fills.
      const std::string found = std::string(result.info.media_type) + "|" + result.info.charset + "|" +
                                result.info.transfer_encoding + "|" + result.info.boundary;
      EXPECT_NE(found.find(h.field), std::string::npos) << found;
      // The long line must come out whole, with no line end added where the reader cut it.
      EXPECT_EQ(result.output, h.inserted + block + "\r\n");
      EXPECT_EQ(result.rest, "body\n");
    }
  }
}

TEST(HeaderBlock, OnlyTheFirstPieceOfALineIsLookedAt) {
  // This string and the next each fill the first piece exactly, so whatever a case appends begins
  // the second piece.
  const std::string blanks(255, ' ');
  const std::string l255 = long_header(255);
  // A base64 header glued to the long line is not seen, so a transfer encoding is inserted; on a
  // line of its own it is seen, and none is. The long Content-Type has 46 characters before its
  // 300 n, so the first piece ends among them: the scan keeps utf-8 and never meets the
  // windows-1252 behind, and no new Content-Type is added. The copy takes in every piece, seen by
  // the scan or not.
  const write_case cases[] = {
      {"a remainder of blanks does not end the block", l255 + "  \t\r\nContent-Transfer-Encoding: base64\r\n\r\nb\r\n",
       block_kind::top_level, std::string(CT_NONE) + MV + l255 + "  \t\r\nContent-Transfer-Encoding: base64\r\n\r\n", "b\n"},
      {"a remainder that reads as a header is none", l255 + "Content-Transfer-Encoding: base64\r\n\r\nb\r\n",
       block_kind::part, std::string(CT_NONE) + CTE + l255 + "Content-Transfer-Encoding: base64\r\n\r\n", "b\n"},
      {"a remainder of an empty line's feed is no empty line", l255 + "\r\n\r\nb\r\n", block_kind::part,
       std::string(CT_NONE) + CTE + l255 + "\r\n\r\n", "b\n"},
      {"a first piece of blanks ends the scan, not the copy",
       blanks + "x\r\nContent-Transfer-Encoding: base64\r\n\r\nb\r\n", block_kind::part,
       std::string(CT_NONE) + CTE + blanks + "x\r\nContent-Transfer-Encoding: base64\r\n\r\n", "b\n"},
      {"a long Content-Type is taken from its first piece",
       "Content-Type: text/plain; charset=utf-8; name=" + std::string(300, 'n') + "; charset=windows-1252\r\n\r\n",
       block_kind::part,
       std::string(CTE) + "Content-Type: text/plain; charset=utf-8; name=" + std::string(300, 'n') +
           "; charset=windows-1252\r\n\r\n",
       ""},
      {"a long continuation is taken from its first piece",
       "Content-Type: text/html;\r\n charset=windows-1250; x=" + std::string(300, 'x') + "\r\n\r\n", block_kind::part,
       "Content-Type: text/html; charset=iso-8859-1\r\n" + std::string(CTE) + "Content-Type: text/html;\r\n charset=windows-1250; x=" +
           std::string(300, 'x') + "\r\n\r\n",
       ""},
  };
  for (const write_case& c : cases) {
    SCOPED_TRACE(c.name);
    const block_result result = repair_block(c.input, c.kind);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.rest, c.rest);
  }
}

}  // namespace
