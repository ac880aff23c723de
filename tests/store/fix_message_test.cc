#include "mime/message.h"
#include "store/backup_name.h"
#include "store/error_line.h"
#include "store/fix_message.h"
#include "store/protection.h"
#include "store/status.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/line_reader.h"
#include "io/line_writer.h"
#include "platform/interrupt.h"
#include "recording_file_system.h"
#include "test_util.h"

namespace {

TEST(MakeBackupName, CutsTheFilesOwnNameAtItsLastDotWithin255Characters) {
  struct name_case {
    std::string path;
    bool fits;
    std::string backup;  // its first 255 characters where it does not fit
  };
  const name_case cases[] = {
      {"00012.msg", true, "00012.bak"},
      {"inbox/00012.msg", true, "inbox/00012.bak"},
      {"1735000000.M1P2.host:2,S", true, "1735000000.M1P2.bak"},
      {"message", true, "message.bak"},
      {"a.b.c", true, "a.b.bak"},
      // A dot in a directory's name never moves the backup out of it.
      {"inbox.dir/12", true, "inbox.dir/12.bak"},
      {"./00013", true, "./00013.bak"},
      {"~/.mail/inbox/12", true, "~/.mail/inbox/12.bak"},
      {"/home/alice.smith/Mail/12", true, "/home/alice.smith/Mail/12.bak"},
      // A dot that begins the name is part of it.
      {".hidden", true, ".hidden.bak"},
      {"mail/.msg", true, "mail/.msg.bak"},
      {".hidden.msg", true, ".hidden.bak"},
      {"x.bak", true, "x.bak"},
      {"x.", true, "x.bak"},
      {"", true, ".bak"},
      {std::string(251, 'a'), true, std::string(251, 'a') + ".bak"},
      {std::string(251, 'a') + ".msg", true, std::string(251, 'a') + ".bak"},
      {"d.d/" + std::string(247, 'a'), true, "d.d/" + std::string(247, 'a') + ".bak"},
      {std::string(252, 'a'), false, std::string(252, 'a') + ".ba"},
      {std::string(252, 'a') + ".m", false, std::string(252, 'a') + ".ba"},
      {std::string(254, 'a') + ".msg", false, std::string(254, 'a') + "."},
      {"d.d/" + std::string(248, 'a'), false, "d.d/" + std::string(248, 'a') + ".ba"},
      {std::string(1000, 'a'), false, std::string(255, 'a')},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.path);
    char backup[BACKUP_PATH_SIZE];
    EXPECT_EQ(make_backup_name(c.path.c_str(), backup), c.fits);
    EXPECT_EQ(std::string(backup), c.backup);
  }
}

// What a run of fix_message_file left behind.
struct driver_outcome {
  int status;
  std::string errors;
};

driver_outcome fix(const std::string& path, file_system& fs) {
  const captured run = capture_errors([&](std::FILE* errors) { return fix_message_file(path.c_str(), fs, errors); });
  return {run.status, run.errors};
}

const char MESSAGE[] = "Subject: hi\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\nbody\r\n";
const char REPAIRED[] =
    "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\nMIME-Version: 1.0\r\n"
    "Subject: hi\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\nbody\r\n";

TEST(FixMessageFile, RepairsInPlaceAndDeletesTheBackup) {
  temp_dir dir;
  write_file(dir.path("x.msg"), MESSAGE);
  ::chmod(dir.path("x.msg").c_str(), 0640);
  faulty_file_system fs;
  const driver_outcome outcome = fix(dir.path("x.msg"), fs);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(read_file(dir.path("x.msg")), REPAIRED);
  EXPECT_FALSE(exists(dir.path("x.bak")));
  struct stat st {};
  ::stat(dir.path("x.msg").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Where the message is after a run.
enum where { REPAIRED_IN_PLACE, ORIGINAL_IN_PLACE, ORIGINAL_AS_BACKUP, ORIGINAL_AND_REPAIRED };

TEST(FixMessageFile, EveryFailingCallHasItsStatusAndLosesNothing) {
  struct failure_case {
    const char* name;
    fs_call call;
    int nth;
    int error;
    bool and_after;
    int status;
    std::string errors;  // with @ for the directory
    where message;
    unsigned mode = 0644;  // of the original
    bool lookup_only = false;  // the directory may be searched but not read
  };
  const failure_case cases[] = {
      // Named as given: the backup name was never taken.
      {"directory", fs_call::open_directory, 1, EACCES, false, 1, "@/x.msg: Permission denied\n", ORIGINAL_IN_PLACE},
      {"stat", fs_call::stat, 1, EACCES, false, 1, "@/x.msg: Permission denied\n", ORIGINAL_IN_PLACE},
      {"rename", fs_call::rename_noreplace, 1, EXDEV, false, 1, "@/x.bak: Invalid cross-device link\n@/x.msg: Invalid cross-device link\n", ORIGINAL_IN_PLACE},
      // The look before the move opens the message first.
      {"open of the message", fs_call::open_for_reading, 1, EACCES, false, 2, "@/x.msg: Permission denied\n",
       ORIGINAL_IN_PLACE},
      {"status of the message", fs_call::status_of, 1, EIO, false, 2, "@/x.msg: Input/output error\n",
       ORIGINAL_IN_PLACE},
      {"open backup", fs_call::open_for_reading, 2, EACCES, false, 2, "@/x.bak: Permission denied\n", ORIGINAL_IN_PLACE},
      {"open backup, putting it back fails", fs_call::open_for_reading, 2, EACCES, false, 2,
       "@/x.bak: Permission denied\n@/x.bak: Input/output error\n", ORIGINAL_AS_BACKUP},
      {"create", fs_call::create, 1, EROFS, false, 3, "@/x.msg: Read-only file system\n", ORIGINAL_IN_PLACE},
      {"create, putting it back fails", fs_call::create, 1, EMFILE, false, 3,
       "@/x.msg: Too many open files\n@/x.bak: Input/output error\n", ORIGINAL_AS_BACKUP},
      {"status of the backup", fs_call::status_of, 2, EIO, false, 2, "@/x.bak: Input/output error\n", ORIGINAL_IN_PLACE},
      {"mode refused, new file more open", fs_call::change_mode, 1, EPERM, false, 4, "@/x.msg: Operation not permitted\n",
       ORIGINAL_IN_PLACE, 0400},
      {"mode refused, new file no more open", fs_call::change_mode, 1, ENOSYS, false, 0, "", REPAIRED_IN_PLACE, 0644},
      {"mode fails, new file no more open", fs_call::change_mode, 1, EIO, false, 4, "@/x.msg: Input/output error\n",
       ORIGINAL_IN_PLACE, 0644},
      {"owner refused, the file shows it all the same", fs_call::change_owner, 1, EPERM, true, 0, "", REPAIRED_IN_PLACE},
      {"status of the new file, just made", fs_call::status_of, 3, EIO, false, 3, "@/x.msg: Input/output error\n",
       ORIGINAL_IN_PLACE},
      {"status of the new file, its owner kept", fs_call::status_of, 4, EIO, false, 4, "@/x.msg: Input/output error\n",
       ORIGINAL_IN_PLACE},
      {"ACL refused", fs_call::copy_access_control, 1, EPERM, false, 4, "@/x.msg: Operation not permitted\n",
       ORIGINAL_IN_PLACE},
      {"times refused", fs_call::set_times, 1, EPERM, false, 0, "", REPAIRED_IN_PLACE},
      {"times fail", fs_call::set_times, 1, EIO, false, 4, "@/x.msg: Input/output error\n", ORIGINAL_IN_PLACE},
      {"attributes fail", fs_call::copy_attributes, 1, EIO, false, 4, "@/x.msg: Input/output error\n",
       ORIGINAL_IN_PLACE},
      {"first read", fs_call::read, 1, EIO, false, 4, "@/x.msg: Input/output error\n", ORIGINAL_IN_PLACE},
      {"later read", fs_call::read, 3, EIO, false, 4, "@/x.msg: Input/output error\n", ORIGINAL_IN_PLACE},
      {"rewind", fs_call::seek, 1, EIO, false, 4, "@/x.msg: Input/output error\n", ORIGINAL_IN_PLACE},
      {"write", fs_call::write, 2, ENOSPC, true, 4, "@/x.msg: No space left on device\n", ORIGINAL_IN_PLACE},
      {"fsync", fs_call::sync, 1, EIO, false, 4, "@/x.msg: Input/output error\n", ORIGINAL_IN_PLACE},
      {"close of the new file", fs_call::close, 2, EDQUOT, false, 4, "@/x.msg: Disk quota exceeded\n", ORIGINAL_IN_PLACE},
      {"putting the original back", fs_call::rename_noreplace, 2, EACCES, false, 4,
       "@/x.msg: Input/output error\n@/x.bak: Permission denied\n", ORIGINAL_AS_BACKUP},
      {"directory fsync fails", fs_call::sync, 2, EIO, false, 4, "@/x.msg: Input/output error\n", ORIGINAL_IN_PLACE},
      // A directory that cannot be flushed says so in one of four ways.
      {"directory fsync unsupported (EINVAL)", fs_call::sync, 2, EINVAL, false, 0, "", REPAIRED_IN_PLACE},
      {"directory fsync unsupported (ENOTSUP)", fs_call::sync, 2, ENOTSUP, false, 0, "", REPAIRED_IN_PLACE},
      {"directory fsync unsupported (EOPNOTSUPP)", fs_call::sync, 2, EOPNOTSUPP, false, 0, "", REPAIRED_IN_PLACE},
      {"directory fsync unsupported (ENOSYS)", fs_call::sync, 2, ENOSYS, false, 0, "", REPAIRED_IN_PLACE},
      {"directory not readable, file system flushed", fs_call::sync_file_system, 2, EIO, false, 0, "",
       REPAIRED_IN_PLACE, 0644, true},
      {"directory not readable, file system flush fails", fs_call::sync_file_system, 1, EIO, false, 4,
       "@/x.msg: Input/output error\n", ORIGINAL_IN_PLACE, 0644, true},
      {"delete of the backup", fs_call::remove, 1, EACCES, false, 0, "@/x.bak: Permission denied\n",
       ORIGINAL_AND_REPAIRED},
      // The look for a Maildir beside the folder comes after the look at
      // the message; the message's name is looked at again right before
      // the move, and the backup's right after it; the open of the backup
      // checks it all the same.
      {"the look for a Maildir", fs_call::stat, 2, EIO, false, 1, "@/x.msg: Input/output error\n", ORIGINAL_IN_PLACE},
      {"the look again before the move", fs_call::stat, 3, EIO, false, 1,
       "@/x.bak: Input/output error\n@/x.msg: Input/output error\n", ORIGINAL_IN_PLACE},
      {"the look at what the move took", fs_call::stat, 4, EIO, false, 0, "", REPAIRED_IN_PLACE},
      {"the look at the backup before its removal", fs_call::stat, 5, EIO, false, 0, "@/x.bak: Input/output error\n",
       ORIGINAL_AND_REPAIRED},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("x.msg"), MESSAGE);
    ::chmod(dir.path("x.msg").c_str(), c.mode);
    faulty_file_system fs;
    fs.io_limit = 16;  // many reads and writes, so that any of them can fail
    fs.directories_lookup_only = c.lookup_only;
    fs.fail(c.call, c.nth, c.error, c.and_after);
    // Putting the original back is only tried after a failure.
    if (c.call == fs_call::rename_noreplace && c.nth == 2) fs.fail(fs_call::write, 1, EIO);
    if (c.message == ORIGINAL_AS_BACKUP && c.status != 4) fs.fail(fs_call::rename_noreplace, 2, EIO);
    const driver_outcome outcome = fix(dir.path("x.msg"), fs);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.errors, in_dir(c.errors, dir));
    if (c.lookup_only && c.status == 0) {
      EXPECT_EQ(fs.count(fs_call::sync_file_system), 1) << "the directory's names reach the disk with the file system";
    } else {
      EXPECT_GE(fs.count(c.call), c.nth) << "the call to fail was never made";
    }
    switch (c.message) {
      case REPAIRED_IN_PLACE:
        EXPECT_EQ(read_file(dir.path("x.msg")), REPAIRED);
        EXPECT_FALSE(exists(dir.path("x.bak")));
        break;
      case ORIGINAL_IN_PLACE:
        EXPECT_EQ(read_file(dir.path("x.msg")), MESSAGE);
        EXPECT_FALSE(exists(dir.path("x.bak")));
        break;
      case ORIGINAL_AS_BACKUP:
        EXPECT_EQ(read_file(dir.path("x.bak")), MESSAGE);
        EXPECT_FALSE(exists(dir.path("x.msg")));
        break;
      case ORIGINAL_AND_REPAIRED:
        EXPECT_EQ(read_file(dir.path("x.msg")), REPAIRED);
        EXPECT_EQ(read_file(dir.path("x.bak")), MESSAGE);
        break;
    }
  }
}

