// The whole repair of one message file, in place.
#ifndef MIMEFIX_DRIVER_FIX_MESSAGE_H_
#define MIMEFIX_DRIVER_FIX_MESSAGE_H_

#include <cstddef>
#include <cstdio>

#include "driver/file_system.h"
#include "driver/line_stream.h"
#include "mime/header_block.h"

/// Size of the backup path buffer: at most 255 characters and a zero byte.
constexpr std::size_t BACKUP_PATH_SIZE = 256;

/// Exit statuses of a run.
enum exit_status {
  STATUS_OK = 0,
  STATUS_NOT_MOVED = 1,      ///< the message could not be moved to its backup
  STATUS_NOT_OPENED = 2,     ///< the backup could not be opened for reading
  STATUS_NOT_CREATED = 3,    ///< the new message file could not be created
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
/// by `original`: owner and group where the system allows, the permission
/// bits, the access ACL and the other extended attributes. Never leaves `to`
/// more open than the original: set-id bits go with an owner or group that
/// could not be kept, and another group gets no more than everyone else.
/// Fails when the ACL cannot be set, or the bits, unless the file system has
/// none to set (ENOSYS, EOPNOTSUPP, EPERM) and the file already has no bit
/// the original lacks; refused attributes are no failure.
int copy_protection(file_system& fs, int from, int to, const file_status& original);

/// Repairs the message file at `path` through its backup and returns the
/// exit status, writing the error lines of a failure to `errors`. A run that
/// fails after the new file was created removes it and puts the original
/// back; the backup is deleted only once the new file and its name are on
/// stable storage. An interrupt (interrupt.h) before that undoes the run,
/// silently, and gives STATUS_INTERRUPTED.
int fix_message_file(const char* path, file_system& fs, std::FILE* errors);

/// Writes the error line for `name`: at most its first 94 characters, ": ",
/// the description of `error` and a line feed.
void report_error(std::FILE* errors, const char* name, int error);

#endif  // MIMEFIX_DRIVER_FIX_MESSAGE_H_
