#include "store/mbox_rewrite.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_repair.h"
#include "platform/interrupt.h"
#include "platform/posix_file_system.h"
#include "recording_file_system.h"
#include "store/fix_message.h"
#include "store/mbox_lock.h"
#include "store/mbox_recover.h"
#include "store/recover.h"
#include "store/status.h"
#include "test_util.h"

namespace {

const std::string COMPLETE =
    "Subject: done\nContent-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\nMIME-Version: 1.0\n\n"
    "all there\n\n";

// An mbox whose first two messages need nothing and whose third does.
std::string mbox_changed_third() {
  return "From a@example.org Thu Aug 22 12:36:23 2002\n" + COMPLETE +
         "From b@example.org Thu Aug 22 12:37:23 2002\n" + COMPLETE +
         "From c@example.org Thu Aug 22 12:38:23 2002\nSubject: no type\n\nhello\n>From here\n\n" +
         "From d@example.org Thu Aug 22 12:39:23 2002\n" + COMPLETE;
}

// A file system whose waits for a lock take no time; they are counted, and
// `each_pause` runs at every one.
struct waiting_file_system : faulty_file_system {
  void pause(int milliseconds) override {
    paused += milliseconds;
    if (each_pause) each_pause();
  }
  int paused = 0;
  std::function<void()> each_pause;
};

struct run_outcome {
  int status;
  std::string errors;
};

run_outcome run(const std::string& path, file_system& fs) {
  const captured got = capture_errors([&](std::FILE* errors) { return fix_message_file(path.c_str(), fs, errors); });
  return {got.status, got.errors};
}

TEST(MboxRewrite, RepairsInPlaceKeepingTheInodeTheTimesAndWhatComesBeforeTheFirstChange) {
  temp_dir dir;
  const std::string mbox = mbox_changed_third();
  write_file(dir.path("inbox"), mbox);
  ASSERT_EQ(::chmod(dir.path("inbox").c_str(), 0640), 0);
  const struct timespec times[2] = {{1000000000, 5}, {1100000000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.path("inbox").c_str(), times, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(dir.path("inbox").c_str(), &before), 0);

  recording_file_system fs(real_file_system());
  const run_outcome got = run(dir.path("inbox"), fs);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.errors, "");
  // Looked at before it is read: a read may set its access time.
  struct stat after {};
  ASSERT_EQ(::stat(dir.path("inbox").c_str(), &after), 0);
  EXPECT_EQ(read_file(dir.path("inbox")), model_mbox_repair(mbox));
  EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"inbox"}) << "no backup, no lock left";
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);

  // The mbox itself is never renamed, and is written only from the third
  // message on.
  const std::size_t third = mbox.find("From c@");
  bool wrote_mbox = false;
  for (const fs_event& e : fs.log()) {
    EXPECT_FALSE(e.kind == fs_event::RENAME && e.path == dir.path("inbox")) << describe(e);
    if (e.kind == fs_event::WRITE && e.path == dir.path("inbox")) {
      wrote_mbox = true;
      EXPECT_GE(e.offset, static_cast<std::int64_t>(third)) << describe(e);
    }
  }
  EXPECT_TRUE(wrote_mbox);
}

// The one reading of what follows the first change both measures its
// repair and copies it to the backup; a Content-Length that leads past
// what was read makes it seek ahead, and the rest is copied after.
TEST(MboxRewrite, AContentLengthThatLeadsFarAheadLeavesTheBackupWhole) {
  const std::string body = std::string(400 * 1024, 'b') + "\n\nFrom x@example.org Thu Aug 22 12:36:23 2002\n";
  const std::string mbox = "From a@example.org Thu Aug 22 12:36:23 2002\nSubject: long\nContent-Length: " +
                           std::to_string(body.size()) + "\n\n" + body + "\n" +
                           "From b@example.org Thu Aug 22 12:37:23 2002\nSubject: after\n\nend\n";
  temp_dir dir;
  write_file(dir.path("inbox"), mbox);
  recording_file_system fs(real_file_system());
  const run_outcome got = run(dir.path("inbox"), fs);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.errors, "");
  const std::string repaired = read_file(dir.path("inbox"));
  EXPECT_TRUE(repaired == model_mbox_repair(mbox)) << "the repair differs from the model of the rules";
  // The backup held every byte: its writes, after its first line, are the mbox.
  std::string backup;
  for (const fs_event& e : fs.log()) {
    if (e.kind == fs_event::WRITE && e.path == dir.path("inbox.bak") && e.offset >= static_cast<std::int64_t>(backup.size())) {
      backup.resize(static_cast<std::size_t>(e.offset));
      backup += e.data;
    }
  }
  ASSERT_NE(backup.find('\n'), std::string::npos);
  EXPECT_TRUE(backup.substr(backup.find('\n') + 1) == mbox) << "the backup is not the mbox";
}