// Forgets the interrupt a case noted, however the case ends.
struct interrupt_cleared {
  interrupt_cleared() { clear_interrupt(); }
  ~interrupt_cleared() { clear_interrupt(); }
};

TEST(FixMessageFile, AnInterruptAtAnyCallUndoesTheRunUntilTheBackupGoes) {
  struct setup {
    const char* name;
    bool directory_unreadable;  // the file system is flushed instead of the directory
  };
  const setup setups[] = {{"directory flushed", false}, {"file system flushed", true}};
  for (const setup& s : setups) {
    SCOPED_TRACE(s.name);
    const auto prepare = [&](faulty_file_system& fs) {
      fs.io_limit = 16;  // many reads and writes, to land between
      fs.directories_lookup_only = s.directory_unreadable;
    };
    // An undisturbed run tells how many calls of each kind there are.
    faulty_file_system counted;
    prepare(counted);
    {
      temp_dir dir;
      write_file(dir.path("x.msg"), MESSAGE);
      ASSERT_EQ(fix(dir.path("x.msg"), counted).status, 0);
    }
    EXPECT_GT(counted.count(fs_call::read), 2);
    EXPECT_GT(counted.count(fs_call::write), 2);
    EXPECT_EQ(counted.count(fs_call::sync), s.directory_unreadable ? 1 : 2);
    EXPECT_EQ(counted.count(fs_call::sync_file_system), s.directory_unreadable ? 1 : 0);
    EXPECT_EQ(counted.count(fs_call::remove), 1) << "the backup's";

    for (std::size_t kind = 0; kind < static_cast<std::size_t>(fs_call::count_); ++kind) {
      const fs_call call = static_cast<fs_call>(kind);
      for (int n = 1; n <= counted.count(call); ++n) {
        SCOPED_TRACE(std::string("interrupt just before ") + call_name(call) + " call " + std::to_string(n));
        const interrupt_cleared cleared;
        temp_dir dir;
        write_file(dir.path("x.msg"), MESSAGE);
        faulty_file_system fs;
        bool noted = false;
        // First, so that it also comes before a call made to fail.
        fs.before(call, n, [&] {
          noted = true;
          note_interrupt(SIGTERM);
        });
        prepare(fs);
        const driver_outcome outcome = fix(dir.path("x.msg"), fs);
        EXPECT_TRUE(noted) << "the run never made that call";
        EXPECT_EQ(interrupt_signal(), SIGTERM);
        EXPECT_EQ(outcome.errors, "");
        EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"x.msg"});
        // The look at the backup, its removal and the directory's close are
        // the only calls after the last look at the interrupt: by then the
        // repair is on disk and the run complete.
        const bool last = n == counted.count(call);
        if (call == fs_call::remove || (call == fs_call::stat && last) || (call == fs_call::close && last)) {
          EXPECT_EQ(outcome.status, STATUS_OK);
          EXPECT_EQ(read_file(dir.path("x.msg")), REPAIRED);
        } else {
          EXPECT_EQ(outcome.status, STATUS_INTERRUPTED);
          EXPECT_EQ(read_file(dir.path("x.msg")), MESSAGE);
        }
      }
    }
  }
}

TEST(FixMessageFile, AnInterruptDuringThePutBackDoesNotStopIt) {
  struct put_back_case {
    const char* name;
    int first_signal;  // what began the put-back: this signal, or a failed write when 0
    fs_call call;      // a second signal comes just before this call of the put-back
    int nth;
  };
  const put_back_case cases[] = {
      {"after a failed write, at the partial file's removal", 0, fs_call::remove, 1},
      {"after a failed write, at the rename back", 0, fs_call::rename_noreplace, 2},
      {"after an interrupt, at the partial file's removal", SIGINT, fs_call::remove, 1},
      {"after an interrupt, at the rename back", SIGINT, fs_call::rename_noreplace, 2},
  };
  for (const put_back_case& c : cases) {
    SCOPED_TRACE(c.name);
    const interrupt_cleared cleared;
    temp_dir dir;
    write_file(dir.path("x.msg"), MESSAGE);
    faulty_file_system fs;
    fs.io_limit = 16;
    // The first write comes after the move: the look before it writes nothing.
    if (c.first_signal != 0) {
      fs.before(fs_call::write, 1, [&] { note_interrupt(c.first_signal); });
    } else {
      fs.fail(fs_call::write, 1, EIO);
    }
    bool noted = false;
    fs.before(c.call, c.nth, [&] {
      noted = true;
      note_interrupt(SIGHUP);
    });
    const driver_outcome outcome = fix(dir.path("x.msg"), fs);
    EXPECT_TRUE(noted) << "the put-back never made that call";
    EXPECT_EQ(outcome.status, STATUS_INTERRUPTED);
    EXPECT_EQ(interrupt_signal(), c.first_signal != 0 ? c.first_signal : SIGHUP) << "the first signal is the one kept";
    // Once interrupted, the run writes nothing more, not even the line of
    // a failure that came first: a standard error that blocks must not
    // keep it from ending.
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"x.msg"});
    EXPECT_EQ(read_file(dir.path("x.msg")), MESSAGE);
  }
}

}  // namespace

