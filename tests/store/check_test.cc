/*
 * Checks that listing the files a run would change agrees with really running the repair. The
 * first test writes the same files into two directories, runs check_message_files over one and
 * fix_message_file over each file of the other, then compares listing, error lines and status. The
 * expected values are thus computed by the repair itself, not written by hand. The second test
 * makes the listing's own write fail.
 */
#include "store/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_file_system.h"
#include "store/fix_message.h"
#include "store/status.h"
#include "test_util.h"

namespace {

// Needs no repair as it stands, so a case that appends one thing to it, such as a CR LF line or a
// final 0x1A, tests that flaw alone.
const char COMPLETE[] =
    "Subject: done\nContent-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n"
    "MIME-Version: 1.0\n\nbody\n";

struct check_outcome {
  int status;
  int listing_fd;
  std::string listing;
  std::string errors;
};

check_outcome check(const std::vector<std::string>& paths, file_system& fs) {
  // The argument array needs writable char pointers. They point into these strings, so copies must
  // outlive the call and must not change after args is filled.
  std::vector<std::string> copies = paths;
  std::vector<char*> args;
  for (std::string& path : copies) args.push_back(path.data());
  memory_file listing;
  const captured run = capture_errors([&](std::FILE* errors) {
    return check_message_files(static_cast<int>(args.size()), args.data(), fs, listing.fd, "(standard output)", errors);
  });
  return {run.status, listing.fd, listing.bytes(), run.errors};
}

// Every file a run would change is listed, and no other; a file a run
// refuses has the run's lines and status; nothing on the disk changes.
TEST(CheckMessageFiles, ListsExactlyWhatARunChangesAndChangesNothing) {
  struct file_case {
    const char* name;
    std::string bytes;
  };
  std::vector<file_case> files = {
      {"complete.msg", COMPLETE},
      {"empty.msg", ""},
      {"photo.jpg", "\xff\xd8\xff\xe0 jfif"},
      {"taken.msg", "Subject: needs\n\nbody\n"},
      // A run leaves a file that begins with "From " no mail message: it
      // puts the new lines in front of it.
      {"from.msg", "From the desk of Alice\nDear Bob,\n"},
      {"from-complete.msg", std::string("From alice Tue Dec 22 05:00:00 2026\n") + COMPLETE},
      {"one-line-end.msg", std::string(COMPLETE) + "one\r\n"},
      {"final-1a.msg", std::string(COMPLETE) + "\x1a"},
  };
  for (const fixture_case& c : fixture_cases()) files.push_back({c.name, c.input});
  temp_dir dir;
  temp_dir copy;
  std::vector<std::string> paths;
  for (const file_case& f : files) {
    write_file(dir.path(f.name), f.bytes);
    write_file(copy.path(f.name), f.bytes);
    paths.push_back(dir.path(f.name));
  }
  // The backup name is cut at the last dot, so taken.msg needs taken.bak, which is occupied here
  // in both directories.
  write_file(dir.path("taken.bak"), "someone's");
  write_file(copy.path("taken.bak"), "someone's");
  ::mkdir(dir.path("d.msg").c_str(), 0700);
  ::mkdir(copy.path("d.msg").c_str(), 0700);
  paths.push_back(dir.path("d.msg"));
  paths.push_back(dir.path("missing.msg"));
  struct stat before {};
  ASSERT_EQ(::stat(dir.path("complete.msg").c_str(), &before), 0);

  recording_file_system recorder(real_file_system());
  const check_outcome looked = check(paths, recorder);

  // What runs in place over the copy do, file by file.
  std::string changed;
  std::string errors;
  int status = STATUS_OK;
  for (const std::string& path : paths) {
    const std::string name = path.substr(dir.dir.size() + 1);
    const std::string in_copy = copy.path(name);
    // missing.msg reads as empty here; the second exists() below keeps it out of the changed list.
    const std::string bytes = exists(in_copy) ? read_file(in_copy) : "";
    const captured run = capture_errors([&](std::FILE* e) { return fix_message_file(in_copy.c_str(), real_file_system(), e); });
    status = std::max(status, run.status);
    errors += run.errors;
    if (exists(in_copy) && read_file(in_copy) != bytes) changed += path + "\n";
  }
  std::string expected_errors;
  // Puts the checked directory's name in place of the copy's, so both sets of lines can be
  // compared. With copy C and directory D, "C/a: E\nC/b: E\n" becomes "D/a: E\nD/b: E\n"; the text
  // after the last match is added by the branch that breaks.
  for (std::size_t at = 0; at < errors.size();) {
    const std::size_t found = errors.find(copy.dir, at);
    if (found == std::string::npos) {
      expected_errors += errors.substr(at);
      break;
    }
    expected_errors += errors.substr(at, found - at) + dir.dir;
    at = found + copy.dir.size();
  }
  // Were nothing changed, an empty listing would match and the comparison would prove nothing.
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(looked.listing, changed);
  EXPECT_EQ(looked.errors, expected_errors);
  EXPECT_EQ(looked.status, status);
  EXPECT_EQ(looked.status, STATUS_NOT_A_MESSAGE);
  // Only the listing is written.
  for (const fs_event& event : recorder.log()) {
    EXPECT_TRUE(event.kind == fs_event::OPEN || event.kind == fs_event::OPEN_DIRECTORY ||
                event.kind == fs_event::CLOSE || (event.kind == fs_event::WRITE && event.fd == looked.listing_fd))
        << describe(event);
  }
  for (const file_case& f : files) EXPECT_EQ(read_file(dir.path(f.name)), f.bytes) << f.name;
  EXPECT_EQ(read_file(dir.path("taken.bak")), "someone's");
  std::vector<std::string> names;
  for (const file_case& f : files) names.push_back(f.name);
  names.push_back("d.msg");
  names.push_back("taken.bak");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names_in(dir.dir), names);
  struct stat after {};
  ASSERT_EQ(::stat(dir.path("complete.msg").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The change time moves even when a file is rewritten with the same bytes or has its
  // modification time restored.
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

// A listing nobody can take is a failure, not a silent success.
TEST(CheckMessageFiles, AFailedListingIsStatusFour) {
  temp_dir dir;
  // The message lacks header lines the repair adds, so there is a path to list and a write to
  // fail.
  write_file(dir.path("x.msg"), "Subject: needs\n\nbody\n");
  faulty_file_system fs;
  fs.fail(fs_call::write, 1, ENOSPC);
  const check_outcome looked = check({dir.path("x.msg")}, fs);
  EXPECT_EQ(looked.status, STATUS_NOT_WRITTEN);
  EXPECT_EQ(looked.errors, "(standard output): No space left on device\n");
  EXPECT_EQ(read_file(dir.path("x.msg")), "Subject: needs\n\nbody\n");
}

}  // namespace
