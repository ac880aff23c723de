// Repaired messages read back by real readers: a private Dovecot, whose
// IMAP BODYSTRUCTURE is what every client of it is told, and Python's email
// package. Each reader is asked the type and charset of every part.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// Where Debian keeps Dovecot's own programs.
const char DOVECOT_PROGRAMS[] = "/usr/lib/dovecot";

std::string quoted(const std::string& text) { return "'" + text + "'"; }

/// A Dovecot of the test's own: its configuration, sockets, state, log and
/// one user's Maildir all in a temporary directory, run as an ordinary user
/// (as root, uid 65534, since Dovecot gives root no mail access). Nothing
/// outside that directory is written. `skip` says why it could not start.
class private_dovecot {
 public:
  /// With `filter`, local delivery (dovecot-lda) runs every message through
  /// mimefix, by the README's Sieve filter, before storing it.
  explicit private_dovecot(bool filter = false) {
    uid_ = is_root() ? 65534 : static_cast<int>(::geteuid());
    gid_ = is_root() ? 65534 : static_cast<int>(::getegid());
    const passwd* user = ::getpwuid(static_cast<uid_t>(uid_));
    const group* grp = ::getgrgid(static_cast<gid_t>(gid_));
    program_ = find_program("dovecot", DOVECOT_PROGRAMS);
    if (program_.empty() || find_program("doveadm", DOVECOT_PROGRAMS).empty()) {
      skip = "Dovecot is not installed (dovecot-imapd)";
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
    write_file(config_, "base_dir = " + dir_.path("run") + "\nstate_dir = " + dir_.path("state") +
                            "\nlog_path = " + dir_.path("log") + "\nprotocols = none\nssl = no\n"
                            "default_internal_user = " + user->pw_name + "\ndefault_internal_group = " +
                            grp->gr_name + "\ndefault_login_user = " + user->pw_name +
                            "\nmail_location = maildir:" + dir_.path("Maildir") +
                            "\npassdb {\n  driver = static\n  args = nopassword\n}\n"
                            "userdb {\n  driver = static\n  args = uid=" + std::to_string(uid_) +
                            " gid=" + std::to_string(gid_) + " home=" + dir_.path("home") + "\n}\n"
                            // An ordinary user cannot chroot.
                            "service anvil {\n  chroot =\n}\n" + extra);
    ::chmod(dir_.path("filters/mimefix").c_str(), 0755);
    if (is_root()) ::chmod(dir_.dir.c_str(), 0755);
    give_to_user();
    start();
  }

  ~private_dovecot() { stop(); }

  /// Starts the master process; sets `skip` if it does not come up.
  void start() {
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
    return shell("exec " + quoted(find_program("doveadm", DOVECOT_PROGRAMS)) + " -c " + quoted(config_) + " " + args, options);
  }

  /// Stores `message` in the Maildir's INBOX through Dovecot.
  void save(const std::string& message) const {
    const run_result result = doveadm("save -u tester -m INBOX", message);
    EXPECT_EQ(result.status, 0) << result.err;
  }

  /// Delivers `message` as the mail server would, through dovecot-lda.
  run_result deliver(const std::string& message) const {
    run_options options;
    options.input = message;
    if (is_root()) options.uid = uid_;
    return shell("exec " + quoted(find_program("dovecot-lda", DOVECOT_PROGRAMS)) + " -c " + quoted(config_) +
                     " -d tester -f anna@example.org",
                 options);
  }

  /// The value of `field` for every message of INBOX, in UID order.
  std::vector<std::string> fetch(const std::string& field) const {
    const run_result result = doveadm("fetch -u tester " + quoted(field) + " mailbox INBOX all");
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> values;
    const std::string key = field + ": ";
    for (std::size_t at = result.out.find(key); at != std::string::npos; at = result.out.find(key, at)) {
      at += key.size();
      values.push_back(result.out.substr(at, result.out.find('\n', at) - at));
    }
    return values;
  }

  std::string log() const { return exists(dir_.path("log")) ? read_file(dir_.path("log")) : ""; }
  std::string maildir() const { return dir_.path("Maildir"); }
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
  temp_dir dir_;
  std::string config_;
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

/// A BODYSTRUCTURE in the notation of read_types.py, without the text:
/// multipart/mixed(text/plain iso-8859-1, ...), message/rfc822(...).
std::string describe_structure(const std::vector<imap_value>& body) {
  if (body.empty()) return "?";
  if (body[0].is_list) {
    std::string parts;
    std::size_t i = 0;
    for (; i < body.size() && body[i].is_list; ++i) parts += (i == 0 ? "" : ", ") + describe_structure(body[i].items);
    return "multipart/" + (i < body.size() ? lowered(body[i].atom) : "?") + "(" + parts + ")";
  }
  if (body.size() < 3) return "?";
  const std::string type = lowered(body[0].atom) + "/" + lowered(body[1].atom);
  if (type == "message/rfc822" && body.size() > 8) return type + "(" + describe_structure(body[8].items) + ")";
  std::string charset = body[2].is_nil ? "NIL" : "-";
  for (std::size_t i = 0; i + 1 < body[2].items.size(); i += 2) {
    if (lowered(body[2].items[i].atom) == "charset") charset = body[2].items[i + 1].atom;
  }
  return type + " " + charset;
}

std::string describe_structure(const std::string& bodystructure) {
  std::size_t at = 0;
  const std::string list = "(" + bodystructure + ")";
  return describe_structure(parse_imap(list, at).items);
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

/// `message` as the built mimefix repairs it in place.
std::string repaired(const std::string& message) {
  temp_dir dir;
  write_file(dir.path("x.msg"), message);
  const run_result result = run_mimefix({dir.path("x.msg")});
  EXPECT_EQ(result.status, 0) << result.err;
  return read_file(dir.path("x.msg"));
}

struct reader_case {
  const char* name;
  std::string message;
  std::string dovecot;  // the structure Dovecot gives IMAP clients
  std::string python;   // the structure, charsets and text Python reads
};

const std::string LONG_SUBJECT = "Subject: " + std::string(246, 's');  // 255 characters

std::vector<reader_case> reader_cases() {
  return {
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
      {"a header block of no lines", "\r\ntext\r\n", "text/plain iso-8859-1", "text/plain iso-8859-1 \"text\""},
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
  };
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

// The README's repair of a Maildir that Dovecot serves, run with Dovecot
// stopped, from the directory that holds the Maildir.
const char MAILDIR_REPAIR[] = R"sh(
find Maildir -type f \( -path '*/cur/*' -o -path '*/new/*' \) -print0 |
  xargs -0 -r -n 1 -P "$(nproc)" sh -c '
    f=$1 && mimefix "$f" || exit
    s=$(stat -c %s "$f")
    n=$(printf %s "$f" | sed "s/,S=[0-9]*/,S=$s/; s/,W=[0-9]*/,W=$s/")
    [ "$n" = "$f" ] || mv -n -- "$f" "$n"' sh &&
find Maildir -name dovecot.index.cache -delete
)sh";

/// What Dovecot says of each message of INBOX, by its Subject.
struct served {
  std::string uid, flags, received, structure;
};

std::map<std::string, served> served_messages(const private_dovecot& dovecot) {
  const run_result result =
      dovecot.doveadm("fetch -u tester 'hdr.subject uid flags date.received imap.bodystructure' mailbox INBOX all");
  EXPECT_EQ(result.status, 0) << result.err;
  std::map<std::string, served> messages;
  std::istringstream lines(result.out);
  std::string line, subject;
  while (std::getline(lines, line)) {
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "hdr.subject") subject = value;
    if (key == "uid") messages[subject].uid = value;
    if (key == "flags") messages[subject].flags = value;
    if (key == "date.received") messages[subject].received = value;
    if (key == "imap.bodystructure") messages[subject].structure = describe_structure(value);
  }
  return messages;
}

/// The modification time of every message file under `maildir`, by the
/// Subject it holds, as doveadm prints a date.
std::map<std::string, std::string> file_times(const std::string& maildir) {
  std::map<std::string, std::string> times;
  for (const char* sub : {"/cur", "/new"}) {
    for (const auto& entry : std::filesystem::directory_iterator(maildir + sub)) {
      const std::string text = read_file(entry.path());
      const std::size_t at = text.find("Subject: ") + 9;
      struct stat st {};
      ::stat(entry.path().c_str(), &st);
      tm local {};
      ::localtime_r(&st.st_mtime, &local);
      char date[32];
      std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
      times[text.substr(at, text.find_first_of("\r\n", at) - at)] = date;
    }
  }
  return times;
}

TEST(DovecotMaildir, ARepairWithDovecotStoppedKeepsEveryMessageItsFlagsAndItsDate) {
  private_dovecot dovecot;
  if (!dovecot.skip.empty()) GTEST_SKIP() << dovecot.skip;
  dovecot.save("Subject: one\r\n\r\ncaf\xe9\r\n");
  dovecot.save("Subject: two\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\n\x80 5\r\n");
  dovecot.save("Subject: three\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n"
               "MIME-Version: 1.0\n\nok\n");
  EXPECT_EQ(dovecot.doveadm("flags add -u tester '\\Seen' mailbox INBOX uid 1").status, 0);
  EXPECT_EQ(dovecot.doveadm("flags add -u tester '\\Flagged $Label1' mailbox INBOX uid 2").status, 0);
  // Stored by another agent, without sizes in its name.
  write_file(dovecot.maildir() + "/cur/1798000000.P1Q1.host:2,S", "Subject: four\n\nna\xefve\n");
  dovecot.give_to_user();
  const std::map<std::string, served> before = served_messages(dovecot);
  ASSERT_EQ(before.size(), 4u) << dovecot.log();

  dovecot.stop();
  const run_result repair = dovecot.as_user("cd '" + dovecot.maildir() + "/..' && " + MAILDIR_REPAIR);
  ASSERT_EQ(repair.status, 0) << repair.err;
  dovecot.start();
  ASSERT_EQ(dovecot.skip, "");

  const std::map<std::string, served> after = served_messages(dovecot);
  ASSERT_EQ(after.size(), before.size());
  const std::map<std::string, std::string> times = file_times(dovecot.maildir());
  for (const auto& [subject, was] : before) {
    SCOPED_TRACE(subject);
    const served& now = after.at(subject);
    EXPECT_EQ(now.flags, was.flags);
    // The date a message arrived is its file's modification time, which
    // mimefix keeps.
    EXPECT_EQ(now.received, was.received);
    EXPECT_EQ(now.received, times.at(subject));
    // A name with the size in it changes, and Dovecot takes it for a new
    // message; the other keeps its UID, without stale cached sizes.
    if (subject == "four") {
      EXPECT_EQ(now.uid, was.uid);
    } else {
      EXPECT_GT(std::stoi(now.uid), 4);
    }
  }
  EXPECT_EQ(after.at("one").structure, "text/plain iso-8859-1");
  EXPECT_EQ(after.at("two").structure, "text/plain iso-8859-1");
  EXPECT_EQ(after.at("four").structure, "text/plain iso-8859-1");
  EXPECT_EQ(dovecot.log().find("rror"), std::string::npos) << dovecot.log();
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
      ASSERT_EQ(read_file(file).find('\r'), std::string::npos) << name;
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
    std::filesystem::copy_file(dir_.path("Maildir/cur/" + std::to_string(i + 1) + ".test:2,S"), maildir + "/cur/1.test:2,S");
    write_file(maildir + ".mbox", m.repaired + "\n");
    for (const std::string& box : {maildir, maildir + ".mbox"}) {
      SCOPED_TRACE(m.name + " in " + box);
      ::unlink(dir_.path("shown").c_str());
      const std::string line = "echo $$ > " + quoted(dir_.path("pid")) + "; exec " + quoted(mutt) +
                               " -n -F /dev/null -R -f " + quoted(box) + " -e " +
                               quoted("set pager=\"" + dir_.path("pager") + "\" wait_key=no") +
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

}  // namespace
