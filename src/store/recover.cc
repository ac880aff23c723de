#include "store/recover.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io/heap.h"
#include "io/line_reader.h"
#include "mime/message.h"
#include "platform/interrupt.h"
#include "platform/move_without_replacing.h"
#include "store/backup_name.h"
#include "store/error_line.h"
#include "store/fix_message.h"
#include "store/mbox_lock.h"
#include "store/mbox_recover.h"
#include "store/run_directory.h"
#include "store/status.h"

namespace {

// Room for one name of a directory and its zero byte.
constexpr std::size_t NAME_SIZE = 256;
// A listing is read in pieces of this size, one piece for each directory
// of the walk that is open at once.
constexpr std::size_t LISTING_SIZE = std::size_t{32} * 1024;

// A directory of the recovery: open once, and the text its names take in
// front of them in error lines ("" or ending in "/"), as the user wrote it.
struct folder {
  explicit folder(file_system& fs) : dir(fs) {}
  run_directory dir;
  char prefix[PATH_SIZE] = {};
};

bool ends_with(const char* text, const char* end) {
  const std::size_t length = std::strlen(text);
  const std::size_t end_length = std::strlen(end);
  return length >= end_length && std::strcmp(text + length - end_length, end) == 0;
}

// `prefix` and `name` as one path; false when it does not fit.
bool join(const char* prefix, const char* name, char (&path)[PATH_SIZE]) {
  const std::size_t prefix_length = std::strlen(prefix);
  const std::size_t name_length = std::strlen(name);
  if (prefix_length + name_length >= PATH_SIZE) return false;
  std::memcpy(path, prefix, prefix_length);
  std::memcpy(path + prefix_length, name, name_length + 1);
  return true;
}

// Opens `path` as a folder whose names are written after `prefix`.
int open_folder(folder& f, const char* path, const char* prefix) {
  if (std::strlen(prefix) >= PATH_SIZE) return ENAMETOOLONG;
  std::snprintf(f.prefix, sizeof f.prefix, "%s", prefix);
  return f.dir.open(path);
}

// Calls `each` with every name of the directory `path`, through a listing
// of its own: the walk's listing and the search for a backup's file never
// move each other on. Stops where `each` returns false.
template <typename F>
int for_each_name(file_system& fs, const char* path, F each) {
  const heap_array<char> names = allocate<char>(LISTING_SIZE);
  if (names == nullptr) return ENOMEM;
  run_directory dir(fs);
  int error = dir.open(path);
  if (error == 0 && !dir.readable) error = EACCES;
  bool going = error == 0;
  while (going) {
    std::size_t got = 0;
    if ((error = fs.read_names(dir.fd, names.get(), LISTING_SIZE, got)) != 0 || got == 0) break;
    for (std::size_t at = 0; at < got && going; at += std::strlen(names.get() + at) + 1) {
      going = each(static_cast<const char*>(names.get() + at));
    }
  }
  return error;
}

// Whether `name` is the file whose backup name is `backup`.
bool owns(const char* name, const char* backup) {
  char its[BACKUP_PATH_SIZE];
  return std::strcmp(name, backup) != 0 && make_backup_name(name, its) && std::strcmp(its, backup) == 0;
}

// The recovery of a run over its arguments, and the reader of the first
// lines of backups, with its buffer.
struct recovery {
  recovery(file_system& fs, std::FILE* errors) : fs(fs), errors(errors), first_line(fs, 2 * LINE_BUFFER_SIZE) {}
  file_system& fs;
  std::FILE* errors;
  line_reader first_line;
};

// Whether the file `name` in `dir` begins a mail message, as every file a
// run moves does. Returns 0 or the error of reading it.
int begins_with_message(recovery& r, int dir, const char* name, bool& message) {
  if (!r.first_line.has_buffer()) return ENOMEM;
  int error = r.first_line.open(name, dir);
  char piece[LINE_BUFFER_SIZE];
  const std::size_t length = error == 0 ? r.first_line.read_line(piece) : 0;
  if (error == 0) error = r.first_line.error();
  message = error == 0 && begins_message(piece, length);
  r.first_line.close();
  return error;
}

// The name a backup whose file is gone goes back under (see recover.h).
void name_for_lost_file(recovery& r, const folder& f, const char* dir_path, const char* backup,
                        char (&name)[NAME_SIZE]) {
  const std::size_t stem = std::strlen(backup) - (sizeof BACKUP_SUFFIX - 1);
  std::memcpy(name, backup, stem);
  name[stem] = '\0';
  const char* slash = std::strrchr(dir_path, '/');
  const char* last = slash == nullptr ? dir_path : slash + 1;
  // A Maildir's name beyond its unique part is the server's to give.
  if (std::strcmp(last, "cur") == 0 || std::strcmp(last, "new") == 0) return;
  char ending[NAME_SIZE] = {};
  bool seen = false;
  bool shared = true;
  (void)for_each_name(r.fs, dir_path, [&](const char* other) {
    file_status kind;
    if (other[0] == '.' || ends_with(other, BACKUP_SUFFIX)) return true;
    // Folders and links beside the messages (an ext2 lost+found) say nothing of their names.
    if (r.fs.stat(f.dir.fd, other, kind) != 0 || kind.kind != file_status::REGULAR) return true;
    const char* its = other + backup_stem_length(other);
    if (!seen) {
      seen = true;
      shared = std::strlen(its) < sizeof ending;
      if (shared) std::snprintf(ending, sizeof ending, "%s", its);
    } else {
      shared = shared && std::strcmp(ending, its) == 0;
    }
    return shared;
  });
  if (seen && shared && stem + std::strlen(ending) < NAME_SIZE) std::snprintf(name + stem, NAME_SIZE - stem, "%s", ending);
}

// Finds the file of `dir` whose backup is `backup`: `count` of them, the
// first in `owner`.
int find_owner(recovery& r, const char* dir_path, const char* backup, char (&owner)[NAME_SIZE], int& count) {
  count = 0;
  return for_each_name(r.fs, dir_path, [&](const char* name) {
    if (!owns(name, backup)) return true;
    if (count++ == 0) std::snprintf(owner, sizeof owner, "%s", name);
    return count < 2;
  });
}

// Ends the recovery of a backup with one error line for `path`.
int refused(recovery& r, const char* path, int error, int status) {
  report_error(r.errors, path, error);
  return status;
}

// Puts the message of the backup `backup` in `f` back whole under `owner`,
// which holds nothing, another name of it, a partial repair or the name's
// empty claim (see recover.h), and repairs it again. `owner_path` is what
// error lines call it.
int put_message_back(recovery& r, const folder& f, const char* backup, const file_status& kept, const char* owner,
                     const char* owner_path) {
  const int dir = f.dir.fd;
  file_status there;
  int error = r.fs.stat(dir, owner, there);
  if (error != 0 && error != ENOENT) return refused(r, owner_path, error, STATUS_NOT_MOVED);
  const bool taken = error == 0;
  if (taken && there.kind != file_status::REGULAR) return refused(r, owner_path, ERROR_NOT_REGULAR_FILE, STATUS_NOT_MOVED);
  char backup_path[PATH_SIZE];
  if (!join(f.prefix, backup, backup_path)) return refused(r, owner_path, ENAMETOOLONG, STATUS_NOT_MOVED);
  // An empty file is never moved: an empty backup without its message is
  // nobody's claim.
  if (!taken && kept.size == 0) return refused(r, backup_path, ERROR_NOT_A_BACKUP, STATUS_NOT_MOVED);
  // A run moves only what begins a message: anything else is a file of
  // the user's that only ends like a backup.
  bool message = kept.size == 0;
  if (!message && (error = begins_with_message(r, dir, backup, message)) != 0) {
    return refused(r, backup_path, error, STATUS_NOT_OPENED);
  }
  if (!message) return refused(r, backup_path, ERROR_NOT_A_BACKUP, STATUS_NOT_MOVED);
  if (taken && (there.same_file(kept) || kept.size == 0)) {
    // The message is whole under its name already; the backup is only a
    // second name of it, or the claim on the backup name.
    if ((error = r.fs.remove(dir, backup)) != 0) return refused(r, backup_path, error, STATUS_NOT_MOVED);
  } else {
    // The backup is the whole original; what lies under the message's name
    // is a repair of it, at most, which the repair below writes again.
    if (taken && (error = r.fs.remove(dir, owner)) != 0) return refused(r, owner_path, error, STATUS_NOT_MOVED);
    if ((error = move_without_replacing(r.fs, dir, backup, owner)) != 0) {
      report_error(r.errors, backup_path, error);
      return refused(r, owner_path, error, STATUS_NOT_MOVED);
    }
  }
  if (interrupt_signal() != 0) return STATUS_INTERRUPTED;
  return fix_message_file(owner_path, r.fs, r.errors);
}

// The backup of a message, `backup` in `f`, listed in `dir_path`; its
// message is `message` where the user named it, and found otherwise.
int recover_message(recovery& r, const folder& f, const char* dir_path, const char* backup, const char* message,
                    const char* message_path) {
  char backup_path[PATH_SIZE];
  if (!join(f.prefix, backup, backup_path)) return refused(r, backup, ENAMETOOLONG, STATUS_NOT_MOVED);
  file_status kept;
  int error = r.fs.stat(f.dir.fd, backup, kept);
  if (error != 0) return refused(r, backup_path, error, STATUS_NOT_OPENED);
  if (kept.kind != file_status::REGULAR) return refused(r, backup_path, ERROR_NOT_A_BACKUP, STATUS_NOT_MOVED);
  if (message != nullptr) return put_message_back(r, f, backup, kept, message, message_path);
  char owner[NAME_SIZE] = {};
  int owners = 0;
  if ((error = find_owner(r, dir_path, backup, owner, owners)) != 0) {
    return refused(r, backup_path, error, STATUS_NOT_OPENED);
  }
  if (owners > 1) return refused(r, backup_path, ERROR_OWNER_UNCLEAR, STATUS_NOT_MOVED);
  if (owners == 0) name_for_lost_file(r, f, dir_path, backup, owner);
  char owner_path[PATH_SIZE];
  if (!join(f.prefix, owner, owner_path)) return refused(r, backup_path, ENAMETOOLONG, STATUS_NOT_MOVED);
  return put_message_back(r, f, backup, kept, owner, owner_path);
}

// A kind of backup a run leaves: takes the regular file `name` of `f` when
// it is one of its kind, recovers it and worsens `status` by the outcome.
using backup_kind = bool (*)(recovery& r, const folder& f, const char* dir_path, const char* name, int& status);

bool message_backup(recovery& r, const folder& f, const char* dir_path, const char* name, int& status) {
  if (!ends_with(name, BACKUP_SUFFIX)) return false;
  status = worse(status, recover_message(r, f, dir_path, name, nullptr, nullptr));
  return true;
}

// Finds the mbox of the backup `backup` in `dir_path`: `owners` files of it
// whose backup name it is, the first in `owner`. The mbox's dotlock, which a
// stopped run may have left, shares its backup name and is none of them.
int find_mbox_owner(recovery& r, const char* dir_path, const char* backup, char (&owner)[NAME_SIZE], int& owners) {
  owners = 0;
  return for_each_name(r.fs, dir_path, [&](const char* other) {
    const std::size_t length = std::strlen(other);
    if (!owns(other, backup) || ends_with(other, ".lock") || length >= sizeof owner) return true;
    if (owners++ == 0) std::memcpy(owner, other, length + 1);
    return owners < 2;
  });
}

// A backup beside an mbox that a run stopped writing before its first line
// was whole (empty, or with what never reached the disk): the mbox was not
// changed yet. It goes, and the mbox is repaired again. Any other goes to
// the other kinds.
bool cut_short_mbox_backup(recovery& r, const folder& f, const char* dir_path, const char* name, int& status) {
  char owner[NAME_SIZE] = {};
  int owners = 0;
  bool mbox = false;
  bool message = false;
  const char* backup = name;
  if (find_mbox_owner(r, dir_path, backup, owner, owners) != 0 || owners != 1) return false;
  char piece[LINE_BUFFER_SIZE];
  std::size_t length = 0;
  if (r.first_line.open(owner, f.dir.fd) == 0) length = r.first_line.read_line(piece);
  mbox = r.first_line.error() == 0 && is_envelope_line(piece, length);
  r.first_line.close();
  if (!mbox || begins_with_message(r, f.dir.fd, backup, message) != 0 || message) return false;
  char owner_path[PATH_SIZE];
  char backup_path[PATH_SIZE];
  if (!join(f.prefix, owner, owner_path) || !join(f.prefix, backup, backup_path)) return false;
  if (const int error = discard_mbox_backup(f.dir, owner, backup, r.fs)) {
    status = worse(status, refused(r, error == ERROR_LOCKED ? owner_path : backup_path, error, STATUS_NOT_MOVED));
    return true;
  }
  status = worse(status, fix_message_file(owner_path, r.fs, r.errors));
  return true;
}

// An mbox's backup: its first line says so. It belongs to the one file of
// its directory whose backup name it is; without one, what came before the
// backed-up bytes is gone, and it is left alone.
bool mbox_backup(recovery& r, const folder& f, const char* dir_path, const char* name, int& status) {
  if (!ends_with(name, BACKUP_SUFFIX)) return false;
  int fd = -1;
  if (r.fs.open_for_reading(f.dir.fd, name, fd) != 0) return false;
  mbox_backup_line line;
  const bool mbox = read_mbox_backup_line(r.fs, fd, line);
  r.fs.close(fd);
  char backup_path[PATH_SIZE];
  char owner[NAME_SIZE] = {};
  char owner_path[PATH_SIZE];
  int owners = 0;
  if (!join(f.prefix, name, backup_path)) {
    if (!mbox) return false;
    status = worse(status, refused(r, name, ENAMETOOLONG, STATUS_NOT_MOVED));
    return true;
  }
  if (!mbox) return cut_short_mbox_backup(r, f, dir_path, name, status);
  const char* backup = name;
  int error = find_mbox_owner(r, dir_path, backup, owner, owners);
  if (error == 0 && owners != 1) error = owners == 0 ? ENOENT : ERROR_OWNER_UNCLEAR;
  if (error == 0 && !join(f.prefix, owner, owner_path)) error = ENAMETOOLONG;
  if (error != 0) {
    status = worse(status, refused(r, backup_path, error, STATUS_NOT_MOVED));
    return true;
  }
  line_reader input(r.fs);
  line_writer output(r.fs);
  mbox_recovery done = mbox_recovery::original;
  error = !input.has_buffer() || !output.has_buffer() ? ENOMEM : recover_mbox(f.dir, owner, backup, r.fs, input, output, done);
  if (error != 0) {
    status = worse(status, refused(r, owner_path, error, error == ERROR_LOCKED ? STATUS_NOT_MOVED : STATUS_NOT_WRITTEN));
  } else if (interrupt_signal() != 0) {
    status = STATUS_INTERRUPTED;
  } else {
    status = worse(status, fix_message_file(owner_path, r.fs, r.errors));
  }
  return true;
}

// The dotlock of an mbox (NAME.lock beside NAME) that a run stopped before
// it let go of it: agents would wait minutes for it to grow stale. Only one
// whose text names a mimefix that no longer runs is removed.
bool stale_mbox_lock(recovery& r, const folder& f, const char* dir_path, const char* name, int& status) {
  (void)dir_path;
  constexpr char SUFFIX[] = ".lock";
  const std::size_t length = std::strlen(name);
  if (!ends_with(name, SUFFIX) || length >= NAME_SIZE) return false;
  char mbox[NAME_SIZE];
  std::memcpy(mbox, name, length - (sizeof SUFFIX - 1));
  mbox[length - (sizeof SUFFIX - 1)] = '\0';
  mbox_lock lock(r.fs, f.dir.fd, mbox);
  bool removed = false;
  const int error = lock.remove_if_left(removed);
  if (error != 0) {
    char lock_path[PATH_SIZE];
    if (join(f.prefix, name, lock_path)) status = worse(status, refused(r, lock_path, error, STATUS_NOT_MOVED));
  }
  return removed || error != 0;
}

const backup_kind KINDS[] = {mbox_backup, stale_mbox_lock, message_backup};

int recover_file(recovery& r, const folder& f, const char* dir_path, const char* name, int status) {
  for (const backup_kind kind : KINDS) {
    if (kind(r, f, dir_path, name, status)) break;
  }
  return status;
}

// Recovers every backup in the directory `path` and in those below it.
int walk(recovery& r, const char* path) {
  folder f(r.fs);
  const std::size_t length = std::strlen(path);
  char prefix[PATH_SIZE];
  if (length + 2 > PATH_SIZE) return refused(r, path, ENAMETOOLONG, STATUS_NOT_OPENED);
  std::snprintf(prefix, sizeof prefix, "%s%s", path, length > 0 && path[length - 1] != '/' ? "/" : "");
  if (const int error = open_folder(f, path, prefix)) return refused(r, path, error, STATUS_NOT_OPENED);
  int status = STATUS_OK;
  const int error = for_each_name(r.fs, path, [&](const char* name) {
    char child[PATH_SIZE];
    file_status kind;
    if (!join(f.prefix, name, child)) {
      status = worse(status, refused(r, f.prefix, ENAMETOOLONG, STATUS_NOT_OPENED));
    } else if (r.fs.stat(f.dir.fd, name, kind) == 0) {
      if (kind.kind == file_status::DIRECTORY) status = worse(status, walk(r, child));
      if (kind.kind == file_status::REGULAR) status = recover_file(r, f, path, name, status);
    }
    return status != STATUS_INTERRUPTED && interrupt_signal() == 0;
  });
  if (interrupt_signal() != 0) return STATUS_INTERRUPTED;
  return error != 0 ? worse(status, refused(r, path, error, STATUS_NOT_OPENED)) : status;
}

// One argument: a directory, a backup, or a message.
int recover_path(recovery& r, const char* path) {
  char dir_path[PATH_SIZE];
  const char* name = nullptr;
  folder f(r.fs);
  int error = split_path(path, dir_path, name);
  if (error == 0) error = open_folder(f, dir_path, "");
  if (error == 0) {
    // Names in error lines as the user wrote them: the directory part of
    // the argument in front.
    std::memcpy(f.prefix, path, static_cast<std::size_t>(name - path));
    f.prefix[name - path] = '\0';
  }
  file_status status;
  if (error == 0) error = r.fs.stat(f.dir.fd, name, status);
  if (error == 0 && status.kind == file_status::DIRECTORY) return walk(r, path);
  if (error != 0 && error != ENOENT) return refused(r, path, error, STATUS_NOT_MOVED);
  if (error == 0 && ends_with(name, BACKUP_SUFFIX)) {
    if (status.kind != file_status::REGULAR) return refused(r, path, ERROR_NOT_A_BACKUP, STATUS_NOT_MOVED);
    return recover_file(r, f, dir_path, name, STATUS_OK);
  }
  char backup[BACKUP_PATH_SIZE];
  file_status kept;
  if (!make_backup_name(name, backup)) return refused(r, path, ENAMETOOLONG, STATUS_NOT_MOVED);
  if (r.fs.stat(f.dir.fd, backup, kept) != 0) {
    // Nothing was left beside it.
    return error == 0 ? STATUS_OK : refused(r, path, error, STATUS_NOT_MOVED);
  }
  int outcome = STATUS_OK;
  if (mbox_backup(r, f, dir_path, backup, outcome)) return outcome;
  return recover_message(r, f, dir_path, backup, name, path);
}

}  // namespace

int recover_message_files(int count, char** paths, file_system& fs, std::FILE* errors) {
  recovery r(fs, errors);
  int worst = STATUS_OK;
  for (int i = 0; i < count && worst != STATUS_INTERRUPTED; ++i) worst = worse(worst, recover_path(r, paths[i]));
  return worst;
}
