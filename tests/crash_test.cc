// Power cuts at every moment of a run: each state the disk could hold
// under the model of crash_states.h must keep the message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash_states.h"
#include "io/line_writer.h"
#include "mime/message.h"
#include "store/backup_name.h"
#include "store/error_line.h"
#include "store/fix_message.h"
#include "store/protection.h"
#include "store/recover.h"
#include "store/status.h"
#include "model_repair.h"
#include "recording_file_system.h"
#include "test_util.h"

namespace {

constexpr unsigned ORIGINAL_MODE = 0640;

// What one file of a state holds, against the two contents that count.
struct entry {
  std::size_t size = 0;
  bool original = false;
  bool repaired = false;
  unsigned mode = 0;
};

// Reads in pieces, without a copy of a file of some MiB for each state.
entry examine(const std::string& path, const std::string& original, const std::string& repaired) {
  entry e;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    ADD_FAILURE() << "cannot read " << path;
    if (fd >= 0) ::close(fd);
    return e;
  }
  e.mode = st.st_mode & 07777;
  e.size = static_cast<std::size_t>(st.st_size);
  e.original = e.size == original.size();
  e.repaired = e.size == repaired.size();
  static char buffer[1 << 16];
  for (std::size_t done = 0; done < e.size && (e.original || e.repaired);) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(done));
    if (got <= 0) {
      ADD_FAILURE() << "cannot read " << path;
      break;
    }
    const std::size_t n = static_cast<std::size_t>(got);
    e.original = e.original && original.compare(done, n, buffer, n) == 0;
    e.repaired = e.repaired && repaired.compare(done, n, buffer, n) == 0;
    done += n;
  }
  ::close(fd);
  return e;
}

// Where a run's message and its backup lie, within the directory a state
// is built in.
struct message_names {
  std::string own = "m.msg";
  std::string backup = "m.bak";
  // Where the repair goes when it is named for its sizes (a Maildir
  // message); empty where it keeps the message's own name.
  std::string renamed;
};

// The rule every state must meet. The message is recoverable: its original
// bytes under its own name or under the backup name, or its complete
// repaired bytes under its own name. With both names present the backup
// name holds the original. Once the run has reported success, its own name
// holds the complete repair. No other name appears, and every file has the
// original's permission bits or owner-only ones. An empty backup beside the
// whole original is only a claim on the name. A repair to be renamed
// counts only under its new name: under the message's own, only beside
// the original at the backup name. Returns what is wrong, beginning with
// "lost", "backup", "misnamed", "unrepaired", "stray" or "mode", or "".
std::string check_state(const std::string& dir, const std::string& original, const std::string& repaired,
                        bool success_reported, const message_names& names = {}) {
  std::map<std::string, entry> found;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = item.path().lexically_relative(dir);
    if (!item.is_directory()) {
      found[name] = examine(item.path(), original, repaired);
    } else if (!names.own.starts_with(name + "/") && !names.backup.starts_with(name + "/") &&
               !(std::filesystem::path(names.own).parent_path() == std::filesystem::path(name).parent_path() &&
                 std::filesystem::path(name).filename() == "tmp")) {
      found[name] = entry{};
    }
  }
  std::string seen;
  for (const auto& [name, e] : found) {
    const char* what = e.original ? "the original" : e.repaired ? "the repair" : "neither";
    char line[160];
    std::snprintf(line, sizeof line, "%s%s: %zu bytes, %s, mode %04o", seen.empty() ? "" : "; ", name.c_str(),
                  e.size, what, e.mode);
    seen += line;
  }
  const auto own = found.find(names.own);
  const auto backup = found.find(names.backup);
  const bool own_original = own != found.end() && own->second.original;
  const bool own_repaired = own != found.end() && own->second.repaired;
  const bool backup_original = backup != found.end() && backup->second.original;
  if (!names.renamed.empty()) {
    const auto renamed = found.find(names.renamed);
    const bool renamed_repaired = renamed != found.end() && renamed->second.repaired;
    if (own_repaired && !backup_original) return "misnamed: the repair under the old name alone: " + seen;
    if (!own_original && !backup_original && !renamed_repaired) return "lost: " + seen;
    if (renamed != found.end() && !renamed_repaired && !backup_original) return "misnamed: " + seen;
    if (success_reported && (!renamed_repaired || own != found.end())) return "unrepaired after success: " + seen;
    for (const auto& [name, e] : found) {
      if (name != names.own && name != names.backup && name != names.renamed) return "stray name: " + seen;
      if (e.mode != ORIGINAL_MODE && e.mode != 0600) return "mode neither the original's nor owner-only: " + seen;
    }
    return "";
  }
  if (!own_original && !own_repaired && !backup_original) return "lost: " + seen;
  // An empty backup beside the whole original is the claim on the name
  // that a file system without hard links needs.
  const bool claim = backup != found.end() && backup->second.size == 0 && own_original;
  if (own != found.end() && backup != found.end() && !backup_original && !claim) {
    return "backup not the original: " + seen;
  }
  if (success_reported && !own_repaired) return "unrepaired after success: " + seen;
  for (const auto& [name, e] : found) {
    if (name != names.own && name != names.backup) return "stray name: " + seen;
    if (e.mode != ORIGINAL_MODE && e.mode != 0600) return "mode neither the original's nor owner-only: " + seen;
  }
  return "";
}

