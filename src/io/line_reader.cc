#include "io/line_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "io/clean_blocks.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::size_t PIECE_MAX = LINE_BUFFER_SIZE - 1;
constexpr char CTRL_Z = 0x1a;

// A file's last piece, with a final 0x1A, takes at most this many bytes;
// a stop is decided within as many.
constexpr std::size_t WINDOW = PIECE_MAX + 1;

// The bulk copy looks at this many bytes at a time.
constexpr std::size_t BLOCK = SCAN_BLOCK;

// Where in a block of bytes the line feeds, the CRs and the first character
// of a stop are, one bit a byte.
struct block_marks {
  std::uint64_t feeds = 0;
  std::uint64_t crs = 0;
  std::uint64_t firsts = 0;
};

// The marks of `count` bytes at `at`, at most BLOCK; reads only those.
block_marks marks_of(const char* at, std::size_t count, char first) {
  block_marks marks;
#if defined(__SSE2__)
  if (count == BLOCK) {
    const __m128i feed = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i stop = _mm_set1_epi8(first);
    for (std::size_t i = 0; i < BLOCK; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
      const auto bits = [&](__m128i c) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, c)))) << i;
      };
      marks.feeds |= bits(feed);
      marks.crs |= bits(cr);
      marks.firsts |= bits(stop);
    }
    return marks;
  }
#endif
  for (std::size_t i = 0; i < count; ++i) {
    marks.feeds |= static_cast<std::uint64_t>(at[i] == '\n') << i;
    marks.crs |= static_cast<std::uint64_t>(at[i] == '\r') << i;
    marks.firsts |= static_cast<std::uint64_t>(at[i] == first) << i;
  }
  return marks;
}

bool begins_with(const char* text, std::string_view prefix) { return std::memcmp(text, prefix.data(), prefix.size()) == 0; }

// The first of the `count` bytes at `at` that is a line feed with `next`
// after it, or null; reads one byte beyond them. Sixteen bytes at a time
// where the processor can: a general search (memmem) took a fifth of an
// mbox's repair.
const char* find_feed_before(const char* at, std::size_t count, char next) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  const __m128i then = _mm_set1_epi8(next);
  for (; i + 16 <= count; i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
    const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i + 1));
    const int marks = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, feed), _mm_cmpeq_epi8(after, then)));
    if (marks != 0) return at + i + static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(marks)));
  }
#endif
  for (; i < count; ++i) {
    if (at[i] == '\n' && at[i + 1] == next) return at + i;
  }
  return nullptr;
}

}  // namespace

line_reader::line_reader(file_system& fs, std::size_t buffer_size)
    : fs_(fs), buffer_(allocate<char>(std::max<std::size_t>(buffer_size, 2))),
      capacity_(std::max<std::size_t>(buffer_size, 2)) {}

line_reader::~line_reader() { close(); }

int line_reader::open(const char* name, int dir, std::int64_t from) {
  int fd = -1;
  int error = fs_.open_for_reading(dir, name, fd);
  if (error == 0 && from != 0 && (error = fs_.seek(fd, from)) != 0) fs_.close(fd);
  if (error == 0) attach(fd, from);
  return error;
}

void line_reader::attach(int fd, std::int64_t start) {
  close();
  fd_ = fd;
  buffer_start_ = first_ = dropped_ = start;
  next_ = end_ = valid_ = 0;
  window_end_ = NO_END;
  pinned_ = NO_PIN;
  tee_ = nullptr;
  teed_ = start;
  at_end_ = false;
  error_ = 0;
  drop_as_read_ = false;
}

void line_reader::close() {
  if (fd_ >= 0) fs_.close(fd_);
  fd_ = -1;
}

bool line_reader::fill(std::size_t count, bool just_enough) {
  while (end_ - next_ < count) {
    if (error_ != 0 || fd_ < 0 || at_window_end()) return false;
    if (valid_ > end_) {
      show();
      continue;
    }
    if (at_end_) return false;
    if (next_ == end_ || capacity_ - next_ < count) {
      std::size_t from = next_;
      if (pinned_ >= buffer_start_ && pinned_ <= buffer_start_ + static_cast<std::int64_t>(next_)) {
        const auto pinned = static_cast<std::size_t>(pinned_ - buffer_start_);
        if (end_ - pinned <= capacity_ / 2 && count - (end_ - next_) <= capacity_ - (end_ - pinned)) from = pinned;
      }
      std::memmove(buffer_.get(), buffer_.get() + from, end_ - from);
      buffer_start_ += static_cast<std::int64_t>(from);
      end_ -= from;
      next_ -= from;
      valid_ = end_;
    }
    const std::size_t room = capacity_ - end_;
    std::size_t got = 0;
    const int error = fs_.read(fd_, buffer_.get() + end_, just_enough ? std::min(room, next_ + count - end_) : room, got);
    if (error != 0) {
      error_ = error;
      return false;
    }
    if (got == 0) {
      at_end_ = true;
      return false;
    }
    if (tee_ != nullptr) tee_out(got);
    valid_ += got;
    show();
    if (drop_as_read_) drop_cache_behind();
  }
  return true;
}

