// The built program, run on fixture files in a temporary directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// The built mimefix, as a shell line gives it.
std::string mimefix_line(const std::string& rest) { return std::string("'") + MIMEFIX_BINARY + "' " + rest; }


// Each fixture gets a directory of its own, so a leftover of one run cannot hide or cause a
// failure in the next. Besides the repaired bytes, the run must print nothing and must have
// removed the backup it worked through.
TEST(Mimefix, RepairsFixturesInPlaceSilently) {
  for (const fixture_case& c : fixture_cases()) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("x.msg"), c.input);
    const run_result result = run_mimefix({dir.path("x.msg")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(dir.path("x.msg")), c.expected);
    EXPECT_FALSE(exists(dir.path("x.bak")));
  }
}

TEST(Mimefix, ShortAndInterruptedReadsAndWritesChangeNothing) {
  // The first two settings cut reads and writes short, the third interrupts the first read and the
  // first write with EINTR. None of this is an error: the run has to go on where it was and give
  // the same bytes as an undisturbed one.
  const char* const settings[] = {"MIMEFIX_SHORT_IO=1", "MIMEFIX_SHORT_IO=7", "MIMEFIX_FAIL=read:1:EINTR,write:1:EINTR"};
  for (const char* setting : settings) {
    for (const fixture_case& c : fixture_cases()) {
      SCOPED_TRACE(std::string(c.name) + ", " + setting);
      temp_dir dir;
      write_file(dir.path("x.msg"), c.input);
      run_options options;
      options.env = preload(setting);
      const run_result result = run_mimefix({dir.path("x.msg")}, options);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(read_file(dir.path("x.msg")), c.expected);
    }
  }
}

// Shows that a failure with one argument does not stop the others, that error lines come in the
// order of the arguments, and that a file which could not be repaired keeps its bytes.
TEST(Mimefix, EveryArgumentIsAMessageFileRepairedInOrder) {
  const std::string LONG(150, 'n');
  const std::string message = fixture("multipart.msg");
  const std::string repaired = fixture("multipart.out");
  struct many_case {
    const char* name;
    std::vector<std::string> files;  // made before the run, with the message
    std::vector<std::string> args;   // in the directory
    int status;
    std::string errors;  // @ stands for the directory
    std::vector<std::string> repaired_files;
  };
  // a.msg and a.txt both use a.bak, which works because one file is finished and its backup gone
  // before the next is begun. d.bak exists beforehand and therefore blocks d.msg alone. The
  // argument *.msg must reach just the file with that very name, so a.msg beside it stays
  // unrepaired.
  const many_case cases[] = {
      {"three files", {"a.msg", "b.msg", "c.msg"}, {"a.msg", "b.msg", "c.msg"}, 0, "", {"a.msg", "b.msg", "c.msg"}},
      {"a missing one in the middle", {"a.msg", "c.msg"}, {"a.msg", "b.msg", "c.msg"}, 1,
       "@/b.msg: No such file or directory\n", {"a.msg", "c.msg"}},
      {"two files with one backup name", {"a.msg", "a.txt"}, {"a.msg", "a.txt"}, 0, "", {"a.msg", "a.txt"}},
      {"the worst status of a mix", {"a.msg", "c.msg", "d.msg", "d.bak"}, {"a.msg", "d.msg", "b.msg", "c.msg"}, 1,
       "@/d.bak: File exists\n@/d.msg: File exists\n@/b.msg: No such file or directory\n",
       {"a.msg", "c.msg"}},
      {"a wildcard is a name like any other", {"*.msg", "a.msg"}, {"*.msg"}, 0, "", {"*.msg"}},
      // Every error line names its own file, however long the names.
      {"long names that differ at their end", {LONG + "a.msg", LONG + "a.bak", LONG + "b.msg", LONG + "b.bak"},
       {LONG + "a.msg", LONG + "b.msg"}, 1,
       "@/" + LONG + "a.bak: File exists\n@/" + LONG + "a.msg: File exists\n@/" + LONG + "b.bak: File exists\n@/" +
           LONG + "b.msg: File exists\n",
       {}},
  };
  for (const many_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    for (const std::string& name : c.files) write_file(dir.path(name), message);
    // Built from the argument list and not from the files made, since an argument may name a file
    // that does not exist, and a file may exist that is no argument.
    std::vector<std::string> args;
    for (const std::string& name : c.args) args.push_back(dir.path(name));
    const run_result result = run_mimefix(args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, in_dir(c.errors, dir));
    for (const std::string& name : c.files) {
      // A file that is not listed as repaired must still hold the message exactly, which also
      // covers a backup that was there before the run.
      const bool fixed = std::find(c.repaired_files.begin(), c.repaired_files.end(), name) != c.repaired_files.end();
      EXPECT_EQ(read_file(dir.path(name)), fixed ? repaired : message) << name;
    }
  }
}

// The directories a batch keeps open take no descriptor a repair needs:
// with as few as one file alone needs, every file of many is repaired.
TEST(Mimefix, ARunOverManyFilesNeedsNoMoreDescriptorsThanOne) {
  temp_dir dir;
  std::string args;
  for (const char* name : {"a.msg", "b.msg", "c.msg", "d.msg"}) {
    write_file(dir.path(name), fixture("multipart.msg"));
    args += " '" + dir.path(name) + "'";
  }
  write_file(dir.path("alone.msg"), fixture("multipart.msg"));
  const std::string alone = mimefix_line("'" + dir.path("alone.msg") + "'");
  // Tries limits from 4 to 12 and stops at the first under which one file is repaired. A run that
  // fails must leave alone.msg in place, as the next round tries it again with one descriptor
  // more.
  int least = 0;
  for (int n = 4; n <= 12 && least == 0; ++n) {
    std::string line = "ulimit -n ";
    line += std::to_string(n);
    line += " && ";
    line += alone;
    if (shell(line).status == 0) least = n;
  }
  ASSERT_GT(least, 0) << "no limit let one file be repaired";
  // The limit found for a single file is now put on a run over four. If the run held a descriptor
  // open for each file or directory beyond what one repair uses, a later file would fail here.
  std::string line = "ulimit -n ";
  line += std::to_string(least);
  line += " && ";
  line += mimefix_line(args);
  const run_result result = shell(line);
  EXPECT_EQ(result.status, 0) << "ulimit -n " << least;
  EXPECT_EQ(result.err, "");
  for (const char* name : {"a.msg", "b.msg", "c.msg", "d.msg"}) {
    EXPECT_EQ(read_file(dir.path(name)), fixture("multipart.out")) << name;
  }
}

