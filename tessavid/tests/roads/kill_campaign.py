#!/usr/bin/env python3
"""Kill campaign: a stream of receipts with unique request ids on each board
while the fiscal server is killed (SIGKILL) at random moments and started
again; every request that got no answer with result 0 is sent again with the
same id until it does. After every kill, once the cut request is answered,
the register's totals and drawer equal the archive's. Afterwards no receipt was made twice, every answer
names a receipt of the storage archive with its fiscal sign, and the
documents store holds every document of the archive once.

The run is fixed by its seed. Environment: KILL_CAMPAIGN_KILLS (default 10),
KILL_CAMPAIGN_BOARDS (1), KILL_CAMPAIGN_SEED (20261213), KILL_CAMPAIGN_REPORT
(a file that takes the run's figures as JSON).

Usage: kill_campaign.py <build dir> [unittest arguments]"""

import http.client
import json
import os
import random
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import StackCase, answer_document, wait_for  # noqa: E402

KILLS = int(os.environ.get("KILL_CAMPAIGN_KILLS", "10"))
BOARDS = int(os.environ.get("KILL_CAMPAIGN_BOARDS", "1"))
SEED = int(os.environ.get("KILL_CAMPAIGN_SEED", "20261213"))
ITEMS = [("Tea", 10000, 1), ("Bun", 2550, 2)]


class Client(threading.Thread):
    """A till on one board: receipts one after another, each sent again
    with its id until the server answers it with result 0."""

    def __init__(self, s, board, stop, hold):
        super().__init__(daemon=True)
        self.s, self.board, self.stop, self.hold = s, board, stop, hold
        self.idle = threading.Event()  # set while held between two requests
        self.answers = {}      # request id -> (document number, fiscal sign)
        self.retried = set()   # ids sent more than once
        self.unknown = []      # (id, status text) of "outcome unknown" answers
        self.sends = 0
        self.failures = {}     # what a send got instead of result 0 -> count

    def send_until_done(self, session):
        attempt = 0
        while True:
            attempt += 1
            if attempt > 1:
                self.retried.add(session)
            self.sends += 1
            try:
                status, answer = self.s.receipt(self.board, session, ITEMS, cash=30000)
            except (OSError, ValueError, http.client.HTTPException) as e:  # the server died under the request
                outcome = type(e).__name__
            else:
                result = answer.get("document", {}).get("result") if status == 200 else None
                if result == 0:
                    self.answers[session] = answer_document(answer)
                    return
                outcome = "%s/%s" % (status, result if status == 200 else answer.get("reason", ""))
                if status == 500 and "unknown" in str(answer.get("reason", "")):
                    self.unknown.append((session, answer.get("reason")))
            self.failures[outcome] = self.failures.get(outcome, 0) + 1
            if attempt > 400:
                raise RuntimeError("request %s never answered: %s" % (session, self.failures))
            time.sleep(0.2)

    def run(self):
        n = 0
        while not self.stop.is_set():
            n += 1
            self.send_until_done("kill-%d-%d" % (self.board, n))
            while self.hold.is_set() and not self.stop.is_set():
                self.idle.set()
                time.sleep(0.05)
            self.idle.clear()


class KillCampaign(StackCase):
    NAME = "kill"
    BOARDS = BOARDS

    @classmethod
    def prepare(cls):
        for board in range(cls.BOARDS):
            cls.open_shift_by_a_receipt(board)

    def test_random_kills(self):
        s = self.s
        rng = random.Random(SEED)
        first = [s.last_number(board) for board in range(self.BOARDS)]
        stop = threading.Event()
        hold = threading.Event()
        clients = [Client(s, board, stop, hold) for board in range(self.BOARDS)]
        started = time.monotonic()
        for c in clients:
            c.start()
        for _ in range(KILLS):
            time.sleep(rng.uniform(0.2, 2.5))
            s.kill_server()
            time.sleep(rng.uniform(0.0, 0.5))
            s.start_server()
            # Once the request cut by the kill is answered, the register's
            # totals and drawer equal the archive's open shift.
            hold.set()
            for c in clients:
                wait_for(c.idle.is_set, 120, "the till to finish its request", step=0.05)
            for board in range(self.BOARDS):
                self.assert_register_matches_archive(board)
            hold.clear()
        stop.set()
        for c in clients:
            c.join(600)
            self.assertFalse(c.is_alive(), "a client never ended")
        seconds = time.monotonic() - started

        report = {"kills": KILLS, "boards": self.BOARDS, "seed": SEED, "seconds": round(seconds, 1)}
        for board, c in enumerate(clients):
            self.assertEqual(c.unknown, [], "retries answered with an unknown outcome")
            made = [d for d in s.archive(board, first[board] + 1) if d["type"] == 3]
            numbers = sorted(d["number"] for d in made)
            answered = sorted(n for n, _ in c.answers.values())
            # No receipt twice: every receipt of the archive is the answer of
            # exactly one request, and no two requests got the same one.
            self.assertEqual(answered, numbers, "receipts of the archive against the answers")
            # None answered and missing: each answer is the storage's document.
            signs = {d["number"]: d["sign"] for d in made}
            for session, (number_, sign) in c.answers.items():
                self.assertEqual(signs.get(number_), sign, "answer of %s" % session)
            # The documents store holds each document once.
            archive = [d["number"] for d in s.archive(board)]
            wait_for(lambda: len(s.stored_documents(board)) >= len(archive), 120,
                     "the documents store to hold every document", step=0.5)
            stored = [r["docNumber"] for r in s.stored_documents(board)]
            self.assertEqual(stored, archive, "documents store against the archive")
            report["board%d" % board] = {"requests": len(c.answers), "retried": len(c.retried),
                                         "sends": c.sends, "failures": c.failures}
        # How the retries were resolved, from the server's log.
        log = s.server_log()
        report["log"] = {"resumed rows": log.count("carried on by the register"),
                         "answered from the archive": log.count("answered from the archive"),
                         "outcome unknown": log.count("is unknown") + log.count("cannot be read")}
        print(json.dumps(report, sort_keys=True))
        if os.environ.get("KILL_CAMPAIGN_REPORT"):
            with open(os.environ["KILL_CAMPAIGN_REPORT"], "w") as f:
                json.dump(report, f, sort_keys=True, indent=1)
        self.assertGreater(sum(len(c.retried) for c in clients), 0, "no request was cut off by a kill")


if __name__ == "__main__":
    StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
