// Layer 4, store: repairs of a run over many files, confirmed by one flush.
#ifndef MIMEFIX_STORE_REPAIR_BATCH_H_
#define MIMEFIX_STORE_REPAIR_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "io/heap.h"
#include "platform/file_system.h"
#include "store/backup_name.h"
#include "store/maildir_name.h"
#include "store/put_back.h"
#include "store/run_directory.h"

// Bounds of a batch: the backups a kill can leave stay few, an interrupt
// has little to undo, and the descriptors kept open stay far below a limit.
constexpr std::size_t BATCH_FILES = 1000;
constexpr std::int64_t BATCH_BYTES = std::int64_t{64} << 20;
constexpr std::size_t BATCH_DIRECTORIES = 16;
// Descriptors a repair needs besides those a batch keeps: the standard
// three, its directory, one more while its path is walked, the backup and
// the new file.
constexpr std::uint64_t DESCRIPTORS_OF_A_REPAIR = 7;

/// A repair that is complete but not yet confirmed, as a batch takes it.
struct waiting_repair {
  const char* path;         ///< the argument, which lives as long as the run
  const char* name;         ///< within `path`
  run_directory& dir;       ///< handed over to the batch unless it has it
  const file_status& dir_status;
  const file_status& original;
  const file_status& repaired;
  std::int64_t bytes;       ///< written to the new file
  std::int64_t wide;        ///< its size with CR LF line ends, when renamed for its sizes; else -1
};

/// The repairs of a run over many files that are complete but not yet
/// confirmed: their backups go only after one flush of each file system
/// holding them has made every new file and name durable.
struct repair_batch {
  repair_batch(file_system& fs, std::FILE* errors);
  ~repair_batch() { close_directories(); }
  repair_batch(const repair_batch&) = delete;
  repair_batch& operator=(const repair_batch&) = delete;

  /// Whether the batch has its memory, descriptors to spare for a file's
  /// directory, and a kernel whose flush of a file system reports the
  /// errors of writing it back; without, each file is confirmed on its own.
  bool usable() const { return usable_; }
  /// Whether no repair waits in the batch.
  bool empty() const { return count_ == 0; }

  /// Whether a repair waiting in the batch has its backup at `backup_name`
  /// in the directory `dir`.
  bool holds_backup(const file_status& dir, const char* backup_name) const;

  /// Whether a repair waiting in the batch has `file` for its original,
  /// under another name (a hard link) or the same one.
  bool holds_original(const file_status& file) const;

  /// Takes a complete repair, confirming the batch first when it is full;
  /// returns the status of that confirmation.
  int add(const waiting_repair& repair);

  /// Makes every repair of the batch durable, then removes their backups
  /// (see `remove_backup`); where the flush fails or the run is
  /// interrupted, puts every original back instead. The error lines come
  /// after every file is where it goes. Returns the worst status.
  int confirm();

 private:
  struct directory {
    int fd;
    std::uint64_t device;
    std::uint64_t inode;
  };
  // What a batch keeps of a file: what the removal of a backup compares
  // (of the new file, which only a put-back removes, device and inode).
  struct kept_file {
    std::uint64_t device;
    std::uint64_t inode;
    std::int64_t size;
    file_time modified;
    file_time changed;
  };
  // Plain values only, for memory of its own that may be refused.
  struct entry {
    const char* path;
    std::uint32_t name_at;  // where the name begins in `path`, and in its backup path
    std::uint16_t dir;      // in `directories_`
    kept_file original;
    std::uint64_t repaired_device;
    std::uint64_t repaired_inode;
    std::int64_t size;  // of the new file, and
    std::int64_t wide;  // with CR LF line ends, where it was renamed for them; else -1
    run_errors said;
  };
  static kept_file kept(const file_status& status);
  static file_status status_of(const kept_file& file);
  static file_status repaired_of(const entry& e);

  // The index of the directory with this identity, or `dir_count_`.
  std::size_t find(const file_status& dir) const;
  std::uint16_t keep(run_directory& dir, const file_status& status);
  // Flushes each file system of the batch once.
  int flush_file_systems();
  // After the flush: every backup removed (see `remove_backup`); the worst status.
  int remove_backups();
  // After a failed flush (`error`) or an interrupt: every original back.
  int put_back_all(int error);
  // The names of `e`, made again: its backup path into `backup`, the
  // name it was renamed to for its sizes into `renamed`.
  run_names names_of(const entry& e, char (&backup)[BACKUP_PATH_SIZE], char (&renamed)[NAME_SIZE]) const;
  void close_directories();

  file_system& fs_;
  std::FILE* errors_;
  heap_array<entry> entries_;
  std::size_t count_ = 0;
  std::int64_t bytes_ = 0;
  directory directories_[BATCH_DIRECTORIES];
  std::size_t dir_count_ = 0;
  std::size_t max_directories_ = 0;
  bool usable_ = false;
};

/// Whether a file in `dir` may wait in a batch: its directory can be flushed
/// with its whole file system, which makes all of it durable at once.
/// Describes the directory in `dir_status`.
bool can_wait(file_system& fs, const run_directory& dir, file_status& dir_status);

#endif  // MIMEFIX_STORE_REPAIR_BATCH_H_
