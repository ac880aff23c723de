// Repaired messages read back by real readers: a private Dovecot, whose
// IMAP BODYSTRUCTURE is what every client of it is told, and Python's email
// package. Each reader is asked the type and charset of every part.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// Where Debian keeps Dovecot's own programs.
const char DOVECOT_PROGRAMS[] = "/usr/lib/dovecot";

// The test user's password for IMAP logins.
const char IMAP_PASSWORD[] = "tester-password";

/// A TCP port on 127.0.0.1 that nothing listens on now, below the range
/// the kernel hands out for connections of its own, or 0.
int free_loopback_port() {
  std::random_device seed;
  std::uniform_int_distribution<int> ports(20000, 32767);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = ports(seed);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    // As Dovecot binds it: a port whose last connection is in TIME_WAIT is free.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return 0;
}

/// `text` as one shell word.
std::string shell_word(const std::string& text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

/// How a private Dovecot runs.
enum class dovecot_run {
  /// In the foreground, as the test's child, and killed with it.
  child,
  /// As a mail server runs, in the background, started and stopped by
  /// shell commands (`start_command`, `stop_command`) that a script can run.
  daemon,
};

/// A Dovecot of the test's own: its configuration, sockets, state, log and
/// one user's Maildir all in a temporary directory, run as an ordinary user
/// (as root, uid 65534, since Dovecot gives root no mail access), serving
/// IMAP on a free port of 127.0.0.1 to the user "tester" with the password
/// IMAP_PASSWORD. Nothing outside that directory is written. `skip` says
/// why it could not start.
class private_dovecot {
 public:
  /// With `filter`, local delivery (dovecot-lda) runs every message through
  /// mimefix, by the README's Sieve filter, before storing it.
  explicit private_dovecot(bool filter = false, dovecot_run how = dovecot_run::child) : how_(how) {
    uid_ = is_root() ? 65534 : static_cast<int>(::geteuid());
    gid_ = is_root() ? 65534 : static_cast<int>(::getegid());
    const passwd* user = ::getpwuid(static_cast<uid_t>(uid_));
    const group* grp = ::getgrgid(static_cast<gid_t>(gid_));
    program_ = find_program("dovecot", DOVECOT_PROGRAMS);
    if (program_.empty() || find_program("doveadm", DOVECOT_PROGRAMS).empty()) {
      skip = "Dovecot is not installed (dovecot-imapd)";
      return;
    }
    if (!exists(std::string(DOVECOT_PROGRAMS) + "/imap") || !exists(std::string(DOVECOT_PROGRAMS) + "/imap-login")) {
      skip = "Dovecot's IMAP server is not installed (dovecot-imapd)";
      return;
    }
    if (filter && (find_program("dovecot-lda", DOVECOT_PROGRAMS).empty() || !exists("/usr/lib/dovecot/modules/lib90_sieve_plugin.so"))) {
      skip = "Dovecot's Sieve is not installed (dovecot-sieve)";
      return;
    }
    if (user == nullptr || grp == nullptr) {
      skip = "uid " + std::to_string(uid_) + " or gid " + std::to_string(gid_) + " has no name for Dovecot's settings";
      return;
    }
    for (const char* sub :
         {"run", "state", "home", "Maildir", "Maildir/cur", "Maildir/new", "Maildir/tmp", "sieve", "filters"}) {
      ::mkdir(dir_.path(sub).c_str(), 0700);
    }
    std::string extra;
    // The mail user's own copy of mimefix: the build may lie where that
    // user cannot reach.
    std::filesystem::copy_file(MIMEFIX_BINARY, dir_.path("filters/mimefix"));
    if (filter) {
      write_file(dir_.path("sieve/mimefix.sieve"), "require [\"vnd.dovecot.filter\"];\nfilter \"mimefix\";\n");
      extra = "protocol lda {\n  mail_plugins = sieve\n}\nplugin {\n  sieve_before = " +
              dir_.path("sieve/mimefix.sieve") +
              "\n  sieve_plugins = sieve_extprograms\n  sieve_global_extensions = +vnd.dovecot.filter\n"
              "  sieve_filter_bin_dir = " + dir_.path("filters") + "\n}\n";
    }
    config_ = dir_.path("dovecot.conf");
    // Plain passwords without TLS, as the listener is the loopback's alone.
    // An ordinary user cannot chroot.
    settings_ = "base_dir = " + dir_.path("run") + "\nstate_dir = " + dir_.path("state") + "\nlog_path = " +
                dir_.path("log") + "\nprotocols = imap\nssl = no\ndisable_plaintext_auth = no\n"
                "default_internal_user = " + user->pw_name + "\ndefault_internal_group = " + grp->gr_name +
                "\ndefault_login_user = " + user->pw_name + "\nmail_location = maildir:" + dir_.path("Maildir") +
                "\npassdb {\n  driver = static\n  args = password=" + IMAP_PASSWORD + "\n}\n"
                "userdb {\n  driver = static\n  args = uid=" + std::to_string(uid_) + " gid=" + std::to_string(gid_) +
                " home=" + dir_.path("home") + "\n}\n"
                "service anvil {\n  chroot =\n}\n" + extra;
    ::chmod(dir_.path("filters/mimefix").c_str(), 0755);
    if (is_root()) ::chmod(dir_.dir.c_str(), 0755);
    // Another test may take a port between the look and Dovecot's bind.
    for (int attempt = 0; attempt < 5; ++attempt) {
      imap_port_ = free_loopback_port();
      if (imap_port_ == 0) {
        skip = "no free port on 127.0.0.1 for Dovecot's IMAP";
        return;
      }
      write_config();
      give_to_user();
      skip.clear();
      start();
      if (skip.find("Address already in use") == std::string::npos) return;
      stop();
      ::unlink(dir_.path("log").c_str());
    }
  }

  ~private_dovecot() { stop(); }

  /// Writes the configuration, with the IMAP listener on `imap_port_`.
  void write_config() const {
    write_file(config_, settings_ + "service imap-login {\n  chroot =\n  inet_listener imap {\n"
                                    "    address = 127.0.0.1\n    port = " + std::to_string(imap_port_) +
                            "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n");
  }

  /// Starts the master process; sets `skip` if it does not come up.
  void start() {
    if (how_ == dovecot_run::daemon) {
      const run_result result = shell(start_command());
      if (result.status != 0) {
        skip = "Dovecot did not start (status " + std::to_string(result.status) + "): " + result.err + log();
      }
      return;
    }
    // In the foreground as our child, and killed with us: a killed test
    // leaves no Dovecot behind.
    ::unlink(dir_.path("run/auth-userdb").c_str());
    master_ = ::fork();
    if (master_ == 0) {
      if (is_root() && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(gid_)) != 0 ||
                        ::setuid(static_cast<uid_t>(uid_)) != 0)) {
        ::_exit(126);
      }
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execl(program_.c_str(), program_.c_str(), "-F", "-c", config_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int wait = 0; wait < 500; ++wait) {
      if (exists(dir_.path("run/auth-userdb"))) return;
      int status = 0;
      if (::waitpid(master_, &status, WNOHANG) == master_) {
        master_ = -1;
        skip = "Dovecot did not start (status " + std::to_string(WEXITSTATUS(status)) + "): " + log();
        return;
      }
      ::usleep(10000);
    }
    skip = "Dovecot did not start within 5 s: " + log();
  }

  /// Stops the master process, and with it the whole instance.
  void stop() {
    if (how_ == dovecot_run::daemon) {
      if (running()) {
        EXPECT_EQ(shell(stop_command()).status, 0);
      }
      return;
    }
    if (master_ <= 0) return;
    ::kill(master_, SIGTERM);
    int status = 0;
    ::waitpid(master_, &status, 0);
    master_ = -1;
  }

  /// As root, gives everything in the instance's directory to its user.
  void give_to_user() const {
    if (!is_root()) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.dir)) {
      ::lchown(entry.path().c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_));
    }
    ::chown(dir_.dir.c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_));
  }

  private_dovecot(const private_dovecot&) = delete;
  private_dovecot& operator=(const private_dovecot&) = delete;

  /// Runs doveadm with `args` on the test's user, as Dovecot's user.
  run_result doveadm(const std::string& args, const std::string& input = "") const {
    run_options options;
    options.input = input;
    if (is_root()) options.uid = uid_;
    return shell("exec " + shell_word(find_program("doveadm", DOVECOT_PROGRAMS)) + " -c " + shell_word(config_) + " " + args, options);
  }

  /// Stores `message` in the Maildir's INBOX through Dovecot.
  void save(const std::string& message) const {
    const run_result result = doveadm("save -u tester -m INBOX", message);
    EXPECT_EQ(result.status, 0) << result.err;
  }

  /// Delivers `message` as the mail server would, through dovecot-lda;
  /// `settings` are more of its options (-o NAME=VALUE ...).
  run_result deliver(const std::string& message, const std::string& settings = "") const {
    run_options options;
    options.input = message;
    if (is_root()) options.uid = uid_;
    return shell("exec " + shell_word(find_program("dovecot-lda", DOVECOT_PROGRAMS)) + " -c " + shell_word(config_) +
                     " -d tester -f anna@example.org " + settings,
                 options);
  }

  /// The value of `field` for every message of INBOX, in UID order.
  std::vector<std::string> fetch(const std::string& field) const {
    const run_result result = doveadm("fetch -u tester " + shell_word(field) + " mailbox INBOX all");
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> values;
    const std::string key = field + ": ";
    for (std::size_t at = result.out.find(key); at != std::string::npos; at = result.out.find(key, at)) {
      at += key.size();
      values.push_back(result.out.substr(at, result.out.find('\n', at) - at));
    }
    return values;
  }

  /// A shell line that starts the instance in the background, as its user,
  /// and returns once it serves; for dovecot_run::daemon.
  std::string start_command() const {
    const std::string ready = shell_word(dir_.path("run/auth-userdb"));
    const std::string as_user = is_root() ? "setpriv --reuid=" + std::to_string(uid_) + " --regid=" +
                                                std::to_string(gid_) + " --clear-groups "
                                          : "";
    return "rm -f " + ready + " && " + as_user + shell_word(program_) + " -c " + shell_word(config_) +
           " && i=0 && while [ ! -e " + ready + " ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i + 1)); done && [ -e " +
           ready + " ]";
  }

  /// A shell line that stops the instance and returns once its master
  /// process has ended; for dovecot_run::daemon.
  std::string stop_command() const {
    return "p=$(cat " + shell_word(dir_.path("run/master.pid")) + ") && kill -TERM \"$p\" && until " + ended("$p") +
           "; do sleep 0.01; done";
  }

  /// A shell line that succeeds while the instance's master process runs;
  /// for dovecot_run::daemon.
  std::string status_command() const {
    return "p=$(cat " + shell_word(dir_.path("run/master.pid")) + " 2>/dev/null) || exit 1; if " + ended("$p") +
           "; then exit 1; fi";
  }

  /// Whether the instance's master process is running.
  bool running() const {
    if (how_ == dovecot_run::child) return master_ > 0;
    return shell(status_command()).status == 0;
  }

  std::string log() const { return exists(dir_.path("log")) ? read_file(dir_.path("log")) : ""; }
  std::string maildir() const { return dir_.path("Maildir"); }
  /// The path of `name` in the instance's directory, which its user owns.
  std::string path(const std::string& name) const { return dir_.path(name); }
  int imap_port() const { return imap_port_; }
  /// The directory of the mail user's copy of mimefix.
  std::string programs() const { return dir_.path("filters"); }
  /// Runs a shell command line as the mail user.
  run_result as_user(const std::string& command) const {
    run_options options;
    if (is_root()) options.uid = uid_;
    options.env = {"PATH=" + programs() + ":/usr/bin:/bin"};
    return shell(command, options);
  }

  std::string skip;

 private:
  /// A shell condition: process `pid` has ended. One that nobody reaps
  /// (where the first process of the system does not) is a zombie.
  static std::string ended(const std::string& pid) {
    return "{ s=$(sed 's/.*) //; s/ .*//' /proc/" + pid + "/stat 2>/dev/null); [ -z \"$s\" ] || [ \"$s\" = Z ]; }";
  }

  dovecot_run how_;
  temp_dir dir_;
  std::string config_;
  std::string settings_;  ///< the configuration but for the IMAP listener
  int imap_port_ = 0;
  std::string program_;
  int uid_ = -1;
  int gid_ = -1;
  pid_t master_ = -1;
};

