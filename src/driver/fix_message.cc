#include "driver/fix_message.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "driver/interrupt.h"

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

// Refuses what cannot be repaired in place: anything but a regular file.
int check_message_file(file_system& fs, const char* path, file_status& status) {
  const int error = fs.stat(path, status);
  if (error != 0) return error;
  if (status.kind == file_status::DIRECTORY) return EISDIR;
  if (status.kind != file_status::REGULAR) return ERROR_NOT_REGULAR_FILE;
  return 0;
}

// Opens the backup and describes the file actually opened, which must be the
// regular file that was moved there: anything else put at its name in the
// meantime is refused before a byte is read from it.
int open_backup(file_system& fs, line_reader& input, const char* backup, const file_status& moved,
                file_status& original) {
  int error = input.open(backup);
  if (error == 0) error = fs.status_of(input.descriptor(), original);
  if (error == 0 && original.kind != file_status::REGULAR) error = ERROR_NOT_REGULAR_FILE;
  if (error == 0 && !original.same_file(moved)) error = ERROR_FILE_REPLACED;
  return error;
}

// Flushes the directory entries of `path`. A directory we may write but not
// read cannot be opened: then the whole file system is flushed, through
// `fallback`, a file on it.
int sync_directory_of(file_system& fs, const char* path, int fallback) {
  int dir = -1;
  if (fs.open_directory(path, dir) != 0) return fs.sync_file_system(fallback);
  int error = fs.sync(dir);
  fs.close(dir);
  // Some file systems cannot flush a directory at all; their names are as
  // stable as they get.
  if (error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS) error = 0;
  return error;
}

// Undoes a run that failed or was interrupted after creating the new file:
// the partial file goes, the original comes back under its own name. The
// error lines come after, so that a standard error nobody reads cannot stop
// the undo; an interrupt has none of its own.
int put_back(file_system& fs, const char* path, const char* backup, int error, std::FILE* errors) {
  fs.remove(path);
  const int restore_error = fs.rename_noreplace(backup, path);
  const bool interrupted = interrupt_signal() != 0;
  // A failure that came before the signal is still reported.
  if (!interrupted || (error != 0 && error != EINTR)) report_error(errors, path, error);
  if (restore_error != 0) report_error(errors, backup, restore_error);
  return interrupted ? STATUS_INTERRUPTED : STATUS_NOT_WRITTEN;
}

// Undoes an interrupted run before anything was created: the original
// comes back under its own name.
int move_back(file_system& fs, const char* path, const char* backup, std::FILE* errors) {
  if (const int error = fs.rename_noreplace(backup, path)) report_error(errors, backup, error);
  return STATUS_INTERRUPTED;
}

}  // namespace

int copy_protection(file_system& fs, int from, int to, const file_status& original) {
  // Owner and group come first, as a change of owner clears set-id bits;
  // the mode next, as it rewrites an ACL's mask; the ACL after it.
  if (fs.change_owner(to, original.owner, original.group) != 0) {
    (void)fs.change_owner(to, KEEP_ID, original.group);
  }
  file_status now;
  int error = fs.status_of(to, now);
  if (error != 0) return error;
  unsigned mode = original.mode;
  const bool other_group = now.group != original.group;
  if (now.owner != original.owner) mode &= ~unsigned{S_ISUID};
  if (other_group) {
    // Another group may have no more than everyone else had.
    mode &= ~unsigned{S_ISGID};
    mode &= ~(070u & ~((mode & 07u) << 3));
  }
  if ((error = fs.change_mode(to, mode)) != 0) {
    // A file system without permission bits (FAT) shows every file with
    // the same mode: what the file has is what counts. Any other failure
    // is one.
    const bool no_modes = error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
    if (!no_modes || fs.status_of(to, now) != 0 || (now.mode & ~mode) != 0) return error;
  }
  if ((error = fs.copy_access_control(from, to, other_group ? now.group : KEEP_ID)) != 0) return error;
  // Other attributes are kept where the system allows, as owner and group.
  (void)fs.copy_attributes(from, to);
  return 0;
}

int fix_message_file(const char* path, file_system& fs, std::FILE* errors) {
  char backup[BACKUP_PATH_SIZE];
  file_status moved;
  int error = make_backup_name(path, backup) ? check_message_file(fs, path, moved) : ENAMETOOLONG;
  // The buffers are allocated before the rename, so that a run short of
  // memory changes nothing.
  line_reader input(fs);
  line_writer output(fs);
  if (error == 0 && (!input.has_buffer() || !output.has_buffer())) error = ENOMEM;
  if (interrupt_signal() != 0) return STATUS_INTERRUPTED;
  if (error == 0) error = fs.rename_noreplace(path, backup);
  if (error != 0) {
    if (interrupt_signal() != 0) return STATUS_INTERRUPTED;
    report_error(errors, backup, error);
    report_error(errors, path, error);
    return STATUS_NOT_MOVED;
  }

  file_status original;
  if ((error = open_backup(fs, input, backup, moved, original)) != 0) {
    input.close();
    if (interrupt_signal() != 0) return move_back(fs, path, backup, errors);
    report_error(errors, backup, error);
    return STATUS_NOT_OPENED;
  }
  if (interrupt_signal() != 0) return move_back(fs, path, backup, errors);
  if ((error = output.create(path)) != 0) {
    report_error(errors, path, error);
    return STATUS_NOT_CREATED;
  }

  // The new file stays owner-only until its last byte is written, and its
  // name must be as stable as its bytes before the only other copy goes.
  error = repair_message(input, output);
  if (error == 0) error = output.write_buffered();
  if (error == 0) error = copy_protection(fs, input.descriptor(), output.descriptor(), original);
  if (error == 0) error = output.finish(true);
  if (error == 0) error = sync_directory_of(fs, path, input.descriptor());
  input.close();
  if (error != 0 || interrupt_signal() != 0) {
    output.close();
    return put_back(fs, path, backup, error, errors);
  }
  // The repair is complete and durable: a backup that stays is said, but
  // is no failure of the run.
  if (const int remove_error = fs.remove(backup)) report_error(errors, backup, remove_error);
  return STATUS_OK;
}
