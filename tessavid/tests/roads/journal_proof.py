#!/usr/bin/env python3
"""A register's journal that cannot prove itself whole, and a document claimed
for a request only by what it holds, on the whole system.

Sales are made, each in one of the forms (JSON, protocol 2, XML) on one of
the routes (serial, registration number, INN), the next sale in the next;
then, with the server killed, the register's journal is cut inside its
first line, emptied, cut in the middle, has two lines swapped, is put back
from an older copy or deleted (its note kept), stacked with the check cache
lost, with both databases lost, or with both databases put back as last
night's backup taken while one sale (R) was at the storage (its row sent,
no record, no stored document, the later sales not in it). The server starts again; the
log says which file and why the register no longer vouches, once, before
any retry; then every sale is retried under its id in its form on its route: each is
answered with
its own document (number and fiscal sign) or 500 "unknown", never made a
second time, never answered with another sale's document. A sale whose
every trace is gone (no row, no record, its journal entry in what the
damage took) may run again only when the start named the documents to
check, its own among them, before the first retry was sent; with only the
check cache lost the start names none.

registers/ from a copy taken before the storage module was replaced, put
back with the check cache or both databases lost: no sale of either module
made a second time, none answered with another's document.

A whole copy (both databases and registers/) put back after sale P was cut
off before the storage made it and sale Q made the next document: that
document is Q's by what it holds (its total; with the same total its items
or its payments), never claimed for P, and P's retry makes P's own
document, once.

The documented command retires a register that is gone (its note marked,
its journal kept) and the register's next document ends it.

Usage: journal_proof.py <build dir> [unittest arguments]"""

import glob
import json
import os
import shutil
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import route_matrix  # noqa: E402
import stack  # noqa: E402
from stack import answer_document  # noqa: E402
import cache_loss  # noqa: E402

FAULTS = ("cut inside its first line", "emptied", "cut in the middle", "two lines swapped", "an older copy",
          "deleted, the note kept")
LOSSES = ("check cache lost", "both databases lost", "last night's backup put back")
# What the register logs at its start, before its first task, when the
# records that survived may not account for the storage's recent documents:
# the documents a retry may make again, to be compared with the tills'
# records before the tills retry.
START_NAMED = "may be of requests no surviving record names"
# Every form a till sends a sale in, on every route that names the
# register: each sale is made and retried in one of them, the next sale in
# the next, so that the rounds go through all of them.
WAYS = [(form, route) for form in ("json", "protocol2", "xml")
        for route in ("serial", "registration number", "INN")]


def query(route):
    if route == "registration number":
        return "clientid=%s&frregnum=%s" % (stack.CLIENT_ID, stack.registration_number(stack.SERIALS[0]))
    if route == "INN":
        return "clientid=%s&inn=%s" % (stack.CLIENT_ID, stack.INN)
    return stack.Stack.client(0)


