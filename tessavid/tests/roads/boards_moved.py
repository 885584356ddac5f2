#!/usr/bin/env python3
"""Boards that come and go, and databases put back with their notes, on the
whole system.

- A sale cut off after its storage made the document (the server killed),
  the check cache lost, the board unplugged before the server starts again:
  the retry on that register answers 404 saying the earlier outcome is
  unknown and naming the register, also when the register is named only by
  its registration number; the same request sent to another register
  is refused (409) and makes nothing there. The board plugged in again while
  the server runs (it was absent at start) is served without a restart, and
  the retry is answered with the one document its storage made.
- The same cut-off with the board left in: the request sent straight to the
  other register (JSON, protocol 2, XML) is refused (409) and makes nothing
  there; chosen by taxpayer, it goes to the register that began it and is
  answered with its one document.
- Last night's backup put back with the notes of that time (the disk lost):
  the server names at its start, one line per range, exactly the documents
  made after the backup, which no record accounts for; with the storage
  module replaced since, the new module's documents from 1 and the old
  module's from the first the notes do not know. A sale whose row that
  backup holds as sent but not begun, made after it: its retry is answered
  500 "unknown" (the storage is past what the notes put back know), never
  made a second time.
- The notes put back from a copy taken before the storage module was
  replaced: a sale cut off on the new module is answered 500 "unknown" at
  its retry, never made again. The notes put back from a copy holding a
  sale cut off before the storage made it, another sale made since (one
  or more): its retry is answered 500 "unknown", never with another sale's
  document.

Usage: boards_moved.py <build dir> [unittest arguments]"""

import glob
import json
import os
import re
import shutil
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import answer_document, find_key, wait_for  # noqa: E402

UNACCOUNTED = re.compile(r"register (\S+) : documents? (\d+)(?: to (\d+))? of storage (\d+): no record accounts for")


def key(board):
    return "%d##%d" % (stack.MODEL, stack.SERIALS[board])