/// One node of an IMAP answer: an atom (a string, a number, NIL) or a list.
struct imap_value {
  bool is_list = false;
  bool is_nil = false;
  std::string atom;
  std::vector<imap_value> items;
};

imap_value parse_imap(const std::string& text, std::size_t& at) {
  while (at < text.size() && text[at] == ' ') ++at;
  imap_value value;
  if (at >= text.size()) return value;
  if (text[at] == '(') {
    value.is_list = true;
    ++at;
    while (at < text.size() && text[at] != ')') {
      value.items.push_back(parse_imap(text, at));
      while (at < text.size() && text[at] == ' ') ++at;
    }
    ++at;
  } else if (text[at] == '"') {
    for (++at; at < text.size() && text[at] != '"'; ++at) {
      if (text[at] == '\\') ++at;
      value.atom += text[at];
    }
    ++at;
  } else {
    const std::size_t end = text.find_first_of(" ()", at);
    value.atom = text.substr(at, end - at);
    value.is_nil = value.atom == "NIL";
    at = end;
  }
  return value;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

/// What a description says of each part beside its type.
enum class part_view {
  charset,     ///< its charset, "-" where it names none
  parameters,  ///< its name and format, where it has them
};

std::string described_parameters(const imap_value& parameters, part_view view) {
  const auto value_of = [&](const std::string& key) -> const imap_value* {
    for (std::size_t i = 0; i + 1 < parameters.items.size(); i += 2) {
      if (lowered(parameters.items[i].atom) == key) return &parameters.items[i + 1];
    }
    return nullptr;
  };
  if (view == part_view::charset) {
    const imap_value* charset = value_of("charset");
    return " " + (charset != nullptr ? charset->atom : parameters.is_nil ? "NIL" : "-");
  }
  std::string said;
  for (const char* key : {"name", "format"}) {
    if (const imap_value* value = value_of(key)) said += " " + std::string(key) + "=" + value->atom;
  }
  return said;
}

/// A BODYSTRUCTURE in the notation of read_types.py, without the text:
/// multipart/mixed(text/plain iso-8859-1, ...), message/rfc822(...); with
/// `part_view::parameters`, that of read_types.py --parameters.
std::string describe_structure(const std::vector<imap_value>& body, part_view view) {
  if (body.empty()) return "?";
  if (body[0].is_list) {
    std::string parts;
    std::size_t i = 0;
    for (; i < body.size() && body[i].is_list; ++i) parts += (i == 0 ? "" : ", ") + describe_structure(body[i].items, view);
    return "multipart/" + (i < body.size() ? lowered(body[i].atom) : "?") + "(" + parts + ")";
  }
  if (body.size() < 3) return "?";
  const std::string type = lowered(body[0].atom) + "/" + lowered(body[1].atom);
  if (type == "message/rfc822" && body.size() > 8) {
    const std::string said = view == part_view::parameters ? described_parameters(body[2], view) : "";
    return type + said + "(" + describe_structure(body[8].items, view) + ")";
  }
  return type + described_parameters(body[2], view);
}

std::string describe_structure(const std::string& bodystructure, part_view view = part_view::charset) {
  std::size_t at = 0;
  const std::string list = "(" + bodystructure + ")";
  return describe_structure(parse_imap(list, at).items, view);
}

/// python3 with its email package, or "".
const std::string& python() {
  static const std::string found =
      find_program("python3", "", [](const std::string& p) { return run({p, "-c", "import email.policy"}).status == 0; });
  return found;
}

/// What Python's email package makes of `message`.
std::string python_reads(const std::string& message) {
  temp_dir dir;
  write_file(dir.path("m"), message);
  const run_result result = run({python(), std::string(MIMEFIX_TESTS) + "/read_types.py", dir.path("m")});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out.substr(0, result.out.find('\n'));
}

/// The types, names and formats Python's email package reads from `message`.
std::string python_reads_parameters(const std::string& message) {
  temp_dir dir;
  write_file(dir.path("m"), message);
  const run_result result = run({python(), std::string(MIMEFIX_TESTS) + "/read_types.py", "--parameters", dir.path("m")});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out.substr(0, result.out.find('\n'));
}

/// `message` as the built mimefix repairs it in place.
std::string repaired(const std::string& message) {
  temp_dir dir;
  write_file(dir.path("x.msg"), message);
  const run_result result = run_mimefix({dir.path("x.msg")});
  EXPECT_EQ(result.status, 0) << result.err;
  return read_file(dir.path("x.msg"));
}

/// `cases`, and each again with bare line feeds, as a Linux store holds
/// it: readers must read the one repair as they read the other.
template <typename Case>
std::vector<Case> in_both_line_ends(std::vector<Case> cases) {
  const std::size_t count = cases.size();
  for (std::size_t i = 0; i < count; ++i) {
    Case bare = cases[i];
    bare.name += ", bare line feeds";
    bare.message = as_lf(bare.message);
    cases.push_back(bare);
  }
  return cases;
}

struct reader_case {
  std::string name;
  std::string message;
  std::string dovecot;  // the structure Dovecot gives IMAP clients
  std::string python;   // the structure, charsets and text Python reads
};

const std::string LONG_SUBJECT = "Subject: " + std::string(246, 's');  // 255 characters

std::vector<reader_case> reader_cases() {
  return in_both_line_ends<reader_case>({
      {"no Content-Type", "Subject: a\r\n\r\ncaf\xe9\r\n", "text/plain iso-8859-1",
       "text/plain iso-8859-1 \"caf\\xe9\""},
      {"parameters but no type", "Content-Type: charset=windows-1252\r\n\r\ncaf\xe9\r\n", "text/plain iso-8859-1",
       "text/plain iso-8859-1 \"caf\\xe9\""},
      {"a windows charset: the first line names iso-8859-1",
       "Content-Type: text/plain; charset=windows-1252\r\n\r\n\x80 caf\xe9 \x93q\x94\r\n", "text/plain iso-8859-1",
       "text/plain iso-8859-1 \"\\x80 caf\\xe9 \\x93q\\x94\""},
      {"a type of its own without charset", "Content-Type: text/html\r\n\r\n<p>caf\xe9\r\n", "text/html iso-8859-1",
       "text/html iso-8859-1 \"<p>caf\\xe9\""},
      {"utf-8 and quoted-printable behind a 255-character Subject",
       LONG_SUBJECT + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                      "MIME-Version: 1.0\r\n\r\ncaf=C3=A9\r\n",
       "text/plain utf-8", "text/plain utf-8 \"caf\\xe9\""},
      {"a multipart behind a 255-character Subject",
       LONG_SUBJECT + "\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\n\r\nun caf\xe9\r\n--b1\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\nY2Fmw6k=\r\n"
                      "--b1--\r\n",
       "multipart/mixed(text/plain iso-8859-1, text/plain utf-8)",
       "multipart/mixed(text/plain iso-8859-1 \"un caf\\xe9\", text/plain utf-8 \"caf\\xe9\")"},
      {"a body line whose remainder reads as a delimiter",
       "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
           std::string(255, 'x') + "--b1\r\nzz\r\n--b1--\r\n",
       "multipart/mixed(text/plain utf-8)",
       "multipart/mixed(text/plain utf-8 \"" + std::string(255, 'x') + "--b1\\nzz\")"},
      {"a digest: an untyped part is a message",
       "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: one\r\n\r\ncaf\xe9\r\n--d\r\n"
       "Content-Type: text/plain\r\n\r\nt\r\n--d--\r\n",
       "multipart/digest(message/rfc822(text/plain us-ascii), text/plain iso-8859-1)",
       "multipart/digest(message/rfc822(text/plain - \"caf\\ufffd\"), text/plain iso-8859-1 \"t\")"},
      {"the body pass's worked example",
       "From: a\r\nContent-Type: multipart/mixed;\r\n\tboundary=\"b1\"\r\n\r\npreamble\r\n--b1\r\n"
       "Content-Type: text/plain; charset=windows-1252\r\n\r\nhello\r\n--b1\r\n"
       "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\nbye\r\n--b1--\r\n",
       "multipart/mixed(text/plain iso-8859-1, text/plain us-ascii)",
       "multipart/mixed(text/plain iso-8859-1 \"hello\", text/plain us-ascii \"bye\")"},
      {"a quoted Windows-1252", "Content-Type: text/plain; charset=\"Windows-1252\"\r\n\r\nx\r\n", "text/plain iso-8859-1",
       "text/plain iso-8859-1 \"x\""},
      {"a Content-Type ending in ; before the blank line", "Content-Type: text/plain;\r\n\r\nx\r\n", "text/plain iso-8859-1",
       "text/plain iso-8859-1 \"x\""},
      {"all three present", "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n"
       "MIME-Version: 1.0\r\n\r\ncaf=E9\r\n", "text/plain ISO-8859-1", "text/plain ISO-8859-1 \"caf\\xe9\""},
      {"a lower-case transfer encoding", "content-transfer-encoding: 7bit\r\n\r\nx\r\n", "text/plain iso-8859-1",
       "text/plain iso-8859-1 \"x\""},
      // Python ends the header block at a line without a name, here the one
      // with a blank before its colon: the rest is its body.
      {"names that are not Content-Type", "Content: x\r\nC: x\r\nContent-Type : text/html\r\n\r\nx\r\n",
       "text/plain iso-8859-1", "text/plain iso-8859-1 \"Content-Type : text/html\\n\\nx\""},
      // No line is inserted: Dovecot loses the charset behind the empty token.
      {"a blank middle token", "Content-Type: text/plain; ; charset=x\r\n\r\ny\r\n", "text/plain us-ascii",
       "text/plain x (a charset Python does not know)"},
      // Parameters as readers read them.
      {"a charset with blanks around =", "Content-Type: text/plain; Charset = \"utf-8\"\r\n\r\ncaf\xc3\xa9\r\n", "text/plain utf-8",
       "text/plain utf-8 \"caf\\xe9\""},
      {"the first of two charsets", "Content-Type: text/plain; charset=utf-8; charset=windows-1252\r\n\r\ncaf\xc3\xa9\r\n",
       "text/plain utf-8", "text/plain utf-8 \"caf\\xe9\""},
      {"a type without ;", "Content-Type: TEXT/PLAIN charset=US-ASCII\r\n\r\ncaf\xe9\r\n", "text/plain iso-8859-1",
       "text/plain iso-8859-1 \"caf\\xe9\""},
      {"a type without ;, a digest's part",
       "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\nContent-Type: TEXT/PLAIN charset=US-ASCII\r\n\r\ncaf\xe9\r\n--d--\r\n",
       "multipart/digest(text/plain iso-8859-1)", "multipart/digest(text/plain iso-8859-1 \"caf\\xe9\")"},
      {"a ; in a quoted boundary",
       "Content-Type: multipart/mixed; boundary=\"a;b\"\r\n\r\n--a;b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "caf\xc3\xa9\r\n--a;b\r\n\r\ncaf\xe9\r\n--a;b\r\nContent-Type: text/html\r\n\r\n<p>x\r\n--a;b--\r\n",
       "multipart/mixed(text/plain utf-8, text/plain iso-8859-1, text/html iso-8859-1)",
       "multipart/mixed(text/plain utf-8 \"caf\\xe9\", text/plain iso-8859-1 \"caf\\xe9\", text/html iso-8859-1 \"<p>x\")"},
  });
}

/// A block whose Content-Type readers read in a way the scan once did not,
/// and what both readers read from it, before the repair and after.
struct type_case {
  std::string name;
  std::string message;
  std::string read;  // each part's type, name and format
  // Where a reader reads the original otherwise (a quoted type, no type, an
  // unfolded boundary, a type without ";", a quoted string left open): the
  // repair's line names what the scan found.
  const char* python_original = nullptr;
  const char* dovecot_original = nullptr;
};

std::vector<type_case> type_cases() {
  const std::string long_name = std::string(200, 'n') + ".pdf";
  return in_both_line_ends<type_case>({
      {"X-Priority after a trailing ;", "Content-Type: text/plain;\r\nX-Priority: 3\r\n\r\nx\r\n", "text/plain"},
      {"MIME-Version after a boundary and a trailing ;",
       "Content-Type: multipart/alternative; boundary=\"=_a\"; \r\nMIME-Version: 1.0\r\n\r\n--=_a\r\n"
       "Content-Type: text/plain; format=flowed\r\n\r\nx\r\n--=_a\r\nContent-Type: text/html\r\n\r\n<p>x\r\n--=_a--\r\n",
       "multipart/alternative(text/plain format=flowed, text/html)"},
      {"Content-Disposition after a trailing ;",
       "Content-Type: message/rfc822;\r\nContent-Disposition: inline\r\n\r\nSubject: fw\r\n\r\ninner\r\n",
       "message/rfc822(text/plain)"},
      {"Content-Transfer-Encoding after a trailing ;",
       "Content-Type: text/html;\r\nContent-Transfer-Encoding: base64\r\n\r\nPHA+eDwvcD4=\r\n", "text/html"},
      {"a folded boundary", "Content-Type: multipart/mixed;\r\n boundary=b1\r\n\r\n--b1\r\nContent-Type: text/html\r\n\r\nx\r\n--b1--\r\n",
       "multipart/mixed(text/html)"},
      {"an unfolded boundary", "Content-Type: multipart/mixed;\r\nboundary=b1\r\n\r\n--b1\r\nContent-Type: text/html\r\n\r\nx\r\n--b1--\r\n",
       "multipart/mixed(text/html)", "multipart/mixed", "multipart/mixed(text/plain)"},
      {"a folded empty value", "Content-Type:\r\n text/html;\r\n\tcharset=windows-1252\r\n\r\n<p>x\r\n", "text/html"},
      {"a charset name without a key", "Content-Type: text/plain; Windows-1252\r\n\r\nx\r\n", "text/plain"},
      {"empty tokens behind the type", "Content-Type: text/html;;;; ;;;\r\n\r\n<p>x\r\n", "text/html"},
      {"a quoted type", "Content-Type: \"text/html\"; charset=windows-1252\r\n\r\n<p>x\r\n", "text/html", "\"text/html\"", "/"},
      {"a value of parameters only", "Content-Type: name=a.txt; charset=windows-1252\r\n\r\nx\r\n", "text/plain name=a.txt",
       nullptr, "/"},
      {"two Content-Types", "Content-Type: text/html\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n<p>x\r\n", "text/html"},
      {"an empty later MIME-Version", "MIME-Version: 1.0\r\nMIME-Version:\r\nContent-Type: text/html\r\n\r\n<p>x\r\n", "text/html"},
      {"a name", "Content-Type: image/jpeg; name=\"a b.jpg\"\r\nContent-Transfer-Encoding: base64\r\n\r\n/9j/\r\n",
       "image/jpeg name=a b.jpg"},
      {"format=flowed", "Content-Type: text/plain; format=flowed; charset=windows-1252\r\n\r\nx \r\ny\r\n", "text/plain format=flowed"},
      {"several", "Content-Type: text/plain; charset=windows-1252; format=flowed; delsp=yes; name=a.txt\r\n\r\nx\r\n",
       "text/plain name=a.txt format=flowed"},
      {"a long name on a folded line", "Content-Type: application/pdf;\r\n name=\"" + long_name + "\"\r\n\r\n%PDF\r\n",
       "application/pdf name=" + long_name},
      // Parameters as readers read them.
      {"a ; in a quoted name", "Content-Type: application/pdf; name=\"Invoice; March.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n",
       "application/pdf name=Invoice; March.pdf"},
      {"a ; in a quoted name behind the boundary",
       "Content-Type: multipart/mixed; boundary=\"a;b\"\r\n\r\n--a;b\r\nContent-Type: text/plain; format=flowed\r\n\r\nx\r\n--a;b\r\n"
       "Content-Type: application/pdf; name=\"Invoice; March.pdf\"; x-mac-type=50444620\r\n\r\n%PDF\r\n--a;b\r\n"
       "Content-Type: image/gif; name=\"a b.gif\"\r\n\r\nGIF\r\n--a;b--\r\n",
       "multipart/mixed(text/plain format=flowed, application/pdf name=Invoice; March.pdf, image/gif name=a b.gif)"},
      {"an escaped quote in a quoted name",
       "Content-Type: text/plain; name=\"say \\\"hi; bye\\\".txt\"; format=flowed; charset=windows-1252\r\n\r\nx\r\n",
       "text/plain name=say \"hi; bye\".txt format=flowed"},
      {"blanks around =", "Content-Type: text/plain; Format = flowed; Name = \"a b.txt\"; Charset = \"windows-1252\"\r\n\r\nx\r\n",
       "text/plain name=a b.txt format=flowed"},
      {"a type without ;", "Content-Type: TEXT/PLAIN charset=US-ASCII; format=flowed\r\n\r\nx\r\n", "text/plain format=flowed",
       "text/plain charset=us-ascii format=flowed", "/"},
      // Left open, a quoted string runs to the end of the value: Python
      // reads a name there, Dovecot none, and the repair's line repeats
      // none, as it repeats no parameter cut short.
      {"a name left open", "Content-Type: text/plain; format=flowed; name=\"abc\r\n\r\nx\r\n", "text/plain format=flowed",
       "text/plain name=abc format=flowed | compat32: text/plain name=\"abc format=flowed"},
      {"a signed message's signature",
       "Content-Type: multipart/signed; micalg=pgp-sha1;\r\n\tprotocol=\"application/pgp-signature\"; boundary=\"s\"\r\n\r\n"
       "--s\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nsigned\r\n--s\r\n"
       "Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n\r\n-----BEGIN PGP SIGNATURE-----\r\n--s--\r\n",
       "multipart/signed(text/plain, application/pgp-signature name=signature.asc)"},
  });
}

class Readers : public testing::Test {
 protected:
  void SetUp() override {
    if (python().empty()) GTEST_SKIP() << "python3 with its email package is not installed";
  }
};

TEST_F(Readers, PythonReadsTheTypeAndCharsetOfEveryRepairedBlock) {
  for (const reader_case& c : reader_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(python_reads(repaired(c.message)), c.python);
  }
}

TEST_F(Readers, PythonReadsTheOriginalsTypesNamesAndFormatsFromTheRepair) {
  for (const type_case& c : type_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(python_reads_parameters(c.message), c.python_original != nullptr ? c.python_original : c.read) << "the original";
    const std::string once = repaired(c.message);
    EXPECT_EQ(python_reads_parameters(once), c.read) << "the repair";
    EXPECT_EQ(repaired(once), once) << "a second run";
  }
}

TEST(DovecotReader, GivesClientsTheOriginalsTypesNamesAndFormatsFromTheRepair) {
  const private_dovecot dovecot;
  if (!dovecot.skip.empty()) GTEST_SKIP() << dovecot.skip;
  const std::vector<type_case> cases = type_cases();
  for (const type_case& c : cases) {
    dovecot.save(c.message);
    dovecot.save(repaired(c.message));
  }
  const std::vector<std::string> structures = dovecot.fetch("imap.bodystructure");
  ASSERT_EQ(structures.size(), 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const char* original = cases[i].dovecot_original != nullptr ? cases[i].dovecot_original : cases[i].read.c_str();
    EXPECT_EQ(describe_structure(structures[2 * i], part_view::parameters), original) << "the original: " << structures[2 * i];
    EXPECT_EQ(describe_structure(structures[2 * i + 1], part_view::parameters), cases[i].read) << "the repair: " << structures[2 * i + 1];
  }
}

TEST(DovecotReader, GivesClientsTheTypeAndCharsetOfEveryRepairedBlock) {
  const private_dovecot dovecot;
  if (!dovecot.skip.empty()) GTEST_SKIP() << dovecot.skip;
  const std::vector<reader_case> cases = reader_cases();
  for (const reader_case& c : cases) dovecot.save(repaired(c.message));
  const std::vector<std::string> structures = dovecot.fetch("imap.bodystructure");
  ASSERT_EQ(structures.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(describe_structure(structures[i]), cases[i].dovecot) << structures[i];
  }
}

TEST(DovecotReader, TheSieveFilterRepairsMailBeforeItIsStored) {
  const private_dovecot dovecot(true);
  if (!dovecot.skip.empty()) GTEST_SKIP() << dovecot.skip;
  const std::vector<reader_case> cases = reader_cases();
  for (const reader_case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result result = dovecot.deliver(c.message);
    EXPECT_EQ(result.status, 0) << result.err << dovecot.log();
  }
  const std::vector<std::string> structures = dovecot.fetch("imap.bodystructure");
  ASSERT_EQ(structures.size(), cases.size()) << dovecot.log();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(describe_structure(structures[i]), cases[i].dovecot) << structures[i];
    // Stored as the repair gives it; Dovecot hands it out with bare line feeds.
    const run_result text = dovecot.doveadm("fetch -u tester text mailbox INBOX uid " + std::to_string(i + 1));
    std::string expected = repaired(cases[i].message);
    std::erase(expected, '\r');
    EXPECT_EQ(text.out, "text:\n" + expected);
  }
  EXPECT_EQ(dovecot.log().find("rror"), std::string::npos) << dovecot.log();
}

