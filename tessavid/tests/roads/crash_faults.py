#!/usr/bin/env python3
"""Fault runs of the whole system: a board pulled out in the middle of a
receipt and put back; the OFD emulator down while receipts are made, then
up again; the board simulator killed (a power loss) in the middle of a
command and started again. Nothing is lost and nothing made twice: one
document per request in the storage archive, its fiscal sign in the answer,
shift totals equal to the archive's sums, every document at the operator
exactly once.

Usage: crash_faults.py <build dir> [unittest arguments]"""

import collections
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import StackCase, wait_for  # noqa: E402

ITEMS = [("Tea", 10000, 1), ("Bun", 2550, 2), ("Jam", 12345, "0.5")]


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
        # The board goes as the third requisite goes out.
        s.ctl("fault", 0, "unplug-at", 0x07, 3)
        status, answer = s.receipt(0, "fault-unplug", ITEMS, cash=30000)
        self.assertTrue(status != 200 or answer["document"]["result"] != 0, answer)
        self.assertFalse(s.state(0)["plugged"])
        self.assertEqual(s.last_number(0), last)
        s.ctl("replug", 0)
        answer = self.retry_until_done("fault-unplug")
        self.assert_one_receipt("fault-unplug", last, answer)
        self.assertEqual(s.module(0)["openDocument"], 0)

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
        self.assertEqual([n for n, times in received.items() if times > 1], [])
        self.assertTrue(all(d["confirmed"] for d in s.archive(0, last + 1)))


if __name__ == "__main__":
    StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
