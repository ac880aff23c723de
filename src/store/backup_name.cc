#include "store/backup_name.h"

#include <algorithm>
#include <cstring>

bool make_backup_name(const char* path, char (&backup)[BACKUP_PATH_SIZE]) {
  static const char SUFFIX[] = ".bak";
  constexpr std::size_t LIMIT = BACKUP_PATH_SIZE - 1;
  const char* dot = std::strrchr(path, '.');
  const std::size_t stem = dot == nullptr ? std::strlen(path) : static_cast<std::size_t>(dot - path);
  const std::size_t kept = std::min(stem, LIMIT);
  const std::size_t suffix = std::min(sizeof SUFFIX - 1, LIMIT - kept);
  std::memcpy(backup, path, kept);
  std::memcpy(backup + kept, SUFFIX, suffix);
  backup[kept + suffix] = '\0';
  return stem + sizeof SUFFIX - 1 <= LIMIT;
}
