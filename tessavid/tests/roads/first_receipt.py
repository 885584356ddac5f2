#!/usr/bin/env python3
"""Exactly once where a receipt opens its own shift, and while an outcome is
unknown.

FirstReceipt (needs the crash points): the first receipt of a shift opens
the shift itself and is stopped after the opening, in each way a till meets
(a refusal that passes, the board pulled out at the receipt's completing
command, the server killed after the opening, after the receipt's opening
command, after the storage signed it); another till sells before the retry.
The retry, with the same id, is answered with the receipt its request made
or runs once: the archive holds exactly one receipt of the request and one
shift opening, and the register's totals and drawer equal the archive's.

UnknownWindow: the storage stalls on a receipt's completing command past the
register's limit; the till sends the same request every second across the
window. No answer says "nothing made" while the receipt may exist: each is
the unknown outcome (500 with its check), busy-retry (503, 408) or, once the
register can tell, the receipt the storage made, which is the only one.

Usage: first_receipt.py <build dir> FirstReceipt|UnknownWindow [unittest arguments]"""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import StackCase, answer_document, wait_for  # noqa: E402

ITEMS = [("Tea", 10000, 1), ("Bun", 2550, 2)]
BEGIN_RECEIPT, MAKE_RECEIPT = 0x15, 0x16
# Answers that leave the request without its document for now: the "may
# pass" results the API documents as "nothing made".
NOTHING_MADE = {30, 31, 102, 136, 140, 155, 168, 169, 186, 190, 212, 229, 230, 233, 237}


def result_of(status, answer):
    return answer.get("document", {}).get("result") if status == 200 else None


class FirstReceipt(StackCase):
    NAME = "first-receipt"

    def stop(self, way, session, price):
        """Sends the first receipt of a closed shift and stops it after the
        shift opening in the given way; the server runs again afterwards."""
        s = self.s
        request = lambda: s.receipt(0, session, [("Stopped", price, 1)])  # noqa: E731
        if way == "refusal":
            # The storage refuses the receipt's opening for a state that passes.
            s.ctl("fault", 0, "answer", BEGIN_RECEIPT, 0x02, 1)
            status, answer = request()
            self.assertEqual((status, result_of(status, answer)), (200, 212), answer)
            return
        if way == "unplugged":
            s.ctl("fault", 0, "unplug-at", MAKE_RECEIPT, 1)
            status, answer = request()
            self.assertNotEqual(result_of(status, answer), 0, answer)
            s.ctl("replug", 0)
            wait_for(lambda: stack.find_key(s.fs_status(0), "result") == 0, 60, "the board back", step=0.2)
            return
        s.restart_server({"NALVEX_CRASH_POINT": way})
        outcome = []

        def send():
            try:
                outcome.append(request())
            except OSError as e:  # the connection dies with the server
                outcome.append(e)
        sender = threading.Thread(target=send)
        sender.start()
        self.assertEqual(s.wait_server_exit(120), -9, "the server ended otherwise than at %s" % way)
        sender.join(60)
        self.assertTrue(outcome and isinstance(outcome[0], OSError), outcome)
        s.start_server()

    def until_made(self, session, items):
        """The till's retries of one request, the same id each time, until it
        is answered with result 0; every answer on the way."""
        answers = []

        def done():
            answers.append(self.s.receipt(0, session, items))
            return result_of(*answers[-1]) == 0
        wait_for(done, 120, "receipt %s: %s" % (session, answers[-3:]), step=0.3)
        return answers

    def test_stopped_after_the_opening_then_another_till(self):
        s = self.s
        ways = ("refusal", "unplugged", "completed-11", "opened-15", "requisites-half-15", "completed-15")
        for n, way in enumerate(ways):
            with self.subTest(way=way):
                if stack.find_key(s.fs_status(0), "cycleIsOpen"):
                    status, answer = s.close_shift(0)
                    self.assertEqual((status, stack.find_key(answer, "result")), (200, 0), answer)
                last = s.last_number(0)
                price, other = 1000 + n, 2000 + n
                session = "first-%s" % way
                self.stop(way, session, price)
                s.ctl("fault", 0, "clear")
                # Another till sells before the retry comes.
                self.until_made("other-%s" % way, [("Other", other, 1)])
                retries = self.until_made(session, [("Stopped", price, 1)])
                docs = s.archive(0, last + 1)
                mine = [d for d in docs if d["type"] == 3 and d.amount(1020) == price]
                self.assertEqual(len(mine), 1, [(d["number"], d["type"], d.amount(1020)) for d in docs])
                self.assertEqual(len([d for d in docs if d["type"] == 2]), 1, "shift openings")
                self.assertEqual(len([d for d in docs if d["type"] == 3 and d.amount(1020) == other]), 1)
                self.assert_answer_is(retries[-1][1], mine[0])
                self.assert_stored_once(0, mine[0])
                # A second retry replays the same answer.
                self.assertEqual(s.receipt(0, session, [("Stopped", price, 1)]), retries[-1])
                self.assert_register_matches_archive(0)


class UnknownWindow(StackCase):
    NAME = "unknown-window"
    STALL_MS = 24000

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt()

    def test_retries_across_a_stalled_completing_command(self):
        s = self.s
        last = s.last_number(0)
        s.ctl("fault", 0, "stall", MAKE_RECEIPT, self.STALL_MS)
        began = time.monotonic()
        outcomes = []   # (seconds since the start, status, result, reason)
        statuses = []   # /fsstatus in the window: (seconds, result, lastDocNumber)
        first = []
        sender = threading.Thread(target=lambda: first.append(s.receipt(0, "stalled", ITEMS)), daemon=True)
        sender.start()
        wait_for(lambda: s.cache_rows("stalled"), 30, "the receipt's row")
        made = None
        while made is None:
            self.assertLess(time.monotonic() - began, 120, outcomes)
            status, answer = s.receipt(0, "stalled", ITEMS)
            result = result_of(status, answer)
            outcomes.append((round(time.monotonic() - began, 1), status, result, answer.get("reason")))
            if result == 0:
                made = answer
            st, fs = s.get_json("fsstatus", 0)
            statuses.append((round(time.monotonic() - began, 1), stack.find_key(fs, "result"),
                             stack.find_key(fs, "lastDocNumber")))
            time.sleep(1)
        sender.join(120)
        self.assertFalse(sender.is_alive())
        outcomes.insert(0, (None, first[0][0], result_of(*first[0]), first[0][1].get("reason")))
        docs = [d for d in s.archive(0, last + 1) if d["type"] == 3]
        self.assertEqual(len(docs), 1, docs)
        # The first request itself: the unknown outcome, or the receipt.
        self.assertIn((first[0][0], result_of(*first[0])), {(500, None), (200, 0)}, first[0])
        if first[0][0] == 500:
            self.assertEqual(first[0][1]["document"]["check"]["fromNumber"], last + 1, first[0])
        for at, status, result, reason in outcomes:
            self.assertNotIn(result, NOTHING_MADE, outcomes)
            self.assertIn(status, (200, 408, 500, 503), outcomes)
            self.assertIn(result, (0, None), outcomes)
        self.assertEqual(answer_document(made), (docs[0]["number"], docs[0]["sign"]))
        # Unknown until known: the window had retries that were not answered
        # with the receipt.
        self.assertGreater(len([o for o in outcomes if o[2] is None]), 2, outcomes)
        # /fsstatus while the storage stalls: a refusal or the last number.
        for at, result, number in statuses:
            self.assertTrue(result != 0 or number is not None, statuses)


if __name__ == "__main__":
    StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
