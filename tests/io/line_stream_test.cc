/*
 * Tests a reader that delivers files in short pieces, turning CR LF into a line feed, and a writer
 * that stores line feeds as a chosen line end. Contents go into in-memory files whose descriptors
 * are attached to a reader or writer with a deliberately chosen buffer size. File systems derived
 * from a fault-injecting one sit between them and the system calls, to shorten transfers, fail a
 * chosen call or log what was asked. Small cases compare against tables written by hand; large and
 * random contents compare against an independent model of the pieces. Bytes held in a writer reach
 * the file at the latest when it is finished or flushed, so outputs are read back after that.
 */
#include "platform/posix_file_system.h"
#include "io/line_reader.h"
#include "io/line_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "repair_check.h"
#include "test_util.h"

namespace {

using pieces = std::vector<std::string>;

// Results must not depend on the buffer size. The small sizes refill many times within one piece,
// 255 to 257 lie around the cut at 255 characters, and the largest can hold several pieces at
// once.
const std::size_t BUFFER_SIZES[] = {2, 3, 4, 5, 7, 16, 255, 256, 257, 4096, STREAM_BUFFER_SIZE};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Every piece the reader delivers for `content`, as it delivers them.
pieces read_all(line_reader& reader) {
  // A length of zero is the only end mark, so an error also ends the loop quietly; callers that
  // care check error() afterwards. Pieces are stored by length and not as C strings, because a
  // piece may contain zero bytes.
  pieces result;
  char piece[LINE_BUFFER_SIZE];
  while (std::size_t length = reader.read_line(piece)) {
    // The terminator comes after the longest piece too, so a piece of 255 characters needs a
    // buffer of at least 256.
    EXPECT_EQ(piece[length], '\0');
    result.emplace_back(piece, length);
  }
  return result;
}

// The real file system, recording the length of every write it is asked.
struct write_log : faulty_file_system {
  int write(int fd, const char* data, std::size_t size, std::size_t& written) override {
    // Notes the size asked for, not the size written. When a write is cut short, the request for
    // the remainder becomes an entry of its own, so the lengths show buffer units only while
    // writes are not limited.
    lengths.push_back(size);
    return faulty_file_system::write(fd, data, size, written);
  }
  std::vector<std::size_t> lengths;
};

// Whether every write but the last is of whole units, so that each lands
// at a multiple of the unit.
bool whole_units(const std::vector<std::size_t>& lengths, std::size_t unit) {
  // Writing i + 1 < size, and not i < size - 1, keeps an empty list from wrapping around. Lists of
  // no or one entry pass, since the last write may have any length.
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
    if (lengths[i] % unit != 0) return false;
  }
  return true;
}

// One content and the exact pieces it must give, whatever the buffer size. The name only labels a
// failure.
struct piece_case {
  const char* name;
  std::string content;
  pieces expected;
};

const std::vector<piece_case>& piece_cases() {
  // A piece holds at most 255 characters, and a CR LF counts as the one line feed it becomes. So
  // 254 characters and CR LF make one piece, while 255 characters leave "\n" as a piece of its
  // own. A CR is dropped only directly before a line feed, and a 0x1A only as the very last byte
  // of the file. The contents with zero bytes give their length, as a plain literal would end at
  // the first zero; "\x1a" "b" is split so that b is not read as a hex digit.
  static const std::vector<piece_case> cases = {
      {"empty file", "", {}},
      {"last line without line end", "A: b\r\nC: d", {"A: b\n", "C: d"}},
      {"bare line feeds", "a\nb\n\n", {"a\n", "b\n", "\n"}},
      {"254 characters fit one piece", repeat('x', 254) + "\r\n", {repeat('x', 254) + "\n"}},
      {"255 characters leave the line feed alone", repeat('x', 255) + "\r\n", {repeat('x', 255), "\n"}},
      {"600 characters", repeat('x', 600) + "\r\n", {repeat('x', 255), repeat('x', 255), repeat('x', 90) + "\n"}},
      {"510 characters", repeat('y', 510) + "\n", {repeat('y', 255), repeat('y', 255), "\n"}},
      {"final CR is delivered", "a\r\nb\r", {"a\n", "b\r"}},
      {"CR alone", "\r", {"\r"}},
      {"CR CR LF", "a\r\r\nb", {"a\r\n", "b"}},
      {"lone CR inside a line", "a\rb\r\n", {"a\rb\n"}},
      {"lone CR cut at 255", repeat('x', 254) + "\r\r\n", {repeat('x', 254) + "\r", "\n"}},
      {"CR LF right at the cut", repeat('x', 254) + "\r\nz", {repeat('x', 254) + "\n", "z"}},
      {"final 0x1A is dropped", "a\r\n\x1a", {"a\n"}},
      {"only a 0x1A", "\x1a", {}},
      {"two final 0x1A keep the first", "a\x1a\x1a", {"a\x1a"}},
      {"0x1A inside", "a\x1a" "b\r\n", {"a\x1a" "b\n"}},
      {"CR before a final 0x1A", "a\r\x1a", {"a\r"}},
      {"zero bytes are delivered", std::string("a\0b\r\n\0\n", 7), {std::string("a\0b\n", 4), std::string("\0\n", 2)}},
  };
  return cases;
}

