// Layer 1, platform: every call mimefix makes to the operating system, as
// one interface that tests can make fail call by call.
#ifndef MIMEFIX_PLATFORM_FILE_SYSTEM_H_
#define MIMEFIX_PLATFORM_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>

#include <fcntl.h>

#include "platform/error_text.h"

/// A time of a file, to the nanosecond.
struct file_time {
  std::int64_t seconds;
  long nanoseconds;
};

/// What `file_system::stat` learns about a name (or `status_of` about an
/// open file), without following links.
struct file_status {
  enum kind_type { REGULAR, DIRECTORY, OTHER };
  kind_type kind = OTHER;
  unsigned mode = 0;  ///< permission bits, including set-id and sticky bits
  unsigned owner = 0;
  unsigned group = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  file_time accessed{};
  file_time modified{};
  file_time changed{};  ///< of the inode: any write, rename or change of owner or mode

  /// Whether both describe the same file (device and inode).
  bool same_file(const file_status& other) const { return device == other.device && inode == other.inode; }
  /// Whether both describe the same file, untouched between the two looks:
  /// the same size, modification and change time.
  bool same_unchanged_file(const file_status& other) const {
    return same_file(other) && size == other.size && same_time(modified, other.modified) &&
           same_time(changed, other.changed);
  }

 private:
  static bool same_time(const file_time& a, const file_time& b) {
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
  }
};

/// Owner or group left as it is by `file_system::change_owner`.
constexpr unsigned KEEP_ID = ~0u;

/// The directory a process stands in, for calls that take a directory.
constexpr int CURRENT_DIRECTORY = AT_FDCWD;

/// The operating system as mimefix sees it. Every call returns 0 on success
/// or the error number (errno) of its failure, captured right after the call.
/// A call that names a file takes a directory descriptor (from
/// `open_directory`, or CURRENT_DIRECTORY) and a name in it, so that a run
/// works in the one directory it resolved, whatever is renamed meanwhile.
/// Reads, writes and flushes give up with EINTR once the run is interrupted
/// (see interrupt.h); no other call does, so that an undo always finishes.
/// The calls that can fail are listed once more in FILE_SYSTEM_CALLS below.
struct file_system {
  virtual ~file_system() = default;

