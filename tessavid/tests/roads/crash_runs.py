#!/usr/bin/env python3
"""Crash runs: the fiscal server killed (SIGKILL, through its test crash
points) at each step of a receipt, a shift closing and a fiscalisation, then
restarted and asked again with the same request. Afterwards the storage
archive holds exactly one document for the request, the answer carries that
document's number and fiscal sign, and the shift totals and the drawer equal
the archive's.

Usage: crash_runs.py <build dir> [unittest arguments]"""

import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import StackCase, number, tags  # noqa: E402

KEY = "5##100001"
DRAWER = 0x0172  # the drawer's cash in the board EEPROM


class CrashRun(StackCase):
    """Runs that crash the server at a crash point and ask again."""

    NAME = "crash"

    def crash(self, point, request):
        """Restarts the server armed at the point, sends the request (which
        never gets its answer) and waits for the server to die there; then
        starts it again, unarmed."""
        s = self.s
        s.restart_server({"NALVEX_CRASH_POINT": point})
        outcome = []

        def send():
            try:
                outcome.append(request())
            except OSError as e:  # the connection dies with the server
                outcome.append(e)
        sender = threading.Thread(target=send)
        sender.start()
        code = s.wait_server_exit(120)
        sender.join(60)
        self.assertEqual(code, -9, "the server ended otherwise than at %s" % point)
        self.assertIn("CRASH_POINT %s" % point, s.server_log())
        self.assertTrue(outcome and isinstance(outcome[0], OSError), "an answer came before the crash: %s" % outcome)
        s.start_server()

class Receipts(CrashRun):
    """An income receipt cut off at each of its steps and sent again."""

    ITEMS = [("Tea", 10000, 1), ("Bun", 2550, 2), ("Jam", 12345, "0.5")]
    KIND = 1
    TYPES = (3,)
    CASH = 30000

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt()

    def body(self, session):
        return self.s.receipt_body(session, self.ITEMS, kind=self.KIND, cash=self.CASH)

    def before(self):
        """What the register needs before the request (e.g. cash in the drawer)."""

    def run_point(self, point):
        s = self.s
        session = "crash-%d-%s" % (self.KIND, point)
        self.before()
        last = s.last_number(0)
        send = lambda: s.post_json("fiscalcheck", 0, self.body(session))  # noqa: E731
        self.crash(point, send)
        status, answer = send()
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["document"]["result"], 0, answer)
        made = self.documents(0, last, self.TYPES)
        self.assertEqual(len(made), 1, "documents in the archive after the retry: %s" % made)
        self.assert_answer_is(answer, made[0])
        self.assert_stored_once(0, made[0])
        # Once more: the stored answer, no further document.
        status, again = send()
        self.assertEqual((status, again), (200, answer))
        self.assertEqual(s.last_number(0), made[0]["number"])
        self.assert_totals_match_archive(0)
        self.assert_register_matches_archive(0)

    def test_after_opening(self):
        self.run_point("opened-%02x" % self.OPENING)

    def test_after_half_of_the_requisites(self):
        self.run_point("requisites-half-%02x" % self.OPENING)

    def test_after_the_storage_made_it(self):
        self.run_point("completed-%02x" % self.OPENING)

    def test_during_the_totals_update(self):
        self.run_point("totals-record")

    def test_after_the_answer_before_the_cache(self):
        self.run_point("answer-before-cache")

    OPENING = 0x15


class Refunds(Receipts):
    """A cash refund cut off at each step, the drawer holding exactly its sum:
    the retry is answered with the refund made, not refused for the drawer
    the refund emptied."""

    ITEMS = [("Tea", 10000, 1)]
    KIND = 2
    CASH = 10000

    def before(self):
        # The drawer (board EEPROM, 5 bytes of kopecks) brought to the sum.
        drawer = int.from_bytes(self.s.eeprom(0, DRAWER, 5), "big")
        if drawer != self.CASH:
            kind = 1 if drawer < self.CASH else 2
            status, answer = self.s.receipt(0, "drawer-%d" % self.s.last_number(0),
                                            [("Level", abs(self.CASH - drawer), 1)], kind=kind)
            self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        self.assertEqual(int.from_bytes(self.s.eeprom(0, DRAWER, 5), "big"), self.CASH)


class Corrections(Receipts):
    """A correction receipt (cash takings not recorded) cut off at each step."""

    KIND = 7
    TYPES = (31,)
    OPENING = 0x17

    def body(self, session):
        return {"protocol": 1, "document": {"sessionId": session, "data": {
            "type": 7, "sum": 50000, "tax": 6, "fiscprops": [
                {"tag": 1173, "value": 0},
                {"tag": 1174, "fiscprops": [{"tag": 1177, "value": "Неучтённая выручка"},
                                            {"tag": 1178, "value": "Sat, 12 Dec 2026 10:00:00 +0300"},
                                            {"tag": 1179, "value": "б/н"}]}]}}}


