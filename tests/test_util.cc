/*
 * Gives the tests their tools: scratch directories, files in memory, a file system that fails on
 * demand, and ways to run a program and collect what it prints. In the last group run() does the
 * work: it sets up the descriptors, forks, lets child() exec the program, feeds it input, waits,
 * and reads the output back through slurp(). shell() and run_mimefix() build command lines for it.
 * count_calls() runs the program under a preloaded library to learn how often it makes each kind
 * of call, and spread_calls() picks numbered calls from those counts.
 */
#include "platform/posix_file_system.h"
#include "test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp writes the final name over the six X in place, so this has to be a mutable string, and
  // it holds the real path afterwards. An empty TMPDIR counts as unset.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/mimefix-test.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  dir = pattern;
}

temp_dir::~temp_dir() {
  // The overloads that take an error code do not throw; an exception out of a destructor would end
  // the whole test program.
  std::error_code ignored;
  // A test may have left directories without write permission behind.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(dir, ignored);
}

// A file that cannot be opened fails the test but still returns, with an empty string, so the
// caller's next comparison runs too.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream content;
  // For an empty file this inserts nothing and sets the fail bit of content, which does no harm:
  // str() still gives the empty string.
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as there.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Puts the directory in place of each @, so "@/x.bak: File exists" becomes "/tmp/t/x.bak: File
// exists" for a directory /tmp/t. The text can therefore hold no @ that is meant literally.
std::string in_dir(const std::string& text, const temp_dir& dir) {
  std::string result;
  for (char c : text) result += c == '@' ? dir.dir : std::string(1, c);
  return result;
}

std::string as_lf(const std::string& text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only when an LF follows directly: "a\r\r\nb" becomes "a\r\nb". At the last byte
    // compare() sees one character, so a CR that ends the text stays.
    if (text.compare(i, 2, "\r\n") != 0) result += text[i];
  }
  return result;
}

// A given seed is read as a decimal number; otherwise a random one is drawn. It is printed in both
// cases, so that a failing run can be repeated with the same generated data.
std::uint64_t generation_seed(const char* what) {
  const char* given = std::getenv("MIMEFIX_SEED");
  const std::uint64_t value = given != nullptr ? std::strtoull(given, nullptr, 10) : std::random_device{}();
  std::printf("%s from seed %llu (MIMEFIX_SEED=%llu replays them)\n", what, static_cast<unsigned long long>(value),
              static_cast<unsigned long long>(value));
  return value;
}

// Takes text with bare line feeds: a CR already before an LF is kept and gets a second one, "\r\n"
// becoming "\r\r\n".
std::string as_crlf(const std::string& text) {
  std::string result;
  for (const char c : text) result += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return result;
}

std::string fixture(const std::string& name) { return read_file(std::string(MIMEFIX_FIXTURES) + "/" + name); }

const std::vector<fixture_case>& fixture_cases() {
  // Read from disk once, on the first call, and shared by all later callers; a file that cannot be
  // read fails the test that happens to call first.
  static const std::vector<fixture_case> cases = {
      {"multipart message", fixture("multipart.msg"), fixture("multipart.out"), true},
      {"bare line feeds", fixture("bare_lf.msg"), fixture("bare_lf.out"), true},
      {"a bare line feed first, then CR LF", fixture("lf_then_crlf.msg"), fixture("lf_then_crlf.out"), true},
      {"CR LF first, then bare line feeds", fixture("crlf_then_lf.msg"), fixture("crlf_then_lf.out"), true},
      {"no line feed at all", fixture("no_line_feed.msg"), fixture("no_line_feed.out"), false},
      {"From lines in the body", fixture("from_lines.msg"), fixture("from_lines.out"), true},
      {"Content-Type lines as readers read them", fixture("content_types.msg"), fixture("content_types.out"), true},
      {"zero bytes", fixture("zero_bytes.msg"), fixture("zero_bytes.out"), false},
      {"lone CR, long line, final 0x1A", fixture("odd_ends.msg"), fixture("odd_ends.out"), false},
      {"the README's sample", read_file(std::string(MIMEFIX_EXAMPLES) + "/sample.msg"), fixture("sample.out"), true},
  };
  return cases;
}