TEST(Mimefix, TheSameFileNamedTwiceIsRepairedTwice) {
  // A second repair changes nothing that the first repaired; each drops one
  // final 0x1A, though, which shows how many there were.
  temp_dir dir;
  write_file(dir.path("x.msg"), fixture("multipart.msg") + "\x1a\x1a");
  write_file(dir.path("y.msg"), fixture("multipart.msg") + "\x1a\x1a");
  // Two 0x1A bytes go in, and two repairs in one run take both away. y.msg is repaired once and
  // keeps one, which proves that the second argument was really worked on and not passed over as
  // already done.
  const run_result result = run_mimefix({dir.path("x.msg"), dir.path("x.msg")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(run_mimefix({dir.path("y.msg")}).status, 0);
  EXPECT_EQ(read_file(dir.path("x.msg")), fixture("multipart.out"));
  EXPECT_EQ(read_file(dir.path("y.msg")), fixture("multipart.out") + "\x1a");
}

TEST(Mimefix, KeepsTheDatesToTheNanosecond) {
  temp_dir dir;
  const std::vector<std::string> names = {"a.msg", "b.msg", "c.msg"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    write_file(dir.path(names[i]), fixture("multipart.msg"));
    // utimensat takes the access time first and the modification time second. Each file gets its
    // own seconds, so dates given to the wrong file would show, and odd nanoseconds, so rounding
    // would show.
    const struct timespec times[2] = {{1000000000 + static_cast<time_t>(i), 123456789},
                                      {1500000000 + static_cast<time_t>(i), 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.path(names[i]).c_str(), times, 0), 0);
  }
  // First a run over one file, then one over all three. The dates are set once, before both
  // rounds, so for a.msg the second round also depends on the first having kept them.
  for (const std::size_t count : {std::size_t{1}, names.size()}) {
    SCOPED_TRACE(std::to_string(count) + " files a run");
    std::vector<std::string> args;
    for (std::size_t i = 0; i < count; ++i) args.push_back(dir.path(names[i]));
    const run_result result = run_mimefix(args);
    EXPECT_EQ(result.status, 0);
    for (std::size_t i = 0; i < count; ++i) {
      // The dates are looked at with stat and the files are not read here, since reading could
      // itself move the access time.
      struct stat st {};
      ASSERT_EQ(::stat(dir.path(names[i]).c_str(), &st), 0);
      EXPECT_EQ(st.st_atim.tv_sec, 1000000000 + static_cast<time_t>(i)) << names[i];
      EXPECT_EQ(st.st_atim.tv_nsec, 123456789) << names[i];
      EXPECT_EQ(st.st_mtim.tv_sec, 1500000000 + static_cast<time_t>(i)) << names[i];
      EXPECT_EQ(st.st_mtim.tv_nsec, 987654321) << names[i];
    }
  }
}

// Covers the files that are turned down before anything is moved, all with status 1. Each is tried
// with a normal run and with --check, and afterwards all names and bytes must be as they were.
TEST(Mimefix, RefusesWhatItCannotMoveAside) {
  temp_dir dir;
  const std::string message = fixture("multipart.msg");
  const std::string deep = dir.path(std::string(120, 'd'));
  ::mkdir(deep.c_str(), 0700);
  ::mkdir((deep + "/" + std::string(120, 'e')).c_str(), 0700);
  // No single name is longer than 120 bytes, so the file itself can be made, but the path grows by
  // 146 bytes beyond that of the first directory. It is the path as a whole that the run refuses.
  const std::string too_long = deep + "/" + std::string(120, 'e') + "/" + std::string(20, 'f') + ".msg";
  struct refusal_case {
    const char* name;
    std::string path;
    std::string backup;
    const char* description;
  };
  // A file that cannot be moved is named as given, and its backup path only
  // where that name was the trouble.
  const refusal_case cases[] = {
      {"backup exists", dir.path("x.msg"), dir.path("x.bak"), "File exists"},
      {"missing file", dir.path("missing.msg"), "", "No such file or directory"},
      {"directory", dir.path("d.msg"), "", "Is a directory"},
      {"symbolic link", dir.path("link.msg"), "", "Not a regular file"},
      {"FIFO", dir.path("fifo.msg"), "", "Not a regular file"},
      {"name ends in .bak", dir.path("y.bak"), dir.path("y.bak"), "File exists"},
      // Named whole, though too long to be made.
      {"backup path too long", too_long, too_long.substr(0, too_long.size() - 4) + ".bak", "File name too long"},
  };
  write_file(dir.path("x.msg"), message);
  write_file(dir.path("x.bak"), "old backup");
  ::mkdir(dir.path("d.msg").c_str(), 0700);
  write_file(dir.path("target.msg"), message);
  ASSERT_EQ(::symlink("target.msg", dir.path("link.msg").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.path("fifo.msg").c_str(), 0600), 0);
  write_file(dir.path("y.bak"), message);
  write_file(too_long, message);

  for (const refusal_case& c : cases) {
    // A dry run says what the run says.
    for (const char* mode : {"", "--check"}) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      std::vector<std::string> args = {c.path};
      // --check counts as an option only as the first argument, so it goes in front of the path.
      if (*mode != '\0') args.insert(args.begin(), mode);
      const run_result result = run_mimefix(args);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      // Where the backup name is the trouble, two lines are expected, the backup's first: for
      // x.msg that is x.bak and then x.msg, both with "File exists". In the other cases there is
      // one line, for the file as given.
      EXPECT_EQ(result.err, (c.backup.empty() ? "" : c.backup + ": " + c.description + "\n") + c.path + ": " +
                                c.description + "\n");
    }
  }
  EXPECT_EQ(read_file(dir.path("x.msg")), message);
  EXPECT_EQ(read_file(dir.path("x.bak")), "old backup");
  EXPECT_EQ(read_file(dir.path("target.msg")), message);
  // readlink writes no terminating zero. The zeroed array and the byte held back from the size
  // make the result a string that can be compared.
  char target[64] = {};
  EXPECT_GT(::readlink(dir.path("link.msg").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "target.msg");
  EXPECT_FALSE(exists(dir.path("link.bak")));
  EXPECT_FALSE(exists(dir.path("fifo.bak")));
  EXPECT_FALSE(exists(dir.path("d.bak")));
  // The backup name of y.bak would be y.bak itself, so the file stands in its own way and must
  // keep its message.
  EXPECT_EQ(read_file(dir.path("y.bak")), message);
  EXPECT_EQ(read_file(too_long), message);
}

// Failures of single system calls, made by the preloaded fail_call library.
TEST(Mimefix, FailingCallsGiveTheirStatusesAndLoseNothing) {
  // Tells under which name the original must be found after the run: its own, or the backup's when
  // the move back has failed as well.
  enum where { ORIGINAL_IN_PLACE, ORIGINAL_AS_BACKUP };
  struct failure_case {
    const char* name;
    const char* fail;
    int status;
    std::string errors;  // @ stands for the directory
    where message;
  };
  // Each entry names a call, which of its calls fails, and the error; "1+" means that one and
  // those after it. The status tells how far the run came: 1 for moving the message aside, 2 for
  // opening it, 3 for creating the new file, 4 for reading, writing and flushing. The first rename
  // moves the message aside and the second puts it back, so failing rename 2 is what leaves the
  // original under x.bak, with a second error line that names it.
  const failure_case cases[] = {
      {"rename", "rename:1:EACCES", 1, "@/x.bak: Permission denied\n@/x.msg: Permission denied\n", ORIGINAL_IN_PLACE},
      // The look before the move opens the message first.
      {"open of the message", "open:1:EACCES", 2, "@/x.msg: Permission denied\n", ORIGINAL_IN_PLACE},
      {"open of the backup", "open:2:EACCES", 2, "@/x.bak: Permission denied\n", ORIGINAL_IN_PLACE},
      {"create", "create:1:EROFS", 3, "@/x.msg: Read-only file system\n", ORIGINAL_IN_PLACE},
      {"create, putting it back fails", "create:1:EDQUOT,rename:2:EACCES", 3,
       "@/x.msg: Disk quota exceeded\n@/x.bak: Permission denied\n", ORIGINAL_AS_BACKUP},
      {"read", "read:1:EIO", 4, "@/x.msg: Input/output error\n", ORIGINAL_IN_PLACE},
      {"disk full", "write:1+:ENOSPC", 4, "@/x.msg: No space left on device\n", ORIGINAL_IN_PLACE},
      {"fsync", "fsync:1:EIO", 4, "@/x.msg: Input/output error\n", ORIGINAL_IN_PLACE},
      {"flush of the directory", "fsync:2:EIO", 4, "@/x.msg: Input/output error\n", ORIGINAL_IN_PLACE},
      {"put back fails too", "write:1:EIO,rename:2:EACCES", 4, "@/x.msg: Input/output error\n@/x.bak: Permission denied\n",
       ORIGINAL_AS_BACKUP},
  };
  const std::string message = fixture("multipart.msg");
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("x.msg"), message);
    run_options options;
    options.env = preload(std::string("MIMEFIX_FAIL=") + c.fail);
    const run_result result = run_mimefix({dir.path("x.msg")}, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, in_dir(c.errors, dir));
    // The original must be whole under exactly one of the two names. A file under the other name
    // would be either a half-written repair or a stale backup.
    const std::string kept = c.message == ORIGINAL_IN_PLACE ? "x.msg" : "x.bak";
    const std::string gone = c.message == ORIGINAL_IN_PLACE ? "x.bak" : "x.msg";
    EXPECT_EQ(read_file(dir.path(kept)), message);
    EXPECT_FALSE(exists(dir.path(gone)));
  }
}

