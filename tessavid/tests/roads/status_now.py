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
- A module whose time of use is over: /fsstatus and /cashboxstatus say
  it (its end date past, warning 0x01) before any sale meets it; sales by
  taxpayer are made on the other register, never sent to it; a sale named
  to it is refused 215, nothing made or kept, and its retry is made once
  when the module serves again.
- Registration data, drawer and cash movements of /cashboxstatus held
  against the storage's registration in force and the board EEPROM: after
  cash sales and a return, after cash movements recorded on the board while
  it was out, after a re-registration to another address.
- The register's own fields of every /cashboxstatus that answers 0, in
  each state above: mode (the mode in force: 1 after a receipt, 3 after a
  shift closing, or 0 once left; 0 after a registration, whose mode the
  status leaves; subMode 0 at rest), shortFlags 3, model, modelstr, ver
  and subver (the board's EEPROM), flags (fiscalised, storage in its
  fiscal phase, shift open: from the storage's phase, number and shift and
  the board's shift record at that moment), dt (the machine's clock, in
  the register's zone) and ipAddresses (the machine's addresses of
  interfaces up, no loopback).
- A shift open over 24 hours (the board out meanwhile: the storage and the
  board's shift record both say it opened 25 hours ago): /fsstatus says it
  open, /cashboxstatus its opening as both hold it, over 24 hours before its
  dt; a sale is refused 136, nothing made or kept; after the Z report the
  same sessionId makes its receipt once, in a new shift.
- Unsent documents at a start: the storage holding 20,000 more, the server
  started again: the first /fsstatus that answers says their count, never 0.
- The operator away: every receipt's document waiting is counted in the
  very next /fsstatus and /cashboxstatus; delivered, the count is 0 again.
- The operator away for days (the storage saying its oldest unsent
  document is 2, 5, 6, 40 days old): the unsent count, the oldest
  document's number and date and the storage's warning for the operator's
  answer overdue (0x08, over 5 days) in the very next /fsstatus (JSON and
  XML) and /cashboxstatus; delivered, none waits and no warning.

Usage: status_now.py <build dir> [unittest arguments]"""

import email.utils
import fcntl
import ipaddress
import json
import os
import socket
import struct
import sys
import time
import unittest
import xml.etree.ElementTree as ET
from datetime import date, datetime, timedelta

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import find_key, wait_for  # noqa: E402

MAKE_RECEIPT = 0x16
# The registration's mode flags in /cashboxstatus and their tags.
REG_FLAGS = {"useEncryption": 1056, "offlineMode": 1002, "automatMode": 1001, "allowServices": 1109,
             "makeBso": 1110, "internetOnly": 1108, "externPrinter": 1221, "excisableGoods": 1207, "allowGames": 1193,
             "allowLotteries": 1126}
# The exchange fields of a status that a wait for the operator changes.
EXCHANGE = ("offlineDocsCount", "firstDocNumber", "firstDocDt")
# The board EEPROM's registers the register's flags and shift are read from:
# the storage number it is registered with (16 characters), the shift's flags
# (bit 0: closed) and its opening (seconds since the epoch, big-endian).
EEPROM_FS_NUMBER, EEPROM_CYCLE_FLAGS, EEPROM_CYCLE_OPENED = 0x0689, 0x069E, 0x069F
# The board's model name (64 characters), model code (2 bytes) and version
# (6 characters).
EEPROM_MODEL_NAME, EEPROM_MODEL, EEPROM_VERSION = 0x0FA0, 0x0FF8, 0x0FFA
# The bits of /cashboxstatus's flags: fiscalised, shift open, always set,
# storage in its fiscal phase.
FISCALISED, SHIFT_OPEN, ALWAYS, FISCAL_PHASE = 0x01, 0x02, 0x08, 0x40


def eeprom_number(s, board, address, size):
    """A big-endian number of the board EEPROM (erased bytes read 0)."""
    raw = s.eeprom(board, address, size)
    return 0 if raw == b"\xff" * size else int.from_bytes(raw, "big")


def machine_addresses():
    """The machine's addresses as a register status names them: those of its
    interfaces that are up and no loopback. IPv4: each interface's address
    (secondary ones are not listed here); IPv6: all of them (their scope
    left out)."""
    up, v4, v6 = set(), set(), set()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for _, name in socket.if_nameindex():
            request = struct.pack("256s", name.encode()[:15])
            try:
                flags = struct.unpack("H", fcntl.ioctl(sock, 0x8913, request)[16:18])[0]  # SIOCGIFFLAGS
            except OSError:
                continue
            if not flags & 0x1 or flags & 0x8:  # IFF_UP, IFF_LOOPBACK
                continue
            up.add(name)
            try:
                v4.add(ipaddress.ip_address(socket.inet_ntoa(fcntl.ioctl(sock, 0x8915, request)[20:24])))  # SIOCGIFADDR
            except OSError:
                pass
    try:
        with open("/proc/net/if_inet6") as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 6 and fields[5] in up:
                    v6.add(ipaddress.IPv6Address(bytes.fromhex(fields[0])))
    except OSError:
        pass
    return {a for a in v4 if not a.is_loopback and not a.is_unspecified}, \
        {a for a in v6 if not a.is_loopback and not a.is_unspecified}


class StatusNow(stack.StackCase):
    BOARDS = 2
    NAME = "status-now"

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)
        cls.open_shift_by_a_receipt(1)

    def setUp(self):
        # The mode each register's last request entered (None: not known to
        # the test).
        self.modes = {}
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
        """/cashboxstatus: (status, result, its map); the register's own
        fields of an answer 0 held against the storage, the board and the
        machine at that moment."""
        before = (time.time(), self.storage(board))
        status, answer = self.s.get_json("cashboxstatus", board)
        box = answer.get("cashboxStatus", {}) if status == 200 else {}
        if status == 200 and box.get("result") == 0:
            self.assert_register_fields(board, box, before, (time.time(), self.storage(board)))
        return status, box.get("result"), box

    def assert_register_fields(self, board, box, before, after):
        """mode, subMode, shortFlags, flags, dt, the board's model and
        version, and ipAddresses of a /cashboxstatus answered between the
        times and storage states `before` and `after`."""
        s = self.s
        # The mode in force: the one the register's last request entered,
        # or 0 once left (the server's own requests, the cloud link's status
        # among them, carry no cashier and leave it).
        mode = self.modes.get(board)
        self.assertIn(box.get("mode"), (mode, 0) if mode is not None else (0, 1, 2, 3, 6), box)
        self.assertEqual((box.get("subMode"), box.get("shortFlags")), (0, 3), box)
        fs_number = s.eeprom(board, EEPROM_FS_NUMBER, 16).rstrip(b"\xff\x00 ").decode("latin-1")
        shift_record_open = not s.eeprom(board, EEPROM_CYCLE_FLAGS, 1)[0] & 0x01
        expected = set()
        for module in (before[1], after[1]):
            fiscal = module["phase"] == 3
            expected.add(ALWAYS | (FISCAL_PHASE if fiscal else 0)
                         | (FISCALISED if fiscal and fs_number == module["fsNumber"] else 0)
                         | (SHIFT_OPEN if module["shiftOpen"] and shift_record_open else 0))
        self.assertIn(box.get("flags"), expected, (box, fs_number, shift_record_open))
        self.assertEqual(box.get("fiscalized"), bool(box["flags"] & FISCALISED), box)
        # The register's clock: the machine's, named in the zone of 1012;
        # whole seconds.
        shown = email.utils.parsedate_to_datetime(box["dt"]).timestamp()
        self.assertTrue(int(before[0]) <= shown <= after[0], (box["dt"], before[0], after[0]))
        # The board's model code, name and version, as its EEPROM holds them.
        model = int.from_bytes(s.eeprom(board, EEPROM_MODEL, 2), "big")
        name = s.eeprom(board, EEPROM_MODEL_NAME, 64).split(b"\0")[0].decode("cp866")
        version = s.eeprom(board, EEPROM_VERSION, 6).split(b"\0")[0].decode("cp866")
        self.assertEqual((box.get("model"), box.get("modelstr"), box.get("ver") + "." + box.get("subver")),
                         (model, name, version), box)
        # The machine's addresses.
        text = box.get("ipAddresses")
        self.assertIsInstance(text, str, box)
        shown = {ipaddress.ip_address(a.split("%")[0]) for a in text.split("; ") if a}
        v4, v6 = machine_addresses()
        self.assertTrue(v4 <= shown, (text, v4))
        self.assertEqual({a for a in shown if a.version == 6}, v6, text)
        self.assertFalse([a for a in shown if a.is_loopback or a.is_unspecified], text)

    def served(self, board):
        self.s.served(board)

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
        transport = fs.get("transport", {})
        unsent = transport.get("offlineDocsCount")
        self.assertIsNotNone(unsent, fs)
        self.assertTrue(min(after["unsent"] + extra_unsent, 0xFFFF) <= unsent
                        <= min(before["unsent"] + extra_unsent, 0xFFFF), (fs, before["unsent"], after["unsent"]))
        # The oldest unsent document: the storage's, or (documents delivered
        # meanwhile) one of those it said in between.
        first, first_dt = transport.get("firstDocNumber"), transport.get("firstDocDt")
        if before["firstUnsent"] == after["firstUnsent"]:
            self.assertEqual(first, before["firstUnsent"], fs)
            self.assertEqual(first_dt[:16] if first_dt else "", before["firstUnsentDt"][:16], fs)
        else:
            self.assertTrue((first == 0 and after["firstUnsent"] == 0)
                            or before["firstUnsent"] <= first <= (after["firstUnsent"] or before["lastDocumentNumber"]),
                            (fs, before, after))
        self.assertIn(fs.get("warnings", 0), (before["warnings"], after["warnings"]), fs)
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
                self.modes[0] = 1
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

    def test_ended_module_before_any_sale(self):
        """A module whose time of use is over: the status routes say so
        before any sale meets it (its end date past, the storage's warning
        0x01); sales by taxpayer are made on the other register, never sent
        to it; a sale named to it answers the storage's refusal, 215, nothing
        made and nothing kept; once the module serves again, the same
        sessionId is made there once."""
        s = self.s
        today = date.today()
        session, price = "ended-named", 57000
        s.ctl("fault", 0, "expired", "on")
        try:
            fs = self.status_against_storage(0, warnings=0x01)
            self.assertLess(date.fromisoformat(fs["lifeTime"]["expirationDt"][:10]), today, fs)
            status, result, box = self.cashbox_status(0)
            self.assertEqual((status, result), (200, 0), box)
            self.assertEqual((box["fsStatus"]["lifeTime"]["expirationDt"], box["fsStatus"].get("warnings", 0) & 0x01),
                             (fs["lifeTime"]["expirationDt"], 0x01), box)
            for n in range(3):
                routed = 57100 + n * 10
                status, result, answer = self.by_inn("ended-inn-%d" % n, routed)
                self.assertEqual((status, result), (200, 0), answer)
                self.assertEqual([len(m) for m in self.made_on(routed)], [0, 1], answer)
            status, answer = s.receipt(0, session, [("Ended", price, 1)])
            self.assertEqual((status, find_key(answer, "result")), (200, 215), answer)
            self.assertEqual(self.made_on(price), [[], []])
            self.assertEqual(s.cache_rows(session), [], answer)
        finally:
            s.ctl("fault", 0, "expired", "off")
        self.served(0)
        status, answer = s.receipt(0, session, [("Ended", price, 1)])
        self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        self.assertEqual([len(m) for m in self.made_on(price)], [1, 0])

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

    def assert_registration_is_storage(self, board):
        """/cashboxstatus's registration data equal the registration in
        force in the storage archive (its last registration or
        re-registration report); its drawer and cash movements equal the
        board EEPROM's."""
        status, result, box = self.cashbox_status(board)
        self.assertEqual((status, result), (200, 0), box)
        reg = [d for d in self.s.archive(board) if d["type"] in (1, 11)][-1]

        def text(tag):
            return (reg.text(tag) or "").strip()

        expected = {"regNumber": text(1037), "userInn": text(1018), "userName": text(1048),
                    "paymentAddress": text(1009), "paymentPlace": text(1187), "ofdInn": text(1017),
                    "ofdName": text(1046), "fnsSite": text(1060), "email": text(1117),
                    "taxes": reg.amount(1062), "regDocNumber": reg["number"], "regDate": reg["dt"][:10]}
        for key, tag in REG_FLAGS.items():
            expected[key] = bool(reg.amount(tag))
        shown = {k: box.get(k).strip() if isinstance(box.get(k), str) and k != "regDate" else box.get(k)
                 for k in expected}
        shown["regDate"] = (box.get("regDate") or "")[:10]
        self.assertEqual(shown, expected, box)
        self.assertEqual((box.get("serial"), box.get("model"), box.get("fiscalized")),
                         (stack.SERIALS[board], stack.MODEL, True), box)
        eeprom = {"cash": stack.eeprom_drawer(self.s, board),
                  "introductionsSum": eeprom_number(self.s, board, 0x06A7, 5),
                  "payoutsSum": eeprom_number(self.s, board, 0x06AC, 5),
                  "introductions": eeprom_number(self.s, board, 0x06B1, 2),
                  "payouts": eeprom_number(self.s, board, 0x06B3, 2)}
        self.assertEqual({k: box.get(k) for k in eeprom}, eeprom, box)
        return box

    def test_registration_and_cash_fields(self):
        """/cashboxstatus's registration data, drawer and cash movements
        are what the storage and the board hold at that moment: after cash
        sales and a cash return, after cash movements recorded on the board
        while it was out, and after a re-registration that moves the register to another
        address (read in the very next status)."""
        s = self.s
        box = self.assert_registration_is_storage(0)
        for n, kind in enumerate((1, 1, 2)):
            status, answer = s.receipt(0, "cash-fields-%d" % n, [("Cash", 58000 + n * 10, 1)], kind=kind)
            self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
            after = self.assert_registration_is_storage(0)
            self.assertEqual(after["cash"] - box["cash"], (58000 + n * 10) * (1 if kind == 1 else -1), after)
            box = after
        # Cash put in and taken out, recorded on the board while it was out
        # (no route of this server makes them; as much in as out, so the
        # drawer stays the archive's): plugged back, the first status says
        # the board's records.
        places = ((0x06A7, 5, 70000), (0x06AC, 5, 70000), (0x06B1, 2, 3), (0x06B3, 2, 2))
        kept = [(address, s.eeprom(0, address, size)) for address, size, _ in places]

        def board_out_with(values):
            s.ctl("unplug", 0)
            for address, raw in values:
                s.ctl("eeprom-write", 0, address, raw.hex())
            s.ctl("replug", 0)
            self.served(0)

        try:
            board_out_with([(address, value.to_bytes(size, "big")) for address, size, value in places])
            box = self.assert_registration_is_storage(0)
            self.assertEqual((box["introductionsSum"], box["payoutsSum"], box["introductions"], box["payouts"]),
                             (70000, 70000, 3, 2), box)
        finally:
            board_out_with(kept)
        self.assert_registration_is_storage(0)
        self.assert_register_matches_archive(0)
        # Another address and place: the very next status says them.
        body = s.fiscalise_body(0, "cash-fields-reregistration")
        props = body["document"]["data"]["fiscprops"]
        for prop in props:
            if prop["tag"] == 1009:
                prop["value"] = "г. Москва, ул. Новая, д. 2"
            if prop["tag"] == 1187:
                prop["value"] = "Киоск"
        props.append({"tag": 1101, "value": 4})
        status, answer = s.post_json("fiscalize", 0, body)
        self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        # The storage's mode (6) has no cashier of its own: the next request
        # under a login's cashier, the status itself, leaves it (0).
        self.modes[0] = 0
        box = self.assert_registration_is_storage(0)
        self.assertEqual((box["paymentAddress"].strip(), box["paymentPlace"].strip()),
                         ("г. Москва, ул. Новая, д. 2", "Киоск"), box)

    def test_shift_fields(self):
        s = self.s
        for n in range(2):
            status, answer = s.receipt(0, "shift-fields-%d" % n, [("Shift", 55000 + n * 10, 1)], cash=55000 + n * 10)
            self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
            self.modes[0] = 1
            box = self.assert_shift_is_boards(0)
            self.assertGreater(box["lastCheckNumber"], n, box)
        status, answer = s.close_shift(0)
        self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        self.modes[0] = 3
        self.assert_shift_is_boards(0)
        s.ctl("unplug", 0)
        self.assertEqual(self.cashbox_status(0)[:2], (200, 233))
        s.ctl("replug", 0)
        self.served(0)
        # Plugged back: the shift closed as before, the mode the one entered
        # (or 0 once left).
        self.assert_shift_is_boards(0)
        # A new shift, opened by a receipt, after the plug back.
        status, answer = s.receipt(0, "shift-fields-back", [("Shift", 55100, 1)], cash=55100)
        self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        self.modes[0] = 1
        box = self.assert_shift_is_boards(0)
        self.assertEqual(box["lastCheckNumber"], 1, box)

    def test_shift_over_24_hours(self):
        """A shift open over 24 hours: the board out meanwhile, the storage
        and the board's shift record both say it opened 25 hours ago. Plugged
        back, /fsstatus says the shift open as the storage does and
        /cashboxstatus gives its opening as both hold it, over 24 hours before
        its dt; a sale is refused 136 (passing: nothing made, nothing kept);
        after the Z report the same sessionId makes its receipt once, in a
        new shift."""
        s = self.s
        session, price, back = "shift-over-24h", 59000, 25
        status, answer = s.receipt(0, "shift-over-24h-before", [("Long", 58900, 1)])
        self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        self.modes[0] = 1
        shift = self.storage(0)["shiftNumber"]
        opened = int.from_bytes(s.eeprom(0, EEPROM_CYCLE_OPENED, 4), "big")
        s.ctl("unplug", 0)
        try:
            s.ctl("fault", 0, "shift-back", back)
            s.ctl("eeprom-write", 0, EEPROM_CYCLE_OPENED, (opened - back * 3600).to_bytes(4, "big").hex())
            s.ctl("replug", 0)
            self.served(0)
            module = self.storage(0)
            self.assertEqual((module["shiftOpen"], module["shiftNumber"]), (True, shift), module)
            fs = self.status_against_storage(0)
            self.assertEqual(fs.get("cycleIsOpen"), 1, fs)
            status, result, box = self.cashbox_status(0)
            self.assertEqual((status, result), (200, 0), box)
            self.assertEqual((box.get("cycleNumber"), box["fsStatus"].get("cycleIsOpen"),
                              box.get("flags", 0) & SHIFT_OPEN), (shift, 1, SHIFT_OPEN), box)
            self.assertNotIn("cycleClosed", box)
            shown = email.utils.parsedate_to_datetime(box["cycleOpened"])
            now = email.utils.parsedate_to_datetime(box["dt"])
            # The board's record to the second; the storage's (whole
            # minutes, the register's wall-clock time) to the minute.
            self.assertEqual(shown.timestamp(), opened - back * 3600, box)
            storage_opened = datetime.fromisoformat(module["shiftOpened"][:16])
            self.assertTrue(storage_opened <= shown.replace(tzinfo=None) < storage_opened + timedelta(minutes=1),
                            (box["cycleOpened"], module["shiftOpened"]))
            self.assertGreater(now - shown, timedelta(hours=24), box)
            # The XML form says the same (nothing made in between).
            status, _, _, data = s.call("GET", "/cashboxstatus.xml?%s" % s.client(0), fmt="xml")
            self.assertEqual(status, 200, data)
            root = ET.fromstring(data)
            fields = ("result", "mode", "subMode", "shortFlags", "flags", "cycleNumber", "cycleOpened", "ipAddresses")
            xml = {k: root.findtext(k) or "" for k in fields}
            xml["open"] = root.findtext("fsStatus/cycleIsOpen")
            self.assertEqual(xml, {k: str(box.get(k, "")) for k in fields} | {"open": "1"}, data)
            # A sale: refused naming the rule, nothing made, nothing kept.
            status, answer = s.receipt(0, session, [("Late", price, 1)])
            self.assertEqual((status, find_key(answer, "result")), (200, 136), answer)
            self.assertIn("24", json.dumps(answer, ensure_ascii=False), answer)
            self.assertEqual(self.made_on(price), [[], []])
            self.assertEqual(s.cache_rows(session), [], answer)
            self.assertEqual(self.storage(0)["shiftNumber"], shift)
            # The Z report closes it; the same sessionId then makes its
            # receipt once, in a new shift the receipt opens.
            status, answer = s.close_shift(0)
            self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
            self.modes[0] = 3
            status, result, box = self.cashbox_status(0)
            self.assertEqual((status, result), (200, 0), box)
            self.assertEqual((box["fsStatus"].get("cycleIsOpen"), box["flags"] & SHIFT_OPEN, box.get("lastCheckNumber"),
                              "cycleClosed" in box), (None, 0, 0, True), box)
        finally:
            s.ctl("fault", 0, "shift-back", "off")
            module = self.storage(0)
            if module["shiftOpen"] and module["shiftNumber"] == shift:
                s.ctl("replug", 0, check=False)
                self.served(0)
                s.close_shift(0)
        for attempt in range(2):
            status, answer = s.receipt(0, session, [("Late", price, 1)])
            self.assertEqual((status, find_key(answer, "result")), (200, 0), (attempt, answer))
            self.modes[0] = 1
            self.assertEqual([len(m) for m in self.made_on(price)], [1, 0], attempt)
        self.assertEqual(self.storage(0)["shiftNumber"], shift + 1)
        self.assert_shift_is_boards(0)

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

    def fs_status_xml(self, board):
        """/fsstatus in XML: its root element."""
        status, _, _, data = self.s.call("GET", "/fsstatus.xml?%s" % self.s.client(board), fmt="xml")
        self.assertEqual(status, 200, data)
        return ET.fromstring(data)

    def assert_exchange_alike(self, fs, other, where):
        """The exchange fields and warnings of another status answer equal
        those of /fsstatus read just before (nothing made meanwhile, the
        operator away)."""
        self.assertEqual(({k: other["transport"].get(k) for k in EXCHANGE}, other.get("warnings", 0)),
                         ({k: fs["transport"].get(k) for k in EXCHANGE}, fs.get("warnings", 0)), where)

    def test_operator_away_for_days(self):
        """The operator away and the oldest unsent document days old (the
        storage says so): the unsent count, the oldest document's number and
        date, and the storage's warning for the operator's answer overdue
        (0x08, over 5 days) are what the storage says, in the very next
        /fsstatus (JSON and XML) and /cashboxstatus; the operator back, the
        documents delivered, the next ones say none waits and no warning."""
        s = self.s
        today = date.today()
        s.stop_ofd()
        away = True
        try:
            for n in range(2):
                status, answer = s.receipt(0, "away-days-%d" % n, [("Days", 56000 + n * 10, 1)])
                self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
            for days, overdue in ((None, 0), (2, 0), (5, 0), (6, 0x08), (40, 0x08), (None, 0)):
                with self.subTest(days=days):
                    s.ctl("fault", 0, "unsent-age", "off" if days is None else days)
                    module = self.storage(0)
                    fs = self.status_against_storage(0)
                    self.assertEqual(fs.get("warnings", 0) & 0x08, overdue, fs)
                    self.assertEqual(fs.get("warnings", 0), module["warnings"], fs)
                    transport = fs["transport"]
                    self.assertGreaterEqual(transport["offlineDocsCount"], 2, fs)
                    self.assertEqual(transport["firstDocNumber"], module["firstUnsent"], fs)
                    oldest = date.fromisoformat(transport["firstDocDt"][:10])
                    if days is None:
                        # The storage's own date of the documents just made
                        # (in the register's time, a day ahead of the
                        # machine's date late in its evening).
                        self.assertEqual(oldest, date.fromisoformat(fs["lastDocDt"][:10]), fs)
                    else:
                        self.assertEqual(today - oldest, timedelta(days=days), fs)
                    box = self.cashbox_status(0)
                    self.assertEqual(box[:2], (200, 0), box)
                    self.assert_exchange_alike(fs, box[2]["fsStatus"], "cashboxstatus")
                    root = self.fs_status_xml(0)
                    xml = {"transport": {k: root.findtext("transport/" + k) for k in EXCHANGE},
                           "warnings": int(root.findtext("warnings") or 0)}
                    self.assertEqual(xml["transport"]["firstDocDt"][:16], transport["firstDocDt"][:16], xml)
                    xml["transport"] = {k: int(v) for k, v in xml["transport"].items() if k != "firstDocDt"}
                    xml["transport"]["firstDocDt"] = transport["firstDocDt"]
                    self.assert_exchange_alike(fs, xml, "fsstatus.xml")
            s.ctl("fault", 0, "unsent-age", 40)
            s.start_ofd()
            away = False
            wait_for(lambda: self.storage(0)["unsent"] == 0, 120, "the documents delivered", step=0.5)
            fs = self.status_against_storage(0)
            self.assertEqual(({k: fs["transport"].get(k) for k in EXCHANGE}, fs.get("warnings", 0) & 0x08),
                             ({"offlineDocsCount": 0, "firstDocNumber": 0, "firstDocDt": ""}, 0), fs)
            self.assert_exchange_alike(fs, self.cashbox_status(0)[2]["fsStatus"], "cashboxstatus")
        finally:
            s.ctl("fault", 0, "unsent-age", "off")
            if away:
                s.start_ofd()


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
