"""Says what Python's email package makes of a message file, for the tests
of what readers make of repaired messages.

usage: read_types.py [--parameters] MESSAGE-FILE

Prints one line: the message's structure as the parser reads it, each
multipart as TYPE(PART, PART, ...), each message/rfc822 as TYPE(MESSAGE),
and each other part as TYPE CHARSET "TEXT", with CHARSET "-" where none is
declared and TEXT the decoded body, stripped, for text parts (line ends as
\\n, non-ASCII characters escaped as Python does, \\xe9 or \\u20ac).

With --parameters, each part is TYPE followed by the parameters a reader
shows of it, name=VALUE and format=VALUE, where it has them, and
"NAME"=VALUE for each parameter whose name holds a blank or a "/"; read
with the default policy and, where that reads otherwise, followed by
" | compat32: " and what compat32 reads.
"""
import email
import email.policy
import email.utils
import sys


def describe(part):
    kind = part.get_content_type()
    if part.is_multipart():
        inner = part.get_payload()
        if kind == "message/rfc822":
            return kind + "(" + describe(inner[0]) + ")"
        return kind + "(" + ", ".join(describe(p) for p in inner) + ")"
    charset = part.get_param("charset")
    text = ""
    if part.get_content_maintype() == "text":
        body = part.get_payload(decode=True)
        try:
            decoded = body.decode(part.get_content_charset() or "us-ascii", errors="replace")
        except LookupError:
            return kind + " " + charset + " (a charset Python does not know)"
        decoded = decoded.strip().replace("\r\n", "\n").replace("\n", "\\n")
        text = ' "' + decoded.encode("ascii", "backslashreplace").decode("ascii") + '"'
    return kind + " " + (charset if charset else "-") + text


def describe_parameters(part):
    kind = part.get_content_type()
    for key in ("name", "format"):
        value = part.get_param(key)
        if value is not None:
            kind += " " + key + "=" + email.utils.collapse_rfc2231_value(value)
    # A name that no mail program writes: the rest of a value read as one.
    for key, value in (part.get_params() or [])[1:]:
        if " " in key or "/" in key:
            kind += ' "' + key + '"=' + email.utils.collapse_rfc2231_value(value)
    if part.is_multipart():
        kind += "(" + ", ".join(describe_parameters(p) for p in part.get_payload()) + ")"
    return kind


def read(path, policy):
    with open(path, "rb") as f:
        return email.message_from_binary_file(f, policy=policy)


def main():
    if sys.argv[1] != "--parameters":
        print(describe(read(sys.argv[-1], email.policy.default)))
        return
    said = describe_parameters(read(sys.argv[-1], email.policy.default))
    # The older policy, which many programs still use, where it reads
    # otherwise.
    old = describe_parameters(read(sys.argv[-1], email.policy.compat32))
    print(said if old == said else said + " | compat32: " + old)


if __name__ == "__main__":
    main()
