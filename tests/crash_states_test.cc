/*
 * Checks the state builder against logs written by hand, with no recorded run behind them. Small
 * helpers make the logged calls, `explore_crash_states` turns them into directories on disk, and
 * the tests that compare contents reduce each directory to one line through `summary`, so that
 * expected states are plain strings. Order within a log matters: a create or open event ties a
 * descriptor to its file or directory, and later writes, truncations and flushes give only the
 * descriptor. Beyond the full enumeration, the tests cover sampling, the report of a refusal and
 * moves between directories.
 */
#include "crash_states.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "test_util.h"

namespace {

// A state as one line: each name, its bytes (zero bytes as '.') and bits;
// a directory below as its name and "/".
std::string summary(const std::string& dir) {
  // Directory iteration has no fixed order, so the set sorts the lines. It compares whole lines:
  // "sub/m.bak=x 0600" comes before "sub/m= 0600" because '.' sorts before '=', and the expected
  // strings must follow that order.
  std::set<std::string> lines;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = item.path().lexically_relative(dir);
    if (item.is_directory()) {
      lines.insert(name + "/");
      continue;
    }
    struct stat st {};
    ::lstat(item.path().c_str(), &st);
    std::string bytes = read_file(item.path());
    // A hole reads as zero bytes. No content in these tests has a dot of its own, so a dot after
    // the "=" always means a zero byte.
    for (char& c : bytes) c = c == '\0' ? '.' : c;
    char mode[8];
    std::snprintf(mode, sizeof mode, " %04o", static_cast<unsigned>(st.st_mode & 07777));
    lines.insert(name + "=" + bytes + mode);
  }
  // An empty directory gives "", which is how a state looks when a new file's name has not reached
  // the disk.
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : " ") + line;
  return text;
}

// Only a prefix for the logged paths: the states are built in a temporary directory, under the
// names that follow this prefix.
constexpr const char* D = "/run";

fs_event name_change(fs_event::kind_type kind, const std::string& path, const std::string& to = "") {
  fs_event e;
  e.kind = kind;
  e.path = std::string(D) + "/" + path;
  if (!to.empty()) e.to = std::string(D) + "/" + to;
  // The directory is the one that holds the new name. For a move from "sub/m" to "m.bak" it is the
  // run's own, while `path` still lies in "sub".
  e.directory = directory_of(to.empty() ? e.path : e.to);
  return e;
}
fs_event create(const std::string& name, int fd) {
  fs_event e = name_change(fs_event::CREATE, name);
  e.fd = fd;
  return e;
}
// Ties `fd` to a file that was there before the run, so that later events can refer to it by
// descriptor alone.
fs_event open(const std::string& name, int fd) {
  fs_event e = name_change(fs_event::OPEN, name);
  e.fd = fd;
  return e;
}
fs_event write(int fd, std::int64_t offset, const std::string& data) {
  fs_event e;
  e.kind = fs_event::WRITE;
  e.fd = fd;
  e.offset = offset;
  e.data = data;
  return e;
}
fs_event on(fs_event::kind_type kind, int fd, bool of_directory = false, unsigned mode = 0) {
  fs_event e;
  e.kind = kind;
  e.fd = fd;
  e.of_directory = of_directory;
  e.mode = mode;
  if (kind == fs_event::OPEN_DIRECTORY) e.directory = D;
  return e;
}

// A preallocation or a truncation of `fd` to `length` bytes.
fs_event length_of(fs_event::kind_type kind, int fd, std::int64_t length) {
  fs_event e = on(kind, fd);
  // The length travels in the event's `offset` field.
  e.offset = length;
  return e;
}

// The run's directory, or `sub` below it, opened as descriptor `fd`.
fs_event open_directory(int fd, const std::string& sub = "") {
  fs_event e;
  e.kind = fs_event::OPEN_DIRECTORY;
  e.fd = fd;
  e.directory = sub.empty() ? D : std::string(D) + "/" + sub;
  return e;
}

std::string blocks(char c, std::size_t n) { return std::string(n, c); }

