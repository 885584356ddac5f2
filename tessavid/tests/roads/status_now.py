#!/usr/bin/env python3
"""Every status says the register's state now, on the whole system: the
fields of /fsstatus and /cashboxstatus held against what the board
simulator's storage says at that moment, in each state its knobs bring
about, and routing by taxpayer never sends a request to a register whose
board is away.

- Routing: a sale answered 233 (its board pulled out as its completing
  command arrives), its retry by INN made at once on the other register of
  the taxpayer, in each of three runs; meanwhile the pulled register's
  /cashboxstatus answers 233 and its /fsstatus 186, never 0.
- Plugged: /fsstatus (phase, open shift, number, last document, unsent
  documents, warnings, time of use) is what the storage says; /cashboxstatus
  carries the same storage status. Pulled (no request between the pull and
  the status): 233 and 186. Plugged back: the first /fsstatus that answers 0
  is followed by a receipt that is made, never 233.
- Warnings and the time of use: the storage's warning flags and an ended
  module (its end date passed) are in the very next /fsstatus, and gone from
  the next one once the storage no longer says them.
- A module near its end (its lifetime ending in 10 days): the lifetime's
  date and warning (0x02) in the very next /fsstatus and /cashboxstatus,
  both equal to the storage's; its own date and no warning once it no
  longer says so.
- Shift fields of /cashboxstatus (cycleNumber, cycleOpened, cycleClosed,
  lastCheckNumber, cash) held against the board's own records (the module's
  shift and receipt counters, lastCheckNumber 0 while no shift is open, the archive's shift documents, the drawer in
  the board's EEPROM) after receipts, after a shift close, and after a pull
  and plug back.
- Unsent documents at a start: the storage holding 20,000 more, the server
  started again: the first /fsstatus that answers says their count, never 0.
- The operator away: every receipt's document waiting is counted in the
  very next /fsstatus and /cashboxstatus; delivered, the count is 0 again.

Usage: status_now.py <build dir> [unittest arguments]"""

