#!/usr/bin/env python3
"""The register's journal and note, and the claims of storage documents,
under faults stacked two and three deep, on the whole system.

Each case makes sales of their own prices, stacks faults on the register's
files and the databases while the server is down (or killed at a moment of
its own), starts it again and retries every sale under its id in JSON,
protocol 2 and XML. What must hold in every case: no sale with a trace left
has a second document in the storage archive (one whose every trace is
gone only after the log named the documents to check), no answer names
another sale's document, a retry the register cannot prove is answered
"unknown" naming the documents, and a journal that cannot prove itself is
named in the log with why, once per start.

Cases:
- a journal that cannot prove itself at a start (a line's link garbled in
  the middle, or two lines swapped), the records of the sales lost, and the
  server killed before the register's next document: the next start still
  holds what the journal proved (the file stays until written anew, a copy
  of it beside), and says which file and why once per start;
- a start right after a Z report, with the journal cut inside its first
  line and the records of the day's sales lost (one of them cut off after
  the storage made it): every trace of them is gone, so each may be made
  again, but only after the start named the documents no record accounts
  for, before the first retry was made;
- a sale cut off after the storage made it, and in the same power loss the
  note put back from an hour ago (or deleted, or note and journal both from
  that copy) and the check cache lost, another sale before the retry: the
  journal took the sale as begun before its document, so with the note
  older or gone its retry is answered with its document or "unknown",
  never made again; with the journal older too every trace is gone, and
  it may be made again only after the start named its document;
- a whole copy (databases and registers/) taken after a sale was cut off,
  the module replaced after it, the copy put back and the check cache lost:
  the cut-off sale is never made on the new module nor answered with one of
  its documents, the old module's sales answer "unknown";
- a sale cut off after the old module made it, the module replaced, then
  the journal cut and the sale's records lost: the start names the old
  module's document no surviving record accounts for before any retry, the
  retry (holding what that document holds) is answered "unknown" naming it,
  also after another sale, and never made on the new module; a sale of
  other content is made as asked;
- sales under the previous release after a rollback (its whole-JSON
  journal beside the .log, its note), back on this release with the .log
  cut inside its first line and the sales' records lost: the earlier form
  is read, merged and said, removed only once written in the .log;
- a register retired (its board pulled for good) while the outcome of its
  last request is unknown, the check cache lost: the retry by the other
  register's serial and by taxpayer is refused naming the documents to
  check, never made on the other register.

Usage: breaker_journals.py <build dir> [unittest arguments]"""

import base64
import glob
import json
import os
import shutil
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import answer_document, wait_for  # noqa: E402
import cache_loss  # noqa: E402
from cache_loss import protocol2, xml, xml_document  # noqa: E402

FORMS = ("json", "protocol2", "xml")
STOP = "vouches for no request its records do not name"


