#!/usr/bin/env python3
"""The machine-wide lock of the installation rows.

One real installation at a time on a machine: the rows that install the
package, or overlay the machine's package database, take this lock first.

As a module: take(limit) returns the open lock file once it is held (it
is let go when the file is closed or the process ends), or None when
another holder kept it for `limit` seconds.

As a program (row_lock.py <ready file>): takes the lock for the shell that
started it, writes the ready file once it holds it, and lets it go as
soon as that shell ends, however it ends. A shell must not hold the lock
itself: every program it starts would inherit the descriptor, and a
services manager left running would hold the lock for good. Python opens
files uninheritable, so what this process or the module's caller starts
never holds it."""

import fcntl
import os
import sys
import time

PATH = "/run/nalvex-package-check.lock"
LIMIT = 1500


def take(limit=LIMIT, given_up=lambda: False):
    lock = open(PATH, "w")
    deadline = time.monotonic() + limit
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return lock
        except BlockingIOError:
            if time.monotonic() > deadline or given_up():
                lock.close()
                return None
            time.sleep(0.5)


def main():
    parent = os.getppid()
    lock = take(given_up=lambda: os.getppid() != parent)
    if lock is None:
        sys.exit(1)
    open(sys.argv[1], "w").close()
    while os.getppid() == parent:
        time.sleep(0.5)


if __name__ == "__main__":
    main()
