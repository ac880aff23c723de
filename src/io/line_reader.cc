#include "io/line_reader.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::size_t PIECE_MAX = LINE_BUFFER_SIZE - 1;
constexpr char CTRL_Z = 0x1a;

// Asked of every piece of a body: a call to memcmp would cost more than
// the comparison of two bytes.
bool begins_with(const char* text, std::string_view prefix) {
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (text[i] != prefix[i]) return false;
  }
  return true;
}

// A piece is decided by at most 256 bytes: 255 characters, or 254 and a
// CR LF.
constexpr std::size_t WINDOW = PIECE_MAX + 1;

bool starts_stop(const char* piece, std::size_t length, std::string_view stop) {
  return !stop.empty() && length >= stop.size() && begins_with(piece, stop);
}

// How a piece ends, as far as its line end goes.
enum class piece_end { cut, bare_feed, crlf };

// The bytes of the file that the piece at `from` takes, cut as `read_line`
// cuts it, given `feed`, the offset of the first line feed among its first
// WINDOW bytes (WINDOW: none there); `end` tells how it ends.
inline std::size_t piece_length(const char* from, std::size_t feed, piece_end& end) {
  end = piece_end::cut;
  if (feed < PIECE_MAX) {
    end = feed == 0 || from[feed - 1] != '\r' ? piece_end::bare_feed : piece_end::crlf;
    return feed + 1;
  }
  if (feed == PIECE_MAX && from[feed - 1] == '\r') {  // 254 characters and a CR LF
    end = piece_end::crlf;
    return WINDOW;
  }
  return PIECE_MAX;
}

// The piece end that the output's line end changes.
piece_end changed_end(const line_writer& output) {
  return output.ends_lines_with() == line_end::crlf ? piece_end::bare_feed : piece_end::crlf;
}

// Copies `from` to `to` up to and including the first line feed among the
// first WINDOW bytes, and returns its offset, or WINDOW if there is none.
// Reads WINDOW bytes; may write as many. Bare line feeds make every line a
// copy anyway, so the search rides on the copy.
std::size_t copy_to_feed(const char* from, char* to) {
#if defined(__SSE2__)
  constexpr std::size_t BLOCK = 16;
  static_assert(WINDOW % BLOCK == 0);
  const __m128i feed = _mm_set1_epi8('\n');
  for (std::size_t i = 0; i < WINDOW; i += BLOCK) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), bytes);
    const int feeds = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed));
    if (feeds != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(feeds)));
  }
  return WINDOW;
#else
  const void* feed = std::memchr(from, '\n', WINDOW);
  const std::size_t offset = feed == nullptr ? WINDOW : static_cast<std::size_t>(static_cast<const char*>(feed) - from);
  std::memcpy(to, from, std::min(offset + 1, WINDOW));
  return offset;
#endif
}

}  // namespace

line_reader::line_reader(file_system& fs, std::size_t buffer_size)
    : fs_(fs), buffer_(allocate<char>(std::max<std::size_t>(buffer_size, 2))),
      capacity_(std::max<std::size_t>(buffer_size, 2)) {}

line_reader::~line_reader() { close(); }

int line_reader::open(const char* name, int dir) {
  int fd = -1;
  const int error = fs_.open_for_reading(dir, name, fd);
  if (error == 0) attach(fd, 0);
  return error;
}

void line_reader::attach(int fd, std::int64_t start) {
  close();
  fd_ = fd;
  buffer_start_ = first_ = start;
  next_ = end_ = 0;
  at_end_ = false;
  error_ = 0;
}

void line_reader::close() {
  if (fd_ >= 0) fs_.close(fd_);
  fd_ = -1;
}

bool line_reader::fill(std::size_t count) {
  while (end_ - next_ < count) {
    if (at_end_ || error_ != 0 || fd_ < 0) return false;
    if (next_ == end_ || capacity_ - next_ < count) {
      std::memmove(buffer_.get(), buffer_.get() + next_, end_ - next_);
      buffer_start_ += static_cast<std::int64_t>(next_);
      end_ -= next_;
      next_ = 0;
    }
    std::size_t got = 0;
    const int error = fs_.read(fd_, buffer_.get() + end_, capacity_ - end_, got);
    if (error != 0) {
      error_ = error;
      return false;
    }
    if (got == 0) {
      at_end_ = true;
      return false;
    }
    end_ += got;
  }
  return true;
}