import email.utils
import json
import os
import sys
import time
import unittest
from datetime import date, datetime, timedelta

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

    def storage(self, board):
        """What the storage says: its module's state."""
        return self.s.module(board)

    def status_against_storage(self, board, extra_unsent=0, warnings=0):
        """/fsstatus, held against what the storage says just before and
        just after it (documents go to the operator meanwhile: the unsent
        count only falls while none is made); its map."""
        before = self.storage(board)
        status, result, fs = self.fs_status(board)
        after = self.storage(board)
        self.assertEqual((status, result), (200, 0), fs)
        self.assert_is_storage(fs, before, after, extra_unsent, warnings)
        return fs

    def assert_is_storage(self, fs, before, after, extra_unsent=0, warnings=0):
        for module in (before, after):
            self.assertEqual(fs.get("fsNumber"), module["fsNumber"], fs)
            self.assertEqual(fs.get("phase"), module["phase"], fs)
            self.assertEqual(bool(fs.get("cycleIsOpen")), module["shiftOpen"], fs)
            self.assertEqual(fs.get("lastDocNumber", 0), module["lastDocumentNumber"], fs)
        unsent = fs.get("transport", {}).get("offlineDocsCount")
        self.assertIsNotNone(unsent, fs)
        self.assertTrue(min(after["unsent"] + extra_unsent, 0xFFFF) <= unsent
                        <= min(before["unsent"] + extra_unsent, 0xFFFF), (fs, before["unsent"], after["unsent"]))
        self.assertEqual(fs.get("warnings", 0) & 0x81, warnings, fs)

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

    # -- the storage's status in each state
    def test_plugged_pulled_plugged_back(self):
        s = self.s
        for round_ in range(3):
            with self.subTest(round=round_):
                self.status_against_storage(0)
                status, result, box = self.cashbox_status(0)
                self.assertEqual((status, result), (200, 0), box)
                self.assertEqual(box["fsStatus"].get("lastDocNumber"), self.storage(0)["lastDocumentNumber"], box)
                # Pulled: nothing between the pull and the status requests.
                s.ctl("unplug", 0)
                self.assertEqual(self.cashbox_status(0)[:2], (200, 233))
                self.assertEqual(self.fs_status(0)[:2], (200, 186))
                # Plugged back: the first 0 of /fsstatus means receipts are
                # served.
                s.ctl("replug", 0)
                deadline = time.monotonic() + 60
                while True:
                    before = self.storage(0)
                    status, result, fs = self.fs_status(0)
                    if result == 0 or time.monotonic() > deadline:
                        break
                    self.assertEqual((status, result), (200, 186), fs)
                    time.sleep(0.1)
                self.assertEqual(result, 0, fs)
                self.assert_is_storage(fs, before, self.storage(0))
                price = 53000 + round_ * 10
                status, answer = s.receipt(0, "plugged-back-%d" % round_, [("Back", price, 1)])
                self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
                self.assertEqual([len(m) for m in self.made_on(price)], [1, 0])

    def test_warnings_and_an_ended_module(self):
        s = self.s
        today = date.today()
        try:
            s.ctl("fault", 0, "warning", "on")
            self.status_against_storage(0, warnings=0x80)
            s.ctl("fault", 0, "warning", "off")
            self.status_against_storage(0)

            s.ctl("fault", 0, "expired", "on")
            fs = self.status_against_storage(0, warnings=0x01)
            ends = date.fromisoformat(fs["lifeTime"]["expirationDt"][:10])
            self.assertLess(ends, today, fs)
            box = self.cashbox_status(0)[2]
            self.assertEqual(box["fsStatus"]["lifeTime"]["expirationDt"][:10], ends.isoformat(), box)
        finally:
            s.ctl("fault", 0, "expired", "off")
            s.ctl("fault", 0, "warning", "off")
        fs = self.status_against_storage(0)
        self.assertGreater(date.fromisoformat(fs["lifeTime"]["expirationDt"][:10]), today, fs)

    def test_module_near_its_end(self):
        s = self.s
        today = date.today()
        try:
            s.ctl("fault", 0, "ends", 10)
            module = self.storage(0)
            fs = self.status_against_storage(0, warnings=0)
            self.assertEqual(module["expires"], (today + timedelta(days=10)).isoformat())
            self.assertEqual((fs["lifeTime"]["expirationDt"][:10], fs.get("warnings", 0)),
                             (module["expires"], module["warnings"]), fs)
            self.assertEqual(fs.get("warnings", 0) & 0x03, 0x02, fs)
            box = self.cashbox_status(0)[2]
            self.assertEqual((box["fsStatus"]["lifeTime"]["expirationDt"][:10], box["fsStatus"].get("warnings", 0)),
                             (module["expires"], module["warnings"]), box)
        finally:
            s.ctl("fault", 0, "ends", "off")
        module = self.storage(0)
        fs = self.status_against_storage(0)
        self.assertEqual((fs["lifeTime"]["expirationDt"][:10], fs.get("warnings", 0)),
                         (module["expires"], module["warnings"]), fs)
        self.assertGreater(date.fromisoformat(module["expires"]), today + timedelta(days=30))

    def assert_shift_is_boards(self, board):
        """/cashboxstatus's shift fields equal the board's own records."""
        status, result, box = self.cashbox_status(board)
        self.assertEqual((status, result), (200, 0), box)
        module, docs = self.storage(board), self.s.archive(board)
        account = stack.archive_account(docs)
        shift_docs = [d for d in docs if d["type"] in (2, 5)]
        self.assertEqual(box.get("cycleNumber"), module["shiftNumber"], box)
        self.assertEqual(bool(box["fsStatus"].get("cycleIsOpen")), module["shiftOpen"], box)
        self.assertEqual(account["open"], module["shiftOpen"])
        # The receipts of the shift open now; none while no shift is open.
        self.assertEqual(box.get("lastCheckNumber"), module["receiptNumber"] if module["shiftOpen"] else 0, box)
        self.assertEqual(box.get("cash"), stack.eeprom_drawer(self.s, board), box)
        self.assertEqual(box.get("cash"), account["drawer"], box)

        def near(field, doc):
            # The document's time has whole minutes; the register keeps the
            # instant it asked for, in the zone of 1012 (the one it shows).
            shown = email.utils.parsedate_to_datetime(box[field]).replace(tzinfo=None)
            made = datetime.fromisoformat(doc["dt"][:16])
            self.assertTrue(made <= shown < made + timedelta(minutes=1), (field, box[field], doc["dt"]))

        opening = [d for d in shift_docs if d["type"] == 2][-1]
        near("cycleOpened", opening)
        if module["shiftOpen"]:
            self.assertNotIn("cycleClosed", box)
        else:
            self.assertEqual(shift_docs[-1]["type"], 5)
            near("cycleClosed", shift_docs[-1])
        return box

    def test_shift_fields(self):
        s = self.s
        for n in range(2):
            status, answer = s.receipt(0, "shift-fields-%d" % n, [("Shift", 55000 + n * 10, 1)], cash=55000 + n * 10)
            self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
            box = self.assert_shift_is_boards(0)
            self.assertGreater(box["lastCheckNumber"], n, box)
        status, answer = s.close_shift(0)
        self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        self.assert_shift_is_boards(0)
        s.ctl("unplug", 0)
        self.assertEqual(self.cashbox_status(0)[:2], (200, 233))
        s.ctl("replug", 0)
        self.served(0)
        self.assert_shift_is_boards(0)
        # A new shift, opened by a receipt, after the plug back.
        status, answer = s.receipt(0, "shift-fields-back", [("Shift", 55100, 1)], cash=55100)
        self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        box = self.assert_shift_is_boards(0)
        self.assertEqual(box["lastCheckNumber"], 1, box)

    def test_unsent_documents_at_a_start(self):
        s = self.s
        extra = 20000
        s.ctl("fault", 0, "busy", extra)
        try:
            s.restart_server()
            deadline = time.monotonic() + 60
            while True:
                before = self.storage(0)
                status, result, fs = self.fs_status(0)
                if result == 0 or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertEqual(result, 0, fs)
            self.assert_is_storage(fs, before, self.storage(0), extra_unsent=extra)
        finally:
            s.ctl("fault", 0, "busy", "off")
        self.status_against_storage(0)

    def test_operator_away(self):
        """The operator away: each receipt's document waits, counted in the
        very next /fsstatus and /cashboxstatus."""
        s = self.s
        s.stop_ofd()
        try:
            for n in range(3):
                status, answer = s.receipt(0, "operator-away-%d" % n, [("Away", 54000 + n * 10, 1)])
                self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
                fs = self.status_against_storage(0)
                self.assertGreater(fs["transport"]["offlineDocsCount"], n, fs)
                box = self.cashbox_status(0)[2]
                self.assertEqual(box["fsStatus"]["transport"]["offlineDocsCount"],
                                 fs["transport"]["offlineDocsCount"], box)
        finally:
            s.start_ofd()
        wait_for(lambda: self.storage(0)["unsent"] == 0, 120, "the documents delivered", step=0.5)
        self.status_against_storage(0)


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
