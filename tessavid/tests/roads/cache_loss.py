#!/usr/bin/env python3
"""A lost check cache, on the whole system.

Requests of every form (JSON, protocol 2, XML) and kind (sale, return,
correction) are answered; then, with the server stopped (or killed), the
check cache is removed, cut short, garbled in its header, or put back from a
copy taken before the requests. The server starts again and every request is sent
again under its id: no second document, each retry is answered with the
first answer's document (number and fiscal sign), another body under a
request's id is still refused (409), and a damaged file lies beside the new
one for a look by hand.

The record of which request made which document wins over what the cache
lacks or holds wrong: a request cut off after its document was made and then
answered from the storage archive (with the cache kept, or lost meanwhile),
an older cache copy that holds a refusal of a request made later, and both
databases put back from an older backup are each answered with the one
document the storage made for them, and none is made again after a further
loss of the cache.

The documents store garbled while the cache is intact changes no answer.
Also: every spelling of the terminal's id (blanks or control characters
around it, in the query or in the document) is one terminal, a control
character inside it is refused; and the drawer's cash that the register
status shows after a restart with the shift closed is the board's.

Usage: cache_loss.py <build dir> [unittest arguments]"""

import glob
import json
import os
import re
import shutil
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import answer_document, wait_for  # noqa: E402

ITEMS = [("Loss", 12300, 1)]


def protocol2(session, price):
    item = {"p1214": 4, "p1212": 1, "p1030": "Loss p2", "p1079": price, "p1023": "1", "p1199": 1}
    return {"protocol": 2, "document": {"sessionId": session, "data": {
        "type": 1, "bso": {"p1059": [item], "p1031": price}}}}


def xml(session, price):
    item = "".join('<prop tag="%d" value="%s"/>' % (t, v) for t, v in (
        (1214, 4), (1212, 1), (1030, "Loss xml"), (1079, price), (1023, "1"), (1199, 1)))
    return ('<?xml version="1.0" encoding="UTF-8"?><document><sessionid>%s</sessionid><data><type>1</type>'
            '<fiscprops><prop tag="1059"><fiscprops>%s</fiscprops></prop><prop tag="1031" value="%d"/>'
            '</fiscprops></data></document>' % (session, item, price))


def xml_document(text):
    """(document number, fiscal sign) of an XML answer; None where absent."""
    number = re.search(r"<docNumber>(\d+)</docNumber>", text)
    sign = re.search(r'<prop tag="1077"[^>]*value="(\d+)"', text)
    return (int(number.group(1)) if number else None, int(sign.group(1)) if sign else None)


