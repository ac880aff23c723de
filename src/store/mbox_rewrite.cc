#include "store/mbox_rewrite.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "mime/mbox.h"
#include "platform/interrupt.h"
#include "store/error_line.h"
#include "store/mbox_lock.h"
#include "store/status.h"

namespace {

constexpr std::size_t NAME_SIZE = 256;

// One rewrite: its job, its streams and what it holds.
struct mbox_run {
  mbox_run(const mbox_job& job, file_system& fs, line_reader& input, line_writer& output, look_before_move& look)
      : job(job), fs(fs), input(input), output(output), look(look), backup(fs), lock(fs, job.dir.fd, job.name) {}

  const mbox_job& job;
  file_system& fs;
  line_reader& input;
  line_writer& output;
  look_before_move& look;
  line_writer backup;  // the backup's, beside `output`, which counts meanwhile
  mbox_lock lock;
  int mbox = -1;             // holds the fcntl lock until it is closed
  file_status original;      // the mbox under the locks
  std::int64_t first_change = 0;
  std::int64_t backed_up = 0;  // bytes of the mbox from `first_change` on
  std::int64_t repaired = 0;   // bytes of their repair
  std::int64_t header = 0;     // length of the backup's first line
  bool backup_made = false;
  bool mbox_changed = false;