TEST(LineReader, CutsPiecesByContentAtEveryBufferSize) {
  for (const piece_case& c : piece_cases()) {
    const memory_file in(c.content);
    for (std::size_t size : BUFFER_SIZES) {
      // Reads of one byte always bring a CR and its line feed in separate calls, and reads of
      // three leave the buffer partly filled, so a short read must not pass for the end of the
      // file.
      for (std::size_t io_limit : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
        SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(size) + ", reads of " + std::to_string(io_limit));
        faulty_file_system fs;
        fs.io_limit = io_limit;
        line_reader reader(fs, size);
        reader.attach(in.open(), 0);
        EXPECT_EQ(read_all(reader), c.expected);
        char piece[LINE_BUFFER_SIZE];
        // Asking again after the end must give zero again, without an error being set.
        EXPECT_EQ(reader.read_line(piece), 0u) << "end of input stays";
        EXPECT_EQ(reader.error(), 0);
      }
    }
  }
}

TEST(LineReader, CrLfAcrossEveryRefillIsOneLineFeed) {
  for (std::size_t size = 2; size <= 24; ++size) {
    // Moves the CR through every offset of the first two buffer fills. With a buffer of 4, at = 3
    // makes the CR the last byte of one fill and the line feed the first of the next. The longest
    // run is 47 characters, so no cut at 255 interferes.
    for (std::size_t at = 0; at < 2 * size; ++at) {
      SCOPED_TRACE("buffer " + std::to_string(size) + ", CR at " + std::to_string(at));
      const memory_file in(repeat('a', at) + "\r\nb\r\n");
      posix_file_system fs;
      line_reader reader(fs, size);
      reader.attach(in.open(), 0);
      // The extra parentheses are needed: the macro would otherwise split its arguments at the
      // comma inside the braces.
      EXPECT_EQ(read_all(reader), (pieces{repeat('a', at) + "\n", "b\n"}));
    }
  }
}

TEST(LineReader, SeekAfterTellGivesTheSamePiecesAgain) {
  for (const piece_case& c : piece_cases()) {
    const memory_file in(c.content);
    for (std::size_t size : BUFFER_SIZES) {
      // The bound is inclusive, so the last round takes its position at the end of the input,
      // where both readings must be empty.
      for (std::size_t skip = 0; skip <= c.expected.size(); ++skip) {
        SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(size) + ", after piece " + std::to_string(skip));
        posix_file_system fs;
        line_reader reader(fs, size);
        reader.attach(in.open(), 0);
        char piece[LINE_BUFFER_SIZE];
        for (std::size_t i = 0; i < skip; ++i) reader.read_line(piece);
        // The position has to name the first byte not yet delivered, although the buffer may
        // already hold bytes well beyond it.
        const std::int64_t position = reader.tell();
        const pieces first = read_all(reader);
        reader.seek(position);
        EXPECT_EQ(read_all(reader), first);
        reader.rewind();
        EXPECT_EQ(read_all(reader), c.expected) << "rewind after end of input starts over";
      }
    }
  }
}

TEST(LineReader, PositionsBeyondFourGibibytes) {
  // 5 GiB plus 7 does not fit in 32 bits: an offset cut to that width would become 1 GiB plus 7.
  // The odd 7 also keeps the start off any buffer boundary.
  const std::int64_t start = (std::int64_t{5} << 30) + 7;
  const memory_file big;
  const char text[] = "Content-Type: a;\r\n b\r\n\r\nbody\r\n";
  // Writing far past the end leaves a hole before the text, so the file is large in offset but not
  // in stored bytes. The terminating zero is left out.
  ASSERT_EQ(::pwrite(big.fd, text, sizeof text - 1, start), static_cast<ssize_t>(sizeof text - 1));
  posix_file_system fs;
  const int fd = big.open();
  // The descriptor is moved to the same offset that attach is told, so that the reader's count and
  // the file's own position agree.
  ASSERT_EQ(::lseek(fd, start, SEEK_SET), start);
  line_reader reader(fs, 4);  // small, so that going back really seeks the file
  reader.attach(fd, start);
  char piece[LINE_BUFFER_SIZE];
  reader.read_line(piece);
  const std::int64_t second = reader.tell();
  // Positions count bytes of the file, not delivered characters: "Content-Type: a;" has 16, and
  // its CR LF makes 18, although the piece itself is only 17 long.
  EXPECT_EQ(second, start + 18);
  EXPECT_EQ(read_all(reader), (pieces{" b\n", "\n", "body\n"}));
  reader.seek(second);
  EXPECT_EQ(read_all(reader), (pieces{" b\n", "\n", "body\n"}));
  // Rewinding returns to the offset given to attach, not to byte 0. From byte 0 the reader would
  // deliver the zeros of the hole and not these four pieces.
  reader.rewind();
  EXPECT_EQ(read_all(reader).size(), 4u);
  EXPECT_EQ(reader.error(), 0);
}

TEST(LineReader, ReadErrorEndsInputAndStays) {
  const memory_file in("a\nb\nc\n");
  faulty_file_system fs;
  fs.io_limit = 2;
  // With reads of two bytes the first brings "a\n" and the second fails, so exactly one piece
  // arrives before the error.
  fs.fail(fs_call::read, 2, EIO);
  line_reader reader(fs, 16);
  reader.attach(in.open(), 0);
  EXPECT_EQ(read_all(reader), (pieces{"a\n"}));
  EXPECT_EQ(reader.error(), EIO);
  // The bytes at the start are readable again, but a caller who rewinds after a failure must not
  // take a partial file for a whole one. The error therefore outlasts the rewind and no more
  // pieces come.
  reader.rewind();
  EXPECT_EQ(read_all(reader), pieces{}) << "rewind must not hide a read error";
  EXPECT_EQ(reader.error(), EIO);
}