namespace {

TEST(FixMessageFile, RefusesWhatIsPutInPlaceOfTheBackup) {
  struct swap_case {
    const char* name;
    void (*put)(const std::string& path);
    const char* description;
  };
  const swap_case cases[] = {
      {"FIFO", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }, "Not a regular file"},
      {"another regular file", [](const std::string& path) { write_file(path, "Subject: forged\r\n\r\n"); },
       "Replaced by another file"},
      {"a directory", [](const std::string& path) { ::mkdir(path.c_str(), 0700); }, "Not a regular file"},
  };
  for (const swap_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("x.msg"), MESSAGE);
    faulty_file_system fs;
    // Between the rename and the open, someone else takes the backup name.
    int reads_before = -1;
    fs.before(fs_call::open_for_reading, 2, [&] {
      reads_before = fs.count(fs_call::read);
      ::rename(dir.path("x.bak").c_str(), dir.path("moved").c_str());
      c.put(dir.path("x.bak"));
    });
    const driver_outcome outcome = fix(dir.path("x.msg"), fs);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.errors, dir.path("x.bak") + ": " + c.description + "\n");
    EXPECT_FALSE(exists(dir.path("x.msg"))) << "nothing written";
    EXPECT_EQ(fs.count(fs_call::read), reads_before) << "nothing read after the move";
    EXPECT_EQ(read_file(dir.path("moved")), MESSAGE);
  }
}

}  // namespace

namespace {

// What `command` prints, run by the shell in `dir`.
std::string shell_in(const temp_dir& dir, const std::string& command) {
  return shell("cd '" + dir.dir + "' && " + command + " 2>&1").out;
}

TEST(FixMessageFile, ADirectorysDefaultACLNeverReachesTheNewFile) {
  temp_dir dir;
  write_file(dir.path("x.msg"), MESSAGE);
  ::chmod(dir.path("x.msg").c_str(), 0644);
  // Given after the original was made: the new file alone would take it.
  const std::string set = shell_in(dir, "setfacl -d -m u:65534:rwx . && echo done");
  if (set != "done\n") GTEST_SKIP() << "no default ACL here: " << set;
  const std::string original_acl = shell_in(dir, "getfacl -cpn x.msg");

  faulty_file_system fs;
  std::string between;  // after the mode is set, before the original's ACL
  fs.before(fs_call::copy_access_control, 1, [&] { between = shell_in(dir, "getfacl -cpn x.msg"); });
  const driver_outcome outcome = fix(dir.path("x.msg"), fs);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(between.find("user:65534"), std::string::npos) << between;
  EXPECT_EQ(shell_in(dir, "getfacl -cpn x.msg"), original_acl);
  EXPECT_EQ(read_file(dir.path("x.msg")), REPAIRED);
}

}  // namespace

driver_outcome fix_many(const temp_dir& dir, const std::vector<std::string>& names, file_system& fs) {
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back(dir.path(name));
  std::vector<char*> args;
  for (std::string& path : paths) args.push_back(path.data());
  const captured run = capture_errors(
      [&](std::FILE* errors) { return fix_message_files(static_cast<int>(args.size()), args.data(), fs, errors); });
  return {run.status, run.errors};
}

// A run over many files on a file system that one flush makes durable
// keeps every backup until that flush, and only then deletes them.
TEST(FixMessageFiles, BackupsGoOnlyAfterTheFlushOfTheirBatch) {
  struct batch_case {
    const char* name;
    std::vector<std::string> files;
    bool whole;          // the file system is flushed as one
    int flush_fails_at;  // that flush of the file system fails (0: none)
    int status;
    std::string errors;  // @ stands for the directory
    int flushes;         // of the file system
    const char* kernel = nullptr;  // the release to pretend, if any
    int removes_fail = 0;  // the error every removal fails with after the flush fails, if any
    bool linked = false;   // the second file is another name of the first (a hard link)
  };
  const batch_case cases[] = {
      {"one flush for three files", {"a.msg", "b.msg", "c.msg"}, true, 0, 0, "", 1},
      {"the flush fails: every original back", {"a.msg", "b.msg", "c.msg"}, true, 1, 4,
       "@/a.msg: Input/output error\n@/b.msg: Input/output error\n@/c.msg: Input/output error\n", 1},
      {"a backup name the batch holds flushes it first", {"a.msg", "a.txt", "b.msg"}, true, 0, 0, "", 2},
      {"that flush fails", {"a.msg", "a.txt"}, true, 1, 4, "@/a.msg: Input/output error\n", 2},
      {"no such flush: each file on its own", {"a.msg", "b.msg", "c.msg"}, false, 0, 0, "", 0},
      // Before 5.8 the flush of a file system reports no error of writing back.
      {"a kernel whose flush says nothing of failures: each file on its own", {"a.msg", "b.msg"}, true, 0, 0, "", 0,
       "5.7.19"},
      {"a kernel of 5.8 on: one flush", {"a.msg", "b.msg"}, true, 0, 0, "", 1, "5.8.0-1-amd64"},
      {"a release that cannot be read: each file on its own", {"a.msg", "b.msg"}, true, 0, 0, "", 0, "unknown"},
      // A file system that turned read-only: the failing removal is named,
      // and each backup stays beside its repair.
      {"read-only at the flush", {"a.msg", "b.msg"}, true, 1, 4,
       "@/a.msg: Read-only file system\n@/a.bak: Read-only file system\n"
       "@/b.msg: Read-only file system\n@/b.bak: Read-only file system\n", 1, nullptr, EROFS},
      // The move of the second name would change the change time of the
      // first's waiting backup, taken then for a writer's: the batch is
      // confirmed before it, and each name repaired as alone.
      {"two names of one file: the batch confirmed before the second moves", {"a.msg", "b.msg", "c.msg"}, true, 0, 0,
       "", 2, nullptr, 0, true},
  };
  for (const batch_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    for (const std::string& name : c.files) write_file(dir.path(name), MESSAGE);
    if (c.linked) {
      std::filesystem::remove(dir.path(c.files[1]));
      std::filesystem::create_hard_link(dir.path(c.files[0]), dir.path(c.files[1]));
    }
    faulty_file_system fs;
    fs.flushes_whole = c.whole;
    if (c.kernel != nullptr) fs.kernel = c.kernel;
    // At every flush of the file system, the repairs it confirms (those
    // no flush before confirmed) are complete and their originals still
    // there.
    int checked = 0;
    std::vector<std::string> confirmed;
    for (int n = 1; n <= 3; ++n) {
      fs.before(fs_call::sync_file_system, n, [&] {
        ++checked;
        for (const std::string& name : c.files) {
          if (!exists(dir.path(name))) continue;
          const std::string backup = name.substr(0, name.rfind('.')) + ".bak";
          if (read_file(dir.path(name)) == REPAIRED &&
              std::find(confirmed.begin(), confirmed.end(), name) == confirmed.end()) {
            EXPECT_TRUE(exists(dir.path(backup))) << name;
            confirmed.push_back(name);
          }
        }
      });
    }
    if (c.flush_fails_at != 0) fs.fail(fs_call::sync_file_system, c.flush_fails_at, c.removes_fail ? EROFS : EIO);
    // Nothing is removed before the flush.
    if (c.removes_fail != 0) fs.fail(fs_call::remove, 1, c.removes_fail, true);
    const driver_outcome outcome = fix_many(dir, c.files, fs);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.errors, in_dir(c.errors, dir));
    EXPECT_EQ(fs.count(fs_call::sync_file_system), c.flushes);
    EXPECT_EQ(checked, c.flushes);
    std::vector<std::string> expected = c.files;
    for (const std::string& name : c.files) {
      if (c.removes_fail != 0) expected.push_back(name.substr(0, name.rfind('.')) + ".bak");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.dir), expected) << "a backup left, or one missing";
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      if (c.removes_fail != 0) {
        EXPECT_EQ(read_file(dir.path(c.files[i])), REPAIRED) << "the repair stays where it cannot be removed";
        EXPECT_EQ(read_file(dir.path(c.files[i].substr(0, 1) + ".bak")), MESSAGE) << "the original beside it";
        continue;
      }
      // After a failed flush, the files it would have confirmed are the
      // originals again; those confirmed before stay repaired.
      const bool put_back = c.flush_fails_at != 0 && (c.flushes == 1 || i == 0);
      EXPECT_EQ(read_file(dir.path(c.files[i])), put_back ? MESSAGE : REPAIRED) << c.files[i];
    }
  }
}

