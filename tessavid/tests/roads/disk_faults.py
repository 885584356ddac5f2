#!/usr/bin/env python3
"""Files the server cannot write, on the whole system.

The documents store full or read-only (a tmpfs, or a read-only bind of its
folder, in a private mount namespace): sales go on, the store is never moved
aside, the failure is said with its path and error, the request records
made meanwhile are held back (across a restart too) and written once the
store can write; a check cache lost after that makes no request twice.
Work folders owned by another account refuse the start, naming the path,
its owner and the account; a full file system under the data folder is said
as "no space left on device" with the path, once, and a till's answer is
500 with that reason; a malformed settings file is named in the log. A register whose notes
cannot be written (full or read-only) refuses the sale with 500 naming the
disk, and its retry makes one document once the disk writes again. logs/
full or remounted read-only while the server runs: it sells on, names each
log file's fault once, and says when the file writes again; started with
logs/ full, an earlier day's log it cannot zip is kept and said so.

The mount cases need root and unshare(1): the road runs itself again in a
private mount namespace, and skips them where it cannot.

Usage: disk_faults.py <build dir> [unittest arguments]"""

import collections
import os
import pwd
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import answer_document  # noqa: E402

PRIVATE = "DISK_FAULTS_PRIVATE_MOUNTS"
MAKE_RECEIPT = 0x16


def private_mounts():
    """Runs this road again in a private mount namespace where root may make
    one; whether mounts made now are private."""
    if os.environ.get(PRIVATE) == "1":
        return True
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("mount"):
        return False
    if subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        return False
    os.environ[PRIVATE] = "1"
    os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv)
    return False


