// Helpers shared by the tests: temporary directories, files in memory,
// whole-file I/O, the fixture messages, a file system that fails on demand,
// running the built program, counting its calls to aim faults and signals
// at them, and the README's recovery.
#ifndef MIMEFIX_TESTS_TEST_UTIL_H_
#define MIMEFIX_TESTS_TEST_UTIL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "forwarding_file_system.h"

/// A fresh directory, removed with everything in it when the object goes.
struct temp_dir {
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  /// The path of `name` inside the directory.
  std::string path(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

/// The whole content of a file; fails the test if it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool exists(const std::string& path);
/// `text` with every "@" replaced by the directory's path: error lines of
/// expected outcomes name files in a directory made for the test.
std::string in_dir(const std::string& text, const temp_dir& dir);
/// The content of a fixture file in tests/data.
std::string fixture(const std::string& name);
/// The names in directory `dir`, sorted, without "." and "..".
std::vector<std::string> names_in(const std::string& dir);
/// The full path of the first program `name` from PATH or the system
/// directories (where mkfs and mount live), then from `more` (directories
/// separated by ":"), that can be run and passes `works`; "" when there is
/// none. A version manager's shim may come first and fail for another user.
std::string find_program(const std::string& name, const std::string& more = "",
                         const std::function<bool(const std::string&)>& works = {});
/// The directory the filter spools to: $TMPDIR, or /tmp.
std::string spool_dir();

/// What a call that reports its failures to a stream returned and wrote.
struct captured {
  int status;
  std::string errors;
};
/// Runs `call` with a stream whose text is kept.
captured capture_errors(const std::function<int(std::FILE*)>& call);

/// Some 32 MB of parts with bare line feeds: every part header is repaired
/// and every line end rewritten, so that a run lasts long enough to land in
/// at a random moment. `size` makes a smaller one of the same kind.
std::string big_message(std::size_t size = 32 * 1024 * 1024);
/// The shortest of `times` runs of `run`, in microseconds: a loaded machine
/// makes some runs slow, and the first one's cache is cold.
long shortest_run_us(const std::function<void()>& run, int times = 3);

/// The README's recovery after a killed run, exactly as written there.
std::string readme_recovery();
/// Runs the README's recovery on `dir`, with the built mimefix first on
/// PATH; returns its status, and its output in `output`.
int run_readme_recovery(const std::string& dir, std::string& output);

/// `text` with every CR LF as a bare line feed.
std::string as_lf(const std::string& text);
/// `text` with every line feed as CR LF.
std::string as_crlf(const std::string& text);
/// The seed of generated inputs: MIMEFIX_SEED where it is set, a random
/// one otherwise; says which, with `what` ("messages", "mboxes"), so that
/// a failed run can be replayed.
std::uint64_t generation_seed(const char* what);

/// A fixture message and the bytes its repair must give.
struct fixture_case {
  const char* name;
  std::string input;
  std::string expected;
  /// Holds only text a delivery agent passes on as it is: no zero byte, no
  /// lone CR, no final 0x1A.
  bool plain_text;
};

/// Every fixture message, each once, with its expected output.
const std::vector<fixture_case>& fixture_cases();

/// A file in memory, for tests that need bytes behind a descriptor and
/// no name: nothing to clean up, no directory to make.
struct memory_file {
  explicit memory_file(const std::string& bytes = "");
  ~memory_file();
  memory_file(const memory_file&) = delete;
  memory_file& operator=(const memory_file&) = delete;
  /// A new descriptor of the file, standing at its start, for a stream to
  /// own and close.
  int open() const;
  /// What the file holds now.
  std::string bytes() const;
  int fd = -1;
};

/// The real file system, shared by the doubles that pass calls on to it.
file_system& real_file_system();

/// The real file system, except for the calls it is told to fail.
/// `io_limit` makes every read and write move at most that many bytes.
/// Rules apply in the order they were given: an action given before a
/// failure of the same call runs ahead of it, one given after does not run.
struct faulty_file_system : forwarding_file_system {
  faulty_file_system() : forwarding_file_system(real_file_system()) {}

  std::size_t io_limit = SIZE_MAX;
  /// Every directory opens for lookups only, as one that may be searched
  /// but not read: its names are flushed with the whole file system.
  bool directories_lookup_only = false;
  /// What `flushes_as_one` answers, where set; the real file system's
  /// answer otherwise.
  std::optional<bool> flushes_whole;
  /// What `kernel_release` answers, where set: an old kernel to pretend.
  std::optional<std::string> kernel;

  /// Makes the `nth` call (from 1) of kind `call` fail with `error`, and
  /// with `later_too` every later one as well.
  void fail(fs_call call, int nth, int error, bool later_too = false) {
    rules_.push_back({call, nth, error, later_too, {}});
  }
  /// Runs `action` just before the `nth` call of kind `call` goes through
  /// (or fails, by a rule given later).
  void before(fs_call call, int nth, std::function<void()> action) {
    rules_.push_back({call, nth, 0, false, std::move(action)});
  }
  /// How many calls of kind `call` were made.
  int count(fs_call call) const { return calls_[static_cast<std::size_t>(call)]; }

  int before(fs_call call) override;
  int read(int fd, char* buffer, std::size_t size, std::size_t& got) override;
  int read_at(int fd, std::int64_t offset, char* buffer, std::size_t size, std::size_t& got) override;
  int write(int fd, const char* data, std::size_t size, std::size_t& written) override;
  int open_directory(const char* path, int& fd, bool& readable) override;
  int flushes_as_one(int fd, bool& whole) override;
  int kernel_release(char* release, std::size_t size) override;

 private:
  struct rule {
    fs_call call;
    int nth;
    int error;
    bool later_too;
    std::function<void()> action;
  };

  std::vector<rule> rules_;
  std::array<int, static_cast<std::size_t>(fs_call::count_)> calls_{};
};

/// What a run of a program left.
struct run_result {
  int status = -1;  ///< exit status, or 128 + signal
  long max_rss_kb = 0;  ///< peak resident memory, with `measure_memory`
  std::string out;
  std::string err;
};

/// How to run a program.
struct run_options {
  std::vector<std::string> env;  ///< extra NAME=VALUE entries
  std::string input;             ///< written to standard input through a pipe,
                                 ///< all before the program starts when it fits
  std::string input_file;        ///< or: standard input opened from this file
  bool terminal_input = false;   ///< or: standard input a terminal
  int uid = -1;                  ///< run as this user and group (needs root); the
                                 ///< program and any preloaded library run from
                                 ///< copies that user can reach
  bool broken_error_pipe = false;  ///< standard error a pipe nobody reads
  bool measure_memory = false;   ///< fill in `max_rss_kb`
};

/// A copy of the program at `path` that any user can run, in a directory any
/// user can reach (the clone may sit where only its owner can enter); it
/// lives as long as the test process.
std::string reachable_program(const std::string& path);

/// Whether this process runs as root.
bool is_root();

/// Starts `args` with nothing on standard input and output; returns its pid.
int start(const std::vector<std::string>& args, const run_options& options = {});

/// Runs `args` (the program first) and collects its status and output.
run_result run(const std::vector<std::string>& args, const run_options& options = {});

/// Runs a command line with /bin/sh: the tools users run (setfacl, getfacl,
/// ulimit, redirections) as they run them.
run_result shell(const std::string& command, const run_options& options = {});

/// The environment that preloads the fail_call library with `setting`.
std::vector<std::string> preload(const std::string& setting);

/// How many calls of each kind of the fail_call library (`read`, `write`,
/// `rename_over`, ...) an undisturbed run of mimefix on `args` makes, with
/// `env` added. Fails the test unless the run succeeds.
std::map<std::string, long> count_calls(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                        const std::string& input = "");

/// A call of a run: the `nth` of its kind.
struct call_point {
  std::string kind;
  long nth;
  /// "KIND:N", as MIMEFIX_FAIL takes it.
  std::string setting() const { return kind + ":" + std::to_string(nth); }
};
/// Calls spread over a run that made `counts`: the first and last of every
/// kind, and for reads and writes `inner` more evenly between.
std::vector<call_point> spread_calls(const std::map<std::string, long>& counts, int inner = 3);

/// Runs the built mimefix with `args`.
run_result run_mimefix(const std::vector<std::string>& args, const run_options& options = {});

#endif  // MIMEFIX_TESTS_TEST_UTIL_H_
