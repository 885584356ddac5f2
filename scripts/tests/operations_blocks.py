#!/usr/bin/env python3
"""docs/operations.md's online backup and restore blocks, which call the
package's nalvex-backup and nalvex-restore, run as written, as root, on a work
root made here: each backup checks its copies and is complete only with its
marker; a full or read-only backup folder, a backup killed at a random point
and two backups at once leave nothing a restore takes; the restore takes
only a complete backup, checked before the live files are touched, puts the
newest back with the machine's own register notes and the installation's
owners and modes, and puts the replaced files back when the restored server
does not answer. One row drives the real server on its emulated register
through a backup, a storage module replaced, and the restore: what the
command and the server's start say, and no request made twice.

The commands name /var/lib/nalvex and /var/backups/nalvex: they run in a
mount namespace of their own whose /var and /opt are empty tmpfs (and, where
the machine has no nalvex account, whose account files hold one). The
programs beside them (NALVEX_PROGRAM_DIR) are stand-ins: the services manager
and the server say they run once started (unless a test breaks them), and
systemctl, where a row uses it, is one too; the machine is never touched.
Usage: operations_blocks.py [--account-replaced] [build dir [unittest arguments, -k pattern ...]]
(--account-replaced: the rows run beside a machine without the account that
gets one while they run, as an installation's test beside them does)
(exit 77: skipped, not root or in a chroot)
NALVEX_TEST_SEED: the seed of the random points a backup is killed at."""

import grp
import hashlib
import json
import os
import pwd
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOC = os.path.join(SOURCE, "docs", "operations.md")
COMMAND = os.path.join(SOURCE, "packaging", "nalvex-backup")
SKIP = 77
ROOT = "/var/lib/nalvex"
BACKUPS = "/var/backups/nalvex"
# The commands and the stand-ins in a folder of their own, named for this
# run: a copy of the real programs another test runs on this machine, or the
# stand-ins of another run of these tests beside this one (same process
# table, other mount namespace), is none of these.
STAGE = os.environ.setdefault("NALVEX_OPERATIONS_STAGE", "/opt/nalvex-stage-%d" % os.getpid())
BIN = STAGE + "/bin"
STUB = STAGE + "/stub"  # the stand-ins' state: running, broken, calls
ACCOUNT = "nalvex"
MARKER = "complete.sha256"
BUILD = os.environ.get("NALVEX_BUILD_DIR")
SEED = int(os.environ.get("NALVEX_TEST_SEED", str(int(time.time()))))

# The services manager and the server as the restore sees them: the manager
# stops on -terminate when it runs; started, it runs the server unless the
# test has broken it; the server says whether it runs.
OSTREVAN = """#!/bin/sh
S=%(stub)s
case "$1" in
  -terminate) [ -e $S/running ] || { echo "ostrevan: not running" >&2; exit 1; }
              rm -f $S/running; echo "ostrevan -terminate" >>$S/calls; echo "ostrevan: stopped" ;;
  -exec) echo "ostrevan -exec" >>$S/calls; [ -e $S/broken ] || touch $S/running
         # A manager that leaves its server running, with what it was handed.
         if [ -e $S/linger ]; then sleep 600 </dev/null >/dev/null 2>&1 & echo $! >$S/linger; fi ;;
esac
"""
TESSAVID = """#!/bin/sh
S=%(stub)s
case "$1" in
  -version) if [ -e $S/running ] && [ ! -e $S/slow ]; then echo "tessavid 9.9.9: installed, running"
            else echo "tessavid 9.9.9: installed, stopped"; fi ;;
  *) exit 1 ;;
esac
"""
SYSTEMCTL = """#!/bin/sh
S=%(stub)s
echo "$*" >>$S/calls
case "$*" in
  "-q is-active ostrevan.service") [ -e $S/running ] ;;
  "-q is-enabled ostrevan.service") true ;;
  -q\\ is-*) false ;;
  stop*) rm -f $S/running
         [ ! -e $S/stop_fails ] || { echo "Failed to stop tessavid.service: Access denied" >&2; exit 1; } ;;
  "start ostrevan.service") [ -e $S/broken ] || touch $S/running ;;
esac
"""


def processes_below(top):
    """The processes that descend from pid top, each with its state, what it
    waits in and its command line: what a step that does not end is doing."""
    rows = subprocess.run(["ps", "-eo", "pid=,ppid=,stat=,wchan:24=,etime=,args="], capture_output=True,
                          text=True).stdout.splitlines()
    parent = {}
    for row in rows:
        fields = row.split(None, 2)
        if len(fields) >= 2 and fields[0].isdigit() and fields[1].isdigit():
            parent[int(fields[0])] = int(fields[1])

    def below(pid):
        while pid in parent and pid != top:
            pid = parent[pid]
        return pid == top
    found = [row.strip()[:200] for row in rows if row.split(None, 1)[0].isdigit() and below(int(row.split(None, 1)[0]))
             and (top != 1 or "nalvex" in row or "runuser" in row or "setsid" in row)]
    if top != 1:
        # How the top one stands with signals: pending, blocked, ignored, caught.
        try:
            with open("/proc/%d/status" % top) as f:
                found.append(" ".join(line.strip() for line in f if line.startswith(("SigPnd", "ShdPnd", "SigBlk",
                                                                                      "SigIgn", "SigCgt"))))
        except OSError:
            pass
    return found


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


def walk(top):
    for base, dirs, files in os.walk(top):
        yield base
        for name in dirs + files:
            yield os.path.join(base, name)