TEST(Mimefix, StatusesTwoAndThreePutTheMessageBack) {
  struct put_back_case {
    const char* name;
    std::string setup;  // in the directory, before the run
    int status;
    std::string errors;  // @ stands for the directory
  };
  // With a limit of 5 the run has descriptors 0 to 4, two beyond the standard three. That is
  // enough to look at the message but not to create the new file, hence status 3.
  const put_back_case cases[] = {
      // Root reads any file: the case runs as an ordinary user. The look
      // before the move finds it cannot be read: it is never moved.
      {"a file its owner may not read", "chmod 200 x.msg", 2, "@/x.msg: Permission denied\n"},
      {"too few descriptors for the new file", "ulimit -n 5", 3, "@/x.msg: Too many open files\n"},
  };
  for (const put_back_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sanitizer's runtime needs two descriptors of its own to check the
    // type behind a call it has not seen yet; the look before the move makes
    // such calls, with none to spare, and it reports what it cannot check.
    if (MIMEFIX_SANITIZED && c.setup.starts_with("ulimit")) {
      std::printf("skipped under the sanitizer: %s\n", c.name);
      continue;
    }
    temp_dir dir;
    ::chmod(dir.dir.c_str(), 0777);
    write_file(dir.path("x.msg"), "Subject: secret\n\n");
    run_options options;
    // Permission bits do not hold root back, so root gives the file to user 65534 and runs the
    // case as that user. An ordinary user runs it as itself.
    if (is_root()) {
      ASSERT_EQ(::chown(dir.path("x.msg").c_str(), 65534, 65534), 0);
      options.uid = 65534;
    }
    const std::string program = is_root() ? reachable_program(MIMEFIX_BINARY) : MIMEFIX_BINARY;
    // The setup runs in the same shell and as the same user as the program. That matters for
    // ulimit, which holds for its own process and what it starts. exec lets the program take the
    // shell's place, so the status is the program's own.
    const run_result result =
        shell("cd '" + dir.dir + "' && " + c.setup + " && exec '" + program + "' '" + dir.path("x.msg") + "'", options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, in_dir(c.errors, dir));
    EXPECT_TRUE(exists(dir.path("x.msg")));
    EXPECT_FALSE(exists(dir.path("x.bak")));
    ::chmod(dir.path("x.msg").c_str(), 0600);
    // The mode had to be restored first: in the chmod 200 case an ordinary user could not read the
    // file back to compare it.
    EXPECT_EQ(read_file(dir.path("x.msg")), "Subject: secret\n\n");
  }
}

TEST(Mimefix, KeepsPermissionBitsAndOwnership) {
  // Besides plain permissions these cover read-only files, set-user-ID, set-group-ID and the
  // sticky bit. A new file takes the original's place, so each bit has to be carried over on
  // purpose.
  const unsigned modes[] = {0600, 0640, 0644, 0444, 0755, 02750, 04755, 06750, 01644};
  // As root, for a file of another owner; and as that owner, an ordinary
  // user, whose writes would clear set-id bits set before them.
  for (const bool as_owner : {false, true}) {
    if (as_owner && !is_root()) continue;  // an ordinary user runs the first round as itself
    for (unsigned mode : modes) {
      // The trace prints the mode in decimal: 0600 appears as 384 and 02750 as 1512.
      SCOPED_TRACE(std::to_string(mode) + (as_owner ? ", run by the owner" : ""));
      temp_dir dir;
      ::chmod(dir.dir.c_str(), 0777);
      write_file(dir.path("x.msg"), fixture("multipart.msg"));
      // The numbers need no account behind them. Owner and group differ in the round run by root,
      // so that swapping the two would be noticed.
      const unsigned owner = as_owner ? 65534 : 1234;
      const unsigned group = as_owner ? 65534 : 5678;
      if (is_root()) {
        ASSERT_EQ(::chown(dir.path("x.msg").c_str(), owner, group), 0);
      }
      ASSERT_EQ(::chmod(dir.path("x.msg").c_str(), mode), 0);  // after chown, which clears set-id bits
      run_options options;
      if (as_owner) options.uid = 65534;
      const run_result result = run_mimefix({dir.path("x.msg")}, options);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "");
      struct stat st {};
      ASSERT_EQ(::stat(dir.path("x.msg").c_str(), &st), 0);
      // The mask drops the file type and keeps the nine permission bits with the set-id and sticky
      // bits.
      EXPECT_EQ(st.st_mode & 07777, mode);
      // An ordinary user cannot give the file away, so the ids above were set, and can be
      // compared, only as root.
      if (is_root()) {
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(st.st_gid, group);
      }
      EXPECT_EQ(read_file(dir.path("x.msg")), fixture("multipart.out"));
    }
  }
}

bool have(const char* tool) { return !find_program(tool).empty(); }

// Everything on a file that governs access, as the system's tools show it.
std::string protection_of(const std::string& path) {
  // The owner and group ids are printed as numbers and the header with the file name is left out,
  // so the text depends on the protection alone.
  const run_result acl = shell("getfacl -cpn '" + path + "'");
  const run_result attributes = shell("getfattr -d -m - -e hex '" + path + "'");
  const run_result mode = shell("stat -c '%a %u %g' '" + path + "'");
  // getfattr begins with a line that names the file, which is cut off. For a file without
  // attributes it prints nothing: find then returns npos, npos + 1 wraps to 0, and substr(0) of
  // the empty output is empty, not an error.
  return mode.out + acl.out + attributes.out.substr(attributes.out.find('\n') + 1);
}

struct protection_case {
  const char* name;
  std::string setup;  // a shell command on x.msg
};

// The setups run on an x.msg that already exists. In the last case the directory gets a default
// ACL, which a file created there inherits although x.msg itself has none, so the run has to take
// it off again. The order matters: another test uses entry 4 by its index and looks for its
// attribute user.a by name, so new cases belong at the end.
const protection_case PROTECTIONS[] = {
    {"no ACL, no attributes", "chmod 640 x.msg"},
    {"restrictive ACL", "chmod 640 x.msg && setfacl -m u:nobody:rw x.msg"},
    {"named users and groups", "chmod 600 x.msg && setfacl -m u:1234:r,u:2345:rw,g:5678:r,g:6789:rwx,m::r x.msg"},
    {"user attribute", "setfattr -n user.mimefix.tag -v kept x.msg && setfattr -n user.other -v 2 x.msg"},
    {"ACL, attribute and set-group-id", "chmod 2640 x.msg && setfacl -m g:5678:rw x.msg && setfattr -n user.a -v b x.msg"},
    {"no ACL, in a directory with a default ACL", "chmod 660 x.msg && setfacl -d -m u:nobody:rw . && setfacl -b x.msg"},
};

