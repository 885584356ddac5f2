#!/usr/bin/env python3
"""Clock faults on the whole system: a refusal whose cause is the machine's
clock is never kept as the request's answer.

The server runs with its clock stepped by libfaketime (a file of the offset,
read again every second); it starts ahead of the real clock, so that a step
back stays after the program's build time (which would be refused with 31
before the storage is asked) while it is behind the storage's last document.

- A sale answered 233 (the board pulled out as its completing command
  arrives), the board plugged back, the clock stepped back behind the
  storage's last document: the same request is refused with 149 "Неверное
  время" by the storage, nothing made and nothing kept (its retry is run
  again, refused the same); the clock set right, the same request makes its
  document, once, and a retry gets that document.
- The clock a day on, the shift open for over 24 hours: /fsstatus says the
  shift is open; a sale is refused with 136, nothing kept; the shift closed,
  the same request makes its document once.
- The clock a day on (136), the board pulled (233), the clock set back
  within the shift's day, the board plugged back: the sale is made once; the
  clock a day on again, its retry gets that document, never 136.

Usage: clock_faults.py <build dir> [unittest arguments]"""

import email.utils
import glob
import os
import sys
import time
import unittest
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import answer_document, find_key, wait_for  # noqa: E402

MAKE_RECEIPT = 0x16
# The server's clock: ahead of the real one, and an hour behind that.
RIGHT, BEHIND = 2 * 3600, 3600


def faketime_library():
    found = sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1") + glob.glob("/usr/lib/faketime/libfaketime.so.1"))
    return found[0] if found else None