memory_file::memory_file(const std::string& bytes) {
  fd = ::memfd_create("mimefix-test", MFD_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
    return;
  }
  // pwrite leaves the file offset at 0, and a short write counts as a failure like any other.
  if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    ADD_FAILURE() << "cannot fill a memory file: " << std::strerror(errno);
  }
}

memory_file::~memory_file() {
  if (fd >= 0) ::close(fd);
}

// Returns a descriptor the caller has to close. Since the offset is shared, opening a second one
// also rewinds the first: two of them cannot be read independently at the same time.
int memory_file::open() const {
  const int copy = ::dup(fd);
  // The copy shares its offset with every other: all start again here.
  if (copy < 0 || ::lseek(copy, 0, SEEK_SET) != 0) ADD_FAILURE() << "cannot open a memory file: " << std::strerror(errno);
  return copy;
}

// Reads by position, so the offset shared with the descriptors from open() stays where it is. A
// read error fails the test and returns what was read so far.
std::string memory_file::bytes() const {
  std::string content;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got < 0) ADD_FAILURE() << "cannot read a memory file: " << std::strerror(errno);
    if (got <= 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) names.push_back(entry.path().filename());
  EXPECT_FALSE(error) << dir << ": " << error.message();
  // The order in which a directory lists its entries is unspecified; sorted names can be compared
  // with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Tries the directories of PATH first, then the usual system ones, then those in more, and returns
// the first executable that also passes works, if a check is given. An empty result means that
// none was found.
std::string find_program(const std::string& name, const std::string& more,
                         const std::function<bool(const std::string&)>& works) {
  const char* path = std::getenv("PATH");
  const std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin:" + more;
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    // Skips empty elements, such as the one before the leading colon when PATH is unset; without
    // this they would yield "/name" in the root directory.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0 && (!works || works(candidate))) return candidate;
    start = end + 1;
  }
  return "";
}

std::string spool_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

captured capture_errors(const std::function<int(std::FILE*)>& call) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* errors = ::open_memstream(&text, &size);
  captured result;
  result.status = call(errors);
  // The stream sets text and size for good only when it is flushed or closed, so it is closed
  // before they are read. The buffer then belongs to this function and is freed below.
  std::fclose(errors);
  result.errors.assign(text, size);
  std::free(text);
  return result;
}

// Builds a multipart message of at least size bytes out of identical parts. Parts are added whole,
// about 14.6 kB each, so the result can exceed size by up to one part and the closing boundary.
std::string big_message(std::size_t size) {
  std::string part = "--k\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\n";
  for (int j = 0; j < 200; ++j) part += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAx\n";
  std::string message = "From: a\r\nContent-Type: multipart/mixed; boundary=k\r\n\r\n";
  message.reserve(size + part.size());
  while (message.size() < size) message += part;
  return message + "--k--\r\n";
}

// Takes the minimum since other load on the machine can only lengthen a run, not shorten it. The
// first run replaces the initial 0, which would otherwise win every comparison; with times at 0
// the result is 0.
long shortest_run_us(const std::function<void()>& run, int times) {
  long shortest = 0;
  for (int i = 0; i < times; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    run();
    const long took = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count());
    shortest = i == 0 ? took : std::min(shortest, took);
  }
  return shortest;
}

std::string readme_recovery() {
  const std::string readme = read_file(MIMEFIX_README);
  // The line feeds at both ends make the search match a whole line, not a mention within a
  // sentence; the return below cuts them off again.
  const std::string command = "\nmimefix --recover DIR\n";
  const std::size_t start = readme.find(command);
  if (start == std::string::npos) {
    ADD_FAILURE() << "no recovery command in the README";
    return "false";
  }
  return command.substr(1, command.size() - 2);
}

