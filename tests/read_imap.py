"""Says what an IMAP client is told of a mailbox, for the tests of a
Maildir that a private Dovecot serves.

usage: read_imap.py PORT USER PASSWORD MAILBOX

Logs in on 127.0.0.1:PORT, opens MAILBOX read-only (EXAMINE, so that no
fetch sets a flag) and prints "uidvalidity N", then one line a message, in
UID order, of tab-separated fields: UID, RFC822.SIZE, FLAGS (without
\\Recent, which belongs to a session), INTERNALDATE as local
"YYYY-MM-DD HH:MM:SS", the Subject, the fetch of BODY[], BODY[] itself
(printable ASCII but the backslash as it is, every other byte as \\xHH)
and BODYSTRUCTURE as the server wrote it. The fetch of BODY[] is the
number of bytes it gave where it gave as many as it announced, else what
went wrong; each message is fetched alone, on a new connection after a
failure, so that one message the server cannot serve hides no other.
"""
import imaplib
import re
import sys
import time

port, user, password, mailbox = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


def connect():
    # The server may have made its socket for logins a moment after the one
    # the test waits for.
    for attempt in range(200):
        try:
            client = imaplib.IMAP4("127.0.0.1", port)
            break
        except ConnectionRefusedError:
            if attempt == 199:
                raise
            time.sleep(0.01)
    client.login(user, password)
    status, _ = client.select('"' + mailbox + '"', readonly=True)
    if status != "OK":
        sys.exit("cannot examine " + mailbox)
    return client


def escaped(body):
    return "".join(chr(b) if 32 <= b < 127 and b != 0x5C else "\\x%02x" % b for b in body)


def fetch_body(client, uid):
    status, data = client.uid("FETCH", uid, "(BODY[])")
    if status != "OK" or not data or not isinstance(data[0], tuple):
        return "failed: " + status + " " + repr(data), ""
    announced = re.search(rb"\{(\d+)\}$", data[0][0])
    got = len(data[0][1])
    if announced is None or int(announced.group(1)) != got:
        return "announced %s, gave %d" % (announced and announced.group(1).decode(), got), escaped(data[0][1])
    return str(got), escaped(data[0][1])


def describe(client, uid, fields):
    """Sets the fields of the message `uid` but its UID that the server
    tells; the others stay as they are."""
    status, data = client.uid("FETCH", uid, "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
    found = re.search(rb"^Subject: ([^\r\n]*)", data[0][1], re.MULTILINE) if status == "OK" else None
    fields[3] = found.group(1).decode("latin-1") if found else ""
    status, data = client.uid("FETCH", uid, "(RFC822.SIZE FLAGS INTERNALDATE BODYSTRUCTURE)")
    if status != "OK" or not data or isinstance(data[0], tuple):
        fields[0] = "failed: %s %r" % (status, data)
        return
    text = data[0].decode("latin-1")
    fields[0] = re.search(r"\bRFC822\.SIZE (\d+)", text).group(1)
    fields[1] = " ".join(f for f in re.search(r"\bFLAGS \(([^)]*)\)", text).group(1).split() if f != "\\Recent")
    fields[2] = time.strftime("%Y-%m-%d %H:%M:%S", imaplib.Internaldate2tuple(data[0]))
    fields[6] = text[text.index("BODYSTRUCTURE ") + len("BODYSTRUCTURE "):text.rindex(")")]
    fields[4], fields[5] = fetch_body(client, uid)


client = connect()
print("uidvalidity " + client.response("UIDVALIDITY")[1][0].decode())
status, data = client.uid("SEARCH", "ALL")
if status != "OK":
    sys.exit("SEARCH failed: %r" % data)
for uid in sorted(int(u) for u in data[0].split()):
    fields = ["failed"] * 7
    try:
        describe(client, str(uid), fields)
    except (imaplib.IMAP4.abort, OSError) as error:
        fields = [field if field != "failed" else "failed: " + str(error) for field in fields]
        client = connect()
    print("\t".join([str(uid)] + fields))
client.logout()
