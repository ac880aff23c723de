// The promises of the built program under failure and hostile input: every
// failing system call, kills at chosen calls and at a random moment, inputs
// built to hurt.
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix_file_system.h"
#include "io/line_reader.h"
#include "io/line_writer.h"
#include "model_repair.h"
#include "test_util.h"

namespace {

// A message of some 20 KB with parts, so that every kind of call but lseek
// happens, and several reads and writes of it with reads and writes of 4096
// bytes.
std::string matrix_message() {
  std::string message = fixture("multipart.msg");
  const std::size_t end = message.rfind("--b1--");
  std::string parts;
  for (int i = 0; i < 40; ++i) {
    parts += "--b1\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\n";
    for (int j = 0; j < 6; ++j) parts += "line " + std::to_string(i) + " of a part, long enough to take some room.\r\n";
  }
  return message.insert(end, parts);
}

// The message above with one more part, whose header block is longer than
// the reader's buffer: going back to it after its scan takes an lseek.
std::string seeking_message() {
  std::string message = matrix_message();
  std::string part = "--b1\r\nContent-Type: text/plain\r\n";
  while (part.size() <= STREAM_BUFFER_SIZE + 4096) part += "X-Padding: a header line of a part header block\r\n";
  part += "\r\nthe text of the part\r\n";
  return message.insert(message.rfind("--b1--"), part);
}

std::string repaired(const std::string& message) {
  temp_dir dir;
  write_file(dir.path("x.msg"), message);
  EXPECT_EQ(run_mimefix({dir.path("x.msg")}).status, 0);
  return read_file(dir.path("x.msg"));
}

// Makes call `n` of `kind` fail with `error_name`, with reads and writes of
// 4096 bytes; the calls that were made to fail are logged in `dir`.
run_options failing(const std::string& kind, int n, const std::string& error_name, const temp_dir& dir) {
  run_options options;
  options.env = preload("MIMEFIX_FAIL=" + kind + ":" + std::to_string(n) + ":" + error_name);
  options.env.push_back("MIMEFIX_SHORT_IO=4096");
  options.env.push_back("MIMEFIX_FAIL_LOG=" + dir.path("log"));
  return options;
}

// Whether the run made a call fail: there was an nth call of its kind.
bool failed_a_call(const temp_dir& dir) { return exists(dir.path("log")) && !read_file(dir.path("log")).empty(); }

// Checks what a run left against what its status promises.
// `before_move` tells a status 1 that no move was tried, which names the
// message alone.
void check_outcome(const run_result& result, const temp_dir& dir, const std::string& original,
                   const std::string& repaired_message, int error, bool backup_may_stay, bool before_move = false) {
  const std::string msg = dir.path("x.msg");
  const std::string bak = dir.path("x.bak");
  const std::string why = std::strerror(error);
  switch (result.status) {
    case 0:
      EXPECT_EQ(read_file(msg), repaired_message);
      if (exists(bak)) {
        EXPECT_TRUE(backup_may_stay) << "a backup was left behind";
        EXPECT_EQ(read_file(bak), original);
        EXPECT_EQ(result.err, bak + ": " + why + "\n") << "a backup left behind is said";
      } else {
        EXPECT_EQ(result.err, "");
      }
      break;
    case 1:
      // The move failed, or what comes before it: the file's directory or
      // the file itself, which is named alone, as the look for a Maildir is.
      if (before_move) {
        EXPECT_EQ(result.err, msg + ": " + why + "\n");
      } else if (result.err != msg + ": " + why + "\n") {
        EXPECT_EQ(result.err, bak + ": " + why + "\n" + msg + ": " + why + "\n");
      }
      EXPECT_EQ(read_file(msg), original);
      EXPECT_FALSE(exists(bak));
      break;
    case 2:
    case 3:
      // The original is back under its own name, or was never moved: the
      // look before the move names the message.
      if (result.status != 2 || result.err != msg + ": " + why + "\n") {
        EXPECT_EQ(result.err, (result.status == 2 ? bak : msg) + ": " + why + "\n");
      }
      EXPECT_EQ(read_file(msg), original);
      EXPECT_FALSE(exists(bak));
      break;
    case 4:
      if (result.err == msg + ": " + why + "\n") {
        EXPECT_EQ(read_file(msg), original);
        EXPECT_FALSE(exists(bak));
      } else {
        EXPECT_EQ(result.err.rfind(msg + ": " + why + "\n" + bak + ": ", 0), 0u) << result.err;
        EXPECT_EQ(read_file(bak), original);
      }
      break;
    default:
      ADD_FAILURE() << "status " << result.status << ": " << result.err;
  }
}

TEST(FaultMatrix, EveryCallOfARunFailingInTurn) {
  struct fault {
    const char* kind;
    const char* error_name;
    int error;
    int first_status;  // when the first such call fails (and the second, with `second_status`)
    int later_status;  // when a later one fails
    bool large = false;  // needs the message longer than a buffer: its reading seeks, its new file is preallocated
    int last_status = -1;  // when the last one fails, if that differs
    // Instead: exactly one of the calls fails the run with first_status,
    // and every other gives later_status.
    bool just_one = false;
    int second_status = -1;  // when the second one fails, if that differs from later ones
    int third_status = -1;   // when the third one fails, if that differs from later ones
    int fourth_status = -1;  // likewise the fourth
  };
  const fault faults[] = {
      // The message's, the look for a Maildir beside its folder, the
      // message's again right before the move, the backup's right after it
      // (the open of the backup checks it all the same), then the backup's
      // just before its removal: it stays.
      {"stat", "EACCES", EACCES, 1, 1, false, 0, false, -1, -1, 0},
      {"stat", "EIO", EIO, 1, 1, false, 0, false, -1, -1, 0},
      {"rename", "EXDEV", EXDEV, 1, 1},   {"rename", "EACCES", EACCES, 1, 1},
      {"open", "EACCES", EACCES, 2, 2},   {"open", "EMFILE", EMFILE, 2, 2},
      {"create", "EACCES", EACCES, 3, 3}, {"create", "ENOSPC", ENOSPC, 3, 3},
      // The look's, the backup's, the new file's, then the rest.
      {"fstat", "EIO", EIO, 2, 4, false, -1, false, 2, 3},
      {"fchown", "EPERM", EPERM, 0, 0},
      {"fchmod", "EPERM", EPERM, 0, 0},  // the new file is no more open than the original
      {"read", "EIO", EIO, 4, 4},
      {"read", "EINTR", EINTR, 0, 0},     {"write", "ENOSPC", ENOSPC, 4, 4},
      {"write", "EIO", EIO, 4, 4},        {"write", "EINTR", EINTR, 0, 0},
      {"lseek", "EIO", EIO, 4, 4, true},  {"fsync", "EIO", EIO, 4, 4},  // the second is the directory's
      {"fsync", "ENOSPC", ENOSPC, 4, 4},  {"close", "EIO", EIO, 4, 0, false, -1, true},  // the new file's; those of the directories on the way are not examined
      // Each directory on the way is opened in turn; the last open, for
      // reading, may fail: the file system is flushed instead.
      {"opendir", "EACCES", EACCES, 1, 1, false, 0}, {"unlink", "EACCES", EACCES, 0, 0},
      {"utimens", "EPERM", EPERM, 0, 0},  {"utimens", "EIO", EIO, 4, 4},
      // A signal may break off any call where calls are not restarted.
      {"rename", "EINTR", EINTR, 0, 0},   {"open", "EINTR", EINTR, 0, 0},
      {"stat", "EINTR", EINTR, 0, 0},     {"fstat", "EINTR", EINTR, 0, 0},
      {"fchmod", "EIO", EIO, 4, 4},
      {"create", "EINTR", EINTR, 0, 0},   {"unlink", "EINTR", EINTR, 0, 0},
      // The new file's space, reserved before it is written, and given back
      // beyond what was written; a reservation is a hint, and one refused for
      // any reason is no failure (a compressing btrfs refuses room the
      // written file fits in).
      {"fallocate", "ENOSPC", ENOSPC, 0, 0, true}, {"fallocate", "EOPNOTSUPP", EOPNOTSUPP, 0, 0, true},
      {"fallocate", "ENOSYS", ENOSYS, 0, 0, true}, {"fallocate", "EIO", EIO, 0, 0, true},
      {"fallocate", "EDQUOT", EDQUOT, 0, 0, true},
      {"ftruncate", "EIO", EIO, 4, 4, true},
  };
  const std::string plain = matrix_message();
  const std::string seeking = seeking_message();
  const std::string plain_repaired = repaired(plain);
  const std::string seeking_repaired = repaired(seeking);
  for (const fault& f : faults) {
    const std::string& original = f.large ? seeking : plain;
    const std::string& repaired_message = f.large ? seeking_repaired : plain_repaired;
    // The status of each call's failure is known once the number of calls is.
    std::vector<int> statuses;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(f.kind) + " call " + std::to_string(n) + " fails with " + f.error_name);
      temp_dir dir;
      write_file(dir.path("x.msg"), original);
      const run_result result = run_mimefix({dir.path("x.msg")}, failing(f.kind, n, f.error_name, dir));
      if (!failed_a_call(dir)) {
        // There was no such call: an undisturbed run.
        EXPECT_GT(n, 1) << "the fault was never injected";
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(dir.path("x.msg")), repaired_message);
        break;
      }
      statuses.push_back(result.status);
      const bool backup_may_stay = std::string(f.kind) == "unlink" || std::string(f.kind) == "stat";
      // The second stat is the look for a Maildir beside the folder, once the
      // look at the message found a change and before the move.
      const bool before_move = std::string(f.kind) == "stat" && n == 2;
      check_outcome(result, dir, original, repaired_message, f.error, backup_may_stay, before_move);
      ASSERT_LT(n, 200) << "runaway";
    }
    if (f.just_one) {
      EXPECT_EQ(std::count(statuses.begin(), statuses.end(), f.first_status), 1) << f.kind;
      EXPECT_EQ(std::count(statuses.begin(), statuses.end(), f.later_status), statuses.size() - 1) << f.kind;
      continue;
    }
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      SCOPED_TRACE(std::string(f.kind) + " call " + std::to_string(i + 1) + " fails with " + f.error_name);
      const bool last = i + 1 == statuses.size() && f.last_status >= 0;
      const int later = i == 1 && f.second_status >= 0  ? f.second_status
                        : i == 2 && f.third_status >= 0 ? f.third_status
                        : i == 3 && f.fourth_status >= 0 ? f.fourth_status
                                                        : f.later_status;
      EXPECT_EQ(statuses[i], last ? f.last_status : i == 0 ? f.first_status : later);
    }
  }
}

