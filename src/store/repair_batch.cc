/*
 * Collects finished repairs so that one flush per file system stands in for a flush per message.
 * Each `add` stores plain values in an entry, with its directory as an index into the shared
 * `directories_`, and `confirm` rebuilds the names from them to remove the backups or put the
 * originals back. A batch that is full is confirmed before the next repair goes in, so the caller
 * must still call `confirm` after the last `add`. The destructor only closes descriptors.
 */
#include "store/repair_batch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/interrupt.h"
#include "store/status.h"

namespace {

// Whether the kernel's flush of a whole file system reports the errors of
// writing it back, as Linux does from 5.8 on; before, a failed write-back
// would pass as durable. A release that cannot be read counts as old.
bool flush_reports_errors(file_system& fs) {
  char release[65];
  if (fs.kernel_release(release, sizeof release) != 0) return false;
  char* end = nullptr;
  // "5.15.0-91" gives 5 and 15 and passes, "5.4.0" fails on the minor number, and "6.1" passes on
  // the major alone. Text without a leading number gives 0 and counts as old.
  const long major = std::strtol(release, &end, 10);
  const long minor = *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
  return major > 5 || (major == 5 && minor >= 8);
}

}  // namespace

repair_batch::repair_batch(file_system& fs, std::FILE* errors)
    : fs_(fs), errors_(errors), entries_(allocate<entry>(BATCH_FILES)) {
  // The directories a batch keeps open must leave a repair its own.
  std::uint64_t limit = 0;
  // The comparison comes first because the unsigned subtraction would wrap. A limit of 20 leaves
  // 13 directories; one of 7 or less leaves none, and the batch is not usable.
  if (fs_.descriptor_limit(limit) == 0 && limit > DESCRIPTORS_OF_A_REPAIR) {
    max_directories_ =
        static_cast<std::size_t>(std::min<std::uint64_t>(BATCH_DIRECTORIES, limit - DESCRIPTORS_OF_A_REPAIR));
  }
  usable_ = entries_ != nullptr && max_directories_ >= 1 && flush_reports_errors(fs_);
}

std::size_t repair_batch::find(const file_status& dir) const {
  // Inode numbers are unique only within one file system, so the device must match too.
  std::size_t i = 0;
  while (i < dir_count_ && !(directories_[i].device == dir.device && directories_[i].inode == dir.inode)) ++i;
  return i;
}

bool repair_batch::holds_backup(const file_status& dir, const char* backup_name) const {
  const std::size_t d = find(dir);
  if (d == dir_count_) return false;
  char backup[BACKUP_PATH_SIZE];
  char renamed[NAME_SIZE];
  for (std::size_t i = 0; i < count_; ++i) {
    const entry& e = entries_[i];
    if (e.dir == d && std::strcmp(names_of(e, backup, renamed).backup_name, backup_name) == 0) return true;
  }
  return false;
}

bool repair_batch::holds_original(const file_status& file) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (entries_[i].original.device == file.device && entries_[i].original.inode == file.inode) return true;
  }
  return false;
}

int repair_batch::add(const waiting_repair& repair) {
  // Looked up before `confirm` can empty the directory list; `keep` searches again afterwards.
  const bool new_directory = find(repair.dir_status) == dir_count_;
  // With 60 MiB waiting, a repair of 5 MiB confirms the batch first. One larger than BATCH_BYTES
  // is still taken, into an emptied batch, and the next `add` confirms it.
  const bool fits = count_ < BATCH_FILES && bytes_ + repair.bytes <= BATCH_BYTES &&
                    (!new_directory || dir_count_ < max_directories_);
  const int status = fits ? STATUS_OK : confirm();
  entry& e = entries_[count_++];
  e.path = repair.path;
  e.name_at = static_cast<std::uint32_t>(repair.name - repair.path);
  e.dir = keep(repair.dir, repair.dir_status);
  e.original = kept(repair.original);
  e.repaired_device = repair.repaired.device;
  e.repaired_inode = repair.repaired.inode;
  e.size = repair.bytes;
  e.wide = repair.wide;
  e.said = {};
  bytes_ += repair.bytes;
  return status;
}

