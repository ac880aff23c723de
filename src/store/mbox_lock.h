// Layer 4, store: the locks of an mbox, as delivery agents and mail readers
// take them.
#ifndef MIMEFIX_STORE_MBOX_LOCK_H_
#define MIMEFIX_STORE_MBOX_LOCK_H_

#include <cstddef>

#include "platform/file_system.h"

/// How long a run waits for an mbox that another program has locked, and
/// how long between tries.
constexpr int MBOX_LOCK_WAIT_MS = 10000;
constexpr int MBOX_LOCK_PAUSE_MS = 100;
constexpr int MBOX_STALE_LOCK_S = 600;

/// The dotlock NAME.lock beside an mbox and the fcntl lock of an open
/// descriptor of it. The fcntl lock goes with that descriptor, which its
/// owner closes before the dotlock is released.
struct mbox_lock {
  /// For the mbox `name` in the directory `dir`.
  mbox_lock(file_system& fs, int dir, const char* name);
  /// Removes the dotlock, if taken.
  ~mbox_lock() { release(); }
  mbox_lock(const mbox_lock&) = delete;
  mbox_lock& operator=(const mbox_lock&) = delete;

  /// The dotlock's name, in the mbox's directory; empty when too long.
  const char* name() const { return name_; }
  /// Takes the dotlock (created exclusively, holding "mimefix" and the
  /// process id), then the fcntl lock of `mbox`, waiting at most
  /// MBOX_LOCK_WAIT_MS for both and never holding the dotlock while it
  /// waits. When `take_over_stale`, a dotlock is taken over that mimefix
  /// left and whose process no longer runs, or that is older than
  /// MBOX_STALE_LOCK_S (agents break theirs after 2 to 17 minutes), and
  /// only once the fcntl lock is taken. Returns 0, ERROR_LOCKED when
  /// another program kept it, or the error of the dotlock's creation.
  int take(int mbox, bool take_over_stale);
  /// Removes the dotlock, if taken and still holding this run's text (not
  /// one another program made after it took this one for stale); returns 0
  /// or the error.
  int release();
  /// Whether the dotlock there is one mimefix left and whose process no
  /// longer runs, and nothing holds the mbox's fcntl lock (or there is no
  /// mbox); it is then removed. Returns 0 or the error of that.
  int remove_if_left(bool& removed);

 private:
  // One try of both; `busy` when another program holds one of them.
  int try_once(int mbox, bool take_over_stale, bool& busy);
  // Whether the dotlock there may be taken over (see `take`).
  bool is_stale();
  // Whether it holds the process id of a mimefix that no longer runs.
  bool left_by_stopped_run();
  static constexpr std::size_t LOCK_TEXT_SIZE = 64;
  // Reads what the dotlock holds, zero-terminated; returns 0 or the error.
  int read_text(char (&text)[LOCK_TEXT_SIZE], std::size_t& got);

  file_system& fs_;
  int dir_;
  char name_[256] = {};
  bool taken_ = false;
  char text_[LOCK_TEXT_SIZE] = {};  // what the dotlock taken holds
  std::size_t text_length_ = 0;     // 0 where it could not be written
};

#endif  // MIMEFIX_STORE_MBOX_LOCK_H_