// A message of a few MiB: many parts, some needing a repair, lines of
// every length up to past the 255 of a piece, bare line feeds and CR LF.
std::string large_message() {
  std::string m = "From: a\nSubject: large\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n";
  std::uint32_t x = 12345;
  while (m.size() < (std::size_t{3} << 20)) {
    m += "--b1\n";
    m += (x & 1) != 0 ? "Content-Type: text/plain; charset=windows-1252\n\n" : "Content-Type: text/plain\n\n";
    for (int line = 0; line < 200; ++line) {
      x = x * 1103515245 + 12345;
      m += std::string((x >> 8) % 300, static_cast<char>('a' + (x >> 20) % 26));
      m += (x & 0x10000) != 0 ? "\r\n" : "\n";
    }
  }
  return m + "--b1--\n";
}

struct run_case {
  const char* name;
  std::string message;
  std::string repaired;  // empty: as the independent model accepts it
  std::size_t io_limit;  // small, for many writes
};

const std::vector<run_case>& run_cases() {
  static const std::vector<run_case> cases = {
      {"small", fixture("zero_bytes.msg"), fixture("zero_bytes.out"), 16},
      {"parts", fixture("multipart.msg"), fixture("multipart.out"), 32},
      {"large", large_message(), "", std::size_t{64} << 10},
  };
  return cases;
}

// Fault of a run.
struct fault {
  fs_call call;
  int nth;
  int error;
};

// How the file system of a recorded run differs from the real one.
struct run_setup {
  const fault* failure = nullptr;
  bool skip_file_syncs = false;
  bool skip_directory_syncs = false;
  bool lookup_only = false;  // directories searched, not read: flushed with the file system
  // The ways of moving the message to its backup that the file system lacks.
  bool no_noreplace_rename = false;
  bool no_links = false;
  message_names names;
};

// Runs the repair in place in `dir` through a recorder and returns its log.
std::vector<fs_event> record_run(const temp_dir& dir, const run_case& c, int& status, const run_setup& setup = {}) {
  const std::string message = dir.path(setup.names.own);
  std::filesystem::create_directories(std::filesystem::path(message).parent_path());
  write_file(message, c.message);
  EXPECT_EQ(::chmod(message.c_str(), ORIGINAL_MODE), 0);
  faulty_file_system real;
  real.io_limit = c.io_limit;
  real.directories_lookup_only = setup.lookup_only;
  if (setup.failure != nullptr) real.fail(setup.failure->call, setup.failure->nth, setup.failure->error);
  if (setup.no_noreplace_rename) real.fail(fs_call::rename_noreplace, 1, EINVAL, true);
  if (setup.no_links) real.fail(fs_call::link, 1, EPERM, true);
  recording_file_system recorder(real);
  recorder.skip_file_syncs = setup.skip_file_syncs;
  recorder.skip_directory_syncs = setup.skip_directory_syncs;
  std::FILE* errors = std::tmpfile();
  status = fix_message_file(message.c_str(), recorder, errors);
  std::fclose(errors);
  return recorder.log();
}

struct exploration {
  crash_report report;
  std::size_t checked = 0;
  std::map<std::string, std::size_t> refusals;  // by the first word of what was wrong
};

