"""Reads a mailbox with Python's own parser, for the delivery tests.

usage: read_mailbox.py mbox|maildir PATH OUTDIR

Writes each message's bytes to OUTDIR/N.message and, for an mbox, its
envelope line without "From " and line end to OUTDIR/N.envelope, N counting
from 1 in the mailbox's order (for a Maildir, in no particular order).
"""
import mailbox
import os
import sys


def main():
    kind, path, outdir = sys.argv[1:4]
    if kind == "mbox":
        box = mailbox.mbox(path, create=False)
    else:
        box = mailbox.Maildir(path, factory=None, create=False)
    for number, key in enumerate(box.keys(), start=1):
        base = os.path.join(outdir, str(number))
        with open(base + ".message", "wb") as out:
            out.write(box.get_bytes(key))
        if kind == "mbox":
            envelope = box.get_message(key).get_from().rstrip("\r\n")
            with open(base + ".envelope", "w", encoding="latin-1") as out:
                out.write(envelope)


if __name__ == "__main__":
    main()