TEST(LineReader, SeekErrorIsKept) {
  const memory_file in("a\nb\nc\n");
  faulty_file_system fs;
  fs.fail(fs_call::seek, 1, EIO);
  // A buffer of 2 cannot hold the six bytes, so rewinding has to seek in the file and meets the
  // injected failure. With a buffer holding the whole file the seek might not be needed.
  line_reader reader(fs, 2);
  reader.attach(in.open(), 0);
  read_all(reader);
  reader.rewind();
  EXPECT_EQ(reader.error(), EIO);
  EXPECT_EQ(read_all(reader), pieces{});
}

TEST(LineReader, OpenFailsForMissingFilesAndSymbolicLinks) {
  temp_dir dir;
  posix_file_system fs;
  line_reader reader(fs);
  EXPECT_EQ(reader.open(dir.path("missing").c_str()), ENOENT);
  // The target exists, so the link is not dangling: ELOOP shows that the link itself is refused,
  // where ENOENT would only mean a missing file.
  write_file(dir.path("target"), "x\n");
  ASSERT_EQ(::symlink("target", dir.path("link").c_str()), 0);
  EXPECT_EQ(reader.open(dir.path("link").c_str()), ELOOP);
}

// What copying `content` through a reader and a writer must give: the
// model's pieces, each line feed written as `end`.
std::string model_copy(const std::string& content, line_end end) {
  // Works from delivered pieces, so mixed line ends come out uniform. A CR that was delivered
  // stays and the line end is added after it: "a\r\r\nb" gives the piece "a\r\n" and is copied
  // unchanged with CR LF, but as "a\r\nb" with bare line feeds.
  std::string copy;
  for (const std::string& piece : model_pieces(content)) {
    for (const char c : piece) {
      if (c == '\n' && end == line_end::crlf) copy += '\r';
      copy += c;
    }
  }
  return copy;
}

// The model's pieces that begin a line and begin with `stop`.
pieces model_stops(const std::string& content, std::string_view stop) {
  pieces stops;
  bool line_start = true;
  for (const std::string& piece : model_pieces(content)) {
    // An empty stop means no stop at all; without the check it would match at the start of every
    // line. A piece shorter than the stop simply compares unequal.
    if (line_start && !stop.empty() && piece.compare(0, stop.size(), stop) == 0) stops.push_back(piece);
    // A piece without a final line feed was cut, so the next one continues the same line and
    // cannot be a stop. back() relies on the model giving no empty pieces.
    line_start = piece.back() == '\n';
  }
  return stops;
}

struct copied {
  std::string bytes;   // the output file
  pieces stopped_at;   // the pieces read alone that begin a line with the stop
};

// Copies a file as the body pass does: in bulk up to a piece that begins a
// line with `stop`, then that piece alone; or, without `bulk`, piece by
// piece all the way. Either way the file gets whole writer buffers.
copied copy_through(const std::string& content, std::size_t reader_size, std::size_t writer_size, std::size_t io_limit,
                    std::string_view stop, line_end end, bool bulk = true) {
  const memory_file in(content);
  const memory_file out;
  // Reader and writer share this file system, so io_limit shortens reads and writes alike, while
  // only writes are logged.
  write_log fs;
  fs.io_limit = io_limit;
  line_reader reader(fs, reader_size);
  line_writer writer(fs, writer_size);
  reader.attach(in.open(), 0);
  writer.attach(out.open());
  writer.set_line_end(end);
  copied result;
  char piece[LINE_BUFFER_SIZE];
  bool line_start = true;
  for (;;) {
    // The flag goes in and comes back: it tells whether the next piece begins a line. It must be
    // carried over, because a stop piece cut at 255 characters leaves the rest of its line, which
    // may itself begin with the stop's characters.
    if (bulk) line_start = reader.copy_pieces(writer, stop, line_start);
    const std::size_t length = reader.read_line(piece);
    if (length == 0) break;
    // What is read here need not be a stop, even after a bulk copy: the last piece of a file can
    // be left over too. So both conditions are checked again before the piece counts as one.
    if (line_start && !stop.empty() && std::string_view(piece, length).substr(0, stop.size()) == stop) {
      result.stopped_at.emplace_back(piece, length);
    }
    // Stop pieces are written as well, so the output is the whole content whichever way it was
    // copied.
    writer.write_bytes(piece, length);
    line_start = !continues_line(piece, length);
  }
  EXPECT_EQ(writer.finish(false), 0);
  EXPECT_EQ(reader.error(), 0);
  // Limited writes break a buffer into several requests, so the lengths say something about whole
  // buffers only when nothing is limited.
  if (io_limit == SIZE_MAX) {
    EXPECT_TRUE(whole_units(fs.lengths, writer_size)) << "a write of part of a buffer";
  }
  result.bytes = out.bytes();
  return result;
}

using named_contents = std::vector<std::pair<std::string, std::string>>;

