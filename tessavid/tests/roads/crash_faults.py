#!/usr/bin/env python3
"""Fault runs of the whole system: a board pulled out in the middle of a
receipt and put back; the OFD emulator down while receipts are made, then
up again; the board simulator killed (a power loss) in the middle of a
command and started again; the cloud emulator down, then up, and dropping
an upload unanswered; the data folder of the SQLite files (check cache,
documents and profiles databases) full or read-only; the documents store
restored from a copy taken before the last receipts. Nothing is lost and
nothing made twice: one document per request in the storage archive, its
fiscal sign in the answer, shift totals equal to the archive's sums, every
document in the documents store once, at the operator once and accepted by
the cloud exactly once. The operator gets a document a second time only
where the board was pulled before the storage took the operator's answer to
it: the storage offers the document again until it takes an answer.

Usage: crash_faults.py <build dir> [unittest arguments], e.g. DataFolder to
run one class. The data folder runs need root (they mount small tmpfs file
systems) and are skipped otherwise."""

import collections
import contextlib
import hashlib
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import StackCase, fill, wait_for  # noqa: E402

ITEMS = [("Tea", 10000, 1), ("Bun", 2550, 2), ("Jam", 12345, "0.5")]


def answers_not_taken(s):
    """How many of the operator's answers the storage never took, by the
    server's log: each leaves its document to be sent again."""
    log = s.server_log()
    lost = sum(int(n) for n in re.findall(r"(\d+) operator message\(s\) got no answer", log))
    return lost + sum(log.count(line) for line in ("operator receipt refused by the storage",
                                                   "operator receipt dropped: no storage worker",
                                                   "stops with an operator message unanswered"))