  /// Describes `name` itself; a symbolic link is reported as OTHER.
  virtual int stat(int dir, const char* name, file_status& status) = 0;
  /// Describes the open file `fd`.
  virtual int status_of(int fd, file_status& status) = 0;
  /// Renames `from` to `to` with the system's no-replace rename; fails with
  /// EEXIST, touching neither name, when `to` exists, and with EINVAL or
  /// ENOSYS where the file system has no such rename.
  virtual int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) = 0;
  /// Renames `from` to `to`, replacing what is there.
  virtual int rename(int from_dir, const char* from, int to_dir, const char* to) = 0;
  /// Gives the file `from` the second name `to`; fails with EEXIST when
  /// `to` exists.
  virtual int link(int from_dir, const char* from, int to_dir, const char* to) = 0;
  /// Opens `name` for reading; never follows a symbolic link and never waits
  /// (a FIFO opens at once). The caller checks what it opened. Reads leave
  /// the access time as it was where the system allows it.
  virtual int open_for_reading(int dir, const char* name, int& fd) = 0;
  /// Opens the existing regular file `name` for reading and writing in
  /// place; never creates, follows a symbolic link or waits, as
  /// `open_for_reading`.
  virtual int open_for_update(int dir, const char* name, int& fd) = 0;
  /// Takes a write lock of the whole open file `fd` without waiting, as
  /// mail programs lock an mbox with fcntl; EAGAIN or EACCES while another
  /// process holds a lock of it. The lock belongs to this descriptor: it
  /// holds until `fd` is closed, whatever other descriptors of the file are
  /// closed meanwhile, or until `unlock_file`.
  virtual int lock_file(int fd) = 0;
  /// Gives up the lock `lock_file` took of `fd`, if any.
  virtual void unlock_file(int fd) = 0;
  /// Waits `milliseconds`, or less once the run is interrupted.
  virtual void pause(int milliseconds) = 0;
  /// The process's own id.
  virtual long process_id() = 0;
  /// The time now, as file times count it.
  virtual file_time current_time() = 0;
  /// Whether a process with the id `pid` runs on this machine.
  virtual bool process_running(long pid) = 0;
  /// Creates a new file readable and writable by its owner only; never
  /// opens, empties or follows anything that already exists at `name`.
  virtual int create(int dir, const char* name, int& fd) = 0;
  /// Creates an unnamed file, removed when closed, in the directory `path`.
  virtual int create_temporary(const char* path, int& fd) = 0;
  /// Gives the open file `fd` the owner and group given (KEEP_ID: unchanged).
  virtual int change_owner(int fd, unsigned owner, unsigned group) = 0;
  /// Gives the open file `fd` the permission bits `mode`.
  virtual int change_mode(int fd, unsigned mode) = 0;
  /// Gives `to` the access ACL of `from`, replacing any ACL `to` took from
  /// its directory. A file system without ACLs has nothing to copy.
  virtual int copy_access_control(int from, int to) = 0;
  /// Copies the extended attributes of `from` that are not ACLs to `to`,
  /// each where the system allows: one refused (EPERM, ENOTSUP) is left out
  /// and the copying goes on. Returns the first other error, or 0.
  virtual int copy_attributes(int from, int to) = 0;
  /// Gives the open file `fd` these access and modification times.
  virtual int set_times(int fd, const file_time& accessed, const file_time& modified) = 0;
  /// Reads at most `size` bytes; `got` is 0 only at end of input. May read
  /// fewer bytes than asked; an interrupted call is retried, and a descriptor
  /// that would block is waited for.
  virtual int read(int fd, char* buffer, std::size_t size, std::size_t& got) = 0;
  /// Reads at most `size` bytes from `offset` bytes after the start of the
  /// file, as `read` does, without moving the file position of `fd`.
  virtual int read_at(int fd, std::int64_t offset, char* buffer, std::size_t size, std::size_t& got) = 0;
  /// Writes at most `size` bytes; `written` may be fewer than asked. Waits
  /// like `read`.
  virtual int write(int fd, const char* data, std::size_t size, std::size_t& written) = 0;
  /// Sets the file position of `fd` to `offset` bytes from the start.
  virtual int seek(int fd, std::int64_t offset) = 0;
  /// Finds the file position of `fd`; fails (ESPIPE) on a pipe or terminal.
  virtual int position(int fd, std::int64_t& offset) = 0;
  /// Reserves disk space for the first `length` bytes of the open file
  /// `fd`, so that the file system lays them out at once; the file's length
  /// and bytes stay as they are. EOPNOTSUPP where the file system cannot.
  virtual int preallocate(int fd, std::int64_t length) = 0;
  /// Sets the length of the open file `fd` to `length` bytes, and gives
  /// back the space reserved beyond it.
  virtual int truncate(int fd, std::int64_t length) = 0;
  /// Flushes the file's data and metadata to stable storage.
  virtual int sync(int fd) = 0;
  /// Starts writing `length` bytes from `offset` of the file back to disk,
  /// without waiting; a hint that guarantees nothing (`sync` does).
  virtual void start_writeback(int fd, std::int64_t offset, std::int64_t length) = 0;
  /// Tells the kernel that `length` bytes from `offset` of the file will
  /// not be read again, so that their page cache may be freed now and its
  /// memory taken for what is written next; a hint, its bytes stay.
  virtual void drop_cached(int fd, std::int64_t offset, std::int64_t length) = 0;
  /// Opens the directory `path` for the calls that take one. A symbolic
  /// link on the way is followed only when it belongs to root or to the user
  /// running mimefix (ERROR_UNTRUSTED_LINK otherwise), as the kernel follows
  /// links in sticky directories. `readable` tells whether the directory
  /// could be opened for reading, which `sync` of it needs; one that may be
  /// searched but not read is opened for lookups only.
  virtual int open_directory(const char* path, int& fd, bool& readable) = 0;
  /// Reads the next names of the directory `fd` (opened readable by
  /// `open_directory`) into `buffer`, each ended by a zero byte, as many whole
  /// as fit, without "." and ".."; `got` is 0 only at the end of the listing.
  /// Fails with EINVAL where `size` cannot hold the next name.
  virtual int read_names(int fd, char* buffer, std::size_t size, std::size_t& got) = 0;
  /// Flushes the whole file system that holds `fd` to stable storage.
  virtual int sync_file_system(int fd) = 0;
  /// Tells whether `sync_file_system` on `fd` is known to make every file
  /// and name of its file system durable at once (ext2/3/4, xfs, btrfs;
  /// tmpfs, which has nothing to flush). Not so where it may not reach the
  /// storage (FUSE, whose daemon keeps its own), or for a kind not known.
  virtual int flushes_as_one(int fd, bool& whole) = 0;
  /// Closes `fd`; the descriptor is gone even when this fails.
  virtual int close(int fd) = 0;
  /// Removes the name `name`.
  virtual int remove(int dir, const char* name) = 0;
  /// Tells whether `fd` is a terminal.
  virtual bool is_terminal(int fd) = 0;
  /// Makes sure that descriptor `fd` is open, opening /dev/null on it when
  /// it was closed; `was_closed` tells which.
  virtual int ensure_open(int fd, bool& was_closed) = 0;
  /// How many descriptors the process may have open at once.
  virtual int descriptor_limit(std::uint64_t& limit) = 0;
  /// The release of the running kernel, such as "6.1.0-18-amd64" (uname),
  /// cut to fit `size` bytes with its zero byte.
  virtual int kernel_release(char* release, std::size_t size) = 0;
};

