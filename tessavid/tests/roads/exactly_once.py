#!/usr/bin/env python3
"""Exactly once over time, on the whole system.

A register is held busy far longer than an unclaimed answer lives (the
lifetime shortened for the road through TESTTIMING, with every request's wait
for its register capped at a second): another till's archive read stalls in
the storage while a receipt waits behind it and a third till's receipt behind
that. Two tills send the waiting receipt again and again under the same id
all along. It makes exactly one document, every retry either waits (408) or
gets that document, and the receipt queued behind it is made once too.

The same request id and body sent to the register's twin is refused (409),
and the first register keeps answering it.

Usage: exactly_once.py <build dir> [unittest arguments]"""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import answer_document, wait_for  # noqa: E402

LIFETIME_MS = 1500  # an answer nobody takes
WAIT_MS = 1000      # a request's wait for its register
STALL_MS = 8000     # the storage's archive read that holds the register
PRICE_B, PRICE_C = 12345, 23456


class Till(threading.Thread):
    """Sends one receipt under one id until it has `wanted` answers with
    result 0 or the deadline passes; keeps every outcome with its time."""

    def __init__(self, s, session, price, wanted=3, seconds=60):
        super().__init__(daemon=True)
        self.s, self.session, self.price, self.wanted = s, session, price, wanted
        self.deadline = time.monotonic() + seconds
        self.outcomes = []  # (monotonic time, status, result, (number, sign))

    def run(self):
        done = 0
        while done < self.wanted and time.monotonic() < self.deadline:
            status, answer = self.s.receipt(0, self.session, [("Once", self.price, 1)])
            result = answer.get("document", {}).get("result") if status == 200 else None
            self.outcomes.append((time.monotonic(), status, result,
                                  answer_document(answer) if result == 0 else None))
            if result == 0:
                done += 1
            time.sleep(0.2)

    def answers(self):
        return [o[3] for o in self.outcomes if o[2] == 0]


class ExactlyOnce(stack.StackCase):
    BOARDS = 2
    NAME = "exactly-once"

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)
        cls.s.fiscalise(1)
        with open(os.path.join(cls.s.work, ".config", "tessavid.conf"), "a") as f:
            f.write("[TESTTIMING]\nresultLifetimeMs=%d\nrequestWaitMs=%d\n" % (LIFETIME_MS, WAIT_MS))
        cls.s.restart_server()

    def receipts_priced(self, docs, price):
        return [d for d in docs if d["type"] == 3 and d.amount(1020) == price]

    def test_one_document_across_a_long_queue(self):
        s = self.s
        before = s.last_number(0)

        def archive_reads():
            return int(s.module(0)["commands"].get("45", 0))
        reads = archive_reads()
        s.ctl("fault", 0, "stall", 0x45, STALL_MS)
        began = time.monotonic()
        reader = threading.Thread(target=lambda: s.call("GET", "/fiscaldoc.json?number=1&" + s.client(0)),
                                  daemon=True)
        reader.start()
        wait_for(lambda: archive_reads() > reads, 30, "the stalled archive read")

        # B waits behind the read; C, another till's receipt, behind B.
        first = Till(s, "once-b", PRICE_B)
        first.start()
        wait_for(lambda: s.cache_rows("once-b"), 30, "the receipt's row")
        behind = Till(s, "once-c", PRICE_C, wanted=1)
        behind.start()
        wait_for(lambda: s.cache_rows("once-c"), 30, "the second receipt's row")
        second = Till(s, "once-b", PRICE_B)
        second.start()
        for till in (first, second, behind):
            till.join(90)
            self.assertFalse(till.is_alive())
        reader.join(60)

        docs = s.archive(0, before + 1)
        made = self.receipts_priced(docs, PRICE_B)
        self.assertEqual(len(made), 1, [(d["number"], d["type"]) for d in docs])
        outcomes = first.outcomes + second.outcomes
        self.assertEqual({(o[1], o[2]) for o in outcomes}, {(408, None), (200, 0)}, outcomes)
        self.assertEqual(set(first.answers() + second.answers()), {(made[0]["number"], made[0]["sign"])})
        self.assertEqual(len(first.answers()), 3)
        self.assertEqual(len(second.answers()), 3)
        # The register was held past the lifetime with the receipt queued,
        # and retries came all along.
        answered = min(o[0] for o in outcomes if o[2] == 0)
        self.assertGreater(answered - began, 3 * LIFETIME_MS / 1000.0)
        self.assertTrue([o for o in outcomes if o[1] == 408 and o[0] - began > 2 * LIFETIME_MS / 1000.0])
        made_c = self.receipts_priced(docs, PRICE_C)
        self.assertEqual([(d["number"], d["sign"]) for d in made_c], behind.answers())
        self.assertEqual(len(docs), 2, [(d["number"], d["type"]) for d in docs])

    def test_same_id_to_another_register(self):
        s = self.s
        status, answer = s.receipt(0, "once-twin", [("Twin", 5000, 1)])
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        before = s.last_number(1)
        status, refused = s.receipt(1, "once-twin", [("Twin", 5000, 1)])
        self.assertEqual(status, 409, refused)
        self.assertEqual(s.last_number(1), before)
        self.assertEqual(s.receipt(0, "once-twin", [("Twin", 5000, 1)]), (200, answer))


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