/// What an IMAP client is told of a message.
struct served {
  std::string uid, flags, received, structure;
  std::string size;     ///< RFC822.SIZE, the size it announces
  std::string fetched;  ///< what FETCH BODY[] gave: its size where it gave all it announced
  std::string body;     ///< BODY[], escaped by `escaped`
};

/// What an IMAP client is told of a mailbox: its UIDVALIDITY, and each
/// message by its Subject.
struct served_mailbox {
  std::string uidvalidity;
  std::map<std::string, served> messages;
};

/// `bytes` as read_imap.py prints a body: printable ASCII but the
/// backslash as it is, every other byte as \xHH.
std::string escaped(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte < 127 && byte != '\\') {
      text += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      text += hex;
    }
  }
  return text;
}

/// `text` with a CR before every line feed that has none, as Dovecot
/// serves a message.
std::string with_crlf(const std::string& text) {
  std::string wide;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) wide += '\r';
    wide += text[i];
  }
  return wide;
}

/// What a client that logs in over IMAP is told of `mailbox` (read_imap.py).
served_mailbox served_messages(const private_dovecot& dovecot, const std::string& mailbox = "INBOX") {
  const run_result result = run({python(), std::string(MIMEFIX_TESTS) + "/read_imap.py", std::to_string(dovecot.imap_port()),
                                 "tester", IMAP_PASSWORD, mailbox});
  EXPECT_EQ(result.status, 0) << result.err << dovecot.log();
  served_mailbox served_box;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("uidvalidity ")) {
      served_box.uidvalidity = line.substr(12);
      continue;
    }
    std::vector<std::string> fields;
    std::istringstream words(line);
    for (std::string field; std::getline(words, field, '\t');) fields.push_back(field);
    if (fields.size() != 8) {
      ADD_FAILURE() << "read_imap.py said: " << line;
      continue;
    }
    // The BODYSTRUCTURE without its own parentheses, as describe_structure takes it.
    const std::string structure = fields[7].substr(1, fields[7].size() - 2);
    served_box.messages[fields[4]] = {fields[0], fields[2], fields[3], describe_structure(structure),
                                      fields[1], fields[5], fields[6]};
  }
  return served_box;
}

