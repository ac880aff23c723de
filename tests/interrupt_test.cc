// The built program interrupted: every signal whose default action ends a
// process, but the program's own faults, raised by the fault library just
// before calls spread over a rewrite in place, a run over many files and a
// filter run, and sent once at a random moment of each; a soft CPU limit
// running out; and the same signals ignored by the caller, as nohup ignores
// SIGHUP.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

extern char** environ;

namespace {

// Every signal whose default action ends the process, but SIGPIPE and
// SIGXFSZ (failed writes) and those that mean a fault of the program itself.
std::vector<int> ending_signals() {
  return {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGUSR1,  SIGUSR2,  SIGALRM,
          SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
}

// "XCPU", "RTMIN", "RTMIN_1" and the like, for test names.
std::string signal_name(int signal) {
  if (signal == SIGRTMAX) return "RTMAX";
  if (signal >= SIGRTMIN) return "RTMIN" + (signal == SIGRTMIN ? "" : "_" + std::to_string(signal - SIGRTMIN));
  return ::sigabbrev_np(signal);
}

// The setting that raises `signal` in the fail_call library.
std::string signal_setting(int signal) {
  if (signal == SIGRTMAX) return "SIGRTMAX";
  if (signal >= SIGRTMIN) return std::string("SIGRTMIN+").append(std::to_string(signal - SIGRTMIN));
  return std::string("SIG") + ::sigabbrev_np(signal);
}

// How to start the program.
struct launch {
  std::vector<std::string> args;  ///< after the program
  std::vector<std::string> env;   ///< NAME=VALUE entries that replace or add to ours
  int input = -1;                 ///< standard input; /dev/null when -1
  std::string output;             ///< standard output goes to this file; /dev/null when empty
  std::string errors;             ///< standard error goes to this file
  int errors_fd = -1;             ///< or to this descriptor, when set
  std::string cwd;                ///< where a core file would land
  int ignored = 0;                ///< a signal the caller ignores, or 0
  long cpu_left_us = -1;          ///< under a soft CPU limit, what is left of it
                                  ///< when the program starts; -1: no limit
};

// Starts the built mimefix as `how` says, with every ending signal (but
// `ignored`) and SIGPIPE at their default action, none blocked, and no core
// file. Returns its pid.
pid_t spawn(const launch& how) {
  std::vector<std::string> args{MIMEFIX_BINARY};
  args.insert(args.end(), how.args.begin(), how.args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = how.env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string name(*entry, std::strcspn(*entry, "="));
    const bool replaced = std::any_of(how.env.begin(), how.env.end(),
                                      [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (!replaced) env.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<int> signals = ending_signals();
  signals.push_back(SIGPIPE);

  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only calls that are safe after fork from here on.
  const struct rlimit no_core {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (const int signal : signals) {
    action.sa_handler = signal == how.ignored ? SIG_IGN : SIG_DFL;
    ::sigaction(signal, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int in = how.input >= 0 ? how.input : ::open("/dev/null", O_RDONLY);
  const int out = ::open(how.output.empty() ? "/dev/null" : how.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = how.errors_fd >= 0 ? how.errors_fd : ::open(how.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0 || ::chdir(how.cwd.c_str()) != 0) ::_exit(126);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (how.cpu_left_us >= 0) {
    // The limit counts the CPU time a process used before its exec: this
    // one spends all of a second but what is to be left.
    struct rlimit cpu {};
    ::getrlimit(RLIMIT_CPU, &cpu);
    cpu.rlim_cur = 1;
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) ::_exit(126);
    const long spend_ns = 1000000000L - how.cpu_left_us * 1000L;
    for (struct timespec used {}; ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) == 0 &&
                                  used.tv_sec * 1000000000L + used.tv_nsec < spend_ns;) {
    }
  }
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// Waits for `pid` to end: its exit status, or minus the signal that ended it.
// `cpu_us`, when given, is what CPU time it used.
int wait_for_end(pid_t pid, long* cpu_us = nullptr) {
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) {
    ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    return 1000;
  }
  if (cpu_us != nullptr) {
    *cpu_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
              usage.ru_stime.tv_usec;
  }
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

// Whether `pid` is still running; it is not reaped.
bool running(pid_t pid) {
  siginfo_t info {};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// A moment of a run that takes `span` microseconds: each round draws from
// its own slice of 1.2 times the span, so that every part of a run is hit,
// and some moments fall after it.
long moment(std::mt19937& random, int round, int rounds, long span) {
  const long whole = span * 6 / 5;
  return std::uniform_int_distribution<long>(whole * round / rounds, whole * (round + 1) / rounds)(random);
}

// A fresh seed, or the one MIMEFIX_TEST_SEED gives, which replays the
// moments of a run that printed it.
unsigned announced_seed() {
  const char* given = std::getenv("MIMEFIX_TEST_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("seed %u (MIMEFIX_TEST_SEED=%u replays it)\n", seed, seed);
  return seed;
}

// A message directory and a scratch directory to run in, the message and
// its repair. The signals aimed at a call need no time to land in: a
// message of 2 MB still has reads and writes in the middle of its run.
struct rewrite {
  explicit rewrite(std::size_t size = 2 * 1024 * 1024) : original(big_message(size)) {
    ::mkdir(mail.c_str(), 0700);
    ::mkdir(dir.path("cwd").c_str(), 0700);
    how.args = {msg};
    how.errors = dir.path("err");
    how.cwd = dir.path("cwd");
    write_file(msg, original);
    EXPECT_EQ(wait_for_end(spawn(how)), 0);
    repaired = read_file(msg);
    EXPECT_NE(repaired.size(), original.size()) << "the message needs no repair";
  }

  // What an interrupted run must leave: no error line, no backup or partial
  // file, and the original back whole when the process ended by the signal.
  // Returns whether it did.
  bool check_undone(int status, int signal) {
    EXPECT_EQ(read_file(how.errors), "") << "an error line was written";
    EXPECT_EQ(names_in(mail), std::vector<std::string>{"x.msg"}) << "a backup or a partial file is left";
    if (status == 0) {
      EXPECT_TRUE(read_file(msg) == repaired) << "a finished run without the whole repair";
      return false;
    }
    EXPECT_EQ(status, -signal) << "the process did not end by the signal";
    EXPECT_TRUE(read_file(msg) == original) << "the original is not back whole";
    return true;
  }

  temp_dir dir;
  std::string mail = dir.path("mail");
  std::string msg = mail + "/x.msg";
  std::string original;
  std::string repaired;
  launch how;
};

// Each signal has tests of its own, which run side by side.
struct EachSignal : testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Interrupts, EachSignal, testing::ValuesIn(ending_signals()),
                         [](const testing::TestParamInfo<int>& info) { return signal_name(info.param); });

// The signal raised just before calls spread over the whole run: the first
// and last of each kind, and reads and writes between. Only the look at the
// backup (the last stat), its removal and the closes that follow come after
// the repair is whole on disk: there the run finishes, and anywhere else it
// is undone.
TEST_P(EachSignal, AtEveryStepOfARunPutsTheOriginalBack) {
  const int signal = GetParam();
  SCOPED_TRACE(::strsignal(signal));
  rewrite r;
  write_file(r.msg, r.original);
  const std::map<std::string, long> counts = count_calls({r.msg});
  const std::vector<call_point> points = spread_calls(counts);
  int undone = 0;
  for (const call_point& point : points) {
    SCOPED_TRACE("signal before " + point.setting());
    write_file(r.msg, r.original);
    launch how = r.how;
    how.env = preload("MIMEFIX_FAIL=" + point.setting() + ":" + signal_setting(signal));
    const bool was_undone = r.check_undone(wait_for_end(spawn(how)), signal);
    if (point.kind == "unlink" || (point.kind == "stat" && point.nth == counts.at("stat"))) {
      EXPECT_FALSE(was_undone) << "the backup was going already";
    } else if (point.kind != "close") {
      EXPECT_TRUE(was_undone) << "the run went on after the signal";
    }
    undone += was_undone;
  }
  std::printf("%s: %d of %zu calls undone\n", ::strsignal(signal), undone, points.size());
  EXPECT_GT(undone, 10) << "too few calls were aimed at";
}

// End to end, at a moment nobody chooses: the 32 MB message lasts long
// enough for a signal sent from outside to land.
TEST_P(EachSignal, AtARandomMomentPutsTheOriginalBack) {
  const int signal = GetParam();
  SCOPED_TRACE(::strsignal(signal));
  rewrite r(32 * 1024 * 1024);
  const long span = shortest_run_us([&] {
    write_file(r.msg, r.original);
    EXPECT_EQ(wait_for_end(spawn(r.how)), 0);
  }, 2);
  const unsigned seed = announced_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const long at = moment(random, 0, 1, span);
  SCOPED_TRACE("signal after " + std::to_string(at) + " us of a run of " + std::to_string(span));
  write_file(r.msg, r.original);
  const pid_t pid = spawn(r.how);
  std::this_thread::sleep_for(std::chrono::microseconds(at));
  ::kill(pid, signal);
  r.check_undone(wait_for_end(pid), signal);
}

// Twenty large files in one run, the signal in the middle of the k-th: the
// files before it stay repaired, it is put back, those after it are left
// untouched, and the process ends by the signal.
// Over many files, an interrupt puts back the file being repaired and every
// repair not yet confirmed: where one flush makes the file system durable,
// the twenty files are one batch and all come back; elsewhere each file is
// confirmed on its own and those before stay repaired.
TEST(Interrupts, OverManyFilesTheUnconfirmedFilesArePutBack) {
  constexpr int FILES = 20;
  const std::string original = big_message(1024 * 1024);
  temp_dir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < FILES; ++i) paths.push_back(dir.path(std::to_string(100 + i) + ".msg"));
  const auto write_all = [&] {
    for (const std::string& path : paths) write_file(path, original);
  };
  write_all();
  const long reads_each = count_calls({paths[0]})["read"];
  const std::string repaired = read_file(paths[0]);
  ASSERT_NE(repaired, original);
  write_all();
  ASSERT_EQ(count_calls(paths)["read"], FILES * reads_each) << "the files do not read alike";
  std::vector<std::string> expected_names;
  for (const std::string& path : paths) expected_names.push_back(std::filesystem::path(path).filename());
  bool batched = false;
  {
    bool readable = false;
    int fd = -1;
    ASSERT_EQ(real_file_system().open_directory(dir.dir.c_str(), fd, readable), 0);
    ASSERT_EQ(real_file_system().flushes_as_one(fd, batched), 0);
    real_file_system().close(fd);
  }

  struct stop_case {
    int k;  // from 1
    int signal;
  };
  const stop_case cases[] = {{1, SIGTERM}, {2, SIGINT}, {7, SIGHUP}, {13, SIGUSR1}, {20, SIGTERM}};
  for (const stop_case& c : cases) {
    SCOPED_TRACE("signal in file " + std::to_string(c.k) + ": " + ::strsignal(c.signal));
    write_all();
    const long nth = (c.k - 1) * reads_each + (reads_each + 1) / 2;
    run_options options;
    options.env = preload("MIMEFIX_FAIL=read:" + std::to_string(nth) + ":" + signal_setting(c.signal));
    const run_result result = run_mimefix(paths, options);
    EXPECT_EQ(result.status, 128 + c.signal) << "the process did not end by the signal";
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(names_in(dir.dir), expected_names) << "a backup or a partial file is left";
    for (int i = 0; i < FILES; ++i) {
      const bool stays_repaired = i + 1 < c.k && !batched;
      EXPECT_TRUE(read_file(paths[i]) == (stays_repaired ? repaired : original))
          << "file " << i + 1 << (stays_repaired ? " is not repaired" : " is not the original");
    }
  }
}

// A pipe that nobody reads, filled to the brim: a write to it blocks.
// Returns its two ends; the reading one keeps what was put in.
std::pair<int, int> full_pipe(std::size_t& filled) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  filled = 0;
  while (::write(fds[1], "x", 1) == 1) ++filled;
  ::fcntl(fds[1], F_SETFL, 0);
  return {fds[0], fds[1]};
}

// Every failure that puts originals back, with a standard error that blocks:
// every original is back before the run writes a byte there, and a SIGTERM
// then ends the run, by that signal, with nothing more written.
TEST(Interrupts, AStandardErrorThatBlocksHasEveryOriginalBackFirst) {
  struct blocked_case {
    const char* name;
    int files;
    const char* fail;  // MIMEFIX_FAIL
  };
  const blocked_case cases[] = {
      {"a batch's failed flush", 200, "syncfs:1:EIO"},
      {"status 2", 1, "open:1:EACCES"},
      {"status 3", 1, "create:1:EACCES"},
      {"status 4", 1, "read:2:EIO"},
      {"status 4 of each file on its own", 3, "read:1+:EIO"},
  };
  const std::string original = big_message(64 * 1024);
  for (const blocked_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    launch how;
    std::vector<std::string> names;
    for (int i = 0; i < c.files; ++i) {
      names.push_back(std::to_string(1000 + i) + ".msg");
      write_file(dir.path(names.back()), original);
      how.args.push_back(dir.path(names.back()));
    }
    if (c.files > 1 && std::string(c.fail).starts_with("syncfs")) {
      bool readable = false, batched = false;
      int fd = -1;
      ASSERT_EQ(real_file_system().open_directory(dir.dir.c_str(), fd, readable), 0);
      real_file_system().flushes_as_one(fd, batched);
      real_file_system().close(fd);
      if (!batched) GTEST_SKIP() << "the temporary directory's file system keeps no batch";
    }
    std::size_t filled = 0;
    const auto [read_end, write_end] = full_pipe(filled);
    how.errors_fd = write_end;
    how.cwd = dir.dir;
    how.env = preload(std::string("MIMEFIX_FAIL=") + c.fail);
    const pid_t pid = spawn(how);
    ::close(write_end);
    // Held by the full pipe once it has its first line to write: by then
    // every original is to be back.
    // The run may still move a file between the listing and its reading:
    // a file that cannot be read then is not back yet.
    const auto holds_original = [&](const std::string& n) {
      std::ifstream in(dir.path(n), std::ios::binary);
      if (!in) return false;
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return bytes == original;
    };
    bool back = false;
    for (int tries = 0; tries < 2000 && !back && running(pid); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      back = names_in(dir.dir) == names && std::all_of(names.begin(), names.end(), holds_original);
    }
    EXPECT_TRUE(back) << "the originals are not all back while the run waits on its standard error";
    EXPECT_TRUE(running(pid)) << "the run did not wait on its standard error";
    ::kill(pid, SIGTERM);
    for (int tries = 0; tries < 2000 && running(pid); ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (running(pid)) {
      ADD_FAILURE() << "the run did not end after the signal";
      ::kill(pid, SIGKILL);
    }
    EXPECT_EQ(wait_for_end(pid), -SIGTERM) << "the run did not end by the signal";
    char buffer[65536];
    std::size_t left = 0;
    for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) > 0;) left += static_cast<std::size_t>(n);
    ::close(read_end);
    EXPECT_EQ(left, filled) << "something was written after the signal";
    EXPECT_EQ(names_in(dir.dir), names);
  }
}

// Sanitized runs are several times slower: fewer of them keep the test short.
const int CPU_LIMIT_ROUNDS = MIMEFIX_SANITIZED ? 3 : 15;
// Rounds of rounds, each with a bound of its own, before the test gives up
// on landing a limit inside the run.
const int CPU_LIMIT_TRIES = 8;

// The change time of `path` in nanoseconds; 0 when it cannot be seen.
long long change_time_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
}

// The most CPU time of three undisturbed runs, in microseconds: on a
// loaded machine the slowest says best how far a run may reach.
long slowest_cpu_us(rewrite& r) {
  r.how.cpu_left_us = -1;
  long slowest = 0;
  for (int run = 0; run < 3; ++run) {
    write_file(r.msg, r.original);
    long cpu = 0;
    EXPECT_EQ(wait_for_end(spawn(r.how), &cpu), 0);
    slowest = std::max(slowest, cpu);
  }
  return slowest;
}

// The kernel's own SIGXCPU, as `ulimit -S -t` gives it: each round leaves
// the run a different part of the CPU time it needs. Whether a limit
// struck inside the run, after the move to the backup, is seen on the
// message file itself: moved away and back, it has a new change time,
// however loaded the machine. Rounds that all miss are drawn again, with a
// bound of the CPU time a run takes now, or twice the last where every
// limit struck too early, half of it where none struck at all.
TEST(Interrupts, ASoftCPULimitPutsTheOriginalBack) {
  rewrite r(32 * 1024 * 1024);
  const unsigned seed = announced_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int during = 0;
  long bound = slowest_cpu_us(r);
  for (int tries = 1; during == 0 && tries <= CPU_LIMIT_TRIES; ++tries) {
    SCOPED_TRACE("try " + std::to_string(tries) + ", moments up to 1.2 times " + std::to_string(bound) + " us");
    int undone = 0, finished = 0;
    for (int round = 0; round < CPU_LIMIT_ROUNDS; ++round) {
      write_file(r.msg, r.original);
      const long long written = change_time_ns(r.msg);
      r.how.cpu_left_us = moment(random, round, CPU_LIMIT_ROUNDS, bound);
      SCOPED_TRACE("limit after " + std::to_string(r.how.cpu_left_us) + " us of CPU time");
      if (r.check_undone(wait_for_end(spawn(r.how)), SIGXCPU)) {
        ++undone;
        during += change_time_ns(r.msg) != written;
      } else {
        ++finished;
      }
    }
    std::printf("try %d: %d undone (%d after the move to the backup), %d finished, moments up to 1.2 times %ld us\n",
                tries, undone, during, finished, bound);
    if (during == 0) {
      const long now = slowest_cpu_us(r);
      bound = finished == 0 ? std::max(now, 2 * bound) : undone == 0 ? std::min(now, bound / 2) : now;
    }
  }
  EXPECT_GT(during, 0) << "in " << CPU_LIMIT_TRIES << " tries the limit never struck after the move to the backup";
}

// A signal the caller ignored stays ignored, raised by the process itself
// at its first read and in the middle of its run.
TEST(Interrupts, ASignalTheCallerIgnoresDoesNotStopTheRun) {
  rewrite r;
  write_file(r.msg, r.original);
  const long reads = count_calls({r.msg})["read"];
  ASSERT_GT(reads, 2);
  for (const int signal : ending_signals()) {
    SCOPED_TRACE(::strsignal(signal));
    write_file(r.msg, r.original);
    launch how = r.how;
    how.ignored = signal;
    how.env = preload("MIMEFIX_FAIL=read:1:" + signal_setting(signal) + ",read:" + std::to_string(reads / 2) + ":" +
                      signal_setting(signal));
    EXPECT_EQ(wait_for_end(spawn(how)), 0);
    EXPECT_EQ(read_file(how.errors), "");
    EXPECT_EQ(names_in(r.mail), std::vector<std::string>{"x.msg"});
    EXPECT_TRUE(read_file(r.msg) == r.repaired) << "not the whole repair";
  }
}

// Starts the filter on `input`, which a thread of its own feeds it through
// a pipe; `feeder` is to be joined once the filter has ended.
pid_t spawn_filter(launch how, const std::string& input, std::thread& feeder) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  how.input = fds[0];
  const pid_t pid = spawn(how);
  ::close(fds[0]);
  feeder = std::thread([fd = fds[1], &input] {
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;  // the filter ended
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  return pid;
}

// The filter has nothing to undo: a signal ends it at once, wherever it
// lands, and leaves no temporary file, not even one that has a name for a
// moment. Raised at calls spread over the run, and sent once at a random
// moment.
TEST_P(EachSignal, EndsAFilterRunWithoutATemporaryFile) {
  ::signal(SIGPIPE, SIG_IGN);  // the feeder sees a filter that ended as EPIPE
  struct spool_way {
    const char* name;
    std::string fail;  // MIMEFIX_FAIL rules that choose the way
  };
  const spool_way ways[] = {
      {"unnamed temporary file", ""},
      // Where a file system has no unnamed files, the spool has a name for a moment.
      {"named temporary file", "tmpfile:1:EOPNOTSUPP"},
  };
  const int signal = GetParam();
  SCOPED_TRACE(::strsignal(signal));
  const std::string input = big_message(2 * 1024 * 1024);
  for (const spool_way& way : ways) {
    SCOPED_TRACE(way.name);
    temp_dir dir;
    const std::string tmp = dir.path("tmp");
    ::mkdir(tmp.c_str(), 0700);
    ::mkdir(dir.path("cwd").c_str(), 0700);
    launch how;
    how.output = dir.path("out");
    how.errors = dir.path("err");
    how.cwd = dir.path("cwd");
    const auto run_with = [&](const std::string& fail) {
      launch with = how;
      with.env = preload("MIMEFIX_FAIL=" + fail);
      with.env.push_back("TMPDIR=" + tmp);
      std::thread feeder;
      const int status = wait_for_end(spawn_filter(with, input, feeder));
      feeder.join();
      return status;
    };
    ASSERT_EQ(run_with(way.fail), 0);
    const std::string repaired = read_file(how.output);
    ASSERT_NE(repaired.size(), input.size());

    const std::map<std::string, long> counts =
        count_calls({}, {"TMPDIR=" + tmp, "MIMEFIX_FAIL=" + way.fail, "MIMEFIX_FAIL_LOG=" + dir.path("log")}, input);
    EXPECT_EQ(exists(dir.path("log")), !way.fail.empty()) << "the spool was not made the way it is to be";
    for (const call_point& point : spread_calls(counts)) {
      SCOPED_TRACE("signal before " + point.setting());
      // The signal's rule first, so that it also comes before a call made to fail.
      EXPECT_EQ(run_with(point.setting() + ":" + signal_setting(signal) + "," + way.fail), -signal);
      EXPECT_EQ(read_file(how.errors), "") << "an error line was written";
      EXPECT_EQ(names_in(tmp), std::vector<std::string>{}) << "a temporary file is left";
    }

    const long span = shortest_run_us([&] { EXPECT_EQ(run_with(way.fail), 0); }, 2);
    const unsigned seed = announced_seed();
    std::mt19937 random(seed);
    const long at = moment(random, 0, 1, span);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", signal after " + std::to_string(at) + " us of a run of " +
                 std::to_string(span));
    launch with = how;
    with.env = preload("MIMEFIX_FAIL=" + way.fail);
    with.env.push_back("TMPDIR=" + tmp);
    std::thread feeder;
    const pid_t pid = spawn_filter(with, input, feeder);
    std::this_thread::sleep_for(std::chrono::microseconds(at));
    ::kill(pid, signal);
    const int status = wait_for_end(pid);
    feeder.join();
    EXPECT_EQ(read_file(how.errors), "") << "an error line was written";
    EXPECT_EQ(names_in(tmp), std::vector<std::string>{}) << "a temporary file is left";
    if (status == 0) {
      EXPECT_TRUE(read_file(how.output) == repaired) << "a finished run without the whole repair";
    } else {
      EXPECT_EQ(status, -signal) << "the process did not end by the signal";
    }
  }
}

}  // namespace
