#!/usr/bin/env python3
"""Register truth: the shift totals, the drawer and the document times agree
with the storage archive whatever happens to the board EEPROM or the server.

- WriteFaults: each page write of a receipt's totals update lost once, and
  the board's power lost during each of them; afterwards the X report's
  totals, the EEPROM drawer and the register status equal the archive's. A
  board without the ledger (the older layout) is compared at start; a
  restart compares the open shift between tasks, a receipt made meanwhile
  and totals found wrong rebuilt with it.
- OpeningCrashes (builds with crash points): the shift opening, automatic (by a receipt)
  and explicit, cut off at each crash point, the server restarted and asked
  again: the new shift's totals start from zero and equal the archive's.
- Zones: documents of a board fiscalised before its profile names a zone
  carry the machine's offset; once a profile names another zone the next
  document carries it; boards fiscalised at once after the profile names
  their zones carry them from their first document. Every document's time
  (1012) is the machine clock in the zone then in force.

Usage: totals_roads.py <build dir> [unittest arguments]"""

import datetime
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash_runs  # noqa: E402
import stack  # noqa: E402
from stack import StackCase, find_key, wait_for  # noqa: E402

ITEMS = [("Tea", 10000, 1), ("Bun", 2550, 2)]
# Page writes of one receipt's totals update: the ledger, three pages of the
# totals record, then the receipt and document numbers, the drawer and the
# ledger's end in one.
UPDATE_WRITES = 5
# The storage's command for the open shift's data.
SHIFT_DATA = 0x10


def ok(test, answer):
    test.assertEqual(find_key(answer, "result"), 0, answer)