/// A message file of a Maildir, as it lies on disk.
struct stored {
  std::string path;      ///< below the Maildir
  std::string text;
  std::string modified;  ///< as doveadm prints a date
};

/// Every message file in the cur and new folders below `maildir`, by the
/// Subject it holds.
std::map<std::string, stored> stored_messages(const std::string& maildir) {
  std::map<std::string, stored> messages;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(maildir)) {
    const std::string folder = entry.path().parent_path().filename();
    if (!entry.is_regular_file() || (folder != "cur" && folder != "new")) continue;
    const std::string text = read_file(entry.path());
    const std::size_t at = text.find("Subject: ") + 9;
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    tm local {};
    ::localtime_r(&st.st_mtime, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    messages[text.substr(at, text.find_first_of("\r\n", at) - at)] = {
        entry.path().lexically_relative(maildir).string(), text, date};
  }
  return messages;
}

/// The value of ",KEY=" in a Maildir file name, before its flags; -1 where
/// there is none.
long size_in_name(const std::string& path, const std::string& key) {
  const std::string name = std::filesystem::path(path).filename();
  const std::string base = name.substr(0, name.find(':'));
  const std::size_t at = base.find("," + key + "=");
  return at == std::string::npos ? -1 : std::stol(base.substr(at + key.size() + 2));
}

/// `text`'s size with every line end a CR LF, as Dovecot counts W=.
long size_with_crlf(const std::string& text) {
  long size = static_cast<long>(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) size += text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
  return size;
}

/// A name as the script's messages quote it.
std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

/// Runs mimefix-maildir on the Maildir of `dovecot` with `options` (shell
/// words), as root where the test runs as root, the mail user's copy of
/// mimefix (or `programs`) first on PATH.
run_result run_maildir_script(const private_dovecot& dovecot, const std::string& options,
                              const std::string& programs = "") {
  run_options how;
  how.env = {"PATH=" + (programs.empty() ? dovecot.programs() : programs) + ":/usr/bin:/bin:/usr/sbin:/sbin"};
  return shell(shell_word(MIMEFIX_MAILDIR_SCRIPT) + " --status " + shell_word(dovecot.status_command()) + " " + options +
                   " " + shell_word(dovecot.maildir()),
               how);
}

/// Four messages in INBOX (three stored by Dovecot, with their sizes in
/// their names, flagged \Seen, "\Flagged $Label1" and none; one stored by
/// another agent without sizes), one with CR LF line ends and its sizes
/// in a new/ name, and one in a folder of its own ("Sent").
void store_messages(private_dovecot& dovecot) {
  dovecot.save("Subject: one\r\n\r\ncaf\xe9\r\n");
  dovecot.save("Subject: two\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\n\x80 5\r\n");
  dovecot.save("Subject: three\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n"
               "MIME-Version: 1.0\n\nok\n");
  EXPECT_EQ(dovecot.doveadm("flags add -u tester '\\Seen' mailbox INBOX uid 1").status, 0);
  EXPECT_EQ(dovecot.doveadm("flags add -u tester '\\Flagged $Label1' mailbox INBOX uid 2").status, 0);
  write_file(dovecot.maildir() + "/cur/1798000000.P1Q1.host:2,S", "Subject: four\n\nna\xefve\n");
  const std::string five = "Subject: five\r\nX-Mixed: bare\n\r\nlone\rcr\r\n";
  write_file(dovecot.maildir() + "/new/1798000001.M2P2.host,S=" + std::to_string(five.size()) +
                 ",W=" + std::to_string(size_with_crlf(five)),
             five);
  EXPECT_EQ(dovecot.doveadm("mailbox create -u tester Sent").status, 0);
  EXPECT_EQ(dovecot.doveadm("save -u tester -m Sent", "Subject: six\n\ncaf\xe9\n").status, 0);
  dovecot.give_to_user();
}

/// Checks that every message of `box` is served whole, as its file in
/// `files` holds it: all the bytes it announces, which are the file's with
/// CR LF line ends. A message that is no file of `files` (by its Subject)
/// is checked for its size alone.
void expect_served_whole(const served_mailbox& box, const std::map<std::string, stored>& files) {
  for (const auto& [subject, now] : box.messages) {
    SCOPED_TRACE("served: " + subject);
    EXPECT_EQ(now.fetched, now.size);
    const auto file = files.find(subject);
    if (file == files.end()) continue;
    EXPECT_EQ(now.size, std::to_string(size_with_crlf(file->second.text)));
    EXPECT_EQ(now.body, escaped(with_crlf(file->second.text)));
  }
}

/// Why a test of the script against a private Dovecot read over IMAP
/// cannot run, or "".
std::string imap_skip(const private_dovecot& dovecot) {
  if (!dovecot.skip.empty()) return dovecot.skip;
  return python().empty() ? "python3 is not installed (the IMAP client)" : "";
}

// The script as a mail administrator runs it, as root (or as the mail user
// where the test is one), read back by an IMAP client that had cached
// every message (UIDVALIDITY, UIDs, sizes, structures): every message is
// there afterwards with its flags, its received date and its repaired type,
// under a name that says its new sizes, and is served whole, all the bytes
// it announces, which are its file's. A name that changed is a new message
// under a new UID, so no client takes its old size or structure for it; one
// that did not keeps its UID, and nothing stale is served from the cache.
TEST(DovecotMaildir, TheScriptRepairsWithDovecotStoppedAndKeepsFlagsAndDates) {
  private_dovecot dovecot(false, dovecot_run::daemon);
  if (const std::string why = imap_skip(dovecot); !why.empty()) GTEST_SKIP() << why;
  store_messages(dovecot);
  const served_mailbox before = served_messages(dovecot);
  const served_mailbox sent_before = served_messages(dovecot, "Sent");
  ASSERT_EQ(before.messages.size(), 5u) << dovecot.log();
  ASSERT_EQ(sent_before.messages.size(), 1u) << dovecot.log();
  const std::map<std::string, stored> files_before = stored_messages(dovecot.maildir());

  const run_result result = run_maildir_script(
      dovecot, "--stop " + shell_word(dovecot.stop_command()) + " --start " + shell_word(dovecot.start_command()));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "");
  ASSERT_TRUE(dovecot.running()) << "the server was not started again";

  const std::map<std::string, stored> files = stored_messages(dovecot.maildir());
  ASSERT_EQ(files.size(), files_before.size());
  for (const auto& [subject, file] : files) {
    SCOPED_TRACE(file.path);
    if (subject != "three") {
      EXPECT_NE(file.text, files_before.at(subject).text) << "not repaired";
    }
    EXPECT_EQ(file.modified, files_before.at(subject).modified);
    // Every repaired file carries its new sizes, also one that had none.
    const long size = size_in_name(file.path, "S"), wide = size_in_name(file.path, "W");
    if (subject == "three") {
      EXPECT_EQ(file.path, files_before.at(subject).path);
    } else {
      EXPECT_EQ(size, static_cast<long>(file.text.size()));
      EXPECT_EQ(wide, size_with_crlf(file.text));
    }
  }

  const served_mailbox after = served_messages(dovecot);
  const served_mailbox sent_after = served_messages(dovecot, "Sent");
  EXPECT_EQ(after.messages.size(), before.messages.size());
  EXPECT_EQ(sent_after.messages.size(), sent_before.messages.size());
  // The client's cache stays valid: what it holds of a UID is still true.
  EXPECT_EQ(after.uidvalidity, before.uidvalidity);
  EXPECT_EQ(sent_after.uidvalidity, sent_before.uidvalidity);
  for (const auto& [subject, file] : files) {
    SCOPED_TRACE(subject);
    const bool sent = sent_before.messages.count(subject) != 0;
    const served_mailbox& box_before = sent ? sent_before : before;
    const served_mailbox& box = sent ? sent_after : after;
    const served& was = box_before.messages.at(subject);
    if (box.messages.count(subject) == 0) {
      ADD_FAILURE() << "not served";
      continue;
    }
    const served& now = box.messages.at(subject);
    EXPECT_EQ(was.fetched, was.size) << "before the run";
    EXPECT_EQ(now.fetched, now.size);
    EXPECT_EQ(now.size, std::to_string(size_with_crlf(file.text)));
    EXPECT_EQ(now.body, escaped(with_crlf(file.text)));
    EXPECT_EQ(now.flags, was.flags);
    // The date a message arrived is its file's modification time, which
    // mimefix keeps.
    EXPECT_EQ(now.received, was.received);
    EXPECT_EQ(now.received, file.modified);
    EXPECT_EQ(now.structure, subject == "three" ? "text/plain utf-8" : "text/plain iso-8859-1");
    // A new name is a new message to Dovecot. "three" needs no repair: it
    // is left as it is, its name and UID with it.
    const std::string name_before = files_before.at(subject).path, name = file.path;
    const bool renamed = name.substr(0, name.find(':')) != name_before.substr(0, name_before.find(':'));
    EXPECT_EQ(renamed, subject != "three") << name_before << " became " << name;
    if (renamed) {
      EXPECT_NE(now.size, was.size);
      int last = 0;
      for (const auto& [other, cached] : box_before.messages) last = std::max(last, std::stoi(cached.uid));
      EXPECT_GT(std::stoi(now.uid), last);
      for (const auto& [other, served_now] : box.messages) EXPECT_NE(served_now.uid, was.uid) << "the old UID serves " << other;
    } else {
      EXPECT_EQ(now.uid, was.uid);
      EXPECT_EQ(now.size, was.size);
      EXPECT_EQ(now.structure, was.structure);
      EXPECT_EQ(now.body, was.body);
    }
  }
  EXPECT_EQ(dovecot.log().find("rror"), std::string::npos) << dovecot.log();
}