exploration explore(const std::string& label, const temp_dir& dir, const run_case& c,
                    const std::string& repaired, const std::vector<fs_event>& log, bool success,
                    const message_names& names = {}) {
  exploration result;
  const state_check check = [&](const std::string& state, bool run_over) {
    ++result.checked;
    std::string verdict = check_state(state, c.message, repaired, success && run_over, names);
    if (!verdict.empty()) ++result.refusals[verdict.substr(0, verdict.find(' '))];
    return verdict;
  };
  result.report = explore_crash_states(dir.dir, {{names.own, c.message, ORIGINAL_MODE}}, log, check);
  std::printf("[ crash    ] %s: %zu calls, %zu cut points, %zu states explored, %zu checked, %zu refused\n", label.c_str(),
              log.size(), result.report.cut_points, result.report.states, result.checked, result.report.failures);
  return result;
}

TEST(PowerCuts, EveryStateOfARepairKeepsTheMessage) {
  for (const run_case& c : run_cases()) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    int status = -1;
    const std::vector<fs_event> log = record_run(dir, c, status);
    ASSERT_EQ(status, STATUS_OK);
    const std::string repaired = read_file(dir.path("m.msg"));
    if (c.repaired.empty()) {
      EXPECT_TRUE(repaired == model_repair(c.message)) << "the repair differs from the model of the rules";
    } else {
      EXPECT_EQ(repaired, c.repaired);
    }
    // The large message's new file is preallocated and truncated, so that
    // the states hold reserved space; a small one's is not.
    const auto reserved =
        std::count_if(log.begin(), log.end(), [](const fs_event& e) { return e.kind == fs_event::PREALLOCATE; });
    EXPECT_EQ(reserved, c.message.size() > STREAM_BUFFER_SIZE ? 1 : 0);
    const exploration e = explore(c.name, dir, c, repaired, log, true);
    EXPECT_EQ(e.report.failures, 0u) << e.report.first_failure;
    EXPECT_EQ(e.checked, e.report.states);
    EXPECT_EQ(e.report.cut_points, log.size() + 1);
  }
}

// A message its repair would leave as it is is only read: at every cut the
// disk holds the original alone, as it was.
TEST(PowerCuts, AnUntouchedRunHasNoStateButTheOriginal) {
  const run_case c{"complete",
                   "Subject: done\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n"
                   "MIME-Version: 1.0\r\n\r\nbody\r\n",
                   "", 16};
  temp_dir dir;
  int status = -1;
  const std::vector<fs_event> log = record_run(dir, c, status);
  ASSERT_EQ(status, STATUS_OK);
  for (const fs_event& event : log) {
    EXPECT_TRUE(event.kind == fs_event::OPEN || event.kind == fs_event::OPEN_DIRECTORY || event.kind == fs_event::CLOSE)
        << describe(event);
  }
  const state_check check = [&](const std::string& state, bool) -> std::string {
    if (names_in(state) != std::vector<std::string>{"m.msg"}) return "a name other than the message's";
    struct stat st {};
    if (::stat((state + "/m.msg").c_str(), &st) != 0 || (st.st_mode & 07777) != ORIGINAL_MODE) return "mode";
    return read_file(state + "/m.msg") == c.message ? "" : "not the original";
  };
  const crash_report report = explore_crash_states(dir.dir, {{"m.msg", c.message, ORIGINAL_MODE}}, log, check);
  EXPECT_EQ(report.failures, 0u) << report.first_failure;
  EXPECT_EQ(report.cut_points, log.size() + 1);
  EXPECT_EQ(report.states, report.cut_points) << "nothing is ever pending";
}

TEST(PowerCuts, FlushingTheWholeFileSystemInsteadOfTheDirectoryKeepsTheMessage) {
  // A directory that cannot be opened for reading is flushed with the whole file system.
  run_setup unreadable;
  unreadable.lookup_only = true;
  for (const run_case& c : run_cases()) {
    if (c.message.size() > 4096) continue;
    SCOPED_TRACE(c.name);
    temp_dir dir;
    int status = -1;
    const std::vector<fs_event> log = record_run(dir, c, status, unreadable);
    ASSERT_EQ(status, STATUS_OK);
    ASSERT_TRUE(std::any_of(log.begin(), log.end(),
                            [](const fs_event& event) { return event.kind == fs_event::SYNC_FILE_SYSTEM; }));
    ASSERT_TRUE(std::none_of(log.begin(), log.end(), [](const fs_event& event) { return event.kind == fs_event::SYNC && event.of_directory; }));
    const exploration e = explore(std::string(c.name) + ", the whole file system flushed", dir, c, c.repaired, log,
                                  true);
    EXPECT_EQ(e.report.failures, 0u) << e.report.first_failure;
    EXPECT_EQ(e.checked, e.report.states);
  }
}