class Faults(StackCase):
    NAME = "faults"

    @classmethod
    def prepare(cls):
        # The operator's address reaches the registers at their start.
        cls.s.restart_server()
        cls.open_shift_by_a_receipt()

    def retry_until_done(self, session, seconds=90):
        """The client's retry of a receipt until the register answers it:
        cache2ass=1 lets a stored failure run again; the same request id
        throughout."""
        answers = []

        def done():
            status, answer = self.s.receipt(0, session, ITEMS, cash=30000, query="cache2ass=1")
            answers.append((status, answer))
            return status == 200 and answer.get("document", {}).get("result") == 0
        wait_for(done, seconds, "receipt %s to go through: %s" % (session, answers[-3:]), step=0.5)
        return answers[-1][1]

    def assert_one_receipt(self, session, last, answer):
        made = self.documents(0, last, (3,))
        self.assertEqual(len(made), 1, "receipts for %s: %s" % (session, made))
        self.assert_answer_is(answer, made[0])
        self.assert_stored_once(0, made[0])
        self.assert_totals_match_archive(0)
        return made[0]

    def test_board_unplugged_mid_receipt(self):
        s = self.s
        last = s.last_number(0)
        # The board goes as the requisites go out (all in one 07h frame).
        s.ctl("fault", 0, "unplug-at", 0x07, 1)
        status, answer = s.receipt(0, "fault-unplug", ITEMS, cash=30000)
        self.assertTrue(status != 200 or answer["document"]["result"] != 0, answer)
        self.assertFalse(s.state(0)["plugged"])
        self.assertEqual(s.last_number(0), last)
        s.ctl("replug", 0)
        answer = self.retry_until_done("fault-unplug")
        self.assert_one_receipt("fault-unplug", last, answer)
        self.assertEqual(s.module(0)["openDocument"], 0)

    def test_board_pulled_as_the_operator_answers(self):
        # The board goes as the operator's answer to a receipt is handed to
        # the storage (26h): the storage never took it, so once the board is
        # back it offers the document again, which reaches the operator a
        # second time (and no more) and is confirmed; nothing is lost.
        s = self.s
        fs = s.module(0)["fsNumber"]
        wait_for(lambda: s.module(0)["unsent"] == 0, 120, "the storage's queue to empty")
        before = collections.Counter(r["doc"] for r in s.ofd_received() if r["fs"] == fs)
        not_taken = answers_not_taken(s)
        s.ctl("fault", 0, "unplug-at", 0x26, 1)
        status, answer = s.receipt(0, "fault-operator-answer")
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        doc = s.last_number(0)
        wait_for(lambda: not s.state(0)["plugged"], 120, "the board to go at the operator's answer")
        s.ctl("replug", 0)
        wait_for(lambda: s.module(0)["unsent"] == 0, 180, "the document to reach the operator again")
        received = collections.Counter(r["doc"] for r in s.ofd_received() if r["fs"] == fs) - before
        self.assertEqual(dict(received), {doc: 2})
        self.assertTrue(s.archive(0, doc)[0]["confirmed"])
        self.assertEqual(answers_not_taken(s), not_taken + 1)

    def test_transient_refusals_then_the_same_id(self):
        # A receipt refused for a state that passes (the board out, the
        # storage busy with over 20000 documents for the operator) is not
        # kept: once the state has passed, a retry with the same id (no
        # cache2ass) makes the receipt, once.
        s = self.s

        def busy_seen():
            # The register takes the storage's count at its status reads.
            transport = stack.find_key(s.fs_status(0), "transport") or {}
            return (transport.get("offlineDocsCount") or 0) > 20000
        cases = ((("unplug", 0), ("replug", 0), None, "fault-absent"),
                 (("fault", 0, "busy", "on"), ("fault", 0, "busy", "off"), busy_seen, "fault-busy"))
        for make, undo, seen, session in cases:
            with self.subTest(session=session):
                last = s.last_number(0)
                s.ctl(*make)
                if seen:
                    wait_for(seen, 30, "the register to see the state", step=0.5)
                status, answer = s.receipt(0, session, ITEMS, cash=30000)
                self.assertTrue(status != 200 or answer["document"]["result"] != 0, answer)
                self.assertEqual(s.cache_rows(session), [], "the refusal was kept")
                self.assertEqual(s.last_number(0), last)
                s.ctl(*undo)
                answers = []

                def done():
                    answers.append(s.receipt(0, session, ITEMS, cash=30000))
                    return answers[-1][0] == 200 and answers[-1][1]["document"]["result"] == 0
                wait_for(done, 90, "receipt %s to go through: %s" % (session, answers[-3:]), step=0.5)
                self.assert_one_receipt(session, last, answers[-1][1])

    def test_board_away_every_route(self):
        # The board pulled out while the server runs, the register left in
        # its receipt mode by a status read: every route that would need the
        # storage says it is not reached (233, nothing made), never "another
        # mode" (102) for the mode the register could not enter; the receipt
        # refused so runs once the board is back, under the same id.
        s = self.s
        status, answer = s.receipt(0, "away-before", ITEMS, cash=30000)
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        last = s.last_number(0)
        s.ctl("unplug", 0)
        try:
            status, answer = s.get_json("fsstatus", 0)
            self.assertNotEqual(stack.find_key(answer, "result"), 0, answer)
            status, answer = s.receipt(0, "away-receipt", ITEMS, cash=30000)
            self.assertEqual((status, answer["document"].get("result")), (200, 233), answer)
            self.assertEqual(answer["document"].get("sessionId"), "away-receipt", answer)
            for route in ("fiscaldoc.json?number=1&", "fiscaldoc.json?number=1&resend=true&", "xreport.json?",
                          "calcreport.json?", "cycleclose.json?", "testfiscalcheck.json?", "cycleopen.json?"):
                with self.subTest(route=route):
                    status, _, _, body = s.call("GET", "/%s%s" % (route, s.client(0)))
                    self.assertEqual((status, stack.find_key(json.loads(body), "result")), (200, 233), body)
            status, _, _, body = s.call("GET", "/fiscaldoc.xml?number=1&%s" % s.client(0), fmt="xml")
            self.assertIn(b"<result>233</result>", body)
            # The register's status shows no registration read from a board
            # that does not answer (it answered 0, "fiscalized": false).
            status, answer = s.get_json("cashboxstatus", 0)
            self.assertEqual((status, stack.find_key(answer, "result")), (200, 233), answer)
        finally:
            s.ctl("replug", 0)
        self.assertEqual(s.last_number(0), last)
        answer = self.retry_until_done("away-receipt")
        self.assert_one_receipt("away-receipt", last, answer)
        status, answer = s.get_json("cashboxstatus", 0)
        self.assertEqual((status, answer["cashboxStatus"]["result"], answer["cashboxStatus"]["fiscalized"]),
                         (200, 0, True), answer)

    def test_simulator_power_loss_mid_command(self):
        s = self.s
        last = s.last_number(0)
        # The storage makes the receipt at 16h and then answers late: the
        # simulator dies before the answer.
        s.ctl("fault", 0, "slow", 0x16, 60000)
        first = []
        sender = threading.Thread(target=lambda: first.append(
            s.receipt(0, "fault-power", ITEMS, cash=30000)))
        sender.start()
        wait_for(lambda: s.last_number(0) == last + 1, 60, "the storage to make the receipt")
        s.kill_boardsim()
        s.start_boardsim()
        sender.join(180)
        self.assertFalse(sender.is_alive())
        status, answer = first[0]
        if status != 200 or answer["document"]["result"] != 0:
            answer = self.retry_until_done("fault-power")
        self.assert_one_receipt("fault-power", last, answer)
        # The register works on: the next receipt goes through at once.
        status, answer = s.receipt(0, "fault-power-next")
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        self.assertEqual(s.last_number(0), last + 2)

    def test_profiles_database_lost_under_the_tills(self):
        """The profiles database deleted, emptied, overwritten or replaced
        by a copy with another password while the server runs (a restore or
        a copy by hand): a till with right credentials is told of the
        server's failure (500), never of wrong credentials (401), on every
        profile reader; the copy's password is the one served. Put back, the
        file serves the till again. Another program holding a write of the
        file keeps no check waiting."""
        s = self.s
        path = s.profiles_file
        checkpoint(path)
        saved = os.path.join(s.root, "profiles.saved")
        shutil.copyfile(path, saved)
        other = "restored-4321"

        def answers(password=stack.PASSWORD):
            # More requests than profile readers, so that each reader's
            # kept connection is asked.
            return {s.call("GET", "/fsstatus.json?" + s.client(0), password=password)[0] for _ in range(8)}

        def put(source):
            shutil.copyfile(source, path + ".new")
            os.replace(path + ".new", path)

        def overwrite(data):
            with open(path, "r+b") as f:
                f.write(data)

        def with_other_password(place):
            shutil.copyfile(saved, path + ".other")
            s.sql(path + ".other", "update cashiers set passwordHash = '%s';" % hashlib.md5(other.encode()).hexdigest())
            place(path + ".other")

        rows = (
            # (what, fault, answers with the right password, with the copy's)
            ("deleted", lambda: os.remove(path), {500}, {500}),
            ("emptied in place", lambda: open(path, "wb").close(), {500}, {500}),
            ("overwritten in place", lambda: overwrite(b"\0" * 8192), {500}, {500}),
            ("replaced by a copy with another password", lambda: with_other_password(put), {401}, {200}),
            ("copied over in place with another password",
             lambda: with_other_password(lambda copy: shutil.copyfile(copy, path)), {401}, {200}),
        )
        for what, fault, right, copied in rows:
            with self.subTest(what):
                self.assertEqual(answers(), {200})
                fault()
                try:
                    self.assertEqual((answers(), answers(other)), (right, copied))
                finally:
                    put(saved)
                self.assertEqual(answers(), {200})
        # A write of another program held open: readers of a write-ahead
        # log are not kept waiting by it.
        writer = sqlite3.connect(path, timeout=30, isolation_level=None)
        try:
            writer.execute("begin immediate")
            writer.execute("update profilesmetadata set settings = settings")
            self.assertEqual(answers(), {200})
        finally:
            writer.execute("rollback")
            writer.close()

    def test_operator_down_then_up(self):
        s = self.s
        fs = s.module(0)["fsNumber"]

        def unsent():
            return s.module(0)["unsent"]
        # Whatever is queued goes out first.
        wait_for(lambda: unsent() == 0, 120, "the storage's queue to empty")
        s.stop_ofd()
        last = s.last_number(0)
        for n in range(5):
            status, answer = s.receipt(0, "fault-ofd-%d" % n)
            self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        self.assertEqual(unsent(), 5)

        # The register looks at the storage's exchange state (20h) in its
        # quiet time and goes for the operator, who is not there; only then
        # does the operator return.
        def exchange_reads():
            return int(s.module(0)["commands"].get("20", 0))
        reads = exchange_reads()
        wait_for(lambda: exchange_reads() > reads, 120, "the register's exchange step without the operator")
        s.start_ofd()
        wait_for(lambda: unsent() == 0, 180, "the queued documents to reach the operator")
        received = collections.Counter(r["doc"] for r in s.ofd_received() if r["fs"] == fs)
        made = [d["number"] for d in s.archive(0)]
        self.assertEqual(sorted(received), made)
        # The documents queued while the operator was away reach it once each.
        self.assertEqual({n: received[n] for n in made if n > last}, {n: 1 for n in made if n > last})
        self.assertTrue(all(d["confirmed"] for d in s.archive(0, last + 1)))
        # The earlier cases pull the board at moments of their own; one
        # pulled while the operator's answer to a document was on its way
        # leaves that document unconfirmed, and the storage offers it again.
        # Every second delivery is such an answer, named in the log.
        self.assertLessEqual(sum(times - 1 for times in received.values()), answers_not_taken(s))