TEST(MboxRewrite, AnMboxThatNeedsNothingIsNeitherLockedNorWritten) {
  temp_dir dir;
  const std::string mbox = "From a@example.org Thu Aug 22 12:36:23 2002\n" + COMPLETE +
                           "From b@example.org Thu Aug 22 12:37:23 2002\n\nno header: copied as it is\n";
  write_file(dir.path("inbox"), mbox);
  recording_file_system fs(real_file_system());
  const run_outcome got = run(dir.path("inbox"), fs);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(read_file(dir.path("inbox")), mbox);
  for (const fs_event& e : fs.log()) {
    EXPECT_TRUE(e.kind == fs_event::OPEN || e.kind == fs_event::OPEN_DIRECTORY || e.kind == fs_event::CLOSE)
        << describe(e);
  }
}

// Holds an fcntl lock of `path` in a child process until it is ended.
struct lock_holder {
  explicit lock_holder(const std::string& path) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(path.c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
      (void)::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    char ok = 'n';
    ::close(ready[1]);
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 'y');
  }
  ~lock_holder() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  lock_holder(const lock_holder&) = delete;
  lock_holder& operator=(const lock_holder&) = delete;
  pid_t pid = -1;
};

TEST(MboxRewrite, WaitsABoundedTimeForTheAgentsLocksAndChangesNothingWhileTheyStay) {
  const std::string mbox = mbox_changed_third();
  struct lock_case {
    const char* name;
    bool dotlock;     // another program's NAME.lock is there
    bool fcntl_lock;  // another process holds an fcntl lock
    int released_after;  // pauses after which the other program lets go; -1 never
  };
  const lock_case cases[] = {
      {"a dotlock that stays", true, false, -1},
      {"an fcntl lock that stays", false, true, -1},
      {"both", true, true, -1},
      {"a dotlock let go of after a while", true, false, 3},
      {"an fcntl lock let go of after a while", false, true, 3},
  };
  for (const lock_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("inbox"), mbox);
    if (c.dotlock) write_file(dir.path("inbox.lock"), "");
    std::unique_ptr<lock_holder> holder = c.fcntl_lock ? std::make_unique<lock_holder>(dir.path("inbox")) : nullptr;
    waiting_file_system fs;
    int pauses = 0;
    fs.each_pause = [&] {
      if (++pauses != c.released_after) return;
      holder.reset();
      if (c.dotlock) ::unlink(dir.path("inbox.lock").c_str());
    };
    const run_outcome got = run(dir.path("inbox"), fs);
    if (c.released_after < 0) {
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.errors, dir.path("inbox") + ": Locked by another program\n");
      EXPECT_EQ(read_file(dir.path("inbox")), mbox);
      EXPECT_GE(fs.paused, MBOX_LOCK_WAIT_MS);
      EXPECT_LE(fs.paused, MBOX_LOCK_WAIT_MS + MBOX_LOCK_PAUSE_MS);
      // Another program's dotlock stays, and ours never does.
      const std::vector<std::string> left =
          c.dotlock ? std::vector<std::string>{"inbox", "inbox.lock"} : std::vector<std::string>{"inbox"};
      EXPECT_EQ(names_in(dir.dir), left);
    } else {
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(got.errors, "");
      EXPECT_EQ(read_file(dir.path("inbox")), model_mbox_repair(mbox));
      EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"inbox"});
    }
  }
}

