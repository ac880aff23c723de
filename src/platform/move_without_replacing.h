// Layer 1, platform: a move that never replaces anything, on any file system.
#ifndef MIMEFIX_PLATFORM_MOVE_WITHOUT_REPLACING_H_
#define MIMEFIX_PLATFORM_MOVE_WITHOUT_REPLACING_H_

#include "platform/file_system.h"

/// Moves `from` to `to` without ever replacing anything: fails with EEXIST,
/// touching neither name, when `to` exists. Where the file system has no
/// no-replace rename, a hard link under the new name is just as atomic about
/// an existing target (between two directories, the new name is flushed
/// before the old one goes); where it has neither (FAT, many FUSE file systems),
/// the name is claimed with an empty file of our own and the file renamed
/// over it, so an empty file at `to` beside a whole `from` is only that claim.
int move_without_replacing(file_system& fs, int from_dir, const char* from, int to_dir, const char* to);

#endif  // MIMEFIX_PLATFORM_MOVE_WITHOUT_REPLACING_H_
