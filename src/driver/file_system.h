// The platform layer: every call mimefix makes to the operating system.
// It sits at the bottom of the program, below the line streams, although it
// shares src/driver/ with the command driver at the top.
#ifndef MIMEFIX_DRIVER_FILE_SYSTEM_H_
#define MIMEFIX_DRIVER_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>

/// Error number of our own for a path that exists but is neither a regular
/// file nor a directory (a symbolic link, FIFO, device or socket).
constexpr int ERROR_NOT_REGULAR_FILE = -1;
/// Error number of our own for a file that is not the one looked at before:
/// something else was put in its place.
constexpr int ERROR_FILE_REPLACED = -2;
/// Error number of our own for a filter whose output is its own input.
constexpr int ERROR_SAME_FILE = -3;

/// What `file_system::stat` learns about a path (or `status_of` about an
/// open file), without following links.
struct file_status {
  enum kind_type { REGULAR, DIRECTORY, OTHER };
  kind_type kind = OTHER;
  unsigned mode = 0;  ///< permission bits, including set-id and sticky bits
  unsigned owner = 0;
  unsigned group = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  /// Whether both describe the same file (device and inode).
  bool same_file(const file_status& other) const { return device == other.device && inode == other.inode; }
};

/// Owner or group left as it is by `file_system::change_owner`.
constexpr unsigned KEEP_ID = ~0u;

/// The operating system as mimefix sees it. Every call returns 0 on success
/// or the error number (errno) of its failure, captured right after the call.
/// Reads, writes and flushes give up with EINTR once the run is interrupted
/// (see interrupt.h); no other call does, so that an undo always finishes.
struct file_system {
  virtual ~file_system() = default;

  /// Describes `path` itself; a symbolic link is reported as OTHER.
  virtual int stat(const char* path, file_status& status) = 0;
  /// Describes the open file `fd`.
  virtual int status_of(int fd, file_status& status) = 0;
  /// Renames `from` to `to`; never replaces anything: fails with EEXIST,
  /// touching neither name, when `to` exists.
  virtual int rename_noreplace(const char* from, const char* to) = 0;
  /// Opens `path` for reading; never follows a symbolic link and never waits
  /// (a FIFO opens at once). The caller checks what it opened.
  virtual int open_for_reading(const char* path, int& fd) = 0;
  /// Creates a new file readable and writable by its owner only; never
  /// opens, empties or follows anything that already exists at `path`.
  virtual int create(const char* path, int& fd) = 0;
  /// Creates an unnamed file, removed when closed, in the directory `dir`.
  virtual int create_temporary(const char* dir, int& fd) = 0;
  /// Gives the open file `fd` the owner and group given (KEEP_ID: unchanged).
  virtual int change_owner(int fd, unsigned owner, unsigned group) = 0;
  /// Gives the open file `fd` the permission bits `mode`.
  virtual int change_mode(int fd, unsigned mode) = 0;
  /// Gives `to` the access ACL of `from`, replacing any ACL `to` took from
  /// its directory. With `new_group` (not KEEP_ID), `to`'s group when it is
  /// not `from`'s, the owning group's entry keeps no more than that group
  /// had: its own entry's permissions, or without one, the other users'. A
  /// file system without ACLs has nothing to copy.
  virtual int copy_access_control(int from, int to, unsigned new_group) = 0;
  /// Copies the extended attributes of `from` that are not ACLs to `to`,
  /// each where the system allows: one refused (EPERM, ENOTSUP) is left out
  /// and the copying goes on. Returns the first other error, or 0.
  virtual int copy_attributes(int from, int to) = 0;
  /// Reads at most `size` bytes; `got` is 0 only at end of input. May read
  /// fewer bytes than asked; an interrupted call is retried, and a descriptor
  /// that would block is waited for.
  virtual int read(int fd, char* buffer, std::size_t size, std::size_t& got) = 0;
  /// Writes at most `size` bytes; `written` may be fewer than asked. Waits
  /// like `read`.
  virtual int write(int fd, const char* data, std::size_t size, std::size_t& written) = 0;
  /// Sets the file position of `fd` to `offset` bytes from the start.
  virtual int seek(int fd, std::int64_t offset) = 0;
  /// Finds the file position of `fd`; fails (ESPIPE) on a pipe or terminal.
  virtual int position(int fd, std::int64_t& offset) = 0;
  /// Flushes the file's data and metadata to stable storage.
  virtual int sync(int fd) = 0;
  /// Starts writing `length` bytes from `offset` of the file back to disk,
  /// without waiting; a hint that guarantees nothing (`sync` does).
  virtual void start_writeback(int fd, std::int64_t offset, std::int64_t length) = 0;
  /// Opens the directory that holds `path`, for `sync`.
  virtual int open_directory(const char* path, int& fd) = 0;
  /// Flushes the whole file system that holds `fd` to stable storage.
  virtual int sync_file_system(int fd) = 0;
  virtual int close(int fd) = 0;
  /// Removes the name `path`.
  virtual int remove(const char* path) = 0;
  /// Tells whether `fd` is a terminal.
  virtual bool is_terminal(int fd) = 0;
  /// Makes sure that descriptor `fd` is open, opening /dev/null on it when
  /// it was closed; `was_closed` tells which.
  virtual int ensure_open(int fd, bool& was_closed) = 0;
};

/// The real thing, on POSIX.
struct posix_file_system : file_system {
  int stat(const char* path, file_status& status) override;
  int status_of(int fd, file_status& status) override;
  int rename_noreplace(const char* from, const char* to) override;
  int open_for_reading(const char* path, int& fd) override;
  int create(const char* path, int& fd) override;
  int create_temporary(const char* dir, int& fd) override;
  int change_owner(int fd, unsigned owner, unsigned group) override;
  int change_mode(int fd, unsigned mode) override;
  int copy_access_control(int from, int to, unsigned new_group) override;
  int copy_attributes(int from, int to) override;
  int read(int fd, char* buffer, std::size_t size, std::size_t& got) override;
  int write(int fd, const char* data, std::size_t size, std::size_t& written) override;
  int seek(int fd, std::int64_t offset) override;
  int position(int fd, std::int64_t& offset) override;
  int sync(int fd) override;
  void start_writeback(int fd, std::int64_t offset, std::int64_t length) override;
  int open_directory(const char* path, int& fd) override;
  int sync_file_system(int fd) override;
  int close(int fd) override;
  int remove(const char* path) override;
  bool is_terminal(int fd) override;
  int ensure_open(int fd, bool& was_closed) override;
};

/// Writes all `length` bytes to `fd`, however many calls that takes. A call
/// that writes nothing and reports nothing is EIO, never a loop without end.
int write_all(file_system& fs, int fd, const char* data, std::size_t length);

/// The system's description of `error` (strerror), or of our own error numbers.
const char* describe_error(int error);

#endif  // MIMEFIX_DRIVER_FILE_SYSTEM_H_