class BreakerJournals(stack.StackCase):
    NAME = "breaker-journals"

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)

    # -- sales and retries

    def send(self, form, session, price):
        """(status, (number, sign) or None, answer text)."""
        s = self.s
        if form == "xml":
            status, text = s.post_xml("fiscalcheck", 0, xml(session, price))
            return status, (xml_document(text) if status == 200 and "<docNumber>" in text else None), text
        if form == "protocol2":
            status, answer = s.post_json("fiscalcheck", 0, protocol2(session, price))
        else:
            status, answer = s.receipt(0, session, [("Loss", price, 1)])
        ok = status == 200 and answer.get("document", {}).get("result") == 0
        return status, (answer_document(answer) if ok else None), json.dumps(answer, ensure_ascii=False)

    def sell(self, form, session, price):
        status, doc, text = self.send(form, session, price)
        self.assertEqual(status, 200, (session, text))
        self.assertIsNotNone(doc, (session, text))
        return doc

    def sell_round(self, tag, base, count=6):
        """`count` sales, forms in turn; session -> (form, price, (number, sign))."""
        sales = {}
        for n in range(count):
            form = FORMS[n % len(FORMS)]
            session = "%s-%d" % (tag, n)
            sales[session] = (form, base + n, self.sell(form, session, base + n))
        return sales

    def receipts_by_price(self, docs):
        found = {}
        for d in docs:
            if d["type"] == 3:
                found.setdefault(d.amount(1020), []).append((d["number"], d["sign"]))
        return found

    def retry_all(self, sales, before):
        """Every sale retried in its form; the rule checked. Returns
        session -> "own", "unknown" or "made again"."""
        s = self.s
        mine = {doc: k for k, (_, _, doc) in sales.items()}
        outcome = {}
        for session, (form, price, doc) in sales.items():
            status, got, text = self.send(form, session, price)
            if status == 200 and got is not None:
                self.assertFalse(got in mine and mine[got] != session,
                                 "%s answered with %s's document: %s" % (session, mine.get(got), text))
                outcome[session] = "own" if got == doc else "made again"
            else:
                self.assertEqual(status, 500, (session, text))
                self.assertIn("is unknown", text, session)
                self.assertRegex(text, r"check (the documents|document \d+) of ", session)
                outcome[session] = "unknown"
        # Each sale's documents in the archive: its own, and one made again.
        by_price = self.receipts_by_price(s.archive(0, before + 1))
        for session, (_, price, _) in sales.items():
            self.assertEqual(len(by_price.get(price, [])), 2 if outcome[session] == "made again" else 1,
                             (session, outcome))
        return outcome

    # -- the register's files and the databases

    def registers(self):
        return os.path.join(self.s.work, "registers")

    def journal(self):
        found = glob.glob(os.path.join(self.registers(), "journal-*.log"))
        self.assertEqual(len(found), 1, found)
        return found[0]

    def note(self):
        found = glob.glob(os.path.join(self.registers(), "note-*.json"))
        self.assertEqual(len(found), 1, found)
        return found[0]

    def databases(self):
        s = self.s
        return [f + x for f in (s.cache_file, s.documents_file) for x in ("", "-wal", "-shm")]

    def lose_records(self, sessions, cache_only=False):
        """The sales' rows (and records) gone, as with the databases lost
        for them; the server is down."""
        s = self.s
        quoted = ",".join("'%s'" % k for k in sessions)
        s.sql(s.cache_file, "delete from checksCache where sessionId in (%s);" % quoted)
        if not cache_only:
            s.sql(s.documents_file, "delete from documentRequests where sessionId in (%s);" % quoted)

    def lose_cache(self):
        for path in self.databases()[:3]:
            if os.path.exists(path):
                os.remove(path)

    def main_log(self):
        """The server's own log file of today (the newest), as it stands."""
        found = sorted(glob.glob(os.path.join(self.s.work, "logs", "*_tessavid.log")))
        return stack.read_text(found[-1]) if found else ""

    def stops_said(self):
        return [line for line in self.s.server_log().splitlines() if STOP in line]

    def set_aside_said(self, path):
        return [line for line in self.s.server_log().splitlines()
                if "document note: %s cannot be read" % path in line]

    def cut_off(self, session, price, point, between=None):
        """A sale cut off at a crash point (the server killed there); the
        server started again after `between`."""
        s = self.s
        s.restart_server({"NALVEX_CRASH_POINT": point})
        outcome = []

        def send():
            try:
                outcome.append(s.receipt(0, session, [("Loss", price, 1)]))
            except OSError as e:
                outcome.append(e)
        sender = threading.Thread(target=send)
        sender.start()
        self.assertEqual(s.wait_server_exit(120), -9, "the server ended otherwise than at " + point)
        sender.join(60)
        if between:
            between()
        s.start_server()

    # -- cases

    def test_set_aside_then_killed_before_the_next_document(self):
        """The first start moves the damaged journal aside and keeps what it
        proved in memory only; killed before the register's next document,
        the second start must still know it."""
        s = self.s
        for round_, fault in enumerate(("a line's link garbled in the middle", "two lines swapped")):
            with self.subTest(fault=fault):
                before = s.last_number(0)
                sales = self.sell_round("aside-%d" % round_, 50000 + 100 * round_, 8)
                journal = self.journal()
                s.kill_server()
                with open(journal, "rb") as f:
                    data = f.read()
                lines = data.splitlines(keepends=True)
                if fault == "a line's link garbled in the middle":
                    # Its entry still reads alone: the fault loses no entry.
                    middle = len(lines) // 2
                    number_, link, entry = lines[middle].split(b" ", 2)
                    lines[middle] = b" ".join((number_, b"0" * len(link), entry))
                    data = b"".join(lines)
                else:
                    lines[-1], lines[-2] = lines[-2], lines[-1]
                    data = b"".join(lines)
                with open(journal, "wb") as f:
                    f.write(data)
                self.lose_records(list(sales))
                said = len(self.set_aside_said(journal))
                copies = len(glob.glob(journal + ".bad-*"))
                s.start_server()
                wait_for(lambda: len(self.set_aside_said(journal)) > said, 60, "the journal set aside")
                s.kill_server()
                s.start_server()
                outcome = self.retry_all(sales, before)
                # Named again by the second start (once each), the file kept
                # in place until written anew, one copy of it beside.
                self.assertEqual(len(self.set_aside_said(journal)), said + 2, s.server_log()[-3000:])
                self.assertEqual(len(glob.glob(journal + ".bad-*")), copies + 1)
                print("%-20s %s" % (fault, sorted(outcome.items())), file=sys.stderr)
                self.assertEqual([k for k, v in outcome.items() if v == "made again"], [], outcome)

    def test_start_after_a_z_report_journal_cut_records_lost(self):
        """Sales, one cut off after the storage made it (settled at the next
        start), the Z report, the server stopped; the journal cut inside its
        first line and every sale's records lost. The first request after
        the start (the closed shift compared between tasks) is the cut-off
        sale's retry, then the others in every form: none made again unless
        the start named the documents no record accounts for."""
        s = self.s
        before = s.last_number(0)
        sales = self.sell_round("z", 51000, 4)
        self.cut_off("z-cut", 51050, "made-15")
        made = self.receipts_by_price(s.archive(0, before + 1)).get(51050)
        self.assertEqual(len(made or []), 1, made)
        status, answer = s.close_shift(0)
        self.assertEqual((status, stack.find_key(answer, "result")), (200, 0), answer)
        s.stop_server()
        journal = self.journal()
        with open(journal, "rb") as f:
            first = f.readline()
        with open(journal, "wb") as f:
            f.write(first[:len(first) // 2])
        self.lose_records(list(sales) + ["z-cut"])
        told = s.server_log().count("no record accounts for them")
        stops = len(self.stops_said())
        mark = len(self.main_log())
        s.start_server()
        sales = dict([("z-cut", ("json", 51050, made[0]))] + list(sales.items()))
        outcome = self.retry_all(sales, before)
        print("z report, journal cut: %s" % sorted(outcome.items()), file=sys.stderr)
        self.assertEqual(len(self.stops_said()), stops + 1, s.server_log()[-3000:])
        self.assertIn(os.path.basename(journal), self.stops_said()[-1])
        again = [k for k, v in outcome.items() if v == "made again"]
        if again:
            # Every trace of those gone: the start named the documents to
            # check before the first of them was made again.
            self.assertGreater(s.server_log().count("no record accounts for them"), told, again)
            since = self.main_log()[mark:]
            named, made_ = since.find("no record accounts for them"), since.find("CHECK_PROCESSED")
            self.assertTrue(0 <= named < made_, "the documents named after a retry was made: " + since[:6000])

    def test_cut_off_then_notes_older_and_cache_lost(self):
        """A sale cut off after the storage made it; in the same power loss
        the note put back from an hour ago (or deleted, or note and journal
        both from that copy) and the check cache lost; another sale made
        before the retry. The journal names the sale as begun, so with the
        note older or deleted its retry is answered with its document or
        "unknown", and the storage holds one document of it; with both
        files older (every trace gone) it may be made again, only after the
        start named its document, before the other sale."""
        s = self.s
        for round_, damage in enumerate(("note older", "note deleted", "note and journal older")):
            with self.subTest(damage=damage):
                self.sell("json", "hour-%d" % round_, 53000 + 100 * round_)
                older = {}
                for path in (self.note(), self.journal()):
                    with open(path, "rb") as f:
                        older[path] = f.read()
                self.sell("protocol2", "hour-%d-later" % round_, 53001 + 100 * round_)
                before = s.last_number(0)
                cut, price = "hour-%d-cut" % round_, 53050 + 100 * round_

                def between(damage=damage, older=older):
                    self.lose_cache()
                    for path, data in older.items():
                        if damage == "note deleted" and path.endswith(".json"):
                            os.remove(path)
                        elif path.endswith(".json") or damage == "note and journal older":
                            with open(path, "wb") as f:
                                f.write(data)
                told = s.server_log().count("no record accounts for them")
                mark = len(self.main_log())
                self.cut_off(cut, price, "made-15", between=between)
                made = self.receipts_by_price(s.archive(0, before + 1)).get(price)
                self.assertEqual(len(made or []), 1, made)
                self.sell("json", "hour-%d-other" % round_, 53060 + 100 * round_)
                status, got, text = self.send("json", cut, price)
                now = self.receipts_by_price(s.archive(0, before + 1)).get(price)
                print("%-24s retry %d %s; documents of the sale %s" % (damage, status, got, now), file=sys.stderr)
                if status == 200 and got is not None:
                    self.assertIn(got, now, text)
                else:
                    self.assertEqual(status, 500, text)
                    self.assertIn("is unknown", text)
                if damage != "note and journal older":
                    self.assertEqual(len(now), 1, "the cut-off sale made again: %s %s" % (now, text))
                if len(now) > 1:
                    # Every trace gone (the journal too from before the
                    # sale): made again only after the start named its
                    # document.
                    since = self.main_log()[mark:]
                    self.assertGreater(s.server_log().count("no record accounts for them"), told)
                    named = since.find("no record accounts for them")
                    self.assertTrue(0 <= named < since.find("CHECK_PROCESSED"), since[:6000])

    def test_whole_copy_then_module_replaced_cache_lost(self):
        """A sale (P) cut off after the storage made it, a whole copy taken
        then (both databases and registers/); P settled at the start, a sale
        on the old module, the module replaced, a sale on the new one; the
        copy put back and the check cache lost. P's retry is never made on
        the new module nor answered with one of its documents; no answer
        names another sale's document; a sale made again (every trace went
        with the copy) only after the start named the documents."""
        s = self.s
        copy = os.path.join(s.root, "whole-copy-module")
        registers = self.registers()

        def take():
            os.makedirs(copy)
            shutil.copytree(registers, os.path.join(copy, "registers"))
            for path in self.databases():
                if os.path.exists(path):
                    shutil.copy(path, os.path.join(copy, os.path.basename(path)))
        sales = {"module-a": ("json", 54000, self.sell("json", "module-a", 54000))}
        self.cut_off("module-p", 54050, "made-15", between=take)
        old = s.module(0)["fsNumber"]
        made_p = self.receipts_by_price(s.archive(0)).get(54050)
        self.assertEqual(len(made_p or []), 1, made_p)
        sales["module-b"] = ("protocol2", 54001, self.sell("protocol2", "module-b", 54001))
        cache_loss.DayJournal.replace_module(self, "9999078900654321")
        sales["module-c"] = ("xml", 54002, self.sell("xml", "module-c", 54002))
        s.kill_server()
        shutil.rmtree(registers)
        shutil.copytree(os.path.join(copy, "registers"), registers)
        for path in self.databases():
            if os.path.exists(path):
                os.remove(path)
            kept = os.path.join(copy, os.path.basename(path))
            if os.path.exists(kept):
                shutil.copy(kept, path)
        self.lose_cache()
        mark = len(self.main_log())
        s.start_server()
        answers = {}
        for session, (form, price, doc) in [("module-p", ("json", 54050, made_p[0]))] + list(sales.items()):
            status, got, text = self.send(form, session, price)
            answers[session] = (status, got)
            if status == 200 and got is not None:
                now = {(d["number"], d["sign"]): d.amount(1020) for d in s.archive(0) if d["type"] == 3}
                if got != doc:
                    # Not its document on the old module: one of the new
                    # module's, which must hold this sale's total.
                    self.assertEqual(now.get(got), price, (session, text))
            else:
                self.assertIn(status, (500,), (session, text))
                self.assertIn("is unknown", text, session)
        after = self.receipts_by_price(s.archive(0))
        print("whole copy, module %s replaced: %s; new module by total %s"
              % (old, answers, {p: after.get(p) for p in (54050, 54000, 54001, 54002)}), file=sys.stderr)
        self.assertNotIn(54050, after, "P made on the new module")
        self.assertEqual(len(after.get(54002, [])), 1 + (answers["module-c"][1] not in (None, sales["module-c"][2])))
        remade = [k for k, (status, got) in answers.items()
                  if status == 200 and got not in (None, sales.get(k, (0, 0, made_p[0]))[2])]
        if remade:
            since = self.main_log()[mark:]
            named = since.find("no record accounts for them")
            self.assertTrue(0 <= named < since.find("CHECK_PROCESSED"), (remade, since[:6000]))

    def test_module_replaced_after_a_cut_off_journal_cut_records_lost(self):
        """A sale (P) cut off after the old module made it (settled at the
        next start), the module replaced, a sale on the new one; then the
        journal cut inside its first line and P's records lost. The start
        names the old module's document before the first request; P's
        retry is answered "unknown" naming that document, and so again after
        a sale of other content (made as asked); P is never made on the new
        module; another sale of P's basket is made as asked."""
        s = self.s
        before = s.last_number(0)
        old = s.module(0)["fsNumber"]
        self.cut_off("replaced-p", 56050, "made-15")
        made = self.receipts_by_price(s.archive(0, before + 1)).get(56050)
        self.assertEqual(len(made or []), 1, made)
        number = made[0][0]
        cache_loss.DayJournal.replace_module(self, "9999078900765432")
        self.sell("json", "replaced-new", 56001)
        s.kill_server()
        journal = self.journal()
        with open(journal, "rb") as f:
            first = f.readline()
        with open(journal, "wb") as f:
            f.write(first[:len(first) // 2])
        self.lose_records(["replaced-p"])
        mark = len(self.main_log())
        s.start_server()
        for step in ("first retry", "retry after another sale"):
            status, got, text = self.send("json", "replaced-p", 56050)
            now = self.receipts_by_price(s.archive(0)).get(56050)
            print("module %s replaced, journal cut, %s: %d %s; on the new module %s"
                  % (old, step, status, text[:400], now), file=sys.stderr)
            self.assertIsNone(now, (step, text))
            self.assertEqual(status, 500, (step, text))
            self.assertIn("is unknown", text, step)
            self.assertRegex(text, r"document %d of storage %s|documents of storage %s from number %d"
                             % (number, old, old, number), step)
            if step == "first retry":
                self.sell("protocol2", "replaced-other", 56002)
        since = self.main_log()[mark:]
        named = since.find("document %d of storage %s, replaced since by" % (number, old))
        refused = since.find("not made: check document %d of storage %s" % (number, old))
        after = since.find("every document of storage %s, replaced since by" % old)
        self.assertTrue(0 <= named < refused, "the old module's document not named before the retry: " + since[:6000])
        self.assertTrue(0 <= after < refused, "the old module's later documents not named: " + since[:6000])
        # The old module's document answered P: another sale of the same
        # basket is a sale of its own, made as asked, and P still is not.
        again = self.sell("xml", "replaced-p-again", 56050)
        self.assertEqual(self.receipts_by_price(s.archive(0)).get(56050), [again])
        status, got, text = self.send("json", "replaced-p", 56050)
        self.assertEqual(status, 500, text)
        self.assertIn("is unknown", text)

    def test_rollback_and_back_journal_cut_records_lost(self):
        """Sales under this release, then sales under the previous release
        (rolled back: it keeps the journal whole in journal-<register>.json
        and a note without link, and never touches the .log); back on this
        release with the .log as the rollback left it, cut inside its first
        line, and every sale's records lost. The .json beside is read,
        merged and said; every sale is answered with its own document or
        "unknown", none made again; the .json goes only once its entries
        are written in the .log, and they still answer after it."""
        s = self.s
        before = s.last_number(0)
        journal, note = self.journal(), self.note()
        sales, full = {}, {}
        for n in range(6):
            if n == 3:
                with open(journal, "rb") as f:
                    log_before = f.read()
            form, session, price = FORMS[n % 3], "rb-%d" % n, 55000 + n
            sales[session] = (form, price, self.sell(form, session, price))
            # The identity whole, as the note names its request (the
            # previous release's journal keeps it so; this one's file its
            # first 16 bytes).
            with open(note) as f:
                task = json.load(f)["task"]
            full[base64.b64encode(base64.b64decode(task)[:16]).decode()] = task
        s.kill_server()
        # What the previous release keeps after those sales: every entry in
        # one JSON object, the note naming its count of writes.
        entries, gen, past_from = [], 0, 0
        with open(journal, "rb") as f:
            for line in f.read().splitlines():
                held = json.loads(line.split(b" ", 2)[2])
                if isinstance(held, list):
                    entries.append(held)
                else:
                    gen, past_from = held.get("gen", gen), held.get("pastFrom", past_from)
                    entries.extend(held.get("past", []))
        entries = [[full.get(e[0], e[0])] + e[1:] for e in entries]
        with open(note) as f:
            noted = json.load(f)
        older = journal[:-len(".log")] + ".json"
        with open(older, "w") as f:
            json.dump({"register": noted["register"], "gen": gen + 1, "pastFrom": past_from, "past": entries}, f)
        noted.pop("format")
        noted.pop("journalSeal", None)
        noted["journalGen"] = gen + 1
        with open(note, "w") as f:
            json.dump(noted, f)
        first = log_before.splitlines(keepends=True)[0]
        with open(journal, "wb") as f:
            f.write(first[:len(first) // 2])
        self.lose_records(list(sales))
        s.start_server()
        outcome = self.retry_all(sales, before)
        print("rollback and back: %s" % sorted(outcome.items()), file=sys.stderr)
        self.assertEqual([k for k, v in outcome.items() if v == "made again"], [], outcome)
        self.assertIn("document note: %s (the journal an earlier release wrote" % older, s.server_log())
        self.sell("json", "rb-next", 55200)
        self.assertFalse(os.path.exists(older))
        outcome = self.retry_all(sales, before)
        self.assertEqual([k for k, v in outcome.items() if v == "made again"], [], outcome)


class RetiredWhileUnknown(stack.StackCase):
    """Register 0's last request cut off after its storage made the
    document, its board then pulled for good and the register retired
    (the documented command), the check cache lost: the till's retry by
    taxpayer and by the other register's serial is never made on the
    other register."""
    NAME = "breaker-retired"
    BOARDS = 2
    send, sell, receipts_by_price, lose_cache, databases = (
        BreakerJournals.send, BreakerJournals.sell, BreakerJournals.receipts_by_price, BreakerJournals.lose_cache,
        BreakerJournals.databases)

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)
        cls.open_shift_by_a_receipt(1)

    def made(self, price):
        return [(b, d["number"], d["sign"]) for b in (0, 1) for d in self.s.archive(b)
                if d["type"] == 3 and d.amount(1020) == price]

    def by_inn(self, session, price):
        body = self.s.receipt_body(session, [("Loss", price, 1)])
        path = "/fiscalcheck.json?clientid=%s&inn=%s" % (stack.CLIENT_ID, stack.INN)
        status, _, _, data = self.s.call("POST", path, body)
        return status, data.decode("utf-8", "replace")

    def test_retired_register_with_an_unknown_outcome(self):
        s = self.s
        session, price = "retired-cut", 52000
        BreakerJournals.cut_off(self, session, price, "made-15",
                                between=lambda: (s.ctl("unplug", 0), self.lose_cache()))
        self.assertEqual([m[0] for m in self.made(price)], [0])
        sock = os.path.join(s.work, "run", "tessavidcommander")
        key = "%d##%d" % (stack.MODEL, stack.SERIALS[0])
        self.assertEqual(stack.command(sock, {"retireRegister": key}).get("result"), "ok")
        for route in ("serial of register 1", "taxpayer"):
            if route == "taxpayer":
                status, text = self.by_inn(session, price)
            else:
                status, answer = s.receipt(1, session, [("Loss", price, 1)])
                text = json.dumps(answer, ensure_ascii=False)
            made = self.made(price)
            print("retired, %s: %d %s; made on boards %s" % (route, status, text[:300], [m[0] for m in made]),
                  file=sys.stderr)
            self.assertEqual([m[0] for m in made], [0], (route, status, text))
            # Refused naming the documents to check (by taxpayer it goes to
            # the register that began it, whose board is away).
            self.assertIn(status, (404, 409, 500), text)
            said = text if status != 409 else "\n".join(
                line for line in s.server_log().splitlines() if "was begun on register" in line and session in line)
            self.assertIn("check the documents of register %s from number" % key, said, route)


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
