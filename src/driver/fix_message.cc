#include "driver/fix_message.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "platform/interrupt.h"

bool make_backup_name(const char* path, char (&backup)[BACKUP_PATH_SIZE]) {
  static const char SUFFIX[] = ".bak";
  constexpr std::size_t LIMIT = BACKUP_PATH_SIZE - 1;
  const char* dot = std::strrchr(path, '.');
  const std::size_t stem = dot == nullptr ? std::strlen(path) : static_cast<std::size_t>(dot - path);
  const std::size_t kept = std::min(stem, LIMIT);
  const std::size_t suffix = std::min(sizeof SUFFIX - 1, LIMIT - kept);
  std::memcpy(backup, path, kept);
  std::memcpy(backup + kept, SUFFIX, suffix);
  backup[kept + suffix] = '\0';
  return stem + sizeof SUFFIX - 1 <= LIMIT;
}

bool is_delimiter_line(const char* line, const char* boundary, std::size_t boundary_length) {
  return line[0] == '-' && line[1] == '-' && std::strlen(line) == boundary_length + 3 &&
         std::memcmp(line + 2, boundary, boundary_length) == 0;
}

void rewrite_body(line_reader& input, line_writer& output, const header_info& top) {
  char line[LINE_BUFFER_SIZE];
  header_info part;
  const block_kind kind = part_kind(top);
  const std::size_t boundary_length = std::strlen(top.boundary);
  // Only a line that begins with "--" can be a delimiter line; all others
  // go through in bulk.
  const std::string_view stop = boundary_length == 0 ? "" : "--";
  bool line_start = true;
  for (;;) {
    line_start = input.copy_pieces(output, stop, line_start);
    std::size_t length = input.read_line(line);
    if (length == 0) return;
    output.write_bytes(line, length);
    const bool delimiter = line_start && boundary_length != 0 && is_delimiter_line(line, top.boundary, boundary_length);
    line_start = !continues_line(line, length);
    if (!delimiter) continue;
    // The part begins after the whole delimiter line.
    while (!line_start && (length = input.read_line(line)) != 0) {
      output.write_bytes(line, length);
      line_start = !continues_line(line, length);
    }
    const std::int64_t block = input.tell();
    scan_header_block(input, part);
    input.seek(block);
    write_header_block(input, output, part, kind);
    line_start = true;
  }
}

int repair_message(line_reader& input, line_writer& output) {
  header_info top;
  scan_header_block(input, top);
  input.rewind();
  write_header_block(input, output, top, block_kind::top_level);
  rewrite_body(input, output, top);
  return input.error() != 0 ? input.error() : output.error();
}

void report_error(std::FILE* errors, const char* name, int error) {
  std::fprintf(errors, "%.94s: %s\n", name, describe_error(error));
}

namespace {

// The directory a run works in, opened once; closed with the run unless
// it is borrowed from another.
struct run_directory {
  explicit run_directory(file_system& fs) : fs_(fs) {}
  ~run_directory() {
    if (owned_ && fd >= 0) fs_.close(fd);
  }
  run_directory(const run_directory&) = delete;
  run_directory& operator=(const run_directory&) = delete;

  int open(const char* path) {
    owned_ = true;
    return fs_.open_directory(path, fd, readable);
  }
  void borrow(const run_directory& other) {
    fd = other.fd;
    readable = other.readable;
  }
  /// Hands the descriptor over to whoever keeps it open from now on.
  int release() {
    owned_ = false;
    return fd;
  }

  int fd = -1;
  bool readable = false;

 private:
  file_system& fs_;
  bool owned_ = false;
};

// Splits `path` into its directory, "." when it has none, and the name in
// it. A path that ends in "/" names the directory itself.
int split_path(const char* path, char (&dir)[PATH_SIZE], const char*& name) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::snprintf(dir, sizeof dir, ".");
    name = path;
  } else {
    const int length = slash == path ? 1 : static_cast<int>(slash - path);
    if (std::snprintf(dir, sizeof dir, "%.*s", length, path) >= static_cast<int>(sizeof dir)) return ENAMETOOLONG;
    name = slash[1] == '\0' ? "." : slash + 1;
  }
  return 0;
}

