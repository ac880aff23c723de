// Layer 2, io: the output of message files.
#ifndef MIMEFIX_IO_LINE_WRITER_H_
#define MIMEFIX_IO_LINE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "io/heap.h"
#include "platform/file_system.h"

/// Size of the buffers between the streams and their files.
constexpr std::size_t STREAM_BUFFER_SIZE = std::size_t{256} * 1024;

/// How a file ends its lines.
enum class line_end {
  crlf,  ///< carriage return and line feed
  lf,    ///< a bare line feed
};

/// Writes a file, storing every line feed with the line end it is set to
/// (CR LF unless told otherwise) and every other byte as it is. Nothing is
/// added at the end. The file gets whole buffers at offsets that are
/// multiples of the buffer's size, but for the last write.
struct line_writer {
  explicit line_writer(file_system& fs, std::size_t buffer_size = STREAM_BUFFER_SIZE);
  /// Closes the file if still open, like `close`.
  ~line_writer() { close(); }
  /// Whether the buffer was allocated; without it the writer must not be used.
  bool has_buffer() const { return buffer_ != nullptr; }
  line_writer(const line_writer&) = delete;
  line_writer& operator=(const line_writer&) = delete;

  /// Creates the new file `name` in the directory `dir` (see
  /// `file_system::create`); returns 0 or the error.
  /// What is written to it is sent on to the disk as it goes, so that
  /// `finish(true)` has little left to wait for.
  int create(const char* name, int dir = CURRENT_DIRECTORY);
  /// Writes to `fd`, already open; `fd` is closed with the writer.
  void attach(int fd);
  /// Opens the existing file `name` in the directory `dir` and writes over
  /// it from `from` bytes into it on; returns 0 or the error.
  int open_existing(const char* name, int dir, std::int64_t from);
  /// Writes to no file, and only counts what it would have written (see
  /// `written`), until the next `create` or `attach`.
  void count_only();
  /// The file system it writes through.
  file_system& files() const { return fs_; }
  /// The open descriptor, or -1.
  int descriptor() const { return fd_; }

  /// Stores every line feed written from now on as `end`.
  void set_line_end(line_end end) { line_end_ = end; }
  /// What every line feed is stored as.
  line_end ends_lines_with() const { return line_end_; }

  /// Writes `length` bytes exactly as they are, line feeds included.
  void write_verbatim(const char* data, std::size_t length) { put(data, length); }
  /// How many bytes fill the buffer, which goes to the file when full.
  std::size_t room() const { return capacity_ - used_; }
  /// Writes `length` bytes, zero bytes included, each line feed as the line
  /// end.
  void write_bytes(const char* data, std::size_t length);
  /// Writes a zero-terminated string.
  void write_string(const char* text);
  /// Writes `format` with its one "%s" (if any) replaced by `text`.
  void write_format(const char* format, const char* text);
  void write_char(char c);

  /// Asks the file system to reserve the file's space for `length` bytes
  /// before they are written, so that it lays the file out once; nothing for
  /// fewer bytes than the buffer holds (one write). Only a hint: refused for
  /// any reason, whatever it reserved is given back and the writes go on
  /// without it, so that only they can fail.
  void preallocate(std::int64_t length);
  /// Writes out the buffer, and after a preallocation gives back the space
  /// beyond what was written; returns the first error of the writer's life.
  int write_buffered();
  /// Writes out the buffer, flushes the file to stable storage when
  /// `durable`, and closes it. Returns the first error of the writer's life.
  int finish(bool durable);
  /// Closes the file without writing out what is buffered.
  void close();
  /// The first write error, or 0. After one, nothing more is written.
  int error() const { return error_; }
  /// How many bytes have gone to the file.
  std::int64_t written() const { return written_; }
  /// Counts, from now on until the next file, the line feeds that go to
  /// the file without a CR before them.
  void count_bare_line_feeds() { counts_feeds_ = true; }
  /// How many bare line feeds the file got while they were counted.
  std::int64_t bare_line_feeds() const { return bare_feeds_; }

 private:
  // Appends bytes as they are. The file gets whole buffers at offsets that
  // are multiples of the buffer's size (but for the last): the kernel
  // sizes its page-cache blocks by a write's length and alignment. A whole
  // buffer's worth, where the buffer is empty, goes to the file straight
  // from `data`. Inline for the common case: a line, or a CR LF, that
  // leaves room.
  void put(const char* data, std::size_t length) {
    if (length < capacity_ - used_) {
      std::memcpy(buffer_.get() + used_, data, length);
      used_ += length;
    } else {
      put_slowly(data, length);
    }
  }
  void put_slowly(const char* data, std::size_t length);
  void flush();
  // Writes `length` bytes to the file, however many calls that takes.
  void write_out(const char* data, std::size_t length);
  void count_feeds(const char* data, std::size_t length);

  file_system& fs_;
  int fd_ = -1;
  heap_array<char> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  int error_ = 0;
  bool write_behind_ = false;
  bool preallocated_ = false;  // space reserved beyond what is written
  bool counting_ = false;
  line_end line_end_ = line_end::crlf;
  std::int64_t written_ = 0;      // bytes in the file
  std::int64_t written_back_ = 0; // bytes of it already sent on to the disk
  bool counts_feeds_ = false;
  std::int64_t bare_feeds_ = 0;
  char last_written_ = '\0';  // the byte before the next write
};

#endif  // MIMEFIX_IO_LINE_WRITER_H_