/// Runs mimefix-maildir on `maildir`, with no server to stop or start and
/// the mimefix in `dir`'s bin first on PATH.
run_result run_script_stopping_nothing(const temp_dir& dir, const std::string& maildir) {
  run_options how;
  how.env = {"PATH=" + dir.path("bin") + ":/usr/bin:/bin:/usr/sbin:/sbin"};
  return shell(shell_word(MIMEFIX_MAILDIR_SCRIPT) + " --status true --stop true --start true " + shell_word(maildir), how);
}

// The script leaves a file's name to mimefix, which names each file it
// changes for its new sizes (FixMessageFiles.ARepairedMaildirMessageIsNamedForItsNewSizes):
// with a mimefix that leaves every message as it is, every name stays,
// whatever sizes it says, and no program runs for each file.
TEST(MaildirScript, LeavesTheNamesToMimefix) {
  const std::vector<std::string> files = {"1.M1.host,S=1,W=1:2,S", "2.M2.host,S=1:2,", "3.M3.host:2,S", "4.M4.host"};
  temp_dir dir;
  const std::string maildir = dir.path("Maildir");
  for (const char* sub : {"", "/cur", "/new", "/tmp"}) ::mkdir((maildir + sub).c_str(), 0700);
  ::mkdir(dir.path("bin").c_str(), 0755);
  write_file(dir.path("bin/mimefix"), "#!/bin/sh\nexit 0\n");
  ::chmod(dir.path("bin/mimefix").c_str(), 0755);
  for (const std::string& file : files) write_file(maildir + "/cur/" + file, "Subject: a\n\nb\n");
  const run_result result = run_script_stopping_nothing(dir, maildir);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(names_in(maildir + "/cur"), files);
}

// The script hands mimefix bare file names: one that mimefix would take for
// an option or for the end of options is repaired all the same. Each stands
// alone in its folder.
TEST(MaildirScript, RepairsFilesNamedLikeOptions) {
  temp_dir dir;
  const std::string maildir = dir.path("Maildir");
  for (const char* sub : {"", "/cur", "/new", "/tmp", "/.A", "/.A/cur", "/.A/tmp"}) ::mkdir((maildir + sub).c_str(), 0700);
  const std::string message = "Subject: a\n\nbody\n";
  const std::string files[] = {"/cur/--help", "/new/--", "/.A/cur/--version"};
  for (const std::string& file : files) write_file(maildir + file, message);
  ::mkdir(dir.path("bin").c_str(), 0755);
  std::filesystem::copy_file(MIMEFIX_BINARY, dir.path("bin/mimefix"));
  const run_result result = run_script_stopping_nothing(dir, maildir);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "");
  const std::string repaired =
      "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\nMIME-Version: 1.0\n" + message;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_EQ(read_file(maildir + file + ",S=" + std::to_string(repaired.size()) + ",W=" +
                        std::to_string(size_with_crlf(repaired))),
              repaired);
  }
}

// What the script refuses before it stops anything, and how it is asked.
TEST(MaildirScript, RefusesBeforeItStopsAnything) {
  temp_dir dir;
  const std::string maildir = dir.path("Maildir");
  for (const char* sub : {"", "/cur", "/new", "/tmp", "/.Sent", "/.Sent/cur", "/.Sent/tmp"}) {
    ::mkdir((maildir + sub).c_str(), 0700);
  }
  write_file(maildir + "/cur/1.M1.host,S=3:2,S", "a\n\n");
  ::mkdir(dir.path("bin").c_str(), 0755);
  write_file(dir.path("bin/mimefix"), "#!/bin/sh\nexit 0\n");
  ::chmod(dir.path("bin/mimefix").c_str(), 0755);
  const std::string usage = "usage: mimefix-maildir [--stop COMMAND] [--start COMMAND] [--status COMMAND] MAILDIR...\n";
  const std::string stop = "--status true --stop " + shell_word("touch " + dir.path("stopped")) + " --start true ";
  struct refusal_case {
    const char* name;
    std::string words;   // after the script; @ is the directory
    std::string setup;   // a shell line run before, in the directory
    bool programs;       // the stand-in mimefix on PATH
    int status;
    std::string err;     // @ is the directory
  };
  const refusal_case cases[] = {
      {"not a Maildir", stop + "@/bin", "", true, 1,
       "mimefix-maildir: @/bin is not a Maildir (it has no cur folder); nothing was stopped or changed\n"},
      {"a backup left by an earlier run", stop + "@/Maildir", "touch Maildir/.Sent/cur/2.M2.bak", true, 1,
       "mimefix-maildir: @/Maildir holds backups an earlier run left; nothing was stopped or changed\n"
       "mimefix-maildir: each is the whole original of a message, to be put back first:\n"
       "@/Maildir/.Sent/cur/2.M2.bak\n"},
      // Names come out with their control characters made visible.
      {"a backup named with escape sequences", stop + "@/Maildir",
       "touch \"Maildir/cur/$(printf '\\033]0;owned\\007\\nmimefix-maildir: done')x.bak\"", true, 1,
       "mimefix-maildir: @/Maildir holds backups an earlier run left; nothing was stopped or changed\n"
       "mimefix-maildir: each is the whole original of a message, to be put back first:\n"
       "@/Maildir/cur/?]0;owned??mimefix-maildir: donex.bak\n"},
      // mimefix names only the messages of a folder with tmp beside it for their sizes.
      {"a cur without tmp beside it", stop + "@/Maildir", "mkdir Maildir/.Odd Maildir/.Odd/cur", true, 1,
       "mimefix-maildir: @/Maildir has cur or new folders without tmp beside them; nothing was stopped or changed:\n"
       "@/Maildir/.Odd/cur\n"},
      {"no mimefix", stop + "@/Maildir", "", false, 1,
       "mimefix-maildir: the owner of @/Maildir (uid " + std::to_string(::geteuid()) +
           ") finds no mimefix on PATH; nothing was stopped or changed\n"},
      {"no Maildir", stop, "", true, 64, usage},
      {"an unknown option", "--restart x @/Maildir", "", true, 64, "mimefix-maildir: unknown option --restart\n" + usage},
      {"--stop without its command", "--stop", "", true, 64, usage},
      {"--version with a Maildir", "--version @/Maildir", "", true, 64, usage},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    run_options how;
    how.env = {"PATH=" + (c.programs ? dir.path("bin") + ":" : "") + "/usr/bin:/bin:/usr/sbin:/sbin"};
    const run_result result =
        shell("cd " + shell_word(dir.dir) + " && { " + (c.setup.empty() ? ":" : c.setup) + "; } && " +
                  shell_word(MIMEFIX_MAILDIR_SCRIPT) + " " + in_dir(c.words, dir),
              how);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, in_dir(c.err, dir));
    EXPECT_FALSE(exists(dir.path("stopped")));
    EXPECT_EQ(read_file(maildir + "/cur/1.M1.host,S=3:2,S"), "a\n\n");
    std::remove((maildir + "/.Sent/cur/2.M2.bak").c_str());
    shell("cd " + shell_word(maildir) + " && rm -rf .Odd cur/*.bak");
  }
  const run_result help = shell(shell_word(MIMEFIX_MAILDIR_SCRIPT) + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.substr(0, usage.size()), usage);
  EXPECT_NE(help.out.find("man mimefix-maildir"), std::string::npos);
}

// The script says the version of the mimefix it comes with, which the
// build gives both.
TEST(MaildirScript, SaysTheVersionOfItsMimefix) {
  const run_result version = shell(shell_word(MIMEFIX_MAILDIR_SCRIPT) + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out, std::string("mimefix-maildir ") + MIMEFIX_VERSION + "\n");
  EXPECT_EQ("mimefix" + version.out.substr(version.out.find(' ')), run({MIMEFIX_BINARY, "--version"}).out);
}

// A server that does not stop (the stop command fails, as systemctl does
// for a user who may not stop it): nothing is repaired and nothing started.
TEST(DovecotMaildir, TheScriptRepairsNothingWhenTheServerDoesNotStop) {
  private_dovecot dovecot(false, dovecot_run::daemon);
  if (const std::string why = imap_skip(dovecot); !why.empty()) GTEST_SKIP() << why;
  store_messages(dovecot);
  const std::map<std::string, stored> files_before = stored_messages(dovecot.maildir());
  const served_mailbox before = served_messages(dovecot);
  temp_dir dir;
  const std::string stop = "echo 'Failed to stop dovecot.service: Access denied' >&2; exit 5";
  const run_result result =
      run_maildir_script(dovecot, "--stop " + shell_word(stop) + " --start " + shell_word("touch " + dir.path("started")));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "Failed to stop dovecot.service: Access denied\nmimefix-maildir: " + in_quotes(stop) +
                            " failed (status 5); nothing was repaired\n");
  const std::map<std::string, stored> files = stored_messages(dovecot.maildir());
  ASSERT_EQ(files.size(), files_before.size());
  for (const auto& [subject, was] : files_before) {
    EXPECT_EQ(files.at(subject).path, was.path);
    EXPECT_EQ(files.at(subject).text, was.text) << was.path;
  }
  EXPECT_FALSE(exists(dir.path("started")));
  EXPECT_TRUE(dovecot.running());
  // A client is told what it was told before.
  const served_mailbox after = served_messages(dovecot);
  EXPECT_EQ(after.uidvalidity, before.uidvalidity);
  EXPECT_EQ(after.messages.size(), before.messages.size());
  for (const auto& [subject, was] : before.messages) {
    SCOPED_TRACE(subject);
    if (after.messages.count(subject) == 0) {
      ADD_FAILURE() << "not served";
      continue;
    }
    const served& now = after.messages.at(subject);
    EXPECT_EQ(now.uid, was.uid);
    EXPECT_EQ(now.size, was.size);
    EXPECT_EQ(now.structure, was.structure);
    EXPECT_EQ(now.body, was.body);
  }
  expect_served_whole(after, files);
}