// Where renameat2 cannot rename without replacing (EINVAL, or ENOSYS where
// the system has no such call), the move to the backup name is a link under
// it and the removal of the old name; without links (EPERM, EOPNOTSUPP,
// ENOSYS), an empty file of ours claims the name and the message is renamed
// over it. Putting the original back goes the same ways.
TEST(FaultMatrix, NoReplaceRenameByLinkOrByAClaim) {
  struct fallback_case {
    const char* name;
    const char* fail;
    bool backup_taken;
    int status;
    const char* err;
  };
  const fallback_case cases[] = {
      {"the link and the unlink succeed", "rename:1+:EINVAL", false, 0, ""},
      {"no such rename, the link and the unlink succeed", "rename:1+:ENOSYS", false, 0, ""},
      {"the backup name is taken", "rename:1+:EINVAL", true, 1, "@/x.bak: File exists\n@/x.msg: File exists\n"},
      {"the link fails", "rename:1+:EINVAL,link:1:EACCES", false, 1,
       "@/x.bak: Permission denied\n@/x.msg: Permission denied\n"},
      {"the unlink of the old name fails", "rename:1+:EINVAL,unlink:1:EACCES", false, 1,
       "@/x.bak: Permission denied\n@/x.msg: Permission denied\n"},
      {"a failed write, put back by a link", "rename:1+:EINVAL,write:1:EIO", false, 4, "@/x.msg: Input/output error\n"},
      {"no links, the claim and the rename over it succeed", "rename:1+:EINVAL,link:1+:EPERM", false, 0, ""},
      {"no such rename, links unsupported", "rename:1+:ENOSYS,link:1+:EOPNOTSUPP", false, 0, ""},
      {"no links at all", "rename:1+:EINVAL,link:1+:ENOSYS", false, 0, ""},
      {"no links, the backup name is taken", "rename:1+:EINVAL,link:1+:EPERM", true, 1,
       "@/x.bak: File exists\n@/x.msg: File exists\n"},
      {"no links, the claim cannot be made", "rename:1+:EINVAL,link:1+:EPERM,create:1:EACCES", false, 1,
       "@/x.bak: Permission denied\n@/x.msg: Permission denied\n"},
      {"no links, the rename over the claim fails, the claim goes", "rename:1+:EINVAL,link:1+:EPERM,rename_over:1:EIO",
       false, 1, "@/x.bak: Input/output error\n@/x.msg: Input/output error\n"},
      {"no links, a failed write, put back by a claim", "rename:1+:EINVAL,link:1+:EPERM,write:1:EIO", false, 4,
       "@/x.msg: Input/output error\n"},
  };
  const std::string original = matrix_message();
  const std::string repaired_message = repaired(original);
  const std::string taken = "another message under the backup name\r\n";
  for (const fallback_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("x.msg"), original);
    if (c.backup_taken) write_file(dir.path("x.bak"), taken);
    run_options options;
    options.env = preload(std::string("MIMEFIX_FAIL=") + c.fail);
    options.env.push_back("MIMEFIX_FAIL_LOG=" + dir.path("log"));
    const run_result result = run_mimefix({dir.path("x.msg")}, options);
    ASSERT_TRUE(exists(dir.path("log")));
    EXPECT_EQ(read_file(dir.path("log")).rfind("rename 1\n", 0), 0u) << "renameat2 was not called first";
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, in_dir(c.err, dir));
    EXPECT_EQ(read_file(dir.path("x.msg")), c.status == 0 ? repaired_message : original);
    const std::vector<std::string> left =
        c.backup_taken ? std::vector<std::string>{"log", "x.bak", "x.msg"} : std::vector<std::string>{"log", "x.msg"};
    EXPECT_EQ(names_in(dir.dir), left) << "a claim, a link or a backup is left";
    if (c.backup_taken) {
      EXPECT_EQ(read_file(dir.path("x.bak")), taken);
    }
  }
}