class CacheLoss(stack.StackCase):
    NAME = "cache-loss"

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)

    def send(self, form, session, price):
        """One request of a form; (status, (number, sign), the answer as sent)."""
        s = self.s
        if form == "xml":
            status, text = s.post_xml("fiscalcheck", 0, xml(session, price))
            return status, xml_document(text) if status == 200 else None, text
        if form == "protocol2":
            body = protocol2(session, price)
        elif form == "correction":
            body = stack.correction_body(session, price)
        else:
            body = s.receipt_body(session, ITEMS, kind=2 if form == "return" else 1)
        status, answer = s.post_json("fiscalcheck", 0, body)
        ok = status == 200 and answer.get("document", {}).get("result") == 0
        return status, answer_document(answer) if ok else None, answer

    def damage(self, how, copy):
        s = self.s
        if how.startswith("killed"):
            s.kill_server()
        else:
            s.stop_server()
        files = [s.cache_file + suffix for suffix in ("", "-wal", "-shm")]
        if how in ("removed", "killed, removed"):
            for path in files:
                if os.path.exists(path):
                    os.remove(path)
        elif how == "truncated":
            size = os.path.getsize(s.cache_file)
            with open(s.cache_file, "r+b") as f:
                f.truncate(size // 3)
        elif how == "garbled":
            with open(s.cache_file, "r+b") as f:
                f.write(b"not a database at all, only noise" * 3)
        elif how == "older copy":
            for path in files:
                if os.path.exists(path):
                    os.remove(path)
            for path, saved in copy.items():
                shutil.copyfile(saved, path)
        s.start_server()

    def test_cache_lost_between_answer_and_retry(self):
        s = self.s
        forms = ("json", "protocol2", "xml", "return", "correction")
        for how in ("removed", "truncated", "garbled", "older copy", "killed, removed"):
            with self.subTest(how=how):
                tag = re.sub(r"\W+", "-", how)
                copy = {}
                if how == "older copy":
                    s.stop_server()
                    for suffix in ("", "-wal", "-shm"):
                        if os.path.exists(s.cache_file + suffix):
                            copy[s.cache_file + suffix] = shutil.copy(s.cache_file + suffix,
                                                                      os.path.join(s.root, "cache-copy" + suffix))
                    s.start_server()
                before = s.last_number(0)
                first = {}
                for n, form in enumerate(forms):
                    session = "loss-%s-%s" % (tag, form)
                    status, made, answer = self.send(form, session, 10000 + 100 * n)
                    self.assertEqual(status, 200, answer)
                    self.assertIsNotNone(made, answer)
                    first[form] = made
                self.assertEqual(s.last_number(0), before + len(forms))
                stored = len(s.stored_documents(0))
                aside_before = set(os.listdir(os.path.dirname(s.cache_file)))

                self.damage(how, copy)

                for n, form in enumerate(forms):
                    status, made, answer = self.send(form, "loss-%s-%s" % (tag, form), 10000 + 100 * n)
                    self.assertEqual((status, made), (200, first[form]), (form, answer))
                # The same id with another body is still another request.
                status, answer = s.receipt(0, "loss-%s-json" % tag, [("Other", 999, 1)])
                self.assertEqual(status, 409, answer)
                self.assertEqual(s.last_number(0), before + len(forms))
                self.assertEqual(len(s.stored_documents(0)), stored)
                aside = [f for f in set(os.listdir(os.path.dirname(s.cache_file))) - aside_before
                         if re.match(r"^http\.cache\.bad-\d+$", f)]
                self.assertEqual(len(aside), 1 if how in ("truncated", "garbled") else 0, aside)
        self.assertRegex(s.server_log(), r"The check cache lacked \d+ requests")
        self.assertNotRegex(s.server_log(), r"check document \d+ of register")

    def files(self, path):
        return [path + suffix for suffix in ("", "-wal", "-shm")]

    def backup(self, name, *paths):
        """Copies of the databases (the server stopped) under the root."""
        s = self.s
        s.stop_server()
        copy = {}
        for path in paths:
            for f in self.files(path):
                if os.path.exists(f):
                    copy[f] = shutil.copy(f, os.path.join(s.root, "%s-%s" % (name, os.path.basename(f))))
        s.start_server()
        return copy

    def restore(self, copy, *paths):
        """The databases put back from the copies (the server killed)."""
        s = self.s
        s.kill_server()
        for path in paths:
            for f in self.files(path):
                if os.path.exists(f):
                    os.remove(f)
        for path, saved in copy.items():
            shutil.copyfile(saved, path)
        s.start_server()

    def cut_after_made(self, session, price, point="made-15", between=None):
        """A sale whose document the storage made, the server killed before
        the request learnt it (or, at "completed-15", before its answer);
        `between` is done before the server starts again."""
        s = self.s
        s.restart_server({"NALVEX_CRASH_POINT": point})
        outcome = []

        def send():
            try:
                outcome.append(s.receipt(0, session, [("Cut", price, 1)]))
            except OSError as e:  # the connection dies with the server
                outcome.append(e)
        sender = threading.Thread(target=send)
        sender.start()
        self.assertEqual(s.wait_server_exit(120), -9, "the server ended otherwise than after the document")
        sender.join(60)
        if between:
            between()
        s.start_server()

    def assert_one_document_each(self, before, answers):
        """Every request's answer is its one document of the archive (number
        and sign), recorded once with the storage module; nothing else made."""
        s = self.s
        made = {d["number"]: d["sign"] for d in s.archive(0, before + 1) if d["type"] == 3}
        self.assertEqual(sorted(made), sorted(n for n, _ in answers.values()), answers)
        module = s.module(0)["fsNumber"]
        for session, (number, sign) in answers.items():
            self.assertEqual(made[number], sign, session)
            records = [(r["docNumber"], r["fiscalCode"], r["fsnumber"]) for r in s.request_records(session)]
            self.assertEqual(records, [(number, sign, module)], session)

    def test_record_wins(self):
        """A request cut off after its document was made, answered from the
        archive once another sale settled it (the cache kept, or lost before
        the retry), an older cache copy holding a refusal of a refund made
        later, and both databases put back from an older backup: each
        request is answered with its one document, also after a further
        loss of the cache, and a run-again request (cache2ass) runs none."""
        s = self.s
        wipe = lambda: self.restore({}, s.cache_file)  # noqa: E731
        for case in ("cut off, cache kept", "cut off, cache lost", "older copy with a refusal",
                     "both databases restored"):
            with self.subTest(case=case):
                tag = re.sub(r"\W+", "-", case)
                before = s.last_number(0)
                answers = {}
                sessions = []
                if case.startswith("cut off"):
                    session = "wins-%s" % tag
                    sessions.append(session)
                    self.cut_after_made(session, 5100)
                    self.assertEqual(len(self.documents(0, before, (3,))), 1)
                    if case.endswith("lost"):
                        # Lost before another sale settled the cut-off
                        # document: the retry finds no row, only the
                        # register's memory of the request.
                        wipe()
                    status, answer = s.receipt(0, session + "-other", [("Other", 5200, 1)])
                    self.assertEqual(status, 200, answer)
                    answers[session + "-other"] = answer_document(answer)
                    body = [("Cut", 5100, 1)]
                    # The other sale found the cut-off document made: it is
                    # recorded for its request, with or without its row.
                    cut = self.documents(0, before, (3,))[0]
                    self.assertEqual([(r["docNumber"], r["fiscalCode"], r["fsnumber"])
                                      for r in s.request_records(session)],
                                     [(cut["number"], cut["sign"], s.module(0)["fsNumber"])], case)
                elif case.startswith("older copy"):
                    session = "wins-%s" % tag
                    sessions.append(session)
                    body = [("Refund", 90000000, 1)]
                    status, answer = s.receipt(0, session, body, kind=2, cash=90000000)
                    self.assertEqual((status, answer["document"]["result"]), (200, 115), answer)
                    # The drawer's refusal may pass: nothing of it is kept.
                    self.assertEqual(s.cache_rows(session), [])
                    refusal = answer["document"]
                    status, answer = s.receipt(0, session + "-cash", [("Cash", 90000000, 1)], cash=90000000)
                    self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
                    answers[session + "-cash"] = answer_document(answer)
                    status, answer = s.receipt(0, session, body, kind=2, cash=90000000, query="cache2ass=1")
                    self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
                    answers[session] = answer_document(answer)
                    # A copy holding the refusal as the request's answer, as
                    # a version that kept the drawer's refusals wrote it.
                    copy = self.backup(tag, s.cache_file)
                    kept = json.dumps(refusal, ensure_ascii=False, separators=(",", ":")).replace("'", "''")
                    s.sql(copy[s.cache_file], "update checksCache set outgoing = '%s', docNumber = null, "
                                              "fiscalSign = null, fsNumber = null where sessionId = '%s';"
                          % (kept, session))
                    self.restore(copy, s.cache_file)
                    # The start's take-up, which runs beside the requests,
                    # finds the row it holds as refused made.
                    held = r"held a refusal for the request .* %s " % session
                    wait_for(lambda: re.search(held, s.server_log()), 60, "the take-up to find the refusal made")
                else:
                    copy = self.backup(tag, s.cache_file, s.documents_file)
                    for n in range(3):
                        sessions.append("wins-%s-%d" % (tag, n))
                        status, answer = s.receipt(0, sessions[-1], [("Backup", 5300 + n, 1)])
                        self.assertEqual(status, 200, answer)
                        answers[sessions[-1]] = answer_document(answer)
                    self.restore(copy, s.cache_file, s.documents_file)
                for round_ in ("retry", "after a further loss"):
                    if round_ != "retry":
                        wipe()
                    for session in sessions:
                        if case.startswith("older copy"):
                            kinds = ({"kind": 2, "cash": 90000000}, {"kind": 2, "cash": 90000000,
                                                                     "query": "cache2ass=1"})
                            items = body
                        elif case.startswith("cut off"):
                            kinds, items = ({},), body
                        else:
                            n = int(session.rsplit("-", 1)[1])
                            kinds, items = ({},), [("Backup", 5300 + n, 1)]
                        for kw in kinds:
                            status, answer = s.receipt(0, session, items, **kw)
                            self.assertEqual((status, answer.get("document", {}).get("result")), (200, 0),
                                             (round_, session, kw, answer))
                            got = answer_document(answer)
                            self.assertEqual(answers.setdefault(session, got), got, (round_, session, kw))
                self.assert_one_document_each(before, answers)

    def test_archive_answer_names_the_module(self):
        """A request whose row names its document (made, no answer yet) is
        answered from the archive only when the storage module and fiscal
        sign there are the row's: a row naming another module (one replaced
        since), another sign, or neither (a row of an older file) answers 500
        "unknown" naming both, makes nothing, and the same request is
        answered with its document once the row names it again. Another
        sale comes first each time, so that the register's note is not the
        request's own."""
        s = self.s
        session = "module-row"
        before = s.last_number(0)
        self.cut_after_made(session, 5400, "completed-15")
        made = self.documents(0, before, (3,))
        self.assertEqual(len(made), 1, made)
        number, sign = made[0]["number"], made[0]["sign"]
        module = s.module(0)["fsNumber"]
        row = s.cache_rows(session)[0]
        self.assertEqual((row["requestState"], row["docNumber"], row["fiscalSign"], row["fsNumber"]),
                         (4, number, sign, module))
        for n, change in enumerate(("fsNumber = '9999078900999999'", "fiscalSign = %d" % (sign + 1),
                                    "fsNumber = null, fiscalSign = null")):
            with self.subTest(change=change):
                s.stop_server()
                s.sql(s.cache_file, "update checksCache set %s where sessionId = '%s';" % (change, session))
                s.start_server()
                status, answer = s.receipt(0, "%s-other-%d" % (session, n), [("Other", 5500, 1)])
                self.assertEqual(status, 200, answer)
                last = s.last_number(0)
                status, answer = s.receipt(0, session, [("Cut", 5400, 1)])
                self.assertEqual(status, 500, answer)
                text = json.dumps(answer, ensure_ascii=False)
                self.assertIn("check document %d of storage" % number, text)
                self.assertIn("is %s now" % module, text)
                self.assertEqual(s.last_number(0), last)
                s.stop_server()
                s.sql(s.cache_file, "update checksCache set fsNumber = '%s', fiscalSign = %d where sessionId = '%s';"
                      % (module, sign, session))
                s.start_server()
        last = s.last_number(0)
        status, answer = s.receipt(0, session, [("Cut", 5400, 1)])
        self.assertEqual((status, answer_document(answer)), (200, (number, sign)), answer)
        self.assertEqual(s.last_number(0), last)
        self.assertEqual(len(self.documents(0, before, (3,))), 4)

    def test_documents_store_damaged(self):
        """The documents store garbled while the check cache is intact: the
        retry is answered from the cache, the store set aside; a later sale
        is recorded in the new store, so that losing the cache then still
        answers its retry with its document."""
        s = self.s
        status, answer = s.receipt(0, "store-1", [("Store", 1000, 1)])
        self.assertEqual(status, 200, answer)
        first = answer_document(answer)
        s.stop_server()
        with open(s.documents_file, "r+b") as f:
            f.write(b"not a database at all, only noise" * 3)
        s.start_server()
        status, again = s.receipt(0, "store-1", [("Store", 1000, 1)])
        self.assertEqual((status, answer_document(again)), (200, first), again)
        status, answer = s.receipt(0, "store-2", [("Store", 1100, 1)])
        self.assertEqual(status, 200, answer)
        second = answer_document(answer)
        last = s.last_number(0)
        self.damage("killed, removed", {})
        status, again = s.receipt(0, "store-2", [("Store", 1100, 1)])
        self.assertEqual((status, answer_document(again)), (200, second), again)
        self.assertEqual(s.last_number(0), last)
        self.assertTrue(any(re.match(r"^docs_\d+\.db\.bad-\d+$", f)
                            for f in os.listdir(os.path.dirname(s.documents_file))))

    def test_terminal_spellings(self):
        """One sale sent under every spelling of one terminal: one receipt,
        every spelling answered with it; an id with a control character
        inside names no terminal."""
        s = self.s
        before = s.last_number(0)

        def receipts():
            return [d["number"] for d in s.archive(0, before + 1) if d["type"] == 3]
        body = s.receipt_body("spelt-1", [("Spelt", 4200, 1)])
        plain = "frmodel=%d&frserial=%d" % (stack.MODEL, stack.SERIALS[0])
        answers = set()
        spellings = ["demo-terminal", "demo-terminal ", " demo-terminal", "demo-terminal\t", "\tdemo-terminal\r\n",
                     "\x01demo-terminal\x7f"]
        for spelt in spellings:
            path = "/fiscalcheck.json?clientid=%s&%s" % (urllib.parse.quote(spelt), plain)
            status, _, _, data = s.call("POST", path, body)
            self.assertEqual(status, 200, (spelt, data))
            answers.add(answer_document(json.loads(data)))
        self.assertEqual(len(answers), 1, answers)
        self.assertEqual(receipts(), [answers.pop()[0]])
        self.assertEqual([r["clientId"] for r in s.cache_rows("spelt-1")], ["demo-terminal"])
        # In the document instead of the query: the same identity.
        inside = s.receipt_body("spelt-doc", [("Spelt", 4300, 1)])
        inside["document"]["clientId"] = "\ndemo-terminal  "
        status, _, _, data = s.call("POST", "/fiscalcheck.json?" + plain, inside)
        self.assertEqual(status, 200, data)
        self.assertEqual(json.loads(data)["document"]["result"], 0, data)
        self.assertEqual([r["clientId"] for r in s.cache_rows("spelt-doc")], ["demo-terminal"])
        status, _, _, again = s.call("POST", "/fiscalcheck.json?clientid=demo-terminal%20&" + plain, inside)
        self.assertEqual((status, answer_document(json.loads(again))), (200, answer_document(json.loads(data))))
        made = receipts()
        self.assertEqual(len(made), 2, made)
        for spelt in ("demo\x01terminal", "demo-terminal\x1bx"):
            path = "/fiscalcheck.json?clientid=%s&%s" % (urllib.parse.quote(spelt), plain)
            status, reason, _, _ = s.call("POST", path, s.receipt_body("spelt-2", [("Spelt", 4200, 1)]))
            self.assertEqual((status, reason), (451, "Unsupported client id"))
        self.assertEqual(receipts(), made)
        self.assertEqual(s.cache_rows("spelt-2"), [])

    def test_drawer_after_restart(self):
        """Cash taken, the shift closed, the server restarted: the register
        status shows the board's drawer (and the archive's), not 0."""
        s = self.s
        status, answer = s.receipt(0, "drawer-1", [("Drawer", 50000, 1)], cash=50000)
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        status, answer = s.close_shift(0)
        self.assertEqual(status, 200, answer)
        s.restart_server()
        self.assertGreaterEqual(stack.eeprom_drawer(s, 0), 50000)
        self.assert_register_matches_archive(0)


class ModuleReplaced(stack.StackCase):
    """The storage module replaced (the board given a new one, registered
    anew) and the new one sold on past the old one's numbers: retries of
    the old module's requests, with the check cache kept and then lost, are
    never answered with the new module's document of the same number nor
    made again; they answer 500 "unknown" naming the old module's document.
    The new module's requests are answered with their documents, also after
    garbage collection of both databases and the cache lost once more."""
    NAME = "module-replaced"
    files, restore, cut_after_made = CacheLoss.files, CacheLoss.restore, CacheLoss.cut_after_made

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)

    def test_module_replaced(self):
        s = self.s
        old = s.module(0)["fsNumber"]
        first = {}
        for n in range(3):
            status, answer = s.receipt(0, "old-%d" % n, [("Old", 6000 + n, 1)])
            self.assertEqual(status, 200, answer)
            first["old-%d" % n] = answer_document(answer)
        # Made, the answer never stored: its row names the document only.
        self.cut_after_made("old-cut", 6100, "completed-15")
        status, answer = s.close_shift(0)
        self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
        last_old = s.last_number(0)
        new = "9999078900777777"
        s.ctl("newmodule", 0, new)
        stack.wait_for(lambda: stack.find_key(s.fs_status(0), "result") == 0, 60, "the board back", step=0.2)
        body = s.fiscalise_body(0, "replace-module")
        body["document"]["data"]["fiscprops"].append({"tag": 1101, "value": 1})
        status, answer = s.post_json("fiscalize", 0, body)
        self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
        self.assertEqual(s.module(0)["fsNumber"], new)
        # The register's note is of the new module; its journal keeps the
        # old module's requests, each naming that module, and the
        # fiscalisation itself, entered as begun on the new one (its
        # outcome not known until the next note).
        notes = glob.glob(os.path.join(s.work, "**", "note-*.json"), recursive=True)
        self.assertEqual(len(notes), 1, notes)
        with open(notes[0]) as f:
            note = json.load(f)
        self.assertEqual(note.get("fs"), new, note)
        with open(notes[0].replace("note-", "journal-")[:-len(".json")] + ".log", "rb") as f:
            # Each line: its number, its link, then a head, an entry of
            # the whole write, or a step with its entries.
            values = [json.loads(line.split(b" ", 2)[2]) for line in f.read().splitlines()]
            past = [entry for v in values for entry in ([v] if isinstance(v, list) else v.get("past", []))]
        self.assertEqual([(entry[3], entry[4]) for entry in past if entry[5] == new], [(0, False)], past)
        self.assertEqual({entry[5] for entry in past if entry[5] != new}, {old}, past)
        sales = {}
        n = 0
        while s.last_number(0) <= last_old + 1:
            status, answer = s.receipt(0, "new-%d" % n, [("New", 7000 + n, 1)])
            self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
            sales["new-%d" % n] = answer_document(answer)
            n += 1
        items = dict({"old-%d" % n: [("Old", 6000 + n, 1)] for n in range(3)}, **{"old-cut": [("Cut", 6100, 1)]})
        items.update({"new-%d" % n: [("New", 7000 + n, 1)] for n in range(len(sales))})
        for round_ in ("cache kept", "cache lost"):
            if round_ == "cache lost":
                self.restore({}, s.cache_file)
            last = s.last_number(0)
            for session, body in sorted(items.items()):
                status, answer = s.receipt(0, session, body)
                if session in sales:
                    self.assertEqual((status, answer_document(answer)), (200, sales[session]), (round_, session))
                elif round_ == "cache kept" and session in first:
                    self.assertEqual((status, answer_document(answer)), (200, first[session]), (round_, session))
                else:
                    self.assertEqual(status, 500, (round_, session, answer))
                    self.assertIn("of storage %s" % old, json.dumps(answer, ensure_ascii=False), (round_, session))
            self.assertEqual(s.last_number(0), last, round_)
            module = [d for d in s.archive(0) if d["type"] == 3]
            self.assertEqual(sorted(d["number"] for d in module), sorted(n for n, _ in sales.values()))

        # Garbage collection after the replacement, with no keeping time:
        # the store's documents, a day old, go once the cloud has accepted
        # them, and with them the records of shift openings and closings made
        # on a request's way, of their own module only (the new module's
        # sales share numbers with the old one's opening and closing). No
        # request's record goes, and with the cache lost again every retry is
        # answered from its record as before, none made again.
        def records():
            return {session: [(r["docNumber"], r["fsnumber"]) for r in s.request_records(session)]
                    for session in items}
        kept = records()
        self.assertEqual({session: kept[session] for session in sales},
                         {session: [(sales[session][0], new)] for session in sales})
        s.sql(s.documents_file, "update fiscalDocuments set creationDt = '2000-01-01T00:00:00';")
        stack.set_sections(os.path.join(s.work, ".config", "tessavid.conf"),
                           "[PINDALE]\ncacheKeepHours=0\n")
        s.start_cloud()
        status, answer = s.receipt(0, "after-gc", [("After", 7500, 1)])
        self.assertEqual(status, 200, answer)
        # Accepted, then collected (after the acceptance's commit).
        stack.wait_for(lambda: not self.unaccepted() and not [d for d in s.stored_documents()
                                                              if d["creationDt"] < "2001"],
                       120, "the cloud to accept every document and the day-old ones to go")
        self.assertEqual(records(), kept)
        self.restore({}, s.cache_file)
        last = s.last_number(0)
        for session, body in sorted(items.items()):
            status, answer = s.receipt(0, session, body)
            if session in sales:
                self.assertEqual((status, answer_document(answer)), (200, sales[session]), session)
            else:
                self.assertEqual(status, 500, (session, answer))
                self.assertIn("of storage %s" % old, json.dumps(answer, ensure_ascii=False), session)
        self.assertEqual(s.last_number(0), last)


