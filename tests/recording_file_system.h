// A file system that logs what a run asks of the disk, for the exploration
// of the states a crash could leave (crash_states.h).
#ifndef MIMEFIX_TESTS_RECORDING_FILE_SYSTEM_H_
#define MIMEFIX_TESTS_RECORDING_FILE_SYSTEM_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "forwarding_file_system.h"

/// One call that went through and changes the disk, or opens a descriptor
/// that later calls name.
struct fs_event {
  enum kind_type {
    RENAME, LINK, CREATE, OPEN, OPEN_DIRECTORY, WRITE, CHANGE_OWNER, CHANGE_MODE, COPY_ACCESS_CONTROL,
    COPY_ATTRIBUTES, SET_TIMES, SYNC, SYNC_FILE_SYSTEM, CLOSE, REMOVE, PREALLOCATE, TRUNCATE
  };
  kind_type kind = SYNC;
  /// The descriptor opened or used; for the copies, the one copied to.
  int fd = -1;
  /// The name renamed or linked (from), created, opened, removed, or that
  /// the descriptor was opened under, with its directory's path in front;
  /// empty for an unnamed file.
  std::string path;
  /// The new name of a rename or a link.
  std::string to;
  /// The directory that holds `path` (and `to`); for OPEN_DIRECTORY the one opened.
  std::string directory;
  /// Whether the descriptor of a SYNC or CLOSE came from `open_directory`.
  bool of_directory = false;
  std::int64_t offset = 0;  ///< where a write went; the length preallocated or truncated to
  std::string data;         ///< the bytes a write wrote
  unsigned mode = 0;        ///< the bits of CHANGE_MODE
};

/// One line for a failure report, such as "write /tmp/x/m.msg at 4096, 512 bytes".
std::string describe(const fs_event& event);

/// The directory part of `path`, "." when it has none.
std::string directory_of(const std::string& path);

/// Passes every call on to `inner` and logs, in order, each one that went
/// through and changes the disk: renames, creations, writes (with where the
/// descriptor stood), preallocations and truncations, owner, mode, ACL and
/// attribute changes, flushes of
/// files, of directories and of the file system, closes and removals, and
/// the opens that name descriptors.
struct recording_file_system : forwarding_file_system {
  explicit recording_file_system(file_system& inner) : forwarding_file_system(inner) {}

  /// Broken orders, for showing that the exploration catches them: the
  /// flushes of files, or of directories and the whole file system, report
  /// success without being made (and without being logged).
  bool skip_file_syncs = false;
  bool skip_directory_syncs = false;

  const std::vector<fs_event>& log() const { return log_; }

  int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) override;
  int rename(int from_dir, const char* from, int to_dir, const char* to) override;
  int link(int from_dir, const char* from, int to_dir, const char* to) override;
  int open_for_reading(int dir, const char* name, int& fd) override;
  int open_for_update(int dir, const char* name, int& fd) override;
  int create(int dir, const char* name, int& fd) override;
  int create_temporary(const char* path, int& fd) override;
  int change_owner(int fd, unsigned owner, unsigned group) override;
  int change_mode(int fd, unsigned mode) override;
  int copy_access_control(int from, int to) override;
  int copy_attributes(int from, int to) override;
  int set_times(int fd, const file_time& accessed, const file_time& modified) override;
  int read(int fd, char* buffer, std::size_t size, std::size_t& got) override;
  int write(int fd, const char* data, std::size_t size, std::size_t& written) override;
  int seek(int fd, std::int64_t offset) override;
  int preallocate(int fd, std::int64_t length) override;
  int truncate(int fd, std::int64_t length) override;
  int sync(int fd) override;
  int open_directory(const char* path, int& fd, bool& readable) override;
  int sync_file_system(int fd) override;
  int close(int fd) override;
  int remove(int dir, const char* name) override;

 private:
  struct open_file {
    std::string path;
    std::int64_t position = 0;
    bool directory = false;
  };
  // Logs a call on descriptor `fd`, with the name it was opened under.
  void log_on(fs_event::kind_type kind, int fd);
  void opened(fs_event::kind_type kind, int fd, const std::string& path, const std::string& directory);
  // Logs the open of `name` in `dir` as `fd` where it went through
  // (`error` 0); returns `error`.
  int opened_in(fs_event::kind_type kind, int error, int dir, const char* name, int fd);
  // The path of `name` in the directory `dir`, as the log names it.
  std::string path_of(int dir, const char* name) const;
  // Logs a preallocation or a truncation to `length` that went through.
  int sized(fs_event::kind_type kind, int error, int fd, std::int64_t length);
  // Logs a rename or a link that went through.
  int moved(fs_event::kind_type kind, int error, int from_dir, const char* from, int to_dir, const char* to);

  std::vector<fs_event> log_;
  std::map<int, open_file> open_;
};

#endif  // MIMEFIX_TESTS_RECORDING_FILE_SYSTEM_H_
