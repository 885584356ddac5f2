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
    """A receipt cut off at each of its steps and sent again."""

    ITEMS = [("Tea", 10000, 1), ("Bun", 2550, 2), ("Jam", 12345, "0.5")]

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt()

    def run_point(self, point):
        s = self.s
        session = "crash-receipt-" + point
        last = s.last_number(0)
        self.crash(point, lambda: s.receipt(0, session, self.ITEMS, cash=30000))
        status, answer = s.receipt(0, session, self.ITEMS, cash=30000)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["document"]["result"], 0, answer)
        made = self.documents(0, last, (3,))
        self.assertEqual(len(made), 1, "receipts in the archive after the retry: %s" % made)
        self.assert_answer_is(answer, made[0])
        self.assert_stored_once(0, made[0])
        # Once more: the stored answer, no further document.
        status, again = s.receipt(0, session, self.ITEMS, cash=30000)
        self.assertEqual((status, again), (200, answer))
        self.assertEqual(s.last_number(0), made[0]["number"])
        self.assert_totals_match_archive(0)
        self.assert_register_matches_archive(0)

    def test_after_opening(self):
        self.run_point("opened-15")

    def test_after_half_of_the_requisites(self):
        self.run_point("requisites-half-15")

    def test_after_the_storage_made_it(self):
        self.run_point("completed-15")

    def test_during_the_totals_update(self):
        self.run_point("totals-record")

    def test_after_the_answer_before_the_cache(self):
        self.run_point("answer-before-cache")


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
        # is refused and makes nothing.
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
        self.assertIn(b"Outcome of the earlier request with this session id is unknown", data)
        self.assertRegex(s.server_log(), r"crash-lost.*register\s+\"?%s\"?.*check its documents by hand" % KEY)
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
