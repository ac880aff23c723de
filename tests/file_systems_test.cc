// The built program on each kind of file system mail is kept on, made and
// mounted for the test: ext2, xfs and btrfs on loop images, tmpfs, overlayfs
// with the messages in its lower layer, and FAT through FUSE. Needs root; a
// kind that cannot be made or mounted here is skipped with the reason.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

enum class way { LOOP_IMAGE, TMPFS, OVERLAY, FUSE_FAT };

struct kind_case {
  const char* name;
  way how;
  const char* mkfs;  // the tool that makes the image, with its options
  std::vector<std::string> mkfs_options;
  off_t image_size;
  // What a write to the full disk fails with: fusefat answers it with EPERM.
  const char* full_disk_error;
  const char* mount_options = nullptr;  // of a loop image, besides "loop"
};

void PrintTo(const kind_case& kind, std::ostream* out) { *out << kind.name; }

constexpr off_t MIB = 1024 * 1024;

const kind_case KINDS[] = {
    {"ext2", way::LOOP_IMAGE, "mkfs.ext2", {"-q", "-F"}, 16 * MIB, "No space left on device"},
    // 300 MiB is the least mkfs.xfs makes; the image is sparse.
    {"xfs", way::LOOP_IMAGE, "mkfs.xfs", {"-q", "-f"}, 300 * MIB, "No space left on device"},
    {"btrfs", way::LOOP_IMAGE, "mkfs.btrfs", {"-q", "-f"}, 128 * MIB, "No space left on device"},
    {"tmpfs", way::TMPFS, nullptr, {}, 8 * MIB, "No space left on device"},
    {"overlayfs", way::OVERLAY, nullptr, {}, 8 * MIB, "No space left on device"},
    {"fat", way::FUSE_FAT, "mkfs.vfat", {}, 8 * MIB, "Operation not permitted"},
};

// The first line a failed command printed, for a skip reason.
std::string first_line(const run_result& result) {
  const std::string& text = result.err.empty() ? result.out : result.err;
  return text.substr(0, text.find('\n'));
}

using file_list = std::vector<std::pair<std::string, std::string>>;

// A file system of one kind, made and mounted for the test's life, with
// `files` (name and content) in it; on overlayfs they are in the lower layer.
// When it cannot be made or mounted here, `skip` says why.
class mounted_kind {
 public:
  mounted_kind(const kind_case& kind, const file_list& files) : mount_point_(dir_.path("mnt")) {
    ::mkdir(mount_point_.c_str(), 0700);
    switch (kind.how) {
      case way::LOOP_IMAGE: mount_image(kind); break;
      case way::TMPFS: mount_tmpfs(mount_point_, kind.image_size); break;
      case way::OVERLAY: mount_overlay(kind, files); break;
      case way::FUSE_FAT: mount_fat(kind); break;
    }
    if (!skip.empty() || kind.how == way::OVERLAY) return;
    for (const auto& [name, content] : files) write_file(path(name), content);
  }