def sale_body(form, session, price):
    item = {"tag": 1059, "fiscprops": [{"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
                                       {"tag": 1030, "value": "Proof"}, {"tag": 1079, "value": price},
                                       {"tag": 1023, "value": "1"}, {"tag": 1199, "value": 1}]}
    return route_matrix.body(form, session, {"type": 1}, [item, {"tag": 1031, "value": price}])


def xml_document(text):
    """(document number, fiscal sign) of an XML answer; None where absent."""
    root = ET.fromstring(text)
    number = root.findtext("data/docNumber")
    sign = None
    for prop in root.iter("prop"):
        if prop.get("tag") == "1077":
            sign = int(prop.get("value"))
    return (int(number) if number else None), sign


class JournalProof(stack.StackCase):
    NAME = "journal-proof"

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)

    def sell(self, session, price):
        status, answer = self.s.receipt(0, session, [("Proof", price, 1)])
        self.assertEqual((status, answer.get("document", {}).get("result")), (200, 0), (session, answer))
        return answer_document(answer)

    def send(self, way, session, price):
        """A sale of "Proof" at `price` paid in cash, in the form and on the
        route of `way`: (status, its document or None, the answer's text)."""
        form, route = way
        kind = "xml" if form == "xml" else "json"
        status, _, _, data = self.s.call("POST", "/fiscalcheck.%s?%s" % (kind, query(route)),
                                         sale_body(form, session, price), fmt=kind)
        text = data.decode("utf-8", "replace")
        if status != 200:
            return status, None, text
        if kind == "xml":
            return status, xml_document(text), text
        return status, answer_document(json.loads(text)), text

    def journal(self):
        found = glob.glob(os.path.join(self.s.work, "registers", "journal-*.log"))
        self.assertEqual(len(found), 1, found)
        return found[0]

    def damage_journal(self, fault, path, older):
        with open(path, "rb") as f:
            data = f.read()
        lines = data.splitlines(keepends=True)
        if fault == "cut inside its first line":
            data = lines[0][:len(lines[0]) // 2]
        elif fault == "emptied":
            data = b""
        elif fault == "cut in the middle":
            data = data[:len(data) // 2]
        elif fault == "two lines swapped":
            lines[-1], lines[-2] = lines[-2], lines[-1]
            data = b"".join(lines)
        elif fault == "an older copy":
            data = older
        if fault.startswith("deleted"):
            os.remove(path)
        else:
            with open(path, "wb") as f:
                f.write(data)

    def put_back_backup(self, in_flight, later):
        """Both databases as a backup taken while `in_flight` was at the
        storage: its row sent (no document, no answer), no record of it,
        its document not stored; the `later` sales not in them at all."""
        s = self.s
        quoted = ",".join("'%s'" % k for k in later)
        s.sql(s.cache_file, "update checksCache set requestState = 2, docNumber = null, fiscalSign = null, "
                            "outgoing = null where sessionId = '%s'; delete from checksCache where sessionId in (%s);"
              % (in_flight, quoted))
        gone = [r["docNumber"] for k in [in_flight] + later for r in s.request_records(k)]
        s.sql(s.documents_file, "delete from documentRequests where sessionId in ('%s',%s); "
                                "delete from fiscalDocuments where docNumber in (%s);"
              % (in_flight, quoted, ",".join(str(n) for n in gone)))

    def named_since(self, before, wait):
        """Whether the start named documents no record accounts for since
        the log held `before` such lines; it names them beside the
        register's first tasks, so a moment may be waited for it."""
        def told():
            return self.s.server_log().count("no record accounts for them") > before
        if wait:
            try:
                stack.wait_for(told, 30, "the documents no record accounts for named")
            except TimeoutError:
                return False
        return told()

    def log_size(self):
        """The size of the server's output and log files together (the
        registers' journals, also named *.log, are data, not log)."""
        paths = [os.path.join(self.s.root, "tessavid.out")] + [
            p for p in glob.glob(os.path.join(self.s.root, "**", "*.log"), recursive=True)
            if os.path.basename(os.path.dirname(p)) != "registers"]
        return sum(os.path.getsize(p) for p in paths if os.path.exists(p))

    def start_named(self, before, expected, marker=START_NAMED):
        """The lines naming at the start the documents to check (holding
        `marker`), once the register started: with `expected`, waited for as
        the log grows (read again only when it did), up to a bound, and
        required; the list of such lines past the `before` first."""
        s = self.s
        seen = {"size": -1, "lines": []}

        def named():
            if s.server.poll() is not None:
                raise RuntimeError("tessavid ended: " + s.server_log()[-3000:])
            size = self.log_size()
            if size != seen["size"]:
                seen["size"] = size
                seen["lines"] = [line for line in s.server_log().splitlines() if marker in line][before:]
            return seen["lines"]
        if expected:
            try:
                stack.wait_for(named, 60, "the documents to check named at the start")
            except TimeoutError:
                self.fail("the start named no documents to check before the retries: "
                          + s.server_log()[-4000:])
        return named()

    def lose(self, loss, in_flight, later):
        s = self.s
        if loss == "last night's backup put back":
            self.put_back_backup(in_flight, later)
            return
        files = [s.cache_file] + ([s.documents_file] if loss == "both databases lost" else [])
        for path in files:
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)

    def test_damaged_journal_stacked(self):
        s = self.s
        ways = iter(WAYS * len(FAULTS) * len(LOSSES))
        for round_, (fault, loss) in enumerate((f, l) for f in FAULTS for l in LOSSES):
            with self.subTest(fault=fault, loss=loss):
                base = 30000 + 100 * round_
                sales = {}

                def sell(name, price):
                    session, way = "proof-%d-%s" % (round_, name), next(ways)
                    status, doc, text = self.send(way, session, price)
                    self.assertEqual((status, doc[0] is not None and doc[1] is not None), (200, True),
                                     (session, way, text))
                    sales[session] = doc + (price, way)
                for n, name in enumerate(("before-1", "before-2", "in-flight")):
                    sell(name, base + n)
                with open(self.journal(), "rb") as f:
                    older = f.read()
                for n, name in enumerate(("after-1", "after-2", "after-3")):
                    sell(name, base + 10 + n)
                in_flight = "proof-%d-in-flight" % round_
                later = ["proof-%d-after-%d" % (round_, n) for n in (1, 2, 3)]
                journal = self.journal()
                s.kill_server()
                self.damage_journal(fault, journal, older)
                self.lose(loss, in_flight, later)
                stop = "vouches for no request its records do not name"
                stops_before = s.server_log().count(stop)
                told_before = s.server_log().count("no record accounts for them")
                named_before = s.server_log().count(START_NAMED)
                s.start_server()
                # Before any retry, the start names the documents no
                # surviving record may account for wherever a database went
                # back (lost, or last night's backup); with only the check
                # cache lost, the documents store accounts for every one.
                named = self.start_named(named_before, loss != "check cache lost")
                last = s.last_number(0)
                answers = {}
                for session, (number, sign, price, way) in sales.items():
                    status, got, text = self.send(way, session, price)
                    answers[session] = (status, got)
                    if status == 200:
                        # Its own document, or (every trace gone) a new one.
                        if got != (number, sign):
                            self.assertNotIn(got, [v[:2] for k, v in sales.items() if k != session],
                                             (session, way, text))
                    else:
                        self.assertEqual(status, 500, (session, way, text))
                        self.assertIn("is unknown", text, (session, way))
                said = s.server_log()
                stops = [line for line in said.splitlines() if stop in line]
                self.assertEqual(len(stops), stops_before + 1, said[-4000:])
                self.assertIn(os.path.basename(journal), stops[-1])
                # No second document of a sale with a trace left: the check
                # cache lost leaves every record; the backup leaves the
                # sales before it, the in-flight one's row, the last sale's
                # note; both databases lost leave the last sale's note.
                traced = {"check cache lost": set(sales), "both databases lost": {later[2]},
                          "last night's backup put back": set(sales) - set(later[:2])}[loss]
                made_again = [k for k, (status, got) in answers.items() if status == 200 and got != sales[k][:2]]
                self.assertEqual([k for k in made_again if k in traced], [], answers)
                # One made again without a trace only after the start named
                # the documents to check before the first retry; the range
                # holds every such sale's document. The later naming of each
                # range follows where the documents store knows the storage.
                self.assertNamedBefore(named, made_again, sales, loss)
                if made_again and loss != "both databases lost":
                    self.assertTrue(self.named_since(told_before, True), made_again)
                if loss == "check cache lost":
                    self.assertEqual(self.start_named(named_before, False), [], loss)
                self.assertEqual(s.last_number(0), last + len(made_again))
                own = sum(1 for k, (status, got) in answers.items() if status == 200 and got == sales[k][:2])
                print("%-26s %-30s own document %d, unknown %d, made again (no trace left) %d%s"
                      % (fault, loss, own, sum(1 for status, _ in answers.values() if status == 500), len(made_again),
                         "; named at the start: " + named[0].split(" : ", 1)[-1].split(" may be", 1)[0]
                         if named else ""), file=sys.stderr)
                for price, found in self.receipts_by_price(s.archive(0, last + 1)).items():
                    self.assertEqual(len(found), 1, price)

    def test_copy_before_module_replaced(self):
        """registers/ (note and journal, of one time) from a copy taken
        before the storage module was replaced, put back with the check
        cache lost or with both databases lost: every sale, of the old
        module and of the new, retried in its form and on its route is
        answered with its own document or 500 "unknown", never made a
        second time, never answered with another sale's document; a sale of
        the new module whose every trace went with the copy runs again
        only after the start named the documents to check."""
        s = self.s
        registers = os.path.join(s.work, "registers")
        ways = iter(WAYS * 2)
        for row, loss in enumerate(("check cache lost", "both databases lost")):
            with self.subTest(loss=loss):
                copy = os.path.join(s.root, "registers-before-module-%d" % row)
                sales, old = {}, set()

                def sell(name, price):
                    session, way = "module-%d-%s" % (row, name), next(ways)
                    status, doc, text = self.send(way, session, price)
                    self.assertEqual(status, 200, (session, way, text))
                    sales[session] = doc + (price, way)
                    return session
                for n in range(3):
                    old.add(sell("old-%d" % n, 43000 + 100 * row + n))
                shutil.copytree(registers, copy)
                old.add(sell("old-after-copy", 43000 + 100 * row + 10))
                old_module = s.module(0)["fsNumber"]
                cache_loss.DayJournal.replace_module(self, "99990789008%05d" % row)
                for n in range(3):
                    sell("new-%d" % n, 43000 + 100 * row + 20 + n)
                s.kill_server()
                shutil.rmtree(registers)
                shutil.copytree(copy, registers)
                self.lose(loss, None, [])
                told_before = s.server_log().count("no record accounts for them")
                named_before = s.server_log().count(START_NAMED)
                replaced = "(the register's note, written before the replacement"
                replaced_before = s.server_log().count(replaced)
                s.start_server()
                # Both databases lost: the store holds none of the new module,
                # whose documents the start names before any retry; the old
                # module's from the first the copy's note does not know on are
                # named with either loss (the note is of the old module).
                named = self.start_named(named_before, loss == "both databases lost")
                named_old = self.start_named(replaced_before, True, replaced)
                last = s.last_number(0)
                answers = {}
                for session, (number, sign, price, way) in sales.items():
                    status, got, text = self.send(way, session, price)
                    answers[session] = (status, got)
                    if status == 200 and got != (number, sign):
                        self.assertNotIn(got, [v[:2] for k, v in sales.items() if k != session], (session, text))
                    elif status != 200:
                        self.assertEqual(status, 500, (session, way, text))
                        self.assertIn("is unknown", text, (session, way))
                made_again = [k for k, (status, got) in answers.items() if status == 200 and got != sales[k][:2]]
                # The cache lost leaves every record; both databases lost
                # leave the old module's sales in the copy's journal and note.
                traced = set(sales) if loss == "check cache lost" else old - {"module-%d-old-after-copy" % row}
                self.assertEqual([k for k in made_again if k in traced], [], answers)
                self.assertNamedBefore(named, [k for k in made_again if k not in old], sales, loss)
                # A sale of the old module made again: its document is on or
                # after the first the start named of that module.
                for session in (k for k in made_again if k in old):
                    self.assertTrue(any("of storage %s, replaced since by" % old_module in line
                                        and int(line.split(" documents from ", 1)[1].split()[0]) <= sales[session][0]
                                        for line in named_old), (session, sales[session], named_old))
                if made_again and loss != "both databases lost":
                    self.assertTrue(self.named_since(told_before, True), made_again)
                if loss == "check cache lost":
                    self.assertEqual(self.start_named(named_before, False), [], loss)
                self.assertEqual(s.last_number(0), last + len(made_again))
                traced_prices = {sales[k][2] for k in traced}
                for price, found in self.receipts_by_price(s.archive(0, 1)).items():
                    if price in traced_prices:
                        self.assertEqual(len(found), 1, price)
                print("module %s replaced, registers/ put back, %s: own document %d, unknown %d, made again "
                      "(no trace left) %d%s" % (old_module, loss,
                                                sum(1 for k, (st, got) in answers.items()
                                                    if st == 200 and got == sales[k][:2]),
                                                sum(1 for st, _ in answers.values() if st == 500), len(made_again),
                                                "; named at the start" if named else ""),
                      file=sys.stderr)

    # The sale Q made after the cut-off sale P ("Cut", its price, paid in
    # cash): by its total, by its items with the same total, by its payments
    # with the same items and total.
    WHOLE_COPY_ROWS = (("another total", "Proof", 1, {}),
                       ("same total, other items", "Other", 0, {}),
                       ("same total and items, paid by card", "Cut", 0, {"card": True}))

    def test_whole_copy_put_back(self):
        """Sale P cut off before the storage made it; a whole copy taken
        (both databases and registers/); at the restart P settles as not
        made and sale Q makes the next document; the copy put back. The
        document after P's note is Q's by what it holds (its total, or with
        the same total its items or its payments), never claimed for P: P's
        retry makes P's own document, once, and no answer names another
        sale's document."""
        s = self.s
        registers = os.path.join(s.work, "registers")
        databases = [s.cache_file + x for x in ("", "-wal", "-shm")] + [s.documents_file + x for x in ("", "-wal", "-shm")]
        for row, (case, q_item, q_more, q_pay) in enumerate(self.WHOLE_COPY_ROWS):
            with self.subTest(case=case):
                copy = os.path.join(s.root, "whole-copy-%d" % row)
                p_session, q_session = "whole-p-%d" % row, "whole-q-%d" % row
                p_price = 41001 + 10 * row
                q_price = p_price + q_more
                q_kw = {"card": q_price} if q_pay.get("card") else {}

                def take():
                    os.makedirs(copy)
                    shutil.copytree(registers, os.path.join(copy, "registers"))
                    for path in databases:
                        if os.path.exists(path):
                            shutil.copy(path, os.path.join(copy, os.path.basename(path)))
                before = s.last_number(0)
                cache_loss.CacheLoss.cut_after_made(self, p_session, p_price, point="opened-15", between=take)
                self.assertEqual(s.last_number(0), before)
                status, answer = s.receipt(0, q_session, [(q_item, q_price, 1)], **q_kw)
                self.assertEqual((status, answer.get("document", {}).get("result")), (200, 0), answer)
                q = answer_document(answer)
                self.assertEqual(q[0], before + 1)
                s.kill_server()
                shutil.rmtree(registers)
                shutil.copytree(os.path.join(copy, "registers"), registers)
                for path in databases:
                    if os.path.exists(path):
                        os.remove(path)
                    if os.path.exists(os.path.join(copy, os.path.basename(path))):
                        shutil.copy(os.path.join(copy, os.path.basename(path)), path)
                told_before = s.server_log().count("no record accounts for them")
                named_before = s.server_log().count(START_NAMED)
                s.start_server()
                # The register judges the note once its board is ready, which may
                # come after the server answers.
                line = "document %d is not the cut-off request's" % q[0]
                stack.wait_for(lambda: line in s.server_log(), 60, "the note judged at the start")
                # Q's document, which no record left accounts for, is named
                # before any retry.
                named = self.start_named(named_before, True)
                self.assertIn("document %d of storage" % q[0], named[0])
                answers = {}
                for session, price, item, kw in ((p_session, p_price, "Cut", {}), (q_session, q_price, q_item, q_kw)):
                    status, answer = s.receipt(0, session, [(item, price, 1)], **kw)
                    self.assertIn(status, (200, 500), answer)
                    answers[session] = (status, answer_document(answer) if status == 200 else None)
                made = self.receipts_by_content(s.archive(0, before + 1))
                p_key, q_key = (p_price, "Cut", 0), (q_price, q_item, q_kw.get("card", 0))
                # Each answered document holds the sale's own content; P made once.
                for session, key in ((p_session, p_key), (q_session, q_key)):
                    status, doc = answers[session]
                    if status == 200:
                        self.assertIn(doc, made.get(key, []), (session, answers, made))
                self.assertEqual(len(made.get(p_key, [])), 1, made)
                self.assertEqual(answers[p_session][0], 200, answers)
                self.assertNotEqual(answers[p_session][1], q, answers)
                # Q's every trace went with the copy put back: it may run again,
                # only after the start named its document to check.
                if answers[q_session][1] != q:
                    self.assertNamedBefore(named, [q_session], {q_session: q}, case)
                    self.assertTrue(self.named_since(told_before, True), answers)
                print("whole copy put back, %s: P answered %s, Q answered %s; archive by content %s"
                      % (case, answers[p_session], answers[q_session], made), file=sys.stderr)

    def assertNamedBefore(self, named, made_again, sales, case):
        """Every sale made again had its document named by the start before
        the first retry (one line, its range holding the document); with
        nothing named, nothing was made again."""
        if not made_again:
            return
        self.assertEqual(len(named), 1, (case, made_again, named))
        words = named[0].split(" : ", 1)[1].split()
        first = int(words[1])
        last = int(words[3]) if words[2] == "to" else first
        for session in made_again:
            self.assertTrue(first <= sales[session][0] <= last, (case, session, sales[session], named))

    def test_retire_command(self):
        """The documented command retires a register that is gone: its note
        marked, its journal kept; a register without a note answers why;
        the register's next document ends the retirement."""
        s = self.s
        sock = os.path.join(s.work, "run", "tessavidcommander")
        note = glob.glob(os.path.join(s.work, "registers", "note-*.json"))[0]
        with open(note) as f:
            key = json.load(f)["register"]
        journal = open(self.journal(), "rb").read()
        self.assertEqual(stack.command(sock, {"retireRegister": key}).get("result"), "ok")
        with open(note) as f:
            self.assertTrue(json.load(f).get("registerRetired"))
        self.assertEqual(open(self.journal(), "rb").read(), journal)
        self.assertIn("document note: register %s retired" % key, s.server_log())
        refused = stack.command(sock, {"retireRegister": "5##999999"}).get("result")
        self.assertIn("has no note", refused)
        self.sell("after-retired", 42001)
        with open(note) as f:
            self.assertNotIn("registerRetired", json.load(f))

    def receipts_by_content(self, docs):
        """{(total, first item's name, electronic sum): [(number, sign)]}."""
        found = {}
        for d in docs:
            if d["type"] == 3:
                item = stack.tags(d.props, 1059)[0]
                name = stack.tags(item, 1030)[0].decode("cp866")
                found.setdefault((d.amount(1020), name, d.amount(1081) or 0), []).append((d["number"], d["sign"]))
        return found

    def receipts_by_price(self, docs):
        found = {}
        for d in docs:
            if d["type"] == 3:
                found.setdefault(d.amount(1020), []).append((d["number"], d["sign"]))
        return found


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