TEST(PowerCuts, EveryStateOfAFailedRunKeepsTheMessage) {
  struct failed_case {
    const char* name;
    fault failure;
  };
  // A write fails half way, or the flush of the directory, once the new
  // file is on stable storage: either way the original is put back.
  const failed_case cases[] = {
      {"write fails", {fs_call::write, 5, ENOSPC}},
      {"file flush fails", {fs_call::sync, 1, EIO}},
      {"directory flush fails", {fs_call::sync, 2, EIO}},
  };
  const run_case& c = run_cases()[1];
  for (const failed_case& f : cases) {
    SCOPED_TRACE(f.name);
    temp_dir dir;
    int status = -1;
    run_setup setup;
    setup.failure = &f.failure;
    const std::vector<fs_event> log = record_run(dir, c, status, setup);
    ASSERT_EQ(status, STATUS_NOT_WRITTEN);
    EXPECT_EQ(read_file(dir.path("m.msg")), c.message);
    const exploration e = explore(std::string(c.name) + ", " + f.name, dir, c, c.repaired, log, false);
    EXPECT_EQ(e.report.failures, 0u) << e.report.first_failure;
    EXPECT_EQ(e.checked, e.report.states);
  }
}

// The exploration must see through a run that only looks right: each
// broken order of calls is caught, with the kind of state it leaves.
TEST(PowerCuts, BrokenOrdersAreCaught) {
  struct broken_case {
    const char* name;
    bool skip_file_syncs;
    bool skip_directory_syncs;
    const char* refusal;
  };
  const broken_case cases[] = {
      {"no flush of the new file before the backup goes", true, false, "lost:"},
      {"no flush of the directory", false, true, "unrepaired"},
  };
  for (const run_case& c : run_cases()) {
    if (c.message.size() > 4096) continue;
    for (const broken_case& b : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + b.name);
      temp_dir dir;
      int status = -1;
      run_setup setup;
      setup.skip_file_syncs = b.skip_file_syncs;
      setup.skip_directory_syncs = b.skip_directory_syncs;
      const std::vector<fs_event> log = record_run(dir, c, status, setup);
      ASSERT_EQ(status, STATUS_OK);
      const exploration e = explore(std::string(c.name) + ", " + b.name, dir, c, c.repaired, log, true);
      EXPECT_GT(e.refusals.contains(b.refusal) ? e.refusals.at(b.refusal) : 0, 0u) << e.report.first_failure;
      EXPECT_EQ(e.checked, e.report.states);
    }
  }
}

// A way a run may go, and what the exploration of its states must find.
struct run_way {
  const char* name;
  run_setup setup;
  const char* refusal;  // the first word of what is wrong in some state, or null for nothing
};

// Every way of moving a message named by `names`, the directory flushed or
// the file system in its place, and the broken order of no directory
// flush, which the exploration must catch.
std::vector<run_way> ways_of_moving(const message_names& names) {
  return {
      {"as it runs", {.names = names}, nullptr},
      {"the directory flushed with the whole file system", {.lookup_only = true, .names = names}, nullptr},
      {"link and unlink", {.no_noreplace_rename = true, .names = names}, nullptr},
      {"a claim renamed over", {.no_noreplace_rename = true, .no_links = true, .names = names}, nullptr},
      {"no flush of the directory", {.skip_directory_syncs = true, .names = names}, "unrepaired"},
  };
}

// Whether the exploration found what the way must find.
void expect_verdict(const exploration& e, const run_way& way) {
  if (way.refusal == nullptr) {
    EXPECT_EQ(e.report.failures, 0u) << e.report.first_failure;
  } else {
    EXPECT_GT(e.refusals.contains(way.refusal) ? e.refusals.at(way.refusal) : 0, 0u) << e.report.first_failure;
  }
  EXPECT_EQ(e.checked, e.report.states);
}