def on_tmpfs(folder, size):
    """The folder's files moved onto a tmpfs of the size mounted over it."""
    keep = tempfile.mkdtemp(prefix="disk-keep-")
    shutil.copytree(folder, keep, dirs_exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", folder], check=True)
    shutil.copytree(keep, folder, dirs_exist_ok=True)
    shutil.rmtree(keep)


def read_only(folder):
    """The folder bound over itself and that mount made read-only. The kernel
    refuses the read-only flag ("mount point is busy") while a write through
    the new mount is under way (the server writing a file it just opened
    there): the remount is asked again until that write ends."""
    subprocess.run(["mount", "--bind", folder, folder], check=True)
    deadline = time.monotonic() + 60
    while True:
        done = subprocess.run(["mount", "-o", "remount,bind,ro", folder],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if done.returncode == 0:
            return
        if "busy" not in done.stderr or time.monotonic() > deadline:
            raise subprocess.CalledProcessError(done.returncode, done.args, done.stdout, done.stderr)
        time.sleep(0.05)


def writable_again(folder):
    """A read-only bind mount made writable in place: unlike an unmount,
    allowed while the server holds files below it."""
    subprocess.run(["mount", "-o", "remount,bind,rw", folder], check=True)


def unmount(folder, keep_files):
    """Ends the mount over the folder; a tmpfs's files are copied back."""
    keep = None
    if keep_files:
        keep = tempfile.mkdtemp(prefix="disk-keep-")
        shutil.copytree(folder, keep, dirs_exist_ok=True)
    subprocess.run(["umount", folder], check=True)
    if keep:
        shutil.copytree(keep, folder, dirs_exist_ok=True)
        shutil.rmtree(keep)


class DiskFaults(stack.StackCase):
    NAME = "disk-faults"

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)

    def sell(self, session, price):
        status, answer = self.s.receipt(0, session, [("Disk", price, 1)])
        self.assertEqual(status, 200, answer)
        made = answer_document(answer)
        self.assertIsNotNone(made[0], answer)
        return made

    def records(self, sessions):
        db = sqlite3.connect("file:%s?mode=ro" % self.s.documents_file, uri=True, timeout=30)
        try:
            rows = db.execute("select sessionId from documentRequests").fetchall()
        finally:
            db.close()
        return sorted(r[0] for r in rows if r[0] in sessions)

    def lose_cache_and_retry(self, kept, sessions, price):
        """The check cache deleted and the server started again: each of the
        sessions (sold at price + its place) is answered with its document
        in `kept`, and nothing new is made."""
        s = self.s
        s.stop_server()
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(s.cache_file + suffix):
                os.remove(s.cache_file + suffix)
        s.start_server()
        last = s.last_number(0)
        for n, session in enumerate(sessions):
            self.assertEqual(self.sell(session, price + n), kept[session], session)
        self.assertEqual(s.last_number(0), last)

    @unittest.skipUnless(os.environ.get(PRIVATE) == "1", "needs root and a private mount namespace")
    def test_store_cannot_write_then_cache_loss(self):
        s = self.s
        docdb = os.path.dirname(s.documents_file)
        side = os.path.join(s.work, "tessavid", os.path.basename(s.documents_file) + ".requests")
        for fault in ("full", "read-only"):
            with self.subTest(fault=fault):
                tag = fault.replace("-", "")
                s.stop_server()
                if fault == "full":
                    on_tmpfs(docdb, "3m")
                s.start_server()
                kept = {"%s-0" % tag: self.sell("%s-0" % tag, 500)}
                if fault == "full":
                    stack.fill(os.path.join(docdb, "filler"))
                else:
                    read_only(docdb)
                before = s.last_number(0)
                sessions = ["%s-%d" % (tag, n) for n in range(1, 5)]
                for n, session in enumerate(sessions):
                    kept[session] = self.sell(session, 600 + n)
                self.assertEqual(s.last_number(0), before + len(sessions))
                s.stop_server()
                # Held back across the stop, owner-only, above the store's
                # folder that cannot take it; a full folder may still take
                # the small side file beside the store (the database gave
                # some of its room back meanwhile).
                beside = s.documents_file + ".requests"
                held = [p for p in ((side, beside) if fault == "full" else (side,)) if os.path.exists(p)]
                self.assertEqual(len(held), 1, held)
                self.assertEqual(os.stat(held[0]).st_mode & 0o777, 0o600)
                with open(held[0]) as f:
                    self.assertEqual(len(f.read().splitlines()), len(sessions))
                s.start_server()
                if fault == "full":
                    os.remove(os.path.join(docdb, "filler"))
                else:
                    writable_again(docdb)
                stack.wait_for(lambda: not os.path.exists(side) and not os.path.exists(s.documents_file + ".requests"),
                               60, "the held-back records written")
                self.assertEqual(self.records(sessions), sessions)
                # The documents themselves are taken from the archive once the
                # store can write, without waiting for the register's next one.
                made = set(range(before + 1, before + len(sessions) + 1))
                stack.wait_for(lambda: made <= {d["docNumber"] for d in s.stored_documents(0)}, 60,
                               "the held-back documents taken from the archive")
                # A lost cache now: every retry is answered with its document.
                self.lose_cache_and_retry(kept, sessions, 600)
                self.assertEqual([f for f in os.listdir(docdb) if ".bad-" in f], [])
                s.stop_server()
                unmount(docdb, fault == "full")
                s.start_server()
        log = s.server_log()
        self.assertRegex(log, r"The documents database %s cannot be used: .*\(read-only file system \(%s\)\)"
                         % (re.escape(s.documents_file), re.escape(s.documents_file)))
        self.assertRegex(log, r"request records held back before the restart are taken up")
        self.assertNotRegex(log, r"is damaged")

    @unittest.skipUnless(os.environ.get(PRIVATE) == "1", "needs root and a private mount namespace")
    def test_cache_lost_while_store_read_only(self):
        """Records held back in the side file, then the cache lost and a
        restart with the store still read-only: the requests, further back
        than the register note remembers, are answered with their documents."""
        s = self.s
        docdb = os.path.dirname(s.documents_file)
        side = os.path.join(s.work, "tessavid", os.path.basename(s.documents_file) + ".requests")
        # One request recorded in the store before it turns read-only, three
        # held back, then more documents than the register note remembers.
        kept = {"rostored": self.sell("rostored", 700)}
        read_only(docdb)
        try:
            sessions = ["rokept-%d" % n for n in range(3)]
            for n, session in enumerate(sessions):
                kept[session] = self.sell(session, 701 + n)
            for n in range(34):
                self.sell("rofill-%d" % n, 10 + n)
            self.lose_cache_and_retry(kept, list(kept), 700)
        finally:
            writable_again(docdb)
        try:
            stack.wait_for(lambda: not os.path.exists(side) and not os.path.exists(s.documents_file + ".requests"),
                           60, "the held-back records written")
            self.assertEqual(self.records(sessions), sessions)
            self.assertEqual([f for f in os.listdir(docdb) if ".bad-" in f], [])
        finally:
            s.stop_server()
            unmount(docdb, False)
            s.start_server()

    def test_work_folders_of_another_account(self):
        s = self.s
        if os.geteuid() != 0:
            self.skipTest("needs root to give a folder to another account")
        other = pwd.getpwuid(65534).pw_name if 65534 in [p.pw_uid for p in pwd.getpwall()] else "65534"
        me = pwd.getpwuid(os.geteuid()).pw_name
        # The run folder is refused before the others are looked at, by
        # the check of the folder that holds the service's lock.
        for name, said in (("tessavid", "the work folder %s belongs to %s, the server runs as %s"),
                           ("logs", "the work folder %s belongs to %s, the server runs as %s"),
                           ("run", "run folder refused: %s: owned by another user (uid 65534): it belongs to "
                                   "%s, the program runs as %s")):
            with self.subTest(folder=name):
                folder = os.path.join(s.work, name)
                s.stop_server()
                os.chown(folder, 65534, 65534)
                try:
                    s.start_server(wait=False)
                    self.assertNotEqual(s.wait_server_exit(60), 0)
                finally:
                    os.chown(folder, os.geteuid(), os.getegid())
                self.assertIn(said % (folder, other, me),
                              stack.read_text(os.path.join(s.root, "tessavid.out")))
        s.start_server()
        self.sell("owners-after", 700)

    def test_folders_and_databases_below_the_root_of_another_account(self):
        """A careless restore as root below the work folders: the start is
        refused naming the path, its owner and the server's account, on
        standard error and in the log, instead of every receipt failing."""
        s = self.s
        if os.geteuid() != 0:
            self.skipTest("needs root to give a folder to another account")
        other = pwd.getpwuid(65534).pw_name if 65534 in [p.pw_uid for p in pwd.getpwall()] else "65534"
        me = pwd.getpwuid(os.geteuid()).pw_name
        notes = os.path.join(s.work, "registers")
        os.makedirs(notes, mode=0o700, exist_ok=True)
        for path, what in ((os.path.dirname(s.documents_file), "folder"), (notes, "folder"),
                           (os.path.dirname(s.cache_file), "folder"), (s.documents_file, "file"),
                           (s.profiles_file, "file")):
            with self.subTest(path=path):
                said = "the %s %s belongs to %s, the server runs as %s" % (what, path, other, me)
                s.stop_server()
                out = os.path.join(s.root, "tessavid.out")
                start = len(stack.read_text(out))
                os.chown(path, 65534, 65534)
                try:
                    s.start_server(wait=False)
                    self.assertNotEqual(s.wait_server_exit(60), 0)
                finally:
                    os.chown(path, os.geteuid(), os.getegid())
                self.assertIn(said, stack.read_text(out)[start:])
                self.assertIn(said, s.server_log().split("=== ", 1)[-1])
        s.start_server()
        self.sell("owners-below-after", 700)

    def test_modes_wider_than_given_are_narrowed(self):
        """A copy put back with other modes (another medium, a chmod by
        hand): at start the server's state is made its account's alone
        again and the logs and settings written by it alone, each file
        named with the mode it had; the server starts."""
        s = self.s
        notes = os.path.join(s.work, "registers")
        os.makedirs(notes, mode=0o700, exist_ok=True)
        logs = os.path.join(s.work, "logs")
        # A version file of another program (the server writes its own anew).
        other_version = os.path.join(s.work, "versions", "glimstead.ver")
        with open(other_version, "w") as f:
            f.write("1.0\n")
        s.stop_server()
        config = os.path.join(s.work, ".config")
        for name in ("tessavid.conf", "morlentconfig.conf"):
            if not os.path.exists(os.path.join(config, name)):
                with open(os.path.join(config, name), "w") as f:
                    f.write("; settings\n")
        wide = ((s.documents_file, 0o666, 0o600), (s.profiles_file, 0o644, 0o600),
                (os.path.dirname(s.cache_file), 0o777, 0o700), (notes, 0o755, 0o700), (logs, 0o777, 0o755),
                (other_version, 0o666, 0o644),
                # The settings, as the installation gives them: the server's
                # the account's alone, the configurator's read by the group.
                (os.path.join(config, "tessavid.conf"), 0o666, 0o600),
                (os.path.join(config, "tessavidlistener.conf"), 0o622, 0o600),
                (os.path.join(config, "morlentconfig.conf"), 0o666, 0o640), (config, 0o777, 0o750))
        for path, mode, _ in wide:
            os.chmod(path, mode)
        s.start_server()
        log = s.server_log().split("=== ", 1)[-1]
        for path, mode, narrowed in wide:
            with self.subTest(path=path):
                self.assertEqual(os.stat(path).st_mode & 0o7777, narrowed)
                self.assertIn("MODE: %s had mode %04o, wider than the installation gives: now %04o"
                              % (path, mode, narrowed), log)
        self.sell("modes-after", 702)

    def test_newer_databases_are_kept_and_refuse_the_start(self):
        """Started on databases a newer program wrote, the server refuses to
        start naming each file and both versions; no file is changed, moved
        aside or removed."""
        s = self.s

        def files_of(folder):
            # SQLite's own companions may come and go.
            found = {}
            for name in os.listdir(folder):
                if not name.endswith(("-wal", "-shm", "-journal")):
                    with open(os.path.join(folder, name), "rb") as f:
                        found[name] = f.read()
            return found

        files = ((s.documents_file, "documentsmetadata"), (s.profiles_file, "profilesmetadata"),
                 (s.cache_file, "cachemetadata"))
        for path, table in files:
            with self.subTest(path=path):
                s.stop_server()
                db = sqlite3.connect(path, timeout=30)
                try:
                    version = db.execute("select metadataVersion from %s" % table).fetchone()[0]
                finally:
                    db.close()
                s.sql(path, "update %s set metadataVersion = %d;" % (table, version + 7))
                try:
                    folder = os.path.dirname(path)
                    before = files_of(folder)
                    out = os.path.join(s.root, "tessavid.out")
                    start = len(stack.read_text(out))
                    s.start_server(wait=False)
                    self.assertNotEqual(s.wait_server_exit(60), 0)
                    self.assertEqual(files_of(folder), before)
                    said = "the database %s is of version %d, newer than version %d of this program" % (
                        path, version + 7, version)
                    self.assertIn(said, stack.read_text(out)[start:])
                finally:
                    s.sql(path, "update %s set metadataVersion = %d;" % (table, version))
        s.start_server()
        self.sell("newer-after", 700)

    def test_newer_register_and_login_files_are_kept(self):
        """A register's journal, or the login records, of a format a newer
        program writes: the start is refused naming the file and both
        formats, and the file is left byte for byte (an older program would
        rewrite it without what it does not know)."""
        s = self.s
        notes = os.path.join(s.work, "registers")
        data = os.path.join(s.work, "tessavid")
        cases = ((os.path.join(notes, "journal-newer.json"), b'{"format": 3, "past": [], "ahead": [1, 2]}\n',
                  "the register file %s is of format 3, newer than format 2 of this program"),
                 (os.path.join(notes, "journal-newer.log"),
                  b'1 00112233445566778899aabbccddeeff {"format":3,"register":"newer","gen":1}\n',
                  "the register file %s is of format 3, newer than format 2 of this program"),
                 (os.path.join(data, "logintokens"), b"# format 3: sha256(token) something newer\nabc 1 2\n",
                  "the login records %s are of format 3, newer than format 1 of this program"))
        for path, text, said in cases:
            with self.subTest(path=path):
                s.stop_server()
                kept = None
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        kept = f.read()
                os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
                with open(path, "wb") as f:
                    f.write(text)
                os.chmod(path, 0o600)
                out = os.path.join(s.root, "tessavid.out")
                start = len(stack.read_text(out))
                try:
                    s.start_server(wait=False)
                    self.assertNotEqual(s.wait_server_exit(60), 0)
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), text)
                    self.assertIn("A file of a newer version is in the way (" + said % path,
                                  stack.read_text(out)[start:])
                finally:
                    if kept is None:
                        os.remove(path)
                    else:
                        with open(path, "wb") as f:
                            f.write(kept)
        s.start_server()
        self.sell("newer-formats-after", 703)

    @unittest.skipUnless(os.environ.get(PRIVATE) == "1", "needs root and a private mount namespace")
    def test_full_data_folder(self):
        s = self.s
        data = os.path.join(s.work, "tessavid")
        s.stop_server()
        on_tmpfs(data, "16m")
        s.start_server()
        made = self.sell("space-0", 800)
        stack.fill(os.path.join(data, "filler"))
        try:
            for session in ("space-1", "space-0", "space-1"):
                status, reason, _, data_ = s.call("POST", "/fiscalcheck.json?" + s.client(0),
                                                  s.receipt_body(session, [("Disk", 801, 1)]))
                self.assertEqual((status, reason), (500, "Internal server error: no space left on device"),
                                 data_)
        finally:
            os.remove(os.path.join(data, "filler"))
        self.assertEqual(self.sell("space-0", 800), made)
        self.sell("space-1", 801)
        log = s.server_log()
        said = re.findall(r"FILE %s : no space left on device \(%s" % (re.escape(s.cache_file), re.escape(data)), log)
        self.assertEqual(len(said), 1, log[-3000:])
        self.assertRegex(log, r"FILE %s : writable again" % re.escape(s.cache_file))
        s.stop_server()
        unmount(data, True)
        s.start_server()

    @unittest.skipUnless(os.environ.get(PRIVATE) == "1", "needs root and a private mount namespace")
    def test_register_notes_cannot_be_written(self):
        """The registers' notes and journals on a full or read-only file
        system: a sale is refused with 500 naming the disk and nothing is
        made (never a sale without its journal); no note or journal is left
        empty; once the disk can write, the retry makes its one document."""
        s = self.s
        notes = os.path.join(s.work, "registers")
        os.makedirs(notes, mode=0o700, exist_ok=True)
        for fault, said in (("full", "no space left on device"), ("read-only", "read-only file system")):
            with self.subTest(fault=fault):
                tag = "notes" + fault.replace("-", "")
                s.stop_server()
                on_tmpfs(notes, "4m")
                s.start_server()
                self.sell(tag + "-before", 850)
                if fault == "full":
                    stack.fill(os.path.join(notes, "filler"))
                else:
                    read_only(notes)
                last = s.last_number(0)
                for _ in range(2):
                    status, reason, _, data_ = s.call("POST", "/fiscalcheck.json?" + s.client(0),
                                                      s.receipt_body(tag, [("Notes", 851, 1)]))
                    self.assertEqual((status, reason), (500, "Internal server error: " + said), data_)
                self.assertEqual(s.last_number(0), last)
                empty = [n for n in os.listdir(notes) if os.path.getsize(os.path.join(notes, n)) == 0]
                self.assertEqual(empty, [])
                if fault == "full":
                    os.remove(os.path.join(notes, "filler"))
                else:
                    writable_again(notes)
                made = self.sell(tag, 851)
                self.assertEqual(s.last_number(0), last + 1)
                self.assertEqual(self.sell(tag, 851), made)
                self.assertEqual(s.last_number(0), last + 1)
                log = s.server_log()
                lines = re.findall(r"FILE %s/(?:note|journal)-\S+ : %s \(%s\)" % (re.escape(notes), said,
                                                                                  re.escape(notes)), log)
                self.assertEqual(len(lines), 1, log[-3000:])
                refusals = re.findall(r"register \S+ : the document note cannot be written \(%s\)" % said, log)
                self.assertEqual(len(refusals), 1, log[-3000:])
                self.assertRegex(log, r"FILE %s/(?:note|journal)-\S+ : writable again" % re.escape(notes))
                self.assertRegex(log, r"register \S+ : the document note is written again")
                self.assertEqual([n for n in os.listdir(notes) if ".bad-" in n], [])
                s.stop_server()
                if fault == "read-only":
                    unmount(notes, False)
                unmount(notes, True)
                s.start_server()

    @unittest.skipUnless(os.environ.get(PRIVATE) == "1", "needs root and a private mount namespace")
    def test_logs_folder_full_or_read_only(self):
        """logs/ full while the server runs (sold on until the main log had
        written past its last page): it keeps selling, names the file's fault
        once with the file and the system's error, copies the entries to
        standard error, and says so again once the folder takes entries.
        Remounted read-only while it runs: it keeps selling, the open main
        log takes entries on, and a file refused is named once. Started with logs/ full and an
        earlier day's log to zip, it keeps that log and says it was not
        zipped, never that it was."""
        s = self.s
        logs = os.path.join(s.work, "logs")
        out = os.path.join(s.root, "tessavid.out")
        filler = os.path.join(logs, "filler")
        self.addCleanup(lambda: os.path.exists(filler) and os.remove(filler))
        main = os.path.join(logs, "%s_tessavid.log" % time.strftime("%Y-%m-%d"))
        for fault in ("full", "read-only"):
            with self.subTest(fault=fault):
                s.stop_server()
                on_tmpfs(logs, "2m")
                begin = len(stack.read_text(out))
                s.start_server()
                self.sell("logs-%s-before" % fault, 870)
                self.assertTrue(os.path.isfile(main), os.listdir(logs))
                if fault == "full":
                    said = "no space left on device"
                    line = re.compile(r"LOG %s : %s \(%s\)" % (re.escape(main), said, re.escape(logs)))
                    stack.fill(filler)
                    # Sold on until the main log has met the fault (its last
                    # page full), then some more: every sale answered.
                    sold = 0
                    while not line.search(stack.read_text(out)):
                        self.assertLess(sold, 500, "no LOG line after %d sales: %s"
                                        % (sold, stack.read_text(out)[-2000:]))
                        self.sell("logs-full-%d" % sold, 871 + sold)
                        sold += 1
                    for more in range(5):
                        self.sell("logs-full-more-%d" % more, 970 + more)
                    text = stack.read_text(out)
                    self.assertEqual(len(line.findall(text)), 1, text[-3000:])
                    # The entries the file did not take, copied to standard error.
                    self.assertIn("CHECK_PROCESSED", text[line.search(text).end():])
                    os.remove(filler)
                    self.sell("logs-full-after", 990)
                    stack.wait_for(lambda: re.search(r"LOG %s : writable again \(%s" % (re.escape(main), said),
                                                     stack.read_text(out)), 30, "the log said writable again")
                else:
                    # Remounted read-only while the server runs: the kernel
                    # lets the files it holds open take entries still (a
                    # remount of the file system itself is refused while
                    # they are open), so the main log goes on; a file it
                    # opens from now on is refused, and said once.
                    said = "read-only file system"
                    read_only(logs)
                    size = os.path.getsize(main)
                    for more in range(5):
                        self.sell("logs-ro-%d" % more, 1070 + more)
                    stack.wait_for(lambda: os.path.getsize(main) > size, 30, "the main log to take entries")
                    self.assertNotIn("LOG %s : " % main, stack.read_text(out)[begin:])
                    writable_again(logs)
                text = stack.read_text(out)[begin:]
                for name, count in collections.Counter(re.findall(r"LOG (\S+) : %s" % said, text)).items():
                    self.assertEqual(count, 1, (name, text[-3000:]))
                s.stop_server()
                if fault == "read-only":
                    unmount(logs, False)
                unmount(logs, True)
        # Started with logs/ full and an earlier day's log to zip.
        on_tmpfs(logs, "2m")
        old = os.path.join(logs, "%s_tessavid.log" % time.strftime("%Y-%m-%d", time.localtime(time.time() - 4 * 86400)))
        with open(old, "wb") as f:
            f.write(os.urandom(20000))
        stack.fill(filler)
        s.start_server()
        self.sell("logs-zip", 1090)
        # The line goes to the main log, or to standard error when it has
        # no room left in its last page.
        stack.wait_for(lambda: "LOGS NOT ZIPPED" in s.server_log() or "LOGS ZIPPED" in s.server_log(), 60,
                       "the clean-up's line")
        text = s.server_log()
        self.assertTrue(os.path.isfile(old), os.listdir(logs))
        self.assertEqual([n for n in os.listdir(logs) if ".zip" in n], [])
        self.assertNotIn("LOGS ZIPPED", text)
        self.assertRegex(text, r"LOGS NOT ZIPPED: .*%s" % re.escape(os.path.basename(old)))
        s.stop_server()
        os.remove(filler)
        unmount(logs, True)
        s.start_server()

    def test_settings_typed_by_hand_read_as_written(self):
        """tessavid.conf as an editor leaves it (a byte order mark, Windows
        line ends, tabs, a comment) naming a logs folder in Cyrillic: the
        server writes its log in that folder, not in one named by the
        bytes read as Latin-1 (as e073149 read them), and says of its
        settings only that one line: both readings, and which is used."""
        s = self.s
        conf = os.path.join(s.work, ".config", "tessavid.conf")
        saved = stack.read_text(conf)
        logs = os.path.join(s.root, "журналы")
        s.stop_server()
        try:
            stack.set_sections(conf, "[LOGS]\nkeepLogsDays=30\nrotateLogs=0\nlogsDir=%s\n" % logs)
            text = stack.read_text(conf).replace("logsDir=%s\n" % logs, "\tlogsDir = %s \t; the shop's logs\n" % logs)
            with open(conf, "wb") as f:
                f.write(b"\xef\xbb\xbf" + text.replace("\n", "\r\n").encode("utf-8"))
            s.start_server()
            self.sell("utf8-settings", 704)
            written = [n for n in os.listdir(logs) if n.endswith("tessavid.log")]
            self.assertTrue(written, os.listdir(s.root))
            text = stack.read_text(os.path.join(logs, written[0]))
            latin = logs.encode("utf-8").decode("latin-1")
            said = [line for line in text.splitlines() if "SETTINGS:" in line]
            self.assertEqual(len(said), 1, said)
            # (", made" when the check runs before the server makes it)
            self.assertRegex(said[0], re.escape("[LOGS] logsDir=%s (line " % logs) + r"\d+" + re.escape(
                ") was read by earlier releases (settings taken as ISO 8859-1) as %s, another folder: %s is used"
                % (latin, logs)) + "(, made)?" + re.escape(" (%s is not there)" % latin))
            self.assertFalse(os.path.exists(latin.encode("utf-8")))
            self.assertNotIn("The settings cannot be used", text)
        finally:
            s.stop_server()
            with open(conf, "w") as f:
                f.write(saved)
            s.start_server()

    def test_malformed_settings_named_in_log(self):
        s = self.s
        conf = os.path.join(s.work, ".config", "tessavid.conf")
        saved = stack.read_text(conf)
        s.stop_server()
        with open(conf, "a") as f:
            f.write("\n[broken\nkey\n")
        said = "Configuration file %s is malformed" % conf

        def logs():
            return "".join(stack.read_text(p) for p in stack.glob.glob(os.path.join(s.work, "logs", "*.log")))
        try:
            s.start_server(wait=False)
            stack.wait_for(lambda: said in logs(), 30, "the malformed file named in the log")
        finally:
            s.stop_server()
            with open(conf, "w") as f:
                f.write(saved)
            s.start_server()


