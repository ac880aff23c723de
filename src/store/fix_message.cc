#include "store/fix_message.h"

#include <cerrno>
#include <cstring>

#include "io/line_reader.h"
#include "io/line_writer.h"
#include "mime/message.h"
#include "platform/interrupt.h"
#include "platform/move_without_replacing.h"
#include "store/backup_name.h"
#include "store/error_line.h"
#include "store/look_before_move.h"
#include "store/maildir_name.h"
#include "store/mbox_rewrite.h"
#include "store/protection.h"
#include "store/put_back.h"
#include "store/repair_batch.h"
#include "store/run_directory.h"
#include "store/status.h"

namespace {

// The streams and the look of a run, with their buffers: allocated once for
// every file of it, and before the first move, so that a run short of
// memory changes nothing.
struct repair_streams {
  explicit repair_streams(file_system& fs) : input(fs), output(fs), look(fs) {}
  line_reader input;
  line_writer output;
  look_before_move look;
};

// One file's run: its names, its directory and files, and what is known
// of them.
struct file_run {
  file_run(const char* path, file_system& fs, std::FILE* errors, repair_batch* batch, repair_streams& streams)
      : path(path), fs(fs), error_stream(errors), batch(batch), dir(fs), input(streams.input),
        output(streams.output), look(streams.look) {}
  // The streams serve the next file.
  ~file_run() {
    input.close();
    output.close();
  }
  file_run(const file_run&) = delete;
  file_run& operator=(const file_run&) = delete;

  run_names names() const { return {path, backup, dir.fd, name, backup_name, repaired_name}; }