// The filter from a pipe, each call of a kind failing in turn. The pipe
// holds the whole message, which the spool takes 4096 bytes a read until a
// read sees its end; the spool is then read back the same way and the repair
// written out. Each failure names the stream of its call, with status 4;
// an interrupted call is retried.
TEST(FaultMatrix, FilterFailsLoudly) {
  const std::string original = matrix_message();
  const std::string repaired_message = repaired(original);
  const int chunks = static_cast<int>((original.size() + 4095) / 4096);
  const std::string in = "(standard input)";
  const std::string out = "(standard output)";
  const std::string spool = spool_dir();
  struct phase {
    int calls;  // of the kind, in this phase; 0: all that are left
    int status;
    std::string stream;  // the error line's name; "" for none
  };
  struct fault {
    const char* kind;
    const char* error_name;
    int error;
    std::vector<phase> phases;
  };
  const fault faults[] = {
      {"tmpfile", "EACCES", EACCES, {{0, 4, spool}}},
      {"read", "EIO", EIO, {{chunks + 1, 4, in}, {0, 4, spool}}},
      {"write", "ENOSPC", ENOSPC, {{chunks, 4, spool}, {0, 4, out}}},
      {"write", "EPIPE", EPIPE, {{chunks, 4, spool}, {0, 4, out}}},
      // The first is the look at whether standard input can seek: a pipe
      // cannot, however it fails. Then the spool's rewind.
      {"lseek", "EIO", EIO, {{1, 0, ""}, {0, 4, spool}}},
      // Standard input, spooled, is closed unexamined; then standard output,
      // and at the end the spool, which was only read.
      {"close", "EIO", EIO, {{1, 0, ""}, {1, 4, out}, {0, 0, ""}}},
      {"read", "EINTR", EINTR, {{0, 0, ""}}},
      {"write", "EINTR", EINTR, {{0, 0, ""}}},
  };
  for (const fault& f : faults) {
    std::size_t at = 0;  // the phase of call n
    int left = f.phases[0].calls;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(f.kind) + " call " + std::to_string(n) + " fails with " + f.error_name);
      temp_dir dir;
      run_options options = failing(f.kind, n, f.error_name, dir);
      options.input = original;
      const run_result result = run_mimefix({}, options);
      if (!failed_a_call(dir)) {
        EXPECT_GT(n, 1) << "the fault was never injected";
        EXPECT_TRUE(at + 1 == f.phases.size() && left <= 0) << "fewer calls than the phases have";
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, repaired_message);
        break;
      }
      if (left == 0 && at + 1 < f.phases.size()) left = f.phases[++at].calls;
      ASSERT_FALSE(left == 0 && f.phases[at].calls != 0) << "more calls than the phases have";
      --left;
      const phase& p = f.phases[at];
      EXPECT_EQ(result.status, p.status);
      if (p.status == 0) {
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, repaired_message);
      } else {
        EXPECT_EQ(result.err, p.stream + ": " + std::strerror(f.error) + "\n");
      }
      ASSERT_LT(n, 200) << "runaway";
    }
  }
}

