#!/usr/bin/env python3
"""Every status says the register's state now, on the whole system, and
routing by taxpayer never sends a request to a register whose board is away.

- Routing: a sale answered 233 (its board pulled out as its completing
  command arrives), its retry by INN made at once on the other register of
  the taxpayer, in each of three runs; meanwhile the pulled register's
  /cashboxstatus answers 233 and its /fsstatus 186, never 0.
- Pulled with no request between the pull and the status: /cashboxstatus
  answers 233 and /fsstatus 186; plugged back, receipts are made again.

Usage: status_now.py <build dir> [unittest arguments]"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import find_key, wait_for  # noqa: E402

MAKE_RECEIPT = 0x16


class StatusNow(stack.StackCase):
    BOARDS = 2
    NAME = "status-now"

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)
        cls.open_shift_by_a_receipt(1)

    def setUp(self):
        # Each test begins with both boards plugged in and served.
        for board in (0, 1):
            self.s.ctl("replug", board, check=False)
            self.served(board)

    # -- the answers
    def fs_status(self, board):
        """/fsstatus: (status, result, the storage status map)."""
        status, answer = self.s.get_json("fsstatus", board)
        fs = answer.get("fsStatus", {}) if status == 200 else {}
        return status, fs.get("result"), fs

    def cashbox_status(self, board):
        status, answer = self.s.get_json("cashboxstatus", board)
        box = answer.get("cashboxStatus", {}) if status == 200 else {}
        return status, box.get("result"), box

    def served(self, board):
        wait_for(lambda: self.fs_status(board)[1] == 0, 60, "board %d served" % board, step=0.2)

    def made_on(self, price):
        return [[d["number"] for d in self.s.archive(b) if d["type"] == 3 and d.amount(1020) == price]
                for b in (0, 1)]

    def by_inn(self, session, price):
        body = self.s.receipt_body(session, [("Routed", price, 1)])
        path = "/fiscalcheck.json?clientid=%s&inn=%s" % (stack.CLIENT_ID, stack.INN)
        status, _, _, data = self.s.call("POST", path, body)
        answer = json.loads(data) if status == 200 else {"raw": data.decode("utf-8", "replace")}
        return status, find_key(answer, "result") if status == 200 else None, answer

    # -- routing
    def test_inn_retry_after_a_pull(self):
        s = self.s
        for run in range(3):
            with self.subTest(run=run):
                price = 52000 + run * 10
                session = "after-pull-%d" % run
                s.ctl("fault", 0, "unplug-at", MAKE_RECEIPT, 1)
                status, answer = s.receipt(0, session, [("Routed", price, 1)])
                self.assertEqual((status, find_key(answer, "result")), (200, 233), answer)
                status, result, answer = self.by_inn(session, price)
                self.assertEqual((status, result), (200, 0), answer)
                self.assertEqual([len(m) for m in self.made_on(price)], [0, 1])
                # The pulled register says it is away, never 0.
                self.assertEqual(self.cashbox_status(0)[:2], (200, 233))
                self.assertEqual(self.fs_status(0)[:2], (200, 186))
                s.ctl("replug", 0)
                self.served(0)

    # -- a pull seen at once
    def test_statuses_just_after_a_pull(self):
        s = self.s
        for round_ in range(3):
            with self.subTest(round=round_):
                self.assertEqual(self.cashbox_status(0)[:2], (200, 0))
                s.ctl("unplug", 0)
                self.assertEqual(self.cashbox_status(0)[:2], (200, 233))
                self.assertEqual(self.fs_status(0)[:2], (200, 186))
                s.ctl("replug", 0)
                self.served(0)
                price = 53000 + round_ * 10
                status, answer = s.receipt(0, "plugged-back-%d" % round_, [("Back", price, 1)])
                self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
                self.assertEqual([len(m) for m in self.made_on(price)], [1, 0])


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