// A repair that fails leaves the server stopped and says why: mimefix's own
// error lines, its status and every backup left, which holds the original.
// The one message made to fail lies alone in a folder of its own, where
// mimefix fails the first read of its repair (the second read: the first is
// the look before the move) and the putting back after it.
TEST(DovecotMaildir, AFailedRepairStartsNothingAndNamesTheStatusAndTheBackupLeft) {
  private_dovecot dovecot(false, dovecot_run::daemon);
  if (const std::string why = imap_skip(dovecot); !why.empty()) GTEST_SKIP() << why;
  store_messages(dovecot);
  EXPECT_EQ(dovecot.doveadm("mailbox create -u tester Drafts").status, 0);
  const std::string drafts = dovecot.maildir() + "/.Drafts/cur";
  const std::string target = "1798000002.M3P3.host,S=22,W=25:2,D";
  const std::string original = "Subject: seven\n\ncaf\xe9\n";
  write_file(drafts + "/" + target, original);
  dovecot.give_to_user();
  ASSERT_EQ(names_in(drafts), std::vector<std::string>{target});
  const served_mailbox before = served_messages(dovecot);
  const std::map<std::string, stored> files_before = stored_messages(dovecot.maildir());
  ASSERT_TRUE(exists(dovecot.maildir() + "/dovecot.index.cache"));

  temp_dir dir;
  ::chmod(dir.dir.c_str(), 0755);
  // The script's arguments are "--" and the names.
  write_file(dir.path("mimefix"), "#!/bin/sh\ncase \" $* \" in *" + shell_word(" " + target + " ") +
                                      "*) exec env LD_PRELOAD=" +
                                      shell_word(reachable_program(MIMEFIX_FAIL_CALL)) +
                                      " ASAN_OPTIONS=verify_asan_link_order=0 MIMEFIX_FAIL=read:2:EIO,rename:2:EACCES " +
                                      shell_word(dovecot.programs() + "/mimefix") + " \"$@\";; esac\nexec " +
                                      shell_word(dovecot.programs() + "/mimefix") + " \"$@\"\n");
  ::chmod(dir.path("mimefix").c_str(), 0755);
  const run_result result = run_maildir_script(
      dovecot, "--stop " + shell_word(dovecot.stop_command()) + " --start " + shell_word("touch " + dir.path("started")),
      dir.dir);
  const std::string backup = "1798000002.M3P3.bak";
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, drafts + "/" + target + ": Input/output error\n" + drafts + "/" + backup + ": Permission denied\n"
                        "mimefix-maildir: the repair of " + dovecot.maildir() +
                        " failed (mimefix status 4); the server was not started\n"
                        "mimefix-maildir: left: each of these is the whole original of a message, to be put back by "
                        "hand:\n" + drafts + "/" + backup + "\n");
  EXPECT_FALSE(exists(dir.path("started")));
  EXPECT_FALSE(dovecot.running());
  EXPECT_EQ(names_in(drafts), std::vector<std::string>{backup});
  EXPECT_EQ(read_file(drafts + "/" + backup), original);
  // The others are repaired, each under the name of its new sizes, and
  // the cache is gone: a server started by hand serves each right.
  const std::map<std::string, stored> files = stored_messages(dovecot.maildir());
  for (const auto& [subject, was] : files_before) {
    if (subject == "seven") continue;
    SCOPED_TRACE(was.path);
    if (subject != "three") {
      EXPECT_NE(files.at(subject).text, was.text);
      EXPECT_EQ(size_in_name(files.at(subject).path, "S"), static_cast<long>(files.at(subject).text.size()));
      EXPECT_EQ(size_in_name(files.at(subject).path, "W"), size_with_crlf(files.at(subject).text));
    } else {
      EXPECT_EQ(files.at(subject).path, was.path);
    }
  }
  EXPECT_FALSE(exists(dovecot.maildir() + "/dovecot.index.cache"));
  dovecot.start();
  ASSERT_EQ(dovecot.skip, "");
  const served_mailbox after = served_messages(dovecot);
  EXPECT_EQ(after.uidvalidity, before.uidvalidity);
  EXPECT_EQ(after.messages.size(), before.messages.size());
  for (const auto& [subject, now] : after.messages) {
    SCOPED_TRACE(subject);
    EXPECT_EQ(now.structure, subject == "three" ? "text/plain utf-8" : "text/plain iso-8859-1");
    EXPECT_EQ(now.uid == before.messages.at(subject).uid, subject == "three");
  }
  expect_served_whole(after, files);
}

// A file in cur that is no mail message (a JPEG) is listed and left
// alone, and the run is no failure; run with the server already stopped,
// as a failed run leaves it, the script does not stop it again, repairs,
// and starts it. Dovecot then serves every message whole, sizes and all.
TEST(DovecotMaildir, ANonMessageIsLeftAloneAndARunWithTheServerStoppedFinishes) {
  private_dovecot dovecot(false, dovecot_run::daemon);
  if (const std::string why = imap_skip(dovecot); !why.empty()) GTEST_SKIP() << why;
  store_messages(dovecot);
  (void)served_messages(dovecot);
  const std::string jpeg = std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11) + std::string(300, '\x7f');
  const std::string photo = "1798000003.M4P4.host,S=311,W=311:2,S";
  write_file(dovecot.maildir() + "/cur/" + photo, jpeg);
  dovecot.give_to_user();
  ASSERT_EQ(shell(dovecot.stop_command()).status, 0);
  ASSERT_FALSE(dovecot.running());
  temp_dir dir;
  const run_result result = run_maildir_script(
      dovecot, "--stop " + shell_word("touch " + dir.path("stopped")) + " --start " + shell_word(dovecot.start_command()));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "mimefix-maildir: the server is not running (an earlier run may have left it stopped): "
                        "nothing to stop\n"
                        "mimefix-maildir: left alone in " + dovecot.maildir() + ", as no mail message (in their folders):\n" +
                        dovecot.maildir() + "/cur/" + photo + "\n");
  EXPECT_FALSE(exists(dir.path("stopped")));
  ASSERT_TRUE(dovecot.running());
  EXPECT_EQ(read_file(dovecot.maildir() + "/cur/" + photo), jpeg);
  // Each message as Dovecot serves it, the JPEG too (with no Subject).
  const std::map<std::string, stored> files = stored_messages(dovecot.maildir());
  const served_mailbox inbox = served_messages(dovecot);
  EXPECT_EQ(inbox.messages.size(), 6u);
  EXPECT_EQ(inbox.messages.count(""), 1u);
  expect_served_whole(inbox, files);
  expect_served_whole(served_messages(dovecot, "Sent"), files);
  EXPECT_EQ(dovecot.log().find("rror"), std::string::npos) << dovecot.log();
}

// A Maildir reached through a link is the one the link leads to, with or
// without a trailing slash; a Maildir with no files in its cur and new says so.
TEST(MaildirScript, AMaildirThatIsALinkIsRepairedEitherWay) {
  const std::string message = "Subject: a\n\ncaf\xe9\n";
  for (const char* slash : {"", "/"}) {
    SCOPED_TRACE(*slash == '\0' ? "no slash" : "a trailing slash");
    temp_dir dir;
    for (const char* sub : {"real", "real/cur", "real/new", "real/tmp", "bin"}) ::mkdir(dir.path(sub).c_str(), 0755);
    ASSERT_EQ(::symlink("real", dir.path("Maildir").c_str()), 0);
    std::filesystem::copy_file(MIMEFIX_BINARY, dir.path("bin/mimefix"));
    write_file(dir.path("real/cur/1.M1.host:2,S"), message);
    const run_result result = run_script_stopping_nothing(dir, dir.path("Maildir") + slash);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> names = names_in(dir.path("real/cur"));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0], "1.M1.host:2,S") << "not repaired";
  }
  temp_dir dir;
  for (const char* sub : {"Maildir", "Maildir/cur", "Maildir/new", "Maildir/tmp", "bin"}) {
    ::mkdir(dir.path(sub).c_str(), 0755);
  }
  std::filesystem::copy_file(MIMEFIX_BINARY, dir.path("bin/mimefix"));
  const run_result result = run_script_stopping_nothing(dir, dir.path("Maildir"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "mimefix-maildir: " + dir.path("Maildir") + " has no files in its cur and new folders: nothing to repair\n");
}

// As root, on a Maildir reached through a link that neither root nor the
// Maildir's owner made: refused before anything is stopped. A link its
// owner made is followed.
TEST(MaildirScript, RefusesAMaildirReachedThroughAnotherUsersLink) {
  if (!is_root()) GTEST_SKIP() << "needs root, to give the link and the Maildir owners of their own";
  temp_dir dir;
  ::chmod(dir.dir.c_str(), 0755);
  for (const char* sub : {"anna", "anna/Maildir", "anna/Maildir/cur", "anna/Maildir/new", "anna/Maildir/tmp", "eve", "bin"}) {
    ::mkdir(dir.path(sub).c_str(), 0755);
  }
  std::filesystem::copy_file(MIMEFIX_BINARY, dir.path("bin/mimefix"));
  ::chmod(dir.path("bin/mimefix").c_str(), 0755);
  const std::string message = "Subject: a\n\ncaf\xe9\n";
  write_file(dir.path("anna/Maildir/cur/1.M1.host:2,S"), message);
  shell("chown -R 65534:65534 " + shell_word(dir.path("anna")));
  ASSERT_EQ(::symlink(dir.path("anna").c_str(), dir.path("eve/mail").c_str()), 0);
  ASSERT_EQ(::lchown(dir.path("eve/mail").c_str(), 1, 1), 0);
  run_options how;
  how.env = {"PATH=" + dir.path("bin") + ":/usr/bin:/bin:/usr/sbin:/sbin"};
  const std::string script = shell_word(MIMEFIX_MAILDIR_SCRIPT) + " --status true --stop " +
                             shell_word("touch " + dir.path("stopped")) + " --start true ";
  const run_result refused = shell(script + shell_word(dir.path("eve/mail/Maildir")), how);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "mimefix-maildir: " + dir.path("eve/mail/Maildir") +
                             " is reached through a link of uid 1, neither root nor its owner (uid 65534); "
                             "nothing was stopped or changed\n");
  EXPECT_FALSE(exists(dir.path("stopped")));
  EXPECT_EQ(names_in(dir.path("anna/Maildir/cur")), std::vector<std::string>{"1.M1.host:2,S"});
  ASSERT_EQ(::lchown(dir.path("eve/mail").c_str(), 65534, 65534), 0);
  const run_result followed = shell(script + shell_word(dir.path("eve/mail/Maildir")), how);
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_TRUE(exists(dir.path("stopped")));
  EXPECT_NE(names_in(dir.path("anna/Maildir/cur")), std::vector<std::string>{"1.M1.host:2,S"});
}

// mutt and s-nail reading the files of a store themselves, as a user on the
// machine that holds the mail does: a Maildir whose messages were repaired
// in place, and an mbox the filter wrote, all with bare line feeds.
class DirectReaders : public testing::Test {
 protected:
  struct shown_message {
    std::string name;
    std::string repaired;            // with its envelope line, for an mbox
    std::vector<std::string> words;  // of its body, which a reader must show
  };