int repair_batch::flush_file_systems() {
  int error = 0;
  for (std::size_t i = 0; i < dir_count_ && error == 0; ++i) {
    bool flushed = false;  // the same file system, through another directory
    // Devices A, A, B take two flushes: the second directory finds its device among the earlier
    // ones.
    for (std::size_t j = 0; j < i; ++j) flushed = flushed || directories_[j].device == directories_[i].device;
    if (!flushed) error = fs_.sync_file_system(directories_[i].fd);
  }
  return error;
}

int repair_batch::confirm() {
  const int error = flush_file_systems();
  // The interrupt is checked after the flush, so one that arrives during it still puts the
  // originals back.
  const int status = error == 0 && interrupt_signal() == 0 ? remove_backups() : put_back_all(error);
  // Only now that every file is where it goes: a standard error that
  // blocks must not hold up a single original.
  char backup[BACKUP_PATH_SIZE];
  char renamed[NAME_SIZE];
  // Must run before the directories are closed, as `names_of` reads their descriptors.
  for (std::size_t i = 0; i < count_; ++i) report(errors_, names_of(entries_[i], backup, renamed), entries_[i].said);
  count_ = 0;
  bytes_ = 0;
  close_directories();
  return status;
}

int repair_batch::remove_backups() {
  int status = STATUS_OK;
  char backup[BACKUP_PATH_SIZE];
  char renamed[NAME_SIZE];
  for (std::size_t i = 0; i < count_; ++i) {
    entry& e = entries_[i];
    // A failure raises the status but does not stop the loop, so every entry is dealt with.
    status = std::max(status,
                      remove_backup(fs_, names_of(e, backup, renamed), status_of(e.original), repaired_of(e), e.said));
  }
  return status;
}

int repair_batch::put_back_all(int error) {
  char backup[BACKUP_PATH_SIZE];
  char renamed[NAME_SIZE];
  for (std::size_t i = 0; i < count_; ++i) {
    entry& e = entries_[i];
    // After an interrupt with a good flush `error` is 0, so only a failed undo leaves an error to
    // report.
    e.said = {error, undo(fs_, names_of(e, backup, renamed), status_of(e.original), repaired_of(e))};
  }
  return interrupt_signal() != 0 ? STATUS_INTERRUPTED : STATUS_NOT_WRITTEN;
}

// The result points into the two buffers and into `e.path`, so it holds only until the buffers are
// filled again. For "mail/a.eml" `name_at` is 5, which skips "mail/" in the backup path as well.
run_names repair_batch::names_of(const entry& e, char (&backup)[BACKUP_PATH_SIZE], char (&renamed)[NAME_SIZE]) const {
  make_backup_name(e.path, backup);
  const char* name = e.path + e.name_at;
  const bool named = e.wide >= 0 && make_maildir_name(name, e.size, e.wide, renamed);
  return {e.path, backup, directories_[e.dir].fd, name, backup + e.name_at, named ? renamed : nullptr};
}

repair_batch::kept_file repair_batch::kept(const file_status& status) {
  return {status.device, status.inode, status.size, status.modified, status.changed};
}

file_status repair_batch::status_of(const kept_file& file) {
  file_status status;
  status.device = file.device;
  status.inode = file.inode;
  status.size = file.size;
  status.modified = file.modified;
  status.changed = file.changed;
  return status;
}

// Fills in identity only: size and times of the result say nothing about the new file.
file_status repair_batch::repaired_of(const entry& e) {
  file_status status;
  status.device = e.repaired_device;
  status.inode = e.repaired_inode;
  return status;
}

// Takes over the descriptor only for a directory not yet held; otherwise `dir` keeps its own.
// `add` has made sure of a free slot.
std::uint16_t repair_batch::keep(run_directory& dir, const file_status& status) {
  const std::size_t found = find(status);
  if (found < dir_count_) return static_cast<std::uint16_t>(found);
  directories_[dir_count_] = {dir.release(), status.device, status.inode};
  return static_cast<std::uint16_t>(dir_count_++);
}

void repair_batch::close_directories() {
  for (std::size_t i = 0; i < dir_count_; ++i) fs_.close(directories_[i].fd);
  // Keeps the destructor from closing the same descriptors again after `confirm`.
  dir_count_ = 0;
}

// An error from either call counts as no, and `dir_status` is to be used only when the result is
// true.
bool can_wait(file_system& fs, const run_directory& dir, file_status& dir_status) {
  bool whole = false;
  return dir.readable && fs.flushes_as_one(dir.fd, whole) == 0 && whole && fs.status_of(dir.fd, dir_status) == 0;
}