class WriteFaults(StackCase):
    NAME = "totals-faults"

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt()

    def test_each_write_lost_once(self):
        s = self.s
        for n in range(1, UPDATE_WRITES + 2):
            with self.subTest(write=n):
                s.ctl("fault", 0, "eeprom-failat", n)
                status, answer = s.receipt(0, "lost-write-%d" % n, ITEMS, cash=20000)
                self.assertEqual(status, 200, answer)
                ok(self, answer)
                s.ctl("fault", 0, "clear")
                self.assert_register_matches_archive(0)

    def test_power_lost_during_each_write(self):
        s = self.s
        for n in range(1, UPDATE_WRITES + 1):
            with self.subTest(write=n):
                last = s.last_number(0)
                s.ctl("fault", 0, "eeprom-cutat", n)
                s.receipt(0, "power-lost-%d" % n, ITEMS, cash=20000)
                # The storage made the receipt before the EEPROM lost power.
                self.assertEqual(s.last_number(0), last + 1)
                s.ctl("replug", 0)

                def settled():
                    status, answer = s.x_report(0)
                    return status == 200 and find_key(answer, "result") == 0
                wait_for(settled, 90, "the register back with settled totals", step=0.5)
                self.assert_register_matches_archive(0)
                status, answer = s.receipt(0, "after-power-%d" % n, ITEMS)
                self.assertEqual(status, 200, answer)
                ok(self, answer)
                self.assert_register_matches_archive(0)


    def test_board_of_the_older_layout(self):
        """A board whose ledger bytes are erased (as boards written before the
        ledger are): the start-up comparison keeps totals that agree with the
        archive and repairs totals that do not."""
        s = self.s
        status, answer = s.receipt(0, "older-layout", ITEMS)
        self.assertEqual(status, 200, answer)
        # Totals left wrong before (by an earlier case of the class) would
        # be repaired at the restart below and read as a repair of totals
        # that agree: they must agree here.
        self.assert_register_matches_archive(0)
        for wrong in (False, True):
            with self.subTest(wrong_totals=wrong):
                s.stop_server()
                s.ctl("eeprom-write", 0, 0x0178, "ff" * 48)
                if wrong:
                    # The income receipt count one short (checksCount, bytes 89-90 of the record).
                    count = int.from_bytes(s.eeprom(0, 89, 2), "big")
                    s.ctl("eeprom-write", 0, 89, (count - 1).to_bytes(2, "big").hex())
                repairs = s.server_log().count("repaired from the storage archive")
                s.start_server(s.server_env)
                self.assert_register_matches_archive(0)
                self.assertEqual(s.server_log().count("repaired from the storage archive") > repairs, wrong)
                status, answer = s.receipt(0, "older-layout-%s" % wrong, ITEMS)
                self.assertEqual(status, 200, answer)
                ok(self, answer)
                self.assert_register_matches_archive(0)

    def test_receipt_while_the_start_compares_the_shift(self):
        """After a restart the open shift's receipts are compared with the
        board's totals between tasks: a receipt is made at once, the X report
        waits for the comparison, and totals found wrong are rebuilt from the
        archive with the receipt made meanwhile."""
        s = self.s
        for i in range(40):
            status, answer = s.receipt(0, "long-shift-%d" % i, ITEMS)
            self.assertEqual(status, 200, answer)
        for wrong in (False, True):
            with self.subTest(wrong_totals=wrong):
                s.stop_server()
                if wrong:
                    count = int.from_bytes(s.eeprom(0, 89, 2), "big")
                    s.ctl("eeprom-write", 0, 89, (count - 1).to_bytes(2, "big").hex())
                log = s.server_log()
                repairs, begun = log.count("repaired from the storage archive"), log.count("between tasks")
                # Reading the archive at the speed of a real board.
                s.ctl("latency", 1000, 30, 2)
                try:
                    s.start_server(s.server_env)
                    status, answer = s.receipt(0, "at-start-%s" % wrong, ITEMS)
                    self.assertEqual(status, 200, answer)
                    ok(self, answer)
                finally:
                    s.ctl("latency", 0, 0, 0)
                self.assert_register_matches_archive(0)
                log = s.server_log()
                self.assertGreater(log.count("between tasks"), begun)
                self.assertEqual(log.count("repaired from the storage archive") > repairs, wrong)

    def test_receipt_while_the_start_compares_the_closed_shift(self):
        """After the shift's Z report and a restart the closed shift's receipts
        are compared between tasks too: the first receipt opens the next
        shift at once, carrying the board's drawer over. Totals found wrong
        at the end (a count one short and the drawer off) repair the drawer
        the next shift began with, and that shift is rebuilt on it: the X
        report (which waits for the end) and the drawer equal the archive."""
        s = self.s
        for wrong in (False, True):
            with self.subTest(wrong_totals=wrong):
                for i in range(150):
                    status, answer = s.receipt(0, "closed-shift-%s-%d" % (wrong, i), ITEMS, cash=20000)
                    self.assertEqual(status, 200, answer)
                status, answer = s.close_shift(0)
                self.assertEqual(status, 200, answer)
                ok(self, answer)
                s.stop_server()
                if wrong:
                    count = int.from_bytes(s.eeprom(0, 89, 2), "big")
                    s.ctl("eeprom-write", 0, 89, (count - 1).to_bytes(2, "big").hex())
                    drawer = stack.eeprom_drawer(s, 0)
                    s.ctl("eeprom-write", 0, 0x0172, (drawer + 5000).to_bytes(5, "big").hex())
                log = s.server_log()
                begun = log.count("closed, (documents")
                carried = log.count("the next shift began with are repaired")
                s.ctl("latency", 1000, 30, 2)
                try:
                    s.start_server(s.server_env)
                    status, answer = s.receipt(0, "closed-at-start-%s" % wrong, ITEMS)
                    self.assertEqual(status, 200, answer)
                    ok(self, answer)
                finally:
                    s.ctl("latency", 0, 0, 0)
                self.assert_register_matches_archive(0)
                log = s.server_log()
                self.assertGreater(log.count("closed, (documents"), begun)
                # The receipt came before the comparison's end: the opening
                # carried the board's drawer, repaired at the end.
                self.assertEqual(log.count("the next shift began with are repaired") > carried, wrong)

    def test_board_lost_while_the_start_compares_the_closed_shift(self):
        """Totals of a closed shift found wrong at a restart, the next shift
        opened by a receipt, and the board unplugged while the closed shift's
        receipts are still read and plugged in again: the comparison goes on
        where it stood, repairs the drawer the next shift began with, and
        the X report and the drawer equal the archive's."""
        s = self.s
        for i in range(300):
            status, answer = s.receipt(0, "lost-closed-%d" % i, ITEMS, cash=20000)
            self.assertEqual(status, 200, answer)
        status, answer = s.close_shift(0)
        self.assertEqual(status, 200, answer)
        ok(self, answer)
        s.stop_server()
        count = int.from_bytes(s.eeprom(0, 89, 2), "big")
        s.ctl("eeprom-write", 0, 89, (count - 1).to_bytes(2, "big").hex())
        drawer = stack.eeprom_drawer(s, 0)
        s.ctl("eeprom-write", 0, 0x0172, (drawer + 5000).to_bytes(5, "big").hex())
        log = s.server_log()
        failed, carried = log.count("could not be settled"), log.count("the next shift began with are repaired")
        s.ctl("latency", 1000, 30, 2)
        try:
            s.start_server(s.server_env)
            status, answer = s.receipt(0, "lost-closed-at-start", ITEMS)
            self.assertEqual(status, 200, answer)
            ok(self, answer)
            s.ctl("unplug", 0)
            wait_for(lambda: s.server_log().count("could not be settled") > failed, 120, "a read failed")
        finally:
            s.ctl("latency", 0, 0, 0)
        s.ctl("replug", 0)

        def answered():
            status, answer = s.x_report(0)
            return status == 200 and find_key(answer, "result") == 0
        wait_for(answered, 90, "the register back", step=0.5)
        self.assert_register_matches_archive(0)
        self.assertGreater(s.server_log().count("the next shift began with are repaired"), carried)

    def test_board_lost_while_the_start_compares_the_shift(self):
        """Totals found wrong at a restart, the board unplugged while the
        open shift's receipts are compared between tasks (amid the reading
        of the receipts, or at the comparison's end, when it asks the
        storage for the shift once more) and plugged in again: the
        comparison is not dropped with the board; the X report and the
        drawer equal the archive's."""
        s = self.s
        for at_end in (False, True):
            with self.subTest(at_end=at_end):
                for i in range(40):
                    status, answer = s.receipt(0, "lost-shift-%s-%d" % (at_end, i), ITEMS)
                    self.assertEqual(status, 200, answer)
                s.stop_server()
                count = int.from_bytes(s.eeprom(0, 89, 2), "big")
                s.ctl("eeprom-write", 0, 89, (count - 1).to_bytes(2, "big").hex())
                log = s.server_log()
                begun, failed = log.count("between tasks"), log.count("could not be settled")
                s.ctl("latency", 1000, 30, 2)
                try:
                    s.start_server(s.server_env)
                    wait_for(lambda: s.server_log().count("between tasks") > begun, 60, "the comparison begun")
                    if at_end:
                        # Nothing asks for the shift's data between the start
                        # and the comparison's end: the board goes at that request.
                        s.ctl("fault", 0, "unplug-at", SHIFT_DATA, 1)
                    else:
                        s.ctl("unplug", 0)
                    # Away until the comparison has met what it cannot read.
                    wait_for(lambda: s.server_log().count("could not be settled") > failed, 120, "a read failed")
                finally:
                    s.ctl("latency", 0, 0, 0)
                s.ctl("replug", 0)

                def answered():
                    status, answer = s.x_report(0)
                    return status == 200 and find_key(answer, "result") == 0
                wait_for(answered, 90, "the register back", step=0.5)
                self.assert_register_matches_archive(0)


