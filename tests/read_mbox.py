"""Says which messages Python reads from an mbox, and what each declares,
for the tests of repaired mboxes.

usage: read_mbox.py mbox PATH
       read_mbox.py files FILE...

Prints one line a message, in the mailbox's order (or that of the files,
each one message after its envelope line): its Message-ID, its Subject and
its header blocks, separated by tabs. "-" stands for a header it lacks.
Each header block, the message's own first and then its parts in order,
is TYPE;CHARSET;TRANSFER-ENCODING, the blocks separated by ","; the
message's own block ends in ";" and its MIME-Version.
"""
import email
import email.policy
import mailbox
import sys


def value(message, name):
    found = message.get(name)
    return "-" if found is None else " ".join(str(found).split())


def blocks(message):
    said = []
    for part in message.walk():
        said.append(";".join((part.get_content_type(), part.get_param("charset") or "-",
                              value(part, "Content-Transfer-Encoding"))))
    said[0] += ";" + value(message, "MIME-Version")
    return ",".join(said)


def describe(message):
    return "\t".join((value(message, "Message-ID"), value(message, "Subject"), blocks(message)))


def main():
    if sys.argv[1] == "mbox":
        for message in mailbox.mbox(sys.argv[2], create=False):
            print(describe(message))
        return
    for path in sys.argv[2:]:
        with open(path, "rb") as f:
            print(describe(email.message_from_binary_file(f, policy=email.policy.compat32)))


if __name__ == "__main__":
    main()