// Refuses what cannot be repaired in place: anything but a regular file.
int check_message_file(file_system& fs, int dir, const char* name, file_status& status) {
  const int error = fs.stat(dir, name, status);
  if (error != 0) return error;
  if (status.kind == file_status::DIRECTORY) return EISDIR;
  if (status.kind != file_status::REGULAR) return ERROR_NOT_REGULAR_FILE;
  return 0;
}

// Opens the backup and describes the file actually opened, which must be the
// regular file that was moved there: anything else put at its name in the
// meantime is refused before a byte is read from it.
int open_backup(file_system& fs, line_reader& input, int dir, const char* backup, const file_status& moved,
                file_status& original) {
  int error = input.open(backup, dir);
  if (error == 0) error = fs.status_of(input.descriptor(), original);
  if (error == 0 && original.kind != file_status::REGULAR) error = ERROR_NOT_REGULAR_FILE;
  if (error == 0 && !original.same_file(moved)) error = ERROR_FILE_REPLACED;
  return error;
}

// Flushes the names in `dir`. A directory we may write but not read cannot
// be flushed by itself: then the whole file system is, through `fallback`,
// a file on it.
int sync_directory(file_system& fs, const run_directory& dir, int fallback) {
  if (!dir.readable) return fs.sync_file_system(fallback);
  const int error = fs.sync(dir.fd);
  // Some file systems cannot flush a directory at all; their names are as
  // stable as they get.
  if (error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS) return 0;
  return error;
}

// Where a run stands: the message's name and its backup's, each in the
// directory the run resolved for it.
struct run_names {
  const char* path;
  const char* backup;
  int dir;
  const char* name;
  int backup_dir;
  const char* backup_name;
};

// Moves `backup_name` in `backup_dir` back to `name` in `dir` when it still
// is `original`: a file put at the backup name since is not the message and
// stays where it is. Returns 0 or the error for the backup path.
int restore(file_system& fs, int backup_dir, const char* backup_name, int dir, const char* name,
            const file_status& original) {
  file_status there;
  int error = fs.stat(backup_dir, backup_name, there);
  if (error == 0 && !there.same_file(original)) error = ERROR_FILE_REPLACED;
  if (error == 0) error = move_without_replacing(fs, backup_dir, backup_name, dir, name);
  return error;
}

// Removes `name` in `dir` when it is still the new file `repaired`, so
// that nothing put there since is lost.
void remove_new_file(file_system& fs, int dir, const char* name, const file_status& repaired) {
  file_status there;
  if (fs.stat(dir, name, there) == 0 && there.same_file(repaired)) fs.remove(dir, name);
}

// Moves the backup, still `original`, back under the message's name; the
// error line for the backup path if that fails.
void move_back(file_system& fs, const run_names& run, const file_status& original, std::FILE* errors) {
  if (const int error = restore(fs, run.backup_dir, run.backup_name, run.dir, run.name, original)) {
    report_error(errors, run.backup, error);
  }
}

// Undoes a run that failed or was interrupted after creating the new file:
// the partial file goes, the original comes back under its own name. The
// error lines come after, so that a standard error nobody reads cannot stop
// the undo; an interrupt has none of its own.
int put_back(file_system& fs, const run_names& run, const file_status& original, const file_status& repaired,
             int error, std::FILE* errors) {
  remove_new_file(fs, run.dir, run.name, repaired);
  const int restore_error = restore(fs, run.backup_dir, run.backup_name, run.dir, run.name, original);
  const bool interrupted = interrupt_signal() != 0;
  // A failure that came before the signal is still reported.
  if (!interrupted || (error != 0 && error != EINTR)) report_error(errors, run.path, error);
  if (restore_error != 0) report_error(errors, run.backup, restore_error);
  return interrupted ? STATUS_INTERRUPTED : STATUS_NOT_WRITTEN;
}

// Ends a run that could not open its backup (status 2): the message goes
// back under its own name when what lies at the backup name is still the
// file that was moved, and stays where it is otherwise.
int not_opened(file_system& fs, const run_names& run, const file_status& moved, int error, std::FILE* errors) {
  file_status there;
  const bool ours = fs.stat(run.backup_dir, run.backup_name, there) == 0 && there.same_file(moved);
  if (interrupt_signal() != 0) {
    if (ours) move_back(fs, run, moved, errors);
    return STATUS_INTERRUPTED;
  }
  report_error(errors, run.backup, error);
  if (ours) move_back(fs, run, moved, errors);
  return STATUS_NOT_OPENED;
}

}  // namespace