  ~mounted_kind() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      if (::umount2(it->c_str(), 0) != 0) ::umount2(it->c_str(), MNT_DETACH);
    }
    // The FUSE daemon ends with its mount.
    if (daemon_ > 0) ::waitpid(daemon_, nullptr, 0);
  }

  mounted_kind(const mounted_kind&) = delete;
  mounted_kind& operator=(const mounted_kind&) = delete;

  /// Remounts the file system read-only; says why where it cannot be.
  std::string make_read_only() const {
    if (::mount(nullptr, mount_point_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) return "";
    return std::string("cannot remount read-only here: ") + std::strerror(errno);
  }

  /// The path of `name` on the mounted file system.
  std::string path(const std::string& name) const { return mount_point_ + "/" + name; }
  std::string mount_point() const { return mount_point_; }

  std::string skip;

 private:
  // The full path of `tool`; "" when it is missing, with `skip` set.
  std::string tool_or_skip(const char* tool) {
    std::string program = find_program(tool);
    if (program.empty()) skip = std::string(tool) + " is not installed";
    return program;
  }

  // Runs `tool` with `args`; on failure sets `skip` and returns false.
  bool command(const char* tool, std::vector<std::string> args) {
    const std::string program = tool_or_skip(tool);
    if (program.empty()) return false;
    args.insert(args.begin(), program);
    const run_result result = run(args);
    if (result.status != 0) {
      skip = std::string(tool) + " failed: " + first_line(result);
      return false;
    }
    return true;
  }

  bool make_image(const kind_case& kind) {
    const std::string image = dir_.path("image");
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::ftruncate(fd, kind.image_size) != 0) {
      ADD_FAILURE() << image << ": " << std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::close(fd);
    std::vector<std::string> args = kind.mkfs_options;
    args.push_back(image);
    return command(kind.mkfs, args);
  }

  bool mount(const std::string& source, const std::string& target, const char* type, const std::string& options) {
    if (::mount(source.c_str(), target.c_str(), type, 0, options.c_str()) != 0) {
      skip = std::string("cannot mount ") + type + " here: " + std::strerror(errno);
      return false;
    }
    mounts_.push_back(target);
    return true;
  }

  // mount's own loop device is freed with the mount, also when the test is
  // killed and its mount table goes.
  void mount_image(const kind_case& kind) {
    if (!make_image(kind)) return;
    const std::string options = kind.mount_options == nullptr ? "loop" : std::string("loop,") + kind.mount_options;
    if (command("mount", {"-o", options, "-t", kind.name, dir_.path("image"), mount_point_})) {
      mounts_.push_back(mount_point_);
    }
  }

  bool mount_tmpfs(const std::string& where, off_t size) {
    return mount("tmpfs", where, "tmpfs", "size=" + std::to_string(size));
  }

  // The upper layer is a small tmpfs of its own, so that the disk can fill.
  void mount_overlay(const kind_case& kind, const file_list& files) {
    const std::string lower = dir_.path("lower");
    const std::string upper_fs = dir_.path("upper_fs");
    ::mkdir(lower.c_str(), 0700);
    ::mkdir(upper_fs.c_str(), 0700);
    for (const auto& [name, content] : files) write_file(lower + "/" + name, content);
    if (!mount_tmpfs(upper_fs, kind.image_size)) return;
    ::mkdir((upper_fs + "/upper").c_str(), 0700);
    ::mkdir((upper_fs + "/work").c_str(), 0700);
    mount("overlay", mount_point_, "overlay",
          "lowerdir=" + lower + ",upperdir=" + upper_fs + "/upper,workdir=" + upper_fs + "/work");
  }

  void mount_fat(const kind_case& kind) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      skip = std::string("no FUSE here: /dev/fuse: ") + std::strerror(errno);
      return;
    }
    const std::string program = tool_or_skip("fusefat");
    if (program.empty()) return;
    if (!make_image(kind)) return;
    struct stat parent {};
    ::stat(dir_.dir.c_str(), &parent);
    // fusefat mounts read-only unless told rw+. It runs in the foreground
    // as our child and is killed with us, so that a killed test leaves no
    // daemon behind either.
    const std::string image = dir_.path("image");
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execl(program.c_str(), program.c_str(), "-f", "-o", "rw+", image.c_str(), mount_point_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int wait = 0; wait < 500; ++wait) {
      struct stat now {};
      if (::stat(mount_point_.c_str(), &now) == 0 && now.st_dev != parent.st_dev) {
        mounts_.push_back(mount_point_);
        return;
      }
      int status = 0;
      if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
        daemon_ = -1;
        skip = "fusefat failed to mount, status " + std::to_string(WEXITSTATUS(status));
        return;
      }
      ::usleep(10000);
    }
    skip = "fusefat did not mount within 5 s";
    ::kill(daemon_, SIGKILL);
  }

  temp_dir dir_;
  std::string mount_point_;
  std::vector<std::string> mounts_;
  pid_t daemon_ = -1;
};

// Gives this process a mount table of its own, so that a test killed before
// it unmounts (a ctest timeout, say) leaves no mount behind on the machine:
// the table goes with its last process. Where that is refused, the mounts
// are made in the machine's table, and only the destructors unmount them.
void mount_privately() {
  if (::unshare(CLONE_NEWNS) == 0) ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

class FileSystems : public ::testing::TestWithParam<kind_case> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make and mount file systems";
    mount_privately();
  }
};