// The user attributes of `path`, one "name=value" line each, sorted.
std::vector<std::string> user_attributes(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream dump(shell("getfattr -d --absolute-names '" + path + "'").out);
  for (std::string line; std::getline(dump, line);) {
    if (line.rfind("user.", 0) == 0) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A message with two user attributes, and each call that sets one failing
// in turn: a refusal leaves that one out, any other error is a failure.
TEST(FaultMatrix, EverySettingOfAnAttributeFailingInTurn) {
  if (find_program("setfattr").empty() || find_program("getfattr").empty()) {
    GTEST_SKIP() << "needs setfattr and getfattr (Debian: attr)";
  }
  struct fault {
    const char* error_name;
    int error;
    int status;
  };
  const fault faults[] = {{"EIO", EIO, 4}, {"ENOSPC", ENOSPC, 4}, {"EPERM", EPERM, 0}, {"EOPNOTSUPP", EOPNOTSUPP, 0}};
  const std::string original = matrix_message();
  const std::string repaired_message = repaired(original);
  for (const fault& f : faults) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string("xattr call ") + std::to_string(n) + " fails with " + f.error_name);
      temp_dir dir;
      const std::string msg = dir.path("x.msg");
      write_file(msg, original);
      const run_result tagged = shell("setfattr -n user.first -v 1 '" + msg + "' && setfattr -n user.second -v 2 '" +
                                      msg + "' 2>&1");
      if (tagged.status != 0) GTEST_SKIP() << "no user attributes on " << dir.dir << ": " << tagged.out;
      const std::vector<std::string> before = user_attributes(msg);
      ASSERT_EQ(before.size(), 2u);
      const run_result result = run_mimefix({msg}, failing("xattr", n, f.error_name, dir));
      if (!failed_a_call(dir)) {
        EXPECT_GT(n, 1) << "the fault was never injected";
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(user_attributes(msg), before);
        break;
      }
      EXPECT_EQ(result.status, f.status);
      check_outcome(result, dir, original, repaired_message, f.error, false);
      const std::vector<std::string> after = user_attributes(msg);
      if (result.status == 0) {
        ASSERT_EQ(after.size(), 1u) << "not just the refused attribute is missing";
        EXPECT_NE(std::find(before.begin(), before.end(), after[0]), before.end());
      } else {
        EXPECT_EQ(after, before) << "the original is not back with its attributes";
      }
      ASSERT_LT(n, 10) << "runaway";
    }
  }
}

// A message a run leaves as it is.
const char NEIGHBOUR[] =
    "Subject: n\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\nMIME-Version: 1.0\n\nn\n";

// After a kill, the README's recovery as written leaves the whole original
// or the whole repair under the message's name, and nothing else. Returns
// whether the kill left a backup for it to work on.
bool recovered_after_kill(const temp_dir& dir, const std::string& original, const std::string& repaired_message) {
  const bool backup_left = exists(dir.path("x.bak"));
  // A folder of messages: the neighbour gives the ending of a message that
  // is gone, and stays as it is.
  write_file(dir.path("y.msg"), NEIGHBOUR);
  std::string output;
  EXPECT_EQ(run_readme_recovery(dir.dir, output), 0) << output;
  EXPECT_EQ(names_in(dir.dir), (std::vector<std::string>{"x.msg", "y.msg"})) << "the recovery left other names";
  EXPECT_EQ(read_file(dir.path("y.msg")), NEIGHBOUR);
  ::unlink(dir.path("y.msg").c_str());
  const std::string after = exists(dir.path("x.msg")) ? read_file(dir.path("x.msg")) : "";
  EXPECT_TRUE(after == original || after == repaired_message) << "neither the whole original nor the whole repair";
  return backup_left;
}

