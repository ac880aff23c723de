/*
 * Tests how an mbox is split into messages and how each message is then repaired, and holds the
 * program to a second, independent model of both. Splitting is checked line by line through the
 * envelope test and then as lists of byte offsets; repair is checked on whole mboxes in memory.
 * The fixed tables state the expected result once and put it to program and model alike, while the
 * generated mboxes have no stated result and compare the two with each other. Small read buffers
 * are used on purpose, so that lines run across refills.
 */
#include "mime/mbox.h"

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_repair.h"
#include "platform/posix_file_system.h"
#include "test_util.h"

namespace {

// The length is passed along with the pointer, so the line end, where a case has one, is part of
// what is judged.
bool separator(const std::string& line) { return is_mbox_separator(line.data(), line.size()); }

// The sender may be missing or quoted, and weekday and month match in any case, but only as
// three-letter names: "THU AUG" passes, "Thursday" does not. Seconds and a final line end are
// optional, the year is not. Two zone words and a numeric offset may stand before the year; a
// third zone word may not.
TEST(MboxSeparator, IsAnEnvelopeLineAsMuttReadsOne) {
  struct separator_case {
    const char* line;
    bool is_separator;
  };
  const separator_case cases[] = {
      {"From alice@example.org Thu Aug 22 12:36:23 2002\n", true},
      {"From alice@example.org Thu Aug 22 12:36:23 2002\r\n", true},
      {"From alice@example.org  Thu Aug  2 12:36 2002\n", true},
      {"From MAILER-DAEMON Fri Dec 22 05:00:00 2026 +0100\n", true},
      {"From x@y Wed Aug  2 00:39:12 MET DST 1995\n", true},
      {"From x@y Wed Aug  2 00:39:12 +0200 1995\n", true},
      // mutt reads the year as a number with a sign, and takes none below 0.
      {"From x@y Wed Aug  2 00:39:12 MET +0200 1995\n", true},
      {"From x@y Wed Aug  2 00:39:12 MET DST +0200 1995\n", true},
      {"From x@y Wed Aug  2 00:39:12 +0200 +0100 1995\n", true},
      {"From x@y Wed Aug  2 00:39:12 +0200\n", false},
      {"From x@y Wed Aug  2 00:39:12 MET -5\n", false},
      {"From \"a b\"@example.org Thu Aug 22 12:36:23 2002\n", true},
      {"From Thu Aug 22 12:36:23 2002\n", true},
      {"From sun Sun Aug 22 12:36:23 2002\n", true},
      {"From a THU AUG 22 12:36:23 2002", true},
      {"From here on, all is well.\n", false},
      {"From alice@example.org\n", false},
      {"From alice@example.org Thursday Aug 22 12:36:23 2002\n", false},
      {"From alice@example.org Thu Agu 22 12:36:23 2002\n", false},
      {"From alice@example.org Thu Aug x 12:36:23 2002\n", false},
      {"From alice@example.org Thu Aug 22 12 2002\n", false},
      {"From alice@example.org Thu Aug 22 12:36:23:01 2002\n", false},
      {"From alice@example.org Thu Aug 22 12:36:23\n", false},
      {"From alice@example.org Thu Aug 22 12:36:23 MET DST CEST 2002\n", false},
      {"From \"a b@example.org Thu Aug 22 12:36:23 2002\n", false},
      {">From alice@example.org Thu Aug 22 12:36:23 2002\n", false},
      {"from alice@example.org Thu Aug 22 12:36:23 2002\n", false},
      {"From: alice@example.org Thu Aug 22 12:36:23 2002\n", false},
  };
  // The program judges the line alone; the model has to find it in an mbox. There it follows "x"
  // and an empty line, so it begins at byte 3: a separator gives the starts 0 and 3, hence a size
  // of 2, and any other line leaves the one start at 0.
  for (const separator_case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(separator(c.line), c.is_separator);
    // The model that the repair is held to reads them alike.
    EXPECT_EQ(model_mbox_starts(std::string("x\n\n") + c.line + "Subject: a\n").size(), c.is_separator ? 2u : 1u);
  }
}

// Where the program finds the messages of `mbox` to begin, read through a
// buffer of `buffer_size` bytes.
std::vector<std::size_t> program_starts(const std::string& mbox, std::size_t buffer_size) {
  const memory_file file(mbox);
  posix_file_system fs;
  line_reader input(fs, buffer_size);
  input.attach(file.open(), 0);
  std::vector<std::size_t> starts;
  const auto size = static_cast<std::int64_t>(mbox.size());
  // Walks the mbox as a caller must: find_message_end looks ahead from the current position,
  // reports the end and puts the input back where it was, so the loop has to seek to the end
  // itself before it asks again. The end of one message is the start of the next.
  for (std::int64_t at = 0; at < size;) {
    starts.push_back(static_cast<std::size_t>(at));
    const std::int64_t end = find_message_end(input, size).end;
    EXPECT_EQ(input.tell(), at) << "the input left where it was";
    EXPECT_GT(end, at);
    // The expectation above does not stop the test, so without this break an end that makes no
    // progress would keep the loop running forever.
    if (end <= at) break;
    input.seek(end);
    at = end;
  }
  return starts;
}

// 48 bytes with its line end. It is the first line of each case below, so the expected starts
// count on from its size.
const char ENVELOPE[] = "From alice@example.org Thu Aug 22 12:36:23 2002\n";

// The expected values are byte offsets of message starts. The empty line that ends a header counts
// as the empty line before an envelope line, so a message without a body may be followed at once
// by the next. In the same way an envelope line that comes straight after other text is part of
// the message it stands in.
TEST(MboxMessages, BeginAtEnvelopeLinesAfterEmptyLinesOrWhereContentLengthSays) {
  const std::string e = ENVELOPE;
  const std::string f = "From bob@example.org Fri Aug 23 10:00:00 2002\n";
  struct split_case {
    const char* name;
    std::string mbox;
    std::vector<std::size_t> starts;
  };
  // 48 bytes of envelope line, 12 of header with its empty line and 6 of body with the empty line
  // after it: a message that follows begins at byte 66.
  const std::string one = e + "Subject: a\n\nbody\n\n";
  const std::string one_crlf = as_crlf(one);
  const std::string counted = e + "Content-Length: 22\nSubject: a\n\nhi\n\nFrom x Thu Aug 22 1:\n\n";
  // A body that holds an envelope line after an empty line, and its length.
  const std::string body = "x\n\n" + f;
  // The body is 3 + 46 = 49 bytes, so the field with the empty line after it takes 20 bytes. In
  // the first case that uses it, the next message begins at 48 + 20 + 49 + 1 = 118, where the 1 is
  // the line end between the counted body and the envelope line. The other offsets in the table
  // also rely on the number having two digits.
  const std::string length = std::to_string(body.size());
  const split_case cases[] = {
      {"one message", one, {0}},
      {"two", one + f + "Subject: b\n\nbye\n", {0, one.size()}},
      {"two with CR LF", one_crlf + as_crlf(f) + "Subject: b\r\n\r\n", {0, one_crlf.size()}},
      {"an empty line with CR LF before a bare one", e + "S: a\n\r\n" + f, {0, e.size() + 7}},
      {"a From line in the body that is no envelope line", e + "S: a\n\nx\n\nFrom here on\n", {0}},
      {"an envelope line not after an empty line", e + "S: a\n\nx\n" + f + "S: b\n", {0}},
      {"an escaped envelope line", e + "S: a\n\nx\n\n>" + f + "S: b\n", {0}},
      {"an envelope line right after the header", e + "S: a\n\n" + f + "S: b\n", {0, e.size() + 6}},
      {"a header that never ends", e + "S: a\n" + "\n" + f, {0, e.size() + 6}},
      {"no empty line at all", e + "S: a\n" + f + "S: b\n", {0}},
      {"only envelope lines", e + "\n" + f + "\n", {0, e.size() + 1}},
      {"Content-Length past a separator in the body",
       e + "Content-Length: " + length + "\n\n" + body + "\n" + f, {0, e.size() + 20 + body.size() + 1}},
      {"Content-Length that ends the file", counted, {0}},
      {"Content-Length that leads to no From line", e + "Content-Length: 3\n\nx\n\n" + f + "S: b\n",
       {0, e.size() + 19 + 3}},
      {"Content-Length too long", e + "Content-Length: 900\n\nx\n\n" + f + "S: b\n", {0, e.size() + 21 + 3}},
      // mutt goes by the last.
      {"the last Content-Length counts",
       e + "Content-Length: 1\nContent-Length: " + length + "\n\n" + body + "\n" + f,
       {0, e.size() + 38 + body.size() + 1}},
      {"a first Content-Length that would end the message does not count",
       e + "Content-Length: " + length + "\nContent-Length: 1\n\n" + body + "\n" + f,
       {0, e.size() + 38 + 3, e.size() + 38 + 3 + f.size() + 1}},
      {"Content-Length with more on its line", e + "Content-Length: " + length + " x\n\n" + body + "\n" + f,
       {0, e.size() + 22 + 3, e.size() + 22 + 3 + f.size() + 1}},
      // As mutt reads the number.
      {"Content-Length with a plus", e + "Content-Length: +" + length + "\n\n" + body + "\n" + f,
       {0, e.size() + 21 + body.size() + 1}},
      {"Content-Length with more zeros before it than digits count",
       e + "Content-Length: " + std::string(20, '0') + length + "\n\n" + body + "\n" + f,
       {0, e.size() + 40 + body.size() + 1}},
      {"Content-Length folded onto a second line",
       e + "Content-Length: " + length + "\n more\n\n" + body + "\n" + f,
       {0, e.size() + 26 + 3, e.size() + 26 + 3 + f.size() + 1}},
  };
  for (const split_case& c : cases) {
    // With 2 or 16 bytes an envelope line cannot fit the buffer and has to be judged in pieces; 70
    // bytes hold one such line but not a whole message of the longer cases; 64 KiB hold each mbox
    // at once. The starts must not depend on the size.
    for (const std::size_t buffer_size : {std::size_t{2}, std::size_t{16}, std::size_t{70}, std::size_t{64 * 1024}}) {
      SCOPED_TRACE(std::string(c.name) + ", buffer of " + std::to_string(buffer_size));
      EXPECT_EQ(program_starts(c.mbox, buffer_size), c.starts);
    }
    SCOPED_TRACE(std::string(c.name) + ", the model");
    // The model takes the whole string and has no buffer, so one call for each case is enough.
    EXPECT_EQ(model_mbox_starts(c.mbox), c.starts);
  }
}

// The program's repair of the mbox `input`, read and written through
// buffers of `buffer_size` bytes.
std::string program_mbox_repair(const std::string& input, std::size_t buffer_size) {
  const memory_file in(input);
  const memory_file out;
  posix_file_system fs;
  line_reader reader(fs, buffer_size);
  line_writer writer(fs, buffer_size);
  reader.attach(in.open(), 0);
  writer.attach(out.open());
  // The size is handed over as the limit of the input, and 0 is success for both the repair and
  // the finish. The output is read only after finish has returned.
  EXPECT_EQ(repair_mbox(reader, writer, static_cast<std::int64_t>(input.size())), 0);
  EXPECT_EQ(writer.finish(false), 0);
  return out.bytes();
}

TEST(MboxRepair, RepairsEachMessageAsARunOnItAlone) {
  const std::string e = ENVELOPE;
  struct repair_case {
    const char* name;
    std::string mbox;
    std::string expected;
  };
  // What a message without any MIME field gains, directly after its envelope line and before its
  // first own field. MIME-Version is kept apart because the cases add it themselves.
  const std::string inserted = "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n";
  // A message that already has these three fields gains nothing, which lets a case put an
  // untouched message between two repaired ones.
  const std::string complete =
      "Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\nMIME-Version: 1.0\n";
  const std::string multipart =
      "MIME-Version: 1.0\nContent-Transfer-Encoding: 7bit\nContent-Type: multipart/mixed; boundary=b\n\n";
  // The body is 105 bytes and holds an envelope line after an empty line, which would split the
  // message if its Content-Length did not cover it. The part gains a Content-Transfer-Encoding
  // line of 32 bytes, so the repaired body is 137 bytes, and that is the number the field must
  // then show.
  const std::string counted_body = "--b\nContent-Type: text/plain; charset=us-ascii\n\nx\n\n" + e + "--b--\n";
  const std::string counted_repaired =
      "--b\nContent-Transfer-Encoding: 8bit\nContent-Type: text/plain; charset=us-ascii\n\nx\n\n" + e + "--b--\n";
  // A message that ends within its header, such as a last "S: b" line, comes out with the empty
  // line that closes the header. In the multipart cases the new Content-Type goes above the header
  // and the old field stays below it.
  const repair_case cases[] = {
      {"every message", e + "S: a\n\nx\n\n" + e + "S: b\n\ny\n",
       e + inserted + "MIME-Version: 1.0\nS: a\n\nx\n\n" + e + inserted + "MIME-Version: 1.0\nS: b\n\ny\n"},
      {"one that needs nothing between two", e + "S: a\n\n" + e + complete + "\nok\n\n" + e + "S: c\n",
       e + inserted + "MIME-Version: 1.0\nS: a\n\n" + e + complete + "\nok\n\n" + e + inserted +
           "MIME-Version: 1.0\nS: c\n\n"},
      {"each with its own line ends", e + "S: a\n\n" + as_crlf(e + "S: b\n"),
       e + inserted + "MIME-Version: 1.0\nS: a\n\n" + as_crlf(e + inserted + "MIME-Version: 1.0\nS: b\n\n")},
      {"no header line after the envelope line", e + "\r\nnot a message\n\n" + e + "S: b\n",
       e + "\r\nnot a message\n\n" + e + inserted + "MIME-Version: 1.0\nS: b\n\n"},
      {"an envelope line alone", e, e},
      // The part gains a line, and the Content-Length that ends the
      // message counts it, so that readers still find the body's envelope
      // line inside it.
      {"a Content-Length that ends the message counts the repaired body",
       e + "Content-Length: " + std::to_string(counted_body.size()) + "\n" + multipart + counted_body + "\n" + e +
           "S: b\n",
       e + "Content-Type: multipart/mixed; charset=iso-8859-1;boundary=\"b\"\nContent-Length: " +
           std::to_string(counted_repaired.size()) + "\n" + multipart + counted_repaired + "\n" + e + inserted +
           "MIME-Version: 1.0\nS: b\n\n"},
      // The one mutt goes by, and only its number: readers that go by
      // another, or take none with a plus, read as they did.
      {"only the number of the Content-Length that counts",
       e + "Content-Length: 5\ncontent-length:\t+" + std::to_string(counted_body.size()) + " \r\n" + multipart +
           counted_body + "\n" + e + "S: b\n",
       e + "Content-Type: multipart/mixed; charset=iso-8859-1;boundary=\"b\"\nContent-Length: 5\ncontent-length:\t+" +
           std::to_string(counted_repaired.size()) + " \n" + multipart + counted_repaired + "\n" + e + inserted +
           "MIME-Version: 1.0\nS: b\n\n"},
  };
  for (const repair_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program_mbox_repair(c.mbox, 64 * 1024), c.expected);
    EXPECT_EQ(model_mbox_repair(c.mbox), c.expected);
  }
}