class DayJournal(stack.StackCase):
    """The register's note remembers a day of requests, each with its
    storage module, document and meaning: the journal the databases are
    judged against. Last night's copy of both databases put back after 40
    sales (the notes kept), retried oldest first and newest first: each is
    answered with its one document, none made again; with a module replaced
    since the copy, the old module's requests answer 500 naming that
    module's document and the new one's are answered. A sale cut off after
    its document was made, then the module replaced and the register
    registered anew with other sales before the retry (the cache kept, then
    lost): 500 naming the old module, never a document of the new one. An id
    used again with another body once its row and record are gone: 409,
    never the other sale's document. The register's note removed, damaged
    or put back older after a cut-off, another sale made before the retry:
    the retry is never made again. Documents per request are counted from
    the archive (each sale has its own price)."""
    NAME = "day-journal"
    files, backup, restore, cut_after_made = CacheLoss.files, CacheLoss.backup, CacheLoss.restore, CacheLoss.cut_after_made

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)

    def sell(self, session, price):
        status, answer = self.s.receipt(0, session, [("Cut", price, 1)])
        self.assertEqual((status, answer.get("document", {}).get("result")), (200, 0), (session, answer))
        return answer_document(answer)

    def receipts_by_price(self, docs):
        found = {}
        for d in docs:
            if d["type"] == 3:
                found.setdefault(d.amount(1020), []).append((d["number"], d["sign"]))
        return found

    def replace_module(self, new):
        s = self.s
        status, answer = s.close_shift(0)
        self.assertIn(stack.find_key(answer, "result"), (0, 102), answer)
        s.ctl("newmodule", 0, new)
        stack.wait_for(lambda: stack.find_key(s.fs_status(0), "result") == 0, 60, "the board back", step=0.2)
        body = s.fiscalise_body(0, "replace-%s" % new)
        body["document"]["data"]["fiscprops"].append({"tag": 1101, "value": 1})
        status, answer = s.post_json("fiscalize", 0, body)
        self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
        self.assertEqual(s.module(0)["fsNumber"], new)

    def retry_all(self, sales, old, orders=("oldest first", "newest first"), copy=None):
        """Every sale sent again under its id, in each order (the copy put
        back before each): a sale of the module in the board now is answered
        with its document, one of `old` (session -> module) answers 500
        naming that module's document; nothing is made."""
        s = self.s
        for order in orders:
            if copy is not None:
                self.restore(copy, s.cache_file, s.documents_file)
            last = s.last_number(0)
            for session in sorted(sales, key=lambda k: sales[k][2], reverse=order == "newest first"):
                number_, sign, price = sales[session]
                status, answer = s.receipt(0, session, [("Cut", price, 1)])
                if session in old:
                    self.assertEqual(status, 500, (order, session, answer))
                    text = json.dumps(answer, ensure_ascii=False)
                    self.assertIn("check document %d of storage %s with fiscal sign %d" % (number_, old[session], sign),
                                  text, (order, session))
                else:
                    self.assertEqual((status, answer_document(answer)), (200, (number_, sign)), (order, session, answer))
            self.assertEqual(s.last_number(0), last, order)

    def test_backup_put_back(self):
        s = self.s
        for replaced in (False, True):
            with self.subTest(module_replaced=replaced):
                copy = self.backup("night-%d" % replaced, s.cache_file, s.documents_file)
                sales, old, archives = {}, {}, []
                first_module = s.module(0)["fsNumber"]
                before = s.last_number(0)
                base = 20000 + 1000 * replaced
                for n in range(40):
                    if replaced and n == 15:
                        archives.append(s.archive(0, before + 1))
                        old = {k: first_module for k in sales}
                        self.replace_module("99990789007%05d" % n)
                        before = 0
                    session = "day-%d-%d" % (replaced, n)
                    sales[session] = self.sell(session, base + n) + (base + n,)
                archives.append(s.archive(0, before + 1))
                self.retry_all(sales, old, copy=copy)
                # Each sale once, in the archive of its module.
                made = {}
                for docs in archives:
                    for price, found in self.receipts_by_price(docs).items():
                        made.setdefault(price, []).extend(found)
                now = self.receipts_by_price(s.archive(0, before + 1))
                for session, (number_, sign, price) in sales.items():
                    self.assertEqual(made.get(price), [(number_, sign)], session)
                    if session not in old:
                        self.assertEqual(now.get(price), [(number_, sign)], session)

    def test_module_replaced_during_unknown_outcome(self):
        s = self.s
        old = s.module(0)["fsNumber"]
        before = s.last_number(0)
        # Made by the old module, the server killed before the request learnt it.
        self.cut_after_made("unknown-made", 24100)
        made = self.receipts_by_price(s.archive(0, before + 1)).get(24100)
        self.assertEqual(len(made or []), 1, made)
        self.replace_module("9999078900888888")
        # The row as one that never learnt the document (the cache could
        # not write then) and no record of it: only the module it was begun
        # on and the register's note tell.
        s.stop_server()
        s.sql(s.cache_file, "update checksCache set requestState = 3, docNumber = null, fiscalSign = null "
                            "where sessionId = 'unknown-made';")
        s.sql(s.documents_file, "delete from documentRequests where sessionId = 'unknown-made';")
        s.start_server()
        self.assertEqual([(r["requestState"], r["fsNumber"]) for r in s.cache_rows("unknown-made")], [(3, old)])
        sales = {}
        n = 0
        while s.last_number(0) <= before + 2:
            session = "unknown-after-%d" % n
            sales[session] = self.sell(session, 24200 + n) + (24200 + n,)
            n += 1
        sales["unknown-made"] = made[0] + (24100,)
        for round_ in ("cache kept", "cache lost"):
            if round_ == "cache lost":
                self.restore({}, s.cache_file)
            self.retry_all(sales, {"unknown-made": old}, orders=(round_,))
        self.assertNotIn(24100, self.receipts_by_price(s.archive(0)))

    def test_notes_lost_damaged_or_older(self):
        """A sale cut off after its document was made (its row left at
        "begun"), then the register's note removed, damaged, or put back
        from an older copy (alone, or with its journal), another sale made,
        then the cut sale retried: the register no longer vouches for the
        requests its lost note knew, so the retry is answered with its
        document or 500 "unknown", never made again."""
        s = self.s
        notes = os.path.dirname(glob.glob(os.path.join(s.work, "**", "note-*.json"), recursive=True)[0])
        note, journal = (glob.glob(os.path.join(notes, name))[0] for name in ("note-*.json", "journal-*.log"))
        for n, fault in enumerate(("note removed", "note damaged", "older note", "older note and journal")):
            self.sell("notes-before-%d" % n, 26000 + 10 * n)
            older = {f: open(f, "rb").read() for f in (note, journal)}
            cut, price = "notes-cut-%d" % n, 26001 + 10 * n
            before = s.last_number(0)

            def damage(fault=fault, older=older):
                if fault == "note removed":
                    os.remove(note)
                elif fault == "note damaged":
                    with open(note, "r+b") as f:
                        f.write(b"noise")
                else:
                    for f in (note, journal) if fault.endswith("journal") else (note,):
                        with open(f, "wb") as out:
                            out.write(older[f])
            self.cut_after_made(cut, price, between=damage)
            made = self.receipts_by_price(s.archive(0, before + 1)).get(price)
            self.assertEqual(len(made or []), 1, (fault, made))
            self.sell("notes-after-%d" % n, 26002 + 10 * n)
            status, answer = s.receipt(0, cut, [("Cut", price, 1)])
            if status == 200:
                self.assertEqual(answer_document(answer), made[0], (fault, answer))
            else:
                self.assertEqual(status, 500, (fault, answer))
                self.assertIn("is unknown", json.dumps(answer, ensure_ascii=False), fault)
            self.assertEqual(self.receipts_by_price(s.archive(0, before + 1)).get(price), made, fault)

    def test_reused_id(self):
        s = self.s
        # Its row and record gone (the cache lost, the store put back from
        # before it), other sales since: the note alone remembers it.
        copy = self.backup("before-reuse", s.documents_file)
        made = self.sell("reused", 25000)
        for n in range(3):
            self.sell("reused-other-%d" % n, 25100 + n)
        self.restore(copy, s.cache_file, s.documents_file)
        last = s.last_number(0)
        status, answer = s.receipt(0, "reused", [("Another sale", 25200, 1)])
        self.assertEqual(status, 409, answer)
        self.assertEqual(s.last_number(0), last)
        self.assertEqual(self.sell("reused", 25000), made)
        self.assertEqual(s.last_number(0), last)


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