class BoardsMoved(stack.StackCase):
    BOARDS = 2
    NAME = "boards-moved"

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)
        cls.open_shift_by_a_receipt(1)

    def files(self, path):
        return [path + suffix for suffix in ("", "-wal", "-shm")]

    @property
    def notes(self):
        found = glob.glob(os.path.join(self.s.work, "**", "note-*.json"), recursive=True)
        self.assertTrue(found)
        return os.path.dirname(found[0])

    def receipts(self, board, after, price):
        return [(d["number"], d["sign"]) for d in self.s.archive(board, after + 1)
                if d["type"] == 3 and d.amount(1020) == price]

    def named(self, start):
        """{(register, storage): numbers} the server's log names as documents
        no record accounts for, since the log's `start` character."""
        found = {}
        for m in UNACCOUNTED.finditer(self.s.server_log()[start:]):
            first = int(m.group(2))
            found.setdefault((m.group(1), m.group(4)), []).extend(range(first, int(m.group(3) or first) + 1))
        return found

    def cut_off_cache_lost(self, session, items, price):
        """A sale on board 1 whose document the storage made, the server
        killed before the request learnt it, the check cache removed; the
        numbers of both boards before it and the sale's (number, sign)."""
        s = self.s
        before = {b: s.last_number(b) for b in (0, 1)}
        s.restart_server({"NALVEX_CRASH_POINT": "made-15"})
        sender = threading.Thread(target=lambda: self.swallow(lambda: s.receipt(1, session, items)))
        sender.start()
        self.assertEqual(s.wait_server_exit(120), -9, "the server ended otherwise than after the document")
        sender.join(60)
        made = self.receipts(1, before[1], price)
        self.assertEqual(len(made), 1, made)
        for f in self.files(s.cache_file):
            if os.path.exists(f):
                os.remove(f)
        return before, made

    def test_cut_off_unplugged_another_register(self):
        s = self.s
        session, items = "moved-cut", [("Moved", 7100, 1)]
        before, made = self.cut_off_cache_lost(session, items, 7100)
        s.ctl("unplug", 1)
        s.start_server()

        status, answer = s.receipt(1, session, items)
        self.assertEqual(status, 404, answer)
        text = json.dumps(answer, ensure_ascii=False)
        self.assertIn("is unknown", text)
        self.assertNotIn("nothing was made", text)
        self.assertEqual(answer["document"]["check"]["register"], key(1), answer)
        # Named only by its registration number (no connected register has
        # it): the same answer as by its serial.
        by_number = "/fiscalcheck.json?clientid=%s&frregnum=%s" % (
            stack.CLIENT_ID, stack.registration_number(stack.SERIALS[1]))
        status, _, _, data = s.call("POST", by_number, s.receipt_body(session, items))
        self.assertEqual((status, json.loads(data)), (404, answer))
        status, answer = s.receipt(0, session, items)
        self.assertEqual(status, 409, answer)
        self.assertEqual(s.last_number(0), before[0])

        # Absent when the server started, plugged in now: served.
        s.ctl("replug", 1)
        def served():
            status, answer = s.get_json("fsstatus", 1)
            return status == 200 and find_key(answer, "result") == 0
        wait_for(served, 60, "the board plugged in served", step=0.2)
        status, answer = s.receipt(1, session, items)
        self.assertEqual((status, answer_document(answer)), (200, made[0]), answer)
        self.assertEqual(self.receipts(1, before[1], 7100), made)
        self.assertEqual(self.receipts(0, before[0], 7100), [])
        self.assertEqual(s.last_number(0), before[0])

    def test_cut_off_cache_lost_sent_elsewhere(self):
        """The check cache lost after a cut-off: the same request sent
        straight to another register (every form) is refused there, and one
        whose register is chosen by taxpayer goes to the register that began
        it and is answered with its document."""
        s = self.s
        session, price = "moved-elsewhere", 7400
        items = [("Elsewhere", price, 1)]
        before, made = self.cut_off_cache_lost(session, items, price)
        s.start_server()

        body = s.receipt_body(session, items)
        item = {"p1214": 4, "p1212": 1, "p1030": "Elsewhere", "p1079": price, "p1023": "1", "p1199": 1}
        protocol2 = {"protocol": 2, "document": {"sessionId": session, "data": {
            "type": 1, "bso": {"p1059": [item], "p1031": price}}}}
        self.assertEqual(s.post_json("fiscalcheck", 0, body)[0], 409)
        self.assertEqual(s.post_json("fiscalcheck", 0, protocol2)[0], 409)
        xml = ('<?xml version="1.0" encoding="UTF-8"?><document><sessionid>%s</sessionid><data><type>1</type>'
               '<fiscprops><prop tag="1059"><fiscprops><prop tag="1214" value="4"/><prop tag="1212" value="1"/>'
               '<prop tag="1030" value="Elsewhere"/><prop tag="1079" value="%d"/><prop tag="1023" value="1"/>'
               '<prop tag="1199" value="1"/></fiscprops></prop><prop tag="1031" value="%d"/></fiscprops></data>'
               '</document>' % (session, price, price))
        self.assertEqual(s.post_xml("fiscalcheck", 0, xml)[0], 409)
        self.assertEqual(s.last_number(0), before[0])
        # Chosen by taxpayer: whichever register is chosen, the one that began it answers.
        status, _, _, data = s.call("POST", "/fiscalcheck.json?clientid=%s&inn=%s" % (stack.CLIENT_ID, stack.INN),
                                    body)
        self.assertEqual((status, answer_document(json.loads(data))), (200, made[0]), data)
        self.assertEqual(self.receipts(1, before[1], price), made)
        self.assertEqual(self.receipts(0, before[0], price), [])

    @staticmethod
    def swallow(send):
        try:
            send()
        except OSError:  # the connection dies with the server
            pass

    def backup(self, name):
        s = self.s
        s.stop_server()
        copy = os.path.join(s.root, name)
        os.makedirs(copy)
        for path in (s.cache_file, s.documents_file):
            for f in self.files(path):
                if os.path.exists(f):
                    shutil.copy(f, os.path.join(copy, os.path.basename(f)))
        shutil.copytree(self.notes, os.path.join(copy, "registers"))
        s.start_server()
        return copy

    def restore(self, copy):
        """The databases and the notes put back from the copy (the server killed)."""
        s = self.s
        s.kill_server()
        notes = self.notes
        for path in (s.cache_file, s.documents_file):
            for f in self.files(path):
                if os.path.exists(f):
                    os.remove(f)
                saved = os.path.join(copy, os.path.basename(f))
                if os.path.exists(saved):
                    shutil.copyfile(saved, f)
        shutil.rmtree(notes)
        shutil.copytree(os.path.join(copy, "registers"), notes)
        start = len(s.server_log())
        s.start_server()
        return start

    def test_backup_put_back_with_its_notes(self):
        s = self.s
        # Sales after the backup: their numbers, and nothing else, are named.
        copy = self.backup("night")
        after = []
        for n in range(4):
            status, answer = s.receipt(0, "night-%d" % n, [("Night", 7200 + n, 1)])
            self.assertEqual(status, 200, answer)
            after.append(answer_document(answer)[0])
        module = s.module(0)["fsNumber"]
        start = self.restore(copy)
        wait_for(lambda: self.named(start), 60, "the documents no record accounts for named")
        self.assertEqual(self.named(start), {(key(0), module): after})
        # The notes put back know less than the storage made: the lines say so.
        self.assertIn("the storage made documents the register's note does not know (the notes put back from an "
                      "earlier copy, or lost)", s.server_log()[start:])

        # The module replaced since the backup: the new one's documents from 1.
        copy = self.backup("before-module")
        old = s.module(0)["fsNumber"]
        status, answer = s.close_shift(0)
        self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
        new = "9999078900888888"
        s.ctl("newmodule", 0, new)
        wait_for(lambda: find_key(s.fs_status(0), "result") == 0, 60, "the board back", step=0.2)
        body = s.fiscalise_body(0, "moved-module")
        body["document"]["data"]["fiscprops"].append({"tag": 1101, "value": 1})
        status, answer = s.post_json("fiscalize", 0, body)
        self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
        status, answer = s.receipt(0, "new-module-0", [("New", 7300, 1)])
        self.assertEqual(status, 200, answer)
        last = s.last_number(0)
        start = self.restore(copy)
        wait_for(lambda: self.named(start), 60, "the documents no record accounts for named")
        self.assertEqual(self.named(start), {(key(0), new): list(range(1, last + 1))})
        self.assertRegex(s.server_log()[start:], r"register %s : %d documents of storage %s in 1 ranges .* judged in "
                         r"\d+ ms" % (re.escape(key(0)), last, new))
        # The old module's documents the notes do not know are named too,
        # from their first number on (its archive went with it): the notes
        # of this copy are those put back from the night's, which know none
        # of the sales after it, nor the shift closing.
        self.assertIn("register %s : documents from %d on of storage %s, replaced since by %s: no record accounts"
                      % (key(0), after[0], old, new), s.server_log()[start:])

    def test_backup_with_a_request_never_begun(self):
        """A sale whose row was stored but never begun (it waited in its
        register's queue behind a stalled archive read when the server was
        killed) is in last night's backup; it is made after it. The backup
        put back with its notes: those are of one time with each other but
        know none of the documents made since, the sale's among them, and
        the storage is past them. Its retry is answered 500 "unknown",
        never made a second time."""
        s = self.s
        before = s.last_number(0)
        reads = int(s.module(0)["commands"].get("45", 0))
        s.ctl("fault", 0, "stall", 0x45, 3000)
        reader = threading.Thread(target=lambda: self.swallow(
            lambda: s.call("GET", "/fiscaldoc.json?number=1&" + s.client(0))), daemon=True)
        reader.start()
        wait_for(lambda: int(s.module(0)["commands"].get("45", 0)) > reads, 30, "the stalled archive read")
        sender = threading.Thread(target=lambda: self.swallow(
            lambda: s.receipt(0, "queued", [("Queued", 7400, 1)])), daemon=True)
        sender.start()
        wait_for(lambda: [r["requestState"] for r in s.cache_rows("queued")] == [2], 30, "the sale's row at sent")
        s.kill_server()
        sender.join(60)
        reader.join(60)
        self.assertEqual(s.last_number(0), before)
        copy = self.backup("queued")
        wait_for(lambda: find_key(s.fs_status(0), "result") == 0, 60, "the register served", step=0.2)
        status, answer = s.receipt(0, "queued", [("Queued", 7400, 1)])
        self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
        made = answer_document(answer)
        status, answer = s.receipt(0, "after-queued", [("After", 7401, 1)])
        self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
        last = s.last_number(0)
        self.assertEqual(last, before + 2)
        self.restore(copy)
        wait_for(lambda: find_key(s.fs_status(0), "result") == 0, 60, "the register served", step=0.2)
        self.assertEqual([r["requestState"] for r in s.cache_rows("queued")], [2])
        status, answer = s.receipt(0, "queued", [("Queued", 7400, 1)])
        self.assertEqual(status, 500, answer)
        self.assertIn("is unknown", json.dumps(answer, ensure_ascii=False))
        self.assertEqual(s.last_number(0), last)
        self.assertEqual(self.receipts(0, before, 7400), [made])

    def test_notes_put_back_from_before_the_module_replaced(self):
        """The registers' notes put back from a copy taken before the
        storage module was replaced (the databases kept): the note of the
        old module vouches for its own numbers, which say nothing of the new
        module's. A sale cut off on the new module after its storage made
        the document: its retry is answered 500 "unknown", never made a
        second time."""
        s = self.s
        for n in range(3):
            status, answer = s.receipt(1, "old-module-%d" % n, [("Old", 7500 + n, 1)])
            self.assertEqual(status, 200, answer)
        s.stop_server()
        notes = self.notes
        copy = os.path.join(s.root, "notes-old-module")
        shutil.copytree(notes, copy)
        s.start_server()
        status, answer = s.close_shift(1)
        self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
        s.ctl("newmodule", 1, "9999078900777777")
        wait_for(lambda: find_key(s.fs_status(1), "result") == 0, 60, "the board back", step=0.2)
        body = s.fiscalise_body(1, "new-module-1")
        body["document"]["data"]["fiscprops"].append({"tag": 1101, "value": 1})
        status, answer = s.post_json("fiscalize", 1, body)
        self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
        before = s.last_number(1)
        s.restart_server({"NALVEX_CRASH_POINT": "made-15"})
        sender = threading.Thread(target=lambda: self.swallow(
            lambda: s.receipt(1, "new-module-cut", [("Cut", 7600, 1)])))
        sender.start()
        self.assertEqual(s.wait_server_exit(120), -9, "the server ended otherwise than after the document")
        sender.join(60)
        made = self.receipts(1, before, 7600)
        self.assertEqual(len(made), 1, made)
        shutil.rmtree(notes)
        shutil.copytree(copy, notes)
        s.start_server()
        wait_for(lambda: find_key(s.fs_status(1), "result") == 0, 60, "the register served", step=0.2)
        status, answer = s.receipt(1, "new-module-cut", [("Cut", 7600, 1)])
        self.assertEqual(status, 500, answer)
        self.assertIn("is unknown", json.dumps(answer, ensure_ascii=False))
        self.assertEqual(self.receipts(1, before, 7600), made)

    def test_notes_put_back_with_a_sale_cut_off(self):
        """The registers' notes put back from a copy that holds a sale cut
        off after its opening command, never made (the databases kept):
        the storage has made other sales since, and the document after the
        note's number is another's, also when only that one was made since
        (the storage one past the note, as after a sale cut off once its
        storage made it). At start the register does not take it for the
        sale's; the sale's retry is answered 500 "unknown", naming the
        documents to check, never with another sale's document, and the
        sale made since keeps its own."""
        s = self.s
        for since in (1, 2):
            with self.subTest(since=since):
                before = s.last_number(0)
                session = "never-made-%d" % since
                price = 7700 + since
                s.restart_server({"NALVEX_CRASH_POINT": "opened-15"})
                sender = threading.Thread(target=lambda: self.swallow(
                    lambda: s.receipt(0, session, [("Never", price, 1)])))
                sender.start()
                self.assertEqual(s.wait_server_exit(120), -9, "the server ended otherwise than at the opening")
                sender.join(60)
                self.assertEqual(s.last_number(0), before)
                notes = self.notes
                copy = os.path.join(s.root, "notes-cut-off-%d" % since)
                shutil.copytree(notes, copy)
                s.start_server()
                wait_for(lambda: find_key(s.fs_status(0), "result") == 0, 60, "the register served", step=0.2)
                others = []
                for n in range(since):
                    status, answer = s.receipt(0, "after-cut-%d-%d" % (since, n), [("After", 7710 + n, 1)])
                    self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
                    others.append(answer_document(answer))
                last = s.last_number(0)
                self.assertEqual(last, before + since)
                s.stop_server()
                shutil.rmtree(notes)
                shutil.copytree(copy, notes)
                s.start_server()
                wait_for(lambda: find_key(s.fs_status(0), "result") == 0, 60, "the register served", step=0.2)
                status, answer = s.receipt(0, session, [("Never", price, 1)])
                self.assertEqual(status, 500, answer)
                text = json.dumps(answer, ensure_ascii=False)
                self.assertIn("is unknown", text)
                self.assertIn("check the documents of register %s from number %d" % (key(0), before + 1), text)
                self.assertEqual(s.last_number(0), last)
                self.assertEqual(self.receipts(0, before, price), [])
                # Asked again, the same: its outcome is remembered unknown.
                status, answer = s.receipt(0, session, [("Never", price, 1)])
                self.assertEqual(status, 500, answer)
                # The sales made since keep their own documents.
                for n in range(since):
                    status, answer = s.receipt(0, "after-cut-%d-%d" % (since, n), [("After", 7710 + n, 1)])
                    self.assertEqual((status, answer_document(answer)), (200, others[n]), answer)
                self.assertEqual(s.last_number(0), last)

if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