std::size_t line_reader::read_line(char (&piece)[LINE_BUFFER_SIZE]) {
  std::size_t length = 0;
  while (length < PIECE_MAX) {
    if (next_ == end_ && !fill(1)) break;
    const char* from = buffer_.get() + next_;
    const std::size_t limit = std::min(end_ - next_, PIECE_MAX - length);
    // The first line feed, CR or 0x1A, whichever comes first.
    std::size_t run = limit;
    for (const char special : {'\n', '\r', CTRL_Z}) {
      if (const void* at = std::memchr(from, special, run)) run = static_cast<std::size_t>(static_cast<const char*>(at) - from);
    }
    std::memcpy(piece + length, from, run);
    length += run;
    next_ += run;
    if (run == limit) continue;

    const char c = from[run];
    if (c == '\n') {
      piece[length++] = '\n';
      ++next_;
      break;
    }
    // A CR or a 0x1A means what the byte after it says; fill(2) may move
    // the buffer, so `from` is not used beyond this point.
    const bool followed = fill(2);
    if (c == '\r' && followed && buffer_[next_ + 1] == '\n') {
      piece[length++] = '\n';
      next_ += 2;
      break;
    }
    ++next_;
    if (c == CTRL_Z && !followed) break;
    piece[length++] = c;
  }
  piece[length] = '\0';
  return length;
}

bool line_reader::copy_pieces(line_writer& output, std::string_view stop, bool line_start) {
  // Small buffers take the piece-by-piece way.
  if (capacity_ < 2 * WINDOW) return line_start;
  const piece_end changed = changed_end(output);
  for (;;) {
    fill(WINDOW);
    if (error_ != 0) return line_start;
    const char* buffer = buffer_.get();
    std::size_t at = next_;  // where the next piece begins
    bool stopped = copy_through_writer(output, stop, at, line_start);
    std::size_t run = at;  // start of the bytes not yet handed to `output`
    while (!stopped) {
      const std::size_t available = end_ - at;
      const char* feed = static_cast<const char*>(std::memchr(buffer + at, '\n', std::min(available, WINDOW)));
      piece_end end = piece_end::cut;
      const std::size_t length =
          piece_length(buffer + at, feed == nullptr ? WINDOW : static_cast<std::size_t>(feed - (buffer + at)), end);
      // Not yet decided: the file ends, or the buffer does, first.
      if (length == PIECE_MAX && available < WINDOW) break;
      if (line_start && starts_stop(buffer + at, length, stop)) {
        stopped = true;
        break;
      }
      if (end == piece_end::bare_feed && end == changed) {
        output.write_verbatim(buffer + run, at + length - 1 - run);
        output.write_verbatim("\r\n", 2);
        run = at + length;
      } else if (end == changed) {
        output.write_verbatim(buffer + run, at + length - 2 - run);
        output.write_verbatim("\n", 1);
        run = at + length;
      }
      at += length;
      line_start = buffer[at - 1] == '\n';
    }
    output.write_verbatim(buffer + run, at - run);
    next_ = at;
    if (stopped || at_end_) return line_start;
  }
}

bool line_reader::copy_through_writer(line_writer& output, std::string_view stop, std::size_t& at, bool& line_start) {
  char* out = output.reserve(WINDOW);
  if (out == nullptr) return false;
  char* kept = out;  // start of the bytes not yet committed
  char* out_end = out + output.room();
  const piece_end changed = changed_end(output);
  bool stopped = false;
  while (end_ - at >= WINDOW) {
    if (out_end - out < static_cast<std::ptrdiff_t>(WINDOW)) {
      output.commit(static_cast<std::size_t>(out - kept));
      kept = out = output.reserve(WINDOW);
      out_end = out + output.room();
    }
    // The copy runs ahead of the decision: nothing counts until committed.
    const char* from = buffer_.get() + at;
    const std::size_t feed = copy_to_feed(from, out);
    piece_end end = piece_end::cut;
    const std::size_t length = piece_length(from, feed, end);
    std::size_t written = length;
    if (end == changed && end == piece_end::bare_feed) {
      out[feed] = '\r';
      out[feed + 1] = '\n';
      written = feed + 2;
    } else if (end == changed) {
      out[feed - 1] = '\n';
      written = feed;
    }
    if (line_start && starts_stop(from, length, stop)) {
      stopped = true;
      break;
    }
    out += written;
    at += length;
    // A piece without its line feed is cut from a longer line.
    line_start = from[length - 1] == '\n';
  }
  output.commit(static_cast<std::size_t>(out - kept));
  return stopped;
}

line_end line_reader::first_line_end() {
  const std::int64_t start = tell();
  bool after_cr = false;
  line_end end = line_end::lf;
  for (;;) {
    if (next_ == end_ && !fill(1)) break;
    const char* from = buffer_.get() + next_;
    const std::size_t available = end_ - next_;
    if (const void* feed = std::memchr(from, '\n', available)) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(feed) - from);
      if (at == 0 ? after_cr : from[at - 1] == '\r') end = line_end::crlf;
      break;
    }
    after_cr = from[available - 1] == '\r';
    next_ = end_;
  }
  seek(start);
  return end;
}

void line_reader::seek(std::int64_t position) {
  if (error_ != 0) return;
  // Header blocks are short: going back to one mostly stays in the buffer.
  if (position >= buffer_start_ && position <= buffer_start_ + static_cast<std::int64_t>(end_)) {
    next_ = static_cast<std::size_t>(position - buffer_start_);
    return;
  }
  const int error = fs_.seek(fd_, position);
  if (error != 0) {
    error_ = error;
    return;
  }
  buffer_start_ = position;
  next_ = end_ = 0;
  at_end_ = false;
}

