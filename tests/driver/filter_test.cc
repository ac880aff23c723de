/*
 * Runs fix_message_stream on real pipes and files and checks the status it returns, the bytes it
 * writes and the error text it prints. Several tests go through one helper, which feeds the same
 * message once from a pipe and once from a file, because a pipe has to be spooled to a temporary
 * file first and a seekable input does not. Substituted file systems make chosen calls fail or
 * stall. The last two tests open their own descriptors, since they need input and output to be one
 * file, or both ends to be non-blocking.
 */
#include "platform/posix_file_system.h"
#include "driver/filter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mime/message.h"
#include "store/backup_name.h"
#include "store/error_line.h"
#include "store/fix_message.h"
#include "store/protection.h"
#include "store/status.h"
#include "test_util.h"

namespace {

// Has none of the three MIME headers, so the repair adds all of them, ahead of the existing
// Subject line.
const char MESSAGE[] = "Subject: hi\n\nbody\n";
const char REPAIRED[] =
    "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\nMIME-Version: 1.0\n"
    "Subject: hi\n\nbody\n";


// `text` with "@" replaced by the directory the spool goes to.
std::string with_spool_dir(const std::string& text) {
  // Looked up at run time because the expected texts are fixed literals: with a spool directory of
  // /tmp, "@: Permission denied" becomes "/tmp: Permission denied". Each "@" is replaced, so a
  // text passed here cannot hold one of its own.
  const std::string dir = spool_dir();
  std::string result;
  for (char c : text) result += c == '@' ? dir : std::string(1, c);
  return result;
}

struct stream_outcome {
  int status;
  std::string output;
  std::string errors;
};

// Runs the filter on `message` from a pipe (or from a file, when
// `seekable`) into a file.
stream_outcome filter(file_system& fs, bool seekable, const std::string& message = MESSAGE) {
  temp_dir dir;
  int input = -1;
  if (seekable) {
    // "skipped" is 7 bytes long, the offset sought to below; the two must change together.
    write_file(dir.path("in"), "skipped" + message);
    input = ::open(dir.path("in").c_str(), O_RDONLY);
    ::lseek(input, 7, SEEK_SET);  // what the caller already consumed is not ours
  } else {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Nothing reads yet, so the message must fit in the pipe's buffer or this write would block
    // for good. Closing the write end afterwards is what lets the filter see the end of input.
    EXPECT_EQ(::write(fds[1], message.data(), message.size()), static_cast<ssize_t>(message.size()));
    ::close(fds[1]);
    input = fds[0];
  }
  const int output = ::open(dir.path("out").c_str(), O_WRONLY | O_CREAT, 0600);
  const captured run = capture_errors([&](std::FILE* errors) { return fix_message_stream(input, output, fs, errors); });
  stream_outcome outcome{run.status, read_file(dir.path("out")), run.errors};
  return outcome;
}

TEST(FixMessageStream, RepairsFromAPipeOrAFile) {
  for (bool seekable : {false, true}) {
    SCOPED_TRACE(seekable ? "file" : "pipe");
    faulty_file_system fs;
    fs.io_limit = 3;
    const stream_outcome outcome = filter(fs, seekable);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(outcome.output, REPAIRED);
    // A pipe cannot be rewound, so its content goes through one temporary file; a seekable input
    // needs none.
    EXPECT_EQ(fs.count(fs_call::create_temporary), seekable ? 0 : 1);
    EXPECT_EQ(fs.count(fs_call::sync), 0) << "durability is the caller's";
  }
}

TEST(FixMessageStream, KeepsTheEnvelopeLineFirst) {
  const std::string envelope = "From alice@example.org Tue Dec 22 05:00:00 2026";
  const std::string long_envelope = "From " + std::string(300, 'a') + "@example.org Tue Dec 22 05:00:00 2026";
  const std::string inserted =
      "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\nMIME-Version: 1.0\n";
  const std::string rest_repaired = "Subject: hi\n\nbody\n";
  // An envelope line with no message after it still gets a header block, closed by its blank line.
  const std::string empty_repaired = inserted + "\n";
  struct envelope_case {
    const char* name;
    std::string input;
    // With nothing after the envelope line there is no line end to copy, so the added headers end
    // in a bare line feed even after a CR LF envelope. An envelope without any line end is given a
    // line feed first.
    std::string expected;
  };
  // The envelope line keeps its own line end; the message after it, its own.
  const envelope_case cases[] = {
      {"envelope line", envelope + "\n" + MESSAGE, envelope + "\n" + REPAIRED},
      {"CR LF", envelope + "\r\n" + as_crlf(MESSAGE), envelope + "\r\n" + as_crlf(REPAIRED)},
      {"a CR LF envelope line before bare line feeds", envelope + "\r\n" + MESSAGE, envelope + "\r\n" + REPAIRED},
      {"a bare envelope line before CR LF", envelope + "\n" + as_crlf(MESSAGE), envelope + "\n" + as_crlf(REPAIRED)},
      {"longer than a piece", long_envelope + "\n" + MESSAGE, long_envelope + "\n" + REPAIRED},
      {"longer than a piece, CR LF", long_envelope + "\r\n" + MESSAGE, long_envelope + "\r\n" + REPAIRED},
      {"the message's own header block",
       envelope + "\nContent-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n\nbody\n",
       envelope + "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n"
                  "Content-Transfer-Encoding: 7bit\n\nbody\n"},
      {"alone", envelope + "\n", envelope + "\n" + empty_repaired},
      {"alone, CR LF", envelope + "\r\n", envelope + "\r\n" + empty_repaired},
      {"alone without line end", envelope, envelope + "\n" + empty_repaired},
      {"From without blank is a header", "From:alice\n" + std::string(MESSAGE),
       inserted + "From:alice\n" + rest_repaired},
      {"a later From line is body", std::string(MESSAGE) + envelope + "\n", REPAIRED + envelope + "\n"},
      // As a run leaves an empty file alone.
      {"empty input", "", ""},
  };
  for (const envelope_case& c : cases) {
    for (bool seekable : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (seekable ? ", file" : ", pipe"));
      faulty_file_system fs;
      fs.io_limit = 3;
      const stream_outcome outcome = filter(fs, seekable, c.input);
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.errors, "");
      EXPECT_EQ(outcome.output, c.expected);
    }
  }

  // A stored file that begins with an envelope line is an mbox of one
  // message, repaired as the filter repairs it.
  temp_dir dir;
  write_file(dir.path("x.msg"), envelope + "\n" + MESSAGE);
  posix_file_system fs;
  EXPECT_EQ(fix_message_file(dir.path("x.msg").c_str(), fs, stderr), 0);
  EXPECT_EQ(read_file(dir.path("x.msg")), envelope + "\n" + inserted + rest_repaired);
}