TEST(MboxRewrite, AnMboxReplacedWhileItsLocksWereWaitedForIsLeftAlone) {
  const std::string mbox = mbox_changed_third();
  // What an archiver leaves, written anew and renamed over the mbox under
  // the locks: fewer messages, each at another place.
  const std::string archived = mbox.substr(mbox.find("From b@"));
  temp_dir dir;
  write_file(dir.path("inbox"), mbox);
  waiting_file_system fs;
  fs.before(fs_call::lock_file, 1, [&] {
    write_file(dir.path("inbox.new"), archived);
    ASSERT_EQ(::rename(dir.path("inbox.new").c_str(), dir.path("inbox").c_str()), 0);
  });
  const run_outcome got = run(dir.path("inbox"), fs);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.errors, dir.path("inbox") + ": Replaced by another file\n");
  EXPECT_EQ(read_file(dir.path("inbox")), archived);
  EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"inbox"});
}

TEST(MboxRewrite, AnMboxChangedBeforeItsLocksEndsTheRunAsAFirstLookWould) {
  const std::string mbox = mbox_changed_third();
  struct change_case {
    const char* name;
    std::string now;   // what the mbox holds once the locks are taken
    bool read_fails;   // the look under the locks cannot read it
    int status;
    std::string error;
  };
  const change_case cases[] = {
      {"no longer a mail message", "no header here\n", false, 1, "Not a mail message"},
      {"one message, no longer an mbox", "Subject: one\n\nbody\n", false, 1, "Replaced by another file"},
      {"unreadable", mbox + "From e@example.org Thu Aug 22 12:40:23 2002\nSubject: late\n\nx\n", true, 4,
       "Input/output error"},
      {"all repaired by another program", model_mbox_repair(mbox), false, 0, ""},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("inbox"), mbox);
    waiting_file_system fs;
    fs.before(fs_call::lock_file, 1, [&] {
      // Written in place, as an agent or a reader writes an mbox.
      const int fd = ::open(dir.path("inbox").c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, c.now.data(), c.now.size()), static_cast<ssize_t>(c.now.size()));
      ::close(fd);
      if (c.read_fails) fs.fail(fs_call::read, fs.count(fs_call::read) + 1, EIO, true);
    });
    const run_outcome got = run(dir.path("inbox"), fs);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.errors, c.error.empty() ? "" : dir.path("inbox") + ": " + c.error + "\n");
    EXPECT_EQ(read_file(dir.path("inbox")), c.now);
    EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"inbox"});
  }
}

TEST(MboxRewrite, LeavesADotlockThatAnotherProgramTookOverDuringTheRun) {
  const std::string mbox = mbox_changed_third();
  struct takeover_case {
    const char* name;
    bool made_anew;  // the other program made a dotlock of its own
  };
  const takeover_case cases[] = {{"broken and made anew", true}, {"broken and let go of", false}};
  for (const takeover_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("inbox"), mbox);
    faulty_file_system fs;
    // As an agent does that takes a long run's dotlock for stale.
    fs.before(fs_call::truncate, 1, [&] {
      ASSERT_EQ(::unlink(dir.path("inbox.lock").c_str()), 0);
      if (c.made_anew) write_file(dir.path("inbox.lock"), "agent\n");
    });
    const run_outcome got = run(dir.path("inbox"), fs);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.errors, "");
    EXPECT_EQ(read_file(dir.path("inbox")), model_mbox_repair(mbox));
    if (c.made_anew) {
      EXPECT_EQ(read_file(dir.path("inbox.lock")), "agent\n");
    } else {
      EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"inbox"});
    }
  }
}

// Runs the repair of `mbox` in a folder of its own once for every call of
// a run, each kind and each time it comes, with `disturb` setting up that
// call's file system, and has `check` look at the outcome in the folder.
// Returns how many calls there were.
int for_every_call(const std::string& mbox, const std::function<void(faulty_file_system&, fs_call, int)>& disturb,
                   const std::function<void(const temp_dir&, const run_outcome&)>& check) {
  int calls = 0;
  for (int call = 0; call < static_cast<int>(fs_call::count_); ++call) {
    for (int nth = 1;; ++nth) {
      const auto kind = static_cast<fs_call>(call);
      SCOPED_TRACE(std::string(call_name(kind)) + " call " + std::to_string(nth));
      temp_dir dir;
      write_file(dir.path("inbox"), mbox);
      faulty_file_system fs;
      disturb(fs, kind, nth);
      const run_outcome got = run(dir.path("inbox"), fs);
      clear_interrupt();
      if (fs.count(kind) < nth) break;
      ++calls;
      check(dir, got);
      if (nth >= 100) {
        ADD_FAILURE() << "a runaway count of calls";
        break;
      }
    }
  }
  return calls;
}