void line_reader::drop_cache_behind() {
  // Stretches as long as the writer's write-behind: a call per 8 MiB read
  // costs nothing, and a message of a few pages never makes it.
  constexpr std::int64_t DROP_SPAN = std::int64_t{8} << 20;
  const std::int64_t read = buffer_start_ + static_cast<std::int64_t>(valid_);
  if (read - dropped_ < DROP_SPAN) return;
  fs_.drop_cached(fd_, dropped_, read - dropped_);
  dropped_ = read;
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
  copy_state state{line_start, false, 0};
  for (;;) {
    // A stretch as long as the writer has room for, so that a clean one
    // fills its buffer exactly and the next goes to the file from here.
    const std::size_t want = std::max<std::size_t>(std::min(output.room(), capacity_ - WINDOW), 2);
    fill(want + WINDOW, true);
    if (error_ != 0) return state.line_start;
    const std::size_t start = next_;
    if (input_ends() && end_ - next_ < want + WINDOW) return copy_last(output, stop, state);
    std::size_t limit = next_ + want;
    // Whether a CR ends its line is decided by the byte after it.
    if (output.ends_lines_with() == line_end::lf && buffer_[limit - 1] == '\r') --limit;
    if (copy_stretch(output, stop, limit, state)) return true;
    // The column only ever matters for the last line, within its last piece.
    const void* feed = memrchr(buffer_.get() + start, '\n', limit - start);
    const std::size_t line = feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - buffer_.get()) + 1 : start;
    state.column = ((feed != nullptr ? 0 : state.column) + limit - line) % PIECE_MAX;
  }
}

bool line_reader::copy_last(line_writer& output, std::string_view stop, copy_state& state) {
  // The last line without a line feed is left for read_line from its last
  // piece on.
  const char* buffer = buffer_.get();
  const std::size_t start = next_;
  const void* feed = memrchr(buffer + start, '\n', end_ - start);
  const std::size_t tail = feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - buffer) + 1 : start;
  const std::size_t column = feed != nullptr ? 0 : state.column;
  std::size_t characters = end_ - tail;
  if (characters > 0 && buffer[end_ - 1] == CTRL_Z) --characters;
  std::size_t last_piece = tail;
  if (characters > 0) last_piece = tail + (column + characters - 1) / PIECE_MAX * PIECE_MAX - column;
  if (last_piece > start && copy_stretch(output, stop, last_piece, state)) return true;
  return feed != nullptr ? last_piece == tail : state.line_start && last_piece == start;
}

bool line_reader::copy_stretch(line_writer& output, std::string_view stop, std::size_t limit, copy_state& state) {
  const char* buffer = buffer_.get();
  const bool to_crlf = output.ends_lines_with() == line_end::crlf;
  const char first = stop.empty() ? '\n' : stop[0];
  std::uint64_t after_cr = state.after_cr ? 1 : 0;
  std::uint64_t line_start = state.line_start ? 1 : 0;
  const scan_rule rule{to_crlf, !stop.empty(), first};
  std::size_t run = next_;  // start of the bytes not yet handed to `output`
  // Blocks in a row that had nothing to act on. After a few, the blocks
  // after them are searched ahead for the next that has, which most
  // messages leave far behind; where nearly every block has something (as
  // with mixed line ends), a search would be a call for nothing.
  constexpr std::size_t SEARCH_AFTER = 4;
  std::size_t clean = 0;
  for (std::size_t at = next_; at < limit; at += BLOCK) {
    // Past the first block the byte before each is in the buffer, and
    // tells what the block carries from the one before.
    if (at > next_) {
      if (clean >= SEARCH_AFTER && limit - at >= BLOCK) at += clean_blocks(buffer + at, (limit - at) / BLOCK, rule) * BLOCK;
      if (at >= limit) break;
      after_cr = buffer[at - 1] == '\r';
      line_start = buffer[at - 1] == '\n';
    }
    const std::size_t count = std::min(BLOCK, end_ - at);
    const block_marks marks = marks_of(buffer + at, count, first);
    const std::uint64_t after_crs = marks.crs << 1 | after_cr;
    const std::uint64_t starts = marks.feeds << 1 | line_start;
    const std::uint64_t changes = to_crlf ? marks.feeds & ~after_crs : marks.feeds & after_crs;
    const std::uint64_t candidates = stop.empty() ? 0 : starts & marks.firsts;
    const std::uint64_t in_range = limit - at >= BLOCK ? ~std::uint64_t{0} : (std::uint64_t{1} << (limit - at)) - 1;
    clean = ((changes | candidates) & in_range) == 0 ? clean + 1 : 0;
    for (std::uint64_t marked = (changes | candidates) & in_range; marked != 0; marked &= marked - 1) {
      const std::size_t j = at + static_cast<std::size_t>(__builtin_ctzll(marked));
      if ((changes >> (j - at) & 1) == 0) {
        if (end_ - j < stop.size() || !begins_with(buffer + j, stop)) continue;
        output.write_verbatim(buffer + run, j - run);
        next_ = j;
        state.line_start = true;
        return true;
      }
      // A bare line feed gains its CR; a CR LF loses it.
      if (to_crlf) {
        output.write_verbatim(buffer + run, j - run);
        output.write_verbatim("\r\n", 2);
      } else {
        output.write_verbatim(buffer + run, j - 1 - run);
        output.write_verbatim("\n", 1);
      }
      run = j + 1;
    }
  }
  output.write_verbatim(buffer + run, limit - run);
  next_ = limit;
  state.after_cr = buffer[limit - 1] == '\r';
  state.line_start = buffer[limit - 1] == '\n';
  return false;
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
  if (position >= buffer_start_ && position <= buffer_start_ + static_cast<std::int64_t>(valid_)) {
    next_ = static_cast<std::size_t>(position - buffer_start_);
    show();
    return;
  }
  const int error = fs_.seek(fd_, position);
  if (error != 0) {
    error_ = error;
    return;
  }
  buffer_start_ = position;
  next_ = end_ = valid_ = 0;
  at_end_ = false;
}