TEST(FixMessageFiles, ABatchHoldsAtMostAThousandFiles) {
  temp_dir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 1001; ++i) names.push_back(std::to_string(i) + ".msg");
  for (const std::string& name : names) write_file(dir.path(name), MESSAGE);
  faulty_file_system fs;
  fs.flushes_whole = true;
  const driver_outcome outcome = fix_many(dir, names, fs);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(fs.count(fs_call::sync_file_system), 2);
  EXPECT_EQ(names_in(dir.dir).size(), names.size());
  EXPECT_EQ(read_file(dir.path("1000.msg")), REPAIRED);
}

TEST(FixMessageFiles, AnInterruptPutsBackTheUnconfirmedFiles) {
  struct interrupt_case {
    const char* name;
    bool whole;  // the file system is flushed as one: the files wait in a batch
    std::vector<std::string> repaired;
  };
  const interrupt_case cases[] = {
      {"in a batch, every file of it", true, {}},
      {"each file confirmed on its own, the one being repaired", false, {"a.msg", "b.msg"}},
  };
  for (const interrupt_case& c : cases) {
    SCOPED_TRACE(c.name);
    const interrupt_cleared cleared;
    temp_dir dir;
    const std::vector<std::string> names = {"a.msg", "b.msg", "c.msg", "d.msg"};
    for (const std::string& name : names) write_file(dir.path(name), MESSAGE);
    faulty_file_system fs;
    fs.flushes_whole = c.whole;
    // In the middle of the third file.
    fs.before(fs_call::create, 3, [] { note_interrupt(SIGTERM); });
    const driver_outcome outcome = fix_many(dir, names, fs);
    EXPECT_EQ(outcome.status, STATUS_INTERRUPTED);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(names_in(dir.dir), names);
    for (const std::string& name : names) {
      const bool repaired = std::find(c.repaired.begin(), c.repaired.end(), name) != c.repaired.end();
      EXPECT_EQ(read_file(dir.path(name)), repaired ? REPAIRED : MESSAGE) << name;
    }
  }
}

// What a failed run puts back, and removes, is only what it made and moved:
// a file put at either name meanwhile stays where it is.
TEST(FixMessageFile, APutBackMovesAndRemovesOnlyItsOwnFiles) {
  const char FOREIGN[] = "another's file\r\n";
  struct swap_case {
    const char* name;
    fs_call call;  // just before this call, the swap; then the call fails
    int nth;
    int error;
    const char* swap_in;  // the name the foreign file takes
    int status;
    std::string errors;  // @ stands for the directory
    std::vector<std::string> names;
  };
  const swap_case cases[] = {
      {"status 3, another file at the backup name", fs_call::create, 1, EROFS, "x.bak", 3,
       "@/x.msg: Read-only file system\n@/x.bak: Replaced by another file\n", {"moved", "x.bak"}},
      {"status 4, another file at the message name", fs_call::write, 2, ENOSPC, "x.msg", 4,
       "@/x.msg: No space left on device\n@/x.bak: File exists\n", {"x.bak", "x.msg"}},
  };
  for (const swap_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("x.msg"), MESSAGE);
    faulty_file_system fs;
    fs.io_limit = 16;
    fs.before(c.call, c.nth, [&] {
      if (std::string(c.swap_in) == "x.bak") {
        ASSERT_EQ(::rename(dir.path("x.bak").c_str(), dir.path("moved").c_str()), 0);
      }
      ASSERT_EQ(::rename(dir.path(c.swap_in).c_str(), dir.path("gone").c_str()) == 0 || errno == ENOENT, true);
      write_file(dir.path(c.swap_in), FOREIGN);
    });
    fs.fail(c.call, c.nth, c.error, true);
    const driver_outcome outcome = fix(dir.path("x.msg"), fs);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.errors, in_dir(c.errors, dir));
    std::remove(dir.path("gone").c_str());
    EXPECT_EQ(names_in(dir.dir), c.names);
    EXPECT_EQ(read_file(dir.path(c.swap_in)), FOREIGN) << "the foreign file stays";
    const std::string original = c.names[0];
    EXPECT_EQ(read_file(dir.path(original)), MESSAGE) << "the original is whole";
  }
}

// One file named twice: the second run finds its backup name held by the
// first, whose batch is confirmed first; that flush failing puts the
// original back, and the second run repairs it.
TEST(FixMessageFiles, TheSameFileTwiceWhenTheFirstFlushFails) {
  temp_dir dir;
  write_file(dir.path("a.msg"), MESSAGE);
  faulty_file_system fs;
  fs.flushes_whole = true;
  fs.fail(fs_call::sync_file_system, 1, EIO);
  const driver_outcome outcome = fix_many(dir, {"a.msg", "a.msg"}, fs);
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.errors, in_dir("@/a.msg: Input/output error\n", dir));
  EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"a.msg"});
  EXPECT_EQ(read_file(dir.path("a.msg")), REPAIRED);
}

namespace {

const char APPENDED[] = "more of the body, written during the run\r\n";
const char FOREIGN[] = "another's file\r\n";

void append_to(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// Another program at work on the backup while the repair waits for its
// flush: the backup goes only while it is the file that was read,
// unchanged. Bytes written to it since come back under the message's name;
// a file put at its name stays there.
TEST(FixMessageFiles, TheBackupGoesOnlyWhileItIsTheFileThatWasRead) {
  enum action { APPEND, SWAP, APPEND_AND_REPLACE_THE_MESSAGE };
  struct other_case {
    const char* name;
    std::vector<std::string> files;
    fs_call call;  // just before its first call, the other program works
    std::string target;  // on this backup
    action what;
    int status;
    std::string errors;  // @ stands for the directory
    std::map<std::string, std::string> left;  // every name, and what it holds
  };
  const std::string grown = std::string(MESSAGE) + APPENDED;
  const other_case cases[] = {
      {"one file, appended to", {"x.msg"}, fs_call::sync, "x.bak", APPEND, 4,
       "@/x.msg: File changed while being repaired\n", {{"x.msg", grown}}},
      {"one file, another file at the backup name", {"x.msg"}, fs_call::sync, "x.bak", SWAP, 0, "",
       {{"x.msg", REPAIRED}, {"x.bak", FOREIGN}, {"moved", MESSAGE}}},
      {"one file, appended to, and the message's name taken", {"x.msg"}, fs_call::sync, "x.bak",
       APPEND_AND_REPLACE_THE_MESSAGE, 4, "@/x.msg: File changed while being repaired\n@/x.bak: File exists\n",
       {{"x.msg", FOREIGN}, {"x.bak", grown}}},
      {"a batch, one of its files appended to", {"a.msg", "b.msg", "c.msg"}, fs_call::sync_file_system, "b.bak",
       APPEND, 4, "@/b.msg: File changed while being repaired\n",
       {{"a.msg", REPAIRED}, {"b.msg", grown}, {"c.msg", REPAIRED}}},
      {"a batch, another file at one backup name", {"a.msg", "b.msg", "c.msg"}, fs_call::sync_file_system, "c.bak",
       SWAP, 0, "", {{"a.msg", REPAIRED}, {"b.msg", REPAIRED}, {"c.msg", REPAIRED}, {"c.bak", FOREIGN}, {"moved", MESSAGE}}},
  };
  for (const other_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    for (const std::string& name : c.files) write_file(dir.path(name), MESSAGE);
    faulty_file_system fs;
    fs.flushes_whole = true;
    fs.before(c.call, 1, [&] {
      const std::string backup = dir.path(c.target);
      ASSERT_EQ(read_file(backup), MESSAGE) << "the backup was not there, whole";
      if (c.what == SWAP) {
        ASSERT_EQ(std::rename(backup.c_str(), dir.path("moved").c_str()), 0);
        write_file(backup, FOREIGN);
        return;
      }
      append_to(backup, APPENDED);
      if (c.what == APPEND_AND_REPLACE_THE_MESSAGE) {
        write_file(dir.path("new"), FOREIGN);
        ASSERT_EQ(std::rename(dir.path("new").c_str(), dir.path("x.msg").c_str()), 0);
      }
    });
    const driver_outcome outcome = fix_many(dir, c.files, fs);
    EXPECT_GE(fs.count(c.call), 1) << "the other program never got to work";
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.errors, in_dir(c.errors, dir));
    std::map<std::string, std::string> left;
    for (const std::string& name : names_in(dir.dir)) left[name] = read_file(dir.path(name));
    EXPECT_EQ(left, c.left);
  }
}

// A stream that looks at the directory whenever a line is written to it,
// as a standard error that blocks would hold the run at that moment.
struct watching_stream {
  std::string dir;
  std::vector<std::string> backups_seen;  // at some line
  std::string text;