/// Every call of `file_system` that reports an error, once: its name, its
/// parameters and the arguments that pass them on. Test doubles and the
/// names of the calls are made from it; a call added to the interface is
/// added here and to `posix_file_system`, and nowhere else.
#define FILE_SYSTEM_CALLS(CALL)                                                                          \
  CALL(stat, (int dir, const char* name, file_status& status), (dir, name, status))                     \
  CALL(status_of, (int fd, file_status& status), (fd, status))                                           \
  CALL(rename_noreplace, (int from_dir, const char* from, int to_dir, const char* to),                   \
       (from_dir, from, to_dir, to))                                                                     \
  CALL(rename, (int from_dir, const char* from, int to_dir, const char* to), (from_dir, from, to_dir, to)) \
  CALL(link, (int from_dir, const char* from, int to_dir, const char* to), (from_dir, from, to_dir, to))   \
  CALL(open_for_reading, (int dir, const char* name, int& fd), (dir, name, fd))                          \
  CALL(open_for_update, (int dir, const char* name, int& fd), (dir, name, fd))                           \
  CALL(lock_file, (int fd), (fd))                                                                        \
  CALL(create, (int dir, const char* name, int& fd), (dir, name, fd))                                    \
  CALL(create_temporary, (const char* path, int& fd), (path, fd))                                        \
  CALL(change_owner, (int fd, unsigned owner, unsigned group), (fd, owner, group))                       \
  CALL(change_mode, (int fd, unsigned mode), (fd, mode))                                                 \
  CALL(copy_access_control, (int from, int to), (from, to))                                              \
  CALL(copy_attributes, (int from, int to), (from, to))                                                  \
  CALL(set_times, (int fd, const file_time& accessed, const file_time& modified), (fd, accessed, modified)) \
  CALL(read, (int fd, char* buffer, std::size_t size, std::size_t& got), (fd, buffer, size, got))        \
  CALL(read_at, (int fd, std::int64_t offset, char* buffer, std::size_t size, std::size_t& got),           \
       (fd, offset, buffer, size, got))                                                                  \
  CALL(write, (int fd, const char* data, std::size_t size, std::size_t& written), (fd, data, size, written)) \
  CALL(seek, (int fd, std::int64_t offset), (fd, offset))                                                \
  CALL(position, (int fd, std::int64_t& offset), (fd, offset))                                           \
  CALL(preallocate, (int fd, std::int64_t length), (fd, length))                                         \
  CALL(truncate, (int fd, std::int64_t length), (fd, length))                                            \
  CALL(sync, (int fd), (fd))                                                                             \
  CALL(open_directory, (const char* path, int& fd, bool& readable), (path, fd, readable))               \
  CALL(read_names, (int fd, char* buffer, std::size_t size, std::size_t& got), (fd, buffer, size, got))    \
  CALL(sync_file_system, (int fd), (fd))                                                                 \
  CALL(flushes_as_one, (int fd, bool& whole), (fd, whole))                                               \
  CALL(close, (int fd), (fd))                                                                            \
  CALL(remove, (int dir, const char* name), (dir, name))                                                 \
  CALL(ensure_open, (int fd, bool& was_closed), (fd, was_closed))                                        \
  CALL(descriptor_limit, (std::uint64_t & limit), (limit))                                             \
  CALL(kernel_release, (char* release, std::size_t size), (release, size))

/// Writes all `length` bytes to `fd`, however many calls that takes. A call
/// that writes nothing and reports nothing is EIO, never a loop without end.
int write_all(file_system& fs, int fd, const char* data, std::size_t length);

#endif  // MIMEFIX_PLATFORM_FILE_SYSTEM_H_
