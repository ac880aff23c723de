// Layer 1, platform: a move that never replaces anything, on any file system.
#ifndef MIMEFIX_PLATFORM_MOVE_WITHOUT_REPLACING_H_
#define MIMEFIX_PLATFORM_MOVE_WITHOUT_REPLACING_H_

#include "platform/file_system.h"

/// Renames `from` to `to` in the directory `dir` without ever replacing
/// anything: fails with EEXIST, touching neither name, when `to` exists.
/// Where the file system has no no-replace rename, a hard link under the new
/// name is just as atomic about an existing target; where it has neither
/// (FAT, many FUSE file systems), the name is claimed with an empty file of
/// our own and the file renamed over it, so an empty file at `to` beside a
/// whole `from` is only that claim. Both names are in one directory, whose
/// changes reach the disk in the order they were made.
int move_without_replacing(file_system& fs, int dir, const char* from, const char* to);

#endif  // MIMEFIX_PLATFORM_MOVE_WITHOUT_REPLACING_H_
