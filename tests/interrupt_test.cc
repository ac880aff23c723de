// The built program interrupted: every signal whose default action ends a
// process, but the program's own faults, at random moments of a rewrite in
// place and of a filter run; a soft CPU limit running out; and the same
// signals ignored by the caller, as nohup ignores SIGHUP.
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
#include <cstring>
#include <filesystem>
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

// Sanitized runs are several times slower: fewer of them keep the test short.
const int ROUNDS = MIMEFIX_SANITIZED ? 3 : 15;

// Some 32 MB of parts with bare line feeds: every part header is repaired
// and every line end rewritten, so that a run lasts long enough to land in.
std::string big_message() {
  std::string part = "--k\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\n";
  for (int j = 0; j < 200; ++j) part += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAx\n";
  std::string message = "From: a\r\nContent-Type: multipart/mixed; boundary=k\r\n\r\n";
  message.reserve(32 * 1024 * 1024 + part.size());
  while (message.size() < 32 * 1024 * 1024) message += part;
  return message + "--k--\r\n";
}

// How to start the program.
struct launch {
  std::vector<std::string> args;  ///< after the program
  std::vector<std::string> env;   ///< NAME=VALUE entries that replace or add to ours
  int input = -1;                 ///< standard input; /dev/null when -1
  std::string output;             ///< standard output goes to this file; /dev/null when empty
  std::string errors;             ///< standard error goes to this file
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
  const int err = ::open(how.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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

// Microseconds since `begin`.
long since(std::chrono::steady_clock::time_point begin) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count());
}

// The moment of round `round` of `rounds`, in microseconds: each round
// draws from its own slice of 1.2 times `span`, so that every part of a
// run is hit, and some moments fall after it.
long moment(std::mt19937& random, int round, int rounds, long span) {
  const long whole = span * 6 / 5;
  return std::uniform_int_distribution<long>(whole * round / rounds, whole * (round + 1) / rounds)(random);
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A message directory, a scratch directory to run in, the message and its
// repair, and how long an undisturbed run takes here, and how much CPU time:
// the least of three, as the first one's cache is cold.
struct rewrite {
  temp_dir dir;
  std::string mail = dir.path("mail");
  std::string msg = mail + "/x.msg";
  std::string bak = mail + "/x.bak";
  std::string original = big_message();
  std::string repaired;
  long span_us = 0;
  long cpu_us = 0;
  launch how;

  rewrite() {
    ::mkdir(mail.c_str(), 0700);
    ::mkdir(dir.path("cwd").c_str(), 0700);
    how.args = {msg};
    how.errors = dir.path("err");
    how.cwd = dir.path("cwd");
    for (int run = 0; run < 3; ++run) {
      write_file(msg, original);
      const auto begin = std::chrono::steady_clock::now();
      long cpu = 0;
      EXPECT_EQ(wait_for_end(spawn(how), &cpu), 0);
      const long took = since(begin);
      span_us = run == 0 ? took : std::min(span_us, took);
      cpu_us = run == 0 ? cpu : std::min(cpu_us, cpu);
      if (run == 0) repaired = read_file(msg);
      ::unlink(msg.c_str());
    }
    EXPECT_NE(repaired.size(), original.size()) << "the message needs no repair";
  }
};

unsigned announced_seed() {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  return seed;
}

// Each signal has tests of its own, which run side by side.
struct EachSignal : testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Interrupts, EachSignal, testing::ValuesIn(ending_signals()),
                         [](const testing::TestParamInfo<int>& info) { return signal_name(info.param); });

TEST_P(EachSignal, AtAnyMomentPutsTheOriginalBack) {
  rewrite r;
  const unsigned seed = announced_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const int signal = GetParam();
  SCOPED_TRACE(::strsignal(signal));
  int undone = 0, finished = 0, during = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    write_file(r.msg, r.original);
    const long at = moment(random, round, ROUNDS, r.span_us);
    SCOPED_TRACE("signal after " + std::to_string(at) + " us");
    const pid_t pid = spawn(r.how);
    std::this_thread::sleep_for(std::chrono::microseconds(at));
    if (exists(r.bak)) ++during;
    ::kill(pid, signal);
    const int status = wait_for_end(pid);
    EXPECT_EQ(read_file(r.how.errors), "") << "an error line was written";
    EXPECT_EQ(names_in(r.mail), std::vector<std::string>{"x.msg"}) << "a backup or a partial file is left";
    if (status == 0) {
      ++finished;
      EXPECT_TRUE(read_file(r.msg) == r.repaired) << "a finished run without the whole repair";
    } else {
      ++undone;
      EXPECT_EQ(status, -signal) << "the process did not end by the signal";
      EXPECT_TRUE(read_file(r.msg) == r.original) << "the original is not back whole";
    }
    ::unlink(r.msg.c_str());
    ::unlink(r.bak.c_str());
  }
  std::printf("%s: %d undone (%d sent while the backup existed), %d finished\n", ::strsignal(signal), undone,
              during, finished);
  EXPECT_GT(during, 0) << "no signal came while the backup existed";
}

