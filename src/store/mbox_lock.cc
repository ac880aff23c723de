#include "store/mbox_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/interrupt.h"

namespace {

constexpr char LOCK_TAG[] = "mimefix ";

}  // namespace

mbox_lock::mbox_lock(file_system& fs, int dir, const char* name) : fs_(fs), dir_(dir) {
  if (std::snprintf(name_, sizeof name_, "%s.lock", name) >= static_cast<int>(sizeof name_)) name_[0] = '\0';
}

int mbox_lock::take(int mbox, bool take_over_stale) {
  if (name_[0] == '\0') return ENAMETOOLONG;
  for (int waited = 0;; waited += MBOX_LOCK_PAUSE_MS) {
    bool busy = false;
    const int error = try_once(mbox, take_over_stale, busy);
    if (error != 0 || !busy) return error;
    if (waited >= MBOX_LOCK_WAIT_MS || interrupt_signal() != 0) return ERROR_LOCKED;
    fs_.pause(MBOX_LOCK_PAUSE_MS);
  }
}

int mbox_lock::try_once(int mbox, bool take_over_stale, bool& busy) {
  busy = false;
  int fd = -1;
  int error = fs_.create(dir_, name_, fd);
  bool locked = false;
  if (error == EEXIST && take_over_stale && is_stale()) {
    // However old, a dotlock is not stale while a program holds the file
    // under it: only the fcntl lock's new owner breaks it, and judges it
    // again, since another program may have broken it meanwhile and made
    // its own, before that program's fcntl lock.
    error = fs_.lock_file(mbox);
    locked = error == 0;
    if (locked && is_stale()) {
      fs_.remove(dir_, name_);
      error = fs_.create(dir_, name_, fd);
    } else if (locked || error == EAGAIN || error == EACCES) {
      error = EEXIST;
    }
  }
  // Neither lock is held while another program is waited for.
  if (error != 0 && locked) fs_.unlock_file(mbox);
  if (error == EEXIST) {
    busy = true;
    return 0;
  }
  if (error != 0) return error;
  taken_ = true;
  text_length_ = 0;
  const int length = std::snprintf(text_, sizeof text_, "%s%ld\n", LOCK_TAG, fs_.process_id());
  // What the lock holds tells a recovery, and the release, that it is this
  // run's. Flushed at once, so that a lock a power cut leaves says whose it
  // was.
  if (write_all(fs_, fd, text_, static_cast<std::size_t>(length)) == 0) {
    text_length_ = static_cast<std::size_t>(length);
    (void)fs_.sync(fd);
  }
  fs_.close(fd);
  // A program that takes the fcntl lock first (mutt) waits on the dotlock:
  // it is given up while this one waits for the fcntl lock.
  error = fs_.lock_file(mbox);
  if (error == 0) return 0;
  release();
  busy = error == EAGAIN || error == EACCES;
  return busy ? 0 : error;
}

bool mbox_lock::is_stale() {
  file_status lock;
  if (fs_.stat(dir_, name_, lock) != 0) return false;
  return fs_.current_time().seconds - lock.modified.seconds > MBOX_STALE_LOCK_S || left_by_stopped_run();
}

int mbox_lock::read_text(char (&text)[LOCK_TEXT_SIZE], std::size_t& got) {
  got = 0;
  int fd = -1;
  int error = fs_.open_for_reading(dir_, name_, fd);
  if (error != 0) return error;
  error = fs_.read(fd, text, sizeof text - 1, got);
  fs_.close(fd);
  text[got] = '\0';
  return error;
}

bool mbox_lock::left_by_stopped_run() {
  char text[LOCK_TEXT_SIZE];
  std::size_t got = 0;
  const std::size_t tag = sizeof LOCK_TAG - 1;
  if (read_text(text, got) != 0 || got <= tag || std::memcmp(text, LOCK_TAG, tag) != 0) return false;
  char* end = nullptr;
  const long pid = std::strtol(text + tag, &end, 10);
  return end != text + tag && *end == '\n' && !fs_.process_running(pid);
}

int mbox_lock::remove_if_left(bool& removed) {
  removed = false;
  file_status lock;
  if (name_[0] == '\0' || fs_.stat(dir_, name_, lock) != 0 || lock.kind != file_status::REGULAR) return 0;
  if (!left_by_stopped_run()) return 0;
  // Its process may run where this one cannot see it (another PID
  // namespace, another host of a shared spool): only the fcntl lock's new
  // owner removes it, as `take` breaks one.
  char mbox_name[sizeof name_];
  const std::size_t length = std::strlen(name_) - (sizeof ".lock" - 1);
  std::memcpy(mbox_name, name_, length);
  mbox_name[length] = '\0';
  int mbox = -1;
  int error = fs_.open_for_update(dir_, mbox_name, mbox);
  if (error == ENOENT) {
    removed = true;
    return fs_.remove(dir_, name_);
  }
  if (error == 0) error = fs_.lock_file(mbox);
  // Held by another program: not left behind.
  const bool held = mbox >= 0 && (error == EAGAIN || error == EACCES);
  if (error == 0 && left_by_stopped_run()) {
    removed = true;
    error = fs_.remove(dir_, name_);
  }
  if (mbox >= 0) fs_.close(mbox);
  return held ? 0 : error;
}

int mbox_lock::release() {
  if (!taken_) return 0;
  taken_ = false;
  // Only a dotlock with this run's text is its own: an agent that takes a
  // long run's dotlock for stale removes it and may make its own. One whose
  // text could not be written or read is removed by its name.
  if (text_length_ > 0) {
    char text[LOCK_TEXT_SIZE];
    std::size_t got = 0;
    const int error = read_text(text, got);
    if (error == ENOENT) return 0;
    if (error == 0 && (got != text_length_ || std::memcmp(text, text_, got) != 0)) return 0;
  }
  return fs_.remove(dir_, name_);
}