// A kill just before calls spread over the run, on every way of moving the
// message to its backup: the no-replace rename, a link and the removal of
// the old name, and an empty claim on the backup name with the message
// renamed over it.
TEST(Kills, AtEveryStepOfEveryWayOfMovingTheRecoveryFindsTheMessage) {
  struct way {
    const char* name;
    std::string fail;  // MIMEFIX_FAIL rules that choose the way
  };
  const way ways[] = {
      {"no-replace rename", ""},
      {"link and unlink", "rename:1+:EINVAL"},
      {"claim and rename over it", "rename:1+:EINVAL,link:1+:EPERM"},
  };
  const std::string original = big_message(2 * 1024 * 1024);
  const std::string repaired_message = repaired(original);
  for (const way& w : ways) {
    SCOPED_TRACE(w.name);
    temp_dir dir;
    write_file(dir.path("x.msg"), original);
    const std::vector<call_point> points = spread_calls(count_calls({dir.path("x.msg")}, {"MIMEFIX_FAIL=" + w.fail}));
    int backups = 0;
    for (const call_point& point : points) {
      SCOPED_TRACE("kill before " + point.setting());
      write_file(dir.path("x.msg"), original);
      run_options options;
      // The kill's rule first, so that it also comes before a call made to fail.
      options.env = preload("MIMEFIX_FAIL=" + point.setting() + ":SIGKILL," + w.fail);
      EXPECT_EQ(run_mimefix({dir.path("x.msg")}, options).status, 128 + SIGKILL);
      backups += recovered_after_kill(dir, original, repaired_message);
    }
    std::printf("%s: %d of %zu kills left a backup\n", w.name, backups, points.size());
    // The reads and writes alone, most of the calls aimed at, come while
    // the backup holds the message.
    EXPECT_GT(backups * 2, static_cast<int>(points.size())) << "too few kills landed while the backup existed";
  }
}

// An mbox of about 2 MiB whose messages change from the tenth on.
std::string kill_mbox() {
  std::string mbox;
  for (int i = 0; mbox.size() < (std::size_t{2} << 20); ++i) {
    mbox += "From a" + std::to_string(i) + "@example.org Thu Aug 22 12:36:23 2002\nSubject: " + std::to_string(i) + "\n";
    if (i < 10) mbox += "Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\nMIME-Version: 1.0\n";
    mbox += "\n" + std::string(700, 'm') + "\n>From x\n\n";
  }
  return mbox;
}

// A kill just before calls spread over the rewrite of an mbox in place,
// then the README's recovery: the mbox holds every message, repaired, and
// nothing stands beside it; mail that an agent appended after the kill is
// kept behind them.
TEST(Kills, AtEveryStepOfAnMboxRewriteTheRecoveryKeepsEveryMessage) {
  const std::string original = kill_mbox();
  const std::string repaired_mbox = model_mbox_repair(original);
  const std::string delivered = "From late@example.org Fri Aug 23 10:00:00 2002\nSubject: late\n\nlate\n\n";
  temp_dir dir;
  write_file(dir.path("inbox"), original);
  const std::vector<call_point> points = spread_calls(count_calls({dir.path("inbox")}));
  int backups = 0;
  for (const call_point& point : points) {
    for (const bool deliver : {false, true}) {
      SCOPED_TRACE("kill before " + point.setting() + (deliver ? ", mail delivered after it" : ""));
      write_file(dir.path("inbox"), original);
      ::unlink(dir.path("inbox.bak").c_str());
      ::unlink(dir.path("inbox.lock").c_str());
      run_options options;
      options.env = preload("MIMEFIX_FAIL=" + point.setting() + ":SIGKILL");
      EXPECT_EQ(run_mimefix({dir.path("inbox")}, options).status, 128 + SIGKILL);
      backups += exists(dir.path("inbox.bak")) ? 1 : 0;
      // An agent that took the dotlock for stale appends at the end.
      if (deliver) {
        std::ofstream(dir.path("inbox"), std::ios::app | std::ios::binary) << delivered;
      }
      // A kill right after the dotlock was made, before its text, leaves it
      // empty: agents and the recovery take it for stale by its age alone.
      const bool empty_lock = exists(dir.path("inbox.lock")) && read_file(dir.path("inbox.lock")).empty();
      if (empty_lock) {
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ::utimensat(AT_FDCWD, dir.path("inbox.lock").c_str(), old, 0);
      }
      std::string output;
      EXPECT_EQ(run_readme_recovery(dir.dir, output), 0) << output;
      const std::string after = read_file(dir.path("inbox"));
      // The recovery repairs again what it put right; a run that had
      // finished its repair (or not begun it) left no backup to work from.
      const std::string late = deliver ? delivered : "";
      const std::string whole = model_mbox_repair(original + late);
      EXPECT_TRUE(after == whole || after == repaired_mbox + late || after == original + late) << "messages lost";
      // Nothing stands beside it: the dotlock of the killed run is gone,
      // but one it left without its text, which waits for its age.
      std::vector<std::string> names = names_in(dir.dir);
      if (empty_lock) names.erase(std::remove(names.begin(), names.end(), "inbox.lock"), names.end());
      EXPECT_EQ(names, std::vector<std::string>{"inbox"});
    }
  }
  std::printf("mbox: %d of %zu kills left a backup\n", backups, 2 * points.size());
  EXPECT_GT(backups * 3, static_cast<int>(points.size())) << "too few kills landed while the backup existed";
}

// End to end, once, at a moment nobody chooses.
TEST(Kills, AtARandomMomentTheRecoveryFindsTheMessage) {
  const std::string original = big_message();
  const std::string repaired_message = repaired(original);
  temp_dir dir;
  const long span = shortest_run_us([&] {
    write_file(dir.path("x.msg"), original);
    EXPECT_EQ(run_mimefix({dir.path("x.msg")}).status, 0);
  }, 2);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  const long at = std::uniform_int_distribution<long>(0, span * 6 / 5)(random);
  SCOPED_TRACE("seed " + std::to_string(seed) + ", kill after " + std::to_string(at) + " us of a run of " +
               std::to_string(span));
  write_file(dir.path("x.msg"), original);
  const int pid = start({MIMEFIX_BINARY, dir.path("x.msg")});
  std::this_thread::sleep_for(std::chrono::microseconds(at));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  recovered_after_kill(dir, original, repaired_message);
}

