// Layer 4, store: the repair of message files in place.
#ifndef MIMEFIX_STORE_FIX_MESSAGE_H_
#define MIMEFIX_STORE_FIX_MESSAGE_H_

#include <cstdio>

#include "platform/file_system.h"

/// Repairs the message file at `path` through its backup and returns the
/// exit status, writing the error lines of a failure to `errors`. The file's
/// directory is resolved once (see `file_system::open_directory`) and every
/// call works in it. The file is read before it is moved: one that is
/// empty, or that its repair would leave byte for byte as it is, is left as
/// it is (status 0, nothing printed, never moved); one whose first line
/// begins no mail message is refused (STATUS_NOT_A_MESSAGE). A run that
/// fails after moving the file puts the original back under its own name,
/// when the file at the backup name is still the one moved; the backup is
/// deleted only once the new file and its name are on stable storage. An
/// interrupt (interrupt.h) before that undoes the run, silently, and gives
/// STATUS_INTERRUPTED.
int fix_message_file(const char* path, file_system& fs, std::FILE* errors);

/// Repairs each of the `count` files of `paths` in order, as
/// `fix_message_file` would alone, and returns the highest status of any,
/// or STATUS_INTERRUPTED at once after an interrupt: files repaired before
/// stay repaired, files after it are not touched.
int fix_message_files(int count, char** paths, file_system& fs, std::FILE* errors);

#endif  // MIMEFIX_STORE_FIX_MESSAGE_H_
