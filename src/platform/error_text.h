// Layer 1, platform: the error numbers of our own, and the text of every error.
#ifndef MIMEFIX_PLATFORM_ERROR_TEXT_H_
#define MIMEFIX_PLATFORM_ERROR_TEXT_H_

/// Error number of our own for a path that exists but is neither a regular
/// file nor a directory (a symbolic link, FIFO, device or socket).
constexpr int ERROR_NOT_REGULAR_FILE = -1;
/// Error number of our own for a file that is not the one looked at before:
/// something else was put in its place.
constexpr int ERROR_FILE_REPLACED = -2;
/// Error number of our own for a filter whose output is its own input.
constexpr int ERROR_SAME_FILE = -3;
/// Error number of our own for a symbolic link on the way to a directory
/// that belongs to neither root nor the user running mimefix.
constexpr int ERROR_UNTRUSTED_LINK = -4;
/// Error number of our own for a message file written to by someone else
/// while it was repaired: its backup holds bytes the repair has not.
constexpr int ERROR_FILE_CHANGED = -5;
/// Error number of our own for a file, or an input, whose first line is
/// neither a header field nor an mbox envelope line.
constexpr int ERROR_NOT_A_MESSAGE = -6;
/// Error number of our own for a file with a backup's name that no run of
/// mimefix can have left as it is.
constexpr int ERROR_NOT_A_BACKUP = -7;
/// Error number of our own for a backup that more than one file of its
/// directory could own.
constexpr int ERROR_OWNER_UNCLEAR = -8;

/// Error number of our own for an mbox that another program kept locked
/// for as long as a run waits for it.
constexpr int ERROR_LOCKED = -9;

/// The system's description of `error` (strerror), or of our own error numbers.
const char* describe_error(int error);

#endif  // MIMEFIX_PLATFORM_ERROR_TEXT_H_