// Holds the copy of each content, with either line end and either stop, to
// the model, at every pair of reader and writer sizes, in bulk or piece by
// piece as `ways` says, and at every read size.
void expect_model_copies(const named_contents& contents, const std::vector<std::pair<std::size_t, std::size_t>>& sizes,
                         const std::vector<bool>& ways, const std::vector<std::size_t>& io_limits) {
  for (const auto& [name, content] : contents) {
    for (const line_end end : {line_end::crlf, line_end::lf}) {
      // Neither the stop, the buffer sizes nor the way of copying may change the output, so one
      // expected text serves all the loops below.
      const std::string expected = model_copy(content, end);
      for (std::string_view stop : {std::string_view(), std::string_view("--")}) {
        const pieces stops = model_stops(content, stop);
        for (const auto& [size, writer_size] : sizes) {
          for (const bool bulk : ways) {
            for (const std::size_t io_limit : io_limits) {
              SCOPED_TRACE(name + (end == line_end::crlf ? ", CR LF" : ", bare LF") + ", stop '" + std::string(stop) +
                           "', buffers " + std::to_string(size) + " and " + std::to_string(writer_size) +
                           (bulk ? ", bulk" : ", piece by piece") + ", reads of " + std::to_string(io_limit));
              const copied result = copy_through(content, size, writer_size, io_limit, stop, end, bulk);
              // Compares inside EXPECT_TRUE so that a mismatch does not print two texts of
              // hundreds of thousands of bytes.
              EXPECT_TRUE(result.bytes == expected) << "the bytes differ from the model's";
              EXPECT_EQ(result.stopped_at, stops);
            }
          }
        }
      }
    }
  }
}

// The bulk copy against the model of the pieces: every cut, line end and
// stop, through the writer's buffer or around it, at every buffer size
// around a window and short reads.
TEST(LineReader, CopyPiecesGivesTheModelsPiecesAndStopsAtEachStop) {
  named_contents contents;
  for (const piece_case& c : piece_cases()) contents.emplace_back(c.name, c.content);
  contents.emplace_back("LF right after 255", repeat('x', 255) + "\n" + repeat('y', 300) + "\r\n");
  contents.emplace_back("CR LF right after 254", repeat('x', 254) + "\r\n" + repeat('y', 254) + "\r\r\n");
  contents.emplace_back("dashes at the cut", repeat('x', 255) + "--b1\r\n" + repeat('x', 510) + "--\n--b1\n");
  contents.emplace_back("mixed line ends", "a\r\nb\nc\rd\r\r\n--\r\n-\n\n\r\n" + std::string("z\0z\x1a\n", 5) + "end\x1a");
  contents.emplace_back("254 and a lone CR before a bare line feed", repeat('x', 253) + "\r\n\n" + repeat('x', 254) + "\r\n");
  contents.emplace_back("line feed at each end of a window", "\n" + repeat('x', 255) + "\n\n" + repeat('x', 1000));
  contents.emplace_back("CR at the end of the buffer's bytes", repeat('x', 600) + "\r");
  std::string lines;  // bare line feeds: every line length around the cuts and the 16-byte steps
  std::string crlf_lines;
  // Going up to 520 passes both cuts, at 255 and 510, with some room on each side. The letter
  // changes with the length, so a swapped or shifted line shows in the bytes, and dashes at the
  // start of a line are mixed in as stops.
  for (std::size_t length = 0; length <= 520; ++length) {
    lines += repeat(static_cast<char>('a' + length % 26), length) + (length % 7 == 3 ? "\r\n" : "\n");
    if (length % 5 == 0) lines += "--b\n";
    crlf_lines += repeat('c', length) + "\r\n" + (length % 3 == 0 ? "\n" : "");
  }
  contents.emplace_back("every length", lines);
  contents.emplace_back("every length, CR LF with empty bare lines", crlf_lines);
  // A fixed seed gives the same noise on each run, and taking the remainder avoids the library's
  // distributions, whose results may differ between implementations.
  std::mt19937 random(7);
  // Six characters and the terminator make seven, so the remainder by 7 can pick the zero as well.
  const char alphabet[] = "ab-\r\n\x1a";
  std::string noise;
  for (int i = 0; i < 300000; ++i) noise += alphabet[random() % 7];  // the zero byte too
  contents.emplace_back("noise", noise);
  // Here the remainder by 6 leaves the terminator out. Three of six entries are line feeds, so
  // very short and empty lines dominate, and dashes often begin a line.
  const char feeds_alphabet[] = "\n\n\n-x\r";
  std::string feeds_and_dashes;
  for (int i = 0; i < 20000; ++i) feeds_and_dashes += feeds_alphabet[random() % 6];
  contents.emplace_back("line feeds, dashes, CRs", feeds_and_dashes);

  // Reader and writer sizes: equal, and every writer size around a window.
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  for (const std::size_t size : {std::size_t{512}, std::size_t{513}, std::size_t{777}, std::size_t{4096}, STREAM_BUFFER_SIZE}) {
    sizes.emplace_back(size, size);
  }
  for (const std::size_t size : {std::size_t{512}, std::size_t{700}, std::size_t{4096}}) {
    // Writer buffers just below, at and just above a full piece with its possible extra byte, and
    // others that do not divide the reader's size, so the two buffers fill up at different
    // moments.
    for (const std::size_t writer_size : {std::size_t{255}, std::size_t{256}, std::size_t{257}, std::size_t{511},
                                          std::size_t{1000}, std::size_t{5000}, STREAM_BUFFER_SIZE}) {
      sizes.emplace_back(size, writer_size);
    }
  }

  expect_model_copies(contents, sizes, {true}, {33, 100, SIZE_MAX});
}

