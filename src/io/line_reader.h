// Layer 2, io: the input of message files, as pieces of lines.
#ifndef MIMEFIX_IO_LINE_READER_H_
#define MIMEFIX_IO_LINE_READER_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "io/heap.h"
#include "io/line_writer.h"
#include "platform/file_system.h"

/// Size of a line buffer: a piece of at most 255 characters and a zero byte.
constexpr std::size_t LINE_BUFFER_SIZE = 256;

/// Whether `piece`, `length` bytes from `line_reader::read_line`, leaves its
/// line to be continued by the next piece: a line longer than 255
/// characters is cut into several.
inline bool continues_line(const char* piece, std::size_t length) { return length != 0 && piece[length - 1] != '\n'; }

/// Reads a file as pieces of lines. CR LF is delivered as a line feed; a
/// lone CR, bare line feeds and zero bytes are delivered as they are; one
/// 0x1A that is the very last byte of the file is not delivered.
struct line_reader {
  /// `buffer_size` is at least 2; a CR must be seen together with the byte
  /// after it. The default holds a writer's whole buffer and the bytes
  /// after it that decide how a stretch of it ends.
  explicit line_reader(file_system& fs, std::size_t buffer_size = STREAM_BUFFER_SIZE + LINE_BUFFER_SIZE);
  ~line_reader();
  /// Whether the buffer was allocated; without it the reader must not be used.
  bool has_buffer() const { return buffer_ != nullptr; }
  line_reader(const line_reader&) = delete;
  line_reader& operator=(const line_reader&) = delete;

  /// Opens the existing file `name` in the directory `dir`, to read from
  /// `from` bytes into it on, which then counts as the first byte; returns
  /// 0 or the error.
  int open(const char* name, int dir = CURRENT_DIRECTORY, std::int64_t from = 0);
  /// Reads from `fd`, already open and standing at `start`, which then
  /// counts as the first byte; `fd` is closed with the reader.
  void attach(int fd, std::int64_t start);

  /// Reads the next piece: up to and including the next line feed, but never
  /// more than 255 characters, followed by a zero byte. Returns its length in
  /// bytes (zero bytes inside count), or 0 at end of input or after an error.
  std::size_t read_line(char (&piece)[LINE_BUFFER_SIZE]);

  /// Copies the pieces that follow straight to `output`, with the same bytes
  /// as `read_line` and `line_writer::write_bytes` piece by piece would give
  /// (each line feed stored as `output`'s line end); stretches that keep
  /// their line ends go to `output` straight from the buffer, in lengths
  /// that fill its buffer,
  /// and stops before the first piece that begins a line and begins with
  /// `stop` (which holds no CR or line feed; empty: stops at none), or before
  /// the last bytes of the file that do not end in a line feed, which are
  /// left for `read_line`. Must be called where a piece begins, as after
  /// `read_line`; `line_start` tells whether that piece begins a line (the
  /// piece before it ended in a line feed). Returns whether the piece where
  /// it stops begins a line.
  bool copy_pieces(line_writer& output, std::string_view stop, bool line_start);

  /// The line end of the first line feed at or after the position: CR LF
  /// where a CR comes right before it (and after the position), a bare line
  /// feed otherwise and when there is none. Reads ahead as far as it must,
  /// but delivers the same pieces afterwards as before.
  line_end first_line_end();

  /// The position just after the last piece read.
  std::int64_t tell() const { return buffer_start_ + static_cast<std::int64_t>(next_); }
  /// Goes back to a position from `tell`: the same pieces follow, cut at the
  /// same places.
  void seek(std::int64_t position);
  /// Goes back to the first byte. Clears end of input, but never an error.
  void rewind() { seek(first_); }
  /// Makes the position after the last piece read the first byte, for
  /// `rewind`: what came before is no longer part of the input.
  void start_here() { first_ = tell(); }
  /// Makes `position`, at or after the position, the end of input, as if
  /// the file ended there (a final 0x1A before it is not delivered);
  /// NO_END: the file's own end. Bytes already read beyond it are kept for
  /// when the end moves on.
  void set_end(std::int64_t position);
  static constexpr std::int64_t NO_END = INT64_MAX;