  static ssize_t write(void* cookie, const char* data, std::size_t size) {
    auto* self = static_cast<watching_stream*>(cookie);
    for (const std::string& name : names_in(self->dir)) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bak") == 0) self->backups_seen.push_back(name);
    }
    self->text.append(data, size);
    return static_cast<ssize_t>(size);
  }
};

// Every error line of a run over many files waits until no message lies
// beside its backup: the repairs waiting in the batch are confirmed first,
// whether the file that fails is refused by the look, cannot be moved, or
// fails after it was.
TEST(FixMessageFiles, NoBackupIsLeftWhileAnErrorLineIsWritten) {
  temp_dir dir;
  for (const char* name : {"a.msg", "c.msg", "e.msg", "f.msg"}) write_file(dir.path(name), MESSAGE);
  write_file(dir.path("b.jpg"), "\xff\xd8\xff\xe0JFIF");
  faulty_file_system fs;
  fs.flushes_whole = true;
  // The third repair's write: that of e.msg.
  fs.fail(fs_call::write, 3, EIO);
  watching_stream watch{dir.dir, {}, {}};
  std::FILE* errors = ::fopencookie(&watch, "w", {nullptr, &watching_stream::write, nullptr, nullptr});
  ASSERT_NE(errors, nullptr);
  std::setvbuf(errors, nullptr, _IONBF, 0);
  std::vector<std::string> paths;
  for (const char* name : {"a.msg", "b.jpg", "c.msg", "d.msg", "e.msg", "f.msg"}) paths.push_back(dir.path(name));
  std::vector<char*> args;
  for (std::string& path : paths) args.push_back(path.data());
  const int status = fix_message_files(static_cast<int>(args.size()), args.data(), fs, errors);
  std::fclose(errors);
  EXPECT_EQ(status, STATUS_NOT_WRITTEN);
  EXPECT_EQ(watch.text, in_dir("@/b.jpg: Not a mail message\n"
                               "@/d.msg: No such file or directory\n@/e.msg: Input/output error\n", dir));
  EXPECT_EQ(watch.backups_seen, std::vector<std::string>{}) << "a line was written while a backup waited";
  for (const char* name : {"a.msg", "c.msg", "f.msg"}) EXPECT_EQ(read_file(dir.path(name)), REPAIRED) << name;
  EXPECT_EQ(read_file(dir.path("e.msg")), MESSAGE);
  EXPECT_EQ(names_in(dir.dir), (std::vector<std::string>{"a.msg", "b.jpg", "c.msg", "e.msg", "f.msg"}));
}

// The real file system, with room for `room` bytes of the files in `dir`:
// a write beyond fails as on a full disk.
struct small_disk : faulty_file_system {
  small_disk(std::string dir, std::int64_t room) : dir_(std::move(dir)), room_(room) {}
  int write(int fd, const char* data, std::size_t size, std::size_t& written) override {
    std::int64_t used = 0;
    for (const auto& item : std::filesystem::directory_iterator(dir_)) {
      if (item.is_regular_file()) used += static_cast<std::int64_t>(item.file_size());
    }
    if (used + static_cast<std::int64_t>(size) > room_) {
      written = 0;
      return error_;
    }
    return faulty_file_system::write(fd, data, size, written);
  }
  int error_ = ENOSPC;

 private:
  std::string dir_;
  std::int64_t room_;
};

// On a nearly full disk, a run over many files repairs what one run per
// file repairs: a full disk for a file that would wait in a batch
// confirms the batch, whose backups then make room, and the file is
// repaired again.
TEST(FixMessageFiles, ANearlyFullDiskRepairsWhatOneRunPerFileRepairs) {
  std::string message = MESSAGE;
  while (message.size() < 20000) message += "a line of the body, to take some room on the disk\r\n";
  const std::int64_t repaired_size = static_cast<std::int64_t>(message.size()) + 100;
  struct disk_case {
    const char* name;
    int error;
  };
  for (const disk_case& d : {disk_case{"no space", ENOSPC}, disk_case{"over quota", EDQUOT}}) {
    SCOPED_TRACE(d.name);
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) names.push_back(std::to_string(i) + ".msg");
    temp_dir dir;
    const auto write_all = [&] {
      for (const std::string& name : names) write_file(dir.path(name), message);
    };
    // Room for the originals and one repair besides.
    const std::int64_t room = static_cast<std::int64_t>(names.size() * message.size()) + repaired_size * 3 / 2;
    const auto repaired_count = [&] {
      int count = 0;
      for (const std::string& name : names) count += exists(dir.path(name)) && read_file(dir.path(name)) != message;
      return count;
    };
    write_all();
    int one_by_one = 0;
    for (const std::string& name : names) {
      small_disk fs(dir.dir, room);
      fs.error_ = d.error;
      fix_many(dir, {name}, fs);
    }
    one_by_one = repaired_count();
    EXPECT_EQ(one_by_one, static_cast<int>(names.size()));

    write_all();
    small_disk fs(dir.dir, room);
    fs.error_ = d.error;
    fs.flushes_whole = true;
    const driver_outcome outcome = fix_many(dir, names, fs);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_GE(repaired_count(), one_by_one);
    EXPECT_EQ(names_in(dir.dir), names) << "a backup is left";
    EXPECT_GT(fs.count(fs_call::sync_file_system), 2) << "the batch never had to make room";
  }
}

// The bytes the rules make of `message`, repaired between two memory files.
std::string repaired_by_rules(const std::string& message) {
  const memory_file in(message);
  const memory_file out;
  line_reader input(real_file_system());
  line_writer output(real_file_system());
  input.attach(in.open(), 0);
  output.attach(out.open());
  EXPECT_EQ(repair_message(input, output), 0);
  EXPECT_EQ(output.finish(false), 0);
  return out.bytes();
}

const std::string COMPLETE_BLOCK =
    "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\nMIME-Version: 1.0\r\n";

// A multipart message whose three parts are complete, but for what
// `third_part` says of the third.
std::string three_parts(const std::string& third_part) {
  std::string m =
      "Subject: parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; charset=us-ascii; boundary=\"b1\"\r\n"
      "Content-Transfer-Encoding: 7bit\r\n\r\npreamble\r\n";
  for (const char* text : {"one", "two"}) {
    m += "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    m += std::string(text) + "\r\n";
  }
  return m + "--b1\r\n" + third_part + "\r\nthree\r\n--b1--\r\n";
}

// A complete message larger than any buffer of a run, ending in `last`.
std::string large_complete(const std::string& last) {
  std::string m = "Subject: large\r\n" + COMPLETE_BLOCK + "\r\n";
  while (m.size() < 700 * 1024) m += "a line of the body of a large message that needs nothing\r\n";
  return m + last;
}

// The calls that change a disk.
bool changes_the_disk(const fs_event& event) {
  return event.kind != fs_event::OPEN && event.kind != fs_event::OPEN_DIRECTORY && event.kind != fs_event::CLOSE;
}