void line_reader::tee_out(std::size_t got) {
  const std::int64_t from = buffer_start_ + static_cast<std::int64_t>(valid_);
  const std::int64_t to = from + static_cast<std::int64_t>(got);
  if (from > teed_) {
    tee_ = nullptr;
    return;
  }
  if (to <= teed_) return;
  tee_->write_verbatim(buffer_.get() + valid_ + (teed_ - from), static_cast<std::size_t>(to - teed_));
  teed_ = to;
}

void line_reader::set_end(std::int64_t position) {
  window_end_ = position;
  show();
}

bool line_reader::skip_to_line_after_empty(std::string_view prefix) {
  // A buffer too small to hold a line feed, the prefix and the two bytes
  // before them goes piece by piece.
  if (capacity_ < 4 * (prefix.size() + 1)) return skip_piece_by_piece(prefix);
  char needle[16] = {'\n'};
  std::memcpy(needle + 1, prefix.data(), prefix.size());
  const std::size_t needle_size = prefix.size() + 1;
  // Where a line feed may end the empty line, counted from `next_`; the
  // two bytes before it are in the buffer from offset 2 on, and at offsets
  // 0 and 1 only while `next_` still begins a line.
  std::size_t from = 0;
  bool line_start = true;
  for (;;) {
    const char* buffer = buffer_.get();
    for (std::size_t at = next_ + from; at + needle_size <= end_;) {
      const char* found = find_feed_before(buffer + at, end_ - at - needle_size + 1, needle[1]);
      if (found == nullptr) break;
      const std::size_t j = static_cast<std::size_t>(found - buffer);
      if (std::memcmp(found, needle, needle_size) != 0) {
        at = j + 1;
        continue;
      }
      // The line that the line feed at `j` ends is empty: it begins at `j`,
      // or at the CR before it.
      const auto begins_line = [&](std::size_t at) { return at == next_ ? line_start : buffer[at - 1] == '\n'; };
      const bool empty = begins_line(j) || (j > next_ && buffer[j - 1] == '\r' && begins_line(j - 1));
      if (empty) {
        next_ = j + 1;
        return true;
      }
      at = j + 1;
    }
    // The bytes that may still begin a match, and the two before them.
    const std::size_t keep = std::min(end_ - next_, needle_size + 1);
    if (end_ - next_ > keep) {
      next_ = end_ - keep;
      line_start = false;
    }
    from = end_ - next_ + 1 >= needle_size ? end_ - next_ + 1 - needle_size : 0;
    if (!line_start && from < 2) from = 2;
    const std::size_t had = end_ - next_;
    if (!fill(had + 1) && end_ - next_ == had) {
      next_ = end_;
      return false;
    }
  }
}

bool line_reader::skip_piece_by_piece(std::string_view prefix) {
  char piece[LINE_BUFFER_SIZE];
  bool after_empty = false;
  bool line_start = true;
  for (;;) {
    const std::int64_t at = tell();
    const std::size_t length = read_line(piece);
    if (length == 0) return false;
    if (line_start && after_empty && length >= prefix.size() && begins_with(piece, prefix)) {
      seek(at);
      return true;
    }
    if (line_start) after_empty = piece[0] == '\n';
    line_start = !continues_line(piece, length);
  }
}

void line_reader::copy_raw(line_writer& output) {
  while (next_ < end_ || fill(1)) {
    output.write_verbatim(buffer_.get() + next_, end_ - next_);
    next_ = end_;
  }
}