  void SetUp() override {
    const std::pair<const char*, std::vector<std::string>> fixtures[] = {
        {"bare_lf.msg", {"hello", "bye"}},
        {"from_lines.msg", {"From the start it was clear.", "From here on, plain text."}},
        {"lf_then_crlf.msg", {"body one", "body two"}},
    };
    for (const char* sub : {"Maildir", "Maildir/cur", "Maildir/new", "Maildir/tmp", "home"}) {
      ::mkdir(dir_.path(sub).c_str(), 0700);
    }
    std::string mbox;
    for (const auto& [name, words] : fixtures) {
      const std::string text = fixture(name);
      const std::string file = dir_.path("Maildir/cur/" + std::to_string(messages_.size() + 1) + ".test:2,S");
      write_file(file, text);
      const run_result repair = run_mimefix({file});
      ASSERT_EQ(repair.status, 0) << repair.err;
      // The repaired file has the name of its new sizes.
      const std::string repaired = dir_.path("Maildir/cur/" + maildir_name(messages_.size()));
      ASSERT_TRUE(exists(repaired)) << name;
      ASSERT_EQ(read_file(repaired).find('\r'), std::string::npos) << name;
      // An mbox keeps a body line from being taken for an envelope line.
      std::string escaped;
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
        if (at > 0 && text.compare(at, 5, "From ") == 0) escaped += '>';
        escaped.append(text, at, end - at);
        at = end;
      }
      run_options filter;
      filter.input = "From sender@example.org Tue Dec 22 05:00:00 2026\n" + escaped;
      const run_result piped = run_mimefix({}, filter);
      ASSERT_EQ(piped.status, 0) << piped.err;
      mbox += piped.out + "\n";
      messages_.push_back({name, piped.out, words});
    }
    write_file(dir_.path("mbox"), mbox);
  }

  // The name of the repaired message `i` in cur: its sizes added.
  std::string maildir_name(std::size_t i) const {
    for (const std::string& name : names_in(dir_.path("Maildir/cur"))) {
      if (name.starts_with(std::to_string(i + 1) + ".test,S=")) return name;
    }
    return std::to_string(i + 1) + ".test:2,S";
  }

  // What a reader showed must be every message's words, with no CR in it.
  void expect_shown(const std::string& shown, const shown_message& m) {
    EXPECT_EQ(shown.find('\r'), std::string::npos) << "a CR shown as ^M:\n" << shown;
    for (const std::string& word : m.words) EXPECT_NE(shown.find(word), std::string::npos) << word << " not in:\n" << shown;
  }

  temp_dir dir_;
  std::vector<shown_message> messages_;
};

TEST_F(DirectReaders, SNailShowsEveryMessageOfTheMaildirAndTheMbox) {
  const std::string s_nail = find_program("s-nail");
  if (s_nail.empty()) GTEST_SKIP() << "s-nail is not installed";
  for (const char* box : {"Maildir", "mbox"}) {
    SCOPED_TRACE(box);
    run_options options;
    options.env = {"HOME=" + dir_.path("home"), "MAILRC=/dev/null"};
    options.input = "type *\nquit\n";
    const run_result result = run({s_nail, "-n", "-R", "-Snosave", "-Sttycharset=utf-8", "-f", dir_.path(box)}, options);
    EXPECT_EQ(result.status, 0) << "s-nail ended by a signal or an error: " << result.err;
    EXPECT_EQ(result.err.find("Not a header line"), std::string::npos) << result.err;
    for (const shown_message& m : messages_) {
      SCOPED_TRACE(m.name);
      expect_shown(result.out, m);
    }
  }
}

TEST_F(DirectReaders, MuttShowsEachMessageWithoutControlCharacters) {
  const std::string mutt = find_program("mutt");
  const std::string script = find_program("script");
  if (mutt.empty()) GTEST_SKIP() << "mutt is not installed";
  if (script.empty()) GTEST_SKIP() << "script (util-linux), for mutt's terminal, is not installed";
  // mutt hands the message as it shows it to its pager; this one keeps it
  // and ends mutt, which would wait for keys after it.
  write_file(dir_.path("pager"), "#!/bin/sh\ncat \"$1\" > '" + dir_.path("shown") + "'\nkill -TERM \"$(cat '" +
                                     dir_.path("pid") + "')\"\n");
  ::chmod(dir_.path("pager").c_str(), 0700);
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    const shown_message& m = messages_[i];
    // A Maildir and an mbox of the one message, so that it is the one shown.
    const std::string maildir = dir_.path("one" + std::to_string(i));
    for (const char* sub : {"", "/cur", "/new", "/tmp"}) ::mkdir((maildir + sub).c_str(), 0700);
    std::filesystem::copy_file(dir_.path("Maildir/cur/" + maildir_name(i)), maildir + "/cur/1.test:2,S");
    write_file(maildir + ".mbox", m.repaired + "\n");
    for (const std::string& box : {maildir, maildir + ".mbox"}) {
      SCOPED_TRACE(m.name + " in " + box);
      ::unlink(dir_.path("shown").c_str());
      const std::string line = "echo $$ > " + shell_word(dir_.path("pid")) + "; exec " + shell_word(mutt) +
                               " -n -F /dev/null -R -f " + shell_word(box) + " -e " +
                               shell_word("set pager=\"" + dir_.path("pager") + "\" wait_key=no") +
                               " -e 'push <display-message>'";
      run_options options;
      options.env = {"HOME=" + dir_.path("home"), "TERM=vt100"};
      ::mkdir(dir_.path("home/Mail").c_str(), 0700);
      const run_result result = run({script, "-qec", line, "/dev/null"}, options);
      EXPECT_EQ(result.status, 0) << result.out << result.err;
      ASSERT_TRUE(exists(dir_.path("shown"))) << "mutt showed nothing:\n" << result.out << result.err;
      expect_shown(read_file(dir_.path("shown")), m);
    }
  }
}

// Whole mboxes repaired in place, read before and after by the programs
// that read an mbox file themselves: each must find the same messages, with
// the same Message-IDs and Subjects, and every message the repair's lines.

/// A message as mail programs write it, of one of several kinds by `n`,
/// with the line end `eol`; its Message-ID and Subject name `n`.
std::string written_message(int n, const std::string& eol) {
  const std::string number = std::to_string(n);
  const std::string head = "From: Sender " + number + " <s" + number + "@example.org>" + eol + "To: anna@example.org" +
                           eol + "Subject: message " + number + eol + "Date: Tue, 22 Dec 2026 05:00:00 +0000" + eol +
                           "Message-ID: <" + number + ".mbox@example.org>" + eol;
  const std::string boundary = "=_b" + number;
  switch (n % 7) {
    case 0:  // a part without charset, an attachment
      return head + "MIME-Version: 1.0" + eol + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"" + eol + eol +
             "--" + boundary + eol + "Content-Type: text/plain" + eol + eol + "see the attached caf\xe9 menu" + eol +
             "--" + boundary + eol + "Content-Type: application/pdf; name=\"menu.pdf\"" + eol +
             "Content-Transfer-Encoding: base64" + eol + eol + "JVBERi0xLjQK" + eol + "--" + boundary + "--" + eol;
    case 1:
      return head + "Content-Type: text/plain; charset=windows-1252" + eol + eol + "\x93quoted\x94 caf\xe9" + eol;
    case 2:  // untyped
      return head + eol + "caf\xe9 au lait" + eol;
    case 3:  // From lines in the body: escaped, within a paragraph, and one after an empty line that is no envelope line
      return head + eol + "as the saying goes" + eol + ">From the archives of the list" + eol +
             "and the next line begins with it:" + eol + "From the start it was clear." + eol + eol +
             "From here on, plain text." + eol;
    case 4:
      return head + "Content-Type: text/html" + eol + eol + "<p>caf\xe9</p>" + eol;
    case 5:  // nothing to repair
      return head + "MIME-Version: 1.0" + eol + "Content-Type: text/plain; charset=utf-8" + eol +
             "Content-Transfer-Encoding: 8bit" + eol + eol + "caf\xc3\xa9" + eol;
    default:  // alternatives: flowed text without charset, HTML in another windows charset
      return head + "MIME-Version: 1.0" + eol + "Content-Type: multipart/alternative;" + eol + "\tboundary=\"" + boundary +
             "\"" + eol + eol + "--" + boundary + eol + "Content-Type: text/plain; format=flowed" + eol + eol + "caf\xe9 " +
             eol + "au lait" + eol + "--" + boundary + eol + "Content-Type: text/html; charset=windows-1250" + eol +
             "Content-Transfer-Encoding: quoted-printable" + eol + eol + "<p>k=E1va</p>" + eol + "--" + boundary + "--" + eol;
  }
}

std::string envelope_line(int n) {
  const int second = n % 60;
  return "From s" + std::to_string(n) + "@example.org Tue Dec 22 05:00:" + (second < 10 ? "0" : "") +
         std::to_string(second) + " 2026";
}

/// How the readers list message `n`: "MESSAGE-ID<tab>SUBJECT".
std::string listed(int n) {
  std::string line(1, '<');
  line += std::to_string(n) + ".mbox@example.org>\tmessage " + std::to_string(n);
  return line;
}

/// An mbox file and the messages mutt must find in it, in order, as
/// `listed` gives them ("-<tab>-" for one without either).
struct mbox_case {
  std::string name;
  std::string mbox;
  std::vector<std::string> messages;
};

/// An mbox as delivery agents append to one: envelope line, the message as
/// it came (every fifth with CR LF), an empty line of a bare line feed; one
/// message with no header after its envelope line.
mbox_case agents_mbox(int count) {
  mbox_case c{"an mbox as agents write it", "", {}};
  for (int n = 1; n <= count; ++n) {
    if (n == count / 2) {
      c.mbox += envelope_line(1000 + n) + "\n\nno header, only a body\n\n";
      c.messages.push_back("-\t-");
    }
    c.mbox += envelope_line(n) + "\n" + written_message(n, n % 5 == 4 ? "\r\n" : "\n") + "\n";
    c.messages.push_back(listed(n));
  }
  return c;
}

/// An mbox whose Content-Lengths and envelope lines mutt reads in ways of
/// its own: two Content-Lengths, the first wrong; one with a plus; one with
/// more leading zeros than digits; one folded onto a second line, which
/// mutt takes for no number; a year after a zone with a plus. Each body
/// but the last quotes a message after an empty line, which only a
/// Content-Length that counts keeps inside it.
mbox_case counted_mbox() {
  mbox_case c{"an mbox of Content-Lengths and envelope lines as mutt reads them", "", {}};
  const std::string quoted = "\nFrom s9@example.org Tue Dec 22 05:00:09 2026\nSubject: quoted\n\nthe quoted one\n";
  const char* const fields[] = {"Content-Length: 5\nContent-Length: %", "Content-Length: +%",
                                "Content-Length: 0000000000000000000000%", "Content-Length: %\n more"};
  for (int n = 202; n <= 205; ++n) {
    const std::string message = written_message(n, "\n");
    const std::size_t body = message.find("\n\n") + 2;
    const std::string counted = message.substr(body) + quoted;
    std::string field = fields[n - 202];
    field.replace(field.find('%'), 1, std::to_string(counted.size()));
    c.mbox += envelope_line(n) + "\n" + field + "\n" + message.substr(0, body) + counted + "\n";
    c.messages.push_back(listed(n));
  }
  c.messages.push_back("-\tquoted");
  c.mbox += "From s206@example.org Tue Dec 22 05:00:06 MET +0200 2026\n" + written_message(206, "\n");
  c.messages.push_back(listed(206));
  return c;
}