  // Releases the locks: the fcntl lock first, then the dotlock it stands
  // inside of for agents that take them in that order.
  ~mbox_run() {
    input.close();
    output.close();
    backup.close();
    if (mbox >= 0) fs.close(mbox);
    lock.release();
  }
  mbox_run(const mbox_run&) = delete;
  mbox_run& operator=(const mbox_run&) = delete;
};

// Opens the mbox and locks it; it must still be the file looked at.
int open_and_lock(mbox_run& run, bool& locking) {
  locking = false;
  int error = run.fs.open_for_update(run.job.dir.fd, run.job.name, run.mbox);
  if (error == 0) error = run.fs.status_of(run.mbox, run.original);
  if (error == 0 && !run.original.same_file(run.job.looked_at)) error = ERROR_FILE_REPLACED;
  if (error == 0) {
    error = run.lock.take(run.mbox, false);
    locking = error != 0 && error != ERROR_LOCKED;
  }
  if (error == 0) error = run.fs.status_of(run.mbox, run.original);
  // A program that held the locks meanwhile may have put a new file at the
  // name (as archivers and Python's mailbox do); the rewrite, which reopens
  // the name, must find the file it locked.
  file_status named;
  if (error == 0) error = run.fs.stat(run.job.dir.fd, run.job.name, named);
  if (error == 0 && !named.same_file(run.original)) error = ERROR_FILE_REPLACED;
  // The look's reads may have given it a new access time: the repair keeps
  // the one from before.
  run.original.accessed = run.job.looked_at.accessed;
  return error;
}

// Where the first change is, under the locks: as the look found it, unless
// the mbox changed since; `unchanged` when a new look finds nothing to do.
// Where it fails, `status` is the run's, as a first look would have ended it.
int find_first_change(mbox_run& run, bool& unchanged, int& status) {
  unchanged = false;
  run.first_change = run.job.first_change;
  if (run.original.same_unchanged_file(run.job.looked_at)) return 0;
  const look_result looked = run.look.decide(run.job.dir.fd, run.job.name, run.original);
  if (looked.status == STATUS_INTERRUPTED) return EINTR;
  status = looked.status;
  if (looked.error != 0) return looked.error;
  unchanged = !looked.repair;
  // Rewritten meanwhile as a single message: another program's new file.
  if (looked.repair && !looked.mbox) {
    status = STATUS_NOT_MOVED;
    return ERROR_FILE_REPLACED;
  }
  run.first_change = looked.first_change;
  return 0;
}

// Where in the backup's first line the repair's length stands, as many
// digits as any length has, and after it the mark.
constexpr int LENGTH_DIGITS = 20;
constexpr std::int64_t LENGTH_FROM_END = 2 + 1 + LENGTH_DIGITS;

// Writes `length` bytes of `text` over the backup's first line, `from_end`
// bytes before its end, and flushes them when `durable`.
int rewrite_backup_line(mbox_run& run, std::int64_t from_end, const char* text, std::size_t length, bool durable) {
  int fd = -1;
  int error = run.fs.open_for_update(run.job.dir.fd, run.job.backup_name, fd);
  if (error != 0) return error;
  error = run.fs.seek(fd, run.header - from_end);
  if (error == 0) error = write_all(run.fs, fd, text, length);
  if (error == 0 && durable) error = run.fs.sync(fd);
  const int closed = run.fs.close(fd);
  return error != 0 ? error : closed;
}

// Writes the repair's length into the backup's first line; the backup's
// own flush makes it durable.
int write_repaired_length(mbox_run& run) {
  char digits[LENGTH_DIGITS + 1];
  std::snprintf(digits, sizeof digits, "%0*" PRId64, LENGTH_DIGITS, run.repaired);
  return rewrite_backup_line(run, LENGTH_FROM_END, digits, LENGTH_DIGITS, false);
}

// Reads the backup's bytes from after its first line on, through `input`.
int read_backup(mbox_run& run) { return run.input.open(run.job.backup_name, run.job.dir.fd, run.header); }

// Writes over the mbox from the first change on, through `output`.
int write_mbox_from_first_change(mbox_run& run) {
  return run.output.open_existing(run.job.name, run.job.dir.fd, run.first_change);
}

// Writes the backup: a first line that says where its bytes belong, then
// the bytes of the mbox from the first change on; flushed, with its name.
// The one reading of those bytes also measures their repair, whose length
// the mbox takes before a byte of the repair is written, so that what an
// agent appends after a crash lies beyond it.
int write_backup(mbox_run& run, bool& creating) {
  run.backed_up = run.original.size - run.first_change;
  creating = true;
  line_writer& backup = run.backup;
  if (!backup.has_buffer()) return ENOMEM;
  int error = backup.create(run.job.backup_name, run.job.dir.fd);
  if (error != 0) return error;
  creating = false;
  run.backup_made = true;
  // Never readable by more than the mbox is.
  error = run.fs.change_mode(backup.descriptor(), run.original.mode & 0600);
  char line[128];
  run.header = std::snprintf(line, sizeof line, "%s %" PRId64 " %" PRId64 " %0*d 0\n", MBOX_BACKUP_TAG,
                             run.first_change, run.backed_up, LENGTH_DIGITS, 0);
  backup.write_verbatim(line, static_cast<std::size_t>(run.header));
  if (error == 0) error = run.input.open(run.job.name, run.job.dir.fd, run.first_change);
  if (error == 0) {
    run.input.set_end(run.original.size);
    run.input.tee(&backup);
    run.output.count_only();
    error = repair_mbox(run.input, run.output, run.original.size);
    if (error == 0) error = run.output.write_buffered();
    run.repaired = run.output.written();
    // What the reading passed over (it seeks ahead only where a
    // Content-Length leads) is copied as it is.
    const std::int64_t teed = run.input.teed();
    run.input.tee(nullptr);
    if (error == 0 && teed < run.original.size) {
      run.input.seek(teed);
      run.input.copy_raw(backup);
      error = run.input.error();
    }
  }
  run.input.close();
  file_status written;
  if (error == 0) error = backup.write_buffered();
  if (error == 0) error = write_repaired_length(run);
  if (error == 0) error = run.fs.status_of(backup.descriptor(), written);
  const int finished = backup.finish(true);
  if (error == 0) error = finished;
  if (error == 0 && written.size != run.header + run.backed_up) error = ERROR_FILE_CHANGED;
  if (error == 0) error = sync_directory(run.fs, run.job.dir, run.mbox);
  return error;
}

// Marks the backup: the mbox has the repair's length, and a recovery that
// finds the mark finishes the repair rather than put the original back.
int mark_backup(mbox_run& run) { return rewrite_backup_line(run, 2, "1", 1, true); }

// Writes the repair over the mbox from the first change on, read from the
// backup. The mbox has its final length, durably, before a byte of it is
// written: mail an agent appends after a crash lies beyond it.
int write_repair(mbox_run& run) {
  run.mbox_changed = true;
  int error = run.fs.truncate(run.mbox, run.first_change + run.repaired);
  if (error == 0) error = run.fs.sync(run.mbox);
  if (error == 0) error = mark_backup(run);
  if (error == 0) error = read_backup(run);
  if (error != 0) return error;
  run.input.drop_as_read();
  if ((error = write_mbox_from_first_change(run)) != 0) return error;
  error = repair_mbox(run.input, run.output, run.header + run.backed_up);
  if (error == 0) error = run.output.write_buffered();
  // The backup must hold what was measured: nobody else writes it.
  if (error == 0 && run.output.written() != run.repaired) error = ERROR_FILE_CHANGED;
  return error;
}

// Gives the mbox its times back, after the last write, and flushes it.
int finish_mbox(mbox_run& run) {
  int error = run.fs.set_times(run.mbox, run.original.accessed, run.original.modified);
  const int finished = run.output.finish(true);
  return error != 0 ? error : finished;
}

// Puts the backed-up bytes back where they came from, and the length and
// times, whatever signal comes meanwhile. Returns 0 or the error.
int put_mbox_back(mbox_run& run) {
  const interrupts_held held;
  run.input.close();
  run.output.close();
  int error = read_backup(run);
  if (error == 0) error = write_mbox_from_first_change(run);
  if (error != 0) return error;
  run.input.copy_raw(run.output);
  error = run.input.error();
  if (error == 0) error = run.output.write_buffered();
  if (error == 0 && run.output.written() != run.backed_up) error = ERROR_FILE_CHANGED;
  if (error == 0) error = run.fs.truncate(run.mbox, run.original.size);
  if (error == 0) error = finish_mbox(run);
  run.input.close();
  return error;
}

// Removes the backup, once what it holds is in the mbox, durably. Should
// the removal not reach the disk, a recovery finds the repair whole.
int remove_backup(mbox_run& run) {
  const int error = run.fs.remove(run.job.dir.fd, run.job.backup_name);
  if (error == 0) (void)sync_directory(run.fs, run.job.dir, run.mbox);
  return error;
}

// Ends a rewrite that failed with `error` (or was interrupted): the mbox
// as it was, and the lines.
int not_rewritten(mbox_run& run, int error, std::FILE* errors) {
  int status = STATUS_NOT_WRITTEN;
  if (run.mbox_changed) {
    const int restore_error = put_mbox_back(run);
    if (restore_error != 0) {
      report_error(errors, run.job.path, error);
      report_error(errors, run.job.backup_path, restore_error);
      return interrupt_signal() != 0 ? STATUS_INTERRUPTED : status;
    }
  }
  run.input.close();
  run.output.close();
  if (run.backup_made) remove_backup(run);
  if (interrupt_signal() != 0) return STATUS_INTERRUPTED;
  report_error(errors, run.job.path, error);
  return status;
}

// Writes the error line of the mbox's dotlock.
void report_lock_error(std::FILE* errors, const char* path, int error) {
  char lock_path[PATH_SIZE + NAME_SIZE];
  std::snprintf(lock_path, sizeof lock_path, "%s.lock", path);
  report_error(errors, lock_path, error);
}

}  // namespace