int copy_protection(file_system& fs, int from, int to, const file_status& original) {
  // Owner and group come first, as a change of owner clears set-id bits;
  // the mode next, as it rewrites an ACL's mask; the ACL after it. What
  // the file shows counts: a file system with one owner for every file
  // (FAT) refuses the change and shows the original's owner all the same.
  (void)fs.change_owner(to, original.owner, original.group);
  file_status now;
  int error = fs.status_of(to, now);
  if (error != 0) return error;
  if (now.owner != original.owner || now.group != original.group) return EPERM;
  if ((error = fs.change_mode(to, original.mode)) != 0) {
    // A file system without permission bits (FAT) shows every file with
    // the same mode: what the file has is what counts. Any other failure
    // is one.
    const bool no_modes = error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
    if (!no_modes || fs.status_of(to, now) != 0 || (now.mode & ~original.mode) != 0) return error;
  }
  if ((error = fs.copy_access_control(from, to)) != 0) return error;
  // Other attributes are kept where the system allows, as owner and group.
  return fs.copy_attributes(from, to);
}

int copy_times(file_system& fs, int to, const file_status& original) {
  const int error = fs.set_times(to, original.accessed, original.modified);
  // A file system that keeps no such times, or will not set them, has the
  // message all the same.
  if (error == EPERM || error == EACCES || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL) return 0;
  return error;
}