/// The fields of a tab-separated line.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) fields.push_back(line.substr(at, tab - at));
  fields.push_back(line.substr(at));
  return fields;
}

/// What read_mbox.py says of each message: Message-ID, Subject, blocks.
std::vector<std::vector<std::string>> python_mbox_lines(const std::vector<std::string>& args) {
  std::vector<std::string> command = {python(), std::string(MIMEFIX_TESTS) + "/read_mbox.py"};
  command.insert(command.end(), args.begin(), args.end());
  const run_result result = run(command);
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(fields_of(line));
  return lines;
}

std::vector<std::string> ids_and_subjects(const std::vector<std::vector<std::string>>& lines) {
  std::vector<std::string> listing;
  for (const auto& fields : lines) listing.push_back(fields.size() < 2 ? "?" : fields[0] + "\t" + fields[1]);
  return listing;
}

/// The messages of `mbox` as mutt finds them: it pipes every one, each by
/// itself, to a script that keeps it in a file, and those are read by
/// Python. `screen` gets what mutt showed.
std::vector<std::string> mutt_lists(const std::string& mbox, std::string& screen) {
  temp_dir dir;
  ::mkdir(dir.path("home").c_str(), 0700);
  ::mkdir(dir.path("home/Mail").c_str(), 0700);
  ::mkdir(dir.path("piped").c_str(), 0700);
  write_file(dir.path("keep"), "#!/bin/sh\nn=$(ls " + shell_word(dir.path("piped")) + " | wc -l)\ncat > " +
                                   shell_word(dir.path("piped")) + "/$((n + 1))\n");
  ::chmod(dir.path("keep").c_str(), 0700);
  const std::string line = "exec " + shell_word(find_program("mutt")) + " -n -F /dev/null -R -f " + shell_word(mbox) +
                           " -e 'set sort=mailbox-order quit=yes wait_key=no pipe_split=yes pipe_decode=no' -e " +
                           shell_word("push '<tag-pattern>~A<enter><tag-prefix><pipe-message>" + dir.path("keep") +
                                      "<enter><exit>'");
  run_options options;
  options.env = {"HOME=" + dir.path("home"), "TERM=vt100"};
  const run_result result = run({find_program("script"), "-qec", line, "/dev/null"}, options);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  screen = result.out + result.err;
  std::vector<std::string> files;
  for (std::size_t n = 1; exists(dir.path("piped/" + std::to_string(n))); ++n) files.push_back(dir.path("piped/" + std::to_string(n)));
  if (files.empty()) return {};
  files.insert(files.begin(), "files");
  return ids_and_subjects(python_mbox_lines(files));
}

/// The messages of `mbox` as s-nail shows them all (`Type *`), each by the
/// Message-ID and Subject of its header; `errors` gets what it warned.
std::vector<std::string> s_nail_lists(const std::string& mbox, std::string& errors) {
  temp_dir dir;
  run_options options;
  options.env = {"HOME=" + dir.dir, "MAILRC=/dev/null"};
  options.input = "Type *\nquit\n";
  const run_result result =
      run({find_program("s-nail"), "-n", "-R", "-Snosave", "-Sttycharset=utf-8", "-f", mbox}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  errors = result.err;
  std::vector<std::string> listing;
  std::istringstream in(result.out);
  bool in_header = false;
  std::string id, subject;
  const auto field = [](const std::string& line, const std::string& name, std::string& value) {
    if (line.compare(0, name.size(), name) == 0) value = line.substr(name.size());
  };
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[-- Message ")) {
      listing.emplace_back();
      in_header = true;
      id = subject = "-";
    } else if (in_header && line.empty()) {
      in_header = false;
    } else if (in_header) {
      field(line, "Message-ID: ", id);
      field(line, "Subject: ", subject);
      listing.back() = id + "\t" + subject;
    }
  }
  return listing;
}

/// The messages of `mbox` as Dovecot's mbox storage serves them, read from
/// a copy (Dovecot writes its own headers into the mbox it reads).
std::vector<std::string> dovecot_lists(const private_dovecot& dovecot, const std::string& mbox, const std::string& name) {
  const std::string copy = dovecot.path(name + ".mbox");
  std::filesystem::copy_file(mbox, copy, std::filesystem::copy_options::overwrite_existing);
  ::mkdir(dovecot.path(name).c_str(), 0700);
  dovecot.give_to_user();
  const run_result result = dovecot.doveadm("-o " + shell_word("mail_location=mbox:" + dovecot.path(name) + ":INBOX=" + copy +
                                                              ":INDEX=MEMORY") +
                                            " fetch -u tester 'hdr.message-id hdr.subject' mailbox INBOX all");
  EXPECT_EQ(result.status, 0) << result.err << dovecot.log();
  std::vector<std::string> listing;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) {
    const auto value = [&](const std::string& key) {
      const std::string said = line.substr(key.size());
      return said.empty() ? std::string("-") : said;
    };
    if (line.starts_with("hdr.message-id: ")) listing.push_back(value("hdr.message-id: "));
    if (line.starts_with("hdr.subject: ") && !listing.empty()) listing.back() += "\t" + value("hdr.subject: ");
  }
  return listing;
}

/// `listing` as lines, for a failure to show which differ.
std::string lines_of(const std::vector<std::string>& listing) {
  std::string lines;
  for (const std::string& line : listing) lines += line + "\n";
  return lines;
}

/// What every reader lists of one mbox, a line a message.
struct mbox_listings {
  std::string python, mutt, s_nail, dovecot;
  std::string mutt_screen, s_nail_errors;
};

mbox_listings list_mbox(const private_dovecot& dovecot, const std::string& mbox, const std::string& name) {
  mbox_listings said;
  said.python = lines_of(ids_and_subjects(python_mbox_lines({"mbox", mbox})));
  said.mutt = lines_of(mutt_lists(mbox, said.mutt_screen));
  said.s_nail = lines_of(s_nail_lists(mbox, said.s_nail_errors));
  said.dovecot = lines_of(dovecot_lists(dovecot, mbox, name));
  return said;
}

/// An mbox that Dovecot itself wrote, delivering `count` messages through
/// dovecot-lda into mbox storage: each message gains Dovecot's
/// Content-Length, and no body line is escaped.
mbox_case dovecot_mbox(const private_dovecot& dovecot, int count) {
  mbox_case c{"an mbox Dovecot wrote", "", {}};
  const std::string settings = "-o " + shell_word("mail_location=mbox:" + dovecot.path("delivered") +
                                                  ":INBOX=" + dovecot.path("delivered.mbox"));
  ::mkdir(dovecot.path("delivered").c_str(), 0700);
  dovecot.give_to_user();
  for (int n = 1; n <= count; ++n) {
    const run_result result = dovecot.deliver(written_message(n, "\n"), settings);
    EXPECT_EQ(result.status, 0) << result.err << dovecot.log();
    c.messages.push_back(listed(n));
  }
  c.mbox = read_file(dovecot.path("delivered.mbox"));
  return c;
}

/// Whether a reader's listing of a block ("TYPE;CHARSET;ENCODING") says it
/// declares a charset other than a windows one and a transfer encoding.
bool declares_all(const std::string& block) {
  const std::vector<std::string> parts = [&] {
    std::vector<std::string> found;
    std::size_t at = 0;
    for (std::size_t semi; (semi = block.find(';', at)) != std::string::npos; at = semi + 1) found.push_back(block.substr(at, semi - at));
    found.push_back(block.substr(at));
    return found;
  }();
  return parts.size() >= 3 && parts[1] != "-" && !lowered(parts[1]).starts_with("windows") && parts[2] != "-";
}

TEST(MboxReaders, EachReaderFindsTheSameMessagesAfterTheRepairAndEachMessageIsRepaired) {
  if (python().empty()) GTEST_SKIP() << "python3 with its mailbox module is not installed";
  for (const char* program : {"mutt", "script", "s-nail"}) {
    if (find_program(program).empty()) GTEST_SKIP() << program << " is not installed";
  }
  const private_dovecot dovecot;
  if (!dovecot.skip.empty()) GTEST_SKIP() << dovecot.skip;
  if (find_program("dovecot-lda", DOVECOT_PROGRAMS).empty()) GTEST_SKIP() << "dovecot-lda is not installed";
  const std::string one_line = envelope_line(1);
  std::vector<mbox_case> cases = {
      agents_mbox(70),
      {"one message after an envelope line", one_line + "\n" + written_message(1, "\n"), {listed(1)}},
      {"one CR LF message after an envelope line", one_line + "\n" + written_message(2, "\r\n"), {listed(2)}},
      counted_mbox(),
      dovecot_mbox(dovecot, 21),
  };
  ASSERT_NE(cases.back().mbox.find("\nContent-Length: "), std::string::npos) << "Dovecot wrote no Content-Length";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const mbox_case& c = cases[i];
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path("mbox"), c.mbox);
    const mbox_listings before = list_mbox(dovecot, dir.path("mbox"), "before" + std::to_string(i));
    EXPECT_EQ(before.mutt, lines_of(c.messages)) << "mutt, before the repair";
    const run_result repair = run_mimefix({dir.path("mbox")});
    ASSERT_EQ(repair.status, 0) << repair.err;
    EXPECT_EQ(repair.err, "");
    const std::string after_text = read_file(dir.path("mbox"));
    ASSERT_NE(after_text, c.mbox) << "not repaired";
    EXPECT_EQ(after_text.substr(0, after_text.find('\n')), c.mbox.substr(0, c.mbox.find('\n'))) << "the first line";
    const mbox_listings after = list_mbox(dovecot, dir.path("mbox"), "after" + std::to_string(i));
    EXPECT_EQ(after.python, before.python) << "Python";
    EXPECT_EQ(after.mutt, lines_of(c.messages)) << "mutt";
    EXPECT_EQ(after.s_nail, before.s_nail) << "s-nail";
    EXPECT_EQ(after.dovecot, before.dovecot) << "Dovecot";
    EXPECT_EQ(after.mutt_screen.find("is not a mailbox"), std::string::npos) << after.mutt_screen;
    EXPECT_EQ(after.s_nail_errors.find("Malformed message"), std::string::npos) << after.s_nail_errors;
    // Every message of it, not only the first, declares what its blocks
    // hold, as Python's email package reads them.
    std::size_t repaired_messages = 0;
    for (const auto& fields : python_mbox_lines({"mbox", dir.path("mbox")})) {
      if (fields.size() < 3 || fields[0] == "-") continue;
      SCOPED_TRACE(fields[0]);
      ++repaired_messages;
      const std::string& blocks = fields[2];
      for (std::size_t at = 0, end; at <= blocks.size(); at = end + 1) {
        end = std::min(blocks.find(',', at), blocks.size());
        EXPECT_TRUE(declares_all(blocks.substr(at, end - at))) << blocks;
      }
      EXPECT_FALSE(blocks.ends_with(";-")) << "no MIME-Version: " << blocks;
    }
    EXPECT_EQ(repaired_messages, std::count_if(c.messages.begin(), c.messages.end(),
                                               [](const std::string& m) { return !m.starts_with("-"); }));
  }
}

}  // namespace
