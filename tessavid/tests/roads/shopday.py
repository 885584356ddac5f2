#!/usr/bin/env python3
"""Road: a shop's day on two registers, driven like the shop's tills drive
it, and checked against what the suite itself works out.

Both boards open their shift; a day of receipts (JSON and XML; cash, card,
mixed with change, refunds, item discounts, marked goods) is rung up on
both at once; one register makes a correction receipt; X reports halfway and
at the end, then Z reports. Checked: every answer; the shift totals (tag
1194) of the X and Z reports and the running totals in the board EEPROM
against the totals summed here from the receipts, and against the day's
receipts in the storage archive; the cash drawer; retried requests that make
no document; the documents store and the check cache; every document at the
OFD emulator and at the cloud emulator exactly once; the storage's unsent
count back at 0. Last, the second register's storage is closed: its closing
report, then refusals of every later document.

The number of receipts per register is SHOPDAY_RECEIPTS (default 125, of
which a fifth in XML: 250 on the two registers, the shop day in full);
SHOPDAY_LATENCY="1000 30 2" gives the simulated boards the latency of real
ones (by hand, for figures).

Usage: shopday.py <build dir>"""

import json
import os
import sqlite3
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shopday_mix as mix  # noqa: E402
import stack  # noqa: E402

BUILD = stack.main_args()

RECEIPTS = int(os.environ.get("SHOPDAY_RECEIPTS", "125"))


def xml_to_props(element):
    """The fiscprops element of an XML answer as the JSON answer's list."""
    out = []
    for prop in element.findall("prop"):
        item = {"tag": int(prop.get("tag"))}
        inner = prop.find("fiscprops")
        if inner is not None:
            item["fiscprops"] = xml_to_props(inner)
        else:
            item["value"] = prop.get("value")
        out.append(item)
    return out


ARCHIVE_VAT = {1102: 1139, 1103: 1140, 1106: 1141, 1107: 1142, 1104: 1143, 1105: 1183}


def archive_totals(documents, gross_before):
    """Shift totals summed from the receipts of a storage archive (documents
    of type 3), in the form of mix.Totals.expected_1194 without the
    corrections."""
    out = {1134: 0}
    for tag, gross in gross_before.items():
        if gross and tag in (1129, 1130, 1131, 1132):
            out[tag] = {3004: gross}
    for d in documents:
        if d["type"] != 3:
            continue
        sign = d.amount(1054)
        section = out.setdefault({1: 1129, 2: 1130, 3: 1131, 4: 1132}[sign], {})
        out[1134] += 1
        section[1135] = section.get(1135, 0) + 1
        for tag, total_tag in ((1031, 1136), (1081, 1138), (1020, 1201)):
            section[total_tag] = section.get(total_tag, 0) + (d.amount(tag) or 0)
        section[3004] = section.get(3004, 0) + (d.amount(1031) or 0) + (d.amount(1081) or 0)
        for tag, total_tag in ARCHIVE_VAT.items():
            if d.value(tag) is not None:
                section[total_tag] = section.get(total_tag, 0) + d.amount(tag)
    return {tag: {t: v for t, v in section.items() if v} if isinstance(section, dict) else section
            for tag, section in out.items()}
DOCS = "docs_1001.db"

# The board EEPROM: running totals of receipt kinds 1, 2, 4, 5 (91-byte
# records from 0000h) and of corrections 7, 9 (69-byte records from 06B5h);
# amounts 5 bytes big-endian in kopecks, counters 2 bytes big-endian; the
# cash drawer at 0172h.
EEPROM_RECEIPTS, EEPROM_CORRECTIONS, EEPROM_DRAWER = 0x0000, 0x06B5, 0x0172
RECEIPT_AMOUNTS = {0: 1201, 2: 1136, 3: 1138, 7: 3004, 11: 1139, 12: 1140, 13: 1141, 14: 1142, 15: 1143, 16: 1183}
CORRECTION_AMOUNTS = {2: 1136, 3: 1138, 7: 3004, 11: 1151, 12: 1152, 13: 1153, 14: 1154, 15: 1155, 16: 1184}


def amount(raw):
    return 0 if raw == b"\xff" * len(raw) else int.from_bytes(raw, "big")


def counter(raw):
    return 0 if raw == b"\xff\xff" else int.from_bytes(raw, "big")