class CacheDiskFull(stack.StackCase):
    """The check cache's own disk full (a stack of its own, whose log
    holds only this fault)."""
    NAME = "cache-disk-full"
    sell = DiskFaults.sell

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)

    @unittest.skipUnless(os.environ.get(PRIVATE) == "1", "needs root and a private mount namespace")
    def test_cache_disk_full_then_deleted(self):
        """The check cache's own disk fills while a sale is under way: the
        sale is answered with its document and its record is written,
        though its row cannot move on; the full disk is said once when it
        begins and once when it ends. The cache then deleted to free space,
        40 sales later the retry is answered with its document, none made
        again."""
        s = self.s
        folder = os.path.dirname(s.cache_file)
        s.stop_server()
        on_tmpfs(folder, "4m")
        s.start_server()
        try:
            self.sell("cachefull-before", 900)
            s.ctl("fault", 0, "stall", MAKE_RECEIPT, 1500)
            outcome = []
            sender = threading.Thread(target=lambda: outcome.append(s.receipt(0, "cachefull", [("Disk", 901, 1)])))
            sender.start()
            # The register has begun the document (its row at "begun") and
            # waits on the stalled storage when the disk fills.
            stack.wait_for(lambda: [r["requestState"] for r in s.cache_rows("cachefull")] == [3], 30,
                           "the sale's row at begun")
            stack.fill(os.path.join(folder, "filler"))
            sender.join(120)
            status, answer = outcome[0]
            self.assertEqual((status, answer.get("document", {}).get("result")), (200, 0), answer)
            made = answer_document(answer)
            self.assertEqual([r["requestState"] for r in s.cache_rows("cachefull")], [3])
            module = s.module(0)["fsNumber"]
            self.assertEqual([(r["docNumber"], r["fiscalCode"], r["fsnumber"]) for r in s.request_records("cachefull")],
                             [(made[0], made[1], module)])
            for n in range(3):
                status, reason, _, _ = s.call("POST", "/fiscalcheck.json?" + s.client(0),
                                              s.receipt_body("cachefull-%d" % n, [("Disk", 902, 1)]))
                self.assertEqual((status, reason), (500, "Internal server error: no space left on device"))
            os.remove(os.path.join(folder, "filler"))
            self.sell("cachefull-room", 903)
            log = s.server_log()
            cache = re.escape(s.cache_file)
            self.assertEqual(len(re.findall(r"FILE %s : no space left on device" % cache, log)), 1, log[-3000:])
            self.assertEqual(len(re.findall(r"FILE %s : writable again" % cache, log)), 1, log[-3000:])
            self.assertLessEqual(log.count("disk is full"), 1, log[-3000:])
        finally:
            s.stop_server()
            unmount(folder, True)
            s.start_server()
        # The cache deleted to free space, then a day goes on.
        last = s.last_number(0)
        for n in range(40):
            self.sell("cachefull-later-%d" % n, 1000 + n)
        s.stop_server()
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(s.cache_file + suffix):
                os.remove(s.cache_file + suffix)
        s.start_server()
        self.assertEqual(self.sell("cachefull", 901), made)
        self.assertEqual(s.last_number(0), last + 40)


