// mimefix as the filter of real delivery agents (procmail, maildrop,
// formail), each mailbox they write read back with Python's own parser.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model_repair.h"
#include "test_util.h"

namespace {

/// python3 with its mailbox module, or "".
const std::string& python() {
  static const std::string found =
      find_program("python3", "", [](const std::string& p) { return run({p, "-c", "import mailbox"}).status == 0; });
  return found;
}

std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The agents' filters find mimefix by name, as the README's recipes do.
const std::string SEARCH_PATH = directory_of(MIMEFIX_BINARY) + ":/usr/bin:/bin";

struct message {
  std::string name;
  std::string sender;
  std::string text;      // as the sender wrote it, without envelope line
  std::string repaired;  // what the rules make of it
};

// The fixtures that a delivery agent passes on as they are, each from a
// sender of its own.
std::vector<message> messages() {
  std::vector<message> found;
  for (const fixture_case& c : fixture_cases()) {
    if (!c.plain_text) continue;
    found.push_back({c.name, "sender" + std::to_string(found.size() + 1) + "@example.org", c.input, c.expected});
  }
  return found;
}

// The message with From lines in its body, which show what an agent escapes.
message with_from_lines() {
  for (const message& m : messages()) {
    if (m.text.find("\nFrom ") != std::string::npos) return m;
  }
  ADD_FAILURE() << "no fixture has From lines in its body";
  return {};
}

std::string envelope_line(const message& m) { return "From " + m.sender + " Tue Dec 22 05:00:00 2026"; }

/// How an mbox keeps a body line from being taken for an envelope line.
enum class escaping {
  from,          ///< "From " gets a ">" in front (procmail, formail's input)
  quoted_from,   ///< and so does ">From ", ">>From ", ... (maildrop)
};

/// `text` as an mbox stores it, escaped in the given way.
std::string escape_from_lines(const std::string& text, escaping how = escaping::from) {
  std::string escaped;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::size_t from = start;
    if (how == escaping::quoted_from)
      while (from < end && text[from] == '>') ++from;
    if (text.compare(from, 5, "From ") == 0) escaped += '>';
    escaped.append(text, start, end - start);
    start = end;
  }
  return escaped;
}

/// `text` without the line ends at its end: the agents add blank lines
/// there to separate messages, each in its own way.
std::string without_final_line_ends(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

/// The header block of a stored message: up to its first empty line.
std::string header_block(const std::string& text) {
  std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) end = text.find("\n\n");
  return text.substr(0, end);
}

/// Whether a line of `text` begins with `prefix`.
bool has_line_beginning(const std::string& text, const std::string& prefix) {
  for (std::size_t start = 0;;) {
    if (text.compare(start, prefix.size(), prefix) == 0) return true;
    start = text.find('\n', start);
    if (start == std::string::npos) return false;
    ++start;
  }
}

struct stored {
  std::string envelope;  // for an mbox: the envelope line without "From "
  std::string text;
};

/// The messages of a mailbox of `kind` ("mbox" or "maildir") as Python's
/// mailbox module reads them.
std::vector<stored> read_mailbox(const std::string& kind, const std::string& path) {
  temp_dir out;
  const run_result result =
      run({python(), std::string(MIMEFIX_TESTS) + "/read_mailbox.py", kind, path, out.dir});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<stored> found;
  for (int n = 1; exists(out.path(std::to_string(n) + ".message")); ++n) {
    stored s;
    s.text = read_file(out.path(std::to_string(n) + ".message"));
    if (kind == "mbox") s.envelope = read_file(out.path(std::to_string(n) + ".envelope"));
    found.push_back(s);
  }
  return found;
}

/// Checks that `got` holds `expected`, the repaired messages in order, as a
/// mailbox stores them.
void expect_stored(const std::vector<stored>& got, const std::vector<std::string>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    const std::string block = header_block(got[i].text);
    EXPECT_FALSE(has_line_beginning(block, "From ")) << "an envelope line in the header block";
    EXPECT_FALSE(has_line_beginning(block, ">From ")) << "an escaped envelope line in the header block";
    EXPECT_EQ(header_block(got[i].text), header_block(expected[i]));
    EXPECT_EQ(without_final_line_ends(got[i].text), without_final_line_ends(expected[i]));
  }
}

std::string write_private(const temp_dir& dir, const std::string& name, const std::string& content) {
  write_file(dir.path(name), content);
  // Both agents refuse a filter file that others could change.
  ::chmod(dir.path(name).c_str(), 0600);
  return dir.path(name);
}

