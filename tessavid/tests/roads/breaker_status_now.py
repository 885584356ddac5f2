#!/usr/bin/env python3
"""Faults stacked two and three deep on the whole system (two registers of
one taxpayer, the server's clock stepped by libfaketime): a request the
fiscal format allows is made as sent, a refusal the machine causes is never
kept as the request's answer, and a status says the state of now or that it
is not known yet.

- The board EEPROM unreadable (every address phase unanswered) while the
  storage answers: /cashboxstatus (JSON and XML) never says a registration
  or shift state it did not read (flags and fiscalized null, an empty
  element in XML, or the status refused); its fsStatus is the storage's. A
  sale meanwhile is refused 169 (the board's records), never 168, nothing
  made or kept; the server killed and started, 404 or 233; the EEPROM readable
  again, the same sessionId is made once.
- Cash put in recorded on the board while it was out, the board plugged
  back with its EEPROM unreadable: /cashboxstatus says it away (233), never
  the records read before the pull; readable again, the board's records.
- A shift open over 24 hours, a sale refused 136; the board pulled (233);
  the clock stepped back behind the storage's last document, the board
  plugged back (149, or 136); the server killed and its check cache lost
  (136 again): nothing made or kept at any step, /fsstatus says the shift
  open each time it answers; the clock right and the shift closed, the same
  sessionId is made once and a retry gets that document.
- A register whose module has ended while the operator has been away for
  40 days and the storage holds over 20,000 unsent documents: /fsstatus
  and /cashboxstatus say the end (a past date, warning 0x01), the
  operator's warning 0x08 and the count the storage says; sales by taxpayer
  are made on the other register; a sale named to it is refused (215, or
  500 busy: over 20,000 unsent), nothing made or kept, and again after the server is killed and started; the
  module serving again and the operator back, the same
  sessionId is made once.
- By taxpayer, the preferred register's module ended since its last
  status read: the sale, refused 215 there with nothing made or kept, goes
  on to the other register within the same request and is made there,
  once; the next sale by taxpayer goes to the other register at once.
- 1229 and the other money and text tags of an item (1191, 1198, 1200,
  1229) in a sale and a return, in the three forms (JSON, protocol 2, XML),
  after the board is pulled and plugged back: archived and answered as
  sent.

Usage: breaker_status_now.py <build dir> [unittest arguments]"""

import glob
import json
import os
import sys
import time
import unittest
import xml.etree.ElementTree as ET
from datetime import date

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import format_fuzz as fuzz  # noqa: E402
import stack  # noqa: E402
import tag_levels as tl  # noqa: E402
from stack import answer_document, find_key, wait_for  # noqa: E402

MAKE_RECEIPT = 0x16
FORMS = ("json", "protocol2", "xml")
# The server's clock: ahead of the real one, and an hour behind that.
RIGHT, BEHIND = 2 * 3600, 3600
# The board's shift record: its opening (seconds since the epoch).
EEPROM_CYCLE_OPENED = 0x069F
v = tl.v


def faketime_library():
    found = sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1") + glob.glob("/usr/lib/faketime/libfaketime.so.1"))
    return found[0] if found else None


