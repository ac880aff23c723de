#include "store/mbox_recover.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mime/mbox.h"
#include "platform/comparing_file_system.h"
#include "store/mbox_lock.h"
#include "store/mbox_rewrite.h"

namespace {

// Reads a number and the blank after it, moving `at` on.
bool read_number(const char*& at, char after, std::int64_t& value) {
  char* end = nullptr;
  if (*at < '0' || *at > '9') return false;
  value = std::strtoll(at, &end, 10);
  if (*end != after) return false;
  at = end + 1;
  return true;
}

// The mbox and the backup of one recovery, open.
struct recovery {
  recovery(file_system& fs, const run_directory& dir, const char* name, const char* backup_name)
      : fs(fs), dir(dir), name(name), backup_name(backup_name), lock(fs, dir.fd, name) {}
  ~recovery() {
    if (mbox >= 0) fs.close(mbox);
    if (backup >= 0) fs.close(backup);
    lock.release();
  }
  recovery(const recovery&) = delete;
  recovery& operator=(const recovery&) = delete;

  file_system& fs;
  const run_directory& dir;
  const char* name;
  const char* backup_name;
  mbox_lock lock;
  int mbox = -1;
  int backup = -1;
  mbox_backup_line line;
  std::int64_t length = 0;  // of the mbox
};

// Whether `count` bytes of the mbox from `at` are those of the backup
// from `from`.
bool same_bytes(recovery& r, std::int64_t at, std::int64_t from, std::int64_t count, int& error) {
  char ours[8192];
  char theirs[8192];
  while (count > 0) {
    const std::size_t want = count < static_cast<std::int64_t>(sizeof ours) ? static_cast<std::size_t>(count) : sizeof ours;
    std::size_t got = 0;
    std::size_t got_backup = 0;
    if ((error = r.fs.read_at(r.mbox, at, ours, want, got)) != 0) return false;
    if ((error = r.fs.read_at(r.backup, from, theirs, want, got_backup)) != 0) return false;
    if (got == 0 || got != got_backup || std::memcmp(ours, theirs, got) != 0) return false;
    at += static_cast<std::int64_t>(got);
    from += static_cast<std::int64_t>(got);
    count -= static_cast<std::int64_t>(got);
  }
  return true;
}

// Whether the run had begun to write its repair: the mark says so; without
// it, the mbox may still have taken the repair's length, which then shows
// in its bytes (a longer length adds zeros; a shorter one cut what the
// backup holds).
bool repair_begun(recovery& r, int& error) {
  const mbox_backup_line& b = r.line;
  if (b.marked) return true;
  // No repair is empty: a length of 0 is the one the run had not yet
  // measured, before it could change anything.
  if (b.repaired == 0) return false;
  // Unmarked, the mbox holds the original up to where the repair's length
  // cuts it; a backup that is not that was never flushed, and so never used.
  const std::int64_t kept = b.repaired < b.backed_up ? b.repaired : b.backed_up;
  if (r.length < b.first_change + kept || !same_bytes(r, b.first_change, b.length, kept, error)) return false;
  if (b.repaired == b.backed_up) return true;
  const std::int64_t original_end = b.first_change + b.backed_up;
  const std::int64_t repaired_end = b.first_change + b.repaired;
  if (b.repaired > b.backed_up) {
    if (r.length < repaired_end || r.length == original_end) return false;
    char byte = 1;
    std::size_t got = 0;
    error = r.fs.read_at(r.mbox, original_end, &byte, 1, got);
    return error == 0 && got == 1 && byte == '\0';
  }
  if (r.length < original_end) return true;
  return !same_bytes(r, repaired_end, b.length + b.repaired, b.backed_up - b.repaired, error) && error == 0;
}

// Whether the mbox already holds the whole repair, where it belongs.
bool repair_whole(recovery& r, int& error) {
  if (r.length < r.line.first_change + r.line.repaired) return false;
  comparing_file_system compare(r.fs);
  constexpr std::size_t COMPARE_BUFFER_SIZE = std::size_t{64} * 1024;
  line_reader input(compare, COMPARE_BUFFER_SIZE);
  line_writer output(compare, COMPARE_BUFFER_SIZE);
  if (!input.has_buffer() || !output.has_buffer()) {
    error = ENOMEM;
    return false;
  }
  compare.compare(r.mbox, r.line.first_change);
  if ((error = r.fs.seek(r.backup, r.line.length)) != 0) return false;
  input.attach(r.backup, r.line.length);
  output.attach(r.mbox);
  repair_mbox(input, output, r.line.length + r.line.backed_up);
  (void)output.write_buffered();
  // Both descriptors stay the recovery's own.
  output.close();
  error = compare.failure();
  const bool whole = !compare.differs() && error == 0 && compare.compared() == r.line.repaired;
  // The comparison owns no descriptor; the reader's close is passed on.
  r.backup = -1;
  input.close();
  return whole;
}

// Writes the repair of the backed-up bytes where they belong.
int finish_repair(recovery& r, line_reader& input, line_writer& output) {
  int error = input.open(r.backup_name, r.dir.fd, r.line.length);
  if (error == 0) error = output.open_existing(r.name, r.dir.fd, r.line.first_change);
  if (error != 0) return error;
  error = repair_mbox(input, output, r.line.length + r.line.backed_up);
  if (error == 0) error = output.write_buffered();
  if (error == 0 && output.written() != r.line.repaired) error = ERROR_FILE_CHANGED;
  const int finished = output.finish(error == 0);
  input.close();
  return error != 0 ? error : finished;
}

int remove_backup(recovery& r) {
  const int error = r.fs.remove(r.dir.fd, r.backup_name);
  return error != 0 ? error : sync_directory(r.fs, r.dir, r.mbox >= 0 ? r.mbox : r.dir.fd);
}

}  // namespace