// A procmail rc file that delivers to `destination` after the filter, and
// touches nothing outside `dir`. A destination that ends in "/" is a
// Maildir, which needs no lock file.
std::string procmail_rc(const temp_dir& dir, const std::string& destination, const std::string& extra = "") {
  const char* recipe = destination.back() == '/' ? ":0\n" : ":0:\n";
  return write_private(dir, "procmailrc",
                       "SHELL=/bin/sh\nPATH=" + SEARCH_PATH + "\nHOME=" + dir.dir + "\nMAILDIR=" + dir.dir +
                           "\nDEFAULT=" + dir.path("default") + "\nORGMAIL=" + dir.path("orgmail") +
                           "\nLOGFILE=" + dir.path("log") + "\n" + extra + "\n:0 fw\n| mimefix\n\n" + recipe +
                           destination + "\n");
}

/// procmail as an MTA runs it for one message that comes with its envelope
/// line: -m takes the rc file alone, never a system one or a spool.
run_result procmail(const std::string& rc, const std::string& input) {
  run_options options;
  options.input = input;
  return run({find_program("procmail"), "-m", rc}, options);
}

class Delivery : public testing::Test {
 protected:
  void SetUp() override {
    if (python().empty()) GTEST_SKIP() << "python3 with its mailbox module is not installed";
  }
  temp_dir dir;
};

#define REQUIRE_AGENT(agent) \
  if (find_program(agent).empty()) GTEST_SKIP() << agent << " is not installed"

TEST_F(Delivery, ProcmailFilterDeliversToAnMboxAndAMaildir) {
  REQUIRE_AGENT("procmail");
  struct destination {
    const char* name;
    std::string path;  // a trailing "/" makes procmail write a Maildir
    std::string kind;
  };
  const destination destinations[] = {{"mbox", dir.path("inbox"), "mbox"},
                                      {"Maildir", dir.path("Maildir") + "/", "maildir"}};
  for (const destination& d : destinations) {
    SCOPED_TRACE(d.name);
    const std::string rc = procmail_rc(dir, d.path);
    std::vector<std::string> expected;
    for (const message& m : messages()) {
      SCOPED_TRACE(m.name);
      const run_result result = procmail(rc, envelope_line(m) + "\n" + m.text);
      EXPECT_EQ(result.status, 0) << read_file(dir.path("log"));
      expected.push_back(d.kind == "mbox" ? escape_from_lines(m.repaired) : m.repaired);
    }
    std::vector<stored> got = read_mailbox(d.kind, d.path);
    if (d.kind == "mbox") {
      ASSERT_EQ(got.size(), messages().size());
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].envelope, envelope_line(messages()[i]).substr(5));
    } else {
      // A Maildir has no order: one file per message, named by procmail.
      auto by_text = [](const stored& a, const stored& b) { return a.text < b.text; };
      std::sort(got.begin(), got.end(), by_text);
      std::sort(expected.begin(), expected.end());
    }
    expect_stored(got, expected);
  }
}

TEST_F(Delivery, ProcmailKeepsTheMessageAsItWasWhenTheFilterFails) {
  REQUIRE_AGENT("procmail");
  // Without a place for its spool, mimefix fails with status 4.
  const std::string rc = procmail_rc(dir, dir.path("inbox"), "TMPDIR=" + dir.path("missing"));
  const message m = with_from_lines();
  const run_result result = procmail(rc, envelope_line(m) + "\n" + m.text);
  EXPECT_EQ(result.status, 0);
  const std::string log = read_file(dir.path("log"));
  EXPECT_NE(log.find(dir.path("missing") + ": No such file or directory"), std::string::npos) << log;
  EXPECT_NE(log.find("Program failure (4) of \"mimefix\""), std::string::npos) << log;
  const std::vector<stored> got = read_mailbox("mbox", dir.path("inbox"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].envelope, envelope_line(m).substr(5));
  EXPECT_EQ(without_final_line_ends(got[0].text), without_final_line_ends(escape_from_lines(m.text)));
}

TEST_F(Delivery, ProcmailDeliversWhatIsNoMessageAsItWas) {
  REQUIRE_AGENT("procmail");
  // Its first line, after the envelope line, is blank: its own header lines
  // would become body text under new ones.
  const std::string text = "\nSubject: not first\n\nbody\n";
  const std::string rc = procmail_rc(dir, dir.path("inbox"));
  const run_result result = procmail(rc, "From sender@example.org Tue Dec 22 05:00:00 2026\n" + text);
  EXPECT_EQ(result.status, 0);
  const std::string log = read_file(dir.path("log"));
  EXPECT_NE(log.find("(standard input): Not a mail message"), std::string::npos) << log;
  EXPECT_NE(log.find("Program failure (1) of \"mimefix\""), std::string::npos) << log;
  const std::vector<stored> got = read_mailbox("mbox", dir.path("inbox"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].envelope, "sender@example.org Tue Dec 22 05:00:00 2026");
  EXPECT_EQ(without_final_line_ends(got[0].text), without_final_line_ends(text));
}