// Runs the README's own command with DIR replaced, and the tested binary's directory first in PATH
// so that its plain name finds that binary. Both paths go between single quotes and must contain
// none. Standard error is merged into output.
int run_readme_recovery(const std::string& dir, std::string& output) {
  std::string line = readme_recovery();
  line.replace(line.find("DIR"), 3, "'" + dir + "'");
  const std::string program_dir = std::filesystem::path(MIMEFIX_BINARY).parent_path();
  const run_result result = shell("PATH='" + program_dir + "':\"$PATH\" && " + line + " 2>&1");
  output = result.out;
  return result.status;
}

file_system& real_file_system() {
  static posix_file_system real;
  return real;
}

const char* call_name(fs_call call) {
  // Built from the same macro list as the calls themselves; a name is found by the enumerator's
  // value, so fs_call has to keep the order of that list.
  static const char* const NAMES[] = {
#define MIMEFIX_CALL_NAME(name, parameters, arguments) #name,
      FILE_SYSTEM_CALLS(MIMEFIX_CALL_NAME)
#undef MIMEFIX_CALL_NAME
  };
  return NAMES[static_cast<std::size_t>(call)];
}

// Counts the calls of each kind from 1 and applies the rules in order. With nth 3 a rule fires on
// the third call, and with later_too on the fourth and after as well. A matching action runs and
// the search goes on; a matching error ends it, so an action placed after that error does not run.
int faulty_file_system::before(fs_call call) {
  const int n = ++calls_[static_cast<std::size_t>(call)];
  for (const rule& r : rules_) {
    if (r.call != call || !(n == r.nth || (r.later_too && n > r.nth))) continue;
    if (r.action) {
      r.action();
    } else {
      return r.error;
    }
  }
  return 0;
}

int faulty_file_system::read(int fd, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  // Capping the size forces short reads: with io_limit 7 a request for 100 bytes brings at most 7,
  // so callers have to loop.
  return forwarding_file_system::read(fd, buffer, std::min(size, io_limit), got);
}

int faulty_file_system::read_at(int fd, std::int64_t offset, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  return forwarding_file_system::read_at(fd, offset, buffer, std::min(size, io_limit), got);
}

int faulty_file_system::open_directory(const char* path, int& fd, bool& readable) {
  const int error = forwarding_file_system::open_directory(path, fd, readable);
  if (error != 0 || !directories_lookup_only || !readable) return error;
  // As the real one opens such a directory: for lookups, which cannot flush.
  const int lookups = ::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ::close(fd);
  // Opened through "." of the first descriptor, so it is the same directory even if the path has
  // been renamed meanwhile.
  fd = lookups;
  readable = false;
  return lookups < 0 ? errno : 0;
}

int faulty_file_system::flushes_as_one(int fd, bool& whole) {
  const int error = forwarding_file_system::flushes_as_one(fd, whole);
  // The test's answer replaces the real one only when the call succeeded; when unset, the real
  // answer passes through.
  if (error == 0 && flushes_whole) whole = *flushes_whole;
  return error;
}

int faulty_file_system::kernel_release(char* release, std::size_t size) {
  const int error = forwarding_file_system::kernel_release(release, size);
  // A longer release string is cut to fit the caller's buffer, with its ending zero byte.
  if (error == 0 && kernel) std::snprintf(release, size, "%s", kernel->c_str());
  return error;
}

int faulty_file_system::write(int fd, const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  return forwarding_file_system::write(fd, data, std::min(size, io_limit), written);
}

// Copies a program to where any user can reach and run it, since another user may lack access to
// the directories above the original. mkdtemp makes its directory for the owner alone, hence the
// chmod to 0755. Copies are kept under the bare file name, so two programs of the same name
// replace each other.
std::string reachable_program(const std::string& path) {
  static std::string dir;
  if (dir.empty()) {
    char pattern[] = "/tmp/mimefix-run.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    dir = pattern;
    ::chmod(dir.c_str(), 0755);
    // Registered after dir was constructed, so it runs before dir is destroyed and can still use
    // it.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
  }
  const std::string copy = dir + "/" + std::filesystem::path(path).filename().string();
  std::error_code error;
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, error);
  EXPECT_FALSE(error) << "copy of " << path << ": " << error.message();
  ::chmod(copy.c_str(), 0755);
  return copy;
}

