#include "store/backup_name.h"

#include <algorithm>
#include <cstring>

bool make_backup_name(const char* path, char (&backup)[BACKUP_PATH_SIZE]) {
  static const char SUFFIX[] = ".bak";
  constexpr std::size_t LIMIT = BACKUP_PATH_SIZE - 1;
  // A dot in a directory's name would put the backup in another directory,
  // and one that begins the name (".hidden") would leave no name at all.
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  const char* after_leading_dots = name + std::strspn(name, ".");
  const char* dot = std::strrchr(after_leading_dots, '.');
  const std::size_t stem = dot == nullptr ? std::strlen(path) : static_cast<std::size_t>(dot - path);
  const std::size_t kept = std::min(stem, LIMIT);
  const std::size_t suffix = std::min(sizeof SUFFIX - 1, LIMIT - kept);
  std::memcpy(backup, path, kept);
  std::memcpy(backup + kept, SUFFIX, suffix);
  backup[kept + suffix] = '\0';
  return stem + sizeof SUFFIX - 1 <= LIMIT;
}