TEST(FixMessageStream, WritesNothingOfWhatIsNoMessage) {
  // A std::string rather than the array, so that the literals below can be joined to it with +.
  const std::string message = MESSAGE;
  const std::string envelope = "From alice@example.org Tue Dec 22 05:00:00 2026";
  // A blank first line, a JPEG, and after an envelope line (one longer
  // than a piece too) a blank line or a continuation line.
  const std::string cases[] = {
      "\n" + message,
      "\xff\xd8\xff\xe0" + message,
      envelope + "\n\n" + message,
      envelope + std::string(300, 'a') + "\n folded\n" + message,
  };
  for (const std::string& input : cases) {
    for (bool seekable : {false, true}) {
      SCOPED_TRACE(input.substr(0, 12) + (seekable ? ", file" : ", pipe"));
      faulty_file_system fs;
      fs.io_limit = 3;
      const stream_outcome outcome = filter(fs, seekable, input);
      EXPECT_EQ(outcome.status, STATUS_NOT_A_MESSAGE);
      EXPECT_EQ(outcome.errors, "(standard input): Not a mail message\n");
      // Output already sent cannot be taken back, so the envelope line, even one of over 300
      // bytes, must be held until the line after it has been judged.
      EXPECT_EQ(outcome.output, "");
    }
  }
}