TEST(CrashStates, BuildsExactlyTheStatesOfTheModel) {
  struct model_case {
    const char* name;
    std::vector<stored_file> before;
    std::vector<fs_event> log;
    // A multiset, because different choices can look alike and each still counts as a state. In
    // the first case the name and two blocks give 2 * 2 * 2 = 8 states; the four without the name
    // all read as "".
    std::multiset<std::string> at_end;  // the states of the last cut
  };
  // Exactly one block of the model, so a write at offset 4096 starts the second block and can be
  // kept or lost independently of the first.
  const std::string a = blocks('a', 4096);
  const std::string holes = blocks('.', 4096);
  const model_case cases[] = {
      {"an unflushed new file: any subset of its blocks, the rest holes, its name or not",
       {},
       {create("f", 3), write(3, 0, a), write(3, 4096, "bb")},
       {"", "", "", "", "f= 0600", "f=" + a + " 0600", "f=" + holes + "bb 0600", "f=" + a + "bb 0600"}},
      {"one write over two blocks: each block on its own, the length to the furthest kept",
       {},
       {create("f", 3), write(3, 0, a + "bb")},
       {"", "", "", "", "f= 0600", "f=" + a + " 0600", "f=" + holes + "bb 0600", "f=" + a + "bb 0600"}},
      {"writes to one block: as before them, or as after any one of them",
       {{"f", "", 0600}},
       {open("f", 3), write(3, 0, "ab"), write(3, 0, "c"), write(3, 2, "d")},
       {"f= 0600", "f=ab 0600", "f=cb 0600", "f=cbd 0600"}},
      {"a flushed file keeps its bytes and bits; later writes and bits may go either way",
       {{"f", "xyz", 0600}},
       {open("f", 3), write(3, 0, "ab"), on(fs_event::CHANGE_MODE, 3, false, 0640), on(fs_event::SYNC, 3),
        write(3, 3, "q"), on(fs_event::CHANGE_MODE, 3, false, 0644)},
       {"f=abz 0640", "f=abzq 0640", "f=abz 0644", "f=abzq 0644"}},
      {"names before a directory flush: any prefix, in order",
       {{"f", "x", 0600}},
       {name_change(fs_event::RENAME, "f", "g"), create("f", 3), name_change(fs_event::REMOVE, "g")},
       {"f=x 0600", "g=x 0600", "f= 0600 g=x 0600", "f= 0600"}},
      {"a directory flush makes its names durable, and no file's bytes",
       {{"f", "x", 0600}},
       {name_change(fs_event::RENAME, "f", "g"), create("f", 3), write(3, 0, "y"), on(fs_event::OPEN_DIRECTORY, 4),
        on(fs_event::SYNC, 4, true), name_change(fs_event::REMOVE, "g")},
       {"f= 0600 g=x 0600", "f=y 0600 g=x 0600", "f= 0600", "f=y 0600"}},
      {"a flush of the file system makes everything durable",
       {{"f", "x", 0600}},
       {name_change(fs_event::RENAME, "f", "g"), create("f", 3), write(3, 0, "y"),
        on(fs_event::SYNC_FILE_SYSTEM, 3)},
       {"f=y 0600 g=x 0600"}},
      {"names in a directory below the run's: any prefix until that directory is flushed",
       {{"sub/m", "x", 0600}},
       {open_directory(5, "sub"), name_change(fs_event::RENAME, "sub/m", "sub/m.bak"), create("sub/m", 3),
        on(fs_event::SYNC, 5, true), name_change(fs_event::REMOVE, "sub/m.bak")},
       {"sub/ sub/m.bak=x 0600 sub/m= 0600", "sub/ sub/m= 0600"}},
      {"preallocated space is no byte and no length; a truncation to the length written, flushed: those bytes",
       {},
       {create("f", 3), length_of(fs_event::PREALLOCATE, 3, 3 * 4096), write(3, 0, "ab"),
        length_of(fs_event::TRUNCATE, 3, 2)},
       {"", "", "f= 0600", "f=ab 0600"}},
      {"a truncation flushed with the file",
       {{"f", "xyz", 0600}},
       {open("f", 3), length_of(fs_event::PREALLOCATE, 3, 4096), write(3, 0, "a"), length_of(fs_event::TRUNCATE, 3, 1),
        on(fs_event::SYNC, 3)},
       {"f=a 0600"}},
  };
  for (const model_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::multiset<std::string> at_end;
    std::size_t cuts_seen = 0;
    const crash_report report = explore_crash_states(
        D, c.before, c.log, [&](const std::string& dir, bool run_over) {
          // Only the last cut is compared by content. States of earlier cuts are just counted, for
          // the check of the total below.
          if (run_over) {
            at_end.insert(summary(dir));
          } else {
            ++cuts_seen;
          }
          return std::string();
        });
    EXPECT_EQ(at_end, c.at_end);
    // One cut falls before the first call and one after each call.
    EXPECT_EQ(report.cut_points, c.log.size() + 1);
    EXPECT_EQ(report.states, cuts_seen + at_end.size());
    EXPECT_EQ(report.failures, 0u);
  }
}