namespace {

// Runs in the forked process and never returns. It leaves with _exit, as exit would run the test's
// own exit handlers and flush its buffers a second time. SIGPIPE is reset because an ignored
// signal stays ignored across exec. Status 126 means that the user could not be changed, 127 that
// the program could not be started.
[[noreturn]] void child(std::vector<std::string> args, run_options options, int in_fd, int out_fd, int err_fd) {
  ::signal(SIGPIPE, SIG_DFL);  // the program must see a broken pipe as any user's shell gives it
  ::dup2(in_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  // Nothing of the test's own, so that a limit on descriptors is the program's.
  ::closefrom(3);
  if (options.uid >= 0) {
    // Groups go first: once setuid has given up root, the process may no longer change them. The
    // uid serves as the group number too.
    if (::setgroups(0, nullptr) != 0 || ::setgid(options.uid) != 0 || ::setuid(options.uid) != 0) ::_exit(126);
  }
  // putenv keeps the pointer instead of copying, so the strings must live until exec; options,
  // held by value here, sees to that.
  for (const std::string& entry : options.env) ::putenv(const_cast<char*>(entry.c_str()));
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Rewinds first, as the program's writes moved the offset it shares with this descriptor. It
// closes fd, which is why callers pass a dup of a file they still have to close themselves.
std::string slurp(int fd) {
  std::string content;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return content;
}

}  // namespace

bool is_root() { return ::geteuid() == 0; }

run_result run(const std::vector<std::string>& given_args, const run_options& given_options) {
  ::signal(SIGPIPE, SIG_IGN);  // a program that stops reading early must not kill the test
  std::vector<std::string> args = given_args;
  run_options options = given_options;
  if (options.uid >= 0) {
    args[0] = reachable_program(args[0]);
    for (std::string& entry : options.env) {
      // The text after the 11 characters of "LD_PRELOAD=" is taken as one path, so an entry can
      // name a single library only.
      if (entry.rfind("LD_PRELOAD=", 0) == 0) entry = "LD_PRELOAD=" + reachable_program(entry.substr(11));
    }
  }
  // Output goes to files rather than pipes: however much the program prints, it cannot block while
  // this process is still feeding it input.
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  int in_fd = -1;
  int feed = -1;
  if (options.terminal_input) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    in_fd = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    feed = master;  // kept open so that the terminal stays alive
  } else if (!options.input_file.empty()) {
    in_fd = ::open(options.input_file.c_str(), O_RDONLY);
  } else {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    in_fd = pipe_fds[0];
    feed = pipe_fds[1];
    // Input that fits in the pipe is all there before the program reads, so
    // that its reads of a pipe are the same in every run.
    if (options.input.size() <= static_cast<std::size_t>(::fcntl(feed, F_GETPIPE_SZ))) {
      // Written before the fork, when nobody reads yet; larger input would block here for ever, so
      // it waits for the loop after the fork.
      EXPECT_EQ(::write(feed, options.input.data(), options.input.size()), static_cast<ssize_t>(options.input.size()));
      ::close(feed);
      feed = -1;
    }
  }
  EXPECT_GE(in_fd, 0);

  int err_fd = ::fileno(err);
  if (options.broken_error_pipe) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    // The read end is already closed, so the program's writes to standard error meet a broken pipe
    // from the start.
    err_fd = pipe_fds[1];
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // While the child held the write end of its own input, it would never see the end of that
    // input.
    if (feed >= 0) ::close(feed);
    child(args, options, in_fd, ::fileno(out), err_fd);
  }
  if (options.broken_error_pipe) ::close(err_fd);
  ::close(in_fd);
  // With in_fd closed here the child's side is the only reader left, so a write fails instead of
  // blocking once the program is gone.
  if (feed >= 0 && !options.terminal_input) {
    std::size_t done = 0;
    while (done < options.input.size()) {
      const ssize_t n = ::write(feed, options.input.data() + done, options.input.size() - done);
      if (n <= 0) break;  // the program stopped reading
      done += static_cast<std::size_t>(n);
    }
    ::close(feed);
    feed = -1;
  }
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  if (feed >= 0) ::close(feed);