// A message in a directory with a dot in its name, and none of its own,
// backs up beside itself: every move stays in that one directory, and
// every state of it keeps the message, whichever way the message is moved,
// and a broken order is caught there too.
TEST(PowerCuts, AMessageInADottedDirectoryBacksUpBesideItself) {
  const message_names dotted{"inbox.dir/12", "inbox.dir/12.bak", ""};
  for (const run_case& c : run_cases()) {
    if (c.message.size() > 4096) continue;
    for (const run_way& d : ways_of_moving(dotted)) {
      SCOPED_TRACE(std::string(c.name) + ", " + d.name);
      temp_dir dir;
      int status = -1;
      const std::vector<fs_event> log = record_run(dir, c, status, d.setup);
      ASSERT_EQ(status, STATUS_OK);
      const std::string inbox = dir.path("inbox.dir");
      EXPECT_TRUE(std::all_of(log.begin(), log.end(), [&](const fs_event& event) {
        if (event.kind == fs_event::OPEN_DIRECTORY || event.of_directory || event.path.empty()) return true;
        return directory_of(event.path) == inbox && (event.to.empty() || directory_of(event.to) == inbox);
      })) << "a name outside the message's directory";
      EXPECT_EQ(read_file(dir.path(dotted.own)), c.repaired);
      EXPECT_EQ(names_in(dir.path("inbox.dir")), std::vector<std::string>{"12"});
      expect_verdict(explore(std::string(c.name) + ", in a dotted directory, " + d.name, dir, c, c.repaired, log,
                             true, dotted),
                     d);
    }
  }
}

// A Maildir message is renamed for its new sizes: every state holds the
// original, or the whole repair under the new name; a run whose backup may
// go before the rename is on the disk is caught.
TEST(PowerCuts, AMaildirMessageIsNamedForItsSizesInEveryState) {
  const std::string own = "M/cur/1735000000.M1P2.host,S=1,W=1:2,S";
  const message_names names{own, "M/cur/1735000000.M1P2.bak", ""};
  for (const run_case& c : run_cases()) {
    if (c.message.size() > 4096) continue;
    for (const run_way& m : ways_of_moving(names)) {
      SCOPED_TRACE(std::string(c.name) + ", " + m.name);
      temp_dir dir;
      for (const char* sub : {"M", "M/cur", "M/tmp"}) ::mkdir(dir.path(sub).c_str(), 0700);
      int status = -1;
      const std::vector<fs_event> log = record_run(dir, c, status, m.setup);
      ASSERT_EQ(status, STATUS_OK);
      std::size_t bare = 0;
      for (std::size_t i = 0; i < c.repaired.size(); ++i) bare += c.repaired[i] == '\n' && (i == 0 || c.repaired[i - 1] != '\r');
      message_names renamed = names;
      renamed.renamed = "M/cur/1735000000.M1P2.host,S=" + std::to_string(c.repaired.size()) +
                        ",W=" + std::to_string(c.repaired.size() + bare) + ":2,S";
      EXPECT_EQ(read_file(dir.path(renamed.renamed)), c.repaired);
      EXPECT_EQ(names_in(dir.path("M/cur")), std::vector<std::string>{std::filesystem::path(renamed.renamed).filename()});
      expect_verdict(explore(std::string(c.name) + ", in a Maildir, " + m.name, dir, c, c.repaired, log, true, renamed),
                     m);
    }
  }
}

// One message of a run over many files: its names, and the two contents
// that count.
struct batch_message {
  std::string name;
  std::string backup;
  std::string original;
  std::string repaired;
};

// The rule of check_state for every message of a run over many files, with
// the backups a batch keeps until its flush.
std::string check_batch_state(const std::string& dir, const std::vector<batch_message>& messages, bool success) {
  std::set<std::string> known;
  for (const batch_message& m : messages) {
    known.insert(m.name);
    known.insert(m.backup);
  }
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    if (!known.contains(item.path().filename())) return "stray name: " + item.path().filename().string();
  }
  for (const batch_message& m : messages) {
    const std::string own = dir + "/" + m.name;
    const std::string backup = dir + "/" + m.backup;
    const bool has_own = exists(own);
    const bool has_backup = exists(backup);
    const entry o = has_own ? examine(own, m.original, m.repaired) : entry{};
    const entry b = has_backup ? examine(backup, m.original, m.repaired) : entry{};
    if (!o.original && !o.repaired && !b.original) return "lost: " + m.name;
    if (has_own && has_backup && !b.original) return "backup not the original: " + m.name;
    if (success && !o.repaired) return "unrepaired after success: " + m.name;
  }
  return "";
}

