// The whole repair of one message file, in place.
#ifndef MIMEFIX_DRIVER_FIX_MESSAGE_H_
#define MIMEFIX_DRIVER_FIX_MESSAGE_H_

#include <cstddef>
#include <cstdio>

#include "platform/file_system.h"
#include "driver/line_stream.h"
#include "mime/header_block.h"

/// Size of the backup path buffer: at most 255 characters and a zero byte.
constexpr std::size_t BACKUP_PATH_SIZE = 256;
/// Size of the buffers for the directory part of a path.
constexpr std::size_t PATH_SIZE = 4096;

/// Exit statuses of a run.
enum exit_status {
  STATUS_OK = 0,
  STATUS_NOT_MOVED = 1,      ///< the message could not be moved to its backup
  STATUS_NOT_OPENED = 2,     ///< the backup could not be opened for reading;
                             ///< the original is put back if it is still there
  STATUS_NOT_CREATED = 3,    ///< the new message file could not be created;
                             ///< the original is put back
  STATUS_NOT_WRITTEN = 4,    ///< reading or writing failed; the original is put back
  STATUS_USAGE = 64,         ///< no message file was named
  STATUS_INTERRUPTED = -1,   ///< a signal stopped the run, which was undone;
                             ///< the process is to end by that signal
};

/// The backup path of `path`: everything before its last "." (anywhere in
/// the path, directory names included), or all of it, then ".bak". Returns
/// false when that is longer than 255 characters; `backup` then holds its
/// first 255.
bool make_backup_name(const char* path, char (&backup)[BACKUP_PATH_SIZE]);

/// Whether `line`, the first piece of a line (its text up to the first zero
/// byte), is "--", `boundary` and one more character, the boundary matched
/// byte for byte.
bool is_delimiter_line(const char* line, const char* boundary, std::size_t boundary_length);

/// Copies the rest of the input after the top-level header block, repairing
/// the header block of every part that follows a delimiter line of `top`'s
/// boundary; a line longer than a piece is judged by its first piece.
/// Returns at end of input.
void rewrite_body(line_reader& input, line_writer& output, const header_info& top);

/// Writes the repaired message: the top-level header block, then the body.
/// Returns the first read or write error, or 0; finishes neither stream.
int repair_message(line_reader& input, line_writer& output);

/// Gives the new file `to` the protection of the original `from`, described
/// by `original`: owner and group, the permission bits, the access ACL and
/// the other extended attributes. Fails (EPERM) when the file does not show
/// the original's owner and group afterwards, so that nobody's message
/// becomes another's. Fails when the ACL cannot be set, or the bits, unless
/// the file system has none to set (ENOSYS, EOPNOTSUPP, EPERM) and the file
/// already has no bit the original lacks; refused attributes are no failure.
int copy_protection(file_system& fs, int from, int to, const file_status& original);

/// Gives the new file `to` the access and modification times of `original`,
/// to the nanosecond; a file system that refuses them is no failure.
int copy_times(file_system& fs, int to, const file_status& original);

/// Repairs the message file at `path` through its backup and returns the
/// exit status, writing the error lines of a failure to `errors`. The file's
/// directory is resolved once (see `file_system::open_directory`) and every
/// call works in it. An empty file is left as it is. A run that fails after
/// moving the file puts the original back under its own name, when the file
/// at the backup name is still the one moved; the backup is deleted only
/// once the new file and its name are on stable storage. An interrupt
/// (interrupt.h) before that undoes the run, silently, and gives
/// STATUS_INTERRUPTED.
int fix_message_file(const char* path, file_system& fs, std::FILE* errors);

/// Repairs each of the `count` files of `paths` in order, as
/// `fix_message_file` would alone, and returns the highest status of any,
/// or STATUS_INTERRUPTED at once after an interrupt: files repaired before
/// stay repaired, files after it are not touched.
int fix_message_files(int count, char** paths, file_system& fs, std::FILE* errors);

/// Writes the error line for `name`: at most its first 94 characters, ": ",
/// the description of `error` and a line feed.
void report_error(std::FILE* errors, const char* name, int error);

#endif  // MIMEFIX_DRIVER_FIX_MESSAGE_H_
