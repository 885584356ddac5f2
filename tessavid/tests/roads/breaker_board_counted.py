#!/usr/bin/env python3
"""A receipt's cut-off note judged by what the board counted before the
start touched it, under faults stacked two and three deep, on the whole
system.

The twin: a sale X cut off when opened and settled as not made (the note
as it stood before X, the check cache lost), another sale; a sale C of
X's content under another id cut off when opened (never made) with a
copy of registers/ taken while it is cut off (its note begun at the
number before M); C settled at the next start; X's retry made (M); the
copy put back and both databases lost. M holds C's content, so content
alone would give it to C; the board counted M, which C's note never saw
made.

The genuine case: C cut off in a real run once the storage made its
document and before the note's "made" step (the board never counted it):
its retry gets its own document.

What must hold in every case: no request has two documents in the
storage's archive, no answer names another request's document, a request
never made is made once by its retry, and where nothing can be proven the
retry answers 500 "unknown" naming the documents to check.

Cases:
- the twin, the start after the put-back killed after it read the board
  and before the note was settled; started again; then C's note put back
  from the copy once more: every retry "unknown" naming M, nothing made
  again;
- the twin with the copy taken after a start killed the same way (C never
  made then, so nothing of the board is kept in its note), put back after
  X's retry made M;
- the twin with the board's last document number of another history when
  the copy is put back (a board that counted past M, one at M-1, one
  behind the note, a fresh board);
- the twin with the board away at the start, plugged in later;
- the genuine case with the start killed between the board's read and the
  note's settling, then started again;
- the genuine case with the board away at the start, plugged in later;
- the genuine case with the registers' folder read-only at the start
  (boardSeen cannot be written; the settling cannot be written either),
  then a start with the folder writable again.

Usage: breaker_board_counted.py <build dir> [unittest arguments]"""

import json
import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import wait_for  # noqa: E402
import breaker_unrecorded  # noqa: E402
import disk_faults  # noqa: E402

FS_STATUS = 0x30
# The board's last counted document: a big-endian 32-bit number in its
# EEPROM, all ones on a board that never counted one.
LAST_DOCUMENT = 0x016E



