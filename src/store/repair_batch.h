// Layer 4, store: repairs of a run over many files, confirmed by one flush.
#ifndef MIMEFIX_STORE_REPAIR_BATCH_H_
#define MIMEFIX_STORE_REPAIR_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "io/heap.h"
#include "platform/file_system.h"
#include "platform/interrupt.h"
#include "store/backup_name.h"
#include "store/error_line.h"
#include "store/put_back.h"
#include "store/run_directory.h"
#include "store/status.h"


// Bounds of a batch: the backups a kill can leave stay few, an interrupt
// has little to undo, and the descriptors kept open stay far below a limit.
constexpr std::size_t BATCH_FILES = 1000;
constexpr std::int64_t BATCH_BYTES = std::int64_t{64} << 20;
constexpr std::size_t BATCH_DIRECTORIES = 16;
// Descriptors a repair needs besides those a batch keeps: the standard
// three, its directories, one more while a path is walked, the backup and
// the new file.
constexpr std::uint64_t DESCRIPTORS_OF_A_REPAIR = 8;

/// The repairs of a run over many files that are complete but not yet
/// confirmed: their backups go only after one flush of each file system
/// holding them has made every new file and name durable.
struct repair_batch {
  struct directory {
    int fd;
    std::uint64_t device;
    std::uint64_t inode;
  };
  // Small, so that a full batch costs little memory: the backup path is
  // made again from the path when it is needed.
  struct entry {
    const char* path;  // the argument, which lives as long as the run
    std::uint32_t name_at;  // where the name begins in `path`, and in its backup path
    std::uint32_t backup_name_at;
    std::uint16_t dir;  // in `directories`
    std::uint16_t backup_dir;
    // The original and the new file, by device and inode: only these are
    // put back or removed.
    std::uint64_t original_device;
    std::uint64_t original_inode;
    std::uint64_t repaired_device;
    std::uint64_t repaired_inode;
  };

  repair_batch(file_system& fs, std::FILE* errors)
      : fs_(fs), errors_(errors), entries_(allocate<entry>(BATCH_FILES)) {
    // The directories a batch keeps open must leave a repair its own.
    std::uint64_t limit = 0;
    if (fs_.descriptor_limit(limit) == 0 && limit > DESCRIPTORS_OF_A_REPAIR) {
      max_directories_ =
          static_cast<std::size_t>(std::min<std::uint64_t>(BATCH_DIRECTORIES, limit - DESCRIPTORS_OF_A_REPAIR));
    }
  }
  ~repair_batch() { close_directories(); }
  repair_batch(const repair_batch&) = delete;
  repair_batch& operator=(const repair_batch&) = delete;

  /// Whether the batch has its memory, and descriptors to spare for the
  /// two directories of a file; without, each file is confirmed on its own.
  bool usable() const { return entries_ != nullptr && max_directories_ >= 2; }

  // The index of the directory with this identity, or `dir_count_` when
  // the batch has none.
  std::size_t find(const file_status& dir) const {
    std::size_t i = 0;
    while (i < dir_count_ && !(directories_[i].device == dir.device && directories_[i].inode == dir.inode)) ++i;
    return i;
  }

  // Whether a repair waiting in the batch has its backup at `name` in `dir`.
  bool holds_backup(const file_status& dir, const char* name) const {
    const std::size_t d = find(dir);
    if (d == dir_count_) return false;
    char backup[BACKUP_PATH_SIZE];
    for (std::size_t i = 0; i < count_; ++i) {
      const entry& e = entries_[i];
      if (e.backup_dir != d) continue;
      make_backup_name(e.path, backup);
      if (std::strcmp(backup + e.backup_name_at, name) == 0) return true;
    }
    return false;
  }

  // Whether a repair of `bytes` in `dirs` new directories fits as it is.
  bool has_room(std::int64_t bytes, std::size_t dirs) const {
    return count_ < BATCH_FILES && bytes_ + bytes <= BATCH_BYTES && dir_count_ + dirs <= max_directories_;
  }

  // Takes a complete repair; the batch keeps the directories open that it
  // did not have.
  void add(const char* path, const char* backup, const char* name, const char* backup_name,
           run_directory& dir, const file_status& dir_status, run_directory& backup_dir,
           const file_status& backup_dir_status, const file_status& original, const file_status& repaired,
           std::int64_t bytes) {
    entry& e = entries_[count_++];
    e.path = path;
    e.original_device = original.device;
    e.original_inode = original.inode;
    e.repaired_device = repaired.device;
    e.repaired_inode = repaired.inode;
    e.name_at = static_cast<std::uint32_t>(name - path);
    e.backup_name_at = static_cast<std::uint32_t>(backup_name - backup);
    e.dir = keep(dir, dir_status);
    e.backup_dir = keep(backup_dir, backup_dir_status);
    bytes_ += bytes;
  }

  // Makes every repair of the batch durable, then deletes their backups;
  // where the flush fails or the run is interrupted, puts every original
  // back instead. Returns the worst status of the batch's files.
  int confirm() {
    int error = 0;
    for (std::size_t i = 0; i < dir_count_ && error == 0; ++i) {
      bool flushed = false;  // the same file system, through another directory
      for (std::size_t j = 0; j < i; ++j) flushed = flushed || directories_[j].device == directories_[i].device;
      if (!flushed) error = fs_.sync_file_system(directories_[i].fd);
    }
    const bool confirmed = error == 0 && interrupt_signal() == 0;
    int status = STATUS_OK;
    char backup[BACKUP_PATH_SIZE];
    for (std::size_t i = 0; i < count_; ++i) {
      const entry& e = entries_[i];
      make_backup_name(e.path, backup);
      const run_names run{e.path, backup, directories_[e.dir].fd, e.path + e.name_at, directories_[e.backup_dir].fd,
                          backup + e.backup_name_at};
      if (!confirmed) {
        status = put_back(fs_, run, identity(e.original_device, e.original_inode),
                          identity(e.repaired_device, e.repaired_inode), error, errors_);
      } else if (const int remove_error = fs_.remove(run.backup_dir, run.backup_name)) {
        report_error(errors_, backup, remove_error);
      }
    }
    count_ = 0;
    bytes_ = 0;
    close_directories();
    return status;
  }

 private:
  static file_status identity(std::uint64_t device, std::uint64_t inode) {
    file_status status;
    status.device = device;
    status.inode = inode;
    return status;
  }
  std::uint16_t keep(run_directory& dir, const file_status& status) {
    const std::size_t found = find(status);
    if (found < dir_count_) return static_cast<std::uint16_t>(found);
    directories_[dir_count_] = {dir.release(), status.device, status.inode};
    return static_cast<std::uint16_t>(dir_count_++);
  }
  void close_directories() {
    for (std::size_t i = 0; i < dir_count_; ++i) fs_.close(directories_[i].fd);
    dir_count_ = 0;
  }

  file_system& fs_;
  std::FILE* errors_;
  heap_array<entry> entries_;
  std::size_t count_ = 0;
  std::int64_t bytes_ = 0;
  directory directories_[BATCH_DIRECTORIES];
  std::size_t dir_count_ = 0;
  std::size_t max_directories_ = 0;
};

/// Whether a file in `dir` may wait in a batch: its directory can be flushed
/// with its whole file system, which makes all of it durable at once.
bool can_wait(file_system& fs, const run_directory& dir, const run_directory& backup_dir, file_status& dir_status,
              file_status& backup_dir_status);

#endif  // MIMEFIX_STORE_REPAIR_BATCH_H_