TEST(FixMessageFile, AMessageItsRepairWouldLeaveAsItIsIsNeverMoved) {
  enum expectation { UNTOUCHED, CHANGED };
  struct untouched_case {
    const char* name;
    std::string message;
    expectation expected;
  };
  const untouched_case cases[] = {
      {"complete, CR LF", "Subject: done\r\n" + COMPLETE_BLOCK + "\r\nbody\r\n", UNTOUCHED},
      {"complete, bare line feeds",
       "Subject: done\nContent-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n"
       "MIME-Version: 1.0\n\nbody\n",
       UNTOUCHED},
      {"a multipart whose parts are complete",
       three_parts("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"), UNTOUCHED},
      {"larger than the buffers, complete", large_complete("the end\r\n"), UNTOUCHED},
      {"an empty file", "", UNTOUCHED},
      {"a change only in the third part", three_parts("Content-Type: text/plain; charset=utf-8\r\n"), CHANGED},
      {"a change only in one line end", "Subject: done\r\n" + COMPLETE_BLOCK + "\r\nbody\r\none bare\nend\r\n", CHANGED},
      {"a change only in a final 0x1A", "Subject: done\r\n" + COMPLETE_BLOCK + "\r\nbody\r\n\x1a", CHANGED},
      {"a change only in the blank line the block lacks", "Subject: done\r\n" + COMPLETE_BLOCK, CHANGED},
      {"larger than the buffers, one line end at the very end", large_complete("the end\n"), CHANGED},
      {"a change in the top block", "Subject: done\r\n\r\nbody\r\n", CHANGED},
  };
  for (const untouched_case& c : cases) {
    for (const std::size_t io_limit : {SIZE_MAX, std::size_t{4093}}) {
      SCOPED_TRACE(std::string(c.name) + (io_limit == SIZE_MAX ? "" : ", short reads and writes"));
      temp_dir dir;
      write_file(dir.path("x.msg"), c.message);
      struct stat before {};
      ASSERT_EQ(::stat(dir.path("x.msg").c_str(), &before), 0);
      // Past the clock's grain, so that any change to the file would show
      // in its change time.
      ::usleep(20000);
      faulty_file_system real;
      real.io_limit = io_limit;
      recording_file_system recorder(real);
      const driver_outcome outcome = fix(dir.path("x.msg"), recorder);
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.errors, "");
      struct stat after {};
      ASSERT_EQ(::stat(dir.path("x.msg").c_str(), &after), 0);
      const std::string repaired = repaired_by_rules(c.message);
      const bool untouched = c.expected == UNTOUCHED;
      // An empty file, which has no header block, is left alone before any look.
      if (!c.message.empty()) {
        EXPECT_EQ(repaired == c.message, untouched) << "the case does not say what its repair gives";
      }
      EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"x.msg"});
      if (untouched) {
        EXPECT_TRUE(read_file(dir.path("x.msg")) == c.message) << "bytes changed";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        for (const fs_event& event : recorder.log()) {
          EXPECT_FALSE(changes_the_disk(event)) << describe(event);
        }
      } else {
        EXPECT_TRUE(read_file(dir.path("x.msg")) == repaired) << "not the repair";
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_TRUE(std::any_of(recorder.log().begin(), recorder.log().end(),
                                [](const fs_event& event) { return event.kind == fs_event::RENAME; }))
            << "moved to its backup";
      }
    }
  }
}

// Messages nearly complete, whose one flaw may lie anywhere: in a part, in
// one line end, at the very end, across the look's and the writer's buffer
// boundaries.
struct flawed_mail {
  explicit flawed_mail(std::uint64_t seed) : random_(seed) {}

  std::string message() {
    const std::string end = pick({"\r\n", "\n"});
    std::string m = block(end, true) + end;
    const std::size_t top_block = m.size();
    const std::size_t target = pick<std::size_t>({0, 300, 64 * 1024, 256 * 1024, 320 * 1024}) + below(600);
    while (m.size() < target) m += body_line(end);
    // Cut anywhere past the top block, even inside a line end.
    if (below(2) == 0 && target > top_block) m.resize(target);
    // Past the first line's field name, which keeps it a message.
    constexpr std::size_t NAME = 32;
    for (std::size_t flaws = below(3); flaws > 0 && m.size() > NAME; --flaws) {
      m.insert(NAME + below(m.size() - NAME), pick({"\r", "\n", "\r\n", std::string(1, '\0'), "\x1a"}));
    }
    if (below(10) == 0) m += "\x1a";
    return m;
  }

 private:
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  template <typename T>
  T pick(std::initializer_list<T> choices) {
    return choices.begin()[below(choices.size())];
  }
  std::string pick(std::initializer_list<const char*> choices) { return pick<const char*>(choices); }
  std::string pick(std::initializer_list<std::string> choices) { return pick<std::string>(choices); }

  // A header block of the top level or of a part, complete but for one
  // line now and then.
  std::string block(const std::string& end, bool top) {
    std::vector<std::string> lines = {
        top ? "Content-Type: multipart/mixed; boundary=\"b1\"; charset=us-ascii" : "Content-Type: text/plain; charset=utf-8",
        "Content-Transfer-Encoding: 8bit"};
    if (top) lines.push_back("MIME-Version: 1.0");
    if (below(10) == 0) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(below(lines.size())));
    if (below(5) == 0) lines.push_back("X-Pad: " + std::string(below(300), 'p'));
    std::shuffle(lines.begin(), lines.end(), random_);
    std::string text;
    for (const std::string& line : lines) text += line + end;
    return text;
  }

  std::string body_line(const std::string& end) {
    // Parts are few, so that a large message is often complete but for
    // its one flaw.
    switch (below(400)) {
      case 0: return "--b1" + end + block(end, false) + end;
      case 1: return "--b1--" + end;
      case 2: return "--b1x" + end;
      case 3: return "--" + end;
      default: return std::string(pick<std::size_t>({0, 1, 60, 254, 255, 256, 1000}), 't') + end;
    }
  }

  std::mt19937_64 random_;
};

// Whatever the message, a run in place leaves it untouched exactly when its
// repair is the message itself, and otherwise writes that repair.
TEST(FixMessageFile, LeavesUntouchedExactlyWhatItsRepairWouldNotChange) {
  const std::uint64_t seed = generation_seed("messages");
  flawed_mail generator(seed);
  int untouched_count = 0;
  constexpr int COUNT = 150;
  for (int i = 0; i < COUNT; ++i) {
    const std::string message = generator.message();
    SCOPED_TRACE("message " + std::to_string(i) + " of seed " + std::to_string(seed));
    temp_dir dir;
    write_file(dir.path("x.msg"), message);
    struct stat before {};
    ASSERT_EQ(::stat(dir.path("x.msg").c_str(), &before), 0);
    faulty_file_system fs;
    const driver_outcome outcome = fix(dir.path("x.msg"), fs);
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    struct stat after {};
    ASSERT_EQ(::stat(dir.path("x.msg").c_str(), &after), 0);
    const std::string repaired = repaired_by_rules(message);
    const bool untouched = after.st_ino == before.st_ino && fs.count(fs_call::rename_noreplace) == 0 &&
                           fs.count(fs_call::link) == 0;
    ASSERT_EQ(untouched, repaired == message) << "size " << message.size();
    ASSERT_TRUE(read_file(dir.path("x.msg")) == repaired) << "not the repair, size " << message.size();
    untouched_count += untouched;
  }
  // Both outcomes are met, or the property says little.
  EXPECT_GT(untouched_count, 0);
  EXPECT_LT(untouched_count, COUNT);
}

// The real file system, noting the name each cache given up was opened under.
struct cache_log : faulty_file_system {
  int open_for_reading(int dir, const char* name, int& fd) override {
    const int error = faulty_file_system::open_for_reading(dir, name, fd);
    if (error == 0) names[fd] = name;
    return error;
  }
  void drop_cached(int fd, std::int64_t offset, std::int64_t length) override {
    dropped_from.push_back(names.count(fd) != 0 ? names[fd] : "a file not opened for reading");
    faulty_file_system::drop_cached(fd, offset, length);
  }
  std::map<int, std::string> names;
  std::vector<std::string> dropped_from;
};

// A large repair keeps one copy of the message in the page cache, not
// two; a message left as it is keeps its cache.
TEST(FixMessageFile, GivesUpTheCacheOfTheBackupAloneAsItIsRead) {
  std::string complete = "Subject: large\r\n" + COMPLETE_BLOCK + "\r\n";
  while (complete.size() < 20 * 1024 * 1024) complete += "a line of the body of a large message that needs nothing\r\n";
  const struct {
    const char* name;
    std::string message;
    bool repaired;
  } cases[] = {
      {"a repair", big_message(20 * 1024 * 1024), true},
      {"a message left as it is", complete, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("x.msg"), c.message);
    cache_log fs;
    const driver_outcome outcome = fix(dir.path("x.msg"), fs);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_TRUE(read_file(dir.path("x.msg")) == (c.repaired ? repaired_by_rules(c.message) : c.message));
    if (c.repaired) {
      EXPECT_GE(fs.dropped_from.size(), 2u);
      for (const std::string& name : fs.dropped_from) EXPECT_EQ(name, "x.bak");
    } else {
      EXPECT_TRUE(fs.dropped_from.empty());
    }
  }
}