// maildrop as an MTA runs it: the message without envelope line, the
// sender given with -f.
run_result maildrop(const temp_dir& dir, const std::string& filter, const message& m) {
  const std::string rc = write_private(dir, "mailfilter",
                                       "SHELL=\"/bin/sh\"\nPATH=\"" + SEARCH_PATH + "\"\n" + filter +
                                           "xfilter \"mimefix\"\nto \"" + dir.path("inbox") + "\"\n");
  run_options options;
  options.input = m.text;
  options.env = {"HOME=" + dir.dir};
  return run({find_program("maildrop"), "-f", m.sender, rc}, options);
}

TEST_F(Delivery, MaildropFilterDeliversToAnMbox) {
  REQUIRE_AGENT("maildrop");
  std::vector<std::string> expected;
  for (const message& m : messages()) {
    SCOPED_TRACE(m.name);
    const run_result result = maildrop(dir, "", m);
    EXPECT_EQ(result.status, 0) << result.err;
    expected.push_back(escape_from_lines(m.repaired, escaping::quoted_from));
  }
  const std::vector<stored> got = read_mailbox("mbox", dir.path("inbox"));
  ASSERT_EQ(got.size(), messages().size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // maildrop writes the envelope line itself, with the time of delivery.
    EXPECT_EQ(got[i].envelope.substr(0, got[i].envelope.find(' ')), messages()[i].sender);
  }
  expect_stored(got, expected);
}

TEST_F(Delivery, MaildropDefersTheMessageWhenTheFilterFails) {
  REQUIRE_AGENT("maildrop");
  const run_result result = maildrop(dir, "TMPDIR=\"" + dir.path("missing") + "\"\n", messages()[0]);
  // EX_TEMPFAIL: the MTA keeps the message and tries again later.
  EXPECT_EQ(result.status, 75);
  EXPECT_NE(result.err.find(dir.path("missing") + ": No such file or directory"), std::string::npos) << result.err;
  EXPECT_FALSE(exists(dir.path("inbox")));
}

TEST_F(Delivery, FormailRepairsEveryMessageOfAnMbox) {
  REQUIRE_AGENT("formail");
  std::string mbox;
  std::vector<std::string> expected;
  for (const message& m : messages()) {
    // An mbox file holds bare line feeds; after the header block of a
    // CR LF message formail would put a blank line of its own. Bare line
    // feeds in, bare line feeds out.
    std::string text = escape_from_lines(m.text);
    std::erase(text, '\r');
    mbox += envelope_line(m) + "\n" + text + "\n";
    expected.push_back(as_lf(escape_from_lines(m.repaired)));
  }
  write_file(dir.path("in.mbox"), mbox);
  run_options options;
  options.env = {"PATH=" + SEARCH_PATH};
  const run_result result = shell("cd '" + dir.dir + "' && formail -s mimefix < in.mbox > out.mbox", options);
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<stored> got = read_mailbox("mbox", dir.path("out.mbox"));
  ASSERT_EQ(got.size(), messages().size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].envelope, envelope_line(messages()[i]).substr(5));
  expect_stored(got, expected);
}

// Mail delivered while a run repairs a large mbox: each agent, with its own
// default locking, waits for the run's locks and appends after the repair.

/// A large mbox of generated messages that each need a repair, and the
/// bytes the rules make of each.
struct large_mbox {
  std::string text;
  std::string repaired;
  std::size_t count = 0;
  /// What the rules make of message `n`.
  std::string repaired_message(std::size_t n) const {
    std::string message = repaired_template;
    message.replace(id_at + 1, 8, digits(n));
    return message;
  }
  static std::string digits(std::size_t n) {
    char said[24];
    std::snprintf(said, sizeof said, "%08zu", n);
    return said;
  }
  std::string repaired_template;
  std::size_t id_at = 0;
};

constexpr char LARGE_ID_DOMAIN[] = "@large.example.org>";

