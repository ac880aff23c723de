/*
 * Maps the negative numbers declared in the header to fixed strings and hands every other value to
 * strerror, so one int can carry either kind.
 */
#include "platform/error_text.h"

#include <cstring>

const char* describe_error(int error) {
  switch (error) {
    case ERROR_NOT_REGULAR_FILE: return "Not a regular file";
    case ERROR_FILE_REPLACED: return "Replaced by another file";
    case ERROR_SAME_FILE: return "Input file is output file";
    case ERROR_UNTRUSTED_LINK: return "Symbolic link owned by another user on the way";
    case ERROR_FILE_CHANGED: return "File changed while being repaired";
    case ERROR_NOT_A_MESSAGE: return "Not a mail message";
    case ERROR_LOCKED: return "Locked by another program";
    case ERROR_NOT_A_BACKUP: return "Not a backup left by mimefix";
    case ERROR_OWNER_UNCLEAR: return "Backup of more than one file";
    // strerror may reuse its buffer, so use this text before the next call.
    default: return std::strerror(error);
  }
}