// Reads and writes in units of the stream buffers: what falls on either
// side of a unit's end, through the bulk copy and piece by piece alike, at
// the sizes a run uses.
TEST(LineReader, CopiesAcrossTheEndsOfWholeBuffers) {
  const std::size_t unit = STREAM_BUFFER_SIZE;
  // `line` of one character repeated, ending in `end`, as many times as
  // reach `total` bytes.
  const auto lines = [](std::size_t total, const std::string& end, std::size_t length = 70) {
    // Cuts the text to exactly `total` bytes, even in the middle of a line or between CR and LF.
    // That exactness is what lets the cases below place a byte at a chosen offset.
    std::string text;
    while (text.size() < total) text += repeat('t', length) + end;
    return text.substr(0, total);
  };
  named_contents contents;
  for (const std::string& end : {std::string("\r\n"), std::string("\n")}) {
    const std::string kind = end == "\n" ? "bare" : "CR LF";
    for (const std::size_t shift : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{255}, std::size_t{256}}) {
      std::string at = " ";
      at.append(std::to_string(shift)).append(" after a unit");
      // The added line feed sits at offset unit + shift - 1: shift 0 makes it the last byte of the
      // first unit, shift 1 the first byte of the second.
      contents.emplace_back(kind + ": a line feed" + at, lines(unit + shift - 1, end) + "\n" + lines(unit, end));
      contents.emplace_back(kind + ": a line feed" + at + ", the other way", lines(unit - shift - 1, end) + "\n" + lines(unit, end));
      // With shift 0 the CR ends one unit and its line feed begins the next, so the pair has to be
      // recognised across two fills.
      contents.emplace_back(kind + ": a CR LF cut" + at, lines(unit + shift - 1, end) + "\r\n" + lines(unit, end));
      // The two dashes sit at unit + shift - 2 and the byte after it. Shift 0 puts both at the end
      // of the unit, shift 1 puts one on each side, and shift 2 starts the second unit with them.
      contents.emplace_back(kind + ": a delimiter line across" + at,
                            lines(unit + shift - 3, end) + "\n--b1" + end + lines(unit, end) + "\n--");
    }
    // The CR is the unit's last byte and a letter follows, so it must be kept, though this is
    // known only after the next fill.
    contents.emplace_back(kind + ": a CR at a unit's end", lines(unit - 1, end) + "\r" + lines(unit, end));
    contents.emplace_back(kind + ": a line longer than a unit", repeat('l', 2 * unit + 300) + end + lines(1000, end));
    contents.emplace_back(kind + ": a last line of a unit and a piece", lines(1000, end) + repeat('z', unit + 300) + "\x1a");
  }
  std::string mixed;
  for (int i = 0; mixed.size() < 3 * unit; ++i) mixed += repeat('m', i % 300) + (i % 3 == 0 ? "\n" : "\r\n");
  contents.emplace_back("mixed line ends", mixed);
  // The pairs cover a reader larger than the writer by one piece buffer, equal sizes, and a writer
  // slightly larger than the reader, so that the ends of their buffers drift apart.
  const std::vector<std::pair<std::size_t, std::size_t>> sizes = {
      {STREAM_BUFFER_SIZE + LINE_BUFFER_SIZE, STREAM_BUFFER_SIZE}, {STREAM_BUFFER_SIZE, STREAM_BUFFER_SIZE}, {4096, 4096 + 100}};
  expect_model_copies(contents, sizes, {true, false}, {100000, SIZE_MAX});
}

TEST(LineReader, FirstLineEndIsThatOfTheNextLineFeedAndReadsNothing) {
  struct end_case {
    const char* name;
    std::string content;
    std::size_t skip;  // pieces read first
    line_end expected;
  };
  // Only the byte directly before the first line feed after the position decides, and bare line
  // feeds are the answer when there is none. The 3000 characters force a search far beyond the
  // small buffers, after which the reader must still be where it was.
  const end_case cases[] = {
      {"CR LF", "a\r\nb\n", 0, line_end::crlf},
      {"bare line feed", "a\nb\r\n", 0, line_end::lf},
      {"no line feed", "a\rb\r", 0, line_end::lf},
      {"empty", "", 0, line_end::lf},
      {"a line feed first", "\nb\r\n", 0, line_end::lf},
      {"CR CR LF", "a\r\r\n", 0, line_end::crlf},
      {"a lone CR before a bare line feed", "a\rb\n", 0, line_end::lf},
      {"far behind a long line", repeat('x', 3000) + "\r\n", 0, line_end::crlf},
      {"after the position", "a\nb\r\nc\n", 1, line_end::crlf},
      {"the CR before the position is not the line feed's", "a\r", 1, line_end::lf},
  };
  for (const end_case& c : cases) {
    for (std::size_t size : BUFFER_SIZES) {
      SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(size));
      const memory_file in(c.content);
      faulty_file_system fs;
      fs.io_limit = 7;
      line_reader reader(fs, size);
      reader.attach(in.open(), 0);
      char piece[LINE_BUFFER_SIZE];
      for (std::size_t i = 0; i < c.skip; ++i) reader.read_line(piece);
      const std::int64_t position = reader.tell();
      EXPECT_EQ(reader.first_line_end(), c.expected);
      // An unchanged position alone would not show that buffered bytes survived the search, so the
      // remaining pieces are read and compared as well.
      EXPECT_EQ(reader.tell(), position);
      pieces rest = read_all(reader);
      const pieces all = model_pieces(c.content);
      // Limiting the skip to the number of pieces keeps the first iterator from passing the end.
      EXPECT_EQ(rest, pieces(all.begin() + static_cast<std::ptrdiff_t>(std::min(c.skip, all.size())), all.end()));
      EXPECT_EQ(reader.error(), 0);
    }
  }
}