// A run over many files on a file system that one flush makes durable: no
// state of any moment loses a message, and after the run every repair is
// there; a batch whose backups go before its flush is caught.
TEST(PowerCuts, EveryStateOfARunInBatchesKeepsEveryMessage) {
  const std::vector<batch_message> messages = {
      {"a.msg", "a.bak", fixture("zero_bytes.msg"), fixture("zero_bytes.out")},
      {"b.msg", "b.bak", fixture("multipart.msg"), fixture("multipart.out")},
      {"c.msg", "c.bak", fixture("from_lines.msg"), fixture("from_lines.out")},
  };
  struct order_case {
    const char* name;
    bool skip_flush;
    const char* refusal;  // what the exploration must find, or null
  };
  const order_case orders[] = {{"one flush for the batch", false, nullptr},
                               {"backups deleted without the flush", true, "lost:"}};
  for (const order_case& o : orders) {
    SCOPED_TRACE(o.name);
    temp_dir dir;
    std::vector<stored_file> before;
    std::vector<std::string> paths;
    for (const batch_message& m : messages) {
      write_file(dir.path(m.name), m.original);
      ::chmod(dir.path(m.name).c_str(), ORIGINAL_MODE);
      before.push_back({m.name, m.original, ORIGINAL_MODE});
      paths.push_back(dir.path(m.name));
    }
    faulty_file_system real;
    real.io_limit = 64;
    real.flushes_whole = true;
    recording_file_system recorder(real);
    recorder.skip_directory_syncs = o.skip_flush;
    std::vector<char*> args;
    for (std::string& path : paths) args.push_back(path.data());
    std::FILE* errors = std::tmpfile();
    const int status = fix_message_files(static_cast<int>(args.size()), args.data(), recorder, errors);
    std::fclose(errors);
    ASSERT_EQ(status, STATUS_OK);
    const std::vector<fs_event>& log = recorder.log();
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const fs_event& e) { return e.kind == fs_event::SYNC; }))
        << "no file or directory flushed on its own";
    std::map<std::string, std::size_t> refusals;
    const state_check check = [&](const std::string& state, bool run_over) {
      const std::string verdict = check_batch_state(state, messages, run_over);
      if (!verdict.empty()) ++refusals[verdict.substr(0, verdict.find(' '))];
      return verdict;
    };
    const crash_report report = explore_crash_states(dir.dir, before, log, check);
    std::printf("[ crash    ] three files, %s: %zu calls, %zu states, %zu refused\n", o.name, log.size(),
                report.states, report.failures);
    if (o.refusal == nullptr) {
      EXPECT_EQ(report.failures, 0u) << report.first_failure;
    } else {
      EXPECT_GT(refusals[o.refusal], 0u) << report.first_failure;
    }
  }
}

// Applies the recovery to a copy of the state in `dir`: afterwards the
// message's name must hold the whole original or the whole repair, and no
// other name may be left.
std::string check_recovery(const std::string& dir, const std::string& original, const std::string& repaired) {
  temp_dir copy;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    std::filesystem::copy_file(item.path(), copy.path(item.path().filename()));
  }
  // A folder of messages: its neighbour tells the recovery the ending of
  // a message that is gone, and must stay as it is.
  const std::string neighbour = fixture("multipart.out");
  write_file(copy.path("n.msg"), neighbour);
  std::string output;
  if (run_readme_recovery(copy.dir, output) != 0) return "recovery failed: " + output;
  if (names_in(copy.dir) != std::vector<std::string>{"m.msg", "n.msg"}) return "recovery left other names than m.msg";
  if (read_file(copy.path("n.msg")) != neighbour) return "recovery changed the neighbour";
  const std::string after = read_file(copy.path("m.msg"));
  if (after != original && after != repaired) return "recovery left neither the original nor the repair";
  return "";
}