TEST_P(FileSystems, RepairsFixturesByteForByteAndLeavesNoBackup) {
  // Short names, which every file system takes.
  const auto name_of = [](std::size_t i) { return "f" + std::to_string(i) + ".msg"; };
  file_list files;
  for (std::size_t i = 0; i < fixture_cases().size(); ++i) files.emplace_back(name_of(i), fixture_cases()[i].input);
  mounted_kind disk(GetParam(), files);
  if (!disk.skip.empty()) GTEST_SKIP() << disk.skip;
  const std::vector<std::string> before = names_in(disk.mount_point());
  for (std::size_t i = 0; i < fixture_cases().size(); ++i) {
    const fixture_case& c = fixture_cases()[i];
    SCOPED_TRACE(c.name);
    const run_result result = run_mimefix({disk.path(name_of(i))});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(disk.path(name_of(i))), c.expected);
  }
  EXPECT_EQ(names_in(disk.mount_point()), before) << "no backup or placeholder is left";
}

TEST_P(FileSystems, TakenBackupNameTouchesNothing) {
  const std::string message = fixture("multipart.msg");
  mounted_kind disk(GetParam(), {{"x.msg", message}, {"x.bak", "old backup"}});
  if (!disk.skip.empty()) GTEST_SKIP() << disk.skip;
  const std::vector<std::string> before = names_in(disk.mount_point());
  const run_result result = run_mimefix({disk.path("x.msg")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, disk.path("x.bak") + ": File exists\n" + disk.path("x.msg") + ": File exists\n");
  EXPECT_EQ(read_file(disk.path("x.msg")), message);
  EXPECT_EQ(read_file(disk.path("x.bak")), "old backup");
  EXPECT_EQ(names_in(disk.mount_point()), before);
}

// A read-only file system refuses the move to the backup: status 1, as
// for any file that cannot be moved aside, and nothing is touched.
TEST_P(FileSystems, ReadOnlyTouchesNothing) {
  const std::string message = fixture("multipart.msg");
  mounted_kind disk(GetParam(), {{"x.msg", message}});
  if (!disk.skip.empty()) GTEST_SKIP() << disk.skip;
  const std::vector<std::string> before = names_in(disk.mount_point());
  if (const std::string why = disk.make_read_only(); !why.empty()) GTEST_SKIP() << why;
  const run_result result = run_mimefix({disk.path("x.msg")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, disk.path("x.bak") + ": Read-only file system\n" + disk.path("x.msg") +
                            ": Read-only file system\n");
  EXPECT_EQ(read_file(disk.path("x.msg")), message);
  EXPECT_EQ(names_in(disk.mount_point()), before);
}

// Fills the file system of `path` until not even a small piece fits, then
// frees `give_back` bytes of it. Returns the error of the last refusal.
int fill_leaving(const std::string& path, off_t give_back) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
  if (fd < 0) return 0;
  static const std::string zeros(MIB, '\0');
  // Allocating writes nothing, which spares the disk under the image;
  // where it is not supported, zeros are written.
  bool allocate = true;
  off_t size = 0;
  int error = 0;
  // ext2 refuses a whole large write while smaller ones still fit.
  for (off_t piece = 64 * MIB; piece >= 512;) {
    ssize_t added = piece;
    if (allocate && ::fallocate(fd, 0, size, piece) != 0) {
      if (errno == EOPNOTSUPP) {
        allocate = false;
        continue;
      }
      added = -1;
    } else if (!allocate) {
      added = ::write(fd, zeros.data(), std::min<std::size_t>(piece, zeros.size()));
    }
    if (added < 0) {
      error = errno;
      piece /= 2;
    } else {
      size += added;
    }
  }
  ::fsync(fd);
  EXPECT_EQ(::ftruncate(fd, std::max<off_t>(size - give_back, 0)), 0) << std::strerror(errno);
  // btrfs counts the freed blocks only once the truncation is committed.
  ::fsync(fd);
  ::syncfs(fd);
  ::close(fd);
  return error;
}

TEST_P(FileSystems, FullDiskPutsTheOriginalBack) {
  std::string message = "Subject: big\n\n";
  while (message.size() < MIB) message += std::string(76, 'Q') + "\n";
  mounted_kind disk(GetParam(), {{"big.msg", message}});
  if (!disk.skip.empty()) GTEST_SKIP() << disk.skip;
  // Room for half the repaired message; on overlayfs the rename to the
  // backup copies the message up from the lower layer first.
  const off_t copy_up = GetParam().how == way::OVERLAY ? static_cast<off_t>(message.size()) : 0;
  const int fill_error = fill_leaving(disk.path("filler"), MIB / 2 + copy_up);
  ASSERT_STREQ(std::strerror(fill_error), GetParam().full_disk_error);
  const run_result result = run_mimefix({disk.path("big.msg")});
  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(result.err, disk.path("big.msg") + ": " + GetParam().full_disk_error + "\n");
  EXPECT_TRUE(read_file(disk.path("big.msg")) == message) << "the original is back";
  EXPECT_FALSE(exists(disk.path("big.bak")));
}

// A run over many files on a nearly full disk repairs at least what one
// run per file repairs: a batch that fills the disk with its backups is
// confirmed, which frees them, and the file that found the disk full is
// repaired again.
TEST_P(FileSystems, ANearlyFullDiskRepairsAsManyFilesInOneRunAsInOneRunEach) {
  std::string message = "Subject: room\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\n";
  while (message.size() < 200 * 1024) message += std::string(76, 'R') + "\r\n";
  file_list files;
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) {
    names.push_back(std::to_string(100 + i) + ".msg");
    files.emplace_back(names.back(), message);
  }
  mounted_kind disk(GetParam(), files);
  if (!disk.skip.empty()) GTEST_SKIP() << disk.skip;
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back(disk.path(name));
  // Room for a few repairs, far from all (btrfs needs some of it for its
  // own); on overlayfs each rename to a backup first copies the message up
  // from the lower layer.
  const off_t copy_up = GetParam().how == way::OVERLAY ? static_cast<off_t>(names.size() * message.size()) : 0;
  fill_leaving(disk.path("filler"), static_cast<off_t>(message.size()) * 4 + copy_up);
  const auto repaired = [&] {
    int count = 0;
    for (const std::string& path : paths) count += exists(path) && read_file(path) != message;
    return count;
  };
  const auto put_originals_back = [&] {
    for (const std::string& path : paths) {
      std::remove(path.c_str());
      write_file(path, message);
    }
  };
  for (const std::string& path : paths) run_mimefix({path});
  const int one_run_each = repaired();
  put_originals_back();
  const run_result result = run_mimefix(paths);
  const int one_run = repaired();
  std::printf("%s: one run each repaired %d of %zu files, one run over all %d\n", GetParam().name, one_run_each,
              paths.size(), one_run);
  EXPECT_GE(one_run, one_run_each);
  EXPECT_EQ(one_run, static_cast<int>(paths.size())) << result.err;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  std::vector<std::string> expected = names;
  expected.push_back("filler");
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> left = names_in(disk.mount_point());
  left.erase(std::remove(left.begin(), left.end(), "lost+found"), left.end());
  EXPECT_EQ(left, expected) << "a backup is left";
}