// The real file system, noting what each descriptor has read when the
// reader gives up some of its cache.
struct drop_log : faulty_file_system {
  struct drop {
    int fd;
    std::int64_t offset;
    std::int64_t length;
    std::int64_t read_by_then;
  };
  int read(int fd, char* buffer, std::size_t size, std::size_t& got) override {
    const int error = faulty_file_system::read(fd, buffer, size, got);
    // Sums the bytes each descriptor has delivered. For a file read from its start without going
    // back, this equals the offset reached, which is what makes it comparable with the end of a
    // dropped range.
    read_so_far[fd] += static_cast<std::int64_t>(got);
    return error;
  }
  void drop_cached(int fd, std::int64_t offset, std::int64_t length) override {
    // The count is copied at the moment of the call, since later reads would raise it and hide a
    // range given up too early.
    drops.push_back({fd, offset, length, read_so_far[fd]});
    faulty_file_system::drop_cached(fd, offset, length);
  }
  std::map<int, std::int64_t> read_so_far;
  std::vector<drop> drops;
};

TEST(LineReader, GivesUpTheCacheOnlyOfWhatItHasReadAndOnlyWhenTold) {
  // The copy can equal its source only because the content uses bare line feeds and the writer is
  // set to the same.
  const std::string content = as_lf(big_message(20 * 1024 * 1024 + 12345));
  for (const bool bulk : {false, true}) {
    for (const bool told : {false, true}) {
      SCOPED_TRACE(std::string(bulk ? "copied in bulk" : "piece by piece") + (told ? ", told" : ", not told"));
      memory_file file(content);
      drop_log fs;
      line_reader reader(fs);
      const int fd = file.open();
      reader.attach(fd, 0);
      if (told) reader.drop_as_read();
      memory_file out;
      line_writer writer(fs);
      writer.attach(out.open());
      writer.set_line_end(line_end::lf);
      if (bulk) {
        reader.copy_pieces(writer, "", true);
      }
      char piece[LINE_BUFFER_SIZE];
      while (std::size_t length = reader.read_line(piece)) writer.write_verbatim(piece, length);
      ASSERT_EQ(writer.write_buffered(), 0);
      EXPECT_TRUE(out.bytes() == content) << "the bytes read are not the file's";
      if (!told) {
        EXPECT_TRUE(fs.drops.empty());
        continue;
      }
      // From the start, in one stretch after another, never past what was
      // read, and most of the file by its end.
      ASSERT_FALSE(fs.drops.empty());
      std::int64_t next = 0;
      for (const drop_log::drop& d : fs.drops) {
        // The writer uses the same logging file system, so this also shows that no range of the
        // output is given up.
        EXPECT_EQ(d.fd, fd);
        EXPECT_EQ(d.offset, next);
        EXPECT_GT(d.length, 0);
        EXPECT_LE(d.offset + d.length, d.read_by_then);
        next = d.offset + d.length;
      }
      // Up to 9 MiB at the end may stay cached, as ranges are given up in stretches. For 20 MiB of
      // content at least 11 MiB must therefore be gone.
      EXPECT_GE(next, static_cast<std::int64_t>(content.size()) - (std::int64_t{9} << 20));
    }
  }
}

TEST(LineReader, ANewFileIsNotGivenUpUntilTold) {
  const std::string content = big_message(10 * 1024 * 1024);
  memory_file first(content), second(content);
  drop_log fs;
  line_reader reader(fs);
  reader.attach(first.open(), 0);
  // The request belongs to the attached file: attaching the second must clear it. At about 10 MiB
  // that file exceeds the 9 MiB which may stay cached in the test before, so a request carried
  // over would show up as drops.
  reader.drop_as_read();
  reader.attach(second.open(), 0);
  char piece[LINE_BUFFER_SIZE];
  while (reader.read_line(piece) != 0) {
  }
  EXPECT_TRUE(fs.drops.empty());
}

