#include "store/look_before_move.h"

#include <cstddef>

#include "mime/mbox.h"
#include "mime/message.h"
#include "platform/interrupt.h"
#include "store/status.h"

namespace {

// Most messages fit whole; a large one is read in pieces of this size. An
// mbox's message is read twice, to find its end and to repair it, and only
// one larger than this is read twice from the file.
constexpr std::size_t LOOK_BUFFER_SIZE = std::size_t{256} * 1024;
// What the repair writes goes to the comparison in pieces of this size.
constexpr std::size_t COMPARED_SIZE = std::size_t{64} * 1024;

}  // namespace

look_before_move::look_before_move(file_system& fs)
    : fs_(fs), compare_(fs), input_(compare_, LOOK_BUFFER_SIZE), output_(compare_, COMPARED_SIZE),
      counter_(fs, MBOX_COUNTER_SIZE) {}

look_result look_before_move::decide(int dir, const char* name, const file_status& looked_at) {
  int fd = -1;
  file_status opened;
  int error = fs_.open_for_reading(dir, name, fd);
  if (error == 0) error = fs_.status_of(fd, opened);
  // What was opened must be what was looked at, and so what is moved.
  if (error == 0 && !opened.same_file(looked_at)) error = ERROR_FILE_REPLACED;
  const bool read = error == 0;
  finding found = FAILED;
  mbox_ = false;
  first_change_ = 0;
  if (read) {
    compare_.compare(fd);
    input_.attach(fd, 0);
    output_.attach(fd);
    found = judge(opened.size, error);
    input_.close();
    output_.close();
  }
  if (fd >= 0) fs_.close(fd);
  if (interrupt_signal() != 0) return {false, STATUS_INTERRUPTED, 0};
  switch (found) {
    case CHANGES: return {true, STATUS_OK, 0, mbox_, first_change_};
    case UNCHANGED: return {false, STATUS_OK, 0};
    case NOT_A_MESSAGE: return {false, STATUS_NOT_A_MESSAGE, ERROR_NOT_A_MESSAGE};
    case FAILED: break;
  }
  return {false, read ? STATUS_NOT_WRITTEN : STATUS_NOT_OPENED, error};
}

look_before_move::finding look_before_move::judge(std::int64_t size, int& error) {
  char piece[LINE_BUFFER_SIZE];
  const std::size_t length = input_.read_line(piece);
  if ((error = input_.error()) != 0) return FAILED;
  if (!begins_message(piece, length)) return NOT_A_MESSAGE;
  input_.rewind();
  if (is_envelope_line(piece, length)) return judge_mbox(size, error);
  // A line the repair adds is a change: had the file those bytes there,
  // the scan would have found that header in them.
  const bool gains_line = top_block_gains_line(input_);
  if ((error = input_.error()) != 0) return FAILED;
  if (gains_line) return CHANGES;
  input_.rewind();
  repair_message(input_, output_);
  (void)output_.write_buffered();
  if (compare_.differs()) return CHANGES;
  error = compare_.failure() != 0 ? compare_.failure() : input_.error();
  if (error != 0) return FAILED;
  // Shorter is a change too: a final 0x1A is dropped.
  return compare_.compared() == size ? UNCHANGED : CHANGES;
}

look_before_move::finding look_before_move::judge_mbox(std::int64_t size, int& error) {
  mbox_ = true;
  for (std::int64_t start = 0; start < size;) {
    const mbox_message message = find_message_end(input_, size);
    const std::int64_t end = message.end;
    input_.set_end(end);
    repair_mbox_message(input_, output_, counter_, message);
    (void)output_.write_buffered();
    input_.set_end(line_reader::NO_END);
    // A repair shorter than its message (a final 0x1A dropped) is a change
    // too, and shifts every later comparison.
    if (compare_.differs() || (compare_.failure() == 0 && input_.error() == 0 && compare_.compared() != end)) {
      first_change_ = start;
      return CHANGES;
    }
    error = compare_.failure() != 0 ? compare_.failure() : input_.error();
    if (error != 0) return FAILED;
    input_.seek(end);
    start = end;
  }
  return UNCHANGED;
}