// A kill just before calls spread over a run, whichever way of moving to
// the backup the file system allows: on FAT through FUSE, which has neither
// a no-replace rename nor links, an empty claim on the backup name and the
// message renamed over it. After each, the README's recovery as written
// leaves the whole original or the whole repair, and nothing else.
TEST_P(FileSystems, AfterAKillAtEachStepTheRecoveryFindsTheMessage) {
  const std::string original = big_message(512 * 1024);
  // A folder of messages: the neighbour gives the recovery the ending of a
  // message that is gone.
  mounted_kind disk(GetParam(), {{"x.msg", original}, {"y.msg", fixture("multipart.out")}});
  if (!disk.skip.empty()) GTEST_SKIP() << disk.skip;
  const std::string msg = disk.path("x.msg");
  const std::vector<std::string> before = names_in(disk.mount_point());
  const std::map<std::string, long> counts = count_calls({msg});
  const std::string repaired = read_file(msg);
  ASSERT_NE(repaired, original);
  if (GetParam().how == way::FUSE_FAT) {
    ASSERT_EQ(counts.count("rename_over"), 1u) << "the message is not renamed over a claim";
    ASSERT_EQ(counts.count("link"), 1u) << "no link was tried first";
  }
  std::vector<call_point> points = spread_calls(counts);
  int backups = 0;
  for (const call_point& point : points) {
    SCOPED_TRACE("kill before " + point.setting());
    // fusefat cannot write a file it has just emptied: each round's is new.
    ::unlink(msg.c_str());
    write_file(msg, original);
    run_options options;
    options.env = preload("MIMEFIX_FAIL=" + point.setting() + ":SIGKILL");
    EXPECT_EQ(run_mimefix({msg}, options).status, 128 + SIGKILL);
    const bool claimed = point.kind == "rename_over";
    if (claimed) {
      EXPECT_TRUE(exists(disk.path("x.bak")) && read_file(disk.path("x.bak")).empty()) << "no empty claim was left";
      EXPECT_TRUE(read_file(msg) == original) << "the message is not whole beside its claim";
    }
    backups += exists(disk.path("x.bak"));
    std::string output;
    EXPECT_EQ(run_readme_recovery(disk.mount_point(), output), 0) << output;
    EXPECT_EQ(names_in(disk.mount_point()), before) << "the recovery left other names";
    const std::string after = read_file(msg);
    EXPECT_TRUE(after == original || after == repaired) << "neither the whole original nor the whole repair";
    if (claimed) {
      EXPECT_TRUE(after == repaired) << "the recovery did not repair the message it found beside its claim";
    }
  }
  EXPECT_GT(backups * 2, static_cast<int>(points.size())) << "too few kills landed while the backup existed";
}