TEST(LineReader, CopyPiecesStopsOnlyAtTheFirstPieceOfALine) {
  struct stop_case {
    const char* name;
    std::string content;
    pieces stopped_at;  // each piece read after a stop, with "^" when it began a line
    std::string copied;
  };
  const std::string y255 = repeat('y', 255);
  // This loop records the pieces it reads alone and does not write them, so `copied` lacks them.
  // Of 600 dashes the first 255 are the stop; the other 345 continue the line and are copied. The
  // final "--s" has no "^": it is read here as the last piece of the file, not as a stop. The
  // writer keeps its default line end, CR LF.
  const stop_case cases[] = {
      {"lines of their own", "a\r\n--x\r\n-\r\n--\n", {"^--x\n", "^--\n"}, "a\r\n-\r\n"},
      {"dashes after 255 and 510 characters", y255 + "--z\r\n" + y255 + y255 + "--w\r\n--v\r\n", {"^--v\n"},
       y255 + "--z\r\n" + y255 + y255 + "--w\r\n"},
      {"a long line of dashes, at its first piece only", repeat('-', 600) + "\r\n--u\r\n",
       {std::string("^").append(255, '-'), "^--u\n"}, repeat('-', 345) + "\r\n"},
      {"the cut of a long line at the end of the file", "--t\r\n" + y255 + "--s", {"^--t\n", "--s"}, y255},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.name);
    const memory_file in(c.content);
    const memory_file out;
    posix_file_system fs;
    line_reader reader(fs);
    line_writer writer(fs);
    reader.attach(in.open(), 0);
    writer.attach(out.open());
    pieces stopped_at;
    char piece[LINE_BUFFER_SIZE];
    bool line_start = true;
    for (;;) {
      line_start = reader.copy_pieces(writer, "--", line_start);
      const std::size_t length = reader.read_line(piece);
      if (length == 0) break;
      stopped_at.push_back(std::string(line_start ? "^" : "").append(piece, length));
      line_start = !continues_line(piece, length);
    }
    EXPECT_EQ(stopped_at, c.stopped_at);
    EXPECT_EQ(writer.finish(false), 0);
    EXPECT_EQ(out.bytes(), c.copied);
  }
}

// Writes `parts` through a writer with the given buffer and write sizes and
// line end, and returns the file's bytes.
std::string written(const pieces& parts, std::size_t size, std::size_t io_limit, line_end end = line_end::crlf) {
  const memory_file out;
  faulty_file_system fs;
  fs.io_limit = io_limit;
  line_writer writer(fs, size);
  writer.attach(out.open());
  writer.set_line_end(end);
  for (const std::string& part : parts) writer.write_bytes(part.data(), part.size());
  EXPECT_EQ(writer.finish(true), 0);
  return out.bytes();
}

TEST(LineWriter, StoresLineFeedsAsItsLineEndAndAllElseAsItIs) {
  struct write_case {
    const char* name;
    pieces parts;
    std::string expected;     // with CR LF line ends
    std::string expected_lf;  // with bare line feeds
  };
  // Every line feed gets a CR under CR LF, whatever precedes it, so "a\r\n" becomes "a\r\r\n".
  // Callers are thus expected to pass pieces whose line ends are already plain line feeds.
  const write_case cases[] = {
      {"nothing", {}, "", ""},
      {"line feeds", {"a\n", "\n", "b"}, "a\r\n\r\nb", "a\n\nb"},
      {"lone CR and 0x1A stay", {"a\rb\x1a\n"}, "a\rb\x1a\r\n", "a\rb\x1a\n"},
      {"CR LF becomes CR CR LF, or stays", {"a\r\n"}, "a\r\r\n", "a\r\n"},
      {"zero bytes are carried", {std::string("a\0b\n\0", 5)}, std::string("a\0b\r\n\0", 6), std::string("a\0b\n\0", 5)},
      {"long run", {repeat('z', 1000) + "\n"}, repeat('z', 1000) + "\r\n", repeat('z', 1000) + "\n"},
  };
  for (const write_case& c : cases) {
    // In a buffer of one byte a CR LF never fits, so the pair has to be split over two writes
    // without losing or doubling either half.
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, STREAM_BUFFER_SIZE}) {
      for (std::size_t io_limit : {std::size_t{1}, SIZE_MAX}) {
        SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(size) + ", writes of " + std::to_string(io_limit));
        EXPECT_EQ(written(c.parts, size, io_limit), c.expected);
        EXPECT_EQ(written(c.parts, size, io_limit, line_end::lf), c.expected_lf);
      }
    }
  }
}

TEST(LineWriter, WritesWholeBuffersAtMultiplesOfTheirSize) {
  for (std::size_t size : {std::size_t{1}, std::size_t{300}, std::size_t{5000}}) {
    SCOPED_TRACE("buffer " + std::to_string(size));
    const memory_file out;
    write_log fs;
    line_writer writer(fs, size);
    writer.attach(out.open());
    std::string expected;
    // Runs shorter than the room left, as long, longer, and of several buffers.
    for (std::size_t length : {size / 3, size - size / 3, size, size + 1, 3 * size, 7 * size + 5, std::size_t{2}}) {
      const std::string run = repeat('r', length) + "\n";
      writer.write_verbatim(run.data(), run.size());
      expected += run;
    }
    ASSERT_EQ(writer.finish(false), 0);
    EXPECT_EQ(out.bytes(), expected);
    EXPECT_TRUE(whole_units(fs.lengths, size));
    // A single write of any length would satisfy the check above, so this makes sure there was a
    // boundary to test.
    EXPECT_GT(fs.lengths.size(), 1u);
  }
}

// The real file system, recording the space asked for and given back; it
// claims every reservation as made, or refuses it with `refusal`, and
// fails the first `truncations_failing` truncations.
struct space_log : faulty_file_system {
  // Nothing is really allocated, so the results do not depend on what the system beneath supports.
  int preallocate(int /*fd*/, std::int64_t length) override {
    calls.push_back("reserve " + std::to_string(length));
    return refusal;
  }
  int truncate(int fd, std::int64_t length) override {
    // Logged before the decision to fail, so attempts that fail appear in the expected calls too.
    calls.push_back("truncate " + std::to_string(length));
    if (truncations_failing > 0) {
      --truncations_failing;
      return EIO;
    }
    return faulty_file_system::truncate(fd, length);
  }
  std::vector<std::string> calls;
  int refusal = 0;
  int truncations_failing = 0;
};