class OpeningCrashes(StackCase):
    NAME = "totals-crash"
    POINTS = ("opened-11", "requisites-half-11", "completed-11", "eeprom-written-11")

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt()

    def crash(self, point, request):
        crash_runs.CrashRun.crash(self, point, request)

    def closed_shift_with_receipts(self, tag):
        """Three receipts in the shift, then its Z report: the next shift
        must not inherit them."""
        s = self.s
        for i in range(3):
            status, answer = s.receipt(0, "%s-before-%d" % (tag, i), ITEMS)
            self.assertEqual(status, 200, answer)
        status, answer = s.close_shift(0)
        self.assertEqual(status, 200, answer)
        ok(self, answer)
        return s.last_number(0)

    def test_automatic_opening(self):
        s = self.s
        for point in self.POINTS:
            with self.subTest(point=point):
                last = self.closed_shift_with_receipts("auto-" + point)
                session = "auto-open-" + point
                self.crash(point, lambda: s.receipt(0, session, ITEMS, cash=20000))
                status, answer = s.receipt(0, session, ITEMS, cash=20000)
                self.assertEqual(status, 200, answer)
                ok(self, answer)
                self.assertEqual(len(self.documents(0, last, (2,))), 1)
                self.assertEqual(len(self.documents(0, last, (3,))), 1)
                self.assert_register_matches_archive(0)
                self.assertEqual(stack.archive_account(s.archive(0))["income"][0], 1)

    def test_explicit_opening(self):
        s = self.s
        for point in self.POINTS:
            with self.subTest(point=point):
                last = self.closed_shift_with_receipts("explicit-" + point)
                self.crash(point, lambda: s.open_shift(0))
                status, answer = s.open_shift(0)
                self.assertEqual(status, 200, answer)
                self.assertEqual(len(self.documents(0, last, (2,))), 1)
                self.assert_register_matches_archive(0)
                status, answer = s.receipt(0, "explicit-sale-" + point, ITEMS)
                self.assertEqual(status, 200, answer)
                ok(self, answer)
                self.assert_register_matches_archive(0)
                self.assertEqual(stack.archive_account(s.archive(0))["income"][0], 1)