// Why ACLs and user attributes cannot be tried in `dir`, or "" when they
// can: the tools are missing, or the file system has neither.
std::string no_acls_in(const temp_dir& dir) {
  if (!have("setfacl") || !have("setfattr") || !have("getfacl") || !have("getfattr")) {
    return "needs setfacl, getfacl, setfattr and getfattr (Debian: acl, attr)";
  }
  // Tries on a throwaway file what the cases will do: an ACL entry for a user given by number, and
  // a user attribute. The steps are chained, so status 0 means that each of them worked and that
  // the probe file is gone again.
  const run_result probe = shell("cd '" + dir.dir + "' && touch probe && setfacl -m u:1234:r probe && "
                                 "setfattr -n user.probe -v 1 probe && rm probe 2>&1");
  return probe.status == 0 ? "" : "no ACLs or user attributes in " + dir.dir + ": " + probe.out;
}

// Sets up `c` on x.msg in `dir`, where ACLs and attributes work: a setup
// that fails is the test's failure.
void set_up(const protection_case& c, const temp_dir& dir) {
  const run_result result = shell("cd '" + dir.dir + "' && " + c.setup + " 2>&1");
  EXPECT_EQ(result.status, 0) << c.setup << ": " << result.out;
}

TEST(Mimefix, KeepsACLsAndExtendedAttributes) {
  for (const protection_case& c : PROTECTIONS) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    // Checked inside the loop because it needs a directory to probe. GTEST_SKIP returns from the
    // whole test, not just from this case.
    if (const std::string why = no_acls_in(dir); !why.empty()) GTEST_SKIP() << why;
    write_file(dir.path("x.msg"), fixture("multipart.msg"));
    set_up(c, dir);
    // Taken after the setup and before the run, as one text of mode, ids, ACL and attributes.
    // Comparing it afterwards catches a lost entry as well as an added one.
    const std::string before = protection_of(dir.path("x.msg"));
    const run_result result = run_mimefix({dir.path("x.msg")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir.path("x.msg")), fixture("multipart.out"));
    EXPECT_EQ(protection_of(dir.path("x.msg")), before);
  }
}

TEST(Mimefix, AnotherOwnersFileKeepsItsOwnerOrIsNotRepaired) {
  if (!is_root()) GTEST_SKIP() << "needs root, to give the file to another owner and run as a third";
  if (!have("setfacl")) GTEST_SKIP() << "needs setfacl (Debian: acl)";
  // Everyone may write the directory; the runner may read the file through
  // its ACL, but cannot give a new file to the file's owner.
  temp_dir dir;
  ::chmod(dir.dir.c_str(), 0777);
  write_file(dir.path("x.msg"), fixture("multipart.msg"));
  ASSERT_EQ(::chown(dir.path("x.msg").c_str(), 1001, 1001), 0);
  // The order counts. On a file with an ACL, chmod sets the mask from the group bits, so chmod 600
  // after setfacl would leave an empty mask and the runner could not read the file.
  ASSERT_EQ(shell("chmod 600 '" + dir.path("x.msg") + "' && setfacl -m u:65534:r '" + dir.path("x.msg") + "'").status, 0);
  const std::string before = shell("stat -c '%a %u %g' '" + dir.path("x.msg") + "'").out;
  // An empty result on both sides would also compare equal below, so the test first makes sure
  // that stat printed something.
  ASSERT_NE(before, "");
  run_options options;
  options.uid = 65534;
  const run_result result = run_mimefix({dir.path("x.msg")}, options);
  // The runner can read the message and create a file beside it, so the failure comes late, when
  // the new file should get its owner. The original then has to go back under its own name with
  // owner, mode and bytes unchanged.
  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(result.err, dir.path("x.msg") + ": Operation not permitted\n");
  EXPECT_FALSE(exists(dir.path("x.bak")));
  EXPECT_EQ(shell("stat -c '%a %u %g' '" + dir.path("x.msg") + "'").out, before);
  EXPECT_NE(before.find(" 1001 1001"), std::string::npos) << before;
  // Read as user 1001 and not as root, since root could read the message even if its owner had
  // lost access.
  EXPECT_EQ(shell("setpriv --reuid=1001 --regid=1001 --clear-groups cat '" + dir.path("x.msg") + "'").out,
            fixture("multipart.msg"))
      << "its owner still reads her own message";
}