int rewrite_mbox(const mbox_job& job, file_system& fs, line_reader& input, line_writer& output,
                 look_before_move& look, std::FILE* errors) {
  mbox_run run(job, fs, input, output, look);
  bool locking = false;
  int error = open_and_lock(run, locking);
  if (error == ERROR_LOCKED && interrupt_signal() != 0) return STATUS_INTERRUPTED;
  if (error != 0) {
    if (!locking) {
      report_error(errors, job.path, error);
    } else {
      report_lock_error(errors, job.path, error);
    }
    return STATUS_NOT_MOVED;
  }
  bool unchanged = false;
  int status = STATUS_NOT_OPENED;
  if ((error = find_first_change(run, unchanged, status)) != 0 || unchanged) {
    if (interrupt_signal() != 0) return STATUS_INTERRUPTED;
    if (error != 0) report_error(errors, job.path, error);
    return error != 0 ? status : STATUS_OK;
  }
  bool creating = false;
  error = write_backup(run, creating);
  if (creating) {
    if (interrupt_signal() != 0) return STATUS_INTERRUPTED;
    report_error(errors, job.backup_path, error);
    return error == EEXIST ? STATUS_NOT_MOVED : STATUS_NOT_CREATED;
  }
  if (error == 0 && interrupt_signal() != 0) error = EINTR;
  if (error == 0) error = write_repair(run);
  if (error == 0) error = finish_mbox(run);
  if (error != 0 || interrupt_signal() != 0) return not_rewritten(run, error, errors);
  run.input.close();
  if ((error = remove_backup(run)) != 0) {
    // The repair is whole and durable; the backup is what it was.
    report_error(errors, job.backup_path, error);
  }
  // Agents wait for a dotlock left behind until they take it for stale.
  fs.close(run.mbox);
  run.mbox = -1;
  if ((error = run.lock.release()) != 0) report_lock_error(errors, job.path, error);
  return STATUS_OK;
}