class ClockFaults(stack.StackCase):
    NAME = "clock-faults"

    @classmethod
    def prepare(cls):
        s = cls.s
        library = faketime_library()
        if not library:
            raise RuntimeError("libfaketime is not installed (scripts/packages.txt names it)")
        cls.offset_file = os.path.join(s.root, "faketime.rc")
        cls.write_offset(RIGHT)
        # The monotonic clock stays real: only the wall clock is stepped.
        env = {"LD_PRELOAD": library, "FAKETIME_TIMESTAMP_FILE": cls.offset_file,
               "FAKETIME_CACHE_DURATION": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1", "NO_FAKE_STAT": "1"}
        with open(os.path.join(s.bin, "tessavid"), "rb") as program:
            if b"__asan_init" in program.read():
                # A sanitizer build refuses to start with a library loaded
                # before its runtime; the clock library replaces no function
                # the sanitizer needs first.
                options = os.environ.get("ASAN_OPTIONS", "")
                env["ASAN_OPTIONS"] = (options + ":" if options else "") + "verify_asan_link_order=0"
        s.restart_server(env)
        cls.open_shift_by_a_receipt(0)

    @classmethod
    def write_offset(cls, seconds):
        stack.write_clock_offset(cls.offset_file, seconds)

    def server_clock(self):
        """The register's clock as /cashboxstatus tells it (UTC), or None."""
        status, answer = self.s.get_json("cashboxstatus", 0)
        dt = find_key(answer, "dt") if status == 200 else None
        return email.utils.parsedate_to_datetime(dt).astimezone(timezone.utc) if dt else None

    def step_clock(self, seconds):
        """The server's clock set `seconds` from the real one; waits until the
        register's clock shows it."""
        self.write_offset(seconds)

        def stepped():
            now = self.server_clock()
            wanted = datetime.now(timezone.utc) + timedelta(seconds=seconds)
            return now is not None and abs((now - wanted).total_seconds()) < 300
        wait_for(stepped, 60, "the server's clock at %+d s" % seconds, step=0.5)

    def served(self):
        def ready():
            status, answer = self.s.get_json("fsstatus", 0)
            return status == 200 and find_key(answer, "result") == 0
        wait_for(ready, 60, "board 0 served", step=0.2)

    def sell(self, session, items):
        """The sale sent until its answer is not 233 (a board just plugged
        back may not be served yet); (status, result, answer)."""
        deadline = time.monotonic() + 30
        while True:
            status, answer = self.s.receipt(0, session, items)
            result = find_key(answer, "result") if status == 200 else None
            if result != 233 or time.monotonic() > deadline:
                return status, result, answer
            time.sleep(0.5)

    def receipts_of(self, price):
        return [(d["number"], d["sign"]) for d in self.s.archive(0) if d["type"] == 3 and d.amount(1020) == price]

    def test_233_then_clock_behind_then_right(self):
        s = self.s
        session, price = "clock-233", 41100
        items = [("Clock", price, 1)]
        before = s.last_number(0)
        s.ctl("fault", 0, "unplug-at", MAKE_RECEIPT, 1)
        status, answer = s.receipt(0, session, items)
        self.assertEqual((status, find_key(answer, "result")), (200, 233), answer)
        self.assertEqual(s.cache_rows(session), [])
        s.ctl("replug", 0)
        self.served()

        self.step_clock(BEHIND)
        for attempt in ("first", "again"):
            status, result, answer = self.sell(session, items)
            self.assertEqual((status, result), (200, 149), (attempt, answer))
            self.assertIn("Неверное время", find_key(answer, "resultDescription"))
            # Nothing made, nothing kept: the retry runs again.
            self.assertEqual(s.cache_rows(session), [], attempt)
            self.assertEqual(s.last_number(0), before, attempt)
        self.assertEqual(s.server_log().count("receipt refused with 149"), 2)

        self.step_clock(RIGHT)
        status, result, answer = self.sell(session, items)
        self.assertEqual((status, result), (200, 0), answer)
        made = self.receipts_of(price)
        self.assertEqual(len(made), 1, made)
        self.assertEqual(answer_document(answer), made[0], answer)
        self.assertEqual(s.last_number(0), before + 1)
        # The retry gets that document; nothing more is made.
        status, again = s.receipt(0, session, items)
        self.assertEqual((status, answer_document(again)), (200, made[0]), again)
        self.assertEqual(self.receipts_of(price), made)

    def test_24h_back_and_forth_with_a_board_pulled(self):
        """The clock a day on (a sale refused 136, nothing kept), the board
        pulled (233), the clock set back within the shift's day, the board
        plugged back: the sale is made once. The clock a day on again: its
        retry gets that document, never 136; another sale is refused 136
        until the shift is closed."""
        s = self.s
        session, price = "clock-24h-pulled", 41300
        items = [("Back", price, 1)]
        self.step_clock(RIGHT + 25 * 3600)
        status, result, answer = self.sell(session, items)
        self.assertEqual((status, result), (200, 136), answer)
        s.ctl("unplug", 0)
        status, answer = s.receipt(0, session, items)
        self.assertEqual((status, find_key(answer, "result")), (200, 233), answer)
        self.assertEqual(s.cache_rows(session), [])
        # The clock set back while the board is away (no status tells the
        # register's clock then); the retry still 233, nothing kept.
        self.write_offset(RIGHT)
        time.sleep(1.5)
        status, answer = s.receipt(0, session, items)
        self.assertEqual((status, find_key(answer, "result")), (200, 233), answer)
        self.assertEqual(s.cache_rows(session), [])
        s.ctl("replug", 0)
        self.served()
        self.step_clock(RIGHT)
        status, result, answer = self.sell(session, items)
        self.assertEqual((status, result), (200, 0), answer)
        made = self.receipts_of(price)
        self.assertEqual(len(made), 1, made)
        self.assertEqual(answer_document(answer), made[0], answer)
        self.step_clock(RIGHT + 25 * 3600)
        status, again = s.receipt(0, session, items)
        self.assertEqual((status, answer_document(again)), (200, made[0]), again)
        status, result, answer = self.sell(session + "-next", [("Next", price + 1, 1)])
        self.assertEqual((status, result), (200, 136), answer)
        self.assertEqual(self.receipts_of(price), made)
        self.step_clock(RIGHT)

    def test_shift_over_24_hours(self):
        """The clock a day on, the shift open for over 24 hours: /fsstatus
        says the shift is open, as the storage does; a sale is refused 136,
        nothing kept; the shift closed, the same request makes its document,
        once, in a new shift."""
        s = self.s
        session, price = "clock-24h", 41200
        items = [("Day", price, 1)]
        self.step_clock(RIGHT + 25 * 3600)
        status, result, answer = self.sell(session, items)
        self.assertEqual((status, result), (200, 136), answer)
        self.assertEqual(s.cache_rows(session), [])
        fs = find_key(s.fs_status(0), "fsStatus") or {}
        self.assertEqual((fs.get("result"), bool(fs.get("cycleIsOpen"))), (0, s.module(0)["shiftOpen"]), fs)
        self.assertTrue(fs.get("cycleIsOpen"), fs)
        status, answer = s.close_shift(0)
        self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        status, result, answer = self.sell(session, items)
        self.assertEqual((status, result), (200, 0), answer)
        made = self.receipts_of(price)
        self.assertEqual(len(made), 1, made)
        self.assertEqual(answer_document(answer), made[0], answer)


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