// Root lists a user's folder, the user puts a link to one of root's
// directories in its place: the run must not follow it there.
TEST(Mimefix, FollowsADirectoryLinkOnlyOfRootOrOfTheRunner) {
  struct link_case {
    const char* name;
    int link_owner;  // -1: the runner
    int runner;      // -1: this process
    int status;
  };
  // A link in the directory part of the path is followed when it belongs to root or to the user
  // who runs the program. Root as the runner gets no exception: a link of user 65534 is refused to
  // it as well.
  const link_case cases[] = {
      {"the runner's own link", -1, -1, 0},
      {"root's link, run by an ordinary user", 0, 65534, 0},
      {"another user's link, run by root", 65534, -1, 1},
      {"another user's link, run by an ordinary user", 1001, 65534, 1},
  };
  for (const link_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The runner's own link comes first, and is tried by any user.
    if ((c.link_owner >= 0 || c.runner >= 0) && !is_root()) {
      GTEST_SKIP() << "the cases from \"" << c.name << "\" on need root, to make links of other owners";
    }
    temp_dir dir;
    ::chmod(dir.dir.c_str(), 0755);
    ASSERT_EQ(::mkdir(dir.path("target").c_str(), 0700), 0);
    // The mode given to mkdir is cut by the umask, so write access for everyone has to be set by a
    // chmod of its own.
    ASSERT_EQ(::chmod(dir.path("target").c_str(), 0777), 0);
    write_file(dir.path("target/x.msg"), fixture("multipart.msg"));
    // The runner must own the message. Otherwise the run could fail because it cannot keep the
    // owner, and the case would no longer test the link.
    if (c.runner >= 0) {
      ASSERT_EQ(::chown(dir.path("target/x.msg").c_str(), c.runner, c.runner), 0);
    }
    ASSERT_EQ(::mkdir(dir.path("Maildir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(dir.path("target").c_str(), dir.path("Maildir/cur").c_str()), 0);
    // The owner named by the case comes first, then the runner, then the user of this process. For
    // "the runner's own link" both fields are -1, so it is the effective user.
    const int owner = c.link_owner >= 0 ? c.link_owner : c.runner >= 0 ? c.runner : static_cast<int>(::geteuid());
    // lchown changes the link itself; chown would follow it and change the target directory.
    ASSERT_EQ(::lchown(dir.path("Maildir/cur").c_str(), owner, owner), 0);
    run_options options;
    options.uid = c.runner;
    const std::string path = dir.path("Maildir/cur/x.msg");
    const run_result result = run_mimefix({path}, options);
    EXPECT_EQ(result.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(read_file(dir.path("target/x.msg")), fixture("multipart.out"));
    } else {
      const std::string why = ": Symbolic link owned by another user on the way\n";
      // The error line names the file as it was given, with the link in its path, and nothing
      // behind the link may have changed.
      EXPECT_EQ(result.err, path + why);
      EXPECT_EQ(read_file(dir.path("target/x.msg")), fixture("multipart.msg"));
    }
    EXPECT_FALSE(exists(dir.path("target/x.bak")));
  }
}

TEST(Mimefix, RepairsABareFileNameInTheCurrentDirectory) {
  temp_dir dir;
  write_file(dir.path("12.msg"), fixture("multipart.msg"));
  // The name has no directory part, so the directory for the backup and for the flush has to come
  // from the current one.
  const run_result result = shell("cd '" + dir.dir + "' && " + mimefix_line("12.msg"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(dir.path("12.msg")), fixture("multipart.out"));
  EXPECT_FALSE(exists(dir.path("12.bak")));
}

TEST(Mimefix, ARefusedACLPutsTheOriginalBackARefusedAttributeDoesNot) {
  temp_dir dir;
  write_file(dir.path("x.msg"), fixture("multipart.msg"));
  if (const std::string why = no_acls_in(dir); !why.empty()) GTEST_SKIP() << why;
  // Entry 4 has an ACL and the attribute user.a together, so one file serves for both refusals.
  set_up(PROTECTIONS[4], dir);
  const std::string before = protection_of(dir.path("x.msg"));
  const std::string acl_before = shell("getfacl -cpn '" + dir.path("x.msg") + "'").out;

  run_options options;
  // Without its ACL the new file could be open to others than before, or closed to some, so the
  // run gives up with status 4 and puts the original back.
  options.env = preload("MIMEFIX_FAIL=acl:1:EPERM");
  run_result result = run_mimefix({dir.path("x.msg")}, options);
  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(result.err, dir.path("x.msg") + ": Operation not permitted\n");
  EXPECT_EQ(read_file(dir.path("x.msg")), fixture("multipart.msg"));
  EXPECT_EQ(protection_of(dir.path("x.msg")), before) << "the original is back with its ACL";
  EXPECT_FALSE(exists(dir.path("x.bak")));

  // The failed run left the message unrepaired and with all its protection, so the second run
  // starts from the same state. A refused attribute costs that attribute alone: the repair
  // succeeds and prints nothing.
  options.env = preload("MIMEFIX_FAIL=xattr:1:EPERM");
  result = run_mimefix({dir.path("x.msg")}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(dir.path("x.msg")), fixture("multipart.out"));
  // getfattr ends with status 1 when the attribute it is asked for is not there.
  EXPECT_EQ(shell("getfattr -n user.a '" + dir.path("x.msg") + "' 2>/dev/null").status, 1) << "the refused one is missing";
  EXPECT_EQ(shell("getfacl -cpn '" + dir.path("x.msg") + "'").out, acl_before) << "the ACL is kept all the same";
}

// An ACL that says no more than the permission bits, refused as FAT
// through FUSE refuses every ACL: the bits, which are set, are all of it.
TEST(Mimefix, ARefusedACLOfThePermissionBitsAloneIsNoFailure) {
  temp_dir dir;
  write_file(dir.path("x.msg"), fixture("multipart.msg"));
  ::chmod(dir.path("x.msg").c_str(), 0640);
  run_options options;
  options.env = preload("MIMEFIX_FAIL=acl:1+:EPERM");
  // The log shows whether an ACL call was refused at all. Without it a file system that has no
  // ACLs would pass this test with nothing tried.
  options.env.push_back("MIMEFIX_FAIL_LOG=" + dir.path("log"));
  const run_result result = run_mimefix({dir.path("x.msg")}, options);
  if (!exists(dir.path("log"))) GTEST_SKIP() << "no ACL is set here: the file system has none";
  std::remove(dir.path("log").c_str());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(dir.path("x.msg")), fixture("multipart.out"));
  // Mode 0640 says all that the refused ACL said, so keeping the bits is what makes the success
  // correct.
  EXPECT_EQ(shell("stat -c %a '" + dir.path("x.msg") + "'").out, "640\n");
}

// NAME=VALUE entries as words of a shell line.
std::string env_words(const std::vector<std::string>& env) {
  // Each entry is put in single quotes, so it must not hold one itself. The space after each word
  // lets the command follow directly.
  std::string words;
  for (const std::string& entry : env) words += "'" + entry + "' ";
  return words;
}

// An open takes the lowest free descriptor. With standard error closed, the message or its new
// copy could become descriptor 2, and an error line would then be written into the mail. The cases
// close the standard descriptors singly and together and check that x.msg holds nothing but the
// message.
TEST(Mimefix, ClosedStandardDescriptorsTakeNothing) {
  const std::string message = fixture("multipart.msg");
  struct descriptor_case {
    const char* name;
    std::string line;  // @ is the directory
    int status;
    std::string out;
    std::string err;
    std::string left;  // in x.msg afterwards
    bool broken_error_pipe = false;  // standard error a pipe nobody reads
  };
  // A filter that lacks its input or output fails with status 4, while a run in place needs
  // neither and succeeds. When the error line cannot be delivered, the status still has to be 4
  // and the original back. With a pipe nobody reads, writing raises SIGPIPE, whose default action
  // would kill the run before it had put the message back.
  const descriptor_case cases[] = {
      {"filter, standard output closed", mimefix_line("< @/x.msg >&-"), 4, "",
       "(standard output): Bad file descriptor\n", message},
      {"in place, standard input and error closed", mimefix_line("@/x.msg 0<&- 2>&-"), 0, "", "",
       fixture("multipart.out")},
      {"in place, all three closed", mimefix_line("@/x.msg 0<&- 1>&- 2>&-"), 0, "", "", fixture("multipart.out")},
      // The put-back finishes though its error line goes nowhere.
      {"in place, error lines with standard error closed",
       "env " + env_words(preload("MIMEFIX_FAIL=write:1:EIO")) + mimefix_line("@/x.msg 2>&-"), 4,
       "", "", message},
      {"in place, error lines into a pipe nobody reads",
       "env " + env_words(preload("MIMEFIX_FAIL=write:1:EIO")) + mimefix_line("@/x.msg"), 4, "", "", message, true},
      {"filter, standard input closed", mimefix_line("0<&-"), 4, "", "(standard input): Bad file descriptor\n",
       message},
      {"filter, standard input and output closed", mimefix_line("0<&- 1>&-"), 4, "",
       "(standard input): Bad file descriptor\n", message},
      {"filter, standard input empty, which it leaves empty", mimefix_line("< /dev/null"), 0, "", "", message},
  };
  for (const descriptor_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("x.msg"), message);
    run_options options;
    options.broken_error_pipe = c.broken_error_pipe;
    const run_result result = shell(in_dir(c.line, dir), options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(read_file(dir.path("x.msg")), c.left) << "nothing went into the message file but the message";
    EXPECT_FALSE(exists(dir.path("x.bak")));
  }
}

TEST(Mimefix, AFileSizeLimitIsAFailedWrite) {
  temp_dir dir;
  // The original fits in 201 blocks of 512 bytes; its inserted lines carry
  // the repair over.
  std::string message = "Subject: limit\n\n";
  while (message.size() < 201 * 512 - 200) message += std::string(70, 'L') + "\n";
  // The loop stops between 200 and 130 bytes short of the limit, so a last line of M's always has
  // room. It brings the message to 102912 - 40 = 102872 bytes, so just 40 bytes are left for what
  // the repair inserts.
  message += std::string(201 * 512 - 41 - message.size(), 'M') + "\n";
  write_file(dir.path("x.msg"), message);
  ASSERT_EQ(message.size(), 201u * 512 - 40);
  const run_result result = shell("ulimit -f 201 && " + mimefix_line(in_dir("'@/x.msg'", dir)));
  // A write past the limit raises SIGXFSZ, which kills a process by default. Status 4 with an
  // error line shows that the run gets the failed write instead and lives to put the original
  // back.
  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(result.err, dir.path("x.msg") + ": File too large\n");
  // Compared as a truth value, so that a failure does not print two messages of 100 KB each.
  EXPECT_TRUE(read_file(dir.path("x.msg")) == message) << "the original is back";
  EXPECT_FALSE(exists(dir.path("x.bak")));
}

TEST(Mimefix, ShortOfMemoryItChangesNothing) {
  if (MIMEFIX_SANITIZED) GTEST_SKIP() << "a sanitizer's runtime needs more address space than any limit tried";
  // Address-space limits, in steps of 32 KiB, from too small to load the C
  // library to enough. Somewhere between, the run's buffers cannot be had:
  // a bisection finds the least limit at which the program answers for
  // itself and the least at which it repairs, and every limit between them
  // is tried, one for each allocation that can fail.
  const std::string message = fixture("multipart.msg");
  const std::string repaired = fixture("multipart.out");
  // The order is used: the search below asks for an outcome of at least REFUSED or REPAIRED with
  // >=, so the values must rise with the memory given.
  enum outcome { NOT_ITS_OWN, REFUSED, REPAIRED };
  struct way {
    const char* name;
    std::string command;  // @ is the directory
    std::string no_memory;
  };
  const way ways[] = {
      {"in place", mimefix_line("@/x.msg"), "@/x.msg: Cannot allocate memory\n"},
      // The filter writes the whole repair or nothing.
      {"filter", mimefix_line("< @/x.msg"), "(standard input): Cannot allocate memory\n"},
  };
  for (const way& w : ways) {
    SCOPED_TRACE(w.name);
    // The filter is told by the redirection in its command. It decides where the repair is looked
    // for, in the file or on standard output, and which status a refusal has.
    const bool in_place = w.command.find('<') == std::string::npos;
    // One run under a limit of `kib` in a fresh directory, sorted into one of the three outcomes.
    // Whatever the limit, no backup may remain, the run must not die of a signal, and without
    // success the file is unchanged and nothing is printed.
    const auto run_at = [&](int kib) {
      SCOPED_TRACE("ulimit -v " + std::to_string(kib));
      temp_dir dir;
      write_file(dir.path("x.msg"), message);
      const run_result result =
          shell(in_dir("ulimit -v " + std::to_string(kib) + " && exec " + w.command, dir));
      EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"x.msg"});
      // Too little to load is the loader's status; a signal is a death.
      EXPECT_LT(result.status, 128) << result.err;
      const std::string left = read_file(dir.path("x.msg"));
      if (result.status == 0) {
        EXPECT_EQ(in_place ? left : result.out, repaired);
        return REPAIRED;
      }
      EXPECT_EQ(left, message) << "status " << result.status << ": " << result.err;
      EXPECT_EQ(result.out, "");
      // For want of memory a run in place ends with 1 and the filter with 4. Another failure
      // status is taken to come from a program that did not get far enough to answer, and is no
      // error here.
      if (result.status == (in_place ? 1 : 4)) {
        EXPECT_EQ(result.err, in_dir(w.no_memory, dir));
        return REFUSED;
      }
      return NOT_ITS_OWN;
    };
    // The least limit of 1024 + 32 k KiB, k <= 224, that gives at least
    // `wanted`; past 8192 when none does.
    const auto least = [&](outcome wanted) {
      // Bisection over k, which relies on more memory never giving a lesser outcome. high starts
      // at 225, one past the last k, and is itself never tried: 1024 + 32 * 224 = 8192, so a
      // result of 8224 means that no limit was enough.
      int low = 0, high = 225;
      while (low < high) {
        const int middle = (low + high) / 2;
        if (run_at(1024 + 32 * middle) >= wanted) {
          // middle is good enough but may be the least, so it stays in the range; in the other
          // branch it has failed and is left out. If the outcome is first reached at k = 3, the
          // tries are 112, 56, 28, 14, 7, 3, 1 and 2, and the result is 1024 + 96 = 1120.
          high = middle;
        } else {
          low = middle + 1;
        }
      }
      return 1024 + 32 * low;
    };
    const int answers = least(REFUSED);
    const int repairs = least(REPAIRED);
    std::printf("%s: refused from %d KiB, repaired from %d KiB\n", w.name, answers, repairs);
    // There must be at least one limit at which the program runs and finds no memory. Otherwise
    // the loop below would have nothing to try and the test would pass without testing.
    ASSERT_LT(answers, repairs) << "no limit left the program loaded but without its buffers";
    ASSERT_LE(repairs, 8192) << "no limit was enough";
    EXPECT_GT(answers, 1024) << "even the least limit leaves room for the buffers";
    // The bisection touched just a few limits. Here each step between the two is run, so that a
    // failing allocation anywhere along the way has to give the same clean refusal.
    for (int kib = answers; kib < repairs; kib += 32) EXPECT_EQ(run_at(kib), REFUSED) << kib << " KiB";
    // Just below, where the program is loaded with less still, it must not
    // die either: short of memory, the C++ runtime's own allocations fail.
    for (int kib = std::max(1024, answers - 32 * 8); kib < answers; kib += 32) run_at(kib);
  }
}

TEST(Mimefix, AFolderItMayWriteButNotReadIsFlushedThroughItsFileSystem) {
  // Root reads any directory; the case is an ordinary user's, so root runs
  // it as one.
  temp_dir dir;
  ::chmod(dir.dir.c_str(), 0777);
  const std::string folder = dir.path("inbox");
  ::mkdir(folder.c_str(), 0700);
  write_file(folder + "/x.msg", fixture("multipart.msg"));
  run_options options;
  if (is_root()) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((folder + "/x.msg").c_str(), 65534, 65534), 0);
    options.uid = 65534;
  }
  ::chmod(folder.c_str(), 0300);
  struct flush_case {
    const char* fail;
    int status;
    std::string err;
    std::string left;
  };
  // The folder has mode 0300 during the runs: names in it can be made and changed, but it cannot
  // be opened for reading, and so not for an fsync either. The flush goes through syncfs instead,
  // and its failure counts like any failed flush: status 4 and the original back.
  const flush_case cases[] = {
      {"MIMEFIX_FAIL=", 0, "", fixture("multipart.out")},
      {"MIMEFIX_FAIL=syncfs:1:EIO", 4, folder + "/x.msg: Input/output error\n", fixture("multipart.msg")},
  };
  for (const flush_case& c : cases) {
    SCOPED_TRACE(c.fail);
    ::chmod(folder.c_str(), 0700);
    // The first case has repaired the file, so each round begins by writing the unrepaired message
    // again.
    write_file(folder + "/x.msg", fixture("multipart.msg"));
    ::chmod(folder.c_str(), 0300);
    options.env = preload(c.fail);
    const run_result result = run_mimefix({folder + "/x.msg"}, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(read_file(folder + "/x.msg"), c.left);
    EXPECT_FALSE(exists(folder + "/x.bak"));
  }
}