class BreakerStatusNow(stack.StackCase):
    NAME = "breaker-now"
    BOARDS = 2

    @classmethod
    def prepare(cls):
        s = cls.s
        library = faketime_library()
        if not library:
            raise RuntimeError("libfaketime is not installed (scripts/packages.txt names it)")
        cls.offset_file = os.path.join(s.root, "faketime.rc")
        cls.write_offset(RIGHT)
        cls.clock_env = {"LD_PRELOAD": library, "FAKETIME_TIMESTAMP_FILE": cls.offset_file,
                         "FAKETIME_CACHE_DURATION": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1", "NO_FAKE_STAT": "1"}
        with open(os.path.join(s.bin, "tessavid"), "rb") as program:
            if b"__asan_init" in program.read():
                options = os.environ.get("ASAN_OPTIONS", "")
                cls.clock_env["ASAN_OPTIONS"] = (options + ":" if options else "") + "verify_asan_link_order=0"
        s.restart_server(cls.clock_env)
        cls.open_shift_by_a_receipt(0)
        cls.open_shift_by_a_receipt(1)

    @classmethod
    def write_offset(cls, seconds):
        stack.write_clock_offset(cls.offset_file, seconds)

    def setUp(self):
        for board in (0, 1):
            self.s.ctl("replug", board, check=False)
            self.s.ctl("fault", board, "clear", check=False)
            self.served(board)

    # -- helpers
    def fs_status(self, board):
        status, answer = self.s.get_json("fsstatus", board)
        fs = answer.get("fsStatus", {}) if status == 200 else {}
        return status, fs.get("result"), fs

    def served(self, board):
        self.s.served(board)

    def restart(self, kill=True):
        if kill:
            self.s.kill_server()
        else:
            self.s.stop_server()
        self.s.start_server(self.clock_env)

    def made_on(self, price):
        return [[(d["number"], d["sign"]) for d in self.s.archive(b) if d["type"] == 3 and d.amount(1020) == price]
                for b in (0, 1)]

    def by_inn(self, session, price):
        body = self.s.receipt_body(session, [("Routed", price, 1)])
        path = "/fiscalcheck.json?clientid=%s&inn=%s" % (stack.CLIENT_ID, stack.INN)
        status, _, _, data = self.s.call("POST", path, body)
        answer = json.loads(data) if status == 200 else {"raw": data.decode("utf-8", "replace")}
        return status, find_key(answer, "result") if status == 200 else None, answer

    def sell(self, board, session, items, until_not=(233,)):
        """The sale sent until its answer is none of `until_not` (a board just
        plugged back may not be served yet); (status, result, answer)."""
        deadline = time.monotonic() + 30
        while True:
            status, answer = self.s.receipt(board, session, items)
            result = find_key(answer, "result") if status == 200 else None
            if (result not in until_not and not self.busy(status, answer)) or time.monotonic() > deadline:
                return status, result, answer
            time.sleep(0.5)

    @staticmethod
    def busy(status, answer):
        """The answer to a sale while the storage holds over 20,000 unsent
        documents: 500, busy, retry shortly (nothing made)."""
        return status == 500 and "ФН занят" in answer.get("raw", "")

    def assert_refused_ended(self, status, answer):
        """An ended module holding over 20,000 unsent documents: its end
        (215), never "busy sending to the operator", which no sending ends."""
        print("a sale named to an ended module with 20,000 unsent: %s %s"
              % (status, find_key(answer, "result") if status == 200 else answer.get("raw", "")[-60:]),
              file=sys.stderr)
        self.assertEqual((status, find_key(answer, "result") if status == 200 else None), (200, 215), answer)

    def assert_not_made_nor_kept(self, session, price, what):
        self.assertEqual(self.made_on(price), [[], []], what)
        self.assertEqual(self.s.cache_rows(session), [], what)

    # -- the board EEPROM unreadable while the storage answers
    def test_eeprom_unreadable_storage_answers(self):
        """The register's flags and registration as read from the board
        EEPROM are never said from a read that failed: while every EEPROM
        address phase goes unanswered, a /cashboxstatus that answers 0 has
        `flags`, `fiscalized`, the shift's members and the drawer null in
        JSON and empty in XML (and its storage status the storage's); a sale is refused, nothing made or
        kept, and made once when the EEPROM answers again."""
        s = self.s
        session, price = "eeprom-unreadable", 71000
        module = s.module(0)
        s.ctl("fault", 0, "nack", "eeprom", 100000)
        try:
            status, answer = s.get_json("cashboxstatus", 0)
            box = answer.get("cashboxStatus", {}) if status == 200 else {}
            print("cashboxstatus with the EEPROM unreadable: %s %s flags %r fiscalized %r"
                  % (status, box.get("result"), box.get("flags", "-"), box.get("fiscalized", "-")), file=sys.stderr)
            self.assertEqual(status, 200, answer)
            # Nor the shift and the drawer from the copy held in memory.
            unread = ("flags", "fiscalized", "cycleNumber", "lastCheckNumber", "cash", "payouts",
                      "introductions", "payoutsSum", "introductionsSum")
            if box.get("result") == 0:
                self.assertEqual({k: box.get(k, "absent") for k in unread}, dict.fromkeys(unread), box)
                self.assertNotIn("cycleOpened", box)
                fs = box["fsStatus"]
                self.assertEqual((fs.get("fsNumber"), fs.get("phase"), bool(fs.get("cycleIsOpen"))),
                                 (module["fsNumber"], module["phase"], module["shiftOpen"]), box)
                status, _, _, data = s.call("GET", "/cashboxstatus.xml?%s" % s.client(0), fmt="xml")
                self.assertEqual(status, 200, data)
                root = ET.fromstring(data)
                if root.findtext("result") == "0":
                    self.assertEqual({k: root.findtext(k) for k in unread}, dict.fromkeys(unread, ""), data)
            status, answer = s.receipt(0, session, [("Eeprom", price, 1)])
            result = find_key(answer, "result") if status == 200 else None
            print("a sale with the EEPROM unreadable: %s %s" % (status, result), file=sys.stderr)
            # The board's records not read (169), never "not registered"
            # (168) from a read that failed.
            self.assertEqual((status, result), (200, 169), answer)
            self.assert_not_made_nor_kept(session, price, answer)
            # The server killed and started again, the EEPROM still
            # unreadable: the board is not found (its register not connected,
            # 404, or away, 233), nothing kept.
            self.restart()
            status, answer = s.receipt(0, session, [("Eeprom", price, 1)])
            self.assertIn((status, find_key(answer, "result") if status == 200 else None), ((404, None), (200, 233)),
                          answer)
            self.assert_not_made_nor_kept(session, price, answer)
        finally:
            s.ctl("fault", 0, "clear")
        self.served(0)
        status, result, answer = self.sell(0, session, [("Eeprom", price, 1)])
        self.assertEqual((status, result), (200, 0), answer)
        made = self.made_on(price)
        self.assertEqual([len(m) for m in made], [1, 0], answer)
        self.assertEqual(answer_document(answer), made[0][0], answer)
        status, answer = s.get_json("cashboxstatus", 0)
        box = answer.get("cashboxStatus", {}) if status == 200 else {}
        self.assertEqual((box.get("result"), box.get("fiscalized"), box.get("flags", 0) & 0x03), (0, True, 0x03), box)

    def test_eeprom_unreadable_after_a_replug(self):
        """Cash put in recorded on the board while it was out, the board
        plugged back with its EEPROM unreadable: /cashboxstatus says the
        board away (233; the register finds a board by its EEPROM) or the
        board's records now, never those read before the pull; the EEPROM
        readable again, the first status that answers 0 says the board's
        records."""
        s = self.s
        address, size = 0x06B1, 2  # the count of cash put in
        kept = s.eeprom(0, address, size)
        before = int.from_bytes(kept, "big") if kept != b"\xff" * size else 0
        s.ctl("unplug", 0)
        s.ctl("eeprom-write", 0, address, (before + 7).to_bytes(size, "big").hex())
        s.ctl("fault", 0, "nack", "eeprom", 100000)
        s.ctl("replug", 0)
        seen = set()
        try:
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                status, answer = s.get_json("cashboxstatus", 0)
                box = answer.get("cashboxStatus", {}) if status == 200 else {}
                seen.add((status, box.get("result"), box.get("introductions", "-")))
                if box.get("result") == 0:
                    self.assertIn(box.get("introductions", "absent"), (None, before + 7), box)
                else:
                    self.assertEqual((status, box.get("result")), (200, 233), answer)
                time.sleep(0.2)
        finally:
            s.ctl("fault", 0, "clear")
        print("cashboxstatus after a replug with the EEPROM unreadable (status, result, introductions): %s"
              % sorted(seen, key=str), file=sys.stderr)
        try:
            self.served(0)
            status, answer = s.get_json("cashboxstatus", 0)
            box = answer.get("cashboxStatus", {})
            self.assertEqual((status, box.get("result"), box.get("introductions")), (200, 0, before + 7), answer)
        finally:
            s.ctl("unplug", 0)
            s.ctl("eeprom-write", 0, address, kept.hex())
            s.ctl("replug", 0)
            self.served(0)

    # -- a shift over 24 hours, the board pulled, the clock back, a cache loss
    def test_shift_over_24h_pull_clock_back_cache_lost(self):
        s = self.s
        session, price = "long-shift-stack", 72000
        items = [("Stack", price, 1)]
        status, answer = s.receipt(0, "long-shift-before", [("Before", 71900, 1)])
        self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        shift = s.module(0)["shiftNumber"]
        opened = int.from_bytes(s.eeprom(0, EEPROM_CYCLE_OPENED, 4), "big")
        s.ctl("unplug", 0)
        try:
            s.ctl("fault", 0, "shift-back", 26)
            s.ctl("eeprom-write", 0, EEPROM_CYCLE_OPENED, (opened - 26 * 3600).to_bytes(4, "big").hex())
            s.ctl("replug", 0)
            self.served(0)
            steps = []
            status, result, answer = self.sell(0, session, items)
            steps.append(("over 24 hours", status, result))
            self.assertEqual((status, result), (200, 136), answer)
            self.assert_not_made_nor_kept(session, price, answer)
            # The board pulled: 233.
            s.ctl("unplug", 0)
            status, answer = s.receipt(0, session, items)
            steps.append(("pulled", status, find_key(answer, "result")))
            self.assertEqual((status, find_key(answer, "result")), (200, 233), answer)
            self.assert_not_made_nor_kept(session, price, answer)
            # The clock stepped back behind the storage's last document, the
            # board plugged back: refused for the clock or the shift.
            self.write_offset(BEHIND)
            time.sleep(1.5)
            s.ctl("replug", 0)
            status, result, answer = self.sell(0, session, items)
            steps.append(("clock back", status, result))
            self.assertEqual(status, 200, answer)
            self.assertIn(result, (136, 149), answer)
            self.assert_not_made_nor_kept(session, price, answer)
            _, code, fs = self.fs_status(0)
            if code == 0:
                self.assertEqual(fs.get("cycleIsOpen"), 1, fs)
            # The server killed and its check cache lost, the clock right.
            s.kill_server()
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(s.cache_file + suffix):
                    os.remove(s.cache_file + suffix)
            self.write_offset(RIGHT)
            s.start_server(self.clock_env)
            self.served(0)
            fs = self.fs_status(0)[2]
            self.assertEqual((fs.get("cycleIsOpen"), fs.get("cycleNumber", shift)), (1, shift), fs)
            status, result, answer = self.sell(0, session, items)
            steps.append(("restarted, cache lost", status, result))
            self.assertEqual((status, result), (200, 136), answer)
            self.assert_not_made_nor_kept(session, price, answer)
            print("a shift over 24 hours stacked: %s" % steps, file=sys.stderr)
            status, answer = s.close_shift(0)
            self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        finally:
            s.ctl("fault", 0, "shift-back", "off")
            self.write_offset(RIGHT)
            s.ctl("replug", 0, check=False)
            module = s.module(0)
            if module["shiftOpen"] and module["shiftNumber"] == shift:
                self.served(0)
                s.close_shift(0)
        status, result, answer = self.sell(0, session, items)
        self.assertEqual((status, result), (200, 0), answer)
        made = self.made_on(price)
        self.assertEqual([len(m) for m in made], [1, 0], answer)
        self.assertEqual(answer_document(answer), made[0][0], answer)
        status, again = s.receipt(0, session, items)
        self.assertEqual((status, answer_document(again)), (200, made[0][0]), again)
        self.assertEqual(self.made_on(price), made)
        self.assertEqual(s.module(0)["shiftNumber"], shift + 1)

    # -- a module ended, the operator away for days, the storage full
    def test_module_ended_operator_away_storage_full(self):
        s = self.s
        session, price = "ended-away-full", 73000
        today = date.today()
        s.stop_ofd()
        # A document waits for the operator (said to be 40 days old).
        status, answer = s.receipt(1, session + "-waits", [("Waits", price - 1, 1)])
        self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        s.ctl("fault", 1, "unsent-age", 40)
        s.ctl("fault", 1, "busy", 20000)
        s.ctl("fault", 1, "expired", "on")
        try:
            before = s.module(1)
            status, result, fs = self.fs_status(1)
            after = s.module(1)
            self.assertEqual((status, result), (200, 0), fs)
            self.assertLess(date.fromisoformat(fs["lifeTime"]["expirationDt"][:10]), today, fs)
            self.assertEqual(fs.get("warnings", 0) & 0x09, 0x09, fs)
            self.assertIn(fs.get("warnings", 0), (before["warnings"], after["warnings"]), fs)
            self.assertEqual(fs["transport"].get("firstDocNumber"), before["firstUnsent"], fs)
            self.assertNotEqual(before["firstUnsent"], 0, before)
            unsent = fs.get("transport", {}).get("offlineDocsCount")
            self.assertIsNotNone(unsent, fs)
            # The storage's own unsent documents and the 20,000 it is said
            # to hold beside them.
            self.assertTrue(after["unsent"] + 20000 <= unsent <= before["unsent"] + 20000,
                            (fs, before["unsent"], after["unsent"]))
            status, answer = s.get_json("cashboxstatus", 1)
            box = answer.get("cashboxStatus", {})
            self.assertEqual((status, box.get("result")), (200, 0), answer)
            self.assertEqual((box["fsStatus"]["lifeTime"]["expirationDt"], box["fsStatus"].get("warnings", 0) & 0x09,
                              box["fsStatus"]["transport"].get("offlineDocsCount")),
                             (fs["lifeTime"]["expirationDt"], 0x09, unsent), box)
            for n in range(3):
                routed = price + 10 + n
                status, result, answer = self.by_inn("%s-inn-%d" % (session, n), routed)
                self.assertEqual((status, result), (200, 0), answer)
                self.assertEqual([len(m) for m in self.made_on(routed)], [1, 0], answer)
            status, answer = s.receipt(1, session, [("Ended", price, 1)])
            self.assert_refused_ended(status, answer)
            self.assert_not_made_nor_kept(session, price, answer)
            # The server killed and started again, the faults still there:
            # the first status says them, the sale is refused again.
            self.restart()
            self.served(1)
            fs = self.fs_status(1)[2]
            self.assertEqual((fs.get("warnings", 0) & 0x09, (fs.get("transport", {}).get("offlineDocsCount") or 0) >= 20000),
                             (0x09, True), fs)
            status, answer = s.receipt(1, session, [("Ended", price, 1)])
            self.assert_refused_ended(status, answer)
            self.assert_not_made_nor_kept(session, price, answer)
        finally:
            for knob in ("expired", "busy", "unsent-age"):
                s.ctl("fault", 1, knob, "off", check=False)
            s.start_ofd()
        self.served(1)
        status, result, answer = self.sell(1, session, [("Ended", price, 1)], until_not=(233, 215))
        self.assertEqual((status, result), (200, 0), answer)
        made = self.made_on(price)
        self.assertEqual([len(m) for m in made], [0, 1], answer)
        self.assertEqual(answer_document(answer), made[1][0], answer)

    # -- routing by taxpayer onto a module that ended unseen
    def test_inn_never_an_ended_module_unread(self):
        """By taxpayer, the register routing prefers (the other holds 5,000
        documents more for the operator) has a module whose time of use
        ended after its last status read: the till gets one answer, the
        sale made once, on the other register (the ended module refuses it
        215, nothing made or kept, and the request goes on to the other
        register); the refusal made routing read the module's end, so the
        next sale by taxpayer goes to the other register directly."""
        s = self.s
        session, price = "inn-ended-unread", 74000
        s.ctl("fault", 0, "busy", 5000)
        try:
            wait_for(lambda: (self.fs_status(0)[2].get("transport") or {}).get("offlineDocsCount", 0) >= 5000, 30,
                     "board 0's unsent documents seen")
            s.ctl("fault", 1, "expired", "on")
            status, result, answer = self.by_inn(session, price)
            print("by taxpayer, a module ended unseen: %s %s" % (status, result), file=sys.stderr)
            self.assertEqual((status, result), (200, 0), answer)
            made = self.made_on(price)
            self.assertEqual([len(m) for m in made], [1, 0], answer)
            self.assertEqual(answer_document(answer), made[0][0], answer)
            self.assertIn("%s refused 215 by register" % session, s.server_log())
            # Its retry gets that document; the next sale goes to the other
            # register without meeting the ended module.
            again = self.by_inn(session, price)
            self.assertEqual((again[0], answer_document(again[2])), (200, made[0][0]), again)
            status, result, answer = self.by_inn(session + "-next", price + 1)
            self.assertEqual((status, result), (200, 0), answer)
            self.assertEqual([len(m) for m in self.made_on(price + 1)], [1, 0], answer)
            self.assertNotIn("%s-next refused" % session, s.server_log())
            self.assertEqual(self.made_on(price), made)
        finally:
            s.ctl("fault", 1, "expired", "off")
            s.ctl("fault", 0, "busy", "off")

    # -- the item's tags in every form after a replug
    def test_item_tags_every_form_after_replug(self):
        """1229 (the excise), 1191, 1198 and 1200 in an item of a sale and a
        return, in JSON, protocol 2 and XML, each sent right after the board
        was pulled and plugged back: archived in the item as sent and, in
        JSON, answered as sent."""
        s = self.s
        sent = {1229: 500, 1191: "Акциз", 1198: 1667, 1200: 1667}
        faults = []
        for kind in (1, 2):
            for form in FORMS:
                s.ctl("unplug", 0)
                s.ctl("replug", 0)
                self.served(0)
                item = tl.base_item() + [v(tag, value) for tag, value in sent.items()]
                props = [{"tag": 1059, "fiscprops": item}, v(1081, 10000)]
                label = "item tags in kind %d (%s)" % (kind, form)
                last = s.last_number(0)
                fmt, text = tl.body(form, "item-tags-%d-%s" % (kind, form), kind, props, {})
                code, answer_props, answer = fuzz.post_form(s, fmt, "fiscalcheck", 0, text)
                docs = s.archive(0, last + 1)
                if code != 0 or len(docs) != 1:
                    faults.append("%s: answered %s with %d documents: %s" % (label, code, len(docs), answer[:300]))
                    continue
                for tag, value in sent.items():
                    raw = tl.find(docs[0].props, "1059", tag)
                    fault = "not archived" if raw is None else tl.as_sent(tag, value, raw)
                    if fault:
                        faults.append("%s: %d %r sent, %s" % (label, tag, value, fault))
                if answer_props is not None:
                    faults += ["%s: answer %s" % (label, f) for f in fuzz.answer_faults(answer_props, docs[0].props)]
                    items = [p for p in answer_props if p.get("tag") == 1059]
                    values = [c.get("value") for p in items for c in p.get("fiscprops", []) if c.get("tag") == 1229]
                    if values != [500]:
                        faults.append("%s: the answer's item holds 1229 %r" % (label, values))
                elif 'tag="1229"' not in answer:
                    faults.append("%s: the XML answer does not hold 1229: %s" % (label, answer[:600]))
        self.assertFalse(faults, "\n".join(faults))


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