// The filter's spool in $TMPDIR there. On FAT through FUSE a file whose name
// is removed cannot be read back (the FUSE library renames it instead, and
// fusefat garbles the new name): that is a failure, never a wrong repair.
TEST_P(FileSystems, FilterSpoolsItsInputThereOrFailsLoudly) {
  mounted_kind disk(GetParam(), {});
  if (!disk.skip.empty()) GTEST_SKIP() << disk.skip;
  const std::vector<std::string> before = names_in(disk.mount_point());
  run_options options;
  options.input = fixture("multipart.msg");
  options.env = {"TMPDIR=" + disk.mount_point()};
  const run_result result = run_mimefix({}, options);
  if (GetParam().how == way::FUSE_FAT) {
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.err, disk.mount_point() + ": No such file or directory\n");
    EXPECT_EQ(result.out, "");
    return;
  }
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, fixture("multipart.out"));
  EXPECT_EQ(names_in(disk.mount_point()), before) << "a temporary file is left";
}

// A compressing btrfs reserves a file's uncompressed length, and so refuses
// the reservation of the new file's space on a disk the repair, written
// compressed, fits on: the reservation is a hint, and the repair goes on
// without it.
TEST(CompressingBtrfs, ARefusedReservationIsNoFailure) {
  const kind_case kind{"btrfs", way::LOOP_IMAGE,          "mkfs.btrfs",       {"-q", "-f"},
                       128 * MIB, "No space left on device", "compress-force=zstd"};
  std::string message = "Subject: big\nContent-Type: text/plain; charset=windows-1252\n\n";
  while (message.size() < 16 * MIB) message += std::string(76, 'Q') + "\n";
  temp_dir elsewhere;
  write_file(elsewhere.path("big.msg"), message);
  ASSERT_EQ(run_mimefix({elsewhere.path("big.msg")}).status, 0);
  const std::string repaired = read_file(elsewhere.path("big.msg"));
  mounted_kind disk(kind, {{"big.msg", message}});
  if (!disk.skip.empty()) GTEST_SKIP() << disk.skip;
  fill_leaving(disk.path("filler"), 2 * MIB);
  const int probe = ::open(disk.path("probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(probe, 0) << std::strerror(errno);
  const int reserved = ::fallocate(probe, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(message.size()));
  const int refusal = errno;
  ::close(probe);
  ::unlink(disk.path("probe").c_str());
  ASSERT_NE(reserved, 0) << "the reservation of the message's length was not refused";
  ASSERT_EQ(refusal, ENOSPC);
  const run_result result = run_mimefix({disk.path("big.msg")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(read_file(disk.path("big.msg")) == repaired);
  EXPECT_FALSE(exists(disk.path("big.bak")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileSystems, ::testing::ValuesIn(KINDS),
                         [](const ::testing::TestParamInfo<kind_case>& info) { return std::string(info.param.name); });

}  // namespace