// Compared with the whole output of --help, so a change to the program's text needs the same
// change here.
const char HELP[] =
    "usage: mimefix [--] MESSAGE-FILE...\n"
    "       mimefix --check [--] MESSAGE-FILE...\n"
    "       mimefix --recover [--] FILE-OR-DIRECTORY...\n"
    "       mimefix < in > out\n"
    "Repairs the MIME headers of each MESSAGE-FILE in place, through a backup\n"
    "file, or of one message from standard input to standard output. An\n"
    "mbox (a file whose first line begins with \"From \") is repaired message\n"
    "by message in its own inode, under its dotlock and an fcntl lock.\n"
    "--check changes nothing and lists the files a run would change.\n"
    "--recover puts back every message a killed run left beside its backup,\n"
    "in the directories named and all below them, and repairs it again.\n"
    "A first argument -- makes the rest file names, also one that begins\n"
    "with -; before it, such an argument is an option.\n"
    "The manual: man mimefix\n";

// Goes to standard error with status 64, alone where the file names are missing and after an error
// line where an option is unknown.
const char USAGE[] = "usage: mimefix [--check | --recover] [--] MESSAGE-FILE...\n";

// --help and --version are options only alone, --check and --recover only
// first; "--" after them makes every argument after it a file name; before
// it, any other argument that begins with "-" is a usage error that touches
// nothing, never a file name.
TEST(Mimefix, AnArgumentThatBeginsWithADashIsAnOptionOrAUsageError) {
  const std::string message = fixture("multipart.msg");
  const std::string repaired = fixture("multipart.out");
  struct argument_case {
    const char* name;
    // These are words of a shell line, so a case can redirect input and output as well as name
    // arguments.
    std::string words;                // after the program, in the directory
    std::vector<std::string> files;   // made before the run, with the message
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> repaired_files;
  };
  const std::string unknown = ": Unknown option\n";
  // In the cases with status 64 a file named before the wrong option stays unrepaired too, so all
  // arguments have to be judged before the first repair. With "--check -- -h" the name is printed
  // because the file would change, and it is left as it is. Output that cannot be delivered, to
  // /dev/full or to a closed descriptor, turns --help and --version into failures with status 4.
  const argument_case cases[] = {
      {"--help", "--help", {"--help"}, 0, HELP, "", {}},
      {"--version", "--version", {"--version"}, 0, std::string("mimefix ") + MIMEFIX_VERSION + "\n", "", {}},
      {"-- makes --help a file name", "-- --help", {"--help"}, 0, "", "", {"--help"}},
      {"-- makes -- a file name", "-- -- --version", {"--", "--version"}, 0, "", "", {"--", "--version"}},
      {"-- makes -h a file name", "-- -h x.msg", {"-h", "x.msg"}, 0, "", "", {"-h", "x.msg"}},
      {"--help beside another name", "--help x.msg", {"x.msg"}, 64, "", "--help" + unknown + USAGE, {}},
      {"--version after a name", "x.msg --version", {"x.msg", "--version"}, 64, "", "--version" + unknown + USAGE,
       {}},
      {"-h", "-h", {"-h"}, 64, "", "-h" + unknown + USAGE, {}},
      {"-r after a name", "x.msg -r", {"x.msg", "-r"}, 64, "", "-r" + unknown + USAGE, {}},
      {"- alone", "- < x.msg", {"x.msg"}, 64, "", "-" + unknown + USAGE, {}},
      {"--HELP", "--HELP", {"--HELP"}, 64, "", "--HELP" + unknown + USAGE, {}},
      {"-- after a name", "x.msg -- y.msg", {"x.msg", "y.msg"}, 64, "", "--" + unknown + USAGE, {}},
      {"--check without a file", "--check", {}, 64, "", USAGE, {}},
      {"--recover without a file", "--recover -- < x.msg", {"x.msg"}, 64, "", USAGE, {}},
      {"--check and --recover", "--check --recover x.msg", {"x.msg"}, 64, "", "--recover" + unknown + USAGE, {}},
      {"--check later", "x.msg --check", {"x.msg"}, 64, "", "--check" + unknown + USAGE, {}},
      {"--check, then -- makes -h a file name", "--check -- -h", {"-h"}, 0, "-h\n", "", {}},
      {"-- alone is the filter", "-- < x.msg", {"x.msg"}, 0, repaired, "", {}},
      {"--help into a full output", "--help > /dev/full", {}, 4, "", "(standard output): No space left on device\n", {}},
      {"--version into a closed output", "--version >&-", {}, 4, "", "(standard output): Bad file descriptor\n", {}},
  };
  for (const argument_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    for (const std::string& name : c.files) write_file(dir.path(name), message);
    const run_result result = shell("cd '" + dir.dir + "' && " + mimefix_line(c.words));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    for (const std::string& name : c.files) {
      const bool fixed = std::find(c.repaired_files.begin(), c.repaired_files.end(), name) != c.repaired_files.end();
      EXPECT_EQ(read_file(dir.path(name)), fixed ? repaired : message) << name;
    }
    // names_in is compared with a sorted copy of the files made before the run, so an extra name
    // fails the case as much as a missing one.
    EXPECT_EQ(names_in(dir.dir), [&] {
      std::vector<std::string> names = c.files;
      std::sort(names.begin(), names.end());
      return names;
    }()) << "a backup is left";
  }
}