// Mboxes as mail programs and people leave them: envelope lines of every
// form, From lines in bodies, escaped or not, Content-Length right and
// wrong, messages that need nothing, no header at all, both line ends.
class mbox_generator {
 public:
  // The seed fixes the whole sequence of mboxes, so a failure can be repeated from the seed that
  // the test prints.
  explicit mbox_generator(std::uint64_t seed) : random_(seed) {}

  std::string mbox() {
    std::string m;
    // One to six messages, since below(6) gives 0 to 5.
    for (std::size_t n = 1 + below(6); n > 0; --n) m += message();
    if (chance(10)) m += "\x1a";
    return m;
  }

 private:
  // Gives 0 to n - 1. n must be at least 1: with 0 the upper bound would wrap around to the
  // largest std::size_t.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  bool chance(std::size_t percent) { return below(100) < percent; }
  template <std::size_t N>
  const char* pick(const char* const (&list)[N]) { return list[below(N)]; }

  std::string message() {
    // "From here on" has no date and so starts no message: the text under it then belongs to the
    // message before it.
    const char* const envelopes[] = {
        "From alice@example.org Thu Aug 22 12:36:23 2002", "From MAILER-DAEMON Fri Dec 22 05:00:00 2026 +0100",
        "From \"a b\"@x Wed Aug  2 00:39:12 MET DST 1995", "From here on", "From bob Sun Aug 22 12:36 2002",
    };
    const char* const headers[] = {
        "Subject: hi", "Content-Type: text/plain; charset=us-ascii", "Content-Transfer-Encoding: 7bit",
        "MIME-Version: 1.0", "Content-Type: text/plain; charset=windows-1252", "X-A: b", "Content-Length: 7",
    };
    const char* const bodies[] = {
        "hello", "", "From here on, all is well.", ">From alice@example.org Thu Aug 22 12:36:23 2002",
        "From alice@example.org Thu Aug 22 12:36:23 2002", "--b1", "Content-Type: text/html",
    };
    // One line end for the whole message, so an mbox can mix messages of both kinds while each
    // message is uniform.
    const std::string end = chance(30) ? "\r\n" : "\n";
    std::string header;
    for (std::size_t n = below(5); n > 0; --n) header += std::string(pick(headers)) + end;
    std::string body;
    for (std::size_t n = below(6); n > 0; --n) body += std::string(pick(bodies)) + end;
    if (chance(20)) {
      // Right or a little off, as a program that changed the body leaves it.
      const std::size_t length = body.size() + (chance(60) ? 0 : below(5));
      // Added after the random fields, so it is the last Content-Length and the one that counts,
      // even where "Content-Length: 7" was picked too. It is right or up to 4 bytes too long: a
      // body of 10 bytes gives 10 to 14.
      header += "Content-Length: " + std::to_string(length) + end;
    }
    std::string m = std::string(pick(envelopes)) + end;
    // One message in ten has an empty line right after its envelope line: the random fields are
    // dropped and there is no header to repair.
    if (chance(10)) return m + end + body + end;
    // Without the closing empty line, the next envelope line may follow body text directly and
    // then starts no message.
    return m + header + end + body + (chance(80) ? end : "");
  }

