// Layer 4, store: the name of a Maildir message, which carries its sizes.
#ifndef MIMEFIX_STORE_MAILDIR_NAME_H_
#define MIMEFIX_STORE_MAILDIR_NAME_H_

#include <cstddef>
#include <cstdint>

#include "platform/file_system.h"

/// Size of a file name buffer: at most 255 characters and a zero byte.
constexpr std::size_t NAME_SIZE = 256;

/// Whether the directory `dir` is a Maildir's `cur` or `new`: its parent
/// holds a directory `tmp` and, under `cur` or `new`, `dir` itself. Sets
/// `maildir` and returns 0, or the error of a look that failed for another
/// reason than a missing name.
int is_maildir_folder(file_system& fs, int dir, bool& maildir);

/// The name of the Maildir message `name` once it holds `size` bytes, `wide`
/// with every line end a CR LF: in its base (before the first ':') the value
/// of ",S=" becomes `size` and the value of ",W=" becomes `wide`, each added
/// at the base's end where it has none; the rest, its flags after ":2,"
/// with it, stays. Returns false when that is longer than 255 characters.
bool make_maildir_name(const char* name, std::int64_t size, std::int64_t wide, char (&renamed)[NAME_SIZE]);

#endif  // MIMEFIX_STORE_MAILDIR_NAME_H_
