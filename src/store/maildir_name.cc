#include "store/maildir_name.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Whether `name` in `dir` is a directory that is `folder`; `error` is set
// for a look that failed other than by a missing name.
bool is_same_directory(file_system& fs, int dir, const char* name, const file_status* folder, int& error) {
  file_status status;
  const int looked = fs.stat(dir, name, status);
  if (looked != 0 && looked != ENOENT && looked != ENOTDIR) error = looked;
  return looked == 0 && status.kind == file_status::DIRECTORY && (folder == nullptr || status.same_file(*folder));
}

// Where the value of the size field ",<key>=" of `base` (`length` bytes)
// begins, or nullptr: a field is its digits, ended by a ',' or the base's end.
const char* size_field(const char* base, std::size_t length, char key, std::size_t& digits) {
  const char* end = base + length;
  for (const char* at = base; at + 3 <= end; ++at) {
    if (at[0] != ',' || at[1] != key || at[2] != '=') continue;
    const char* value = at + 3;
    const char* after = value;
    while (after < end && *after >= '0' && *after <= '9') ++after;
    if (after == end || *after == ',') {
      digits = static_cast<std::size_t>(after - value);
      return value;
    }
  }
  return nullptr;
}

// Appends `length` bytes of `text` to `out` at `used`, within its size;
// false when they do not fit.
bool append(char (&out)[NAME_SIZE], std::size_t& used, const char* text, std::size_t length) {
  if (used + length >= NAME_SIZE) return false;
  std::memcpy(out + used, text, length);
  used += length;
  return true;
}

}  // namespace

int is_maildir_folder(file_system& fs, int dir, bool& maildir) {
  maildir = false;
  int error = 0;
  // Most folders have no tmp beside them: one look settles those.
  if (!is_same_directory(fs, dir, "../tmp", nullptr, error)) return error;
  file_status folder;
  if ((error = fs.status_of(dir, folder)) != 0) return error;
  maildir = is_same_directory(fs, dir, "../cur", &folder, error) || is_same_directory(fs, dir, "../new", &folder, error);
  if (error != 0) maildir = false;
  return error;
}

bool make_maildir_name(const char* name, std::int64_t size, std::int64_t wide, char (&renamed)[NAME_SIZE]) {
  const char* colon = std::strchr(name, ':');
  const std::size_t base = colon == nullptr ? std::strlen(name) : static_cast<std::size_t>(colon - name);
  char values[2][24];
  const int value_lengths[2] = {std::snprintf(values[0], sizeof values[0], "%lld", static_cast<long long>(size)),
                                std::snprintf(values[1], sizeof values[1], "%lld", static_cast<long long>(wide))};
  const char keys[2] = {'S', 'W'};
  std::size_t digits[2] = {};
  const char* fields[2] = {size_field(name, base, 'S', digits[0]), size_field(name, base, 'W', digits[1])};
  std::size_t used = 0;
  const char* at = name;
  const char* base_end = name + base;
  // The fields in the order they stand, each value replaced.
  bool replaced[2] = {fields[0] == nullptr, fields[1] == nullptr};
  while (!replaced[0] || !replaced[1]) {
    const int next = replaced[0] || (!replaced[1] && fields[1] < fields[0]) ? 1 : 0;
    replaced[next] = true;
    if (!append(renamed, used, at, static_cast<std::size_t>(fields[next] - at)) ||
        !append(renamed, used, values[next], static_cast<std::size_t>(value_lengths[next]))) {
      return false;
    }
    at = fields[next] + digits[next];
  }
  if (!append(renamed, used, at, static_cast<std::size_t>(base_end - at))) return false;
  for (int i = 0; i < 2; ++i) {
    const char field[3] = {',', keys[i], '='};
    if (fields[i] == nullptr && (!append(renamed, used, field, sizeof field) ||
                                 !append(renamed, used, values[i], static_cast<std::size_t>(value_lengths[i])))) {
      return false;
    }
  }
  if (!append(renamed, used, base_end, std::strlen(base_end))) return false;
  renamed[used] = '\0';
  return true;
}