// Kills at random moments of runs over whole folders, MH, .msg and
// Maildir (with dotted host names), each followed by the README's
// recovery: every message is there once, whole (its original or its
// repair), none is empty, no backup is left, and a Maildir message keeps
// the unique part of its name.
TEST(Kills, OverFoldersAtRandomMomentsTheRecoveryLosesNoMessage) {
  struct folder_case {
    const char* name;
    const char* subfolder;
    std::string (*message_name)(int);
    std::size_t stem;  // how much of a name the recovery must keep
  };
  const folder_case folders[] = {
      {"MH", "inbox", [](int i) { return std::to_string(i + 1); }, 0},
      {".msg", "saved", [](int i) { return std::string(5 - std::to_string(i).size(), '0') + std::to_string(i) + ".msg"; }, 0},
      {"Maildir cur, dotted host", "Maildir/cur",
       [](int i) { return "1735000000.M" + std::to_string(i) + "P4242.mx1.example.com,S=1000:2,S"; },
       std::string("1735000000.M0P4242.mx1.example").size()},
      {"Maildir new, dotted host", "Maildir/new",
       [](int i) { return "1735000000.M" + std::to_string(i) + "P4242.mx1.example.com"; },
       std::string("1735000000.M0P4242.mx1").size()},
  };
  constexpr int MESSAGES = 24;
  constexpr int ROUNDS = 4;
  std::vector<std::string> originals;
  std::vector<std::string> repairs;
  for (int i = 0; i < MESSAGES; ++i) {
    originals.push_back("Subject: " + std::to_string(i) + "\n" + big_message(96 * 1024 + 4096 * i));
    repairs.push_back(repaired(originals.back()));
  }
  const char* given = std::getenv("MIMEFIX_TEST_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("seed %u (MIMEFIX_TEST_SEED=%u replays it)\n", seed, seed);
  std::mt19937 random(seed);
  int landed = 0;
  for (const folder_case& f : folders) {
    for (int round = 0; round < ROUNDS; ++round) {
      SCOPED_TRACE(std::string(f.name) + ", round " + std::to_string(round));
      temp_dir dir;
      const std::string folder = dir.path(f.subfolder);
      std::filesystem::create_directories(folder);
      std::vector<std::string> args = {MIMEFIX_BINARY};
      const auto fill = [&] {
        for (const std::string& name : names_in(folder)) ::unlink((folder + "/" + name).c_str());
        for (int i = 0; i < MESSAGES; ++i) write_file(folder + "/" + f.message_name(i), originals[i]);
      };
      for (int i = 0; i < MESSAGES; ++i) args.push_back(folder + "/" + f.message_name(i));
      const long span = shortest_run_us([&] {
        fill();
        EXPECT_EQ(run(args).status, 0);
      }, 1);
      const long at = std::uniform_int_distribution<long>(0, span * 6 / 5)(random);
      SCOPED_TRACE("kill after " + std::to_string(at) + " us of a run of " + std::to_string(span));
      fill();
      const int pid = start(args);
      std::this_thread::sleep_for(std::chrono::microseconds(at));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      const std::vector<std::string> left = names_in(folder);
      landed += std::any_of(left.begin(), left.end(), [](const std::string& name) { return name.ends_with(".bak"); });
      std::string output;
      EXPECT_EQ(run_readme_recovery(dir.dir, output), 0) << output;
      std::vector<int> found(MESSAGES, 0);
      int empty = 0;
      for (const std::string& name : names_in(folder)) {
        EXPECT_FALSE(name.ends_with(".bak")) << name << " is left";
        const std::string bytes = read_file(folder + "/" + name);
        empty += bytes.empty();
        bool known = false;
        for (int i = 0; i < MESSAGES; ++i) {
          if (bytes != originals[i] && bytes != repairs[i]) continue;
          known = true;
          ++found[i];
          const std::string own = f.message_name(i);
          const std::size_t keep = f.stem == 0 ? own.size() : f.stem + std::to_string(i).size() - 1;
          EXPECT_EQ(name.substr(0, keep), own.substr(0, keep)) << "message " << i << " lost its name";
        }
        EXPECT_TRUE(known) << name << " holds neither a whole original nor a whole repair";
      }
      EXPECT_EQ(empty, 0) << "empty messages";
      for (int i = 0; i < MESSAGES; ++i) EXPECT_EQ(found[i], 1) << "message " << i << " lost or duplicated";
    }
  }
  std::printf("%d of %d kills left a backup\n", landed, ROUNDS * 4);
}

// Room for a gigabyte input and its output, or the test is skipped.
bool room_for(const std::string& dir, unsigned long long bytes) {
  struct statvfs st {};
  return ::statvfs(dir.c_str(), &st) == 0 && static_cast<unsigned long long>(st.f_bavail) * st.f_frsize > bytes;
}

// The peak memory of a run: nothing is ever read whole.
void expect_flat_memory(const run_result& result) {
  if (MIMEFIX_SANITIZED) return;
  EXPECT_LT(result.max_rss_kb, 8 * 1024);
}

const char TOP_INSERTS[] = "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\nMIME-Version: 1.0\r\n";
const char PART_INSERTS[] = "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n";

std::string repeat(const std::string& text, std::size_t times) {
  std::string result;
  result.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) result += text;
  return result;
}