TEST(Mimefix, WithoutArgumentOnATerminalPrintsUsage) {
  run_options options;
  // Without arguments the program is a filter. On a terminal it would sit and wait for a message
  // to be typed, so there it prints the usage line and ends with 64.
  options.terminal_input = true;
  const run_result result = run_mimefix({}, options);
  EXPECT_EQ(result.status, 64);
  EXPECT_EQ(result.err, USAGE);
  EXPECT_EQ(result.out, "");
}

}  // namespace

namespace {

// The same message goes in once through a pipe, which cannot be rewound, and once from a file,
// which can. Both must give the bytes that the in-place test expects of the same fixture.
TEST(MimefixFilter, PipeRedirectionAndInPlaceGiveTheSameBytes) {
  for (const fixture_case& c : fixture_cases()) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("in.msg"), c.input);
    run_options piped;
    piped.input = c.input;
    const run_result from_pipe = run_mimefix({}, piped);
    EXPECT_EQ(from_pipe.status, 0);
    EXPECT_EQ(from_pipe.err, "");
    EXPECT_EQ(from_pipe.out, c.expected);

    run_options redirected;
    redirected.input_file = dir.path("in.msg");
    const run_result from_file = run_mimefix({}, redirected);
    EXPECT_EQ(from_file.status, 0);
    EXPECT_EQ(from_file.err, "");
    EXPECT_EQ(from_file.out, c.expected);
    EXPECT_EQ(read_file(dir.path("in.msg")), c.input) << "standard input is never changed";
  }
}

TEST(MimefixFilter, LeavesNoFilesBehind) {
  temp_dir dir;
  run_options options;
  options.input = fixture("multipart.msg");
  // Points the filter's temporary storage at the empty test directory, so a file left behind would
  // be found there.
  options.env = {"TMPDIR=" + dir.dir};
  const run_result result = run_mimefix({}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, fixture("multipart.out"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.dir));
}

TEST(MimefixFilter, AnEarlyExitingReaderIsAFailure) {
  temp_dir dir;
  std::string message = "Subject: big\n\n";
  while (message.size() < 4 * 1024 * 1024) message += std::string(76, 'B') + "\n";
  write_file(dir.path("big.msg"), message);
  // bash is named outright because PIPESTATUS is its own: it gives the status of the program,
  // where the pipeline's plain status would be that of head. The 4 MiB are far more than a pipe
  // holds, so the program is still writing when head has taken its 10 bytes and gone.
  const run_result result = run({"/bin/bash", "-c",
                                 std::string("'") + MIMEFIX_BINARY + "' < '" + dir.path("big.msg") +
                                     "' | head -c 10 > /dev/null; exit ${PIPESTATUS[0]}"});
  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(result.err, "(standard output): Broken pipe\n");
}

