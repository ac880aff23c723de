// mbox_gen COUNT REPAIR OUT [FROM]: writes to OUT an mbox of COUNT messages
// that look like stored mail, with bare line feeds: envelope lines, a few
// folded Received lines, a DKIM signature in half of them, the usual
// addresses, ids and mailers; three in four plain text of 1 to 12 KiB, the
// rest multipart with a text part and a base64 attachment of 8 to 100 KiB;
// quoted lines, signatures and, in one message in ten, a `>From ` line.
//
// REPAIR says which messages need a repair: `half` (every other one: a
// windows charset, no MIME header at all, or a multipart whose parts
// declare no charset and no transfer encoding, as mail agents send them),
// `first` or `last` (that one alone), `none`. A message that needs none
// declares a charset and a transfer encoding in every header block and a
// MIME-Version. Each message depends only on its number and whether it
// needs a repair, so with FROM only messages FROM to COUNT - 1 are written:
// `COUNT last OUT COUNT-1` is the last message of the `last` mbox alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct random_bits {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  /// A number from `low` to `high`, both included.
  long between(long low, long high) { return low + static_cast<long>(next() % static_cast<std::uint64_t>(high - low + 1)); }
  template <std::size_t n>
  const char* pick(const char* const (&words)[n]) { return words[next() % n]; }
};

const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const names[] = {"Anna Berg", "Jonas Keller", "Maria Lopez", "Pierre Dubois", "Ingrid Olsen",
                             "Tomasz Nowak", "Elena Rossi", "David Chen", "Sofia Almeida", "Kenji Sato"};
const char* const domains[] = {"example.org", "example.com", "mail.example.net", "lists.example.org", "example.de"};
const char* const mailers[] = {"User-Agent: Mutt/2.2.9 (2022-11-12)", "X-Mailer: Microsoft Outlook 16.0",
                               "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:102.0) Gecko/20100101 Thunderbird/102.9.0",
                               "X-Mailer: Apple Mail (2.3731.400.51.1.1)", "User-Agent: Roundcube Webmail/1.6.1"};
const char* const words[] = {"the", "report", "figures", "for", "March", "are", "final", "and", "attached", "please",
                             "find", "meeting", "minutes", "we", "agreed", "to", "send", "budget", "next", "week",
                             "a", "draft", "of", "contract", "with", "changes", "marked", "in", "red", "thanks",
                             "schedule", "review", "before", "Friday", "invoice", "order", "shipment", "delayed"};
const char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void add_words(std::string& out, random_bits& random, std::size_t width) {
  const std::size_t start = out.size();
  while (out.size() - start < width) {
    if (out.size() > start) out += ' ';
    out += random.pick(words);
  }
  out += '\n';
}

void add_base64(std::string& out, random_bits& random, long lines) {
  for (long line = 0; line < lines; ++line) {
    for (int i = 0; i < 76; ++i) out += base64_digits[random.next() % 64];
    out += '\n';
  }
}

/// About `size` bytes of text: paragraphs, some quoted, and a signature.
void add_text(std::string& out, random_bits& random, long size, bool from_line) {
  const std::size_t start = out.size();
  out += "Hello,\n\n";
  while (static_cast<long>(out.size() - start) < size) {
    const bool quoted = random.between(0, 4) == 0;
    for (long line = random.between(2, 8); line > 0; --line) {
      if (quoted) out += "> ";
      add_words(out, random, static_cast<std::size_t>(random.between(40, 70)));
    }
    out += '\n';
    if (from_line) {
      out += ">From the minutes of the last meeting: the budget stands.\n\n";
      from_line = false;
    }
  }
  out += "-- \n";
  out += random.pick(names);
  out += '\n';
}

