#include "store/backup_name.h"

#include <algorithm>
#include <cstring>

std::size_t backup_stem_length(const char* path) {
  // A dot in a directory's name would put the backup in another directory,
  // and one that begins the name (".hidden") would leave no name at all.
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  const char* after_leading_dots = name + std::strspn(name, ".");
  const char* dot = std::strrchr(after_leading_dots, '.');
  return dot == nullptr ? std::strlen(path) : static_cast<std::size_t>(dot - path);
}

bool make_backup_name(const char* path, char (&backup)[BACKUP_PATH_SIZE]) {
  constexpr std::size_t LIMIT = BACKUP_PATH_SIZE - 1;
  const std::size_t stem = backup_stem_length(path);
  const std::size_t kept = std::min(stem, LIMIT);
  const std::size_t suffix = std::min(sizeof BACKUP_SUFFIX - 1, LIMIT - kept);
  std::memcpy(backup, path, kept);
  std::memcpy(backup + kept, BACKUP_SUFFIX, suffix);
  backup[kept + suffix] = '\0';
  return stem + sizeof BACKUP_SUFFIX - 1 <= LIMIT;
}