  run_result result;
  // A death by signal is reported as a shell does it: signal 9 gives 137.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  result.out = slurp(::dup(::fileno(out)));
  result.err = slurp(::dup(::fileno(err)));
  std::fclose(out);
  std::fclose(err);
  return result;
}

// Starts a program without waiting and returns its process id, which the caller has to wait for.
// All three standard streams are /dev/null, and the input settings in options have no effect.
int start(const std::vector<std::string>& args, const run_options& options) {
  const int null = ::open("/dev/null", O_RDWR);
  const pid_t pid = ::fork();
  if (pid == 0) child(args, options, null, null, null);
  ::close(null);
  return pid;
}

run_result shell(const std::string& command, const run_options& options) {
  return run({"/bin/sh", "-c", command}, options);
}

run_result run_mimefix(const std::vector<std::string>& args, const run_options& options) {
  if (!options.measure_memory) {
    std::vector<std::string> full{MIMEFIX_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    return run(full, options);
  }
  temp_dir dir;
  std::vector<std::string> full{MIMEFIX_MEASURE, dir.path("figures"), MIMEFIX_BINARY};
  full.insert(full.end(), args.begin(), args.end());
  run_result result = run(full, options);
  std::istringstream figures(read_file(dir.path("figures")));
  double wall = 0, user = 0, system = 0;
  // The wrapper leaves four numbers in its file and memory comes last, so the three times are read
  // just to get past them. This has to happen before dir is removed.
  figures >> wall >> user >> system >> result.max_rss_kb;
  return result;
}

// Returns entries for run_options::env. The first has the form that run() rewrites when the
// program is to run as another user.
std::vector<std::string> preload(const std::string& setting) {
  // In a sanitizer build the sanitizer's runtime is not first in line;
  // it works all the same behind a library that only passes calls on.
  return {std::string("LD_PRELOAD=") + MIMEFIX_FAIL_CALL, "ASAN_OPTIONS=verify_asan_link_order=0", setting};
}

std::map<std::string, long> count_calls(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                        const std::string& input) {
  temp_dir dir;
  run_options options;
  options.env = preload("MIMEFIX_COUNT_LOG=" + dir.path("counts"));
  // Added after the preload entries; child() sets them in order, so an entry here wins over an
  // earlier one of the same name.
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.input = input;
  const run_result result = run_mimefix(args, options);
  EXPECT_EQ(result.status, 0) << "the run to count calls failed: " << result.err;
  std::map<std::string, long> counts;
  std::istringstream lines(exists(dir.path("counts")) ? read_file(dir.path("counts")) : "");
  std::string kind;
  long n = 0;
  while (lines >> kind >> n) {
    // Leaves out kinds that were never called, so each count handed on is at least 1.
    if (n > 0) counts[kind] = n;
  }
  EXPECT_FALSE(counts.empty()) << "no calls were counted";
  return counts;
}

// Picks the first and last call of each kind and, for reads and writes, inner more in between at
// even distances. With a count of 10 and inner 2 these are 1 + 9 * 1 / 3 = 4 and 1 + 9 * 2 / 3 =
// 7, giving 1, 4, 7 and 10.
std::vector<call_point> spread_calls(const std::map<std::string, long>& counts, int inner) {
  std::vector<call_point> points;
  for (const auto& [kind, count] : counts) {
    std::vector<long> ns{1, count};
    if (kind == "read" || kind == "write") {
      for (int i = 1; i <= inner; ++i) ns.push_back(1 + (count - 1) * i / (inner + 1));
    }
    std::sort(ns.begin(), ns.end());
    // Small counts give the same number several times, a count of 1 nothing but ones; unique drops
    // only adjacent duplicates, hence the sort before it.
    ns.erase(std::unique(ns.begin(), ns.end()), ns.end());
    for (const long n : ns) points.push_back({kind, n});
  }
  return points;
}
