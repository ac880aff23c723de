/*
 * Runs fix_message_stream on real descriptors and checks its status, its output and its error
 * text. The filter helper prepares a pipe or a file as input, lets the run write to a file and to
 * a memory stream, and returns all three results. The file system passed in decides what goes
 * wrong: nothing, one chosen call, or writes that make no progress.
 */
#include "driver/filter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// Has none of the three MIME headers and only bare line feeds, so a run must both insert lines and
// change line ends.
const char MESSAGE[] = "Subject: hi\n\nbody\n";
const char REPAIRED[] =
    "Content-Type: ; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\nMIME-Version: 1.0\r\n"
    "Subject: hi\r\n\r\nbody\r\n";

struct stream_outcome {
  int status;
  std::string output;
  std::string errors;
};

// Runs the filter from a pipe (or from a file, when `seekable`) into a file.
stream_outcome filter(file_system& fs, bool seekable) {
  temp_dir dir;
  int input = -1;
  if (seekable) {
    write_file(dir.path("in"), std::string("skipped") + MESSAGE);
    input = ::open(dir.path("in").c_str(), O_RDONLY);
    ::lseek(input, 7, SEEK_SET);  // what the caller already consumed is not ours
  } else {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The write end is closed right after these 18 bytes, so the filter meets an end of input
    // instead of waiting for more.
    EXPECT_EQ(::write(fds[1], MESSAGE, sizeof MESSAGE - 1), static_cast<ssize_t>(sizeof MESSAGE - 1));
    ::close(fds[1]);
    input = fds[0];
  }
  const int output = ::open(dir.path("out").c_str(), O_WRONLY | O_CREAT, 0600);
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* errors = ::open_memstream(&text, &size);
  stream_outcome outcome;
  outcome.status = fix_message_stream(input, output, fs, errors);
  // A memory stream's text and size are settled only by a flush or close, so this comes before
  // both are used; the buffer is then ours to free.
  std::fclose(errors);
  outcome.errors.assign(text, size);
  std::free(text);
  outcome.output = read_file(dir.path("out"));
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
    // A pipe cannot be read a second time, so its message goes through one temporary file; a file
    // can simply be sought back.
    EXPECT_EQ(fs.count(fs_call::create_temporary), seekable ? 0 : 1);
    EXPECT_EQ(fs.count(fs_call::sync), 0) << "durability is the caller's";
  }
}

TEST(FixMessageStream, FailuresNameTheStream) {
  struct failure_case {
    const char* name;
    bool seekable;
    fs_call call;
    int nth;
    int error;
    const char* errors;
  };
  // A spool failure is blamed on the input, as no output has been tried yet. Reads 1 and 2 take
  // the pipe's bytes and its end, so read 3 is the first from the spool.
  const failure_case cases[] = {
      {"temporary file", false, fs_call::create_temporary, 1, EACCES, "(standard input): Permission denied\n"},
      {"reading the pipe", false, fs_call::read, 1, EIO, "(standard input): Input/output error\n"},
      {"writing the spool", false, fs_call::write, 1, ENOSPC, "(standard input): No space left on device\n"},
      {"reading the spool", false, fs_call::read, 3, EIO, "(standard input): Input/output error\n"},
      {"reading a file", true, fs_call::read, 1, EIO, "(standard input): Input/output error\n"},
      {"writing", true, fs_call::write, 1, EPIPE, "(standard output): Broken pipe\n"},
      {"closing", true, fs_call::close, 1, EIO, "(standard output): Input/output error\n"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    faulty_file_system fs;
    fs.fail(c.call, c.nth, c.error);
    const stream_outcome outcome = filter(fs, c.seekable);
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.errors, c.errors);
  }
}

// A file system whose writes take nothing and say nothing.
struct stalled_file_system : posix_file_system {
  // Success with nothing written would keep a loop that waits for the remaining bytes going
  // forever.
  int write(int, const char*, std::size_t, std::size_t& written) override {
    written = 0;
    return 0;
  }
};

TEST(FixMessageStream, AWriteWithoutProgressIsAnErrorNotAHang) {
  for (bool seekable : {false, true}) {
    SCOPED_TRACE(seekable ? "writing the output" : "writing the spool");
    stalled_file_system fs;
    const stream_outcome outcome = filter(fs, seekable);
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.errors, std::string(seekable ? "(standard output)" : "(standard input)") + ": Input/output error\n");
  }
}

}  // namespace