class CreationCutOff(stack.StackCase):
    """The server killed while it makes its documents store or its check
    cache (at a point of the creation, the files removed before the start):
    the next start makes each whole, with no file moved aside as damaged and
    nothing left of the creation cut off; a sale is then answered, stored and
    recorded, and its retry answered with nothing made again."""
    NAME = "creation-cut-off"

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)

    def test_creation_cut_off(self):
        s = self.s
        folders = {os.path.dirname(s.documents_file), os.path.dirname(s.cache_file)}
        for n, point in enumerate(("docdb-creating", "docdb-written", "cache-creating", "cache-written")):
            with self.subTest(point=point):
                s.stop_server()
                for path in (s.documents_file, s.cache_file):
                    for suffix in ("", "-wal", "-shm"):
                        if os.path.exists(path + suffix):
                            os.remove(path + suffix)
                s.start_server({"NALVEX_CRASH_POINT": point}, wait=False)
                self.assertEqual(s.wait_server_exit(120), -9, s.server_log()[-3000:])
                self.assertIn("CRASH_POINT %s" % point, s.server_log())
                s.start_server()
                left = sorted(f for d in folders for f in os.listdir(d) if ".bad-" in f or ".creating" in f)
                self.assertEqual(left, [], s.server_log()[-3000:])
                session, items = "creation-%d" % n, [("Created", 500 + n, 1)]
                status, answer = s.receipt(0, session, items)
                self.assertEqual(status, 200, answer)
                made = answer_document(answer)
                records = [(r["docNumber"], r["fiscalCode"]) for r in s.request_records(session)]
                self.assertEqual(records, [(made[0], made[1])])
                self.assertIn(made[0], [r["docNumber"] for r in s.stored_documents(0)])
                last = s.last_number(0)
                status, answer = s.receipt(0, session, items)
                self.assertEqual((status, answer_document(answer)), (200, made), answer)
                self.assertEqual(s.last_number(0), last)


if __name__ == "__main__":
    private_mounts()
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