TEST(FixMessageFiles, AStoreThatNeedsNothingHasNoNameChangedAndNoFlush) {
  const std::string complete = "Subject: done\r\n" + COMPLETE_BLOCK + "\r\nbody\r\n";
  struct store_case {
    const char* name;
    std::vector<std::string> messages;  // a.msg, b.msg, ... in turn
    int renames;                        // moves to a backup and back, of all files
    int flushes;                        // of the file system
  };
  const store_case cases[] = {
      {"nothing to change", {complete, complete, complete}, 0, 0},
      // The one repaired is moved to its backup: one rename (or link), and
      // the batch that holds it alone is flushed once.
      {"one of three to change", {complete, MESSAGE, complete}, 1, 1},
  };
  for (const store_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    std::vector<std::string> names;
    std::vector<ino_t> inodes;
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      names.push_back(std::string(1, static_cast<char>('a' + i)) + ".msg");
      write_file(dir.path(names.back()), c.messages[i]);
      struct stat st {};
      ASSERT_EQ(::stat(dir.path(names.back()).c_str(), &st), 0);
      inodes.push_back(st.st_ino);
    }
    faulty_file_system fs;
    fs.flushes_whole = true;
    const driver_outcome outcome = fix_many(dir, names, fs);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(fs.count(fs_call::rename_noreplace) + fs.count(fs_call::link), c.renames);
    EXPECT_EQ(fs.count(fs_call::sync_file_system), c.flushes);
    EXPECT_EQ(fs.count(fs_call::sync), 0) << "a batch flushes its file system alone";
    EXPECT_EQ(fs.count(fs_call::create), c.renames);
    EXPECT_EQ(names_in(dir.dir), names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.path(names[i]).c_str(), &st), 0);
      const bool complete_one = c.messages[i] == complete;
      EXPECT_EQ(st.st_ino == inodes[i], complete_one) << names[i];
      EXPECT_EQ(read_file(dir.path(names[i])), complete_one ? complete : REPAIRED) << names[i];
    }
  }
}

}  // namespace

namespace {

// The file the look reads must be the one looked at, and so the one moved:
// another put at its name between the two is refused, unread and unmoved.
// A run over many files uses one set of buffers for all of them: nothing
// of one file's reading, writing or look may reach the next.
TEST(FixMessageFiles, EachFileComesOutAsARunOverItAloneWouldLeaveIt) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"large.msg", as_lf(big_message(9 * 1024 * 1024))},
      {"crlf.msg", "Subject: a\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\nbody\r\n"},
      {"lf.msg", "Subject: b\n\nbody\nmore\n"},
      {"complete.msg", "Subject: done\r\n" + COMPLETE_BLOCK + "\r\nbody\r\n"},
      {"none.msg", "Subject: no line feed at all"},
      {"text.txt", "no mail message\n"},
      {"empty.msg", ""},
      {"parts.msg", three_parts("Content-Type: text/plain\r\n") + "\x1a"},
      {"last.msg", "Subject: c\r\nContent-Type: text/html; charset=\"windows-1250\"\r\n\r\n<p>\r\n"},
  };
  temp_dir dir;
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) {
    write_file(dir.path(name), bytes);
    names.push_back(name);
  }
  faulty_file_system fs;
  const driver_outcome outcome = fix_many(dir, names, fs);
  EXPECT_EQ(outcome.status, STATUS_NOT_A_MESSAGE);
  EXPECT_EQ(outcome.errors, dir.path("text.txt") + ": Not a mail message\n");
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const std::string expected = name == "text.txt" || bytes.empty() ? bytes : repaired_by_rules(bytes);
    EXPECT_TRUE(read_file(dir.path(name)) == expected);
  }
  EXPECT_EQ(names_in(dir.dir).size(), files.size()) << "a backup left";
}

// Another program puts a file at the message's name while the look reads
// it, or in the moment before the move: the name is looked at again right
// before the move, and what the move took that is not the file looked at
// goes back under the message's name at once, never over a file put there
// since. Nothing of it is read or written, and the line names the message.
TEST(FixMessageFile, AFileSwappedInDuringTheLookGoesBackUnderItsName) {
  const char NEW_VERSION[] = "Subject: a new version\r\n\r\nbody\r\n";
  const char THIRD[] = "Subject: yet another\r\n\r\nbody\r\n";
  struct swap_case {
    const char* name;
    fs_call at;  // before its first call, or its second
    int nth;
    bool link;   // a symbolic link to the message instead of a new version renamed over it
    int status;
    std::string errors;  // with @ for the directory
    bool taken_again = false;  // another file put at the name before the swapped one can go back
  };
  const swap_case cases[] = {
      {"a new version renamed over it during the look", fs_call::read, 1, false, 1,
       "@/x.msg: Replaced by another file\n"},
      {"a symbolic link during the look", fs_call::read, 1, true, 1, "@/x.msg: Replaced by another file\n"},
      {"a new version just before the move", fs_call::rename_noreplace, 1, false, 1,
       "@/x.msg: Replaced by another file\n"},
      {"a symbolic link just before the move", fs_call::rename_noreplace, 1, true, 1,
       "@/x.msg: Replaced by another file\n"},
      {"and the name taken again before it goes back", fs_call::rename_noreplace, 1, false, 2,
       "@/x.msg: Replaced by another file\n@/x.bak: File exists\n", true},
  };
  for (const swap_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("x.msg"), MESSAGE);
    ASSERT_EQ(::link(dir.path("x.msg").c_str(), dir.path("looked-at").c_str()), 0);
    faulty_file_system fs;
    int reads_before = -1;
    fs.before(c.at, c.nth, [&] {
      if (c.at == fs_call::rename_noreplace) reads_before = fs.count(fs_call::read);
      if (c.link) {
        ASSERT_EQ(::unlink(dir.path("x.msg").c_str()), 0);
        ASSERT_EQ(::symlink("looked-at", dir.path("x.msg").c_str()), 0);
      } else {
        write_file(dir.path("new"), NEW_VERSION);
        ASSERT_EQ(::rename(dir.path("new").c_str(), dir.path("x.msg").c_str()), 0);
      }
    });
    if (c.taken_again) {
      fs.before(fs_call::rename_noreplace, 2, [&] { write_file(dir.path("x.msg"), THIRD); });
    }
    const driver_outcome outcome = fix(dir.path("x.msg"), fs);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.errors, in_dir(c.errors, dir));
    EXPECT_EQ(fs.count(fs_call::create), 0) << "nothing written";
    if (reads_before >= 0) {
      EXPECT_EQ(fs.count(fs_call::read), reads_before) << "nothing read after the move";
    }
    EXPECT_EQ(read_file(dir.path("looked-at")), MESSAGE);
    struct stat there {};
    EXPECT_EQ(::lstat(dir.path(c.taken_again ? "x.bak" : "x.msg").c_str(), &there), 0);
    EXPECT_EQ(S_ISLNK(there.st_mode), c.link);
    if (c.taken_again) {
      EXPECT_EQ(read_file(dir.path("x.msg")), THIRD) << "the file put there since is never replaced";
      EXPECT_EQ(read_file(dir.path("x.bak")), NEW_VERSION);
    } else {
      EXPECT_EQ(read_file(dir.path("x.msg")), c.link ? MESSAGE : NEW_VERSION);
      EXPECT_FALSE(exists(dir.path("x.bak")));
    }
  }
}

TEST(FixMessageFile, AFileSwappedInBeforeTheLookIsRefused) {
  const char FOREIGN[] = "Subject: another's\r\n\r\nbody\r\n";
  temp_dir dir;
  write_file(dir.path("x.msg"), MESSAGE);
  faulty_file_system fs;
  fs.before(fs_call::open_for_reading, 1, [&] {
    ASSERT_EQ(::rename(dir.path("x.msg").c_str(), dir.path("moved").c_str()), 0);
    write_file(dir.path("x.msg"), FOREIGN);
  });
  const driver_outcome outcome = fix(dir.path("x.msg"), fs);
  EXPECT_EQ(outcome.status, STATUS_NOT_OPENED);
  EXPECT_EQ(outcome.errors, dir.path("x.msg") + ": Replaced by another file\n");
  EXPECT_EQ(fs.count(fs_call::read), 0);
  EXPECT_EQ(fs.count(fs_call::rename_noreplace) + fs.count(fs_call::link), 0);
  EXPECT_EQ(read_file(dir.path("x.msg")), FOREIGN);
  EXPECT_EQ(read_file(dir.path("moved")), MESSAGE);
}

}  // namespace

namespace {

// `text`'s size with every line end a CR LF, as Dovecot counts W=.
std::size_t size_with_crlf(const std::string& text) {
  std::size_t size = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) size += text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
  return size;
}

// `pattern` with "{S}" and "{W}" replaced by the sizes of `text`.
std::string with_sizes(std::string pattern, const std::string& text) {
  for (const auto& [key, value] : {std::pair<std::string, std::size_t>{"{S}", text.size()}, {"{W}", size_with_crlf(text)}}) {
    const std::size_t at = pattern.find(key);
    if (at != std::string::npos) pattern.replace(at, key.size(), std::to_string(value));
  }
  return pattern;
}

