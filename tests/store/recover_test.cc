/*
 * Runs recover_message_files on real directories and compares its status, its error text and the
 * files it leaves. The first test works through a table: it builds a fresh directory from a row,
 * calls the recovery, then reads the whole tree back into a map, so a leftover backup or a stray
 * file fails the row just as wrong bytes do. The second test makes a file appear right before the
 * recovery's first rename, through a rule of faulty_file_system. Both pass their argument as main
 * would, in an array of mutable strings.
 */
#include "store/recover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/status.h"
#include "test_util.h"

namespace {

const char MESSAGE[] = "Subject: hi\nContent-Type: text/plain; charset=windows-1252\n\nbody\n";
// MESSAGE with three header lines put in front; the old Content-Type line stays below them. The
// bytes of MESSAGE are the tail of this string, so a change to one constant needs the same change
// in the other.
const char REPAIRED[] =
    "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\nMIME-Version: 1.0\n"
    "Subject: hi\nContent-Type: text/plain; charset=windows-1252\n\nbody\n";
// Expected to come out byte for byte as it went in; its part is to lend the ending of its file
// name, or to be in the way.
const char OTHER[] = "Subject: other\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n"
                     "MIME-Version: 1.0\n\nother\n";

using files = std::map<std::string, std::string>;

// Every state a killed run can leave, and some no run leaves, in the folder
// "f" (a Maildir's "cur" or "new" where the names say so), and what the
// recovery makes of them.
TEST(RecoverMessageFiles, PutsEachMessageBackWholeByTheRules) {
  // A true beginning of REPAIRED, as an interrupted write would leave it: 40 bytes stop inside the
  // first header line, at "charset=iso-88".
  const std::string partial = std::string(REPAIRED).substr(0, 40);
  // Dots are part of this name. With ".bak" added it is also the backup name of a longer one, such
  // as this followed by ".com,S=50:2,S", where the part from the last dot on gave way to ".bak".
  const std::string maildir = "1735000000.M9228P64596.mx1.example";
  struct recover_case {
    const char* name;
    // A vector, since link() needs its target to be there first: a map would sort f/x.bak before
    // f/x.msg.
    std::vector<std::pair<std::string, std::string>> before;  // in order; "link:NAME" is a second name of NAME
    std::string argument;  // in the test's directory
    int status;
    std::string errors;  // @ is the test's directory
    // Regular files only: an empty directory left behind would not show here.
    files after;
  };
  const recover_case cases[] = {
      {"a backup alone, beside a neighbour", {{"f/x.bak", MESSAGE}, {"f/y.msg", OTHER}}, "f", 0, "",
       {{"f/x.msg", REPAIRED}, {"f/y.msg", OTHER}}},
      {"a backup beside a partial repair", {{"f/x.bak", MESSAGE}, {"f/x.msg", partial}}, "f", 0, "",
       {{"f/x.msg", REPAIRED}}},
      {"a backup beside an empty new file", {{"f/x.bak", MESSAGE}, {"f/x.msg", ""}}, "f", 0, "",
       {{"f/x.msg", REPAIRED}}},
      {"a backup beside its complete repair", {{"f/x.bak", MESSAGE}, {"f/x.msg", REPAIRED}}, "f", 0, "",
       {{"f/x.msg", REPAIRED}}},
      {"a second name of the original", {{"f/x.msg", MESSAGE}, {"f/x.bak", "link:f/x.msg"}}, "f", 0, "",
       {{"f/x.msg", REPAIRED}}},
      {"the empty claim of the name", {{"f/x.msg", MESSAGE}, {"f/x.bak", ""}}, "f", 0, "", {{"f/x.msg", REPAIRED}}},
      {"an MH backup alone", {{"f/12.bak", MESSAGE}, {"f/13", OTHER}}, "f", 0, "", {{"f/12", REPAIRED}, {"f/13", OTHER}}},
      {"alone, no neighbour: the stem", {{"f/x.bak", MESSAGE}}, "f", 0, "", {{"f/x", REPAIRED}}},
      {"a folder beside is no neighbour", {{"f/x.bak", MESSAGE}, {"f/y.msg", OTHER}, {"f/lost+found/z", OTHER}}, "f",
       0, "", {{"f/x.msg", REPAIRED}, {"f/y.msg", OTHER}, {"f/lost+found/z", OTHER}}},
      {"neighbours that differ: the stem", {{"f/x.bak", MESSAGE}, {"f/y.msg", OTHER}, {"f/z.eml", OTHER}}, "f", 0,
       "", {{"f/x", REPAIRED}, {"f/y.msg", OTHER}, {"f/z.eml", OTHER}}},
      {"a message named", {{"f/x.bak", MESSAGE}}, "f/x.msg", 0, "", {{"f/x.msg", REPAIRED}}},
      {"a backup named", {{"f/x.bak", MESSAGE}, {"f/y.msg", OTHER}}, "f/x.bak", 0, "",
       {{"f/x.msg", REPAIRED}, {"f/y.msg", OTHER}}},
      {"a Maildir backup alone: the stem",
       {{"M/cur/" + maildir + ".bak", MESSAGE}, {"M/cur/1735000001.M1P1.mx1.example.com:2,S", OTHER}}, "M", 0, "",
       {{"M/cur/" + maildir, REPAIRED}, {"M/cur/1735000001.M1P1.mx1.example.com:2,S", OTHER}}},
      {"a Maildir backup beside its message, renamed to new sizes",
       {{"M/cur/" + maildir + ".bak", MESSAGE}, {"M/cur/" + maildir + ".com,S=50:2,S", partial}}, "M", 0, "",
       {{"M/cur/" + maildir + ".com,S=50:2,S", REPAIRED}}},
      {"in a folder below", {{"f/g/h/x.bak", MESSAGE}, {"f/g/h/y.msg", OTHER}}, "f", 0, "",
       {{"f/g/h/x.msg", REPAIRED}, {"f/g/h/y.msg", OTHER}}},
      {"a name that only begins with the stem is not its file",
       {{"f/x.bak", MESSAGE}, {"f/xy.msg", OTHER}}, "f", 0, "", {{"f/x.msg", REPAIRED}, {"f/xy.msg", OTHER}}},
      {"no mail message", {{"f/notes.bak", "\xff\xd8 jpeg"}}, "f", 1, "@/f/notes.bak: Not a backup left by mimefix\n",
       {{"f/notes.bak", "\xff\xd8 jpeg"}}},
      {"empty without its message", {{"f/x.bak", ""}}, "f", 1, "@/f/x.bak: Not a backup left by mimefix\n",
       {{"f/x.bak", ""}}},
      {"the backup name of two files", {{"f/a.bak", MESSAGE}, {"f/a.msg", partial}, {"f/a.txt", OTHER}}, "f", 1,
       "@/f/a.bak: Backup of more than one file\n", {{"f/a.bak", MESSAGE}, {"f/a.msg", partial}, {"f/a.txt", OTHER}}},
      {"a message without a backup is left alone", {{"f/x.msg", MESSAGE}}, "f/x.msg", 0, "", {{"f/x.msg", MESSAGE}}},
      {"a missing argument", {}, "nothing", 1, "@/nothing: No such file or directory\n", {}},
  };
  for (const recover_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    for (const auto& [name, bytes] : c.before) {
      std::filesystem::create_directories(std::filesystem::path(dir.path(name)).parent_path());
      if (bytes.starts_with("link:")) {
        ASSERT_EQ(::link(dir.path(bytes.substr(5)).c_str(), dir.path(name).c_str()), 0);
      } else {
        write_file(dir.path(name), bytes);
      }
    }
    std::string argument = dir.path(c.argument);
    // Points into argument, which therefore has to outlive the call.
    char* args[] = {argument.data()};
    const captured run =
        capture_errors([&](std::FILE* errors) { return recover_message_files(1, args, real_file_system(), errors); });
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.errors, in_dir(c.errors, dir));
    files after;
    for (const auto& item : std::filesystem::recursive_directory_iterator(dir.dir)) {
      // Cuts off the directory and the slash after it, so /tmp/t/f/x.msg becomes the key f/x.msg,
      // as the table spells it.
      if (item.is_regular_file()) after[item.path().string().substr(dir.dir.size() + 1)] = read_file(item.path());
    }
    EXPECT_EQ(after, c.after);
  }
}

// A backup is never put back over a file that is there: one that comes
// under the name meanwhile stays, and so does the backup.
TEST(RecoverMessageFiles, NeverRenamesOverAFile) {
  temp_dir dir;
  write_file(dir.path("x.bak"), MESSAGE);
  // The neighbour settles the name x.msg for the backup; alone, x.bak would go to the stem x and
  // miss the file planted below.
  write_file(dir.path("y.msg"), OTHER);
  faulty_file_system fs;
  // The rule runs an action and injects no error, so the refusal has to come from the rename
  // itself.
  fs.before(fs_call::rename_noreplace, 1, [&] { write_file(dir.path("x.msg"), "another program's\n"); });
  std::string argument = dir.dir;
  char* args[] = {argument.data()};
  const captured run = capture_errors([&](std::FILE* errors) { return recover_message_files(1, args, fs, errors); });
  EXPECT_EQ(run.status, STATUS_NOT_MOVED);
  EXPECT_EQ(run.errors, in_dir("@/x.bak: File exists\n@/x.msg: File exists\n", dir));
  EXPECT_EQ(read_file(dir.path("x.msg")), "another program's\n");
  EXPECT_EQ(read_file(dir.path("x.bak")), MESSAGE);
}

}  // namespace