def eeprom_totals(s, board):
    """The board's running totals in the form of Totals.expected_1194."""
    data = s.eeprom(board, EEPROM_RECEIPTS, 4 * 91)
    out = {1134: 0}
    for slot, tag in enumerate((1129, 1130, 1131, 1132)):
        record = data[slot * 91:(slot + 1) * 91]
        section = {t: amount(record[i * 5:i * 5 + 5]) for i, t in RECEIPT_AMOUNTS.items()}
        section[1135] = counter(record[89:91])
        out[1134] += section[1135]
        section = {t: v for t, v in section.items() if v}
        if section:
            out[tag] = section
    data = s.eeprom(board, EEPROM_CORRECTIONS, 2 * 69)
    corrections = {1144: 0}
    order = [0, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14, 15, 16]
    for slot, tag in enumerate((1145, 1146)):
        record = data[slot * 69:(slot + 1) * 69]
        section = {CORRECTION_AMOUNTS[i]: amount(record[n * 5:n * 5 + 5])
                   for n, i in enumerate(order) if i in CORRECTION_AMOUNTS}
        section[1148], section[1149] = counter(record[65:67]), counter(record[67:69])
        corrections[1144] += section[1148] + section[1149]
        section = {t: v for t, v in section.items() if v}
        if section:
            corrections[tag] = section
    out[1133] = corrections
    return out