// Makes the Maildir `maildir` (cur, new and tmp) in `dir`.
void make_maildir(const temp_dir& dir, const std::string& maildir) {
  for (const char* sub : {"", "/cur", "/new", "/tmp"}) ::mkdir(dir.path(maildir + sub).c_str(), 0700);
}

// A message of a Maildir whose repair changes it is named for its new
// bytes: S= and W= replaced, or added, its flags kept, whatever its line
// ends; one run over each file alone, and one run over them all in a batch.
TEST(FixMessageFiles, ARepairedMaildirMessageIsNamedForItsNewSizes) {
  struct maildir_case {
    const char* name;
    std::string text;
    std::string file;     // in the Maildir M
    std::string renamed;  // with {S} and {W} for the repair's sizes
  };
  const std::string charset = "Content-Type: text/plain; charset=windows-1252\n";
  const std::string longer = "Subject: long\n\n" + std::string(300000, '\xe9') + "\r\n" + std::string(300000, 'y') + "\n";
  const maildir_case cases[] = {
      {"bare line feeds", "Subject: a\n\ncaf\xe9\n", "cur/1.M1.host,S=1,W=1:2,S", "cur/1.M1.host,S={S},W={W}:2,S"},
      {"CR LF", "Subject: a\r\n\r\ncaf\xe9\r\n", "cur/2.M2.host,S=1,W=1:2,", "cur/2.M2.host,S={S},W={W}:2,"},
      {"both, no line end at the end", "Subject: a\r\n\nb\r\nc\n\xe9", "cur/3.M3.host,S=1,W=1", "cur/3.M3.host,S={S},W={W}"},
      {"a lone CR", "Subject: a\r\n\r\na\rb\n\xe9", "cur/4.M4.host,S=1,W=1:2,S", "cur/4.M4.host,S={S},W={W}:2,S"},
      {"CRs before a line feed", "Subject: a\n\n\xe9\r\r\n", "cur/5.M5.host,S=1,W=1:2,S", "cur/5.M5.host,S={S},W={W}:2,S"},
      {"a CR at the very end", "Subject: a\n\n\xe9\n\r", "cur/6.M6.host,S=1,W=1:2,S", "cur/6.M6.host,S={S},W={W}:2,S"},
      {"a zero byte", std::string("Subject: a\n\n\xe9\0\n", 15), "cur/7.M7.host,S=1,W=1:2,S",
       "cur/7.M7.host,S={S},W={W}:2,S"},
      {"lines longer than any buffer", longer, "cur/8.M8.host,S=1,W=1:2,FS", "cur/8.M8.host,S={S},W={W}:2,FS"},
      {"S= alone", "Subject: a\n\n\xe9\n", "cur/9.M9.host,S=3:2,S", "cur/9.M9.host,S={S},W={W}:2,S"},
      {"no sizes", "Subject: a\n\n\xe9\n", "cur/10.M10.host:2,RS", "cur/10.M10.host,S={S},W={W}:2,RS"},
      {"new, no flags", "Subject: a\n\n\xe9\n", "new/11.M11.mx1.example.com", "new/11.M11.mx1.example.com,S={S},W={W}"},
      {"a subfolder", "Subject: a\n" + charset + "\n\x80\n", ".Sent/cur/12.M12.host:2,S", ".Sent/cur/12.M12.host,S={S},W={W}:2,S"},
      // Nothing to repair: name and all stay.
      {"complete", "Subject: a\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n"
                   "MIME-Version: 1.0\n\nok\n", "cur/13.M13.host,S=1,W=1:2,S", "cur/13.M13.host,S=1,W=1:2,S"},
  };
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "one run" : "a run per file");
    temp_dir dir;
    make_maildir(dir, "M");
    make_maildir(dir, "M/.Sent");
    std::vector<std::string> names;
    for (const maildir_case& c : cases) {
      write_file(dir.path("M/" + c.file), c.text);
      names.push_back("M/" + c.file);
    }
    faulty_file_system fs;
    if (batch) {
      const driver_outcome outcome = fix_many(dir, names, fs);
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.errors, "");
    } else {
      for (const std::string& name : names) {
        const driver_outcome outcome = fix(dir.path(name), fs);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.errors, "");
      }
    }
    std::map<std::string, std::vector<std::string>> expected;
    for (const maildir_case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string repair = repaired_by_rules(c.text);
      const std::string renamed = with_sizes(c.renamed, repair);
      EXPECT_EQ(read_file(dir.path("M/" + renamed)), repair);
      const std::filesystem::path path(renamed);
      expected[path.parent_path()].push_back(path.filename());
    }
    for (auto& [folder, files] : expected) {
      std::sort(files.begin(), files.end());
      EXPECT_EQ(names_in(dir.path("M/" + folder)), files) << folder;
    }
  }
}

// Only a Maildir's cur and new are named for their sizes: any other
// folder, even one so named without tmp beside it, keeps its names.
TEST(FixMessageFiles, AFileOutsideAMaildirKeepsItsName) {
  const std::string message = "Subject: a\n\ncaf\xe9\n";
  temp_dir dir;
  for (const char* sub : {"A", "A/cur", "B", "B/inbox", "B/tmp", "C", "C/cur", "C/tmp", "C/cur/new"}) {
    ::mkdir(dir.path(sub).c_str(), 0700);
  }
  const std::vector<std::string> names = {"A/cur/1.M1.host,S=1,W=1:2,S", "B/inbox/2.M2.host,S=1:2,S",
                                          "C/tmp/3.M3.host,S=1", "C/cur/new/4.M4.host"};
  for (const std::string& name : names) write_file(dir.path(name), message);
  faulty_file_system fs;
  const driver_outcome outcome = fix_many(dir, names, fs);
  EXPECT_EQ(outcome.status, 0);
  for (const std::string& name : names) EXPECT_EQ(read_file(dir.path(name)), repaired_by_rules(message)) << name;
}

// A run that fails once the new file has its new name takes it away again:
// the original is back under its own name, and no file lies at the new one.
TEST(FixMessageFiles, AFailedRunPutsTheOriginalBackUnderItsOwnName) {
  struct failed_case {
    const char* name;
    fs_call call;
    int nth;
    bool batch;
    std::string errors;  // @ for the folder
  };
  const failed_case cases[] = {
      {"the folder's flush", fs_call::sync, 2, false, "@/M/cur/1.M1.host,S=1,W=1:2,S: Input/output error\n"},
      {"the batch's flush", fs_call::sync_file_system, 1, true,
       "@/M/cur/1.M1.host,S=1,W=1:2,S: Input/output error\n@/M/cur/2.M2.host:2,: Input/output error\n"},
      {"the rename", fs_call::rename_noreplace, 2, false, "@/M/cur/1.M1.host,S=1,W=1:2,S: Input/output error\n"},
  };
  const std::string message = "Subject: a\n\ncaf\xe9\n";
  for (const failed_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    make_maildir(dir, "M");
    const std::vector<std::string> names = {"M/cur/1.M1.host,S=1,W=1:2,S", "M/cur/2.M2.host:2,"};
    for (const std::string& name : names) write_file(dir.path(name), message);
    faulty_file_system fs;
    fs.fail(c.call, c.nth, EIO);
    const driver_outcome outcome = c.batch ? fix_many(dir, names, fs) : fix(dir.path(names[0]), fs);
    EXPECT_EQ(outcome.status, STATUS_NOT_WRITTEN);
    EXPECT_EQ(outcome.errors, in_dir(c.errors, dir));
    EXPECT_EQ(names_in(dir.path("M/cur")), (std::vector<std::string>{"1.M1.host,S=1,W=1:2,S", "2.M2.host:2,"}));
    for (const std::string& name : names) EXPECT_EQ(read_file(dir.path(name)), message) << name;
  }
  // The new name taken by another file: that file stays as it is.
  temp_dir dir;
  make_maildir(dir, "M");
  const std::string repair = repaired_by_rules(message);
  const std::string taken = with_sizes("M/cur/1.M1.host,S={S},W={W}:2,S", repair);
  write_file(dir.path("M/cur/1.M1.host,S=1,W=1:2,S"), message);
  write_file(dir.path(taken), "another\n");
  faulty_file_system fs;
  const driver_outcome outcome = fix(dir.path("M/cur/1.M1.host,S=1,W=1:2,S"), fs);
  EXPECT_EQ(outcome.status, STATUS_NOT_WRITTEN);
  EXPECT_EQ(outcome.errors, dir.path("M/cur/1.M1.host,S=1,W=1:2,S") + ": File exists\n");
  EXPECT_EQ(read_file(dir.path("M/cur/1.M1.host,S=1,W=1:2,S")), message);
  EXPECT_EQ(read_file(dir.path(taken)), "another\n");
  EXPECT_EQ(names_in(dir.path("M/cur")).size(), 2u);
}

}  // namespace
