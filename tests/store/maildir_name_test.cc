/*
 * Runs two functions over tables of cases. make_maildir_name gets plain strings and touches no
 * disk: its return value tells whether the new name fitted, and the name itself goes to a buffer.
 * is_maildir_folder gets the descriptor of a real directory made for the case: its return value is
 * 0 when the look worked, and the answer goes to a separate bool.
 */
#include "store/maildir_name.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/posix_file_system.h"
#include "test_util.h"

namespace {

TEST(MakeMaildirName, ReplacesOrAddsTheSizesInTheBaseAndKeepsTheFlags) {
  struct name_case {
    const char* name;
    std::string before;
    bool fits;
    std::string after;  // for sizes 1234 and 1300
  };
  // A size already there is replaced where it stands, and a missing one goes at the end of the
  // base, before the colon. At the limit, 237 letters + 14 for ",S=1234,W=1300" + 4 for ":2,S"
  // make 255, which fits; 238 letters make 256, which does not. In the last case the old name has
  // 251 characters, but its longer sizes bring it to 257.
  const name_case cases[] = {
      {"both", "1735000000.M1P2.host,S=362,W=370:2,S", true, "1735000000.M1P2.host,S=1234,W=1300:2,S"},
      {"no flags yet (new/)", "1735000000.M1P2.host,S=362,W=370", true, "1735000000.M1P2.host,S=1234,W=1300"},
      {"no flags at all", "1735000000.M1P2.host,S=1,W=1:2,", true, "1735000000.M1P2.host,S=1234,W=1300:2,"},
      {"W= first", "1.M1.host,W=5,S=3:2,RS", true, "1.M1.host,W=1300,S=1234:2,RS"},
      {"S= alone", "1.M1.host,S=3:2,S", true, "1.M1.host,S=1234,W=1300:2,S"},
      {"W= alone", "1.M1.host,W=3:2,S", true, "1.M1.host,W=1300,S=1234:2,S"},
      {"no sizes", "1.M1.host:2,S", true, "1.M1.host,S=1234,W=1300:2,S"},
      {"no sizes, no flags", "1.M1.host", true, "1.M1.host,S=1234,W=1300"},
      {"a host with dots", "1.M9228P64596.mx1.example.com:2,FS", true, "1.M9228P64596.mx1.example.com,S=1234,W=1300:2,FS"},
      {"other fields kept, in place", "1.M1.host,S=3,X=y,W=4,Z=1:2,S", true, "1.M1.host,S=1234,X=y,W=1300,Z=1:2,S"},
      {"an empty value", "1.M1.host,S=,W=:2,S", true, "1.M1.host,S=1234,W=1300:2,S"},
      // A ",S=" whose value is no number is no size field.
      {"a value that is no number", "1.M1.host,S=x:2,S", true, "1.M1.host,S=x,S=1234,W=1300:2,S"},
      // What looks like a size after the ':' is a flag's business.
      {"sizes after the colon", "1.M1.host:2,S,S=5", true, "1.M1.host,S=1234,W=1300:2,S,S=5"},
      {"an empty name", "", true, ",S=1234,W=1300"},
      {"exactly 255", std::string(237, 'a') + ":2,S", true, std::string(237, 'a') + ",S=1234,W=1300:2,S"},
      {"one over", std::string(238, 'a') + ":2,S", false, ""},
      {"the sizes' room taken by the flags", std::string(230, 'a') + ",S=1,W=1:2," + std::string(10, 'S'), false, ""},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name);
    char renamed[NAME_SIZE];
    EXPECT_EQ(make_maildir_name(c.before.c_str(), 1234, 1300, renamed), c.fits);
    // After a refusal the buffer is not looked at, so `after` is left empty in those cases.
    if (c.fits) {
      EXPECT_EQ(std::string(renamed), c.after);
    }
  }
}

TEST(IsMaildirFolder, IsACurOrNewFolderWithATmpBesideIt) {
  struct folder_case {
    const char* name;
    std::vector<std::string> directories;  // made in the test's directory
    std::string folder;                    // looked at
    bool maildir;
  };
  // The tmp must be in the folder's own parent: M/cur/cur fails because M/cur holds no tmp, though
  // M does.
  const folder_case cases[] = {
      {"cur", {"M", "M/cur", "M/new", "M/tmp"}, "M/cur", true},
      {"new", {"M", "M/cur", "M/new", "M/tmp"}, "M/new", true},
      {"cur alone beside tmp", {"M", "M/cur", "M/tmp"}, "M/cur", true},
      {"no tmp", {"M", "M/cur", "M/new"}, "M/cur", false},
      {"tmp itself", {"M", "M/cur", "M/new", "M/tmp"}, "M/tmp", false},
      {"another name beside tmp", {"M", "M/inbox", "M/tmp"}, "M/inbox", false},
      {"a subfolder's cur", {"M", "M/tmp", "M/.Sent", "M/.Sent/cur", "M/.Sent/tmp"}, "M/.Sent/cur", true},
      {"a cur below a Maildir's cur", {"M", "M/cur", "M/tmp", "M/cur/cur"}, "M/cur/cur", false},
  };
  for (const folder_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    // mkdir makes one level at a time, so each case lists a parent before its children.
    for (const std::string& d : c.directories) ASSERT_EQ(::mkdir(dir.path(d).c_str(), 0700), 0);
    posix_file_system fs;
    int fd = -1;
    bool readable = false;
    ASSERT_EQ(fs.open_directory(dir.path(c.folder).c_str(), fd, readable), 0);
    // Starts as the wrong answer, so a call that returns 0 without setting it fails the case.
    bool maildir = !c.maildir;
    EXPECT_EQ(is_maildir_folder(fs, fd, maildir), 0);
    EXPECT_EQ(maildir, c.maildir);
    fs.close(fd);
  }
  // A tmp that is a file, and a cur beside it that is a link to the folder.
  temp_dir dir;
  for (const char* d : {"M", "M/real", "M/tmp2"}) ::mkdir(dir.path(d).c_str(), 0700);
  write_file(dir.path("M/tmp"), "");
  // The link's target is relative to M, so M/cur leads to M/real, the folder opened below by its
  // real name.
  ASSERT_EQ(::symlink("real", dir.path("M/cur").c_str()), 0);
  posix_file_system fs;
  int fd = -1;
  bool readable = false;
  ASSERT_EQ(fs.open_directory(dir.path("M/real").c_str(), fd, readable), 0);
  bool maildir = true;
  EXPECT_EQ(is_maildir_folder(fs, fd, maildir), 0);
  EXPECT_FALSE(maildir);
  fs.close(fd);
}

}  // namespace