class CutOffThenAnother(CrashRun):
    """A receipt cut off after the storage made it, then another request
    takes the register before the retry comes."""

    ITEMS = Receipts.ITEMS

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt()

    def test_the_retry_is_refused_for_a_manual_check(self):
        # The made receipt is recorded from the archive when the next
        # document begins, and the shift totals are settled with the
        # archive. The retry can no longer be told from a new receipt: it
        # is refused, names the document its request made and makes nothing.
        s = self.s
        last = s.last_number(0)
        self.crash("completed-15", lambda: s.receipt(0, "crash-lost", self.ITEMS, cash=30000))
        status, answer = s.receipt(0, "crash-between")
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        made = self.documents(0, last, (3,))
        self.assertEqual(len(made), 2, made)
        self.assert_stored_once(0, made[0])
        self.assert_stored_once(0, made[1])
        log = s.server_log()
        self.assertRegex(log, r"register\s+\"?%s\"?.*document\s+%d\s+never joined the shift totals"
                         % (KEY, made[0]["number"]))
        status, _, _, data = s.call("POST", "/fiscalcheck.json?" + s.client(0),
                                    s.receipt_body("crash-lost", self.ITEMS, cash=30000))
        self.assertEqual(status, 500, data)
        self.assertIn(b"Outcome of the earlier request with this session id is unknown: "
                      b"check document %d of register %s" % (made[0]["number"], KEY.encode()), data)
        self.assertRegex(s.server_log(), r"crash-lost.*check document %d of register %s by hand"
                         % (made[0]["number"], KEY))
        self.assertEqual(len(self.documents(0, last, (3,))), 2)
        self.assert_register_matches_archive(0)


class ShiftClosing(CrashRun):
    """A shift closing cut off at each of its steps and asked for again."""

    def run_point(self, point):
        s = self.s
        status, answer = s.receipt(0, "crash-before-" + point, [("Milk", 8900, 1)])
        self.assertEqual(status, 200, answer)
        count, total = self.shift_receipts(0)
        last = s.last_number(0)
        self.crash(point, lambda: s.close_shift(0))
        status, answer = s.close_shift(0)
        self.assertEqual(status, 200, answer)
        closings = self.documents(0, last, (5,))
        self.assertEqual(len(closings), 1, closings)
        closing = closings[0]
        self.assert_stored_once(0, closing)
        # The retry finishes the closing the storage made, or makes it.
        self.assertEqual(answer["document"].get("result"), 0, answer)
        self.assert_answer_is(answer, closing)
        # Its totals count the shift's receipts as the archive holds them.
        self.assertEqual(stack.income_totals(answer), (count, total), answer)
        # The register knows the shift is closed: the next receipt opens a new one.
        status, answer = s.receipt(0, "crash-after-" + point, [("Milk", 8900, 1)])
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["document"]["result"], 0, answer)
        opened = self.documents(0, closing["number"], (2,))
        self.assertEqual(len(opened), 1, opened)
        self.assert_totals_match_archive(0)
        self.assert_register_matches_archive(0)

    def test_after_opening(self):
        self.run_point("opened-13")

    def test_after_half_of_the_requisites(self):
        self.run_point("requisites-half-13")

    def test_after_the_storage_made_it(self):
        self.run_point("completed-13")

    def test_during_the_shift_record_update(self):
        self.run_point("eeprom-written-13")


class Fiscalisation(CrashRun):
    """A fiscalisation cut off at each of its steps and sent again, one board each."""

    BOARDS = 4

    @classmethod
    def prepare(cls):
        pass

    def run_point(self, board, point):
        s = self.s
        session = "crash-fiscalise-" + point
        self.crash(point, lambda: s.post_json("fiscalize", board, s.fiscalise_body(board, session)))
        status, answer = s.post_json("fiscalize", board, s.fiscalise_body(board, session))
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["document"].get("result"), 0, answer)
        registrations = self.documents(board, 0, (1,))
        self.assertEqual(len(registrations), 1, registrations)
        self.assert_answer_is(answer, registrations[0])
        self.assert_stored_once(board, registrations[0])
        # The register works: a receipt goes through.
        status, answer = s.receipt(board, "crash-sale-" + point)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["document"]["result"], 0, answer)

    def test_after_opening(self):
        self.run_point(0, "opened-02")

    def test_after_half_of_the_requisites(self):
        self.run_point(1, "requisites-half-02")

    def test_after_the_storage_made_it(self):
        self.run_point(2, "completed-02")

    def test_during_the_registration_record_update(self):
        self.run_point(3, "eeprom-written-02")


if __name__ == "__main__":
    StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