TEST(LineWriter, ReservesSpaceOnlyForMoreThanOneWrite) {
  struct space_case {
    const char* name;
    std::int64_t length;  // to reserve; as many bytes and a line feed are written as they are
    std::vector<std::string> calls;
    int refusal = 0;
    int truncations_failing = 0;
    int error = 0;  // of the writer at its end
  };
  // The writer's buffer is 100 bytes, and a reservation of 99 is below it and never requested. A
  // reservation granted is trimmed at the end to the bytes actually written: 350 reserved and 351
  // written give "truncate 351". After a refusal the file is cut to 0, which is harmless only
  // because no byte has been written yet.
  const space_case cases[] = {
      {"nothing", 0, {}},
      {"one byte less than the buffer", 99, {}},
      {"a whole buffer", 100, {"reserve 100", "truncate 101"}},
      {"several buffers", 350, {"reserve 350", "truncate 351"}},
      // Only a hint: refused, what it reserved goes back before the first
      // write, which goes on without it.
      {"refused, no room", 350, {"reserve 350", "truncate 0"}, ENOSPC},
      {"refused, failing", 350, {"reserve 350", "truncate 0"}, EIO},
      {"not supported: nothing reserved to give back", 350, {"reserve 350"}, EOPNOTSUPP},
      {"refused, and not given back at once: after the last write", 350,
       {"reserve 350", "truncate 0", "truncate 351"}, ENOSPC, 1},
      {"refused, and never given back", 350, {"reserve 350", "truncate 0", "truncate 351"}, ENOSPC, 2, EIO},
  };
  for (const space_case& c : cases) {
    SCOPED_TRACE(c.name);
    const memory_file out;
    space_log fs;
    fs.refusal = c.refusal;
    fs.truncations_failing = c.truncations_failing;
    line_writer writer(fs, 100);
    writer.attach(out.open());
    writer.preallocate(c.length);
    const std::string bytes = repeat('x', static_cast<std::size_t>(c.length)) + "\n";
    writer.write_verbatim(bytes.data(), bytes.size());
    // A refusal is no error of the writer by itself. Only space that could not be given back even
    // at the end makes finish fail.
    ASSERT_EQ(writer.finish(false), c.error);
    EXPECT_EQ(fs.calls, c.calls);
    // Holds in every case, including the one where finish reports an error: the bytes themselves
    // arrived.
    EXPECT_EQ(out.bytes(), bytes);
  }
}

// The rest of write_format is held by the rule tables; no caller writes a
// format without a slot.
TEST(LineWriter, AFormatWithoutSlotIsWrittenAsItIs) {
  const memory_file out;
  posix_file_system fs;
  line_writer writer(fs, 5);
  writer.attach(out.open());
  // The argument has nowhere to go and is ignored, but the line feed is still stored as the
  // default CR LF.
  writer.write_format("no slot\n", "unused");
  ASSERT_EQ(writer.finish(false), 0);
  EXPECT_EQ(out.bytes(), "no slot\r\n");
}

TEST(LineWriter, CreateNeverTouchesAnExistingFile) {
  temp_dir dir;
  write_file(dir.path("out"), "keep");
  posix_file_system fs;
  line_writer writer(fs);
  EXPECT_EQ(writer.create(dir.path("out").c_str()), EEXIST);
  // The old bytes are checked as well as the error, since a file emptied before the refusal would
  // return the same code.
  EXPECT_EQ(read_file(dir.path("out")), "keep");
}

TEST(LineWriter, FinishReportsTheFirstFailure) {
  struct failure_case {
    fs_call call;
    int nth;
    bool and_after;
    int error;
  };
  // The line is longer than the 4-byte buffer and writes take two bytes at most, so a third write
  // surely happens. Sync and close fail after all writes have succeeded, and finish must report
  // those too, since some file systems tell of a lack of space or quota only then.
  const failure_case cases[] = {
      {fs_call::write, 1, false, ENOSPC},
      {fs_call::write, 3, true, EIO},
      {fs_call::sync, 1, false, EIO},
      {fs_call::close, 1, false, EDQUOT},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    const memory_file out;
    faulty_file_system fs;
    fs.io_limit = 2;
    fs.fail(c.call, c.nth, c.error, c.and_after);
    line_writer writer(fs, 4);
    writer.attach(out.open());
    writer.write_string("a line that needs many writes\n");
    EXPECT_EQ(writer.finish(true), c.error);
    EXPECT_EQ(writer.error(), c.error);
  }
}

TEST(LineWriter, WritesStopAfterAnError) {
  const memory_file out;
  faulty_file_system fs;
  fs.fail(fs_call::write, 1, ENOSPC);
  line_writer writer(fs, 4);
  writer.attach(out.open());
  // Nine characters overflow the buffer of 4, so the failing write happens inside this call and
  // the error is visible before finish.
  writer.write_string("abcdefgh\n");
  EXPECT_EQ(writer.error(), ENOSPC);
  // Counting the attempts shows that later text is discarded without another write. Continuing
  // after a lost piece would leave a file with a gap in the middle.
  const int writes = fs.count(fs_call::write);
  writer.write_string("more and more\n");
  EXPECT_EQ(fs.count(fs_call::write), writes);
  EXPECT_EQ(writer.finish(true), ENOSPC);
  EXPECT_EQ(fs.count(fs_call::sync), 0) << "nothing to make durable after a lost write";
}

}  // namespace