  /// Moves on, from the position, which must begin a line, to the next line
  /// that begins with `prefix` (at most 8 bytes, no line feed) right after
  /// an empty line (a bare line feed or CR LF), and returns true; or to the
  /// end of input, and returns false.
  bool skip_to_line_after_empty(std::string_view prefix);
  /// Copies the rest of the input to `output` byte for byte, line ends and
  /// a final 0x1A as they are.
  void copy_raw(line_writer& output);
  /// Writes every byte read from the file from now on, each once and in
  /// order, also to `copy` as it is; a seek past bytes not yet read ends
  /// that (null: none). `teed` tells up to where the file went to `copy`.
  void tee(line_writer* copy) {
    tee_ = copy;
    teed_ = buffer_start_ + static_cast<std::int64_t>(valid_);
  }
  std::int64_t teed() const { return teed_; }
  /// Keeps the bytes from `position` (at or before the position) in the
  /// buffer while reading on, where they take at most half of it, so that
  /// a `seek` back there reads nothing again; NO_PIN: none kept.
  void pin(std::int64_t position) { pinned_ = position; }
  static constexpr std::int64_t NO_PIN = -1;

  /// The first read or seek error (not end of input), or 0. Once set, the
  /// reader delivers nothing more.
  int error() const { return error_; }
  /// The open descriptor, or -1.
  int descriptor() const { return fd_; }
  void close();
  /// Lets the page cache free what has been read, a stretch at a time, for
  /// a file that is read once and then removed: its memory then serves what
  /// is written meanwhile, and a large repair holds one copy in the cache,
  /// not two. Until the next `open` or `attach`.
  void drop_as_read() { drop_as_read_ = true; }

 private:
  // Makes at least `count` unread bytes available unless the file ends
  // first; returns whether they are. Reads no more than that when
  // `just_enough`, as much as fits otherwise.
  bool fill(std::size_t count, bool just_enough = false);
  // Gives up the cache of what has been read, once there is a stretch of it.
  void drop_cache_behind();
  // Hands the `got` bytes just read after the valid ones to the tee.
  void tee_out(std::size_t got);
  // `skip_to_line_after_empty` in a buffer too small for its search.
  bool skip_piece_by_piece(std::string_view prefix);
  // Shows the bytes read up to the end of input, and no more.
  void show() {
    end_ = valid_;
    if (window_end_ - buffer_start_ < static_cast<std::int64_t>(valid_)) {
      end_ = static_cast<std::size_t>(window_end_ - buffer_start_);
    }
  }
  bool at_window_end() const { return buffer_start_ + static_cast<std::int64_t>(end_) >= window_end_; }
  // Whether the input ends right after the bytes shown.
  bool input_ends() const { return at_window_end() || (at_end_ && end_ == valid_); }

  // What the bulk copy carries from one stretch to the next: whether the
  // next byte begins a line, whether the byte before it is a CR, and the
  // characters of the current line since its last piece began.
  struct copy_state {
    bool line_start;
    bool after_cr;
    std::size_t column;
  };
  // Hands the bytes up to `limit` to `output`, each line end as the output
  // ends lines; stops before a line that begins with `stop`, and returns
  // whether it did. Needs the bytes of a stop after `limit`, unless the
  // file ends.
  bool copy_stretch(line_writer& output, std::string_view stop, std::size_t limit, copy_state& state);
  // The same up to the end of the file, whose bytes are all in the buffer,
  // but for a last line without line feed: its last piece is left.
  bool copy_last(line_writer& output, std::string_view stop, copy_state& state);

  file_system& fs_;
  int fd_ = -1;
  heap_array<char> buffer_;
  std::size_t capacity_;
  std::size_t next_ = 0;           // index of the next unread byte
  std::size_t end_ = 0;            // bytes of the input in the buffer
  std::size_t valid_ = 0;          // bytes read into the buffer, beyond the end of input too
  std::int64_t window_end_ = NO_END;
  std::int64_t pinned_ = NO_PIN;
  line_writer* tee_ = nullptr;
  std::int64_t teed_ = 0;
  std::int64_t buffer_start_ = 0;  // file position of buffer_[0]
  std::int64_t first_ = 0;
  bool at_end_ = false;  // the file ends right after the bytes read
  int error_ = 0;
  bool drop_as_read_ = false;
  std::int64_t dropped_ = 0;  // the cache of the file up to here is given up
};

#endif  // MIMEFIX_IO_LINE_READER_H_