// The kernel's own SIGXCPU, as `ulimit -S -t` gives it: each round leaves
// the run a different part of the CPU time it needs.
TEST(Interrupts, ASoftCPULimitPutsTheOriginalBack) {
  rewrite r;
  const unsigned seed = announced_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int undone = 0, finished = 0, during = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    write_file(r.msg, r.original);
    r.how.cpu_left_us = moment(random, round, ROUNDS, r.cpu_us);
    SCOPED_TRACE("limit after " + std::to_string(r.how.cpu_left_us) + " us of CPU time");
    const pid_t pid = spawn(r.how);
    // The limit strikes at a moment nobody chooses: whether it struck while
    // the backup existed is seen by watching for it.
    bool backup_seen = false;
    while (running(pid)) {
      backup_seen = backup_seen || exists(r.bak);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const int status = wait_for_end(pid);
    EXPECT_EQ(read_file(r.how.errors), "") << "an error line was written";
    EXPECT_EQ(names_in(r.mail), std::vector<std::string>{"x.msg"}) << "a backup or a partial file is left";
    if (status == 0) {
      ++finished;
      EXPECT_TRUE(read_file(r.msg) == r.repaired) << "a finished run without the whole repair";
    } else {
      ++undone;
      if (backup_seen) ++during;
      EXPECT_EQ(status, -SIGXCPU) << "the process did not end by the limit's signal";
      EXPECT_TRUE(read_file(r.msg) == r.original) << "the original is not back whole";
    }
    ::unlink(r.msg.c_str());
    ::unlink(r.bak.c_str());
  }
  std::printf("%d undone (%d after the backup was seen), %d finished, of %ld us of CPU time\n", undone, during,
              finished, r.cpu_us);
  EXPECT_GT(during, 0) << "the limit never struck while the backup existed";
}

TEST(Interrupts, ASignalTheCallerIgnoresDoesNotStopTheRun) {
  rewrite r;
  for (const int signal : ending_signals()) {
    SCOPED_TRACE(::strsignal(signal));
    write_file(r.msg, r.original);
    r.how.ignored = signal;
    const pid_t pid = spawn(r.how);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!exists(r.bak) && running(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_TRUE(exists(r.bak)) << "the signal would come after the run";
    // Once as the run begins and again in the middle of it.
    ::kill(pid, signal);
    std::this_thread::sleep_for(std::chrono::microseconds(r.span_us / 3));
    ::kill(pid, signal);
    EXPECT_EQ(wait_for_end(pid), 0);
    EXPECT_EQ(read_file(r.how.errors), "");
    EXPECT_EQ(names_in(r.mail), std::vector<std::string>{"x.msg"});
    EXPECT_TRUE(read_file(r.msg) == r.repaired) << "not the whole repair";
    ::unlink(r.msg.c_str());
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

TEST_P(EachSignal, EndsAFilterRunWithoutATemporaryFile) {
  ::signal(SIGPIPE, SIG_IGN);  // the feeder sees a filter that ended as EPIPE
  struct spool_way {
    const char* name;
    std::vector<std::string> env;
  };
  const spool_way ways[] = {
      {"unnamed temporary file", {}},
      // Where a file system has no unnamed files, the spool has a name for a moment.
      {"named temporary file", preload("MIMEFIX_FAIL=tmpfile:1:" + std::to_string(EOPNOTSUPP))},
  };
  const std::string input = big_message();
  const unsigned seed = announced_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (const spool_way& way : ways) {
    SCOPED_TRACE(way.name);
    temp_dir dir;
    const std::string tmp = dir.path("tmp");
    ::mkdir(tmp.c_str(), 0700);
    ::mkdir(dir.path("cwd").c_str(), 0700);
    launch how;
    how.env = way.env;
    how.env.push_back("TMPDIR=" + tmp);
    how.env.push_back("MIMEFIX_FAIL_LOG=" + dir.path("log"));
    how.output = dir.path("out");
    how.errors = dir.path("err");
    how.cwd = dir.path("cwd");

    // The shortest of three undisturbed runs, as with the rewrite.
    std::thread feeder;
    long span_us = 0;
    for (int run = 0; run < 3; ++run) {
      const auto begin = std::chrono::steady_clock::now();
      ASSERT_EQ(wait_for_end(spawn_filter(how, input, feeder)), 0);
      const long took = since(begin);
      span_us = run == 0 ? took : std::min(span_us, took);
      feeder.join();
    }
    const std::string repaired = read_file(how.output);
    ASSERT_NE(repaired.size(), input.size());
    EXPECT_EQ(exists(dir.path("log")), !way.env.empty()) << "the spool was not made the way it is to be";

    const int signal = GetParam();
    SCOPED_TRACE(::strsignal(signal));
    int during = 0;
    const int rounds = (ROUNDS + 1) / 2;
    for (int round = 0; round < rounds; ++round) {
      const long at = moment(random, round, rounds, span_us);
      SCOPED_TRACE("signal after " + std::to_string(at) + " us");
      const pid_t pid = spawn_filter(how, input, feeder);
      std::this_thread::sleep_for(std::chrono::microseconds(at));
      if (running(pid)) ++during;
      ::kill(pid, signal);
      const int status = wait_for_end(pid);
      feeder.join();
      EXPECT_EQ(read_file(how.errors), "") << "an error line was written";
      EXPECT_TRUE(names_in(tmp).empty()) << "a temporary file is left";
      if (status == 0) {
        EXPECT_TRUE(read_file(how.output) == repaired) << "a finished run without the whole repair";
      } else {
        EXPECT_EQ(status, -signal) << "the process did not end by the signal";
      }
    }
    EXPECT_GT(during, 0) << "no signal came during a run";
  }
}

}  // namespace
