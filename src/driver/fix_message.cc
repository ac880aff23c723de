#include "driver/fix_message.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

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
  const std::size_t boundary_length = std::strlen(top.boundary);
  // Only a piece that begins with "--" can be a delimiter line; all others
  // go through in bulk.
  const std::string_view stop = boundary_length == 0 ? "" : "--";
  for (;;) {
    input.copy_pieces(output, stop);
    const std::size_t length = input.read_line(line);
    if (length == 0) return;
    output.write_bytes(line, length);
    if (boundary_length != 0 && is_delimiter_line(line, top.boundary, boundary_length)) {
      const std::int64_t block = input.tell();
      scan_header_block(input, part);
      input.seek(block);
      write_header_block(input, output, part, false);
    }
  }
}

int repair_message(line_reader& input, line_writer& output) {
  header_info top;
  scan_header_block(input, top);
  input.rewind();
  write_header_block(input, output, top, true);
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

// Undoes a run that failed after creating the new file: the partial file
// goes, the original comes back under its own name.
int put_back(file_system& fs, const char* path, const char* backup, int error, std::FILE* errors) {
  report_error(errors, path, error);
  fs.remove(path);
  const int restore_error = fs.rename_noreplace(backup, path);
  if (restore_error != 0) report_error(errors, backup, restore_error);
  return STATUS_NOT_WRITTEN;
}

}  // namespace

int fix_message_file(const char* path, file_system& fs, std::FILE* errors) {
  char backup[BACKUP_PATH_SIZE];
  file_status original;
  int error = make_backup_name(path, backup) ? check_message_file(fs, path, original) : ENAMETOOLONG;
  if (error == 0) error = fs.rename_noreplace(path, backup);
  if (error != 0) {
    report_error(errors, backup, error);
    report_error(errors, path, error);
    return STATUS_NOT_MOVED;
  }

  line_reader input(fs);
  if ((error = input.open(backup)) != 0) {
    report_error(errors, backup, error);
    return STATUS_NOT_OPENED;
  }
  line_writer output(fs);
  if ((error = output.create(path)) != 0) {
    report_error(errors, path, error);
    return STATUS_NOT_CREATED;
  }

  error = fs.copy_permissions(output.descriptor(), original);
  if (error == 0) error = repair_message(input, output);
  if (error == 0) error = output.finish(true);
  input.close();
  if (error != 0) {
    output.close();
    return put_back(fs, path, backup, error, errors);
  }
  // The new file's name must be as stable as its bytes before the only
  // other copy of the message goes.
  fs.sync_directory(path);
  fs.remove(backup);
  return STATUS_OK;
}