TEST(CrashStates, SamplesDistinctStatesWithBothExtremesWhenThereAreMany) {
  // 2 choices of names and 2 for each of 12 blocks: 8192 states.
  std::vector<fs_event> log{create("f", 3)};
  // Each write fills a block of its own with its own letter, so any two choices of blocks differ
  // in content once the name is there.
  for (int b = 0; b < 12; ++b) log.push_back(write(3, std::int64_t{b} * 4096, blocks(static_cast<char>('a' + b), 4096)));
  std::string everything;
  for (int b = 0; b < 12; ++b) everything += blocks(static_cast<char>('a' + b), 4096);
  std::multiset<std::string> at_end;
  exploration_limits limits;
  // After the creation and k writes there are 2^(k+1) states. Up to k = 5 that is at most 64, and
  // all are built; from k = 6, with 128, the cut is sampled.
  limits.exhaustive = 100;
  limits.samples = 40;
  const crash_report report = explore_crash_states(
      D, {}, log,
      [&](const std::string& dir, bool run_over) {
        if (run_over) at_end.insert(summary(dir));
        return std::string();
      },
      limits);
  EXPECT_EQ(at_end.size(), 40u);
  // If "" occurs n times and all else differs, there are 41 - n distinct strings, so the right
  // side is 1 + (40 - (41 - n)) = n. A repeated state with the name would raise the right side
  // alone, and with no "" at all it would be 1 against 0, so this also demands the lower extreme.
  EXPECT_EQ(at_end.count(""), 1u + (at_end.size() - std::set<std::string>(at_end.begin(), at_end.end()).size()))
      << "only the states without the name may repeat";
  EXPECT_EQ(at_end.count("f=" + everything + " 0600"), 1u);
  // A loose bound: the full cuts give 1 + 2 + 4 + ... + 64 = 127 states and the seven sampled ones
  // 280, 407 in all against a limit of 641.
  EXPECT_LE(report.states, 1u + 2u * 100u + 40u * 11u);
}

TEST(CrashStates, ReportsTheFirstRefusedStateWithItsCallsAndCounts) {
  std::vector<fs_event> log{name_change(fs_event::RENAME, "f", "g")};
  const crash_report report = explore_crash_states(D, {{"f", "x", 0600}}, log, [](const std::string& dir, bool) {
    return std::filesystem::exists(dir + "/g") ? std::string("g is there") : std::string();
  });
  // One state before the rename, and two after it: the old name or the new one. Only the last has
  // "g" and is refused.
  EXPECT_EQ(report.states, 3u);
  EXPECT_EQ(report.failures, 1u);
  EXPECT_NE(report.first_failure.find("cut after call 1 of 1"), std::string::npos) << report.first_failure;
  EXPECT_NE(report.first_failure.find("1 of the 1 pending name changes"), std::string::npos) << report.first_failure;
  EXPECT_NE(report.first_failure.find("g is there"), std::string::npos) << report.first_failure;
  EXPECT_NE(report.first_failure.find("1. rename /run/f -> /run/g"), std::string::npos) << report.first_failure;
}

TEST(CrashStates, RefusesAMoveBetweenDirectories) {
  for (const fs_event::kind_type kind : {fs_event::RENAME, fs_event::LINK}) {
    SCOPED_TRACE(kind == fs_event::RENAME ? "rename" : "link");
    const std::vector<fs_event> log{name_change(kind, "sub/m", "m.bak")};
    // The explorer reports such a log as a test failure of its own. The macro catches it and
    // passes only if there is exactly one, not fatal, with this text.
    EXPECT_NONFATAL_FAILURE(explore_crash_states(D, {{"sub/m", "x", 0600}}, log,
                                                 [](const std::string&, bool) { return std::string(); }),
                            "a move from one directory into another is not modelled");
  }
}

}  // namespace
