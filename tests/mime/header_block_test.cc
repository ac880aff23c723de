#include "platform/posix_file_system.h"
#include "mime/header_block.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// Scans the block at the start of `input`.
header_info scan(const std::string& input) {
  const memory_file in(input);
  posix_file_system fs;
  line_reader reader(fs);
  reader.attach(in.open(), 0);
  header_info info;
  scan_header_block(reader, info);
  return info;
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

TEST(ScanHeaderBlock, GathersTheFiveValues) {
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
      {"a blank token is passed over", "Content-Type: text/plain; ; charset=x\n\n", "", "x", "text/plain", "", ""},
      {"mime version cut to 15", "MIME-Version: 1.0 (produced by a long comment)\n\n", "", "", "", "", "1.0 (produced"},
      {"single quote becomes empty", "Content-Transfer-Encoding: \"\n\n", "", "", "", "", ""},
      {"a later Content-Type is not looked at", "Content-Type: text/plain; charset=a\nContent-Type: text/html\n\n", "", "a", "text/plain", "", ""},
      {"blanks around = change the key", "Content-Type: text/plain; charset = x\n\n", "", "", "text/plain", "", ""},
      {"values may hold : and =", "Content-Type: multipart/mixed; boundary==_x:y=\n\n", "=_x:y=", "", "multipart/mixed", "", ""},
      {"quoted ; is cut", "Content-Type: multipart/mixed; boundary=\"a;b\"\n\n", "a", "", "multipart/mixed", "", ""},
      {"line of blanks ends the scan", "Content-Type: a\n \t\r\nContent-Transfer-Encoding: b\n\n", "", "", "a", "", ""},
      {"other headers' folds are headers", "Subject: x\n Content-Type: text/x\n\n", "", "", "text/x", "", ""},
      {"fold after a line without ;", "Content-Type: text/plain\n charset=x\n\n", "", "", "text/plain", "", ""},
      {"lines without a colon are skipped", "garbage\nContent-Type: a\n\n", "", "", "a", "", ""},
      {"stops at the blank line", "Subject: a\n\nContent-Type: a\n", "", "", "", "", ""},
      {"text ends at a zero byte", std::string("Content-Type: text/plain\0; charset=x\n\n", 38), "", "", "text/plain", "", ""},
  };
  for (const scan_case& c : cases) {
    SCOPED_TRACE(c.name);
    const header_info info = scan(c.input);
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
  for (int i = 0; i < 10; ++i) input += " boundary=" + std::string(200, 'b') + ";\n";
  input += "Content-Transfer-Encoding: " + std::string(227, 't') + "\nMIME-Version: " + std::string(100, 'v') + "\n\n";
  const header_info info = scan(input);
  EXPECT_EQ(std::string(info.media_type), std::string(200, 'm'));
  // The value's 255 characters: the type, its ";", then "boundary=" and 45 b.
  EXPECT_EQ(std::string(info.boundary), std::string(45, 'b'));
  EXPECT_EQ(std::string(info.transfer_encoding), std::string(227, 't'));
  EXPECT_EQ(std::string(info.mime_version), std::string(14, 'v'));  // 15 with the blank, then trimmed
}

TEST(ScanHeaderBlock, ClearsTheRecordFirst) {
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

TEST(PartKind, AMultipartDigestInAnyCaseMakesDigestParts) {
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

}  // namespace
