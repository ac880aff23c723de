/*
 * Decorates another file system: a call goes to `inner_` first, and its outcome then decides
 * whether an event joins `log_`. A table from descriptor to name, position and directory flag is
 * filled by the opens and emptied by `close`; it supplies what a bare descriptor number cannot
 * tell, such as the path and offset of a write. Calls that take a directory descriptor and a name
 * go through `path_of`, which reads the same table. Results of the inner calls are handed back
 * unchanged, except that flushes switched off by the two skip flags report success without
 * reaching `inner_`.
 */
#include "recording_file_system.h"

#include <cstdio>

// Cuts at the last slash: "/tmp/x/m.msg" gives "/tmp/x", and "m.msg" gives ".". A slash at index 0
// is kept, since cutting there would turn "/m.msg" into an empty string instead of "/".
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string describe(const fs_event& event) {
  // Indexed by the kind's numeric value, so the order must match `kind_type` exactly; a kind added
  // to the enum needs its word at the same place here.
  static const char* const NAMES[] = {
      "rename", "link", "create", "open", "open_directory", "write", "change_owner", "change_mode",
      "copy_access_control", "copy_attributes", "set_times", "sync", "sync_file_system", "close", "remove",
      "preallocate", "truncate"};
  std::string line = NAMES[event.kind];
  line += ' ';
  line += event.kind == fs_event::OPEN_DIRECTORY ? event.directory : event.path;
  if (event.of_directory) line += " (directory)";
  // The longest text, a 20-character offset and a 20-digit size with the words around them, takes
  // 52 characters, so 80 leaves room.
  char figures[80];
  switch (event.kind) {
    case fs_event::RENAME:
    case fs_event::LINK:
      line += " -> " + event.to;
      break;
    case fs_event::WRITE:
      std::snprintf(figures, sizeof figures, " at %lld, %zu bytes", static_cast<long long>(event.offset),
                    event.data.size());
      line += figures;
      break;
    case fs_event::PREALLOCATE:
    case fs_event::TRUNCATE:
      std::snprintf(figures, sizeof figures, " to %lld bytes", static_cast<long long>(event.offset));
      line += figures;
      break;
    case fs_event::CHANGE_MODE:
      // Octal with leading zeros, as chmod takes it: 0600 prints as "0600", not "384".
      std::snprintf(figures, sizeof figures, " to %04o", event.mode);
      line += figures;
      break;
    default:
      break;
  }
  return line;
}

// Callers that need an offset, data or mode fill it in afterwards through `log_.back()`, so
// nothing may be logged in between. The name is the one at opening: a later rename does not touch
// `open_`.
void recording_file_system::log_on(fs_event::kind_type kind, int fd) {
  fs_event event;
  event.kind = kind;
  event.fd = fd;
  const open_file& file = open_[fd];
  event.path = file.path;
  event.directory = file.directory ? file.path : directory_of(file.path);
  event.of_directory = file.directory;
  log_.push_back(std::move(event));
}

void recording_file_system::opened(fs_event::kind_type kind, int fd, const std::string& path,
                                   const std::string& directory) {
  // Assigning replaces whatever stood under this number, as descriptor numbers are reused after a
  // close. The position starts at 0, and for a directory the stored path is the directory itself,
  // which `path_of` relies on.
  open_[fd] = open_file{kind == fs_event::OPEN_DIRECTORY ? directory : path, 0, kind == fs_event::OPEN_DIRECTORY};
  fs_event event;
  event.kind = kind;
  event.fd = fd;
  event.path = path;
  event.directory = directory;
  log_.push_back(std::move(event));
}

int recording_file_system::opened_in(fs_event::kind_type kind, int error, int dir, const char* name, int fd) {
  if (error == 0) {
    const std::string path = path_of(dir, name);
    opened(kind, fd, path, directory_of(path));
  }
  return error;
}

std::string recording_file_system::path_of(int dir, const char* name) const {
  const auto found = open_.find(dir);
  // A `dir` that is not a directory opened through this object counts as the current one, so
  // "m.msg" becomes "./m.msg".
  const std::string directory = found != open_.end() && found->second.directory ? found->second.path : ".";
  // The root is emptied because a slash follows anyway: "/" and "m.msg" give "/m.msg", not
  // "//m.msg".
  std::string path = directory == "/" ? "" : directory;
  path += '/';
  path += name;
  return path;
}

int recording_file_system::moved(fs_event::kind_type kind, int error, int from_dir, const char* from, int to_dir,
                                 const char* to) {
  if (error == 0) {
    fs_event event;
    event.kind = kind;
    event.path = path_of(from_dir, from);
    event.to = path_of(to_dir, to);
    event.directory = directory_of(event.to);
    log_.push_back(std::move(event));
  }
  return error;
}

int recording_file_system::rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  // The inner call is an argument, so it has finished by the time `moved` runs and sees its error.
  return moved(fs_event::RENAME, inner_.rename_noreplace(from_dir, from, to_dir, to), from_dir, from, to_dir, to);
}

int recording_file_system::rename(int from_dir, const char* from, int to_dir, const char* to) {
  return moved(fs_event::RENAME, inner_.rename(from_dir, from, to_dir, to), from_dir, from, to_dir, to);
}

int recording_file_system::link(int from_dir, const char* from, int to_dir, const char* to) {
  return moved(fs_event::LINK, inner_.link(from_dir, from, to_dir, to), from_dir, from, to_dir, to);
}

int recording_file_system::open_for_reading(int dir, const char* name, int& fd) {
  // Kept as a statement of its own: `fd` is set by this call and passed by value below, and the
  // evaluation order of arguments is not fixed.
  const int error = inner_.open_for_reading(dir, name, fd);
  return opened_in(fs_event::OPEN, error, dir, name, fd);
}