// Takes the list by value, so the caller's own list stays as it is.
std::vector<std::string> with(std::vector<std::string> env, const std::string& entry) {
  env.push_back(entry);
  return env;
}

// With >> the shell does not empty the file, so the filter would read a whole message and add its
// repair to the same file. It has to notice that both streams are one file before it writes
// anything.
TEST(MimefixFilter, RefusesToAppendToItsOwnInput) {
  temp_dir dir;
  write_file(dir.path("x"), fixture("multipart.msg"));
  const run_result result =
      shell(std::string("'") + MIMEFIX_BINARY + "' < '" + dir.path("x") + "' >> '" + dir.path("x") + "'");
  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(result.err, "(standard output): Input file is output file\n");
  EXPECT_EQ(read_file(dir.path("x")), fixture("multipart.msg"));
}

TEST(MimefixFilter, FailuresOfTheStreamsHaveErrorLines) {
  struct failure_case {
    const char* name;
    std::vector<std::string> env;
    std::string errors;
  };
  // The filter's first writes go to its temporary file, so a full disk is reported under the
  // directory from TMPDIR and not as trouble with standard output. The read error names standard
  // input, since that is where the message comes from.
  const failure_case cases[] = {
      {"no temporary directory", {"TMPDIR=/nonexistent/mimefix"}, "/nonexistent/mimefix: No such file or directory\n"},
      {"read error", preload("MIMEFIX_FAIL=read:1:EIO"),
       "(standard input): Input/output error\n"},
      {"full temporary disk", with(preload("MIMEFIX_FAIL=write:1+:ENOSPC"), "TMPDIR=/tmp"),
       "/tmp: No space left on device\n"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    run_options options;
    options.input = fixture("multipart.msg");
    options.env = c.env;
    const run_result result = run_mimefix({}, options);
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.err, c.errors);
  }
}

}  // namespace

namespace {

// A first line decides whether a file, or standard input, holds a mail
// message: a header field or an mbox envelope line. Anything else is left
// as it is, with status 1, by a run in place and by the filter.
TEST(Mimefix, WhatIsNoMailMessageIsLeftAsItIs) {
  const std::string rest = "Subject: hi\r\n\r\nbody\r\n";
  const std::string envelope = "From alice@example.org Tue Dec 22 05:00:00 2026\n";
  // A file that begins with an envelope line is an mbox, and one whose
  // message holds no header line is copied as it is: left untouched.
  enum file_outcome { REFUSED = 0, REPAIRED = 1, LEFT_ALONE = 2 };
  struct first_line_case {
    const char* name;
    std::string bytes;
    // Holds a file_outcome, but most rows write false or true for it: they stand for REFUSED and
    // REPAIRED because those are 0 and 1. The enum's values must therefore stay as they are.
    int file_outcome;
    bool input_is_message;  // to the filter, which passes an envelope line first
  };
  // Rows with zero bytes give their length, as a plain literal would end at the first zero. A name
  // of 300 letters is refused although a colon follows, while a value of 300 letters is accepted:
  // the length matters before the colon, not after it. An envelope line with no header under it is
  // where the two ways part: the file is left alone with status 0, the filter refuses it with 1.
  const first_line_case cases[] = {
      {"a JPEG", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20) + "\xff\xdb\n", false, false},
      {"Dovecot's dovecot-uidlist",
       "3 V1766378400 N3 G3e8a6c1f0d5b4a29c7e1d2f3a4b5c6d7\n1 :1766378400.M1P2.host,S=1234,W=1260:2,S\n", false, false},
      {"Dovecot's dovecot.index.log", std::string("\x01\x03\x28\0\x9a\x5b\x48\x69\x01\0\0\0\x01\0\0\0", 16), false, false},
      {"a blank first line", "\r\n" + rest, false, false},
      {"a continuation line first", " folded: x\r\n" + rest, false, false},
      {"a zero byte first", std::string(1, '\0') + rest, false, false},
      {"a blank before the colon", "Subject : hi\r\n\r\nbody\r\n", false, false},
      {"an escaped envelope line", ">" + envelope + rest, false, false},
      {"an MMDF file", "\x01\x01\x01\x01\n" + envelope + rest + "\x01\x01\x01\x01\n", false, false},
      {"a field name longer than a piece", std::string(300, 'X') + ": v\r\n" + rest, false, false},
      {"an envelope line", envelope + rest, true, true},
      {"an envelope line before what is no message", envelope + "\r\n" + rest, LEFT_ALONE, false},
      {"Return-Path:", "Return-Path: <alice@example.org>\r\n" + rest, true, true},
      {"X-Header:", "X-Header: y\r\n" + rest, true, true},
      {"a field without a blank after its colon", "Subject:hi\r\n\r\nbody\r\n", true, true},
      {"a field longer than a piece", "X-Long: " + std::string(300, 'v') + "\r\n" + rest, true, true},
  };
  for (const first_line_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("x.msg"), c.bytes);
    struct stat before {};
    ASSERT_EQ(::stat(dir.path("x.msg").c_str(), &before), 0);
    run_result result = run_mimefix({dir.path("x.msg")});
    struct stat after {};
    ASSERT_EQ(::stat(dir.path("x.msg").c_str(), &after), 0);
    EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"x.msg"});
    if (c.file_outcome == REPAIRED) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "");
      EXPECT_NE(read_file(dir.path("x.msg")), c.bytes);
    } else if (c.file_outcome == LEFT_ALONE) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(read_file(dir.path("x.msg")) == c.bytes) << "bytes changed";
      // Same inode and same change time: the file was not replaced, and neither its name, its mode
      // nor its content was touched and put back.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, dir.path("x.msg") + ": Not a mail message\n");
      EXPECT_TRUE(read_file(dir.path("x.msg")) == c.bytes) << "bytes changed";
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    }

    run_options piped;
    piped.input = c.bytes;
    result = run_mimefix({}, piped);
    // The same bytes through the filter. A refusal has to come before the first byte of output, so
    // that whoever reads it does not get part of something that is no message.
    if (c.input_is_message) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "");
      EXPECT_NE(result.out, "");
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "(standard input): Not a mail message\n");
      EXPECT_EQ(result.out, "") << "nothing written";
    }
  }
}

// A message its repair would leave as it is, run by the built program:
// no name of the folder changes, nor the file.
TEST(Mimefix, ACompleteMessageIsLeftUntouched) {
  const std::string complete =
      "Subject: done\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n"
      "MIME-Version: 1.0\r\n\r\nbody\r\n";
  temp_dir dir;
  for (const char* name : {"a.msg", "b.msg"}) write_file(dir.path(name), complete);
  ::chmod(dir.path("b.msg").c_str(), 0400);
  struct stat before {};
  ASSERT_EQ(::stat(dir.path("a.msg").c_str(), &before), 0);
  ::usleep(20000);
  // The pause before this run gives the clock time to move on, so a change to the file would get a
  // time that differs from the one noted. b.msg is read-only, which must not matter for a message
  // that needs no writing.
  const run_result result = run_mimefix({dir.path("a.msg"), dir.path("b.msg")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(names_in(dir.dir), (std::vector<std::string>{"a.msg", "b.msg"}));
  struct stat after {};
  ASSERT_EQ(::stat(dir.path("a.msg").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  // Looked at before the contents are read below, since that reading may move the access time.
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec) << "read without a new access time";
  EXPECT_EQ(read_file(dir.path("a.msg")), complete);
  EXPECT_EQ(read_file(dir.path("b.msg")), complete);
}

}  // namespace