class ShopDay(unittest.TestCase):
    BOARDS = 2

    @classmethod
    def setUpClass(cls):
        latency = os.environ.get("SHOPDAY_LATENCY")
        cls.s = stack.fiscalised_stack(BUILD, boards=cls.BOARDS, name="shopday", cloud=True,
                                       latency=latency.split() if latency else None)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def answer(self, board, method, route, body=None, fmt="json"):
        """A request to one register; the answer's document data as a dict
        with "result", "docType", "docNumber" and the "fiscprops" tree."""
        route, _, query = route.partition("?")
        path = "/%s.%s?%s%s" % (route, fmt, query + "&" if query else "", self.s.client(board))
        status, reason, _, data = self.s.call(method, path, body, fmt=fmt)
        self.assertEqual(status, 200, (route, reason, data[:500]))
        if fmt == "json":
            doc = json.loads(data)["document"]
            # The storage closing report stands in the document itself, the
            # other documents under "data".
            out = dict(doc.get("data", doc))
            out["result"] = doc.get("result", 0)
            out["tree"] = mix.tree(out.get("fiscprops", []))
            return out
        root = ET.fromstring(data)
        result = root.findtext("result")
        data_el = root.find("data")
        out = {"result": int(result) if result else 0}
        if data_el is not None:
            out["docType"] = int(data_el.findtext("docType") or 0)
            out["docNumber"] = int(data_el.findtext("docNumber") or 0)
            props = data_el.find("fiscprops")
            out["tree"] = mix.tree(xml_to_props(props)) if props is not None else {}
        return out

    def fs_status(self, board):
        return self.s.fs_status(board)["fsStatus"]

    def documents(self, fs, first):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.s.work, "tessavid", "docdb", DOCS), uri=True,
                             timeout=30)
        try:
            return db.execute("select docNumber, docType from fiscalDocuments where fsnumber = ? and docNumber >= ? "
                              "order by docNumber", (fs, first)).fetchall()
        finally:
            db.close()

    def totals_in(self, doc):
        self.assertEqual(doc["result"], 0, doc)
        self.assertIn(1194, doc["tree"], doc)
        return mix.amounts(doc["tree"][1194])

    def ring_up(self, board, day, totals, halfway):
        """One till: the receipts of a register one after the other, an X
        report halfway."""
        client = {"clientId": stack.CLIENT_ID, "frmodel": str(stack.MODEL), "frserial": str(stack.SERIALS[board])}
        for n, receipt in enumerate(day):
            doc = self.answer(board, "POST", "fiscalcheck", receipt.body(client), receipt.fmt)
            self.assertEqual(doc["result"], 0, (receipt.session, doc))
            self.assertEqual(doc["docType"], 3, receipt.session)
            tree = doc["tree"]
            self.assertTrue(tree.get(1077), (receipt.session, "no fiscal sign"))
            self.assertEqual(int(tree[1054]), receipt.kind, receipt.session)
            self.assertEqual(int(tree[1020]), receipt.total, receipt.session)
            cash, card, change = receipt.settled()
            self.assertEqual(int(tree.get(1031, 0)), cash, receipt.session)
            self.assertEqual(int(tree.get(1081, 0)), card, receipt.session)
            self.assertEqual(int(tree.get(3002, 0)), change, receipt.session)
            marked = [i for i in receipt.items if i.mark]
            codes = [t for t in (doc.get("fiscprops") or []) if t.get("tag") == 1059]
            if marked and receipt.fmt == "json":
                self.assertTrue(any(int(c["tag"]) == 1162 and c.get("value") not in ("0000", None)
                                    for item in codes for c in item["fiscprops"]), receipt.session)
            totals.add(receipt)
            receipt.doc_number = doc["docNumber"]
            if n + 1 == halfway:
                self.assertEqual(self.totals_in(self.answer(board, "GET", "xreport")),
                                 totals.expected_1194(self.gross[board]), "X report halfway")

    def test_shop_day(self):
        boards = range(self.BOARDS)
        self.gross = {}
        first_doc = {}
        drawer = {}
        for b in boards:
            status = self.fs_status(b)
            if status.get("cycleIsOpen"):
                self.assertEqual(self.answer(b, "GET", "cycleclose")["result"], 0)
            opening = self.answer(b, "GET", "cycleopen")
            self.assertEqual((opening["result"], opening["docType"]), (0, 2), opening)
            first_doc[b] = opening["docNumber"]
            drawer[b] = amount(self.s.eeprom(b, EEPROM_DRAWER, 5))
            # Gross totals carry over from earlier shifts; all else starts at 0.
            x = self.totals_in(self.answer(b, "GET", "xreport"))
            self.gross[b] = {tag: section.get(3004, 0) for tag, section in x.items() if isinstance(section, dict)}
            for section in x.values():
                if isinstance(section, dict):
                    self.assertEqual(set(section) - {3004, 1144}, set(), x)

        days = {b: mix.make_day("day%d" % b, RECEIPTS - RECEIPTS // 5, RECEIPTS // 5, seed=29 + b) for b in boards}
        totals = {b: mix.Totals() for b in boards}
        failures = []

        def till(b):
            try:
                self.ring_up(b, days[b], totals[b], len(days[b]) // 2)
            except BaseException as e:  # reported on the main thread
                failures.append((b, e))

        started = time.monotonic()
        threads = [threading.Thread(target=till, args=(b,)) for b in boards]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if failures:
            raise failures[0][1]
        print("%d receipts on %d registers in %.1f s" % (sum(map(len, days.values())), self.BOARDS,
                                                          time.monotonic() - started), file=sys.stderr)

        # Retried requests (a till that lost the answer): the same answer,
        # no new document. The check cache keeps the day's requests (they
        # are younger than its keeping time), the first ones too.
        for b in boards:
            client = {"clientId": stack.CLIENT_ID, "frmodel": str(stack.MODEL), "frserial": str(stack.SERIALS[b])}
            last = self.fs_status(b)["lastDocNumber"]
            for receipt in days[b][-1:-40:-9] + days[b][:3]:
                again = self.answer(b, "POST", "fiscalcheck", receipt.body(client), receipt.fmt)
                self.assertEqual(again["docNumber"], receipt.doc_number, receipt.session)
            self.assertEqual(self.fs_status(b)["lastDocNumber"], last)

        # A correction on the first register: unrecorded cash takings of
        # 500.00 without VAT, on the shop's own initiative.
        correction = {"protocol": 1, "document": {
            "clientId": stack.CLIENT_ID, "frmodel": str(stack.MODEL), "frserial": str(stack.SERIALS[0]), "sessionId": "day0-correction",
            "data": {"type": 7, "sum": 50000, "tax": 6, "fiscprops": [
                {"tag": 1173, "value": 0},
                {"tag": 1174, "fiscprops": [{"tag": 1177, "value": "Неучтённая выручка"},
                                            {"tag": 1178, "value": "Sat, 12 Dec 2026 10:00:00 +0300"},
                                            {"tag": 1179, "value": "б/н"}]}]}}}
        doc = self.answer(0, "POST", "fiscalcheck", json.dumps(correction, ensure_ascii=False).encode())
        self.assertEqual((doc["result"], doc["docType"]), (0, 31), doc)
        totals[0].add_correction(7, 50000, 6)

        for b in boards:
            expected = totals[b].expected_1194(self.gross[b])
            with self.subTest(board=b, report="X"):
                self.assertEqual(self.totals_in(self.answer(b, "GET", "xreport", fmt="xml")), expected)
            # The running totals in the board's EEPROM, and the cash drawer.
            with self.subTest(board=b, totals="EEPROM"):
                self.assertEqual(eeprom_totals(self.s, b), expected)
                cash_in = sum(r.settled()[0] * (1 if r.kind == 1 else -1) for r in days[b])
                cash_in += 50000 if b == 0 else 0
                self.assertEqual(amount(self.s.eeprom(b, EEPROM_DRAWER, 5)), drawer[b] + cash_in)
            closing = self.answer(b, "GET", "cycleclose")
            self.assertEqual((closing["result"], closing["docType"]), (0, 5), closing)
            with self.subTest(board=b, report="Z"):
                self.assertEqual(self.totals_in(closing), expected)
            # The storage archive: the day's receipts summed by settlement
            # sign give the same totals (the storage keeps no 1194 of its
            # own: the register reports it).
            with self.subTest(board=b, report="Z against the storage archive"):
                day = [d for d in self.s.archive(b, first_doc[b]) if d["number"] <= closing["docNumber"]]
                self.assertEqual([d["number"] for d in day], list(range(first_doc[b], closing["docNumber"] + 1)))
                self.assertEqual(archive_totals(day, self.gross[b]), {t: v for t, v in expected.items() if t != 1133})

            # Documents store and check cache: each document once, each
            # receipt's request once.
            fs = self.fs_status(b)["fsNumber"]
            day_docs = [(first_doc[b], 2)] + [(r.doc_number, 3) for r in days[b]]
            if b == 0:
                day_docs.append((doc["docNumber"], 31))
            day_docs.append((closing["docNumber"], 5))
            self.assertEqual(self.documents(fs, first_doc[b]), sorted(day_docs), "documents store of board %d" % b)
            # The cache holds every request of the day with its document.
            rows = self.s.cache_rows()
            cached = {row["sessionId"]: row for row in rows if row["sessionId"].startswith("day%d-" % b)}
            for r in days[b]:
                self.assertIn(r.session, cached)
                if r.session in cached:
                    number, sign = stack.answer_document(cached[r.session]["outgoing"])
                    self.assertEqual(number, r.doc_number, r.session)
                    self.assertTrue(sign, r.session)

        # The OFD got every document of both storages exactly once.
        stack.wait_for(lambda: not any(self.s.module(b)["unsent"] for b in boards), 120, "every document sent")
        received = [(r["fs"], r["doc"]) for r in self.s.ofd_received()]
        for b in boards:
            module = self.s.module(b)
            fs, last = module["fsNumber"], module["lastDocumentNumber"]
            got = sorted(d for (f, d) in received if f == fs)
            self.assertEqual(got, list(range(1, last + 1)), "documents of %s at the OFD" % fs)
        # The cloud got every document of the documents store exactly once,
        # and the store knows it.
        docs = os.path.join(self.s.work, "tessavid", "docdb", DOCS)

        def unaccepted():
            db = sqlite3.connect("file:%s?mode=ro" % docs, uri=True, timeout=30)
            try:
                return db.execute("select count(*) from fiscalDocuments where status < 1").fetchone()[0]
            finally:
                db.close()
        stack.wait_for(lambda: unaccepted() == 0, 120, "every document accepted by the cloud", step=0.5)
        db = sqlite3.connect("file:%s?mode=ro" % docs, uri=True, timeout=30)
        try:
            stored = sorted(db.execute("select fsnumber, docNumber from fiscalDocuments").fetchall())
        finally:
            db.close()
        self.assertEqual(sorted(self.s.cloud.documents()), stored)
        # The registers see it too, once they read the storage's exchange
        # state again in their quiet time.
        stack.wait_for(lambda: not any(self.fs_status(b)["transport"].get("offlineDocsCount") for b in boards), 60,
                       "the registers to report no unsent document")

        # The shop gives up the last register: its storage is closed for
        # good (irreversible, so the day's last step), with its shift closed
        # and every document at the operator. The closing report is the
        # storage's last document; from then on the storage takes none.
        # The operator is away when the storage closes and the server
        # restarts before it is back: the report waits in the storage
        # (phase 07h) and goes out after the restart (phase 0Fh).
        last = boards[-1]
        self.s.stop_ofd()
        closing = self.answer(last, "GET", "closefs")
        self.assertEqual((closing["result"], closing.get("docType")), (0, 6), closing)
        self.assertEqual(self.s.last_number(last), closing["docNumber"])
        self.assertEqual(self.fs_status(last)["phase"], 0x07)
        client = {"clientId": stack.CLIENT_ID, "frmodel": str(stack.MODEL), "frserial": str(stack.SERIALS[last])}
        late = mix.make_day("closed%d" % last, 1, 0, seed=31)[0]
        for method, route, body in (("GET", "cycleopen", None), ("POST", "fiscalcheck", late.body(client)),
                                    ("GET", "closefs", None)):
            with self.subTest(closed=route):
                refused = self.answer(last, method, route, body)
                self.assertNotEqual(refused["result"], 0, refused)
        self.assertEqual(self.s.last_number(last), closing["docNumber"])
        self.s.restart_server()
        self.s.start_ofd()
        stack.wait_for(lambda: not self.s.module(last)["unsent"], 120, "the closing report sent")
        stack.wait_for(lambda: self.fs_status(last)["phase"] == 0x0F, 60, "the register to report phase 0Fh")
        self.assertIn((self.s.module(last)["fsNumber"], closing["docNumber"]),
                      [(r["fs"], r["doc"]) for r in self.s.ofd_received()])


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