  const char* path;
  file_system& fs;
  std::FILE* error_stream;  // written to only through `lines`
  repair_batch* batch;  // null: the file is confirmed on its own
  char backup[BACKUP_PATH_SIZE] = {};
  const char* name = nullptr;
  const char* backup_name = nullptr;
  run_directory dir;
  file_status dir_status;
  bool backup_too_long = false;  // the one failure before the move that names the backup
  bool waits = false;            // for the batch's confirmation
  int batch_status = STATUS_OK;  // of the batch's confirmations on the way
  line_reader& input;
  line_writer& output;
  look_before_move& look;
  file_status moved;     // the message, as looked at before the move
  file_status original;  // the backup, as opened
  file_status repaired;  // the new file
  bool maildir = false;  // a message of a Maildir, named for its sizes
  char renamed[NAME_SIZE] = {};
  const char* repaired_name = nullptr;  // `renamed`, once the new file has it
};

// Makes the backup name, beside the message, and opens their directory.
int resolve(file_run& run) {
  char dir_path[PATH_SIZE];
  run.backup_too_long = !make_backup_name(run.path, run.backup);
  int error = run.backup_too_long ? ENAMETOOLONG : 0;
  if (error == 0) error = split_path(run.path, dir_path, run.name);
  if (error == 0) error = run.dir.open(dir_path);
  const char* slash = std::strrchr(run.backup, '/');
  run.backup_name = slash == nullptr ? run.backup : slash + 1;
  return error;
}

// Whether the file can wait in the batch. A backup name that a repair
// waiting there holds (two files with one stem, one file named twice) is
// free once the batch is confirmed; returns the status of that.
int make_way_in_batch(file_run& run) {
  run.waits = can_wait(run.fs, run.dir, run.dir_status);
  if (!run.waits && run.fs.status_of(run.dir.fd, run.dir_status) != 0) return STATUS_OK;
  return run.batch->holds_backup(run.dir_status, run.backup_name) ? run.batch->confirm() : STATUS_OK;
}

// Refuses what cannot be repaired in place: anything but a regular file.
// Looked at last before the move, so that the file moved is, as nearly as
// can be, the one looked at.
int check_message_file(file_run& run) {
  if (!run.input.has_buffer() || !run.output.has_buffer() || !run.look.has_buffers()) return ENOMEM;
  const int error = run.fs.stat(run.dir.fd, run.name, run.moved);
  if (error != 0) return error;
  if (run.moved.kind == file_status::DIRECTORY) return EISDIR;
  if (run.moved.kind != file_status::REGULAR) return ERROR_NOT_REGULAR_FILE;
  return 0;
}

// Another name of a file whose repair waits in the batch (a hard link):
// its move would change the change time that the removal of the waiting
// backup compares, which would take it for a writer. The batch is confirmed
// first, so that each name is repaired as a run on it alone would repair
// it; returns the status of that.
int make_way_for_another_name(file_run& run) {
  if (run.batch == nullptr || !run.batch->holds_original(run.moved)) return run.batch_status;
  return run.batch_status = worse(run.batch_status, run.batch->confirm());
}

// Looks at the message's name once more right before the move: the look
// reads the whole message, time enough for another program to put a file
// there.
int look_again(file_run& run) {
  file_status now;
  const int error = run.fs.stat(run.dir.fd, run.name, now);
  return error == 0 && !now.same_file(run.moved) ? ERROR_FILE_REPLACED : error;
}

// Where the run's error lines go, once the repairs that wait in the batch
// are confirmed: a standard error that blocks must never hold a message
// beside its backup. Asked only for a line that is to be written.
std::FILE* lines(file_run& run) {
  if (run.batch != nullptr && !run.batch->empty() && interrupt_signal() == 0) {
    run.batch_status = worse(run.batch_status, run.batch->confirm());
  }
  return run.error_stream;
}

// Whether a disk that is full for a file that would wait in the batch may
// be full of the batch's backups, which its confirmation removes.
bool batch_holds_room(const file_run& run, int error) {
  return (error == ENOSPC || error == EDQUOT) && run.waits && !run.batch->empty() && interrupt_signal() == 0;
}

// Confirms the batch once the original is back (`restore_error` 0), without
// a word, for the file to be repaired again; `again` tells whether it may be.
// Otherwise the run ends with `status` and its lines.
int make_room(file_run& run, int restore_error, int error, int status, bool& again) {
  if (restore_error != 0) {
    report(lines(run), run.names(), {error, restore_error});
    return worse(status, run.batch_status);
  }
  again = true;
  return worse(run.batch_status, run.batch->confirm());
}

// Ends a run that could not move the message (status 1). Even a rename
// can find the disk full (xfs). Another file found at its name is the
// message's own line.
int not_moved(file_run& run, int error, bool& again) {
  if (interrupt_signal() != 0) return STATUS_INTERRUPTED;
  if (error == ERROR_FILE_REPLACED) {
    report_error(lines(run), run.path, error);
    return worse(STATUS_NOT_MOVED, run.batch_status);
  }
  if (batch_holds_room(run, error)) return make_room(run, 0, error, STATUS_NOT_MOVED, again);
  report_backup_error(lines(run), run.path, error);
  report_error(lines(run), run.path, error);
  return worse(STATUS_NOT_MOVED, run.batch_status);
}

// Whether the move took another file than the one looked at: one put at
// the message's name in the moment before it. Where the backup name cannot
// be looked at, the open of the backup still refuses anything else.
bool moved_another_file(file_run& run) {
  file_status there;
  return run.fs.stat(run.dir.fd, run.backup_name, there) == 0 && !there.same_file(run.moved);
}

// Ends a run whose move took another file: it goes back under the
// message's name at once, never over anything put there since, and the run
// ends as one that moved nothing (status 1); where it cannot go back, as
// one that cannot open its backup (status 2).
int put_back_another_file(file_run& run) {
  const int error = move_without_replacing(run.fs, run.dir.fd, run.backup_name, run.name);
  if (interrupt_signal() != 0) return STATUS_INTERRUPTED;
  report_error(lines(run), run.path, ERROR_FILE_REPLACED);
  if (error == 0) return worse(STATUS_NOT_MOVED, run.batch_status);
  report_error(lines(run), run.backup, error);
  return worse(STATUS_NOT_OPENED, run.batch_status);
}

// Opens the backup and describes the file actually opened, which must be the
// regular file that was moved there: anything else put at its name in the
// meantime is refused before a byte is read from it.
int open_backup(file_run& run) {
  int error = run.input.open(run.backup_name, run.dir.fd);
  // The backup is read once, and goes once the repair is durable.
  run.input.drop_as_read();
  if (error == 0) error = run.fs.status_of(run.input.descriptor(), run.original);
  if (error == 0 && run.original.kind != file_status::REGULAR) error = ERROR_NOT_REGULAR_FILE;
  if (error == 0 && !run.original.same_file(run.moved)) error = ERROR_FILE_REPLACED;
  return error;
}

// Ends a run that could not open its backup (status 2): the message goes
// back under its own name when what lies at the backup name is still the
// file that was moved, and stays where it is otherwise; the lines come after.
int not_opened(file_run& run, int error) {
  run.input.close();
  file_status there;
  const bool ours = run.fs.stat(run.dir.fd, run.backup_name, there) == 0 && there.same_file(run.moved);
  const int restore_error = ours ? restore(run.fs, run.names(), run.moved) : 0;
  if (interrupt_signal() != 0) return STATUS_INTERRUPTED;
  report_error(lines(run), run.backup, error);
  if (restore_error != 0) report_error(lines(run), run.backup, restore_error);
  return worse(STATUS_NOT_OPENED, run.batch_status);
}

int create_new_file(file_run& run) {
  int error = run.output.create(run.name, run.dir.fd);
  if (error == 0 && run.maildir) run.output.count_bare_line_feeds();
  if (error == 0) error = run.fs.status_of(run.output.descriptor(), run.repaired);
  return error;
}

// Ends a run that could not create the new file (status 3), the original
// back first.
int not_created(file_run& run, int error, bool& again) {
  run.input.close();
  if (run.output.descriptor() >= 0) {
    run.output.close();
    run.fs.remove(run.dir.fd, run.name);
  }
  const int restore_error = restore(run.fs, run.names(), run.original);
  if (batch_holds_room(run, error)) return make_room(run, restore_error, error, STATUS_NOT_CREATED, again);
  report(lines(run), run.names(), {error, restore_error});
  return interrupt_signal() != 0 ? STATUS_INTERRUPTED : worse(STATUS_NOT_CREATED, run.batch_status);
}

// Gives the new file the original's protection and dates.
int protect(file_run& run) {
  const int error = copy_protection(run.fs, run.input.descriptor(), run.output.descriptor(), run.original);
  return error != 0 ? error : copy_times(run.fs, run.output.descriptor(), run.original);
}

// Writes the repair; the new file stays owner-only until its last byte is
// written.
int write_repair(file_run& run) {
  run.output.preallocate(run.original.size);
  const int error = repair_message(run.input, run.output);
  return error != 0 ? error : run.output.write_buffered();
}

// Gives a Maildir message the name its sizes make, which Dovecot reads
// them from, once the repair is whole: until that name is stable, the
// backup beside it is the message.
int take_maildir_name(file_run& run) {
  const std::int64_t size = run.output.written();
  if (!make_maildir_name(run.name, size, size + run.output.bare_line_feeds(), run.renamed)) return ENAMETOOLONG;
  if (std::strcmp(run.renamed, run.name) == 0) return 0;
  const int error = move_without_replacing(run.fs, run.dir.fd, run.name, run.renamed);
  if (error == 0) run.repaired_name = run.renamed;
  return error;
}

// Closes the new file, renamed for its sizes in a Maildir; unless it waits
// in the batch, its bytes and its name are made stable before the only
// other copy may go.
int make_durable(file_run& run) {
  int error = run.output.finish(!run.waits);
  if (error == 0 && run.maildir) error = take_maildir_name(run);
  return error != 0 || run.waits ? error : sync_directory(run.fs, run.dir, run.input.descriptor());
}

// The new file: the repair written, protected and made durable.
int write_new_file(file_run& run) {
  int error = write_repair(run);
  if (error == 0) error = protect(run);
  if (error == 0) error = make_durable(run);
  run.input.close();
  if (error != 0) run.output.close();
  return error;
}

// Ends a run whose new file failed (status 4) or that was interrupted: the
// original back first, then the batch confirmed, then the lines.
int not_written(file_run& run, int error) {
  const int restore_error = undo(run.fs, run.names(), run.original, run.repaired);
  report(lines(run), run.names(), {error, restore_error});
  return interrupt_signal() != 0 ? STATUS_INTERRUPTED : worse(STATUS_NOT_WRITTEN, run.batch_status);
}

// Ends a run the look refused, the file never moved.
int not_looked_at(file_run& run, const look_result& looked) {
  if (looked.error != 0) {
      report_error(lines(run), run.path, looked.error);
  }
  return worse(looked.status, run.batch_status);
}

// Repairs an mbox in its own inode, never through the batch: what waits
// there is confirmed first, so that an error line of the mbox finds every
// other original in its place.
int repair_mbox_file(file_run& run, const look_result& looked) {
  if (run.batch != nullptr && !run.batch->empty()) run.batch_status = worse(run.batch_status, run.batch->confirm());
  if (interrupt_signal() != 0) return STATUS_INTERRUPTED;
  const mbox_job job{run.path, run.backup, run.dir, run.name, run.backup_name, run.moved, looked.first_change};
  return worse(rewrite_mbox(job, run.fs, run.input, run.output, run.look, run.error_stream), run.batch_status);
}

// Removes the backup of a complete, durable repair, or hands the repair to
// the batch to wait for its flush.
int confirm_or_wait(file_run& run) {
  if (run.waits) {
    const waiting_repair repair{run.path,     run.name,     run.dir,
                                run.dir_status, run.original, run.repaired, run.output.written(),
                                run.repaired_name != nullptr ? run.output.written() + run.output.bare_line_feeds() : -1};
    return worse(run.batch_status, run.batch->add(repair));
  }
  run_errors said{};
  const int status = remove_backup(run.fs, run.names(), run.original, run.repaired, said);
  if (said.path != 0 || said.backup != 0) report(lines(run), run.names(), said);
  return worse(status, run.batch_status);
}

// The repair of one file: moved to its backup, which is opened, the new
// file created, the repair written, protected and made durable, then
// confirmed or left to wait in `batch`. `again` is set when the file is to be repaired once
// more, after the batch made room.
int repair_file(const char* path, file_system& fs, std::FILE* errors, repair_batch* batch, repair_streams& streams,
                bool& again) {
  file_run run(path, fs, errors, batch, streams);
  int error = resolve(run);
  if (error == 0 && batch != nullptr && (run.batch_status = make_way_in_batch(run)) == STATUS_INTERRUPTED) {
    return STATUS_INTERRUPTED;
  }
  if (error == 0) error = check_message_file(run);
  // A file that is missing or no regular file is named as the user wrote
  // it: its backup name was never taken.
  if (error != 0 && !run.backup_too_long) {
    return interrupt_signal() != 0 ? STATUS_INTERRUPTED : not_looked_at(run, {false, STATUS_NOT_MOVED, error});
  }
  if (error == 0 && make_way_for_another_name(run) == STATUS_INTERRUPTED) return STATUS_INTERRUPTED;
  // An empty file holds no header block, and nothing to lose: it stays as
  // it is, so that an empty backup beside its message is only ever the
  // claim on the name that a stopped run left (move_without_replacing).
  if (error == 0 && run.moved.size == 0) return interrupt_signal() != 0 ? STATUS_INTERRUPTED : run.batch_status;
  // Read before it is moved: a file that holds no message, or that its
  // repair would leave as it is, is never moved at all.
  if (error == 0) {
    const look_result looked = run.look.decide(run.dir.fd, run.name, run.moved);
    if (!looked.repair) return not_looked_at(run, looked);
    if (looked.mbox) return repair_mbox_file(run, looked);
    // Only a file that changes is asked about: the others keep their names.
    if (const int looked_error = is_maildir_folder(fs, run.dir.fd, run.maildir)) {
      return not_looked_at(run, {false, STATUS_NOT_MOVED, looked_error});
    }
  }
  if (interrupt_signal() != 0) return STATUS_INTERRUPTED;
  if (error == 0) error = look_again(run);
  if (error == 0) error = move_without_replacing(fs, run.dir.fd, run.name, run.backup_name);
  if (error != 0) return not_moved(run, error, again);
  if (moved_another_file(run)) return put_back_another_file(run);
  if ((error = open_backup(run)) != 0) return not_opened(run, error);
  // The look's reads may have given it a new access time: the repair keeps
  // the one from before.
  run.original.accessed = run.moved.accessed;
  if (interrupt_signal() != 0) {
    run.input.close();
    restore(fs, run.names(), run.original);
    return STATUS_INTERRUPTED;
  }
  if ((error = create_new_file(run)) != 0) return not_created(run, error, again);
  error = write_new_file(run);
  if (batch_holds_room(run, error)) {
    return make_room(run, undo(fs, run.names(), run.original, run.repaired), error, STATUS_NOT_WRITTEN, again);
  }
  if (error != 0 || interrupt_signal() != 0) return not_written(run, error);
  return confirm_or_wait(run);
}

// A run that failed and was interrupted ends by the signal, as the caller
// is to see; one that is complete stays so.
int as_interrupted(int status) { return status != STATUS_OK && interrupt_signal() != 0 ? STATUS_INTERRUPTED : status; }

}  // namespace

int fix_message_file(const char* path, file_system& fs, std::FILE* errors) {
  repair_streams streams(fs);
  bool again = false;
  return as_interrupted(repair_file(path, fs, errors, nullptr, streams, again));
}

int fix_message_files(int count, char** paths, file_system& fs, std::FILE* errors) {
  if (count == 1) return fix_message_file(paths[0], fs, errors);
  repair_batch batch(fs, errors);
  repair_streams streams(fs);
  int worst = STATUS_OK;
  for (int i = 0; i < count && worst != STATUS_INTERRUPTED; ++i) {
    bool again = false;
    int status = repair_file(paths[i], fs, errors, batch.usable() ? &batch : nullptr, streams, again);
    if (again && status != STATUS_INTERRUPTED) {
      status = worse(status, repair_file(paths[i], fs, errors, &batch, streams, again));
    }
    worst = worse(worst, status);
  }
  return as_interrupted(worse(worst, batch.confirm()));
}