class BoardCounted(stack.StackCase):
    NAME = "breaker-board-counted"
    # The helpers of the unrecorded road's cases (its class is not named
    # here, so that its cases do not run again with these).
    Unrecorded = breaker_unrecorded.UnrecordedFaults
    (send, sell, receipts_by_price, registers, journal, note, databases, lose_cache, lose_databases, cut_off,
     restore_older_note, read, write, put_back, unrecorded, retry) = (
        Unrecorded.send, Unrecorded.sell, Unrecorded.receipts_by_price, Unrecorded.registers, Unrecorded.journal,
        Unrecorded.note, Unrecorded.databases, Unrecorded.lose_cache, Unrecorded.lose_databases,
        Unrecorded.cut_off, Unrecorded.restore_older_note, Unrecorded.read, Unrecorded.write, Unrecorded.put_back,
        Unrecorded.unrecorded, Unrecorded.retry)
    del Unrecorded

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)

    def setUp(self):
        s = self.s
        s.ctl("fault", 0, "clear", check=False)
        s.ctl("replug", 0, check=False)
        if s.server is None or s.server.poll() is not None:
            s.start_server()  # a case cut short with the server down
        s.served(0)

    # -- the board and the note

    def board_last(self):
        raw = self.s.eeprom(0, LAST_DOCUMENT, 4)
        return 0 if raw == b"\xff" * 4 else int.from_bytes(raw, "big")

    def set_board_last(self, number):
        self.s.ctl("eeprom-write", 0, LAST_DOCUMENT, "ffffffff" if number is None else "%08x" % number)

    def note_json(self):
        try:
            return json.loads(self.read(self.note()).decode())
        except (OSError, ValueError):
            return {}

    def start_killed_after_the_board_read(self, kept=True):
        """With the server down: started with the storage's status answers
        held back (each under the read timeout), so that its settling of a
        cut-off note comes late; killed as soon as the note holds what the
        board counted (boardSeen), or, where the start is to keep nothing of
        it (`kept` false: the storage has not made the note's next document,
        or the board counted it), once the first status read was asked.
        Returns the note's boardSeen (None when it holds none)."""
        s = self.s
        asked = self.status_reads()
        s.ctl("fault", 0, "stall", FS_STATUS, 1500, 200)
        s.start_server(wait=False)
        try:
            if kept:
                seen = wait_for(lambda: self.note_json().get("boardSeen", s.server.poll() is not None and -2), 90,
                                "what the board counted written into the cut-off note", step=0.02)
            else:
                seen = wait_for(lambda: (self.status_reads() > asked and 1) or (s.server.poll() is not None and -2),
                                90, "the start's first status read", step=0.02)
        finally:
            s.kill_server()
            s.ctl("fault", 0, "clear")
        self.assertNotEqual(seen, -2, "the server ended before the start was killed")
        self.assertFalse(self.note_json().get("notMade") or self.note_json().get("saved"),
                         "the note was settled before the kill: %s" % self.note_json())
        return self.note_json().get("boardSeen")

    def status_reads(self):
        """The status commands the storage module has run."""
        return int(self.s.module(0)["commands"].get("%x" % FS_STATUS, 0))

    # -- the twin

    def twin(self, tag, price, copy_taken=None):
        """X (`tag`) cut off when opened, settled as not made; another sale;
        C (`tag`-c, X's price) cut off when opened, with `copy_taken` (by
        default a copy of registers/ taken at once) run while the server
        is down; the server started, C settled as not made; X's retry
        made (M). Returns the gap, the server running."""
        s = self.s
        older = self.read(self.note())
        before = s.last_number(0)
        self.cut_off("json", tag, price, "opened-15", self.restore_older_note(older, "cache", False))
        others = [self.sell("protocol2", tag + "-other", price + 1)]
        copy = os.path.join(s.root, "copy-" + tag)
        take = lambda: shutil.copytree(self.registers(), os.path.join(copy, "registers"))  # noqa: E731
        self.cut_off("json", tag + "-c", price, "opened-15", (lambda: copy_taken(take)) if copy_taken else take)
        s.served(0)
        status, made, text = self.send("json", tag, price)
        self.assertEqual(status, 200, text)
        self.assertIsNotNone(made, text)
        g = {"before": before, "copy": copy, "others": others, "made": made, "tag": tag, "price": price}
        print("%s: board counted %d after X's retry made %s" % (tag, self.board_last(), made), file=sys.stderr)
        return g

    def twin_retries(self, g, what):
        """C's retry, then X's: C never answered with M nor made, X never
        made again; each "unknown" or X's own. Returns (C's answer, X's)."""
        s = self.s
        status_c, got_c, text_c = self.send("json", g["tag"] + "-c", g["price"])
        docs = self.receipts_by_price(s.archive(0, g["before"] + 1)).get(g["price"], [])
        print("%-44s C %d %s (M %s); documents of the content %s; %s"
              % (what, status_c, got_c, g["made"], docs, text_c[:200]), file=sys.stderr)
        answer_x = self.retry(g, what)
        docs = self.receipts_by_price(s.archive(0, g["before"] + 1)).get(g["price"], [])
        self.assertNotEqual(got_c, g["made"], "%s: C answered with X's document M: %s" % (what, text_c[:300]))
        self.assertEqual(docs, [g["made"]], "%s: a second document of the content" % what)
        if status_c != 200:
            self.assertEqual(status_c, 500, text_c)
            self.assertIn("is unknown", text_c)
        return (status_c, got_c, text_c), answer_x

    def assert_naming_m(self, answer, g):
        status, _, text = answer[:3]
        self.assertEqual(status, 500, text)
        self.assertIn("is unknown", text)
        named = re.search(r"check document (\d+) |from number (\d+)", text)
        self.assertIsNotNone(named, text)
        if named.group(1):
            self.assertEqual(int(named.group(1)), g["made"][0], text)
        else:
            self.assertLessEqual(int(named.group(2)), g["made"][0], text)

    def test_twin_start_killed_between_the_board_read_and_the_settling(self):
        """The copy put back, the start killed after it read the board (M,
        which counted C's note's next document: nothing kept in the note)
        and before its settling; started again: both retries "unknown"
        naming M. Then C's note put back from the copy once more, started:
        still "unknown" naming M, nothing made again."""
        s = self.s
        g = self.twin("kill-twin", 71000)
        self.put_back(g)
        self.assertIsNone(self.start_killed_after_the_board_read(kept=False))
        s.start_server()
        s.served(0)
        c, x = self.twin_retries(g, "killed between, started again")
        self.assert_naming_m(c, g)
        self.assert_naming_m(x, g)
        self.put_back(g, parts=("note",))
        s.start_server()
        s.served(0)
        c, x = self.twin_retries(g, "C's note put back once more")
        self.assert_naming_m(c, g)
        self.assertNotEqual(x[0], 200, x[2])

    def test_twin_copy_taken_after_an_earlier_start(self):
        """X cut off when opened (note of before X, cache lost), settled as
        not made; another sale; C of X's content cut off when opened at
        number M-1; a start killed after it read the board (M-1, as the
        storage: C never made, so nothing of the board is kept in C's
        note) and before it settled C; the copy of registers/ taken then;
        the next start settles C as not made; X's retry makes M; the copy
        put back, both databases lost; C retried, then X: both "unknown"
        naming M (a reading of the board kept in a note would come back
        with the copy, older than the board, and give M to C)."""
        s = self.s

        def killed_then_copied(take):
            self.assertIsNone(self.start_killed_after_the_board_read(kept=False))
            take()
        g = self.twin("seen-twin", 72000, killed_then_copied)
        self.assertNotIn("boardSeen", json.loads(self.read(os.path.join(g["copy"], "registers",
                                                                        os.path.basename(self.note())))))
        self.put_back(g)
        s.start_server()
        s.served(0)
        c, x = self.twin_retries(g, "copy taken after an earlier start")
        self.assert_naming_m(c, g)
        self.assert_naming_m(x, g)

    def twin_on_a_board(self, tag, price, counted):
        """The twin with the board's last document number set to `counted`
        (None: a board that never counted one) as the copy is put back."""
        s = self.s
        g = self.twin(tag, price)
        self.put_back(g)
        number_ = counted(g["made"][0]) if callable(counted) else counted
        self.set_board_last(number_)
        self.addCleanup(self.board_level_with_the_storage)
        s.start_server()
        s.served(0)
        return g, self.twin_retries(g, "board counted %s at the put-back" % number_)

    def board_level_with_the_storage(self):
        """The board's last document put back at the storage's, with the
        server down, for the cases that follow."""
        s = self.s
        s.stop_server()
        self.set_board_last(s.last_number(0))
        s.start_server()

    def test_twin_board_counted_past_m(self):
        """A board that counted three past M (another board's history):
        both retries "unknown" naming M."""
        g, (c, x) = self.twin_on_a_board("high-twin", 73000, lambda m: m + 3)
        self.assert_naming_m(c, g)
        self.assert_naming_m(x, g)

    @unittest.expectedFailure
    def test_twin_board_counted_less(self):
        """Steps: the twin, with the board's last document number put at
        M-1 as the copy is put back (a board of another history in the
        slot, one document behind the storage); C retried, then X.
        What happens: nothing tells the note is older than the storage:
        M holds C's content and C is answered 200 with X's document M;
        X's retry makes the sale again (M+1): two documents of X.
        What should: C's retry never answered with another request's
        document: "unknown" naming M.
        Why it is left: a board one behind the storage is what a run
        stopped after the storage made its document and before it counted
        it leaves (the genuine case below, answered with its own
        document); a board of another history at exactly that number
        looks the same, with the copy put back and the twin cut off
        besides (three faults)."""
        g, (c, x) = self.twin_on_a_board("low-twin", 73100, lambda m: m - 1)
        self.assert_naming_m(c, g)

    def test_twin_board_of_no_help(self):
        """The twin with a board in the slot that cannot tell whether a run
        after C's note made M, as the copy is put back: one that counted
        nothing (all ones), one whose last document is behind C's note's
        own number (M-3): both retries "unknown" naming M."""
        for tag, price, counted in (("fresh-twin", 73200, None), ("far-twin", 73300, lambda m: m - 3)):
            with self.subTest(tag):
                g, (c, x) = self.twin_on_a_board(tag, price, counted)
                self.assert_naming_m(c, g)
                self.assert_naming_m(x, g)
                self.board_level_with_the_storage()

    def test_twin_board_away_at_the_start(self):
        """The copy put back with the board away at the start; X retried
        while away (refused); the board plugged in: both retries "unknown"
        naming M (the board read before any repair of this process)."""
        s = self.s
        g = self.twin("away-twin", 74000)
        self.put_back(g)
        s.ctl("unplug", 0)
        s.start_server()
        status, got, text = self.send("json", g["tag"], g["price"])
        self.assertNotEqual(status, 200, text)
        s.ctl("replug", 0)
        s.served(0)
        c, x = self.twin_retries(g, "board away at the start")
        self.assert_naming_m(c, g)
        self.assert_naming_m(x, g)

    # -- the genuine case

    def made_uncounted(self, tag, price, between):
        """C (`tag`) cut off once the storage made its document, before the
        note's "made" step (the board never counted it); `between` runs
        with the server down; the server started. Returns (before, C's
        document)."""
        s = self.s
        before = s.last_number(0)
        self.cut_off("json", tag, price, "made-15", between)
        made = self.receipts_by_price(s.archive(0, before + 1)).get(price, [])
        self.assertEqual(len(made), 1, made)
        return before, made[0]

    def genuine_retry(self, tag, price, before, made, what):
        """C's retry: its own document, never a second; "unknown" counted
        as false and returned for the caller to judge."""
        s = self.s
        s.served(0)
        status, got, text = self.send("json", tag, price)
        mine = self.receipts_by_price(s.archive(0, before + 1)).get(price, [])
        print("%-44s C %d %s (its document %s); %s" % (what, status, got, made, text[:200]), file=sys.stderr)
        self.assertEqual(mine, [made], "%s: made again" % what)
        if status == 200:
            self.assertEqual(got, made, text)
        else:
            self.assertEqual(status, 500, text)
            self.assertIn("is unknown", text)
        return status, got, text

    def test_genuine_start_killed_between_the_board_read_and_the_settling(self):
        """C made, uncounted; the start killed once C's note holds what the
        board counted (the number before C's) and before the settling;
        started again: C's retry gets its own document, once."""
        s = self.s
        seen = []
        before, made = self.made_uncounted("kill-real", 75000,
                                           lambda: seen.append(self.start_killed_after_the_board_read()))
        self.assertEqual(seen, [made[0] - 1])
        status, got, text = self.genuine_retry("kill-real", 75000, before, made, "genuine, killed between")
        self.assertEqual(status, 200, text)

    def test_genuine_board_away_at_the_start(self):
        """C made, uncounted; the board away at the start, plugged in
        later: C's retry gets its own document, once."""
        s = self.s
        before, made = self.made_uncounted("away-real", 75100, lambda: s.ctl("unplug", 0))
        s.ctl("replug", 0)
        status, got, text = self.genuine_retry("away-real", 75100, before, made, "genuine, board away at start")
        self.assertEqual(status, 200, text)

    @unittest.skipUnless(os.environ.get(disk_faults.PRIVATE) == "1", "needs root and a private mount namespace")
    @unittest.expectedFailure
    def test_genuine_note_read_only_at_the_start(self):
        """Steps: C cut off once the storage made its document M and before
        the note's "made" step (the board at M-1); the registers' folder
        read-only at the start: boardSeen cannot be written, the settling
        finds M of C's content and records it (documents store, the
        request's record, the board levelled to M) but cannot write the
        settled note; the server stopped, the folder writable again,
        started; C retried.
        What happens: the note is still cut off at Opening without
        boardSeen, and this start reads the board at M (levelled by the
        run before): M is taken as counted past the note, and C's retry
        is answered 500 "unknown ... from number M" (a false "unknown":
        nothing made twice).
        What should: C's retry answered 200 with its own document M: the
        process that levelled the board had settled M as C's from what
        the board held before it touched it."""
        s = self.s
        folder = self.registers()
        mark = len(s.server_log())
        before, made = self.made_uncounted("ro-real", 75200, lambda: disk_faults.read_only(folder))
        try:
            s.served(0)
            wait_for(lambda: "cannot be written to the document note" in s.server_log()[mark:]
                     or "the settled cut-off cannot be written" in s.server_log()[mark:], 60,
                     "the start's note writes refused")
            wait_for(lambda: self.board_last() >= made[0], 60, "the board levelled with the storage")
            s.stop_server()
        finally:
            disk_faults.writable_again(folder)
            disk_faults.unmount(folder, False)
        print("read-only start: board counted %d, note %s" % (self.board_last(),
              {k: v for k, v in self.note_json().items() if k in ("stage", "boardSeen", "saved", "notMade")}),
              file=sys.stderr)
        s.start_server()
        status, got, text = self.genuine_retry("ro-real", 75200, before, made, "genuine, note read-only at start")
        self.assertEqual(status, 200, text)


if __name__ == "__main__":
    disk_faults.private_mounts()  # run again in a private mount namespace where one can be made
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