int recording_file_system::open_for_update(int dir, const char* name, int& fd) {
  const int error = inner_.open_for_update(dir, name, fd);
  return opened_in(fs_event::OPEN, error, dir, name, fd);
}

int recording_file_system::create(int dir, const char* name, int& fd) {
  const int error = inner_.create(dir, name, fd);
  return opened_in(fs_event::CREATE, error, dir, name, fd);
}

int recording_file_system::create_temporary(const char* path, int& fd) {
  const int error = inner_.create_temporary(path, fd);
  // An unnamed file has no path to log, so the given path goes in as its directory.
  if (error == 0) opened(fs_event::CREATE, fd, "", path);
  return error;
}

int recording_file_system::change_owner(int fd, unsigned owner, unsigned group) {
  const int error = inner_.change_owner(fd, owner, group);
  if (error == 0) log_on(fs_event::CHANGE_OWNER, fd);
  return error;
}

int recording_file_system::change_mode(int fd, unsigned mode) {
  const int error = inner_.change_mode(fd, mode);
  if (error == 0) {
    log_on(fs_event::CHANGE_MODE, fd);
    log_.back().mode = mode;
  }
  return error;
}

int recording_file_system::copy_access_control(int from, int to) {
  const int error = inner_.copy_access_control(from, to);
  // Logged on the target, the descriptor whose file changes; the source is only read.
  if (error == 0) log_on(fs_event::COPY_ACCESS_CONTROL, to);
  return error;
}

int recording_file_system::copy_attributes(int from, int to) {
  // Attributes are copied one by one, so a refusal may follow some copies.
  const int error = inner_.copy_attributes(from, to);
  log_on(fs_event::COPY_ATTRIBUTES, to);
  return error;
}

int recording_file_system::set_times(int fd, const file_time& accessed, const file_time& modified) {
  const int error = inner_.set_times(fd, accessed, modified);
  if (error == 0) log_on(fs_event::SET_TIMES, fd);
  return error;
}

int recording_file_system::read(int fd, char* buffer, std::size_t size, std::size_t& got) {
  const int error = inner_.read(fd, buffer, size, got);
  // Not logged, as the disk stays the same, but the position must follow or a later write would be
  // logged at the wrong offset.
  if (error == 0) open_[fd].position += static_cast<std::int64_t>(got);
  return error;
}

int recording_file_system::write(int fd, const char* data, std::size_t size, std::size_t& written) {
  const int error = inner_.write(fd, data, size, written);
  // Tests the count rather than the error, so the bytes logged are those reported written: of 4096
  // asked for with 512 written, only the first 512 are kept.
  if (written > 0) {
    log_on(fs_event::WRITE, fd);
    fs_event& event = log_.back();
    // Taken before the position advances: a write of 512 bytes at 4096 logs offset 4096 and leaves
    // the position at 4608.
    event.offset = open_[fd].position;
    event.data.assign(data, written);
    open_[fd].position += static_cast<std::int64_t>(written);
  }
  return error;
}

int recording_file_system::seek(int fd, std::int64_t offset) {
  const int error = inner_.seek(fd, offset);
  if (error == 0) open_[fd].position = offset;
  return error;
}

// The length travels in `offset`. The tracked position stays put, since neither call moves the
// descriptor.
int recording_file_system::sized(fs_event::kind_type kind, int error, int fd, std::int64_t length) {
  if (error == 0) {
    log_on(kind, fd);
    log_.back().offset = length;
  }
  return error;
}

int recording_file_system::preallocate(int fd, std::int64_t length) {
  return sized(fs_event::PREALLOCATE, inner_.preallocate(fd, length), fd, length);
}

int recording_file_system::truncate(int fd, std::int64_t length) {
  return sized(fs_event::TRUNCATE, inner_.truncate(fd, length), fd, length);
}

int recording_file_system::sync(int fd) {
  const bool directory = open_[fd].directory;
  // Returns before both the inner call and the log, so the log shows no flush where none was made.
  if (directory ? skip_directory_syncs : skip_file_syncs) return 0;
  const int error = inner_.sync(fd);
  if (error == 0) log_on(fs_event::SYNC, fd);
  return error;
}

int recording_file_system::open_directory(const char* path, int& fd, bool& readable) {
  const int error = inner_.open_directory(path, fd, readable);
  if (error == 0) opened(fs_event::OPEN_DIRECTORY, fd, path, path);
  return error;
}

int recording_file_system::sync_file_system(int fd) {
  // Shares the flag of the directory flushes, as flushing the whole file system would also make
  // directory entries durable.
  if (skip_directory_syncs) return 0;
  const int error = inner_.sync_file_system(fd);
  if (error == 0) log_on(fs_event::SYNC_FILE_SYSTEM, fd);
  return error;
}

int recording_file_system::close(int fd) {
  // A failed close still releases the descriptor, as on Linux.
  const int error = inner_.close(fd);
  // Must come before the erase, as `log_on` looks the name up in `open_`; afterwards it would find
  // nothing and insert a blank entry.
  log_on(fs_event::CLOSE, fd);
  open_.erase(fd);
  return error;
}

int recording_file_system::remove(int dir, const char* name) {
  const int error = inner_.remove(dir, name);
  if (error == 0) {
    fs_event event;
    event.kind = fs_event::REMOVE;
    // Built from the table and the name alone, so it works although the file is already gone.
    event.path = path_of(dir, name);
    event.directory = directory_of(event.path);
    log_.push_back(std::move(event));
  }
  return error;
}