bool read_mbox_backup_line(file_system& fs, int fd, mbox_backup_line& line) {
  char text[128] = {};
  std::size_t got = 0;
  if (fs.read_at(fd, 0, text, sizeof text - 1, got) != 0) return false;
  const char* feed = static_cast<const char*>(std::memchr(text, '\n', got));
  const std::size_t tag = sizeof MBOX_BACKUP_TAG - 1;
  if (feed == nullptr || std::memcmp(text, MBOX_BACKUP_TAG, tag) != 0 || text[tag] != ' ') return false;
  const char* at = text + tag + 1;
  if (!read_number(at, ' ', line.first_change) || !read_number(at, ' ', line.backed_up) ||
      !read_number(at, ' ', line.repaired)) {
    return false;
  }
  if ((*at != '0' && *at != '1') || at + 1 != feed) return false;
  line.marked = *at == '1';
  line.length = feed + 1 - text;
  return true;
}

namespace {

// Opens the mbox and takes its locks, then opens the backup: a run that
// held them until now may have written, marked or removed it meanwhile.
// `gone` when it was removed.
int lock_and_open_backup(recovery& r, file_status& backup, bool& gone) {
  gone = false;
  int error = r.fs.open_for_update(r.dir.fd, r.name, r.mbox);
  if (error == 0) error = r.lock.take(r.mbox, true);
  if (error != 0) return error;
  error = r.fs.open_for_reading(r.dir.fd, r.backup_name, r.backup);
  if (error == ENOENT) gone = true;
  if (error == 0) error = r.fs.status_of(r.backup, backup);
  return gone ? 0 : error;
}

// The recovery of the backup of `r`, whose first line is read, under the
// locks (see `recover_mbox`).
int recover_locked(recovery& r, const file_status& backup, line_reader& input, line_writer& output,
                   mbox_recovery& done) {
  // Cut short: the run stopped while it wrote the backup, before it
  // changed a byte of the mbox.
  if (backup.size != r.line.length + r.line.backed_up) {
    done = mbox_recovery::original;
    return remove_backup(r);
  }
  file_status mbox;
  int error = r.fs.status_of(r.mbox, mbox);
  if (error != 0) return error;
  r.length = mbox.size;
  const bool begun = repair_begun(r, error);
  if (error != 0) return error;
  if (!begun) {
    done = mbox_recovery::original;
  } else if (repair_whole(r, error)) {
    done = mbox_recovery::whole;
  } else if (error != 0) {
    return error;
  } else {
    if ((error = finish_repair(r, input, output)) != 0) return error;
    done = mbox_recovery::finished;
  }
  return remove_backup(r);
}

}  // namespace

int recover_mbox(const run_directory& dir, const char* name, const char* backup_name, file_system& fs,
                 line_reader& input, line_writer& output, mbox_recovery& done) {
  recovery r(fs, dir, name, backup_name);
  file_status backup;
  bool gone = false;
  const int error = lock_and_open_backup(r, backup, gone);
  if (error != 0) return error;
  if (gone) {
    // The run that held the locks ended and took its backup with it.
    done = mbox_recovery::whole;
    return 0;
  }
  if (!read_mbox_backup_line(fs, r.backup, r.line)) return EINVAL;
  return recover_locked(r, backup, input, output, done);
}

int discard_mbox_backup(const run_directory& dir, const char* name, const char* backup_name, file_system& fs) {
  recovery r(fs, dir, name, backup_name);
  file_status backup;
  bool gone = false;
  const int error = lock_and_open_backup(r, backup, gone);
  if (error != 0 || gone) return error;
  if (!read_mbox_backup_line(fs, r.backup, r.line)) return remove_backup(r);
  // A run went on writing it while the locks were its own, and stopped
  // later: it is a backup like any other now.
  line_reader input(fs);
  line_writer output(fs);
  if (!input.has_buffer() || !output.has_buffer()) return ENOMEM;
  mbox_recovery done{};
  return recover_locked(r, backup, input, output, done);
}
