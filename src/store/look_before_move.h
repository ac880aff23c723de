// Layer 4, store: the look at a message file before it is moved.
#ifndef MIMEFIX_STORE_LOOK_BEFORE_MOVE_H_
#define MIMEFIX_STORE_LOOK_BEFORE_MOVE_H_

#include <cstdint>

#include "io/line_reader.h"
#include "io/line_writer.h"
#include "platform/comparing_file_system.h"
#include "platform/file_system.h"

/// What a look decided: the run goes on to move and repair the file, or it
/// ends with `status`, the file untouched, and with one error line for the
/// file where `error` is not 0.
struct look_result {
  bool repair;
  int status;
  int error;
  /// The file is an mbox (its first line begins with "From "), and
  /// `first_change` is where the first message begins that the repair
  /// changes.
  bool mbox = false;
  std::int64_t first_change = 0;
};

/// Reads a message file before it is moved, to decide whether it is moved
/// at all. It reads the top-level header block first, and a message whose
/// block gains a line is moved at once; any other is repaired into a
/// comparison with its own bytes, which stops at the first difference. An
/// mbox is repaired message by message into that comparison.
/// Never writes, renames or creates anything.
struct look_before_move {
  explicit look_before_move(file_system& fs);
  look_before_move(const look_before_move&) = delete;
  look_before_move& operator=(const look_before_move&) = delete;

  /// Whether its buffers were allocated; without them it must not be used.
  bool has_buffers() const { return input_.has_buffer() && output_.has_buffer() && counter_.has_buffer(); }

  /// Looks at the file `name` in `dir`, which must be the non-empty regular
  /// file `looked_at` describes. Goes on (`repair`) when the repair would
  /// change any byte of it. Otherwise ends the run with: STATUS_OK when
  /// nothing would change, silently; STATUS_NOT_A_MESSAGE when its first
  /// line begins no mail message, STATUS_NOT_OPENED when it cannot be opened
  /// or is not that file, STATUS_NOT_WRITTEN when reading fails, each with
  /// the error to report; STATUS_INTERRUPTED after an interrupt
  /// (interrupt.h). Writes no error line itself.
  look_result decide(int dir, const char* name, const file_status& looked_at);

 private:
  enum finding { CHANGES, UNCHANGED, NOT_A_MESSAGE, FAILED };
  // Reads the open file, `size` bytes long, and says what it found; `error`
  // tells why it FAILED.
  finding judge(std::int64_t size, int& error);
  // The same for an mbox; notes where the first message that changes begins.
  finding judge_mbox(std::int64_t size, int& error);

  file_system& fs_;
  comparing_file_system compare_;
  line_reader input_;
  line_writer output_;
  line_writer counter_;
  bool mbox_ = false;
  std::int64_t first_change_ = 0;
};

#endif  // MIMEFIX_STORE_LOOK_BEFORE_MOVE_H_