  // All choices draw from this one engine, so adding or reordering a draw changes each mbox that
  // comes after it for the same seed.
  std::mt19937_64 random_;
};

TEST(MboxRepair, AgreesWithTheModelOnGeneratedMboxes) {
  const std::uint64_t first = generation_seed("mboxes");
  mbox_generator generator(first);
  for (int i = 0; i < 1500; ++i) {
    // The fixed first line makes the input an mbox even when the generator begins with "From here
    // on". The generated envelope line right below it does not follow an empty line, so it belongs
    // to this first message.
    const std::string mbox = "From first Thu Aug 22 12:36:23 2002\n" + generator.mbox();
    SCOPED_TRACE("mbox " + std::to_string(i) + " of seed " + std::to_string(first) + ":\n" + mbox);
    // The sizes take turns by index: 2 for mbox 0, 30 for mbox 1, 300 for mbox 2, 64 KiB for mbox
    // 3, then 2 again.
    const std::size_t buffer_size = i % 4 == 0 ? 2 : i % 4 == 1 ? 30 : i % 4 == 2 ? 300 : 64 * 1024;
    // Splitting is compared before repair, so that a wrong boundary is reported as such and not as
    // a puzzling difference in repaired text. The assertions end the test at the first mbox that
    // differs.
    ASSERT_EQ(program_starts(mbox, buffer_size), model_mbox_starts(mbox));
    ASSERT_EQ(program_mbox_repair(mbox, buffer_size), model_mbox_repair(mbox));
  }
}

}  // namespace