TEST(MboxRewrite, EveryFailingCallLeavesTheOriginalOrTheRepair) {
  const std::string mbox = mbox_changed_third();
  const std::string repaired = model_mbox_repair(mbox);
  const int injected = for_every_call(
      mbox, [](faulty_file_system& fs, fs_call kind, int nth) { fs.fail(kind, nth, EIO); },
      [&](const temp_dir& dir, const run_outcome& got) {
        const std::string now = read_file(dir.path("inbox"));
        const std::vector<std::string> names = names_in(dir.dir);
        if (got.status == 0) {
          EXPECT_EQ(now, repaired);
          // Only a backup or the dotlock that could not be removed stays,
          // and is named.
          std::string said;
          for (const std::string& name : names) {
            if (name != "inbox") said += dir.path(name) + ": Input/output error\n";
          }
          EXPECT_EQ(got.errors, said);
          EXPECT_LE(names.size(), 2u);
        } else {
          EXPECT_EQ(now, mbox);
          EXPECT_EQ(names, std::vector<std::string>{"inbox"});
          EXPECT_NE(got.errors, "");
        }
      });
  EXPECT_GT(injected, 30);
}

TEST(MboxRewrite, AnInterruptAtAnyCallPutsTheOriginalBackSilently) {
  const std::string mbox = mbox_changed_third();
  const int calls = for_every_call(
      mbox, [](faulty_file_system& fs, fs_call kind, int nth) { fs.before(kind, nth, [] { note_interrupt(SIGTERM); }); },
      [&](const temp_dir& dir, const run_outcome& got) {
        EXPECT_EQ(got.errors, "");
        if (got.status == 0) {
          EXPECT_EQ(read_file(dir.path("inbox")), model_mbox_repair(mbox));
        } else {
          EXPECT_EQ(got.status, STATUS_INTERRUPTED);
          EXPECT_EQ(read_file(dir.path("inbox")), mbox);
        }
        EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"inbox"});
      });
  EXPECT_GT(calls, 30);
}

// What a recovery makes of an mbox and its backup as a stopped run left
// them, through `mimefix --recover`'s own function.
std::string recovered(const temp_dir& dir) {
  std::string path = dir.path("inbox");
  char* paths[] = {path.data()};
  const captured got =
      capture_errors([&](std::FILE* errors) { return recover_message_files(1, paths, real_file_system(), errors); });
  EXPECT_EQ(got.status, 0) << got.errors;
  EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"inbox"});
  return read_file(dir.path("inbox"));
}

TEST(MboxRecovery, FinishesARepairUnderWayKeepsWhatWasDeliveredAfterItAndTakesOverItsOwnStaleLock) {
  const std::string mbox = mbox_changed_third();
  const std::string repaired = model_mbox_repair(mbox);
  const std::size_t first = mbox.find("From c@");
  const std::string tail = mbox.substr(first);
  const auto line_of = [&](bool marked) {
    return std::string(MBOX_BACKUP_TAG) + " " + std::to_string(first) + " " + std::to_string(tail.size()) + " " +
           std::to_string(repaired.size() - first) + (marked ? " 1\n" : " 0\n");
  };
  const std::string delivered = "From new@example.org Fri Aug 23 10:00:00 2002\nSubject: late\n\nlate\n\n";
  const std::string extended = mbox + std::string(repaired.size() - mbox.size(), '\0');
  // The recovery repairs again what was delivered meanwhile too.
  const std::string with_delivered = model_mbox_repair(mbox + delivered);
  struct recovery_case {
    const char* name;
    std::string mbox;     // as the stop left it
    std::string backup;   // as the stop left it
    std::string expected;
  };
  const recovery_case cases[] = {
      {"the backup cut short", mbox, line_of(false) + tail.substr(0, 10), repaired},
      {"the backup whole, the mbox not yet changed", mbox, line_of(false) + tail, repaired},
      {"the mbox at the repair's length, unmarked", extended, line_of(false) + tail, repaired},
      {"the mbox at the repair's length, unmarked, mail delivered after", extended + delivered,
       line_of(false) + tail, with_delivered},
      {"the original, mail delivered after, unmarked", mbox + delivered, line_of(false) + tail, with_delivered},
      {"half the repair written", repaired.substr(0, first + 40) + std::string(repaired.size() - first - 40, '\0'),
       line_of(true) + tail, repaired},
      {"half the repair written, mail delivered after",
       repaired.substr(0, first + 40) + std::string(repaired.size() - first - 40, '\0') + delivered,
       line_of(true) + tail, with_delivered},
      {"the whole repair written", repaired, line_of(true) + tail, repaired},
  };
  for (const recovery_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("inbox"), c.mbox);
    write_file(dir.path("inbox.bak"), c.backup);
    // The dotlock of a run that no longer runs.
    write_file(dir.path("inbox.lock"), "mimefix 999999999\n");
    EXPECT_EQ(recovered(dir), c.expected);
  }
}