large_mbox make_large_mbox(std::size_t count) {
  std::string body;
  for (int line = 0; line < 800; ++line) body += "caf\xe9 au lait, caf\xe9 au lait, caf\xe9 au lait, caf\xe9 au lait.\n";
  const std::string id = std::string("<00000000") + LARGE_ID_DOMAIN;
  const std::string message = "From s@example.org Tue Dec 22 05:00:00 2026\nSubject: large\nMessage-ID: " + id +
                              "\n\nlatin-1 text\n>From the archives\n" + body + "\n";
  large_mbox mbox;
  mbox.count = count;
  mbox.repaired_template = model_mbox_repair(message);
  mbox.id_at = mbox.repaired_template.find(id);
  const std::size_t at = message.find(id);
  mbox.text.reserve(count * message.size());
  mbox.repaired.reserve(count * mbox.repaired_template.size());
  std::string numbered = message;
  for (std::size_t n = 0; n < count; ++n) {
    numbered.replace(at + 1, 8, large_mbox::digits(n));
    mbox.text += numbered;
    mbox.repaired += mbox.repaired_message(n);
  }
  return mbox;
}

/// `message` without the header lines that begin with one of `names`.
std::string without_headers(const std::string& message, const std::vector<std::string>& names) {
  const std::size_t end = message.find("\n\n");
  std::string kept;
  for (std::size_t at = 0; at < end;) {
    const std::size_t next = message.find('\n', at) + 1;
    const bool dropped = std::any_of(names.begin(), names.end(),
                                     [&](const std::string& name) { return message.compare(at, name.size(), name) == 0; });
    if (!dropped) kept.append(message, at, next - at);
    at = next;
  }
  return kept + message.substr(end + 1);
}

/// The message delivered `n`th during the run.
std::string delivered_message(int n) {
  return "From: d" + std::to_string(n) + "@example.org\nSubject: delivered " + std::to_string(n) + "\nMessage-ID: <" +
         std::to_string(n) + "@delivered.example.org>\n\ncaf\xe9\n";
}

constexpr int DELIVERIES = 40;

/// Repairs `mbox` (holding `large`) with the built mimefix while `deliver`
/// delivers DELIVERIES messages into it one after another, begun while the
/// run holds its locks and is about to rewrite the mbox; then checks that
/// the run succeeded, that the deliveries waited for it, and that the mbox
/// holds the repair followed by every delivered message once. `agent_headers` are the header lines an
/// agent writes into the messages of an mbox it delivers to (their names,
/// with the colon).
void repair_while_delivering(const std::string& mbox, const large_mbox& large,
                             const std::function<run_result(const std::string&)>& deliver,
                             const std::vector<std::string>& agent_headers = {}) {
  // The run is held just before it cuts the mbox to the repair's length,
  // its locks taken, while the deliveries begin.
  run_options held;
  held.env = preload("MIMEFIX_FAIL=ftruncate:1:SIGSTOP");
  const pid_t run = start({MIMEFIX_BINARY, mbox}, held);
  ASSERT_GT(run, 0);
  const auto stopped = [&] {
    const std::string stat = read_file("/proc/" + std::to_string(run) + "/stat");
    return stat.substr(stat.rfind(')') + 2, 1) == "T";
  };
  for (int wait = 0; wait < 10000 && !stopped(); ++wait) ::usleep(1000);
  ASSERT_TRUE(stopped()) << "the run did not reach its cut";
  EXPECT_TRUE(exists(mbox + ".lock")) << "the run holds no dotlock";
  std::atomic<int> done{0};
  std::thread deliveries([&] {
    for (int n = 1; n <= DELIVERIES; ++n) {
      const run_result result = deliver(delivered_message(n));
      EXPECT_EQ(result.status, 0) << "delivery " << n << ": " << result.err;
      ++done;
    }
  });
  // Time for an agent that does not wait to append, which the cut would lose.
  ::usleep(1500000);
  EXPECT_EQ(done.load(), 0) << "a delivery went through while the run held its locks";
  ::kill(run, SIGCONT);
  int status = -1;
  ::waitpid(run, &status, 0);
  deliveries.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(exists(mbox + ".lock"));
  const std::string text = read_file(mbox);
  if (agent_headers.empty()) {
    // Every original message, repaired, once and in its place.
    ASSERT_GE(text.size(), large.repaired.size());
    EXPECT_TRUE(text.compare(0, large.repaired.size(), large.repaired) == 0) << "the repaired messages differ";
  }
  // Message by message, in order: each original once and repaired, then
  // each delivered one once, in the order of delivery.
  std::vector<int> seen(large.count, 0);
  int delivered = 0;
  std::size_t wrong = 0;
  std::string first_wrong;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find("\n\nFrom ", start);
    end = end == std::string::npos ? text.size() : end + 2;
    const std::string message = text.substr(start, end - start);
    start = end;
    const std::size_t id = message.find("\nMessage-ID: <");
    const std::string said = id == std::string::npos ? "" : message.substr(id + 14, message.find('>', id) - id - 13);
    if (said.ends_with(LARGE_ID_DOMAIN)) {
      const std::size_t n = std::stoul(said);
      EXPECT_EQ(delivered, 0) << "original " << n << " after a delivered message";
      if (n >= large.count) continue;
      ++seen[n];
      if (without_headers(message, agent_headers) != large.repaired_message(n) && wrong++ == 0) first_wrong = message.substr(0, 400);
    } else {
      ++delivered;
      EXPECT_EQ(said, std::to_string(delivered) + "@delivered.example.org>") << message;
    }
  }
  EXPECT_EQ(wrong, 0u) << "messages not repaired by the rules, the first:\n" << first_wrong;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(large.count)) << "originals missing or repeated";
  EXPECT_EQ(delivered, DELIVERIES);
}