def tree(top, leave_out=("logs",)):
    """Every file and folder under top: owner, mode and content."""
    state = {}
    for name in walk(top):
        rel = os.path.relpath(name, top)
        if rel.split("/")[0] in leave_out:
            continue
        st = os.lstat(name)
        digest = None
        if os.path.isfile(name) and not os.path.islink(name):
            with open(name, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
        state[rel] = (st.st_uid, st.st_gid, st.st_mode, digest)
    return state


def folders():
    """The folders of the backup root (not its counter, .counter)."""
    return sorted(f for f in os.listdir(BACKUPS) if not f.startswith(".")) if os.path.isdir(BACKUPS) else []


def complete():
    return [f for f in folders() if not f.endswith(".partial") and os.path.isfile(os.path.join(BACKUPS, f, MARKER))]


def fill(path, free_pages):
    """Fills the file system of path until free_pages pages are left."""
    st = os.statvfs(path)
    left = st.f_bavail * st.f_frsize - free_pages * st.f_frsize
    with open(os.path.join(path, "filler"), "wb") as f:
        while left > 0:
            n = min(left, 1 << 20)
            f.write(b"\0" * n)
            left -= n


DATABASES = ["tessavid/profiles/profiles_7.db", "tessavid/docdb/docs_7.db", "tessavid/cache/http.cache"]
# The tables each kind of database holds from its first version on.
TABLES = {"profiles": ("profilesmetadata", "cabinets", "cashboxes"), "docdb": ("documentsmetadata", "fiscalDocuments"),
          "cache": ("cachemetadata", "checksCache")}
FILES = [".config/tessavid.conf", ".config/tessavidlistener.conf", ".config/trellmon.conf",
         ".config/trellmon/services.q", "tessavid/session.enc", "tessavid/session.key", "tessavid/loginpairs",
         "tessavid/logintokens", "registers/note-7.json", "registers/journal-7.log"]
DOCS = ROOT + "/tessavid/docdb/docs_7.db"
PROFILES = ROOT + "/tessavid/profiles/profiles_7.db"
LOCK = "/var/lib/nalvex.lock"
# What a restore notes in its folder of replaced files about itself.
# The commands a backup and a restore run as root, counted by the rows that
# stop one of them at a random call.
BACKUP_CALLS = ("runuser", "cp", "cmp", "sync", "sha256sum", "mv", "chown", "find", "sqlite3", "mktemp", "rm")
RESTORE_CALLS = ("cp", "sync", "sha256sum", "mv", "chown", "chmod", "find", "mktemp", "rm", "rmdir", "mkdir",
                 "sqlite3", "runuser", "ls")
RESTORE_MARKS = (".nalvex-restore-running", ".nalvex-restore-killed")


class Commands(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="opsblocks-")
        self.shims = os.path.join(self.tmp, "shims")
        os.makedirs(self.shims)
        os.chmod(self.tmp, 0o755)
        self.uid = pwd.getpwnam(ACCOUNT).pw_uid
        self.gid = grp.getgrnam(ACCOUNT).gr_gid
        self.stage()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def stage(self):
        """/var and /opt of this namespace alone, emptied; the work root as
        the package leaves it, its databases a page or more each; the
        services manager running."""
        for top in ("/var", "/opt"):
            subprocess.run(["umount", "-l", top], stderr=subprocess.DEVNULL)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", top], check=True)
        os.makedirs("/var/backups")
        os.makedirs(BIN)
        for name in ("nalvex-backup", "nalvex-restore"):
            shutil.copy(COMMAND, os.path.join(BIN, name))
            os.chmod(os.path.join(BIN, name), 0o755)
        for name, text in (("ostrevan", OSTREVAN), ("tessavid", TESSAVID)):
            with open(os.path.join(BIN, name), "w") as f:
                f.write(text % {"stub": STUB})
            os.chmod(os.path.join(BIN, name), 0o755)
        os.makedirs(STUB)
        os.chown(STUB, self.uid, self.gid)
        open(STUB + "/running", "w").close()
        os.makedirs(ROOT)
        os.chmod(ROOT, 0o710)
        os.makedirs(ROOT + "/.config")
        os.chmod(ROOT + "/.config", 0o750)
        os.makedirs(ROOT + "/logs")
        for name in FILES:
            write(os.path.join(ROOT, name), "machine %s\n" % name)
        write(ROOT + "/.config/morlentconfig.conf", "[PROCESSING]\nport=443\n", 0o640)
        for db in DATABASES:
            os.makedirs(os.path.dirname(os.path.join(ROOT, db)), mode=0o700, exist_ok=True)
            con = sqlite3.connect(os.path.join(ROOT, db))
            con.execute("CREATE TABLE t (x TEXT)")
            con.execute("INSERT INTO t VALUES ('first')")
            con.execute("CREATE TABLE pad (x BLOB)")
            con.execute("INSERT INTO pad VALUES (zeroblob(40000))")
            for table in TABLES[db.split("/")[1]]:
                con.execute("CREATE TABLE %s (x)" % table)
            con.commit()
            con.close()
            os.chmod(os.path.join(ROOT, db), 0o600)
        for name in walk(ROOT):
            os.chown(name, self.uid, self.gid)

    def kept_root(self):
        """The work root as it is now, with owners and modes, to be put back
        by put_root: rows of one table share one backup."""
        saved = os.path.join(self.tmp, "root")
        shutil.rmtree(saved, ignore_errors=True)
        subprocess.run(["cp", "-a", ROOT, saved], check=True)
        return saved

    def put_root(self, saved):
        shutil.rmtree(ROOT)
        subprocess.run(["cp", "-a", saved, ROOT], check=True)
        for name in ("running", "calls"):
            if os.path.exists(os.path.join(STUB, name)):
                os.unlink(os.path.join(STUB, name))
        open(STUB + "/running", "w").close()

    def shim(self, name, text):
        path = os.path.join(self.shims, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def counted(self, names, counter, act):
        """Each of names counts its calls as root in the file counter; the
        call numbered in counter.at first runs act (a shell line)."""
        for name in names:
            self.shim(name, """#!/bin/sh
if [ "$(id -u)" = 0 ]; then
  echo %(name)s >> %(counter)s
  n=$(wc -l < %(counter)s)
  if [ "$n" = "$(cat %(counter)s.at 2>/dev/null)" ]; then
    %(act)s
  fi
fi
exec %(real)s "$@"
""" % {"name": name, "counter": counter, "act": act, "real": shutil.which(name)})

    def env(self, **extra):
        env = dict(os.environ, PATH=self.shims + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"))
        env.pop("NALVEX_SYSTEMD", None)
        env.setdefault("NALVEX_SYSTEMD", "no")
        env["NALVEX_PROGRAM_DIR"] = BIN
        env.update(extra)
        return env

    def run_command(self, args, **extra):
        return subprocess.run([os.path.join(BIN, args[0])] + args[1:], cwd="/", env=self.env(**extra),
                              capture_output=True, text=True, timeout=300)

    def backup(self, *args, **extra):
        done = self.run_command(["nalvex-backup"] + list(args), **extra)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        return done

    def calls_after_the_start(self, count):
        """The calls once there are count of them: a services manager started
        again goes on in a session of its own, and its first steps may follow
        the restore's end."""
        deadline = time.monotonic() + 60
        while len(self.calls()) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.calls()

    def calls(self):
        try:
            with open(STUB + "/calls") as f:
                return f.read().split("\n")[:-1]
        except FileNotFoundError:
            return []

    def assertRefused(self, done, message, before):
        """A restore that refused: said why, the live files as they were,
        the services never stopped."""
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertRegex(done.stderr, message)
        self.assertIn("nothing was changed", done.stderr)
        self.assertEqual(tree(ROOT), before)
        self.assertEqual(self.calls(), [])

    def assertBackupHolds(self, folder, docs_rows):
        b = os.path.join(BACKUPS, folder)
        self.assertEqual(rows(b + "/tessavid/docdb/docs_7.db"), docs_rows)
        for name in FILES + DATABASES:
            self.assertTrue(os.path.isfile(os.path.join(b, name)), "%s lacks %s" % (b, name))
        for name in walk(b):
            st = os.lstat(name)
            self.assertEqual((st.st_uid, st.st_gid), (0, 0), name)
            # Root's group at most (.config keeps its 0750), inside a 0700 folder.
            self.assertEqual(st.st_mode & 0o007, 0, "%s mode %o" % (name, st.st_mode & 0o777))
            self.assertFalse(name.endswith(("-wal", "-shm")), name)
        self.assertEqual(mode(b), 0o700)

    def test_documented_blocks_call_the_commands(self):
        self.assertRegex(block_after("## Online backup"), r"^/opt/nalvex/bin/nalvex-backup\b")
        self.assertRegex(block_after("## Restore"), r"^/opt/nalvex/bin/nalvex-restore\b")

    def test_account_files_replaced_by_the_machine(self):
        """Run by --account-replaced: after this namespace was made, the
        machine renames new account files over its own (an installation
        that adds the account): the commands still run as the account the
        work root was given to."""
        handshake = os.environ.get("NALVEX_ACCOUNT_HANDSHAKE")
        if not handshake:
            self.skipTest("needs the machine's side: operations_blocks.py --account-replaced")
        self.backup()
        open(os.path.join(handshake, "staged"), "w").close()
        deadline = time.monotonic() + 120
        while not os.path.exists(os.path.join(handshake, "replaced")):
            self.assertLess(time.monotonic(), deadline, "the machine's account files were never replaced")
            time.sleep(0.05)
        self.assertEqual(pwd.getpwnam(ACCOUNT).pw_uid, self.uid)
        add_row(DOCS, "second")
        self.backup()
        add_row(DOCS, "after the backup")
        done = self.run_command(["nalvex-restore"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(rows(DOCS), ["first", "second"])

    def test_two_backups_in_one_second_then_restore(self):
        # Every backup of the test in one and the same second, a nanosecond apart.
        count = os.path.join(self.tmp, "date.count")
        self.shim("date", '#!/bin/sh\necho >> %s\nn=$(wc -l < %s)\n'
                          'exec /usr/bin/date -d "@1797325200.$(printf %%09d "$n")" "$@"\n' % (count, count))
        self.shim("systemctl", SYSTEMCTL % {"stub": STUB})
        self.backup()
        add_row(DOCS, "second")
        self.backup()
        names = folders()
        self.assertEqual(len(names), 2, names)
        self.assertEqual(len({f.split(".")[0] for f in names}), 1, "not in one second: %s" % names)
        for i, folder in enumerate(names):
            self.assertBackupHolds(folder, ["first", "second"][:i + 1])

        # After the backup: a document more, a note further on, a stale
        # -wal file and a key opened by mistake.
        add_row(DOCS, "after the backup")
        write(ROOT + "/registers/note-7.json", "machine, newer\n")
        write(DOCS + "-wal", "stale", 0o644)
        os.chmod(ROOT + "/tessavid/session.key", 0o644)
        done = self.run_command(["nalvex-restore"], NALVEX_SYSTEMD="yes")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([c for c in self.calls() if not c.startswith("-q ")],
                         ["stop ostrevan.service tessavid.service", "start ostrevan.service"])
        # The newest backup, the machine's own notes; the replaced files kept aside.
        self.assertEqual(rows(DOCS), ["first", "second"])
        self.assertFalse(os.path.exists(DOCS + "-wal"))
        with open(ROOT + "/registers/note-7.json") as f:
            self.assertEqual(f.read(), "machine, newer\n")
        self.assertModes()
        aside = re.search(r"kept in (/var/lib/nalvex\.replaced-\S+)", done.stdout)
        self.assertTrue(aside, done.stdout)
        with open(aside.group(1) + "/tessavid/docdb/docs_7.db-wal") as f:
            self.assertEqual(f.read(), "stale")
        self.assertEqual(rows(aside.group(1) + "/tessavid/docdb/docs_7.db"), ["first", "second", "after the backup"])
        self.assertEqual(mode(aside.group(1)), 0o700)

    def test_restore_with_the_notes_lost_too(self):
        self.backup()
        shutil.rmtree(ROOT + "/registers")
        done = self.run_command(["nalvex-restore"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.calls(), ["ostrevan -terminate", "ostrevan -exec"])
        self.assertIn("the restored server answers", done.stdout)
        self.assertIn("the registers' notes put back from the backup: register 7 "
                      "(the machine had none: registers/ was missing)", done.stdout)
        with open(ROOT + "/registers/note-7.json") as f:
            self.assertEqual(f.read(), "machine registers/note-7.json\n")
        self.assertModes()

    def test_restore_with_the_notes_lost_in_part(self):
        """The backup's notes of a register go back only where the machine
        has neither note nor journal of it, and the restore says which it
        put back and which it left out, and why."""
        def emptied():
            for name in os.listdir(ROOT + "/registers"):
                os.unlink(os.path.join(ROOT, "registers", name))

        def one_lost():
            write(ROOT + "/registers/note-7.json", "machine, newer\n")
            for name in ("note-8.json", "journal-8.json"):
                os.unlink(os.path.join(ROOT, "registers", name))

        for name, change, note7, said in (
                ("registers/ emptied", emptied, "machine registers/note-7.json\n",
                 ["the registers' notes put back from the backup: register 7, register 8##0001 "
                  "(the machine had none: registers/ was empty)"]),
                ("one register's lost", one_lost, "machine, newer\n",
                 ["the registers' notes put back from the backup: register 8##0001 "
                  "(the machine had neither note nor journal of them)",
                  "the registers' notes of the backup left out: register 7 (the machine's own are kept"]),
                ("none lost", lambda: None, "machine registers/note-7.json\n",
                 ["the registers' notes of the backup left out: register 7, register 8##0001 (the machine's own "
                  "are kept"]),
        ):
            with self.subTest(name):
                if not folders():
                    # Register 8's note names it as the server does; its
                    # file name cannot be turned back into that name.
                    for f, text in (("note-8.json", '{"journalGen":3,"register":"8##0001","task":""}'),
                                    ("journal-8.json", "backup journal-8.json")):
                        write(ROOT + "/registers/" + f, text)
                        os.chown(ROOT + "/registers/" + f, self.uid, self.gid)
                    self.backup()
                    saved = self.kept_root()
                self.put_root(saved)
                change()
                done = self.run_command(["nalvex-restore"])
                self.assertEqual(done.returncode, 0, done.stderr)
                for line in said:
                    self.assertIn("nalvex-restore: " + line, done.stdout)
                with open(ROOT + "/registers/note-7.json") as f:
                    self.assertEqual(f.read(), note7)
                with open(ROOT + "/registers/journal-8.json") as f:
                    self.assertEqual(f.read(), "backup journal-8.json")
                self.assertModes()

    def test_restore_with_the_notes_lost_names_registers_from_odd_notes(self):
        """The restore names a register by the "register" field of the
        backup's note or journal of it, or by the file name's part: whatever
        a note holds, the restore goes through and its output holds no
        character a terminal acts on, no line of the note's own. The server
        writes such characters in a note as escapes, so a note that holds
        them bare was not written by it and is named by its file name."""
        huge = b'{"register":"20##\xd0\x9a","gen":1,"pastFrom":0,"past":[' + b'["t",1,1,1,true],' * 200000 + b'[]]}\n'
        cases = (
            # file, its text, the name the restore gives the register
            ("note-9.json", b'{"register":"9\x1b[2J\x1b]0;title\x07X"}', "register 9"),
            ("note-10.json", b'{"register":"10\rnalvex-restore: restored every file"}', "register 10"),
            ("note-11.json", b'{"register":"11\\u001b[31m"}', "register 11"),
            ("note-12.json", b'{"register":"12##\xd0\x9a\xd0\xb0\xd1\x81\xd1\x81\xd0\xb0"}',
             "register 12##\u041a\u0430\u0441\u0441\u0430"),
            ("note-13.json", b'{"register":"13\nnalvex-restore: restored every file"}', "register 13"),
            ("note-14.json", b"", "register 14"),
            ("note-15.json", b'{"register":"15\\"x"}', "register 15"),
            ("note-16.json", b'{"register":"16\xc2\x9b2J"}', "register 16"),
            ("note-17.json", b'{"register":"17\x7f\x08\x08evil"}', "register 17"),
            ("note-18.json", b'{"a":"\x00","register":"18##1"}', None),
            ("journal-19.log", b"\x00\x01\x02" * 1000, "register 19"),
            ("journal-20.log", huge, "register 20##\u041a"),
        )
        for f, text, _ in cases:
            path = ROOT + "/registers/" + f
            with open(path, "wb") as out:
                out.write(text)
            os.chmod(path, 0o600)
            os.chown(path, self.uid, self.gid)
        self.backup()
        shutil.rmtree(ROOT + "/registers")
        done = self.run_command(["nalvex-restore"])
        self.assertEqual(done.returncode, 0, done.stderr)
        for stream in (done.stdout, done.stderr):
            self.assertIsNone(re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", stream), stream)
        said = [line for line in done.stdout.splitlines() if "the registers' notes put back from the backup: " in line]
        self.assertEqual(len(said), 1, done.stdout)
        self.assertTrue(said[0].startswith("nalvex-restore: the registers' notes put back from the backup: "), said)
        self.assertTrue(said[0].endswith(" (the machine had none: registers/ was missing)"), said)
        names = said[0].split(": ", 2)[2].rsplit(" (", 1)[0].split(", ")
        # The note of register 18 holds a byte no text holds: its name is the
        # field's or the file name's part, either of them.
        for f, _, name in cases:
            with self.subTest(f):
                if name is None:
                    self.assertTrue({"register 18##1", "register 18"} & set(names), names)
                else:
                    self.assertIn(name, names)
        self.assertIn("register 7", names)
        self.assertEqual(len(names), len(cases) + 1, names)
        for f, text, _ in cases:
            with open(ROOT + "/registers/" + f, "rb") as back:
                self.assertEqual(back.read(), text, f)
        self.assertModes()

    def test_full_backup_folder(self):
        """Out of room at every step: the databases, the other files, the
        marker. Nothing is left that a restore takes; it takes the earlier
        backup where there is one, and refuses otherwise."""
        pages = self.pages_of_a_backup()
        for free, earlier in ((0, False), (pages // 2, True), (pages - 2, False)):
            with self.subTest(free_pages=free, earlier_backup=earlier):
                self.stage()
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % ((3 * pages + 64) * 4096),
                                "tmpfs", "/var/backups"], check=True)
                if earlier:
                    self.backup()
                add_row(DOCS, "after the backup")
                fill("/var/backups", free)
                before = folders()
                done = self.run_command(["nalvex-backup"])
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertRegex(done.stderr, r"(\.backup failed: .*full|not copied: .*No space left|"
                                              r"differs from the original|cannot (write|sync) .*No space left)")
                self.assertEqual(folders(), before, done.stderr)
                self.assertIn("the incomplete backup", done.stderr)
                self.assertNotIn("backup complete", done.stdout)
                self.restore_after_a_failed_backup(earlier)

    def test_read_only_backup_folder(self):
        for earlier in (False, True):
            with self.subTest(earlier_backup=earlier):
                self.stage()
                subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/backups"], check=True)
                if earlier:
                    self.backup()
                else:
                    os.makedirs(BACKUPS, mode=0o700)
                    os.chown(BACKUPS, self.uid, self.gid)
                add_row(DOCS, "after the backup")
                subprocess.run(["mount", "-o", "remount,ro", "/var/backups"], check=True)
                done = self.run_command(["nalvex-backup"])
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn("Read-only file system", done.stderr)
                self.restore_after_a_failed_backup(earlier)

    def restore_after_a_failed_backup(self, earlier):
        before = tree(ROOT)
        done = self.run_command(["nalvex-restore"])
        if not earlier:
            self.assertRefused(done, "no complete backup in /var/backups/nalvex", before)
            return
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(rows(DOCS), ["first"])

    def pages_of_a_backup(self):
        self.backup()
        b = os.path.join(BACKUPS, complete()[0])
        pages = sum((os.path.getsize(n) + 4095) // 4096 for n in walk(b) if os.path.isfile(n))
        self.assertGreater(pages, 20)
        return pages

    def test_backup_killed_at_a_random_point(self):
        """Killed (SIGKILL, the whole process group) at a random call of
        one of its commands: a restore takes the earlier backup, or the
        killed one only where it had been completed; the next backup removes
        what the killed one left."""
        print("NALVEX_TEST_SEED=%d" % SEED, file=sys.stderr)
        rnd = random.Random(SEED)
        counter = os.path.join(self.tmp, "calls")
        self.counted(BACKUP_CALLS, counter, "kill -KILL 0")
        self.backup()
        with open(counter) as f:
            total = len(f.read().split("\n")) - 1
        self.assertGreater(total, 20)
        for point in sorted(rnd.sample(range(1, total + 1), 4)):
            with self.subTest(killed_at_call=point):
                self.stage()
                self.backup()
                earlier = complete()
                add_row(DOCS, "after the backup")
                os.unlink(counter)
                with open(counter + ".at", "w") as f:
                    f.write("%d\n" % point)
                proc = subprocess.Popen([BIN + "/nalvex-backup"], cwd="/", env=self.env(), start_new_session=True,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                out, err = proc.communicate(timeout=300)
                self.assertEqual(proc.returncode, -signal.SIGKILL, "call %d not reached: %s" % (point, err))
                os.unlink(counter + ".at")
                killed = [f for f in folders() if f not in earlier]
                done = self.run_command(["nalvex-restore"])
                self.assertEqual(done.returncode, 0, done.stderr)
                newer = complete()[-1] not in earlier
                self.assertEqual(rows(DOCS), ["first", "after the backup"] if newer else ["first"], done.stdout)
                partial = [f for f in killed if f.endswith(".partial")]
                if os.path.exists(STUB + "/calls"):
                    os.unlink(STUB + "/calls")
                for f in partial:
                    refused = self.run_command(["nalvex-restore", f])
                    self.assertRefused(refused, r"never completed \(\.partial\)", tree(ROOT))
                self.backup()
                self.assertEqual([f for f in folders() if f.endswith(".partial")], [])

    def test_restore_killed_at_a_random_point(self):
        """Killed (SIGKILL, the whole process group: no undo runs) at a
        random call of one of its commands: the next restore puts the
        backup back, names the folder the killed one left where it set files
        aside, and the machine's files the backup does not hold (its newer
        documents) are in one of the folders kept beside the work root."""
        print("NALVEX_TEST_SEED=%d" % SEED, file=sys.stderr)
        rnd = random.Random(SEED + 1)
        counter = os.path.join(self.tmp, "calls")
        self.counted(RESTORE_CALLS, counter, "kill -KILL 0")
        self.backup()
        add_row(DOCS, "after the backup")
        saved = self.kept_root()
        os.unlink(counter)
        done = self.run_command(["nalvex-restore"])
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(counter) as f:
            total = len(f.read().split("\n")) - 1
        self.assertGreater(total, 20)
        for point in sorted(rnd.sample(range(1, total + 1), 5)):
            with self.subTest(killed_at_call=point):
                for n in os.listdir("/var/lib"):
                    if n.startswith("nalvex.replaced-"):
                        shutil.rmtree("/var/lib/" + n)
                self.put_root(saved)
                os.unlink(counter)
                with open(counter + ".at", "w") as f:
                    f.write("%d\n" % point)
                proc = subprocess.Popen([BIN + "/nalvex-restore"], cwd="/", env=self.env(), start_new_session=True,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                out, err = proc.communicate(timeout=300)
                self.assertEqual(proc.returncode, -signal.SIGKILL, "call %d not reached: %s" % (point, err))
                os.unlink(counter + ".at")
                left = {}
                for n in os.listdir("/var/lib"):
                    if n.startswith("nalvex.replaced-"):
                        left["/var/lib/" + n] = tree("/var/lib/" + n, RESTORE_MARKS)
                done = self.run_command(["nalvex-restore"])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(rows(DOCS), ["first"])
                for folder, held in left.items():
                    self.assertRegex(done.stdout, "nalvex-restore: %s is left by (a restore that was stopped before "
                                                  "it ended|an earlier restore)" % re.escape(folder))
                    self.assertEqual(tree(folder, RESTORE_MARKS), held)
                kept = [rows(os.path.join("/var/lib", n, "tessavid/docdb/docs_7.db")) for n in os.listdir("/var/lib")
                        if os.path.isfile(os.path.join("/var/lib", n, "tessavid/docdb/docs_7.db"))]
                self.assertIn(["first", "after the backup"], kept, done.stdout)

    def test_signalled_at_a_random_point(self):
        """SIGTERM to the command alone (kill <pid>) at a random call of one
        of its commands: a backup ends with status 1, says it took none and
        leaves no folder; a restore ends with status 1 having put the
        machine's files back and started again what it had stopped; before
        either has changed anything, the signal ends it as any program.
        Neither goes on as if it had not been signalled."""
        print("NALVEX_TEST_SEED=%d" % SEED, file=sys.stderr)
        rnd = random.Random(SEED + 2)
        counter = os.path.join(self.tmp, "calls")
        pidfile = counter + ".pid"
        self.counted(sorted(set(BACKUP_CALLS + RESTORE_CALLS)), counter, 'kill -TERM "$(cat %s)"' % pidfile)
        self.shim("systemctl", SYSTEMCTL % {"stub": STUB})
        self.backup()
        add_row(DOCS, "after the backup")
        saved = self.kept_root()
        earlier = folders()
        # A sample of the calls of each run (NALVEX_TEST_SEED names it); with
        # NALVEX_EVERY_CALL=1 every call of a backup and of a restore.
        every = os.environ.get("NALVEX_EVERY_CALL") == "1"
        for command, systemd, points, restart in (("nalvex-restore", "no", None if every else 16, "ostrevan -exec"),
                                                  ("nalvex-restore", "yes", 4, "start ostrevan.service"),
                                                  ("nalvex-backup", "no", None if every else 10, None)):
            self.put_root(saved)
            if os.path.exists(counter):
                os.unlink(counter)
            done = self.run_command([command], NALVEX_SYSTEMD=systemd)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(counter) as f:
                total = len(f.read().split("\n")) - 1
            self.assertGreater(total, 10)
            print("%s: %d calls" % (command, total), file=sys.stderr)
            for f in folders():
                if f not in earlier:
                    shutil.rmtree(os.path.join(BACKUPS, f))
            for point in range(1, total + 1) if points is None else sorted(rnd.sample(range(1, total + 1), points)):
                with self.subTest(command=command, systemd=systemd, signalled_at_call=point):
                    self.put_root(saved)
                    for n in os.listdir("/var/lib"):
                        if n.startswith("nalvex.replaced-"):
                            shutil.rmtree("/var/lib/" + n)
                    before = tree(ROOT)
                    os.unlink(counter)
                    with open(counter + ".at", "w") as f:
                        f.write("%d\n" % point)
                    # Its pid is known before its first call.
                    proc = subprocess.Popen(["sh", "-c", 'echo $$ >"$0"; exec "$1"', pidfile, BIN + "/" + command],
                                            cwd="/", env=self.env(NALVEX_SYSTEMD=systemd), stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True)
                    try:
                        out, err = proc.communicate(timeout=120)
                    except subprocess.TimeoutExpired:
                        self.fail("%s did not end within 120 s; its processes: %s"
                                  % (command, processes_below(proc.pid)))
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.communicate()
                    os.unlink(counter + ".at")
                    self.assertIn(proc.returncode, (1, -signal.SIGTERM), "signalled at call %d, it went on: %s%s"
                                  % (point, out, err))
                    self.assertEqual(tree(ROOT), before, err)
                    self.assertEqual([n for n in os.listdir("/var/lib") if n.startswith("nalvex.replaced-")], [], err)
                    taken = [f for f in folders() if f not in earlier]
                    if proc.returncode == -signal.SIGTERM:
                        self.assertEqual(self.calls(), [], err)
                        self.assertEqual(taken, [], err)
                        continue
                    if command == "nalvex-backup":
                        # Named complete just before the signal came, or none.
                        if taken:
                            self.assertEqual(complete()[-1:], taken, err)
                            self.assertIn("stopped by a signal after the backup was taken: %s/%s is complete"
                                          % (BACKUPS, taken[0]), err)
                            shutil.rmtree(os.path.join(BACKUPS, taken[0]))
                        else:
                            self.assertIn("stopped by a signal: no backup was taken", err)
                        self.assertEqual(folders(), earlier, err)
                        continue
                    self.assertEqual(taken, [], err)
                    self.assertRegex(err, "stopped by a signal: (nothing was restored|the restore is undone)")
                    # What it stopped runs again (in a session of its own).
                    deadline = time.monotonic() + 120
                    while not os.path.exists(STUB + "/running"):
                        self.assertLess(time.monotonic(), deadline, "calls %s; the restore said: %s"
                                        % (self.calls(), err))
                        time.sleep(0.05)
                    self.assertEqual(self.calls()[-1], restart, err)

    def test_two_backups_at_once(self):
        """Both held inside their run until the other has made its folder:
        each completes, neither removes the other's, the newest is kept."""
        self.backup()
        add_row(DOCS, "second")
        barrier = os.path.join(self.tmp, "barrier")
        os.makedirs(barrier)
        # The first chown of a backup gives its new folder to the account.
        self.shim("chown", """#!/bin/sh
case "$2" in *.partial)
  touch %(b)s/$PPID
  i=0
  while [ "$(ls %(b)s | wc -l)" -lt 2 ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done ;;
esac
exec %(real)s "$@"
""" % {"b": barrier, "real": shutil.which("chown")})
        runs = [subprocess.Popen([BIN + "/nalvex-backup", "--keep", "1"], cwd="/", env=self.env(),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
        outs = [p.communicate(timeout=300) for p in runs]
        for p, (out, err) in zip(runs, outs):
            self.assertEqual(p.returncode, 0, err)
            self.assertIn("backup complete", out)
        self.assertEqual(len(os.listdir(barrier)), 2)
        self.assertEqual(len(folders()), 1, folders())
        self.assertEqual(len(complete()), 1, folders())
        removed = "".join(out for out, _ in outs)
        self.assertEqual(removed.count("removed "), 2, removed)
        self.assertBackupHolds(complete()[0], ["first", "second"])
        add_row(DOCS, "third")
        done = self.run_command(["nalvex-restore"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(rows(DOCS), ["first", "second"])

    def test_backup_and_restore_at_once(self):
        """A backup or a second restore while a restore moves the files, a
        restore while a backup copies them: the later one refuses at once
        naming what holds the lock, the one that holds it completes, and
        the services it started do not keep the lock from later backups."""
        self.backup()
        add_row(DOCS, "after the backup")
        open(STUB + "/linger", "w").close()
        os.chown(STUB + "/linger", self.uid, self.gid)  # the manager, as the account, writes its server's pid
        gate = os.path.join(self.tmp, "gate")
        procs = []

        def hold(name, when):
            """The first call of name whose arguments match when waits
            until the test opens the gate."""
            self.shim(name, """#!/bin/sh
case "$*" in %(when)s)
  if [ ! -e %(gate)s.held ]; then
    touch %(gate)s.held
    i=0
    while [ ! -e %(gate)s.open ] && [ $i -lt 6000 ]; do sleep 0.05; i=$((i+1)); done
  fi ;;
esac
exec %(real)s "$@"
""" % {"when": when, "gate": gate, "real": shutil.which(name)})

        def started(args):
            for f in (gate + ".held", gate + ".open"):
                if os.path.exists(f):
                    os.unlink(f)
            proc = subprocess.Popen([os.path.join(BIN, args[0])] + args[1:], cwd="/", env=self.env(),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            procs.append(proc)
            while not os.path.exists(gate + ".held"):
                self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
                time.sleep(0.05)
            return proc

        def finished(proc):
            open(gate + ".open", "w").close()
            out, err = proc.communicate(timeout=300)
            self.assertEqual(proc.returncode, 0, err)
            return out

        try:
            hold("mv", "*nalvex.replaced-*")
            restore = started(["nalvex-restore"])
            holder = r"nalvex-restore \(pid %d\) holds %s \(a backup or restore runs\)" % (restore.pid, LOCK)
            done = self.run_command(["nalvex-backup", "--keep", "1"])
            self.assertEqual(done.returncode, 1, done.stdout)
            self.assertRegex(done.stderr, holder + ".*; no backup was taken")
            calls = self.calls()
            done = self.run_command(["nalvex-restore"])
            self.assertEqual(done.returncode, 1, done.stdout)
            self.assertRegex(done.stderr, holder + ".*; nothing was changed")
            self.assertEqual(self.calls(), calls)
            self.assertIn("the restored server answers", finished(restore))
            self.assertEqual(rows(DOCS), ["first"])
            self.assertEqual(len(complete()), 1)
            self.assertEqual(mode(LOCK), 0o600)

            # The manager the restore started still runs: a backup now is let in.
            os.unlink(self.shims + "/mv")
            hold("chown", "nalvex:nalvex*.partial")
            backup = started(["nalvex-backup"])
            before = tree(ROOT)
            done = self.run_command(["nalvex-restore"])
            self.assertEqual(done.returncode, 1, done.stdout)
            self.assertRegex(done.stderr, r"nalvex-backup \(pid %d\) holds %s .*; nothing was changed"
                             % (backup.pid, LOCK))
            self.assertEqual(tree(ROOT), before)
            self.assertIn("backup complete", finished(backup))
            self.assertEqual(len(complete()), 2)
        finally:
            open(gate + ".open", "w").close()
            for proc in procs:
                if proc.returncode is None:
                    proc.communicate(timeout=300)
            with open(STUB + "/linger") as f:
                pid = f.read().strip()
            if pid:
                os.kill(int(pid), signal.SIGKILL)

    def test_keeps_the_newest(self):
        os.makedirs(BACKUPS + "/2020-01-01-000000.1-abcd")  # an earlier typed block's: no marker
        for i in range(4):
            done = self.backup(*(["--keep", "2"] if i % 2 else []), NALVEX_BACKUP_KEEP="2")
        self.assertEqual(len(complete()), 2)
        self.assertIn("removed ", done.stdout)
        self.assertIn("2020-01-01-000000.1-abcd is no complete backup", done.stdout)
        for keep in ("0", "x", "-1"):
            done = self.run_command(["nalvex-backup", "--keep", keep])
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("must be a whole number from 1: " + keep, done.stderr)
        self.assertEqual(len(complete()), 2)

    def test_keeps_and_restores_the_newest_by_content(self):
        """One backup taken with the clock 40 days ahead, then three at the
        right time, --keep 3: the three real ones are kept (by the documents
        they hold, or by their numbers where they hold the same), the stale
        one is named and removed, and the restore's default puts back the
        newest by content. A backup of the previous form (no number) counts
        as taken before every numbered one."""
        def documents(*numbers):
            con = sqlite3.connect(DOCS)
            for n in numbers:
                con.execute("INSERT INTO fiscalDocuments (fsnumber, docNumber) VALUES ('9999078900001234', ?)", (n,))
            con.commit()
            con.close()

        def last_document(db):
            con = sqlite3.connect(db)
            try:
                return con.execute("SELECT max(docNumber) FROM fiscalDocuments").fetchone()[0]
            finally:
                con.close()

        # What decided the order, as the clock line says it: the content
        # where it tells, else the backup number (and never "newer content"
        # for backups of the same documents).
        by_content = "which holds newer content"
        by_number = "which holds the same documents and has the higher backup number"
        for name, made_between, previous_form, decided in (
                ("documents made between", True, False, by_content),
                ("nothing made between", False, False, by_number),
                ("the stale one of the previous form", False, True, by_number),
        ):
            with self.subTest(name):
                self.stage()
                con = sqlite3.connect(DOCS)
                con.execute("DROP TABLE fiscalDocuments")
                con.execute("CREATE TABLE fiscalDocuments (id INTEGER PRIMARY KEY AUTOINCREMENT, fsnumber TEXT, "
                            "docNumber INTEGER)")
                con.commit()
                con.close()
                documents(*range(1, 9))
                self.shim("date", '#!/bin/sh\nexec /usr/bin/date -d "+40 days" "$@"\n')
                self.backup()
                os.unlink(os.path.join(self.shims, "date"))
                stale = complete()
                if previous_form:
                    os.unlink(os.path.join(BACKUPS, stale[0], "counter"))
                    os.unlink(BACKUPS + "/.counter")
                said = ""
                for n in (9, 10, 11):
                    if made_between:
                        documents(n)
                    said += self.backup("--keep", "3").stdout
                kept = complete()
                self.assertEqual(len(kept), 3, kept)
                self.assertNotIn(stale[0], kept, said)
                self.assertIn("removed %s/%s (keeping the newest 3 by what they hold)" % (BACKUPS, stale[0]), said)
                self.assertRegex(said, "%s/%s is named by a later time than %s/\\S+, %s \\("
                                 % (BACKUPS, re.escape(stale[0]), BACKUPS, decided))
                if decided != by_content:
                    self.assertNotIn("newer content", said)
                # By the clock the stale one sorts last.
                self.assertEqual(sorted(kept + stale)[-1], stale[0])
                documents(12, 13)
                done = self.run_command(["nalvex-restore"])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(last_document(DOCS), 11 if made_between else 8)
                newest = re.search(r"takes (\S+), the newest by what it holds \(backup number (\d+);", done.stdout)
                self.assertTrue(newest, done.stdout)
                self.assertEqual(int(newest.group(2)), 3 if previous_form else 4, done.stdout)
                with open(os.path.join(newest.group(1), "counter")) as f:
                    self.assertEqual(f.read(), newest.group(2) + "\n")

    def test_stale_restored_by_name_then_a_backup_keeps_the_newest(self):
        """A backup taken with the clock 40 days ahead, the clock set back, a
        real backup, the stale one restored by name (the store's numbering
        goes back with it), then documents made and a backup with --keep 1:
        the two backups each hold documents the other lacks, and the one
        kept, and restored by default, is the one taken after the restore,
        which holds the documents made last (another register's, or those of
        a storage module that replaced the first)."""
        first, second = "9999078900001234", "9999078900005678"

        def documents(storage, *numbers):
            con = sqlite3.connect(DOCS)
            for n in numbers:
                con.execute("INSERT INTO fiscalDocuments (fsnumber, docNumber) VALUES (?, ?)", (storage, n))
            con.commit()
            con.close()

        def held(db=DOCS):
            con = sqlite3.connect(db)
            try:
                return sorted(con.execute("SELECT fsnumber, docNumber FROM fiscalDocuments").fetchall())
            finally:
                con.close()

        for name, other in (("another register sells", second), ("the storage module replaced", None)):
            with self.subTest(name):
                self.stage()
                con = sqlite3.connect(DOCS)
                con.execute("DROP TABLE fiscalDocuments")
                con.execute("CREATE TABLE fiscalDocuments (id INTEGER PRIMARY KEY AUTOINCREMENT, fsnumber TEXT, "
                            "docNumber INTEGER)")
                con.commit()
                con.close()
                documents(first, *range(1, 9))
                if other:
                    documents(other, *range(1, 6))
                self.shim("date", '#!/bin/sh\nexec /usr/bin/date -d "+40 days" "$@"\n')
                self.backup()
                os.unlink(os.path.join(self.shims, "date"))
                stale = complete()[0]
                documents(first, 9, 10, 11)
                self.backup()
                done = self.run_command(["nalvex-restore", stale])
                self.assertEqual(done.returncode, 0, done.stderr)
                # Made after the restore: the newest documents of all.
                made = (other, 6, 7) if other else (second, 1, 2)
                documents(*made)
                expected = held()
                said = self.backup("--keep", "1").stdout
                kept = complete()
                self.assertEqual(len(kept), 1, said)
                self.assertEqual(held(os.path.join(BACKUPS, kept[0], "tessavid/docdb/docs_7.db")), expected, said)
                documents(first, 12)
                done = self.run_command(["nalvex-restore"])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(held(), expected, done.stdout)

    def test_a_cut_backup_newest_by_content_keeps_the_new_one(self):
        """The newest backup by content cut on its disk (a file truncated):
        the restore's default refuses it; the administrator restores the one
        before by name and takes a backup with --keep 1: the new backup, the
        only one that restores, is kept, and the cut one is named and left."""
        con = sqlite3.connect(DOCS)
        con.execute("DROP TABLE fiscalDocuments")
        con.execute("CREATE TABLE fiscalDocuments (id INTEGER PRIMARY KEY AUTOINCREMENT, fsnumber TEXT, "
                    "docNumber INTEGER)")
        con.executemany("INSERT INTO fiscalDocuments (fsnumber, docNumber) VALUES ('9999078900001234', ?)",
                        [(n,) for n in range(1, 9)])
        con.commit()
        con.close()
        self.backup()
        older = complete()[0]
        add_row(DOCS, "later")
        con = sqlite3.connect(DOCS)
        con.execute("INSERT INTO fiscalDocuments (fsnumber, docNumber) VALUES ('9999078900001234', 9)")
        con.commit()
        con.close()
        self.backup()
        cut = [b for b in complete() if b != older][0]
        with open(os.path.join(BACKUPS, cut, "tessavid/session.enc"), "r+") as f:
            f.truncate(3)
        done = self.run_command(["nalvex-restore"])
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn("%s/%s is not restored: files missing or changed" % (BACKUPS, cut), done.stderr)
        done = self.run_command(["nalvex-restore", older])
        self.assertEqual(done.returncode, 0, done.stderr)
        done = self.run_command(["nalvex-backup", "--keep", "1"])
        self.assertEqual(done.returncode, 0, done.stderr)
        new = re.search(r"backup complete: (\S+) ", done.stdout).group(1)
        self.assertEqual(sorted(complete()), sorted([cut, os.path.basename(new)]), done.stdout)
        self.assertIn("%s/%s does not restore (files missing or changed" % (BACKUPS, cut), done.stdout)
        self.assertIn("removed %s/%s (keeping the newest 1 by what they hold)" % (BACKUPS, older), done.stdout)

    def test_keeps_by_number_whatever_the_counters_went_through(self):
        """Backups of equal content: the one taken last is the newest, kept
        by --keep 1 and restored by default, whatever happened to the
        numbers: the clocks of the two swapped, the backup root's counter
        put back from a copy, a backup's number edited by hand to one of 16
        digits, a backup's number removed."""
        for name in ("clocks swapped", "the root's counter put back", "a number of 16 digits", "a number removed"):
            with self.subTest(name):
                self.stage()
                if name == "clocks swapped":
                    self.shim("date", '#!/bin/sh\nexec /usr/bin/date -d "+1 day" "$@"\n')
                self.backup()
                first = complete()[0]
                shutil.rmtree(self.shims)
                os.makedirs(self.shims)
                with open(BACKUPS + "/.counter") as f:
                    kept = f.read()
                self.backup()
                if name == "the root's counter put back":
                    with open(BACKUPS + "/.counter", "w") as f:
                        f.write(kept)
                elif name == "a number of 16 digits":
                    for b in complete():
                        with open(os.path.join(BACKUPS, b, "counter"), "w") as f:
                            f.write("9999999999999999\n" if b == first else "9999999999999998\n")
                elif name == "a number removed":
                    for b in complete():
                        if b != first:
                            os.unlink(os.path.join(BACKUPS, b, "counter"))
                done = self.backup("--keep", "1")
                new = os.path.basename(re.search(r"backup complete: (\S+) ", done.stdout).group(1))
                self.assertEqual(complete(), [new], done.stdout)
                done = self.run_command(["nalvex-restore"])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("takes %s/%s, the newest" % (BACKUPS, new), done.stdout)

    def test_keeps_the_logs_since_the_backup(self):
        """The backup leaves the programs a note of the newest day each one's
        logs show (by the files, not by the clock, here 40 days ahead): the
        logs from that day on are never removed by their age."""
        for name in ("2026-12-10_tessavid.log.zip", "2026-12-17_tessavid.log", "2026-12-17_tessavid.log.access",
                     "2026-12-16_ostrevan.log.zip", "2026-12-15_ostrevan.log", "notes.txt", "2099-01-01_x y.log"):
            write(os.path.join(ROOT, "logs", name), "entry\n", 0o640)
            os.chown(os.path.join(ROOT, "logs", name), self.uid, self.gid)
        self.shim("date", '#!/bin/sh\nexec /usr/bin/date -d "+40 days" "$@"\n')
        self.backup()
        note = ROOT + "/logs/.last-backup"
        with open(note) as f:
            self.assertEqual(sorted(f.read().splitlines()),
                             ["2026-12-16 ostrevan", "2026-12-17 tessavid", "order 0 ostrevan", "order 0 tessavid"])
        st = os.lstat(note)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (self.uid, self.gid, 0o640))
        self.assertEqual(sorted(n for n in os.listdir(ROOT + "/logs") if n.startswith(".")), [".last-backup"])

    def test_keeps_the_logs_since_a_backup_after_a_day_logged_ahead(self):
        """A day logged once under a clock 40 days ahead is the newest by
        the files' dates long after: the note names the day each program's
        logs were written last (its .written- note's last line) when that is
        earlier, so the logs since the backup are kept by their dates, not
        only by an order the programs may lose; without a note, or with one
        naming a later day, the newest day by the files as before."""
        for name in ("2027-01-26_tessavid.log.zip", "2026-12-16_tessavid.log.zip", "2026-12-17_tessavid.log",
                     "2027-01-26_ostrevan.log", "2026-12-17_ostrevan.log", "2026-12-15_glimstead.log",
                     "2026-12-17_glimstead.log"):
            write(os.path.join(ROOT, "logs", name), "entry\n", 0o640)
            os.chown(os.path.join(ROOT, "logs", name), self.uid, self.gid)
        # tessavid: written ahead, then the right days; ostrevan: no note;
        # glimstead: the note names a later day than the files show.
        write(ROOT + "/logs/.written-tessavid", "2026-12-15\n2027-01-26 said\n2026-12-16\n2026-12-17\n", 0o640)
        write(ROOT + "/logs/.written-glimstead", "2026-12-15\n2026-12-18\n", 0o640)
        # The days' order lines: the highest of each program's unzipped main
        # files is noted (a damaged line is not).
        for name, head in (("2026-12-17_tessavid.log", "LOG ORDER 0000000007\n"),
                           ("2027-01-26_ostrevan.log", "LOG ORDER 0000000012\n"),
                           ("2026-12-17_ostrevan.log", "LOG ORDER 0000000011\n"),
                           ("2026-12-15_glimstead.log", "LOG ORDER 00000x0003\n")):
            write(os.path.join(ROOT, "logs", name), head + "entry\n", 0o640)
            os.chown(os.path.join(ROOT, "logs", name), self.uid, self.gid)
        self.backup()
        with open(ROOT + "/logs/.last-backup") as f:
            self.assertEqual(sorted(f.read().splitlines()),
                             ["2026-12-17 glimstead", "2026-12-17 tessavid", "2027-01-26 ostrevan",
                              "order 0 glimstead", "order 12 ostrevan", "order 7 tessavid"])

    def test_backup_refuses_an_empty_or_missing_original(self):
        """An original the server could not run on: a database emptied or
        lacking its tables, an empty session key or store, a database the
        other files show it has gone. The backup names it and why, takes
        nothing and removes none of the good ones (--keep 1 would)."""
        def no_tables(path):
            con = sqlite3.connect(path)
            for (table,) in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall():
                con.execute("DROP TABLE " + table)
            con.commit()
            con.close()

        def drop(path, table):
            con = sqlite3.connect(path)
            con.execute("DROP TABLE " + table)
            con.commit()
            con.close()

        def emptied(path):
            open(path, "w").close()

        for name, damage, message in (
                ("documents database without tables", lambda: no_tables(DOCS),
                 r"tessavid/docdb/docs_7\.db: holds no tables \(\d+ bytes\): an empty database"),
                ("documents database of 0 bytes", lambda: emptied(DOCS),
                 r"tessavid/docdb/docs_7\.db: holds no tables \(0 bytes\)"),
                ("profiles database lacking a table", lambda: drop(PROFILES, "cabinets"),
                 r"tessavid/profiles/profiles_7\.db: lacks its tables cabinets"),
                ("empty session key", lambda: emptied(ROOT + "/tessavid/session.key"),
                 r"tessavid/session\.key: empty \(0 bytes\)"),
                ("empty session store", lambda: emptied(ROOT + "/tessavid/session.enc"),
                 r"tessavid/session\.enc: empty \(0 bytes\)"),
                ("session key gone", lambda: os.unlink(ROOT + "/tessavid/session.key"),
                 r"tessavid/session\.key: missing beside tessavid/session\.enc"),
                ("documents database gone", lambda: os.unlink(DOCS),
                 r"tessavid/docdb/docs_7\.db: missing \(its pair tessavid/profiles/profiles_7\.db is there"),
                ("both databases of the enrolment gone", lambda: (os.unlink(DOCS), os.unlink(PROFILES)),
                 r"tessavid/docdb/docs_<serial>\.db: missing \(no documents database, while registers/ holds"),
                ("check cache gone", lambda: os.unlink(ROOT + "/tessavid/cache/http.cache"),
                 r"tessavid/cache/http\.cache: missing"),
        ):
            with self.subTest(name):
                if not folders():
                    self.backup()
                    saved = self.kept_root()
                good = folders()
                self.put_root(saved)
                damage()
                done = self.run_command(["nalvex-backup", "--keep", "1"])
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertRegex(done.stderr, r"(?m)^nalvex-backup: " + message)
                self.assertIn("no backup was taken, and none was removed", done.stderr)
                self.assertNotIn("backup complete", done.stdout)
                self.assertEqual(folders(), good)

    def test_restore_refuses_a_damaged_backup(self):
        self.backup()
        add_row(DOCS, "after the backup")
        b = os.path.join(BACKUPS, complete()[0])

        def flip(path):
            with open(path, "r+b") as f:
                f.seek(5000)
                byte = f.read(1)
                f.seek(5000)
                f.write(bytes([byte[0] ^ 0xFF]))

        def damage_and_list(path):
            # A copy damaged before its checksum was taken.
            with open(path, "r+b") as f:
                f.seek(4096)
                f.write(b"\xff" * 4096)
            with open(b + "/" + MARKER) as f:
                lines = f.read().split("\n")
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            rel = os.path.relpath(path, b)
            with open(b + "/" + MARKER, "w") as f:
                f.write("\n".join(digest + "  " + rel if l.endswith("  " + rel) else l for l in lines))

        def list_outside(rel="../nalvex.outside"):
            # Listed with its checksum, as a marker changed by hand would.
            write(os.path.join(b, rel), "outside\n")
            with open(b + "/" + MARKER, "a") as f:
                f.write("%s  %s\n" % (hashlib.sha256(b"outside\n").hexdigest(), rel))

        for name, damage, message in (
                ("a database changed", lambda: flip(b + "/tessavid/docdb/docs_7.db"), "files missing or changed"),
                ("a file lost", lambda: os.unlink(b + "/tessavid/session.key"), "files missing or changed"),
                ("a file emptied", lambda: open(b + "/tessavid/session.enc", "w").close(), "files missing or changed"),
                ("a database broken", lambda: damage_and_list(b + "/tessavid/profiles/profiles_7.db"),
                 "profiles_7.db: (integrity_check|cannot be read)"),
                ("no marker", lambda: os.unlink(b + "/" + MARKER), "no complete backup"),
                ("a file outside the work root listed", lambda: list_outside(), r"lists \.\./nalvex\.outside, which no "
                                                                                 "backup takes"),
                ("a file of no backup listed", lambda: list_outside("logs/x.log"), "lists logs/x.log, which no backup "
                                                                                   "takes"),
        ):
            with self.subTest(name):
                saved = os.path.join(self.tmp, "saved")
                shutil.copytree(b, saved, symlinks=True)
                damage()
                before = tree(ROOT)
                self.assertRefused(self.run_command(["nalvex-restore"]), message, before)
                self.assertRefused(self.run_command(["nalvex-restore", b]),
                                   message.replace("no complete backup", "no " + MARKER), before)
                self.assertFalse(os.path.exists("/var/lib/nalvex.outside"))
                shutil.rmtree(b)
                shutil.copytree(saved, b, symlinks=True)
                shutil.rmtree(saved)
                if os.path.exists(BACKUPS + "/nalvex.outside"):
                    os.unlink(BACKUPS + "/nalvex.outside")
        before = tree(ROOT)
        self.assertRefused(self.run_command(["nalvex-restore", "2020-01-01-000000.1-none"]),
                           "no such backup folder", before)

    def test_restore_undone_when_the_server_does_not_answer(self):
        """The work root as it was, the folders the copy made (registers/
        or a database's folder lost on the machine) taken out too."""
        self.backup()
        add_row(DOCS, "after the backup")
        write(DOCS + "-wal", "stale", 0o600)
        os.chown(DOCS + "-wal", self.uid, self.gid)
        saved = self.kept_root()
        for name, lost in (("as it was", ()), ("folders lost", ("registers", "tessavid/cache"))):
            with self.subTest(name):
                self.put_root(saved)
                for folder in lost:
                    shutil.rmtree(os.path.join(ROOT, folder))
                before = tree(ROOT)
                open(STUB + "/broken", "w").close()
                done = self.run_command(["nalvex-restore"], NALVEX_RESTORE_WAIT="2")
                os.unlink(STUB + "/broken")
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn("the restored server does not answer within 2 s (tessavid -version: "
                              "tessavid 9.9.9: installed, stopped)", done.stderr)
                self.assertIn("the files it replaced were put back", done.stderr)
                self.assertEqual(tree(ROOT), before)
                self.assertEqual(self.calls_after_the_start(3), ["ostrevan -terminate", "ostrevan -exec", "ostrevan -exec"])
                self.assertEqual([n for n in os.listdir("/var/lib") if n.startswith("nalvex.replaced-")], [])

    def test_restore_onto_a_read_only_folder(self):
        """A folder the restore writes in mounted read-only: the step that
        fails is named, the files are put back, and the restore says so
        rather than that they could not all be put back."""
        self.backup()
        add_row(DOCS, "after the backup")
        saved = self.kept_root()
        for name, folder, message in (
                ("registers/ emptied, read-only", ROOT + "/registers",
                 "cannot restore the files of .*Read-only file system"),
                ("the work root read-only", ROOT, "cannot set /var/lib/nalvex/.* aside: .*Read-only file system"),
        ):
            with self.subTest(name):
                self.put_root(saved)
                if folder.endswith("registers"):
                    shutil.rmtree(folder)
                    os.makedirs(folder, mode=0o700)
                    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700,uid=%d,gid=%d" % (self.uid, self.gid),
                                    "tmpfs", folder], check=True)
                    subprocess.run(["mount", "-o", "remount,ro", folder], check=True)
                else:
                    subprocess.run(["mount", "--bind", folder, folder], check=True)
                    subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True)
                try:
                    before = tree(ROOT)
                    done = self.run_command(["nalvex-restore"])
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertRegex(done.stderr, message)
                    self.assertNotIn("could not all be put back", done.stderr)
                    self.assertIn("the files it replaced were put back from /var/lib/nalvex.replaced-", done.stderr)
                    self.assertEqual(tree(ROOT), before)
                    self.assertEqual([n for n in os.listdir("/var/lib") if n.startswith("nalvex.replaced-")], [])
                finally:
                    subprocess.run(["umount", folder], check=True)

    def test_restore_after_a_killed_restore(self):
        """A restore killed (SIGKILL: no undo runs) once it has set the
        machine's files aside: the next restore says that folder is there,
        what it holds and that it needs a look, and leaves it as it is; a
        folder an earlier restore kept is named too."""
        self.backup()
        add_row(DOCS, "after the backup")
        kill = os.path.join(self.tmp, "kill")
        # The copy of the backup's files in: the step after the setting aside.
        self.shim("cp", """#!/bin/sh
[ ! -e %(kill)s ] || kill -KILL 0
exec %(real)s "$@"
""" % {"kill": kill, "real": shutil.which("cp")})
        open(kill, "w").close()
        proc = subprocess.Popen([BIN + "/nalvex-restore"], cwd="/", env=self.env(), start_new_session=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = proc.communicate(timeout=300)
        self.assertEqual(proc.returncode, -signal.SIGKILL, err)
        os.unlink(kill)
        left = [n for n in os.listdir("/var/lib") if n.startswith("nalvex.replaced-")]
        self.assertEqual(len(left), 1, left)
        aside = "/var/lib/" + left[0]
        held = tree(aside, RESTORE_MARKS)
        self.assertEqual(rows(aside + "/tessavid/docdb/docs_7.db"), ["first", "after the backup"])
        self.assertFalse(os.path.exists(STUB + "/running"))
        # A backup of the work root without the files set aside would miss
        # them: refused, naming the folder, until a restore is complete.
        before = folders()
        refused = self.run_command(["nalvex-backup"])
        self.assertEqual(refused.returncode, 1, refused.stdout)
        self.assertIn("a restore was killed before it ended: %s holds the machine's files it had set aside" % aside,
                      refused.stderr)
        self.assertEqual(folders(), before)

        done = self.run_command(["nalvex-restore"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.backup()
        self.assertIn("nalvex-restore: %s is left by a restore that was stopped before it ended (killed: it never "
                      "put back what it had set aside, nor started ostrevan again): it holds 12 of the machine's "
                      "files as they were before that restore (3 databases: tessavid/cache/http.cache "
                      "tessavid/docdb/docs_7.db tessavid/profiles/profiles_7.db; 9 other files), perhaps newer than "
                      "any backup" % aside, done.stdout)
        self.assertIn("look at them before you remove the folder; it is left as it is", done.stdout)
        self.assertEqual(tree(aside, RESTORE_MARKS), held)
        self.assertEqual(rows(DOCS), ["first"])
        kept = [n for n in os.listdir("/var/lib") if n.startswith("nalvex.replaced-") and "/var/lib/" + n != aside]
        self.assertEqual(len(kept), 0, done.stdout)

        # A third restore names both: the killed one's, as before, and none
        # kept by the second (it replaced files the backup already held).
        open(STUB + "/running", "w").close()
        done = self.run_command(["nalvex-restore"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("%s is left by a restore that was stopped before it ended" % aside, done.stdout)
        kept = [n for n in os.listdir("/var/lib") if n.startswith("nalvex.replaced-") and "/var/lib/" + n != aside]
        self.assertEqual(len(kept), 1, done.stdout)
        done = self.run_command(["nalvex-restore"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("/var/lib/%s is left by an earlier restore: it holds 12 files that restore replaced (3 databases" % kept[0],
                      done.stdout)
        self.assertEqual(tree(aside, RESTORE_MARKS), held)

    def test_restore_stopped_by_a_signal_is_undone(self):
        """Ctrl-C or a closed session while the services are stopped or the
        restored server is awaited: the machine's files are put back and the
        services started again, as for a failure, never left aside with the
        shop stopped; a services manager that runs on the restored files is
        stopped before they are taken away, not started a second time."""
        self.backup()
        add_row(DOCS, "after the backup")
        saved = self.kept_root()
        gate = os.path.join(self.tmp, "gate")
        # The search for other copies of the programs, the restore's last
        # step of stopping the services, waits until the test has signalled.
        self.shim("find", """#!/bin/sh
case "$1" in /proc) if [ -e %(gate)s.armed ]; then
  touch %(gate)s.held
  i=0
  while [ ! -e %(gate)s.open ] && [ $i -lt 6000 ]; do sleep 0.05; i=$((i+1)); done
fi ;; esac
exec %(real)s "$@"
""" % {"gate": gate, "real": shutil.which("find")})
        for name, stub, when, message, calls in (
                # The manager started on the restored files does not run
                # (nothing to stop); it is started again on the machine's.
                ("server does not start", "broken", "started ostrevan", "the restore is undone",
                 ["ostrevan -terminate", "ostrevan -exec", "ostrevan -exec"]),
                ("manager runs, server slow to answer", "slow", "started ostrevan", "the restore is undone",
                 ["ostrevan -terminate", "ostrevan -exec", "ostrevan -terminate", "ostrevan -exec"]),
                ("while the services are stopped", "armed", None, "nothing was restored",
                 ["ostrevan -terminate", "ostrevan -exec"]),
        ):
            with self.subTest(name):
                self.put_root(saved)
                for f in (STUB + "/broken", STUB + "/slow", gate + ".armed", gate + ".held", gate + ".open"):
                    if os.path.exists(f):
                        os.unlink(f)
                before = tree(ROOT)
                open(gate + ".armed" if stub == "armed" else os.path.join(STUB, stub), "w").close()
                proc = subprocess.Popen([BIN + "/nalvex-restore"], cwd="/", env=self.env(NALVEX_RESTORE_WAIT="120"),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    if when is None:
                        while not os.path.exists(gate + ".held"):
                            self.assertIsNone(proc.poll())
                            time.sleep(0.05)
                    else:
                        for line in proc.stdout:
                            if line.startswith("nalvex-restore: " + when):
                                break
                    proc.send_signal(signal.SIGTERM)
                    open(gate + ".open", "w").close()
                    try:
                        out, err = proc.communicate(timeout=120)
                    except subprocess.TimeoutExpired:
                        self.fail("the restore did not end within 120 s of the signal; its processes: %s; calls %s"
                                  % (processes_below(proc.pid), self.calls()))
                finally:
                    if proc.poll() is None:
                        proc.kill()
                self.assertEqual(proc.returncode, 1, out + err)
                self.assertIn("stopped by a signal: " + message, err)
                if message == "the restore is undone":
                    self.assertIn("the files it replaced were put back", err)
                self.assertEqual(tree(ROOT), before)
                # The manager started again goes on in a session of its own:
                # its first steps may follow the restore's end.
                deadline = time.monotonic() + 120
                while len(self.calls()) < len(calls) or (stub != "broken" and not os.path.exists(STUB + "/running")):
                    self.assertLess(time.monotonic(), deadline, "calls %s; the restore said: %s; processes: %s" % (
                        self.calls(), err, processes_below(1)))
                    time.sleep(0.05)
                self.assertEqual(self.calls(), calls)
                self.assertEqual([n for n in os.listdir("/var/lib") if n.startswith("nalvex.replaced-")], [])

    def test_restore_refuses_links_out_of_the_work_root(self):
        """A symbolic link where the restore writes files or sets modes (the
        account's work root may hold one): root would chmod or write what it
        points to; the restore names it and changes nothing."""
        self.backup()
        saved = self.kept_root()
        outside = os.path.join(self.tmp, "outside")

        def relink(name, target_is_dir):
            path = os.path.join(ROOT, name)
            if target_is_dir:
                shutil.copytree(path, outside)
                shutil.rmtree(path)
            else:
                shutil.copy(path, outside)
                os.unlink(path)
            os.symlink(outside, path)

        for name, target_is_dir in (("registers", True), ("tessavid/docdb", True),
                                    (".config/trellmon", True), (".config/extra.conf", False)):
            with self.subTest(name):
                self.put_root(saved)
                shutil.rmtree(outside, ignore_errors=True)
                if name == ".config/extra.conf":
                    write(ROOT + "/" + name, "other\n", 0o644)
                relink(name, target_is_dir)
                for path in walk(outside) if target_is_dir else [outside]:
                    os.chmod(path, 0o755)
                outside_before = tree(outside, ()) if target_is_dir else mode(outside)
                before = tree(ROOT)
                self.assertRefused(self.run_command(["nalvex-restore"]),
                                   r"symbolic links in %s where the restore writes or sets modes: %s \(move them away\)"
                                   % (ROOT, re.escape(name)), before)
                self.assertEqual(tree(outside, ()) if target_is_dir else mode(outside), outside_before)

    def test_restore_refused_while_another_copy_runs(self):
        """A running copy found by what it is, not by its program's path:
        a server of the installation that its control verb did not stop
        (started otherwise), one whose program file was replaced (as an
        upgrade does) or removed since it started, a copy started from
        another folder that holds a database of the work root open. Nothing
        restored, what was stopped started again."""
        def replaced(path):
            with open(path + ".new", "w") as f:
                f.write(TESSAVID % {"stub": STUB})
            os.chmod(path + ".new", 0o755)
            os.rename(path + ".new", path)

        elsewhere = os.path.join(self.tmp, "elsewhere", "tessavid")
        sleep = os.path.realpath(shutil.which("sleep"))
        for name, program, args, after_start, said in (
                ("started otherwise", BIN + "/tessavid", ["300"], None, "%s/tessavid (pid %%d)" % BIN),
                ("its program replaced since", BIN + "/tessavid", ["300"], replaced,
                 "%s/tessavid (pid %%d, its program file replaced or removed since it started)" % BIN),
                ("its program removed since", BIN + "/tessavid", ["300"], os.unlink,
                 "%s/tessavid (pid %%d, its program file replaced or removed since it started)" % BIN),
                ("started from another folder, a database open", elsewhere, ["-c", 'exec 3<>"$0"; exec sleep 300', DOCS],
                 None, "%s (pid %%d, holds %s open)" % (sleep, DOCS)),
        ):
            with self.subTest(name):
                self.stage()
                self.backup()
                add_row(DOCS, "after the backup")
                os.makedirs(os.path.dirname(program), exist_ok=True)
                if os.path.exists(program):
                    os.unlink(program)
                shutil.copy(shutil.which("sh" if args[0] == "-c" else "sleep"), program)
                stray = subprocess.Popen([program] + args)
                try:
                    # Its program is what runs (exec'd) before the restore looks.
                    deadline = time.monotonic() + 30
                    while os.readlink("/proc/%d/exe" % stray.pid) != (sleep if args[0] == "-c" else program):
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.02)
                    if after_start:
                        after_start(program)
                    before = tree(ROOT)
                    done = self.run_command(["nalvex-restore"])
                finally:
                    stray.kill()
                    stray.wait()
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn("still running: " + said % stray.pid, done.stderr)
                self.assertIn("nothing was restored", done.stderr)
                self.assertEqual(tree(ROOT), before)
                self.assertEqual(self.calls_after_the_start(2), ["ostrevan -terminate", "ostrevan -exec"])

    def test_restore_refused_while_a_copy_of_a_root_beyond_ascii_runs(self):
        """A work root and a program folder named beyond ASCII, with a space
        and with the characters a file pattern or a format takes for its own
        ("[", "]", "*", "?", "%"): a copy started from elsewhere that holds a
        database of that root open, the server started otherwise, and one
        whose program file was replaced since it started, are found by what
        they are and named as they are; nothing restored."""
        sleep = os.path.realpath(shutil.which("sleep"))
        for root, bin_dir in (("/var/lib/нальвекс касса", "/opt/нальвекс/bin"),
                              ("/var/lib/касса [1]", "/opt/касса [1]/bin"),
                              ("/var/lib/касса*?", "/opt/касса 100%s %d/bin")):
            for what in ("a database held open", "started otherwise", "its program replaced since"):
                with self.subTest(root=root, what=what):
                    self.stage()
                    os.rename(ROOT, root)
                    os.makedirs(bin_dir)
                    for name in os.listdir(BIN):
                        shutil.copy2(os.path.join(BIN, name), os.path.join(bin_dir, name))
                    extra = {"NALVEX_WORK_ROOT": root, "NALVEX_PROGRAM_DIR": bin_dir}
                    try:
                        self.backup(**extra)
                        docs = root + DOCS[len(ROOT):]
                        add_row(docs, "after the backup")
                        if what == "a database held open":
                            program = os.path.join(self.tmp, "elsewhere", "sh")
                            os.makedirs(os.path.dirname(program), exist_ok=True)
                            shutil.copy(shutil.which("sh"), program)
                            args = ["-c", 'exec 3<>"$0"; exec sleep 300', docs]
                            runs, said = sleep, "%s (pid {pid}, holds %s open)" % (sleep, docs)
                        else:
                            program = os.path.join(bin_dir, "tessavid")
                            os.unlink(program)
                            shutil.copy(shutil.which("sleep"), program)
                            args = ["300"]
                            runs = program
                            said = "%s (pid {pid}%s)" % (program, ", its program file replaced or removed since it started"
                                                         if what == "its program replaced since" else "")
                        stray = subprocess.Popen([program] + args)
                        try:
                            deadline = time.monotonic() + 30
                            while os.readlink("/proc/%d/exe" % stray.pid) != runs:
                                self.assertLess(time.monotonic(), deadline)
                                time.sleep(0.02)
                            if what == "its program replaced since":
                                with open(program + ".new", "w") as f:
                                    f.write(TESSAVID % {"stub": STUB})
                                os.chmod(program + ".new", 0o755)
                                os.rename(program + ".new", program)
                            before = tree(root)
                            done = self.run_command(["nalvex-restore"], **extra)
                        finally:
                            stray.kill()
                            stray.wait()
                        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                        self.assertIn("still running: " + said.replace("{pid}", str(stray.pid)), done.stderr)
                        self.assertIn("nothing was restored", done.stderr)
                        self.assertEqual(tree(root), before)
                    finally:
                        shutil.rmtree(root, ignore_errors=True)
                        shutil.rmtree(os.path.dirname(bin_dir), ignore_errors=True)

    def test_restore_starts_only_what_ran(self):
        """What ran before the restore runs after it, and nothing else: a
        services manager stopped (or a unit enabled but stopped) stays so,
        and the restore says it started nothing; a stop that fails halfway
        starts again what it stopped."""
        self.shim("systemctl", SYSTEMCTL % {"stub": STUB})
        for name, systemd, started in (
                ("without systemd, nothing running", "no", []),
                ("unit enabled, not running", "yes", ["stop ostrevan.service tessavid.service"]),
        ):
            with self.subTest(name):
                if not folders():
                    self.backup()
                    add_row(DOCS, "after the backup")
                    saved = self.kept_root()
                self.put_root(saved)
                os.unlink(STUB + "/running")
                done = self.run_command(["nalvex-restore"], NALVEX_SYSTEMD=systemd)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual([c for c in self.calls() if not c.startswith("-q ")], started)
                self.assertFalse(os.path.exists(STUB + "/running"))
                self.assertIn("neither the services manager nor the server ran: none is started", done.stdout)
                self.assertIn("nothing was started (nothing ran before the restore)", done.stdout)
                self.assertEqual(rows(DOCS), ["first"])
                self.assertModes()
        with self.subTest("a stop that fails halfway"):
            self.put_root(saved)
            open(STUB + "/stop_fails", "w").close()
            before = tree(ROOT)
            done = self.run_command(["nalvex-restore"], NALVEX_SYSTEMD="yes")
            self.assertEqual(done.returncode, 1, done.stdout)
            self.assertIn("systemctl stop: Failed to stop tessavid.service: Access denied; nothing was restored",
                          done.stderr)
            self.assertEqual([c for c in self.calls() if not c.startswith("-q ")],
                             ["stop ostrevan.service tessavid.service", "start ostrevan.service"])
            self.assertTrue(os.path.exists(STUB + "/running"))
            self.assertEqual(tree(ROOT), before)

    def assertModes(self):
        self.assertEqual(mode(ROOT), 0o710)
        self.assertEqual(mode(ROOT + "/.config"), 0o750)
        self.assertEqual(mode(ROOT + "/.config/morlentconfig.conf"), 0o640)
        for name in walk(ROOT):
            st = os.lstat(name)
            self.assertEqual((st.st_uid, st.st_gid), (self.uid, self.gid), name)
        for part in ("tessavid", "registers", ".config/trellmon"):
            for name in walk(os.path.join(ROOT, part)):
                self.assertEqual(mode(name) & 0o077, 0, "%s mode %o" % (name, mode(name)))
        for name in ("tessavid.conf", "tessavidlistener.conf", "trellmon.conf"):
            self.assertEqual(mode(ROOT + "/.config/" + name), 0o600, name)


class ModuleReplacedRestore(unittest.TestCase):
    """The real server on its emulated register: a backup taken by
    nalvex-backup while it sells, the register's storage module replaced
    and sold on after it, the server stopped, nalvex-restore, the server
    started by hand. What the command and the server's start say is what
    happened, and no request is made a second time."""
    maxDiff = None

    def setUp(self):
        sys.path.insert(0, os.path.join(SOURCE, "tessavid", "tests", "roads"))
        import stack
        self.stack = stack
        self.s = stack.fiscalised_stack(BUILD, name="opsblocks-module")
        self.addCleanup(self.s.close)
        # The account reaches the work root, as /var/lib does.
        os.chmod(self.s.root, 0o711)
        self.bin = os.path.join(self.s.root, "bin")
        os.makedirs(self.bin)
        for name in ("nalvex-backup", "nalvex-restore"):
            shutil.copy(COMMAND, os.path.join(self.bin, name))
        # The services manager and the server as the restore sees them: the
        # test starts and stops the server itself.
        stub = os.path.join(self.s.root, "stub")
        for name, text in (("ostrevan", OSTREVAN), ("tessavid", TESSAVID)):
            with open(os.path.join(self.bin, name), "w") as f:
                f.write(text % {"stub": stub})
        for name in os.listdir(self.bin):
            os.chmod(os.path.join(self.bin, name), 0o755)
        self.uid = pwd.getpwnam(ACCOUNT).pw_uid
        self.gid = grp.getgrnam(ACCOUNT).gr_gid

    def command(self, name, *args):
        """One of the commands on the stack's work root. The commands find
        it the account's, as the installation keeps it, and give it to the
        account; the server of this test runs as root and refuses work
        folders of another account, so it is given back to root after."""
        def give(uid, gid):
            for path in walk(self.s.work):
                os.lchown(path, uid, gid)
        give(self.uid, self.gid)
        env = dict(os.environ, NALVEX_WORK_ROOT=self.s.work, NALVEX_BACKUP_ROOT=os.path.join(self.s.root, "backups"),
                   NALVEX_PROGRAM_DIR=self.bin, NALVEX_SYSTEMD="no")
        try:
            return subprocess.run([os.path.join(self.bin, name)] + list(args), cwd="/", env=env, capture_output=True,
                                  text=True, timeout=300)
        finally:
            give(0, 0)

    def sell(self, session, price):
        status, answer = self.s.receipt(0, session, [("Sale", price, 1)])
        self.assertEqual((status, answer.get("document", {}).get("result")), (200, 0), (session, answer))
        return self.stack.answer_document(answer)

    def test_restore_after_module_replaced(self):
        self.restored_after(["9999078900777731"])

    def test_restore_after_module_replaced_twice(self):
        # The module between the copy and the one in the board left with
        # all its documents: each is named, none of them made again.
        self.restored_after(["9999078900777720", "9999078900777731"])

    def restored_after(self, modules):
        """A backup, then the register's module replaced by each of
        `modules` in turn with sales on each, the restore and the start."""
        s, stack = self.s, self.stack
        sales = {}  # session -> (number, sign, price, module)
        old = s.module(0)["fsNumber"]
        for n in range(2):
            sales["before-%d" % n] = self.sell("before-%d" % n, 31000 + n) + (31000 + n, old)
        done = self.command("nalvex-backup")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("backup complete", done.stdout)
        backed_up = s.last_number(0)
        for n in range(2):
            sales["after-%d" % n] = self.sell("after-%d" % n, 32000 + n) + (32000 + n, old)
        lasts = []  # (module, its last document) of each module replaced
        module = old
        for k, new in enumerate(modules):
            status, answer = s.close_shift(0)
            self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
            lasts.append((module, s.last_number(0)))
            s.ctl("newmodule", 0, new)
            stack.wait_for(lambda: stack.find_key(s.fs_status(0), "result") == 0, 60, "the board back", step=0.2)
            body = s.fiscalise_body(0, "replace-module-%d" % k)
            body["document"]["data"]["fiscprops"].append({"tag": 1101, "value": 1})
            # The board may still be on its way back (233): the same request
            # again, as a till retries it.
            answers = []
            stack.wait_for(lambda: answers.append(s.post_json("fiscalize", 0, body))
                           or answers[-1][1]["document"].get("result") != 233, 60, "the board back", step=0.2)
            status, answer = answers[-1]
            self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
            for n in range(3):
                session = "new-%d-%d" % (k, n)
                sales[session] = self.sell(session, 33000 + 10 * k + n) + (33000 + 10 * k + n, new)
            module = new
        last_old = lasts[0][1]
        last_new = s.last_number(0)
        s.stop_server()

        # The administrator's restore: nothing ran, so nothing is started,
        # and the command says so; the machine's newer notes are kept.
        done = self.command("nalvex-restore")
        self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
        key = "5##100001"
        said = done.stdout
        for line in ("neither the services manager nor the server ran: none is started after the restore",
                     "the registers' notes of the backup left out: register " + key + " (the machine's own are kept",
                     "nothing was started (nothing ran before the restore)"):
            self.assertIn("nalvex-restore: " + line, said)
        self.assertRegex(said, r"nalvex-restore: restored \d+ files from ")
        for never in ("started ostrevan", "started tessavid", "the restored server answers",
                      "the registers' notes put back"):
            self.assertNotIn(never, said)

        start = len(s.server_log())
        s.start_server()
        # The comparison's last line comes after the line that ends its
        # naming of the documents no record accounts for.
        stack.wait_for(lambda: "the documents store compared with storage" in s.server_log()[start:]
                       and "of storage %s are not in the documents store" % new in s.server_log()[start:], 60,
                       "the start's comparison of the store with the storage")
        log = s.server_log()[start:]
        # Named: the new module's documents, none of which the store holds,
        # the old module's made after the backup, which the journal knows
        # and the store lacks (its archive went with it), and every
        # document of a module between them. Not said: a loss of the
        # notes, which were kept.
        self.assertIn("register %s : documents 1 to %d of storage %s: no record accounts for them" % (key, last_new, new),
                      log)
        self.assertIn("; the documents store is older than the register's note", log)
        self.assertIn("register %s : documents 1 to %d of storage %s are not in the documents store" % (key, last_new, new),
                      log)
        self.assertIn("register %s : documents %d to %d of storage %s, replaced since by %s, are not in the documents "
                      "store (its last of that storage is %d" % (key, backed_up + 1, last_old, old, new, backed_up), log)
        for between, last in lasts[1:]:
            self.assertIn("register %s : documents 1 to %d of storage %s, replaced since by %s, are not in the "
                          "documents store (it holds none of that storage" % (key, last, between, new), log)
        self.assertNotIn("the register's note does not know", log)
        self.assertNotIn("was put back from an earlier copy); a retry", log)

        # Every request again: its one document, or 500 naming the document
        # of a module that is gone; nothing is made.
        for session, (number, sign, price, module) in sorted(sales.items()):
            status, answer = s.receipt(0, session, [("Sale", price, 1)])
            if session.startswith("after-") or (module != new and session.startswith("new-")):
                self.assertEqual(status, 500, (session, answer))
                self.assertIn("check document %d of storage %s with fiscal sign %d" % (number, module, sign),
                              json.dumps(answer, ensure_ascii=False), session)
            else:
                self.assertEqual((status, stack.answer_document(answer)), (200, (number, sign)), (session, answer))
        self.assertEqual(s.last_number(0), last_new)


def with_account(tmp):
    """A copy of the machine's /etc that is this namespace's alone, its
    account files holding nalvex where the machine's lack it. A file bound
    over one of /etc goes from this namespace when the machine replaces
    that file (an installation that adds the account renames a new
    /etc/passwd over the old one), and a test after it would run commands
    as an account the work root's files are not given to: the folder is
    bound whole, and stays as it was copied whatever the machine does."""
    etc = os.path.join(tmp, "etc")
    subprocess.run(["cp", "-a", "/etc", etc], check=True)

    def known(lookup):
        try:
            return lookup(ACCOUNT)
        except KeyError:
            return None
    user, group = known(pwd.getpwnam), known(grp.getgrnam)
    # Only what is missing is added: a group of that name left by another
    # installation is the account's group, as an installation would take it.
    gid = group.gr_gid if group else 64999
    lines = []
    if not user:
        lines += [("passwd", "nalvex:x:64999:%d::/var/lib/nalvex:/usr/sbin/nologin\n" % gid),
                  ("shadow", "nalvex:!:19000::::::\n")]
    if not group:
        lines.append(("group", "nalvex:x:64999:\n"))
    for name, line in lines:
        with open(os.path.join(etc, name), "a") as f:
            f.write(line)
    subprocess.run(["mount", "--bind", etc, "/etc"], check=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        sys.argv.pop(1)
        tmp = tempfile.mkdtemp(prefix="opsblocks-account-")
        try:
            with_account(tmp)
            result = unittest.main(argv=[sys.argv[0]] + sys.argv[1:], exit=False).result
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        sys.exit(0 if result.wasSuccessful() else 1)
    if len(sys.argv) > 1 and sys.argv[1] == "--machine-side":
        # A machine of its own (this mount namespace) whose /etc lacks the
        # account: the rows run beside it, and once they have staged, an
        # installation's account is renamed over its account files.
        sys.argv.pop(1)
        tmp = tempfile.mkdtemp(prefix="opsblocks-machine-")
        try:
            etc, handshake = os.path.join(tmp, "etc"), os.path.join(tmp, "handshake")
            os.makedirs(handshake)
            subprocess.run(["cp", "-a", "/etc", etc], check=True)
            for name in ("passwd", "group", "shadow", "gshadow"):
                if os.path.exists(os.path.join(etc, name)):
                    with open(os.path.join(etc, name)) as f:
                        kept = [line for line in f if not line.startswith(ACCOUNT + ":")]
                    with open(os.path.join(etc, name), "w") as f:
                        f.writelines(kept)
            subprocess.run(["mount", "--bind", etc, "/etc"], check=True)
            inner = subprocess.Popen(["unshare", "-m", "--propagation", "private", sys.executable,
                                     os.path.abspath(__file__), "--inside"] + sys.argv[1:],
                                    env=dict(os.environ, NALVEX_ACCOUNT_HANDSHAKE=handshake))
            deadline = time.monotonic() + 300
            while not os.path.exists(os.path.join(handshake, "staged")) and inner.poll() is None:
                if time.monotonic() > deadline:
                    inner.kill()
                    break
                time.sleep(0.05)
            if inner.poll() is None:
                for name, line in (("group", "nalvex:x:64990:\n"),
                                   ("passwd", "nalvex:x:64990:64990::/var/lib/nalvex:/usr/sbin/nologin\n")):
                    with open("/etc/%s+" % name, "w") as f, open("/etc/" + name) as old:
                        f.write(old.read() + line)
                    os.chmod("/etc/%s+" % name, 0o644)
                    os.rename("/etc/%s+" % name, "/etc/" + name)
                open(os.path.join(handshake, "replaced"), "w").close()
            sys.exit(inner.wait())
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    account_replaced = len(sys.argv) > 1 and sys.argv[1] == "--account-replaced"
    if account_replaced:
        sys.argv.pop(1)
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        # The build folder: the rows over the real server take its programs.
        os.environ["NALVEX_BUILD_DIR"] = os.path.abspath(sys.argv.pop(1))
    needed = ("unshare", "runuser", "sqlite3", "mount", "flock", "sha256sum", "cmp", "mktemp")
    if os.geteuid() != 0 or any(shutil.which(p) is None for p in needed):
        print("skipped: needs root and %s" % ", ".join(needed))
        sys.exit(SKIP)
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        # A chroot whose root is no mount point: no private mount namespace
        # can be made there, and without one the mounts over /var, /opt and
        # /etc could reach the machine's own.
        print("skipped: no private mount namespace can be made here: %s" % probe.stderr.strip())
        sys.exit(SKIP)
    done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, os.path.abspath(__file__),
                           "--machine-side" if account_replaced else "--inside"] + sys.argv[1:])
    sys.exit(done.returncode)


if __name__ == "__main__":
    main()