void add_header(std::string& out, random_bits& random, long number) {
  const char* domain = random.pick(domains);
  const char* day = random.pick(days);
  const char* month = random.pick(months);
  char line[512];
  const long date = random.between(1, 28);
  const long hour = random.between(0, 23), minute = random.between(0, 59), second = random.between(0, 59);
  const long year = random.between(2002, 2024);
  std::snprintf(line, sizeof line, "From sender%ld@%s %s %s %2ld %02ld:%02ld:%02ld %ld\n", number % 97, domain, day,
                month, date, hour, minute, second, year);
  out += line;
  std::snprintf(line, sizeof line, "Return-Path: <sender%ld@%s>\n", number % 97, domain);
  out += line;
  for (long hop = random.between(2, 4); hop > 0; --hop) {
    std::snprintf(line, sizeof line,
                  "Received: from mx%ld.%s (mx%ld.%s [192.0.2.%ld])\n\tby mail.example.net (Postfix) with ESMTPS id "
                  "%08llX\n\tfor <anna@example.net>; %s, %ld %s %ld %02ld:%02ld:%02ld +0200\n",
                  hop, domain, hop, domain, random.between(1, 254), static_cast<unsigned long long>(random.next() >> 32),
                  day, date, month, year, hour, minute, second);
    out += line;
  }
  if (random.between(0, 1) == 0) {
    std::snprintf(line, sizeof line,
                  "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=%s; s=s2024;\n"
                  "\th=from:to:subject:date:message-id:mime-version; bh=",
                  domain);
    out += line;
    for (int i = 0; i < 43; ++i) out += base64_digits[random.next() % 64];
    out += "=;\n\tb=";
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 70; ++j) out += base64_digits[random.next() % 64];
      out += i < 2 ? "\n\t " : "\n";
    }
  }
  std::snprintf(line, sizeof line, "Date: %s, %ld %s %ld %02ld:%02ld:%02ld +0200\nFrom: %s <sender%ld@%s>\n", day,
                date, month, year, hour, minute, second, random.pick(names), number % 97, domain);
  out += line;
  out += "To: Anna Berg <anna@example.net>\n";
  if (random.between(0, 3) == 0) {
    std::snprintf(line, sizeof line, "Cc: %s <team@%s>\n", random.pick(names), domain);
    out += line;
  }
  out += random.between(0, 2) == 0 ? "Subject: Re: " : "Subject: ";
  add_words(out, random, static_cast<std::size_t>(random.between(15, 50)));
  std::snprintf(line, sizeof line, "Message-ID: <%016llx.%ld@%s>\n", static_cast<unsigned long long>(random.next()),
                number, domain);
  out += line;
  out += random.pick(mailers);
  out += '\n';
  if (random.between(0, 4) == 0) {
    std::snprintf(line, sizeof line, "List-Id: Team list <team.%s>\n", domain);
    out += line;
  }
}

/// Message `number`, envelope line first; `repair`: one that needs one.
void make_message(std::string& out, long number, bool repair) {
  random_bits random{0x9E3779B97F4A7C15ULL ^ (static_cast<std::uint64_t>(number + 1) * 0xBF58476D1CE4E5B9ULL)};
  random.next();
  add_header(out, random, number);
  const bool from_line = random.between(0, 9) == 0;
  const bool multipart = random.between(0, 3) == 0;
  if (!multipart) {
    const int variant = static_cast<int>(number / 2 % 2);
    if (!repair) {
      out += "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8; format=flowed\nContent-Transfer-Encoding: 8bit\n";
    } else if (variant == 0) {
      out += "MIME-Version: 1.0\nContent-Type: text/plain; charset=windows-1252\nContent-Transfer-Encoding: 8bit\n";
    }
    out += "Status: RO\n\n";
    add_text(out, random, random.between(1024, 12 * 1024), from_line);
    return;
  }
  char boundary[64];
  std::snprintf(boundary, sizeof boundary, "=_%08llx", static_cast<unsigned long long>(random.next() >> 32));
  // An agent's parts carry no charset when they are not text, and often no
  // transfer encoding when they are.
  const char* charset = repair ? "" : "; charset=us-ascii";
  out += "MIME-Version: 1.0\nContent-Type: multipart/mixed";
  out += charset;
  out += ";\n\tboundary=\"";
  out += boundary;
  out += repair ? "\"\n" : "\"\nContent-Transfer-Encoding: 7bit\n";
  out += "Status: RO\n\nThis is a multi-part message in MIME format.\n\n--";
  out += boundary;
  out += repair ? "\nContent-Type: text/plain; format=flowed\n\n"
                : "\nContent-Type: text/plain; charset=utf-8; format=flowed\nContent-Transfer-Encoding: 8bit\n\n";
  add_text(out, random, random.between(512, 6 * 1024), from_line);
  out += "\n--";
  out += boundary;
  const bool pdf = random.between(0, 1) == 0;
  out += pdf ? "\nContent-Type: application/pdf" : "\nContent-Type: image/jpeg";
  out += charset;
  out += pdf ? "; name=\"report.pdf\"\nContent-Disposition: attachment; filename=\"report.pdf\"\n"
             : "; name=\"photo.jpg\"\nContent-Disposition: attachment; filename=\"photo.jpg\"\n";
  out += "Content-Transfer-Encoding: base64\n\n";
  add_base64(out, random, random.between(8 * 1024, 100 * 1024) / 77);
  out += "\n--";
  out += boundary;
  out += "--\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fputs("usage: mbox_gen COUNT half|first|last|none OUT [FROM]\n", stderr);
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  const std::string which = argv[2];
  const long from = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 0;
  if (which != "half" && which != "first" && which != "last" && which != "none") {
    std::fprintf(stderr, "mbox_gen: %s: not half, first, last or none\n", argv[2]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[3], "w");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  std::string message;
  for (long number = from; number < count; ++number) {
    const bool repair = which == "half" ? number % 2 == 0
                        : which == "first" ? number == 0
                        : which == "last"  ? number == count - 1
                                           : false;
    message.clear();
    make_message(message, number, repair);
    // Messages are separated by an empty line, as agents append them.
    if (number + 1 < count) message += '\n';
    std::fwrite(message.data(), 1, message.size(), out);
  }
  if (std::fclose(out) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
