#!/usr/bin/env python3
"""docs/operations.md's online backup and restore blocks, taken from the
document and run as written, as root, on a work root made here: two backups
in one second each get a folder of their own holding every file, and the
restore puts the newest back with the machine's own register notes, the
installation's owners and modes and no stale -wal file.

The blocks name /var/lib/nalvex and /var/backups/nalvex: they run in a mount
namespace of their own whose /var is an empty tmpfs (and, where the machine
has no nalvex account, whose account files hold one), with systemctl and date
stood in for on PATH, so the machine is never touched.
Usage: operations_blocks.py [build dir]  (exit 77: skipped, not root or in a chroot)"""

import grp
import os
import pwd
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOC = os.path.join(SOURCE, "docs", "operations.md")
SKIP = 77
ROOT = "/var/lib/nalvex"
BACKUPS = "/var/backups/nalvex"
ACCOUNT = "nalvex"


def block_after(heading):
    """The first indented block (a shell block of the document) after heading."""
    with open(DOC, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index(heading)
    block = []
    for line in lines[start + 1:]:
        if line.startswith("    "):
            block.append(line[4:])
        elif block:
            break
    assert block, "no block after " + heading
    return "\n".join(block) + "\n"


def run_block(text, shims):
    env = dict(os.environ, PATH=shims + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"))
    return subprocess.run(["bash", "-c", text], cwd="/", env=env, capture_output=True, text=True, timeout=120)


def rows(db):
    con = sqlite3.connect(db)
    try:
        return [r[0] for r in con.execute("SELECT x FROM t ORDER BY rowid")]
    finally:
        con.close()


def add_row(db, value):
    con = sqlite3.connect(db)
    con.execute("INSERT INTO t VALUES (?)", (value,))
    con.commit()
    con.close()


def mode(path):
    return os.stat(path).st_mode & 0o7777


def write(path, data, perm=0o600):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(data)
    os.chmod(path, perm)


DATABASES = ["tessavid/profiles/profiles_7.db", "tessavid/docdb/docs_7.db", "tessavid/cache/http.cache"]
FILES = [".config/tessavid.conf", ".config/tessavidlistener.conf", ".config/trellmon.conf",
         ".config/trellmon/services.q", "tessavid/session.enc", "tessavid/session.key", "tessavid/loginpairs",
         "tessavid/logintokens", "registers/note-7.json", "registers/journal-7.json"]


class Blocks(unittest.TestCase):
    def setUp(self):
        # /var of this namespace alone, emptied for each test.
        subprocess.run(["umount", "-l", "/var"], stderr=subprocess.DEVNULL)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/var"], check=True)
        os.makedirs("/var/backups")
        self.tmp = tempfile.mkdtemp(prefix="opsblocks-")
        self.shims = os.path.join(self.tmp, "shims")
        os.makedirs(self.shims)
        self.calls = os.path.join(self.tmp, "systemctl.calls")
        with open(os.path.join(self.shims, "systemctl"), "w") as f:
            f.write('#!/bin/sh\necho "$*" >> %s\n' % self.calls)
        # Every backup of the test in one and the same second, a nanosecond apart.
        count = os.path.join(self.tmp, "date.count")
        with open(os.path.join(self.shims, "date"), "w") as f:
            f.write('#!/bin/sh\necho >> %s\nn=$(wc -l < %s)\n'
                    'exec /usr/bin/date -d "@1797325200.$(printf %%09d "$n")" "$@"\n' % (count, count))
        for name in ("systemctl", "date"):
            os.chmod(os.path.join(self.shims, name), 0o755)
        self.uid = pwd.getpwnam(ACCOUNT).pw_uid
        self.gid = grp.getgrnam(ACCOUNT).gr_gid
        # The work root as the package leaves it.
        os.makedirs(ROOT)
        os.chmod(ROOT, 0o710)
        os.makedirs(ROOT + "/.config")
        os.chmod(ROOT + "/.config", 0o750)
        for name in FILES:
            write(os.path.join(ROOT, name), "machine %s\n" % name)
        write(ROOT + "/.config/morlentconfig.conf", "[PROCESSING]\nport=443\n", 0o640)
        for db in DATABASES:
            os.makedirs(os.path.dirname(os.path.join(ROOT, db)), mode=0o700, exist_ok=True)
            con = sqlite3.connect(os.path.join(ROOT, db))
            con.execute("CREATE TABLE t (x TEXT)")
            con.execute("INSERT INTO t VALUES ('first')")
            con.commit()
            con.close()
        for top, dirs, files in os.walk(ROOT):
            for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                os.chown(name, self.uid, self.gid)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def backup(self):
        done = run_block(block_after("## Online backup"), self.shims)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")

    def newest(self):
        return os.path.join(BACKUPS, sorted(os.listdir(BACKUPS))[-1])

    def test_two_backups_in_one_second_then_restore(self):
        self.backup()
        add_row(ROOT + "/tessavid/docdb/docs_7.db", "second")
        self.backup()
        folders = sorted(os.listdir(BACKUPS))
        self.assertEqual(len(folders), 2, folders)
        self.assertEqual(len({f.split(".")[0] for f in folders}), 1, "not in one second: %s" % folders)
        for i, folder in enumerate(folders):
            b = os.path.join(BACKUPS, folder)
            self.assertEqual(rows(b + "/tessavid/docdb/docs_7.db"), ["first", "second"][:i + 1])
            for name in FILES + DATABASES:
                self.assertTrue(os.path.isfile(os.path.join(b, name)), "%s lacks %s" % (b, name))
            for top, dirs, files in os.walk(b):
                for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                    st = os.lstat(name)
                    self.assertEqual((st.st_uid, st.st_gid), (0, 0), name)
                    # Root's group at most (.config keeps its 0750), inside a 0700 folder.
                    self.assertEqual(st.st_mode & 0o007, 0, "%s mode %o" % (name, st.st_mode & 0o777))
                    self.assertFalse(name.endswith(("-wal", "-shm")), name)
            self.assertEqual(mode(b), 0o700)

        # After the backup: a document more, a note further on, a stale
        # -wal file and a key opened by mistake.
        add_row(ROOT + "/tessavid/docdb/docs_7.db", "after the backup")
        write(ROOT + "/registers/note-7.json", "machine, newer\n")
        write(ROOT + "/tessavid/docdb/docs_7.db-wal", "stale", 0o644)
        os.chmod(ROOT + "/tessavid/session.key", 0o644)
        done = run_block(block_after("## Restore"), self.shims)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.calls) as f:
            self.assertEqual(f.read().split("\n")[:2], ["stop ostrevan", "start ostrevan"])
        # The newest backup, the machine's own notes.
        self.assertEqual(rows(ROOT + "/tessavid/docdb/docs_7.db"), ["first", "second"])
        self.assertFalse(os.path.exists(ROOT + "/tessavid/docdb/docs_7.db-wal"))
        with open(ROOT + "/registers/note-7.json") as f:
            self.assertEqual(f.read(), "machine, newer\n")
        self.assertModes()

    def test_restore_with_the_notes_lost_too(self):
        self.backup()
        shutil.rmtree(ROOT + "/registers")
        done = run_block(block_after("## Restore"), self.shims)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(ROOT + "/registers/note-7.json") as f:
            self.assertEqual(f.read(), "machine registers/note-7.json\n")
        self.assertModes()

    def assertModes(self):
        self.assertEqual(mode(ROOT), 0o710)
        self.assertEqual(mode(ROOT + "/.config"), 0o750)
        self.assertEqual(mode(ROOT + "/.config/morlentconfig.conf"), 0o640)
        for top, dirs, files in os.walk(ROOT):
            for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                st = os.lstat(name)
                self.assertEqual((st.st_uid, st.st_gid), (self.uid, self.gid), name)
        for part in ("tessavid", "registers", ".config/trellmon"):
            for top, dirs, files in os.walk(os.path.join(ROOT, part)):
                for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                    self.assertEqual(mode(name) & 0o077, 0, "%s mode %o" % (name, mode(name)))
        for name in ("tessavid.conf", "tessavidlistener.conf", "trellmon.conf"):
            self.assertEqual(mode(ROOT + "/.config/" + name), 0o600, name)


def with_account(tmp):
    """Account files of this namespace that hold nalvex, where the machine's lack it."""
    try:
        pwd.getpwnam(ACCOUNT)
        grp.getgrnam(ACCOUNT)
        return
    except KeyError:
        pass
    for name, line in (("passwd", "nalvex:x:64999:64999::/var/lib/nalvex:/usr/sbin/nologin\n"),
                       ("group", "nalvex:x:64999:\n"), ("shadow", "nalvex:!:19000::::::\n")):
        copy = os.path.join(tmp, name)
        shutil.copy2("/etc/" + name, copy)
        with open(copy, "a") as f:
            f.write(line)
        subprocess.run(["mount", "--bind", copy, "/etc/" + name], check=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        sys.argv.pop(1)
        tmp = tempfile.mkdtemp(prefix="opsblocks-account-")
        try:
            with_account(tmp)
            result = unittest.main(argv=[sys.argv[0]], exit=False).result
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        sys.exit(0 if result.wasSuccessful() else 1)
    if len(sys.argv) > 1:
        sys.argv.pop(1)  # the build folder: nothing of it is needed
    needed = ("unshare", "runuser", "sqlite3", "mount", "tar", "install", "mktemp")
    if os.geteuid() != 0 or any(shutil.which(p) is None for p in needed):
        print("skipped: needs root and %s" % ", ".join(needed))
        sys.exit(SKIP)
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        # A chroot whose root is no mount point: no private mount namespace
        # can be made there, and without one the blocks' mounts over /var
        # and /etc could reach the machine's own.
        print("skipped: no private mount namespace can be made here: %s" % probe.stderr.strip())
        sys.exit(SKIP)
    done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, os.path.abspath(__file__),
                           "--inside"])
    sys.exit(done.returncode)


if __name__ == "__main__":
    main()