namespace {

// The status of two outcomes taken together: an interrupt ends the run
// whatever else happened.
int worse(int a, int b) {
  if (a == STATUS_INTERRUPTED || b == STATUS_INTERRUPTED) return STATUS_INTERRUPTED;
  return std::max(a, b);
}

// Bounds of a batch: the backups a kill can leave stay few, an interrupt
// has little to undo, and the descriptors kept open stay far below a limit.
constexpr std::size_t BATCH_FILES = 1000;
constexpr std::int64_t BATCH_BYTES = std::int64_t{64} << 20;
constexpr std::size_t BATCH_DIRECTORIES = 16;
// Descriptors a repair needs besides those a batch keeps: the standard
// three, its directories, one more while a path is walked, the backup and
// the new file.
constexpr std::uint64_t DESCRIPTORS_OF_A_REPAIR = 8;

// The repairs of a run over many files that are complete but not yet
// confirmed: their backups go only after one flush of each file system
// holding them has made every new file and name durable.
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

// Whether a file in `dir` may wait in a batch: its directory can be flushed
// with its whole file system, which makes all of it durable at once.
bool can_wait(file_system& fs, const run_directory& dir, const run_directory& backup_dir, file_status& dir_status,
              file_status& backup_dir_status) {
  bool whole = false;
  return dir.readable && backup_dir.readable && fs.flushes_as_one(dir.fd, whole) == 0 && whole &&
         fs.status_of(dir.fd, dir_status) == 0 && fs.status_of(backup_dir.fd, backup_dir_status) == 0;
}

// The repair of one file; with `batch`, one that can wait leaves its
// confirmation to the batch.
int repair_file(const char* path, file_system& fs, std::FILE* errors, repair_batch* batch) {
  char backup[BACKUP_PATH_SIZE];
  char dir_path[PATH_SIZE];
  char backup_dir_path[PATH_SIZE];
  const char* name = nullptr;
  const char* backup_name = nullptr;
  run_directory dir(fs);
  run_directory backup_dir(fs);
  int error = make_backup_name(path, backup) ? 0 : ENAMETOOLONG;
  if (error == 0) error = split_path(path, dir_path, name);
  if (error == 0) error = split_path(backup, backup_dir_path, backup_name);
  if (error == 0) error = dir.open(dir_path);
  if (error == 0 && std::strcmp(dir_path, backup_dir_path) == 0) {
    backup_dir.borrow(dir);
  } else if (error == 0) {
    error = backup_dir.open(backup_dir_path);
  }
  file_status dir_status;
  file_status backup_dir_status;
  bool waits = false;
  int batch_status = STATUS_OK;
  if (error == 0 && batch != nullptr) {
    waits = can_wait(fs, dir, backup_dir, dir_status, backup_dir_status);
    // A backup name taken by a repair of the batch (two files with one
    // stem, one file named twice) is free once the batch is confirmed.
    if ((waits || fs.status_of(backup_dir.fd, backup_dir_status) == 0) &&
        batch->holds_backup(backup_dir_status, backup_name)) {
      batch_status = batch->confirm();
    }
    if (batch_status == STATUS_INTERRUPTED) return STATUS_INTERRUPTED;
  }
  // The buffers are allocated before the rename, so that a run short of
  // memory changes nothing.
  line_reader input(fs);
  line_writer output(fs);
  if (error == 0 && (!input.has_buffer() || !output.has_buffer())) error = ENOMEM;
  // Looked at last before the rename, so that the file moved is, as nearly
  // as can be, the one looked at.
  file_status moved;
  if (error == 0) error = check_message_file(fs, dir.fd, name, moved);
  // An empty file holds no header block, and nothing to lose: it stays as
  // it is, so that an empty backup beside its message is only ever the
  // claim on the name that a stopped run left (move_without_replacing).
  if (error == 0 && moved.size == 0) return interrupt_signal() != 0 ? STATUS_INTERRUPTED : batch_status;
  if (interrupt_signal() != 0) return STATUS_INTERRUPTED;
  if (error == 0) error = move_without_replacing(fs, dir.fd, name, backup_dir.fd, backup_name);
  if (error != 0) {
    if (interrupt_signal() != 0) return STATUS_INTERRUPTED;
    report_error(errors, backup, error);
    report_error(errors, path, error);
    return worse(STATUS_NOT_MOVED, batch_status);
  }
  const run_names run{path, backup, dir.fd, name, backup_dir.fd, backup_name};

  file_status original;
  if ((error = open_backup(fs, input, backup_dir.fd, backup_name, moved, original)) != 0) {
    input.close();
    return worse(not_opened(fs, run, moved, error, errors), batch_status);
  }
  if (interrupt_signal() != 0) {
    input.close();
    move_back(fs, run, original, errors);
    return STATUS_INTERRUPTED;
  }
  file_status repaired;
  if ((error = output.create(name, dir.fd)) == 0) error = fs.status_of(output.descriptor(), repaired);
  if (error != 0) {
    input.close();
    if (output.descriptor() >= 0) {
      output.close();
      fs.remove(dir.fd, name);
    }
    report_error(errors, path, error);
    move_back(fs, run, original, errors);
    return worse(STATUS_NOT_CREATED, batch_status);
  }

  // The new file stays owner-only until its last byte is written, and its
  // name must be as stable as its bytes before the only other copy goes.
  error = repair_message(input, output);
  if (error == 0) error = output.write_buffered();
  if (error == 0) error = copy_protection(fs, input.descriptor(), output.descriptor(), original);
  if (error == 0) error = copy_times(fs, output.descriptor(), original);
  if (error == 0) error = output.finish(!waits);
  if (error == 0 && !waits) error = sync_directory(fs, dir, input.descriptor());
  input.close();
  if (error != 0 || interrupt_signal() != 0) {
    output.close();
    return worse(put_back(fs, run, original, repaired, error, errors), batch_status);
  }
  if (waits) {
    const std::int64_t bytes = output.written();
    if (!batch->has_room(bytes, 2)) batch_status = worse(batch_status, batch->confirm());
    batch->add(path, backup, name, backup_name, dir, dir_status, backup_dir, backup_dir_status, original, repaired,
               bytes);
    return batch_status;
  }
  // The repair is complete and durable: a backup that stays is said, but
  // is no failure of the run.
  if (const int remove_error = fs.remove(backup_dir.fd, backup_name)) report_error(errors, backup, remove_error);
  return batch_status;
}

}  // namespace

int fix_message_file(const char* path, file_system& fs, std::FILE* errors) {
  return repair_file(path, fs, errors, nullptr);
}

int fix_message_files(int count, char** paths, file_system& fs, std::FILE* errors) {
  if (count == 1) return fix_message_file(paths[0], fs, errors);
  repair_batch batch(fs, errors);
  int worst = STATUS_OK;
  for (int i = 0; i < count; ++i) {
    const int status = repair_file(paths[i], fs, errors, batch.usable() ? &batch : nullptr);
    if (status == STATUS_INTERRUPTED) {
      (void)batch.confirm();
      return STATUS_INTERRUPTED;
    }
    worst = std::max(worst, status);
  }
  return worse(worst, batch.confirm());
}
