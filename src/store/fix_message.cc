#include "store/fix_message.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/line_reader.h"
#include "io/line_writer.h"
#include "mime/message.h"
#include "platform/interrupt.h"
#include "platform/move_without_replacing.h"
#include "store/backup_name.h"
#include "store/error_line.h"
#include "store/protection.h"
#include "store/put_back.h"
#include "store/repair_batch.h"
#include "store/run_directory.h"
#include "store/status.h"

namespace {

// Refuses what cannot be repaired in place: anything but a regular file.
int check_message_file(file_system& fs, int dir, const char* name, file_status& status) {
  const int error = fs.stat(dir, name, status);
  if (error != 0) return error;
  if (status.kind == file_status::DIRECTORY) return EISDIR;
  if (status.kind != file_status::REGULAR) return ERROR_NOT_REGULAR_FILE;
  return 0;
}

// Opens the backup and describes the file actually opened, which must be the
// regular file that was moved there: anything else put at its name in the
// meantime is refused before a byte is read from it.
int open_backup(file_system& fs, line_reader& input, int dir, const char* backup, const file_status& moved,
                file_status& original) {
  int error = input.open(backup, dir);
  if (error == 0) error = fs.status_of(input.descriptor(), original);
  if (error == 0 && original.kind != file_status::REGULAR) error = ERROR_NOT_REGULAR_FILE;
  if (error == 0 && !original.same_file(moved)) error = ERROR_FILE_REPLACED;
  return error;
}

// The repair of one file; with `batch`, one that can wait leaves its
// confirmation to the batch.
int repair_file(const char* path, file_system& fs, std::FILE* errors, repair_batch* batch) {
  char backup[BACKUP_PATH_SIZE];
  char dir_path[PATH_SIZE];
  char backup_dir_path[PATH_SIZE];
  const char* name = nullptr;
  const char* backup_name = nullptr;
  run_directory dir(fs);
  run_directory backup_dir(fs);
  int error = make_backup_name(path, backup) ? 0 : ENAMETOOLONG;
  if (error == 0) error = split_path(path, dir_path, name);
  if (error == 0) error = split_path(backup, backup_dir_path, backup_name);
  if (error == 0) error = dir.open(dir_path);
  if (error == 0 && std::strcmp(dir_path, backup_dir_path) == 0) {
    backup_dir.borrow(dir);
  } else if (error == 0) {
    error = backup_dir.open(backup_dir_path);
  }
  file_status dir_status;
  file_status backup_dir_status;
  bool waits = false;
  int batch_status = STATUS_OK;
  if (error == 0 && batch != nullptr) {
    waits = can_wait(fs, dir, backup_dir, dir_status, backup_dir_status);
    // A backup name taken by a repair of the batch (two files with one
    // stem, one file named twice) is free once the batch is confirmed.
    if ((waits || fs.status_of(backup_dir.fd, backup_dir_status) == 0) &&
        batch->holds_backup(backup_dir_status, backup_name)) {
      batch_status = batch->confirm();
    }
    if (batch_status == STATUS_INTERRUPTED) return STATUS_INTERRUPTED;
  }
  // The buffers are allocated before the rename, so that a run short of
  // memory changes nothing.
  line_reader input(fs);
  line_writer output(fs);
  if (error == 0 && (!input.has_buffer() || !output.has_buffer())) error = ENOMEM;
  // Looked at last before the rename, so that the file moved is, as nearly
  // as can be, the one looked at.
  file_status moved;
  if (error == 0) error = check_message_file(fs, dir.fd, name, moved);
  // An empty file holds no header block, and nothing to lose: it stays as
  // it is, so that an empty backup beside its message is only ever the
  // claim on the name that a stopped run left (move_without_replacing).
  if (error == 0 && moved.size == 0) return interrupt_signal() != 0 ? STATUS_INTERRUPTED : batch_status;
  if (interrupt_signal() != 0) return STATUS_INTERRUPTED;
  if (error == 0) error = move_without_replacing(fs, dir.fd, name, backup_dir.fd, backup_name);
  if (error != 0) {
    if (interrupt_signal() != 0) return STATUS_INTERRUPTED;
    report_error(errors, backup, error);
    report_error(errors, path, error);
    return worse(STATUS_NOT_MOVED, batch_status);
  }
  const run_names run{path, backup, dir.fd, name, backup_dir.fd, backup_name};

  file_status original;
  if ((error = open_backup(fs, input, backup_dir.fd, backup_name, moved, original)) != 0) {
    input.close();
    return worse(not_opened(fs, run, moved, error, errors), batch_status);
  }
  if (interrupt_signal() != 0) {
    input.close();
    move_back(fs, run, original, errors);
    return STATUS_INTERRUPTED;
  }
  file_status repaired;
  if ((error = output.create(name, dir.fd)) == 0) error = fs.status_of(output.descriptor(), repaired);
  if (error != 0) {
    input.close();
    if (output.descriptor() >= 0) {
      output.close();
      fs.remove(dir.fd, name);
    }
    report_error(errors, path, error);
    move_back(fs, run, original, errors);
    return worse(STATUS_NOT_CREATED, batch_status);
  }

  // The new file stays owner-only until its last byte is written, and its
  // name must be as stable as its bytes before the only other copy goes.
  error = output.preallocate(original.size);
  if (error == 0) error = repair_message(input, output);
  if (error == 0) error = output.write_buffered();
  if (error == 0) error = copy_protection(fs, input.descriptor(), output.descriptor(), original);
  if (error == 0) error = copy_times(fs, output.descriptor(), original);
  if (error == 0) error = output.finish(!waits);
  if (error == 0 && !waits) error = sync_directory(fs, dir, input.descriptor());
  input.close();
  if (error != 0 || interrupt_signal() != 0) {
    output.close();
    return worse(put_back(fs, run, original, repaired, error, errors), batch_status);
  }
  if (waits) {
    const std::int64_t bytes = output.written();
    if (!batch->has_room(bytes, 2)) batch_status = worse(batch_status, batch->confirm());
    batch->add(path, backup, name, backup_name, dir, dir_status, backup_dir, backup_dir_status, original, repaired,
               bytes);
    return batch_status;
  }
  // The repair is complete and durable: a backup that stays is said, but
  // is no failure of the run.
  if (const int remove_error = fs.remove(backup_dir.fd, backup_name)) report_error(errors, backup, remove_error);
  return batch_status;
}

}  // namespace

int fix_message_file(const char* path, file_system& fs, std::FILE* errors) {
  return repair_file(path, fs, errors, nullptr);
}

int fix_message_files(int count, char** paths, file_system& fs, std::FILE* errors) {
  if (count == 1) return fix_message_file(paths[0], fs, errors);
  repair_batch batch(fs, errors);
  int worst = STATUS_OK;
  for (int i = 0; i < count; ++i) {
    const int status = repair_file(paths[i], fs, errors, batch.usable() ? &batch : nullptr);
    if (status == STATUS_INTERRUPTED) {
      (void)batch.confirm();
      return STATUS_INTERRUPTED;
    }
    worst = std::max(worst, status);
  }
  return worse(worst, batch.confirm());
}