DATA_PACK = "/kestrune/api/WebDataPackPost"


class CloudOutage(StackCase):
    NAME = "faults-cloud"

    @classmethod
    def prepare(cls):
        # Exchange timers divided by 60: a chain every half second, a
        # document offered again after 5 s.
        cls.s.start_cloud(divisor=60)
        cls.open_shift_by_a_receipt()

    def receipts(self, prefix, count):
        """count receipts, each answered with its fiscal sign; their documents."""
        last = self.s.last_number(0)
        for n in range(count):
            status, answer = self.s.receipt(0, "%s-%d" % (prefix, n))
            self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        made = self.documents(0, last, (3,))
        self.assertEqual(len(made), count)
        return made

    def test_cloud_down_then_up(self):
        s = self.s
        wait_for(lambda: not self.unaccepted(), 60, "the documents so far to reach the cloud", step=0.5)
        s.cloud.stop()
        made = self.receipts("cloud-down", 4)
        for doc in made:
            self.assert_stored_once(0, doc)
        # The server offers them to the cloud that is not there; they stay
        # in the store, not accepted.
        wait_for(lambda: len(self.unaccepted()) == 4 and all(r["lastSendDt"] for r in self.unaccepted()), 60,
                 "an upload without the cloud")
        s.cloud.start()
        self.assert_everything_out_once()

    def test_cloud_drops_an_upload(self):
        s = self.s
        wait_for(lambda: not self.unaccepted(), 60, "the documents so far to reach the cloud", step=0.5)
        # The cloud reads the next two uploads and closes the connection
        # without an answer (the network layer's own resend over a new
        # connection is the second): the server cannot know whether they
        # arrived, and offers the documents again after its pause.
        s.cloud.control_post("/script", {"path": DATA_PACK, "key": "documents", "action": "drop", "count": 2})
        made = self.receipts("cloud-drop", 2)

        def drops():
            return [r for r in s.cloud.log()["requests"] if r.get("key") == "documents" and r.get("action")]
        wait_for(lambda: len(drops()) == 2, 60, "two dropped uploads")
        self.assert_everything_out_once()
        dropped = set(n for _, n in s.cloud.documents(answered=False))
        self.assertTrue(dropped and dropped <= set(d["number"] for d in made), dropped)


