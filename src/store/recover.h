// Layer 4, store: the recovery of what a killed run left.
#ifndef MIMEFIX_STORE_RECOVER_H_
#define MIMEFIX_STORE_RECOVER_H_

#include <cstdio>

#include "platform/file_system.h"

/// Puts back whole every message that a killed or crashed run left beside
/// its backup, and repairs it again (`fix_message_file`). Each of the
/// `count` arguments of `paths` is a directory, searched with every
/// directory below it (symbolic links are not followed), a backup, or a
/// message whose backup is looked for beside it.
///
/// A message's backup `S.bak` belongs to the file of its directory whose
/// backup name it is (`make_backup_name`). It is the whole original: when
/// it is another name of that file, or empty (the claim on the name where
/// the file system has no links), it goes; otherwise it replaces that file,
/// a partial or unconfirmed repair. Where no such file is left, it goes back
/// under the message's name: the one named as an argument; in a Maildir's
/// `cur` or `new` the stem `S`; elsewhere `S` with the ending after the
/// last dot that every other file of the directory shares, or `S` alone.
/// Never renames anything over an existing file. A `.bak` file no run can
/// have left so (no regular file, empty without its message, or the backup
/// name of two files) is left alone and named in an error line (status 1).
/// Returns the highest status, or STATUS_INTERRUPTED after an interrupt.
int recover_message_files(int count, char** paths, file_system& fs, std::FILE* errors);

#endif  // MIMEFIX_STORE_RECOVER_H_