def machine_offset_minutes():
    return time.localtime().tm_gmtoff // 60


class Zones(StackCase):
    NAME = "totals-zones"
    BOARDS = 4

    @classmethod
    def prepare(cls):
        pass

    def set_zone(self, board, minutes, zone_id):
        """The profile names a zone of the given offset for the board (written
        into the profiles database as an installation or a download does)."""
        self.s.sql(self.s.profiles_file,
                   "insert or replace into timezones (id, name, deltaMsk, deltaUtc) values (%d, 'zone %d', %d, %d);\n"
                   "update cashboxes set tzId = %d where serial = '%d';\n"
                   % (zone_id, zone_id, minutes - 180, minutes, zone_id, stack.SERIALS[board]))

    def assert_times(self, board, after, minutes, before, after_time):
        """Every document of the board after number `after` is dated by the
        machine clock in the zone of `minutes` between `before` and
        `after_time` (UTC); the storage keeps whole minutes."""
        docs = [d for d in self.s.archive(board) if d["number"] > after]
        self.assertTrue(docs)
        zone = datetime.timedelta(minutes=minutes)
        low = (before + zone).replace(second=0, microsecond=0) - datetime.timedelta(seconds=2)
        high = after_time + zone + datetime.timedelta(seconds=2)
        for d in docs:
            dt = datetime.datetime.strptime(d["dt"][:16], "%Y-%m-%dT%H:%M")
            self.assertTrue(low <= dt <= high, "document %d of type %d dated %s, not between %s and %s"
                            % (d["number"], d["type"], d["dt"], low, high))

    def utcnow(self):
        return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)

    def test_zone_named_after_fiscalisation(self):
        s = self.s
        machine = machine_offset_minutes()
        # The profile names no zone for board 0 yet.
        s.sql(s.profiles_file, "update cashboxes set tzId = null where serial = '%d';" % stack.SERIALS[0])
        before = self.utcnow()
        s.fiscalise(0)
        status, answer = s.receipt(0, "zone-first", ITEMS)
        self.assertEqual(status, 200, answer)
        self.assert_times(0, 0, machine, before, self.utcnow())
        last = s.last_number(0)
        other = machine + 300
        self.set_zone(0, other, 7)
        before = self.utcnow()
        status, answer = s.receipt(0, "zone-second", ITEMS)
        self.assertEqual(status, 200, answer)
        ok(self, answer)
        status, answer = s.close_shift(0)
        self.assertEqual(status, 200, answer)
        status, answer = s.receipt(0, "zone-third", ITEMS)
        self.assertEqual(status, 200, answer)
        self.assert_times(0, last, other, before, self.utcnow())

    def test_fiscalised_at_once_after_the_profile(self):
        s = self.s
        machine = machine_offset_minutes()
        for board, shift in ((1, 180), (2, -300), (3, 345)):
            with self.subTest(board=board):
                minutes = machine + shift
                self.set_zone(board, minutes, 10 + board)
                before = self.utcnow()
                s.fiscalise(board)
                status, answer = s.receipt(board, "at-once-%d" % board, ITEMS)
                self.assertEqual(status, 200, answer)
                ok(self, answer)
                self.assert_times(board, 0, minutes, before, self.utcnow())


if __name__ == "__main__":
    StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