// A killed run can stop between any two calls of any way of moving the
// message to its backup: the recovery of the README, run on every state a
// cut could leave, gives back one whole message.
TEST(PowerCuts, TheReadmesRecoveryKeepsTheMessageOnEveryWayOfMoving) {
  struct path_case {
    const char* name;
    bool no_noreplace_rename;
    bool no_links;
  };
  const path_case paths[] = {
      {"no-replace rename", false, false},
      {"link and unlink", true, false},
      {"a claim renamed over", true, true},
  };
  for (const path_case& p : paths) {
    for (const run_case& c : run_cases()) {
      if (c.message.size() > 4096) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + p.name);
      temp_dir dir;
      run_setup setup;
      setup.no_noreplace_rename = p.no_noreplace_rename;
      setup.no_links = p.no_links;
      int status = -1;
      const std::vector<fs_event> log = record_run(dir, c, status, setup);
      ASSERT_EQ(status, STATUS_OK);
      if (p.no_links) {
        ASSERT_TRUE(std::any_of(log.begin(), log.end(), [](const fs_event& event) {
          return event.kind == fs_event::CREATE && event.path.ends_with("m.bak");
        })) << "the backup name was not claimed";
      }
      std::size_t recovered = 0;
      // Many states hold the same bytes under the same names: the
      // recovery's verdict on one holds for all of them.
      std::map<std::string, std::string> verdicts;
      const state_check check = [&](const std::string& state, bool run_over) {
        std::string verdict = check_state(state, c.message, c.repaired, run_over);
        if (verdict.empty()) {
          std::string key;
          for (const auto& item : std::filesystem::directory_iterator(state)) {
            key += item.path().filename().string() + '\0' + read_file(item.path()) + '\0';
          }
          const auto known = verdicts.find(key);
          verdict = known != verdicts.end() ? known->second
                                            : (verdicts[key] = check_recovery(state, c.message, c.repaired));
        }
        recovered += verdict.empty() ? 1 : 0;
        return verdict;
      };
      const crash_report report = explore_crash_states(dir.dir, {{"m.msg", c.message, ORIGINAL_MODE}}, log, check);
      std::printf("[ crash    ] %s, %s: %zu states recovered, %zu different ones run\n", c.name, p.name, recovered,
                  verdicts.size());
      EXPECT_EQ(report.failures, 0u) << report.first_failure;
      EXPECT_EQ(recovered, report.states);
    }
  }
}

}  // namespace

namespace {

// Mboxes to rewrite in place: a small one whose third message changes, a
// large one of many messages from the middle on, and one whose repair is
// shorter than what it rewrites (CR LF lines of a bare-LF message).
struct mbox_case {
  const char* name;
  std::string mbox;
  std::size_t io_limit;
};

std::vector<mbox_case> mbox_cases() {
  const std::string complete = "Subject: ok\nContent-Type: text/plain; charset=us-ascii\n"
                               "Content-Transfer-Encoding: 7bit\nMIME-Version: 1.0\n\nfine\n\n";
  const std::string envelope = "From a@example.org Thu Aug 22 12:36:23 2002\n";
  std::string large;
  for (int i = 0; large.size() < (std::size_t{320} << 10); ++i) {
    large += envelope + (i < 600 ? complete : "Subject: untyped\n\n" + std::string(200, 'x') + "\n>From x\n\n");
  }
  return {
      {"small", envelope + complete + envelope + complete + envelope + "Subject: a\n\nhi\n\n" + envelope + complete, 16},
      {"large", large, std::size_t{64} << 10},
      {"shorter", envelope + complete + envelope + complete + envelope +
                      "Subject: b\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n"
                      "MIME-Version: 1.0\r\n\r\nbody\r\nmore\r\n\r\n" + envelope + complete,
       32},
  };
}

// Every state must hold the mbox's messages: the mbox as it was or its
// whole repair, or a backup from which `mimefix --recover` makes the whole
// repair. Beside it only the backup and the dotlock may stand, the mbox
// keeps its mode, and once the run has returned the repair is complete.
std::string check_mbox_state(const std::string& dir, const std::string& original, const std::string& repaired,
                             bool success_reported) {
  std::vector<std::string> names = names_in(dir);
  for (const std::string& name : names) {
    if (name != "inbox" && name != "inbox.bak" && name != "inbox.lock") return "stray name: " + name;
  }
  if (!exists(dir + "/inbox")) return "lost: no mbox";
  struct stat st {};
  if (::stat((dir + "/inbox").c_str(), &st) != 0 || (st.st_mode & 07777) != ORIGINAL_MODE) return "mode changed";
  const std::string now = read_file(dir + "/inbox");
  const bool backup = exists(dir + "/inbox.bak");
  if (success_reported && (now != repaired || backup)) return "unrepaired after success";
  if (!backup) return now == original || now == repaired ? "" : "lost: the mbox is neither, and no backup";
  temp_dir copy;
  for (const std::string& name : names) std::filesystem::copy_file(dir + "/" + name, copy.path(name));
  // After the cut the run's process is gone: its dotlock names one that no
  // longer runs. One whose text never reached the disk is taken for stale
  // by its age only, as agents take theirs: the check meets it aged.
  if (exists(copy.path("inbox.lock"))) {
    const std::string lock = read_file(copy.path("inbox.lock"));
    if (lock == "mimefix " + std::to_string(::getpid()) + "\n") write_file(copy.path("inbox.lock"), "mimefix 999999999\n");
    if (lock.rfind("mimefix ", 0) != 0) {
      const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
      ::utimensat(AT_FDCWD, copy.path("inbox.lock").c_str(), old, 0);
    }
  }
  // The recovery of `mimefix --recover`, without a process for each state.
  std::string folder = copy.dir;
  char* paths[] = {folder.data()};
  const captured got =
      capture_errors([&](std::FILE* lines) { return recover_message_files(1, paths, real_file_system(), lines); });
  if (got.status != 0) return "recovery failed: " + got.errors;
  if (names_in(copy.dir) != std::vector<std::string>{"inbox"}) return "recovery left other names";
  return read_file(copy.path("inbox")) == repaired ? "" : "recovery lost messages";
}

// Writes the mbox of `c` into `dir` and repairs it through `recorder`, over
// `real` with the case's reads and writes of at most `io_limit` bytes, so
// that the recorder logs every call; returns the repair.
std::string record_mbox_rewrite(const temp_dir& dir, const mbox_case& c, faulty_file_system& real,
                                recording_file_system& recorder) {
  write_file(dir.path("inbox"), c.mbox);
  EXPECT_EQ(::chmod(dir.path("inbox").c_str(), ORIGINAL_MODE), 0);
  real.io_limit = c.io_limit;
  std::FILE* errors = std::tmpfile();
  EXPECT_EQ(fix_message_file(dir.path("inbox").c_str(), recorder, errors), STATUS_OK);
  std::fclose(errors);
  return read_file(dir.path("inbox"));
}

}  // namespace