TEST(HostileInput, CompletesByTheRulesInFlatMemory) {
  const std::string boundary(245, 'B');  // the longest a Content-Type value can carry
  struct hostile_case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::size_t many = 16 * 1024 * 1024;
  const hostile_case cases[] = {
      // After one header line: a first line of them would be no message.
      {"only carriage returns", "X: y\n" + std::string(many, '\r'),
       as_lf(TOP_INSERTS) + std::string("X: y\n") + std::string(many, '\r') + "\n"},
      {"only line feeds", "X: y\n" + std::string(many, '\n'), as_lf(TOP_INSERTS) + std::string("X: y\n") + std::string(many, '\n')},
      {"only CR LF", "X: y\r\n" + repeat("\r\n", many), TOP_INSERTS + std::string("X: y\r\n") + repeat("\r\n", many)},
      {"only zero bytes", "X: y\n" + std::string(many, '\0'),
       as_lf(TOP_INSERTS) + std::string("X: y\n") + std::string(many, '\0') + "\n"},
      {"a million delimiter lines in a row", "Content-Type: multipart/mixed; boundary=b\n\n" + repeat("--b\n", 1000000),
       as_lf("Content-Type: multipart/mixed; charset=iso-8859-1;boundary=\"b\"\r\nContent-Transfer-Encoding: 8bit\r\n"
          "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
          std::string(PART_INSERTS)) +
           repeat("--b\n", 999999) + "\n"},
      {"a million parts", "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + repeat("--b\r\n\r\n", 1000000),
       "Content-Type: multipart/mixed; charset=iso-8859-1;boundary=\"b\"\r\nContent-Transfer-Encoding: 8bit\r\n"
       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" +
           repeat("--b\r\n" + std::string(PART_INSERTS) + "\r\n", 1000000)},
      {"a part header that never ends", "Content-Type: multipart/mixed; boundary=b\n\n--b\n" + repeat("X-H: v\n", 2000000),
       as_lf("Content-Type: multipart/mixed; charset=iso-8859-1;boundary=\"b\"\r\nContent-Transfer-Encoding: 8bit\r\n"
          "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
          std::string(PART_INSERTS)) +
           repeat("X-H: v\n", 2000000) + "\n"},
      {"a boundary of 245 characters",
       "Content-Type: ;\n boundary=" + boundary + "\n\n--" + boundary + "\n\ntext\n",
       as_lf("Content-Type: text/plain; charset=iso-8859-1;boundary=\"" + boundary + "\"\r\nContent-Transfer-Encoding: 8bit\r\n"
          "MIME-Version: 1.0\r\nContent-Type: ;\r\n boundary=" + boundary + "\r\n\r\n--" + boundary + "\r\n" + PART_INSERTS +
          "\r\ntext\r\n")},
  };
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("x.msg"), c.input);
    run_options options;
    options.measure_memory = true;
    const run_result result = run_mimefix({dir.path("x.msg")}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    expect_flat_memory(result);
    EXPECT_TRUE(read_file(dir.path("x.msg")) == c.expected) << "output differs";
  }
}

TEST(HostileInput, BinaryGarbageFollowsTheRules) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Garbage rich in what matters: line ends, dashes, colons, the boundary.
    const char alphabet[] = "\r\n\r\n--:;=\" \tbB1\x1a\0xContent-Type charset boundary";
    std::string input = "Content-Type: multipart/mixed; boundary=b1\r\n\r\n";
    std::uniform_int_distribution<int> pick(0, sizeof alphabet - 1);
    std::uniform_int_distribution<int> any(0, 255);
    while (input.size() < 1024 * 1024) {
      input += seed % 2 == 0 ? static_cast<char>(any(random)) : alphabet[pick(random)];
      if (random() % 64 == 0) input += "\r\n--b1\r\n";
    }
    temp_dir dir;
    write_file(dir.path("x.msg"), input);
    run_options options;
    options.measure_memory = true;
    const run_result result = run_mimefix({dir.path("x.msg")}, options);
    EXPECT_EQ(result.status, 0);
    expect_flat_memory(result);
    EXPECT_TRUE(read_file(dir.path("x.msg")) == model_repair(input)) << "output differs from the model of the rules";
  }
}

TEST(HostileInput, AGigabyteLineWithoutLineFeed) {
  if (MIMEFIX_SANITIZED) GTEST_SKIP() << "too slow under sanitizers";
  temp_dir dir;
  const unsigned long long line = 1ull << 30;
  if (!room_for(dir.dir, 3 * line)) GTEST_SKIP() << "needs 3 GiB free in " << dir.dir;
  const std::string head = "Subject: big\r\n\r\n";
  {
    std::ofstream out(dir.path("x.msg"), std::ios::binary);
    out << head;
    const std::string chunk(1 << 20, 'x');
    for (unsigned long long done = 0; done < line; done += chunk.size()) out << chunk;
  }
  run_options options;
  options.measure_memory = true;
  const run_result result = run_mimefix({dir.path("x.msg")}, options);
  EXPECT_EQ(result.status, 0);
  expect_flat_memory(result);
  std::ifstream in(dir.path("x.msg"), std::ios::binary);
  const std::string expected_head = TOP_INSERTS + head;
  std::string got(expected_head.size(), '\0');
  in.read(got.data(), static_cast<std::streamsize>(got.size()));
  EXPECT_EQ(got, expected_head);
  std::string chunk(1 << 20, '\0');
  unsigned long long body = 0;
  bool all_x = true;
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    const std::size_t n = static_cast<std::size_t>(in.gcount());
    all_x = all_x && chunk.find_first_not_of('x') >= n;
    body += n;
  }
  EXPECT_EQ(body, line);
  EXPECT_TRUE(all_x);
}

}  // namespace