TEST(FixMessageStream, FailuresNameTheStream) {
  struct failure_case {
    const char* name;
    bool seekable;
    fs_call call;
    // Counts from 1 within one run and one kind of call. Read 1 is blamed on standard input and
    // read 3 on the spool, so a change in how many reads drain the pipe moves these numbers.
    int nth;
    int error;
    const char* errors;
  };
  const failure_case cases[] = {
      {"temporary file", false, fs_call::create_temporary, 1, EACCES, "@: Permission denied\n"},
      {"reading the pipe", false, fs_call::read, 1, EIO, "(standard input): Input/output error\n"},
      {"writing the spool", false, fs_call::write, 1, ENOSPC, "@: No space left on device\n"},
      {"reading the spool back", false, fs_call::read, 3, EIO, "@: Input/output error\n"},
      {"reading a file", true, fs_call::read, 1, EIO, "(standard input): Input/output error\n"},
      {"writing", true, fs_call::write, 1, EPIPE, "(standard output): Broken pipe\n"},
      {"closing", true, fs_call::close, 1, EIO, "(standard output): Input/output error\n"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    faulty_file_system fs;
    // io_limit is left alone here, so that the call numbers in the table hold.
    fs.fail(c.call, c.nth, c.error);
    const stream_outcome outcome = filter(fs, c.seekable);
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.errors, with_spool_dir(c.errors));
  }
}

// A file system whose writes take nothing and say nothing.
struct stalled_file_system : posix_file_system {
  // Returns 0, meaning no error, with no bytes written; a loop that only retries the remainder
  // would never end. Everything else is inherited, so opening and reading still work.
  int write(int, const char*, std::size_t, std::size_t& written) override {
    written = 0;
    return 0;
  }
};

TEST(FixMessageStream, AWriteWithoutProgressIsAnErrorNotAHang) {
  for (bool seekable : {false, true}) {
    // From a pipe the spool is the first thing written, so the run stalls there and never reaches
    // the output.
    SCOPED_TRACE(seekable ? "writing the output" : "writing the spool");
    stalled_file_system fs;
    const stream_outcome outcome = filter(fs, seekable);
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.errors, with_spool_dir(std::string(seekable ? "(standard output)" : "@") + ": Input/output error\n"));
  }
}

TEST(FixMessageStream, RefusesToWriteIntoItsOwnInput) {
  temp_dir dir;
  write_file(dir.path("x"), MESSAGE);
  const int input = ::open(dir.path("x").c_str(), O_RDONLY);
  // A second open gives another descriptor number, so only the identity of the file can reveal the
  // clash. Without O_TRUNC the content survives the open, which gives the last check its meaning.
  const int output = ::open(dir.path("x").c_str(), O_WRONLY | O_APPEND);
  posix_file_system fs;
  const captured run = capture_errors([&](std::FILE* errors) { return fix_message_stream(input, output, fs, errors); });
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.errors, "(standard output): Input file is output file\n");
  EXPECT_EQ(read_file(dir.path("x")), MESSAGE) << "nothing written";
}

TEST(FixMessageStream, WaitsOnANonBlockingPipe) {
  int in[2];
  int out[2];
  // The flag applies to both ends of a pipe, so the helper threads also get -1 instead of
  // blocking, and pause before they retry.
  ASSERT_EQ(::pipe2(in, O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(out, O_NONBLOCK), 0);
  // The message arrives in two writes, and the output, larger than a pipe
  // holds, is read only later: both ends would block in between.
  std::string message = "Subject: hi\n\n";
  std::string expected = "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\nMIME-Version: 1.0\n"
                         "Subject: hi\n\n";
  // 4000 lines of 61 bytes make 244000 bytes, well over the 64 KiB a Linux pipe holds by default.
  for (int i = 0; i < 4000; ++i) {
    message += std::string(60, 'x') + "\n";
    expected += std::string(60, 'x') + "\n";
  }
  // Sends "Subje" and pauses, so the filter finds the pipe empty but still open, which it must not
  // take for the end of input or for an error.
  std::thread peer([&] {
    ::write(in[1], message.data(), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::size_t done = 5; done < message.size();) {
      // A non-blocking write may accept only part of the rest, so `done` advances by what was
      // taken.
      const ssize_t n = ::write(in[1], message.data() + done, message.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(in[1]);
  });
  std::string output;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      // Zero comes only when no write end is open. This test does not close out[1] itself, so the
      // loop, and the join below, end only because fix_message_stream closes its output.
      if (n == 0) break;
      if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  faulty_file_system fs;
  const captured run = capture_errors([&](std::FILE* errors) { return fix_message_stream(in[0], out[1], fs, errors); });
  // Both threads use the local strings by reference; joining first makes `output` complete and
  // readable without a lock.
  peer.join();
  reader.join();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(output, expected);
}

}  // namespace