// A power cut at any moment of an mbox's rewrite in its own inode leaves
// every message: the mbox as it was, its repair, or what the recovery
// makes whole.
TEST(PowerCuts, EveryStateOfAnMboxRewrittenInPlaceKeepsEveryMessage) {
  for (const mbox_case& c : mbox_cases()) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    faulty_file_system real;
    recording_file_system recorder(real);
    const std::string repaired = record_mbox_rewrite(dir, c, real, recorder);
    ASSERT_TRUE(repaired == model_mbox_repair(c.mbox)) << "the repair differs from the model of the rules";
    if (std::string(c.name) == "shorter") {
      ASSERT_LT(repaired.size(), c.mbox.size());
    }
    std::map<std::string, std::string> verdicts;
    std::size_t checked = 0;
    const state_check check = [&](const std::string& state, bool run_over) {
      ++checked;
      std::string key;
      for (const std::string& name : names_in(state)) key += name + '\0' + read_file(state + "/" + name) + '\0';
      key += run_over ? "1" : "0";
      const auto known = verdicts.find(key);
      return known != verdicts.end() ? known->second
                                     : (verdicts[key] = check_mbox_state(state, c.mbox, repaired, run_over));
    };
    exploration_limits limits;
    limits.samples = 120;
    const crash_report report =
        explore_crash_states(dir.dir, {{"inbox", c.mbox, ORIGINAL_MODE}}, recorder.log(), check, limits);
    std::printf("[ crash    ] mbox, %s: %zu calls, %zu cut points, %zu states, %zu different ones checked\n", c.name,
                recorder.log().size(), report.cut_points, report.states, verdicts.size());
    EXPECT_EQ(report.failures, 0u) << report.first_failure;
    EXPECT_GT(checked, report.cut_points);
  }
}

// The rewrite's order matters: without the flushes of the backup and of
// the mbox's new length before the repair is written, some cut loses
// messages, and the exploration says so.
TEST(PowerCuts, AnMboxRewriteWithoutItsFlushesIsCaught) {
  const mbox_case c = mbox_cases()[0];
  temp_dir dir;
  faulty_file_system real;
  recording_file_system recorder(real);
  recorder.skip_file_syncs = true;
  const std::string repaired = record_mbox_rewrite(dir, c, real, recorder);
  const state_check check = [&](const std::string& state, bool run_over) {
    return check_mbox_state(state, c.mbox, repaired, run_over);
  };
  exploration_limits limits;
  limits.exhaustive = 64;
  limits.samples = 40;
  const crash_report report =
      explore_crash_states(dir.dir, {{"inbox", c.mbox, ORIGINAL_MODE}}, recorder.log(), check, limits);
  EXPECT_GT(report.failures, 0u);
}