namespace {

// Whether a run over many files in `dir` keeps its repairs in a batch: its
// file system is one that a single flush makes durable.
bool batched_in(const temp_dir& dir) {
  const int fd = ::open(dir.dir.c_str(), O_RDONLY | O_DIRECTORY);
  bool whole = false;
  posix_file_system().flushes_as_one(fd, whole);
  ::close(fd);
  return whole;
}

}  // namespace

// The flush that confirms a batch of a run over many files fails: every
// file of the batch is status 4 with its line, its original back.
TEST(FaultMatrix, AFailedFlushOfABatchPutsEveryOriginalBack) {
  temp_dir dir;
  if (!batched_in(dir)) GTEST_SKIP() << "the temporary directory's file system is not one that a single flush makes durable";
  const std::string original = matrix_message();
  const std::vector<std::string> names = {"a.msg", "b.msg", "c.msg"};
  struct flush_case {
    const char* error_name;
    int error;
    bool kernel_unknown;  // uname fails: each file is flushed on its own, and no syncfs made
  };
  const std::string repaired_message = repaired(original);
  for (const flush_case& f : {flush_case{"EIO", EIO, false}, flush_case{"ENOSPC", ENOSPC, false},
                              flush_case{"EIO", EIO, true}}) {
    SCOPED_TRACE(std::string(f.error_name) + (f.kernel_unknown ? ", the kernel unknown" : ""));
    std::vector<std::string> args;
    std::string expected;
    for (const std::string& name : names) {
      write_file(dir.path(name), original);
      args.push_back(dir.path(name));
      if (!f.kernel_unknown) expected += dir.path(name) + ": " + std::strerror(f.error) + "\n";
    }
    run_options options;
    options.env = preload(std::string("MIMEFIX_FAIL=syncfs:1:") + f.error_name + (f.kernel_unknown ? ",uname:1:EIO" : ""));
    const run_result result = run_mimefix(args, options);
    EXPECT_EQ(result.status, f.kernel_unknown ? 0 : 4);
    EXPECT_EQ(result.err, expected);
    for (const std::string& name : names) {
      EXPECT_TRUE(read_file(dir.path(name)) == (f.kernel_unknown ? repaired_message : original)) << name;
      EXPECT_FALSE(exists(dir.path(name.substr(0, 1) + ".bak"))) << name;
    }
  }
}

// Another program at work on a backup while the run is held just before
// the flush that confirms its repair: the backup goes only while it is the
// file that was read, unchanged. Bytes appended to it come back under the
// message's name, with status 4 and its line; a file put at its name stays.
TEST(FaultMatrix, AnotherProgramAtWorkOnABackupLosesNothing) {
  enum action { APPEND, SWAP };
  struct held_case {
    const char* name;
    std::vector<std::string> files;
    const char* hold;  // the call the run is held at
    const char* target;  // the backup the other program works on
    action what;
    int status;
    std::string errors;  // @ stands for the directory
  };
  const held_case cases[] = {
      {"one file, appended to", {"x.msg"}, "fsync:1", "x.bak", APPEND, 4, "@/x.msg: File changed while being repaired\n"},
      {"one file, another at the backup name", {"x.msg"}, "fsync:1", "x.bak", SWAP, 0, ""},
      {"a batch, appended to", {"a.msg", "b.msg", "c.msg"}, "syncfs:1", "b.bak", APPEND, 4,
       "@/b.msg: File changed while being repaired\n"},
      {"a batch, another at a backup name", {"a.msg", "b.msg", "c.msg"}, "syncfs:1", "c.bak", SWAP, 0, ""},
  };
  const std::string original = matrix_message();
  const std::string repaired_message = repaired(original);
  const std::string appended = "From the delivery agent, still writing\r\n";
  const std::string foreign = "another program's file\r\n";
  for (const held_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    if (c.files.size() > 1 && !batched_in(dir)) GTEST_SKIP() << "the temporary directory's file system keeps no batch";
    std::string command = std::string("exec '") + MIMEFIX_BINARY + "'";
    for (const std::string& name : c.files) {
      write_file(dir.path(name), original);
      command += " '" + dir.path(name) + "'";
    }
    command += " 2>'" + dir.path("err") + "'";
    run_options options;
    options.env = preload(std::string("MIMEFIX_FAIL=") + c.hold + ":SIGSTOP");
    const int pid = start({"/bin/sh", "-c", command}, options);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(pid, &wait_status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(wait_status)) << "the run was not held";
    const std::string backup = dir.path(c.target);
    EXPECT_EQ(read_file(backup), original) << "the backup is not there, whole";
    if (c.what == APPEND) {
      std::ofstream(backup, std::ios::app | std::ios::binary) << appended;
    } else {
      ::rename(backup.c_str(), dir.path("moved").c_str());
      write_file(backup, foreign);
    }
    ::kill(pid, SIGCONT);
    ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
    EXPECT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), c.status);
    EXPECT_EQ(read_file(dir.path("err")), in_dir(c.errors, dir));
    for (const std::string& name : c.files) {
      const bool target = name.substr(0, name.rfind('.')) + ".bak" == c.target;
      EXPECT_TRUE(read_file(dir.path(name)) == (target && c.what == APPEND ? original + appended : repaired_message))
          << name;
    }
    if (c.what == SWAP) {
      EXPECT_EQ(read_file(backup), foreign) << "the other program's file stays";
      EXPECT_EQ(read_file(dir.path("moved")), original);
    } else {
      EXPECT_FALSE(exists(backup));
    }
  }
}