// Some 225 MiB.
constexpr std::size_t LARGE_MBOX_MESSAGES = 4000;

TEST_F(Delivery, ProcmailDeliversDuringTheRepairOfALargeMbox) {
  REQUIRE_AGENT("procmail");
  const large_mbox large = make_large_mbox(LARGE_MBOX_MESSAGES);
  write_file(dir.path("inbox"), large.text);
  // procmail's default locking for an mbox, `:0:`: a lock file beside it,
  // and the kernel's locks; it looks again each second, not each eight.
  const std::string rc = write_private(dir, "procmailrc",
                                       "SHELL=/bin/sh\nPATH=" + SEARCH_PATH + "\nHOME=" + dir.dir + "\nMAILDIR=" +
                                           dir.dir + "\nDEFAULT=" + dir.path("default") + "\nLOGFILE=" +
                                           dir.path("log") + "\nLOCKSLEEP=1\n\n:0:\n" + dir.path("inbox") + "\n");
  repair_while_delivering(dir.path("inbox"), large, [&](const std::string& message) {
    return procmail(rc, "From sender@example.org Tue Dec 22 05:00:00 2026\n" + message);
  });
}

TEST_F(Delivery, DovecotLdaDeliversDuringTheRepairOfALargeMbox) {
  const std::string lda = find_program("dovecot-lda", "/usr/lib/dovecot");
  if (lda.empty()) GTEST_SKIP() << "dovecot-lda is not installed (dovecot-core)";
  // Dovecot gives root no mail access: as root, the mbox and its
  // directory belong to uid 65534, who delivers.
  const int uid = is_root() ? 65534 : static_cast<int>(::geteuid());
  const passwd* user = ::getpwuid(static_cast<uid_t>(uid));
  if (user == nullptr) GTEST_SKIP() << "uid " << uid << " has no name for Dovecot";
  const large_mbox large = make_large_mbox(LARGE_MBOX_MESSAGES);
  for (const char* sub : {"run", "state", "home", "mail"}) ::mkdir(dir.path(sub).c_str(), 0700);
  write_file(dir.path("inbox"), large.text);
  // Its default lock methods for mbox storage.
  write_file(dir.path("dovecot.conf"), "base_dir = " + dir.path("run") + "\nstate_dir = " + dir.path("state") +
                                           "\nlog_path = " + dir.path("log") + "\nprotocols = none\nssl = no\n"
                                           "mail_location = mbox:" + dir.path("mail") + ":INBOX=" + dir.path("inbox") +
                                           ":INDEX=MEMORY\n");
  if (is_root()) {
    ::chmod(dir.dir.c_str(), 0755);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.dir)) {
      ::lchown(entry.path().c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(user->pw_gid));
    }
    ::chown(dir.dir.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(user->pw_gid));
  }
  repair_while_delivering(dir.path("inbox"), large, [&](const std::string& message) {
    run_options options;
    options.input = message;
    if (is_root()) options.uid = uid;
    // Without -d, as the user it runs as: no auth service is needed.
    options.env = {"USER=" + std::string(user->pw_name), "HOME=" + dir.path("home")};
    return run({lda, "-c", dir.path("dovecot.conf"), "-f", "anna@example.org"}, options);
  }, {"X-IMAPbase:", "X-UID:", "Status:", "X-Status:", "X-Keywords:", "Content-Length:"});
  EXPECT_EQ(read_file(dir.path("log")).find("rror"), std::string::npos) << read_file(dir.path("log"));
}

}  // namespace
