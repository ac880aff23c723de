// Layer 4, store: the name a message is moved to while it is repaired.
#ifndef MIMEFIX_STORE_BACKUP_NAME_H_
#define MIMEFIX_STORE_BACKUP_NAME_H_

#include <cstddef>

/// Size of the backup path buffer: at most 255 characters and a zero byte.
constexpr std::size_t BACKUP_PATH_SIZE = 256;
/// What a backup path ends in.
constexpr char BACKUP_SUFFIX[] = ".bak";
/// How many characters of `path` its backup path keeps: up to the last "."
/// of the file's own name, or all of it when the name has no dot but those
/// it begins with.
std::size_t backup_stem_length(const char* path);
/// The backup path of `path`, in the same directory: its first
/// `backup_stem_length` characters, then ".bak". Returns false when that is
/// longer than 255 characters; `backup` then holds its first 255.
bool make_backup_name(const char* path, char (&backup)[BACKUP_PATH_SIZE]);

#endif  // MIMEFIX_STORE_BACKUP_NAME_H_