// A recovery started while a run still holds the locks waits for them; the
// run goes on meanwhile, and is killed half way through writing its repair.
// What the recovery judges must be the backup as the locks find it.
TEST(MboxRecovery, JudgesTheBackupAsTheLocksFindItNotAsItWasWhileARunHeldThem) {
  const std::string mbox = mbox_changed_third();
  const std::string repaired = model_mbox_repair(mbox);
  const std::size_t first = mbox.find("From c@");
  const std::string tail = mbox.substr(first);
  const auto line_of = [&](std::size_t length, bool marked) {
    return std::string(MBOX_BACKUP_TAG) + " " + std::to_string(first) + " " + std::to_string(tail.size()) + " " +
           std::string(20 - std::to_string(length).size(), '0') + std::to_string(length) + (marked ? " 1\n" : " 0\n");
  };
  struct race_case {
    const char* name;
    std::string backup;  // as the recovery first finds it
  };
  const race_case cases[] = {
      {"the backup just created", ""},
      {"the backup's bytes half written", line_of(0, false) + tail.substr(0, 10)},
      {"the backup whole, its repair not yet measured", line_of(0, false) + tail},
  };
  for (const race_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("inbox"), mbox);
    write_file(dir.path("inbox.bak"), c.backup);
    write_file(dir.path("inbox.lock"), "mimefix " + std::to_string(::getpid()) + "\n");
    waiting_file_system fs;
    fs.each_pause = [&] {
      if (fs.paused != MBOX_LOCK_PAUSE_MS) return;
      write_file(dir.path("inbox.bak"), line_of(repaired.size() - first, true) + tail);
      write_file(dir.path("inbox"), repaired.substr(0, first + 40) + std::string(repaired.size() - first - 40, '\0'));
      write_file(dir.path("inbox.lock"), "mimefix 999999999\n");
    };
    std::string path = dir.path("inbox");
    char* paths[] = {path.data()};
    const captured got = capture_errors([&](std::FILE* errors) { return recover_message_files(1, paths, fs, errors); });
    EXPECT_EQ(got.status, 0) << got.errors;
    EXPECT_TRUE(read_file(dir.path("inbox")) == repaired) << "neither the original nor the repair";
    EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"inbox"});
  }
}

// The backup a run leaves of `mbox_changed_third()` before it measures the
// repair: the mbox from its third message on, unmarked.
std::string unmeasured_backup_of_third() {
  const std::string mbox = mbox_changed_third();
  const std::size_t first = mbox.find("From c@");
  return std::string(MBOX_BACKUP_TAG) + " " + std::to_string(first) + " " + std::to_string(mbox.size() - first) +
         " 0 0\n" + mbox.substr(first);
}

// Recovers the mbox "inbox" of `dir` from its backup through `fs`, and
// holds the outcome to what a recovery that met a dotlock holding `lock`
// must give: taken over (`broken`), the backup gone and the mbox as it was;
// or ERROR_LOCKED, the dotlock and the backup where they were.
void expect_recovery_past_lock(const temp_dir& dir, file_system& fs, const std::string& lock, bool broken) {
  run_directory run_dir(fs);
  ASSERT_EQ(run_dir.open(dir.dir.c_str()), 0);
  line_reader input(fs);
  line_writer output(fs);
  mbox_recovery done{};
  const int error = recover_mbox(run_dir, "inbox", "inbox.bak", fs, input, output, done);
  EXPECT_EQ(read_file(dir.path("inbox")), mbox_changed_third());
  if (broken) {
    EXPECT_EQ(error, 0);
    EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"inbox"});
  } else {
    EXPECT_EQ(error, ERROR_LOCKED);
    EXPECT_EQ(read_file(dir.path("inbox.lock")), lock);
    EXPECT_TRUE(exists(dir.path("inbox.bak")));
  }
}

