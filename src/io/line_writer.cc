#include "io/line_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

line_writer::line_writer(file_system& fs, std::size_t buffer_size)
    : fs_(fs), buffer_(allocate<char>(std::max<std::size_t>(buffer_size, 1))),
      capacity_(std::max<std::size_t>(buffer_size, 1)) {}

void line_writer::close() {
  if (fd_ >= 0) fs_.close(fd_);
  fd_ = -1;
  used_ = 0;
}

int line_writer::create(const char* name, int dir) {
  int fd = -1;
  const int error = fs_.create(dir, name, fd);
  if (error == 0) {
    attach(fd);
    // Set after `attach`, which clears the flag.
    write_behind_ = true;
  }
  return error;
}

int line_writer::open_existing(const char* name, int dir, std::int64_t from) {
  int fd = -1;
  int error = fs_.open_for_update(dir, name, fd);
  if (error == 0 && (error = fs_.seek(fd, from)) != 0) fs_.close(fd);
  if (error == 0) attach(fd);
  return error;
}

void line_writer::count_only() {
  attach(-1);
  counting_ = true;
}

void line_writer::attach(int fd) {
  fd_ = fd;
  counting_ = false;
  preallocated_ = false;
  used_ = 0;
  error_ = 0;
  write_behind_ = false;
  written_ = written_back_ = 0;
  counts_feeds_ = false;
  bare_feeds_ = 0;
  last_written_ = '\0';
}

void line_writer::write_out(const char* data, std::size_t length) {
  // Without write-behind the whole file would wait for the final fsync;
  // this way the disk works while the rest is read.
  constexpr std::int64_t WRITE_BEHIND = std::int64_t{8} << 20;
  if (error_ != 0) return;
  if (!counting_) error_ = write_all(fs_, fd_, data, length);
  if (counts_feeds_) count_feeds(data, length);
  written_ += static_cast<std::int64_t>(length);
  if (write_behind_ && written_ - written_back_ >= WRITE_BEHIND) {
    fs_.start_writeback(fd_, written_back_, written_ - written_back_);
    written_back_ = written_;
  }
}

// The bytes as they reach the file, whichever way they were written:
// the bulk copy writes line ends as they were.
void line_writer::count_feeds(const char* data, std::size_t length) {
  if (length == 0) return;
  const char* end = data + length;
  for (const char* at = data; (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr; ++at) {
    bare_feeds_ += (at == data ? last_written_ : at[-1]) != '\r';
  }
  last_written_ = end[-1];
}

void line_writer::flush() {
  write_out(buffer_.get(), used_);
  used_ = 0;
}

void line_writer::put_slowly(const char* data, std::size_t length) {
  while (length > 0 && error_ == 0) {
    // Data may bypass the buffer only while it is empty, or it would overtake the bytes waiting
    // there. With a capacity of 8, 5 used and 20 bytes to put, 3 fill the buffer, two runs of 8 go
    // straight out and 1 stays buffered.
    if (used_ == 0 && length >= capacity_) {
      write_out(data, capacity_);
      data += capacity_;
      length -= capacity_;
      continue;
    }
    const std::size_t n = std::min(length, capacity_ - used_);
    std::memcpy(buffer_.get() + used_, data, n);
    used_ += n;
    data += n;
    length -= n;
    if (used_ == capacity_) flush();
  }
}

void line_writer::write_bytes(const char* data, std::size_t length) {
  if (line_end_ == line_end::lf) {
    put(data, length);
    return;
  }
  while (length > 0) {
    const void* feed = std::memchr(data, '\n', length);
    if (feed == nullptr) {
      put(data, length);
      return;
    }
    const std::size_t run = static_cast<std::size_t>(static_cast<const char*>(feed) - data);
    // For "ab\ncd" the run is 2, CR LF follows, and 3 bytes are passed over; "cd" then has no line
    // feed and goes out whole.
    put(data, run);
    put("\r\n", 2);
    data += run + 1;
    length -= run + 1;
  }
}

void line_writer::write_string(const char* text) { write_bytes(text, std::strlen(text)); }

void line_writer::write_format(const char* format, const char* text) {
  const char* slot = std::strstr(format, "%s");
  if (slot == nullptr) {
    write_string(format);
    return;
  }
  write_bytes(format, static_cast<std::size_t>(slot - format));
  // `text` is written as data, so a "%s" inside it stays as it is.
  write_string(text);
  write_string(slot + 2);
}

void line_writer::write_char(char c) { write_bytes(&c, 1); }

void line_writer::preallocate(std::int64_t length) {
  // What one write holds is laid out at once all the same: reserving it
  // first and giving back the rest would cost two calls for nothing.
  if (length < static_cast<std::int64_t>(capacity_)) return;
  const int error = fs_.preallocate(fd_, length);
  if (error == 0 || error == EOPNOTSUPP || error == ENOSYS) {
    preallocated_ = error == 0;
    return;
  }
  // Refused, also where the bytes would fit (a compressing file system
  // reserves their uncompressed length): a reservation made in part goes
  // back at once, so that the writes have its room. Where even that fails,
  // the truncation after the last write tries again.
  preallocated_ = fs_.truncate(fd_, written_) != 0;
}

int line_writer::write_buffered() {
  if (fd_ < 0 && !counting_) return error_;
  flush();
  if (preallocated_ && error_ == 0) error_ = fs_.truncate(fd_, written_);
  preallocated_ = false;
  return error_;
}

int line_writer::finish(bool durable) {
  if (fd_ < 0) return error_;
  write_buffered();
  if (durable && error_ == 0) error_ = fs_.sync(fd_);
  // The descriptor is closed even after an error, but an earlier error is the one reported.
  const int error = fs_.close(fd_);
  fd_ = -1;
  if (error_ == 0) error_ = error;
  return error_;
}