def mount_tmpfs(path, size):
    """A small tmpfs at path (created 0700); False when mounting fails."""
    os.makedirs(path, mode=0o700, exist_ok=True)
    return subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", path],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def move_onto_tmpfs(folder, size):
    """The folder's files moved onto a tmpfs of its own mounted at folder."""
    aside = folder + ".moved"
    os.rename(folder, aside)
    if not mount_tmpfs(folder, size):
        os.rename(aside, folder)
        raise unittest.SkipTest("cannot mount a tmpfs here")
    subprocess.run(["cp", "-a", aside + "/.", folder], check=True)
    subprocess.run(["rm", "-rf", aside], check=True)




def checkpoint(database):
    """The database's write-ahead log folded in and emptied: every write
    after it needs new space."""
    done = subprocess.run(["sqlite3", database], input=".timeout 10000\npragma wal_checkpoint(truncate);\n",
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("checkpoint of %s: %s" % (database, done.stderr))


class DataFolder(StackCase):
    """The server's data folder (check cache, profiles) on a small tmpfs and
    its documents database on another, so that one can fill up alone."""

    NAME = "faults-data"

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to mount a tmpfs")
        cls.mounts = []
        super().setUpClass()

    @classmethod
    def prepare(cls):
        s = cls.s
        s.start_cloud(divisor=60)
        cls.open_shift_by_a_receipt()
        # An upload cut short by the stop would go out again after it (the
        # server cannot know the cloud took it): the documents so far are
        # at the cloud before the server stops.
        wait_for(lambda: all(r["status"] >= 1 for r in s.stored_documents()), 60,
                 "the documents so far to reach the cloud", step=0.5)
        s.stop_server()
        cls.data = os.path.dirname(os.path.dirname(s.cache_file))
        cls.docdb = os.path.dirname(s.documents_file)
        try:
            for folder, size in ((cls.data, "16m"), (cls.docdb, "4m")):
                move_onto_tmpfs(folder, size)
                cls.mounts.append(folder)
        except BaseException:
            cls.unmount()
            raise
        s.start_server()

    @classmethod
    def unmount(cls):
        for folder in reversed(cls.mounts):
            subprocess.run(["umount", folder], check=False)
        cls.mounts = []

    @classmethod
    def tearDownClass(cls):
        cls.s.stop_server()
        cls.unmount()
        super().tearDownClass()

    @contextlib.contextmanager
    def full(self, *folders):
        """Once everything so far is at the cloud, the databases emptied of
        their write-ahead logs and each folder's file system filled, for the
        time of the block."""
        wait_for(lambda: not self.unaccepted(), 60, "the documents so far to reach the cloud", step=0.5)
        for database in (self.s.cache_file, self.s.documents_file, self.s.profiles_file):
            checkpoint(database)
        fillers = []
        try:
            for folder in folders:
                fillers.append(os.path.join(folder, "filler"))
                fill(fillers[-1])
            yield
        finally:
            for filler in fillers:
                os.remove(filler)

    def assert_refused(self, session, reason):
        """The client told of the server's failure and why (not of wrong
        credentials), the storage never asked."""
        last = self.s.last_number(0)
        status, answer = self.s.receipt(0, session)
        self.assertEqual((status, answer.get("reason")), (500, "Internal server error: " + reason), answer)
        self.assertEqual(self.s.last_number(0), last)
        return last

    def assert_retry_makes_one(self, session, last):
        status, answer = self.s.receipt(0, session)
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        status, again = self.s.receipt(0, session)
        self.assertEqual(again, answer)
        made = self.documents(0, last, (3,))
        self.assertEqual(len(made), 1, made)
        self.assert_answer_is(answer, made[0])

    def test_documents_database_full(self):
        # The storage makes the receipt and the check cache keeps its answer:
        # the client gets its fiscal sign; the document waits in the server
        # until the documents database has room, then goes to the cloud.
        s = self.s
        with self.full(self.docdb):
            last = s.last_number(0)
            answers = {}
            for n in range(3):
                session = "docdb-full-%d" % n
                status, answers[session] = s.receipt(0, session)
                self.assertEqual((status, answers[session]["document"]["result"]), (200, 0), answers[session])
            made = self.documents(0, last, (3,))
            self.assertEqual(len(made), 3)
            for session, doc in zip(sorted(answers), made):
                self.assert_answer_is(answers[session], doc)
                # A retry is answered from the check cache.
                self.assertEqual(s.receipt(0, session), (200, answers[session]))
            self.assertEqual(s.last_number(0), last + 3)
        self.assertIn("held back until the documents database can write", s.server_log())
        self.assert_everything_out_once()
        self.assert_totals_match_archive(0)

    def test_documents_database_full_over_a_restart(self):
        # The server stops while it holds a document back: the register takes
        # it from the storage archive at its start, once the store can write,
        # without waiting for a sale.
        s = self.s
        with self.full(self.docdb):
            last = s.last_number(0)
            status, answer = s.receipt(0, "docdb-restart")
            self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
            s.stop_server()
        s.start_server()
        stack.wait_for(lambda: last + 1 in [r["docNumber"] for r in s.stored_documents(0)], 60,
                       "the held-back document recorded from the archive at the start")
        status, answer = s.receipt(0, "docdb-restart-next")
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        self.assertIn("missing from the documents store is recorded from the archive", s.server_log())
        self.assert_everything_out_once()

    def test_data_folder_full(self):
        with self.full(self.data, self.docdb):
            last = self.assert_refused("folder-full", "no space left on device")
        self.assert_retry_makes_one("folder-full", last)
        self.assert_everything_out_once()

    def test_data_folder_read_only(self):
        s = self.s
        wait_for(lambda: not self.unaccepted(), 60, "the documents so far to reach the cloud", step=0.5)
        # A server started on a read-only data folder refuses to start,
        # naming the folder and why, rather than refusing every request.
        s.stop_server()
        last = s.last_number(0)
        try:
            for folder in self.mounts:
                subprocess.run(["mount", "-o", "remount,ro", folder], check=True)
            s.start_server(wait=False)
            self.assertEqual(s.server.wait(60), 1)
            log = s.server_log()
            self.assertIn("The work folders cannot be used (the work folder ", log)
            self.assertIn("read-only file system", log)
        finally:
            s.stop_server()
            for folder in self.mounts:
                subprocess.run(["mount", "-o", "remount,rw", folder], check=True)
            s.start_server()
        self.assert_retry_makes_one("folder-ro", last)
        self.assert_everything_out_once()


class Restore(StackCase):
    """The documents store put back from a copy taken before the last
    receipts, as a restore from a backup does: the server names, at its
    start, the documents of the storage that the store lacks."""

    NAME = "faults-restore"

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt()

    def test_documents_after_the_backup_are_named(self):
        s = self.s
        backup = os.path.join(s.work, "docs-backup.db")
        source = sqlite3.connect("file:%s?mode=ro" % s.documents_file, uri=True, timeout=30)
        target = sqlite3.connect(backup)
        try:
            source.backup(target)
            stored = target.execute("select max(docNumber) from fiscalDocuments").fetchone()[0]
        finally:
            target.close()
            source.close()
        self.assertEqual(stored, s.last_number(0))
        for n in range(2):
            status, answer = s.receipt(0, "after-backup-%d" % n, ITEMS)
            self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        last = s.last_number(0)
        s.stop_server()
        self.assertNotIn("are not in the documents store", s.server_log())
        for suffix in ("-wal", "-shm"):
            if os.path.exists(s.documents_file + suffix):
                os.remove(s.documents_file + suffix)
        shutil.copyfile(backup, s.documents_file)
        s.start_server()
        line = "register 5##100001 : documents %d to %d of storage " % (stored + 1, last)
        wait_for(lambda: line in s.server_log(), 30, "the documents missing from the store to be named")
        self.assertEqual(s.server_log().count("are not in the documents store"), 1)
        # The register's note (kept) handed on more than the store holds:
        # the line says the store was put back, and nothing of the notes.
        named = s.server_log().split(line, 1)[1].split("\n", 1)[0]
        self.assertIn("the documents store is older than the register's note", named)
        self.assertNotIn("the notes put back", named)


if __name__ == "__main__":
    StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