TEST(MboxRecovery, BreaksADotlockOnlyWhereNoRunningProgramHoldsTheMbox) {
  const std::string mbox = mbox_changed_third();
  const std::string backup = unmeasured_backup_of_third();
  struct lock_case {
    const char* name;
    std::string text;  // what the dotlock holds
    bool old;          // older than a dotlock may stay
    bool held;         // another process holds the mbox's fcntl lock
    bool broken;       // the recovery takes it over
  };
  const lock_case cases[] = {
      {"this running process's", "mimefix " + std::to_string(::getpid()) + "\n", false, false, false},
      {"an empty one, just made", "", false, false, false},
      {"an old one whose program still holds the mbox", "agent\n", true, true, false},
      {"an old one under which nothing holds the mbox", "agent\n", true, false, true},
  };
  for (const lock_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("inbox"), mbox);
    write_file(dir.path("inbox.bak"), backup);
    write_file(dir.path("inbox.lock"), c.text);
    if (c.old) {
      const struct timespec then[2] = {{::time(nullptr) - 2 * MBOX_STALE_LOCK_S, 0},
                                       {::time(nullptr) - 2 * MBOX_STALE_LOCK_S, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, dir.path("inbox.lock").c_str(), then, 0), 0);
    }
    std::unique_ptr<lock_holder> holder = c.held ? std::make_unique<lock_holder>(dir.path("inbox")) : nullptr;
    waiting_file_system fs;
    expect_recovery_past_lock(dir, fs, c.text, c.broken);
  }
}

// An old dotlock another program broke, and a new one made in its place,
// between the recovery's judging it stale and its taking the fcntl lock: an
// agent that takes the dotlock first (procmail) holds no fcntl lock yet.
TEST(MboxRecovery, JudgesADotlockStaleAgainOnceItHoldsTheFcntlLock) {
  const std::string mbox = mbox_changed_third();
  const std::string backup = unmeasured_backup_of_third();
  struct replaced_case {
    const char* name;
    std::string text;  // what the new dotlock holds
    bool broken;       // the recovery takes it over
  };
  const replaced_case cases[] = {
      {"by an agent's, just made", "agent\n", false},
      {"by one a stopped run left", "mimefix 999999999\n", true},
  };
  for (const replaced_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("inbox"), mbox);
    write_file(dir.path("inbox.bak"), backup);
    write_file(dir.path("inbox.lock"), "mimefix 999999999\n");
    waiting_file_system fs;
    fs.before(fs_call::lock_file, 1, [&] {
      ASSERT_EQ(::unlink(dir.path("inbox.lock").c_str()), 0);
      write_file(dir.path("inbox.lock"), c.text);
    });
    expect_recovery_past_lock(dir, fs, c.text, c.broken);
  }
}

// A dotlock whose process this one cannot see (a run in another PID
// namespace, or on another host of a shared spool) is that run's while it
// holds the mbox: a recovery of the folder leaves it.
TEST(MboxRecovery, RemovesALeftDotlockOnlyWhereNoProgramHoldsTheMbox) {
  struct left_case {
    const char* name;
    bool held;  // another process holds the mbox's fcntl lock
  };
  const left_case cases[] = {{"its mbox held", true}, {"its mbox free", false}};
  for (const left_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("inbox"), mbox_changed_third());
    write_file(dir.path("inbox.lock"), "mimefix 999999999\n");
    std::unique_ptr<lock_holder> holder = c.held ? std::make_unique<lock_holder>(dir.path("inbox")) : nullptr;
    char* paths[] = {dir.dir.data()};
    const captured got =
        capture_errors([&](std::FILE* errors) { return recover_message_files(1, paths, real_file_system(), errors); });
    EXPECT_EQ(got.status, 0) << got.errors;
    EXPECT_EQ(exists(dir.path("inbox.lock")), c.held);
    EXPECT_EQ(read_file(dir.path("inbox")), mbox_changed_third());
  }
}

}  // namespace
