#!/usr/bin/env python3
"""A begun request judged by another's claim of the next document, and a
sale by taxpayer routed on past a register that refused it, under faults
stacked two and three deep, on the whole system.

What must hold in every case: no request has two documents in the
storages' archives, no answer names another request's document, and a
request whose outcome cannot be told is answered "unknown" (or refused
naming the register that began it), never made again.

Cases, one register:
- a sale entered in the register's journal as begun whose note was never
  written (the note found as it stood before the sale: the server killed
  between the two writes), the server killed at each point of the sale
  (the document opened, half its data sent, made, completed, the board's
  totals written, before the answer is kept), stacked with
  the check cache lost or both databases lost, and the board read at the
  start or away then; another till's sale made before the retry; the
  retry in its own form (JSON, protocol 2, XML);
- that sale settled as never made, made by its retry after another sale,
  then the register's note and journal of before that retry put back
  with both databases lost, retried at once and after one more sale:
  "unknown" naming the sale's document, never made twice;
- the journal of the cut (the sale begun) and the note of after another
  sale put back, both databases lost: the retry is "unknown"; with one
  more sale before the retry (its note accounting for every document the
  storage made, the other sale's entry naming the document after the one
  the sale was begun at): "unknown" too;
- a sale Q cut off at its opening with its note copied then, a sale R
  killed once the storage made it, Q's note put back over R's (the journal
  kept), the cache or both databases lost: neither answered with the
  other's document, R never made twice.

Cases, two registers of one taxpayer, sales by taxpayer:
- the chosen register's board pulled while its storage holds the
  completing command (the document made there, the answer never read):
  never routed on; retried by taxpayer and by the other register's serial
  while the board is away, never made on the other register; the board
  back, the retry gets the one document;
- the chosen register's board pulled as the opening command arrives (the
  request routed on to the other register) and the server killed there
  at each point (opened, made, completed, before its answer is kept); the
  check cache lost; the board back; the same id retried by taxpayer and by
  each register's serial: one document in all, every answer naming it;
- the same, the server killed once the other register's storage made the
  document, that register's board away at the retry: never made on the
  register that refused it; the board back, the retry gets the document;
- both registers refusing (both boards pulled as the opening command
  arrives, or one module ended and the other board pulled): one answer
  (not a 409), nothing made or kept; one board back, the retry made once;
- the chosen register's storage over 20,000 unsent while it holds the
  sale's completing command: the sale answered made, the next sale named
  to it refused busy from that answer on (nothing made), the next by
  taxpayer made on the other register; the count back under the bound, a
  sale named to it made once;
- the same id sent by taxpayer on two connections at once while the
  chosen register's board is pulled as the opening command arrives: one
  document in all, each answer naming it (or telling it is on its way).

Usage: breaker_reroute_claims.py <build dir> [unittest arguments]"""

import json
import os
import shutil
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import answer_document, find_key, wait_for  # noqa: E402
import breaker_journals  # noqa: E402
import cache_loss  # noqa: E402

OPEN_RECEIPT = 0x15
MAKE_RECEIPT = 0x16
FORMS = ("json", "protocol2", "xml")


class BegunClaims(stack.StackCase):
    NAME = "breaker-begun"
    _journals = breaker_journals.BreakerJournals
    (send, sell, receipts_by_price, registers, journal, note, databases, lose_cache) = (
        _journals.send, _journals.sell, _journals.receipts_by_price, _journals.registers, _journals.journal,
        _journals.note, _journals.databases, _journals.lose_cache)

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)

    def lose_databases(self):
        for path in self.databases():
            if os.path.exists(path):
                os.remove(path)

    def cut_off(self, form, session, price, point, between):
        """The sale sent in its form with the server killed at `point`;
        `between` runs while it is down; the server started again."""
        s = self.s
        s.restart_server({"NALVEX_CRASH_POINT": point})

        def send():
            try:
                self.send(form, session, price)
            except (OSError, ValueError):
                pass
        sender = threading.Thread(target=send)
        sender.start()
        self.assertEqual(s.wait_server_exit(120), -9, "the server ended otherwise than at " + point)
        sender.join(60)
        between()
        s.start_server()

    def check_retry(self, session, form, price, others, before):
        """The sale's retry: its own document or "unknown"; never another's,
        never a second. Returns (status, document or None, documents of it)."""
        status, got, text = self.send(form, session, price)
        mine = self.receipts_by_price(self.s.archive(0, before + 1)).get(price, [])
        self.assertLessEqual(len(mine), 1, "%s made twice: %s %s" % (session, mine, text))
        if status == 200 and got is not None:
            self.assertNotIn(got, others, "%s answered with another sale's document: %s" % (session, text))
            self.assertEqual([got], mine, text)
        else:
            self.assertEqual(status, 500, (session, text))
            self.assertIn("is unknown", text, session)
        return status, got, mine

    def served(self):
        self.s.served(0)

    def restore_older_note(self, older, loss, away):
        """`between` of a cut-off: the note as it stood before the sale,
        the cache or both databases lost, the board pulled (so the start
        cannot read the storage and settle the sale)."""
        def between():
            with open(self.note(), "wb") as f:
                f.write(older)
            if loss == "cache":
                self.lose_cache()
            else:
                self.lose_databases()
            if away:
                self.s.ctl("unplug", 0)
        return between

    def plug_back(self):
        self.s.ctl("replug", 0, check=False)
        self.served()

    def test_begun_without_note_each_point(self):
        """The note as it stood before the sale (killed between the
        journal's step and the note), at each crash point, with the cache
        or both databases lost, the board read at the start or away then;
        another sale first; the retry in turn in the three forms."""
        s = self.s
        points = ("opened-15", "requisites-half-15", "made-15", "completed-15", "eeprom-written-15",
                  "answer-before-cache")
        round_ = 0
        for point in points:
            for loss in ("cache", "databases"):
                for away in (False, True):
                    with self.subTest(point=point, loss=loss, away=away):
                        round_ += 1
                        form = FORMS[round_ % 3]
                        session, price = "begun-%d" % round_, 80000 + 100 * round_
                        with open(self.note(), "rb") as f:
                            older = f.read()
                        before = s.last_number(0)
                        self.cut_off(form, session, price, point, self.restore_older_note(older, loss, away))
                        self.plug_back()
                        made = self.receipts_by_price(s.archive(0, before + 1)).get(price, [])
                        other = self.sell(FORMS[(round_ + 1) % 3], session + "-other", price + 1)
                        status, got, mine = self.check_retry(session, form, price, [other], before)
                        again = self.check_retry(session, form, price, [other], before)
                        print("begun, note older, %-19s %-9s %-10s made at the cut %s; retry %d %s, again %d %s"
                              % (point, loss, "board away" if away else "", made, status, got, again[0],
                                 again[1]), file=sys.stderr)
                        if point in ("opened-15", "requisites-half-15"):
                            # Never made at the cut, its number taken by the
                            # other sale: the retry makes it, once.
                            self.assertEqual(made, [])
                            self.assertEqual((status, len(mine)), (200, 1), mine)
                        else:
                            self.assertEqual(mine, made)

    def put_back_after_the_retry(self, tag, price, later):
        """The begun sale not made (opened, killed, note older; the start
        reads the storage standing where the sale was begun and settles it
        as never made); another sale; a copy of registers/ taken; the retry
        makes it; the copy put back and both databases lost; `later`
        another sale; the retry again. Returns (the retry's answer, the
        sale's documents)."""
        s = self.s
        copy = os.path.join(s.root, "registers-" + tag)
        with open(self.note(), "rb") as f:
            older = f.read()
        before = s.last_number(0)
        self.cut_off("json", tag, price, "opened-15", self.restore_older_note(older, "cache", False))
        others = [self.sell("protocol2", tag + "-other", price + 1)]
        s.stop_server()
        shutil.copytree(self.registers(), copy)
        s.start_server()
        status, first, _ = self.check_retry(tag, "json", price, others, before)
        self.assertEqual(status, 200, first)
        s.stop_server()
        shutil.rmtree(self.registers())
        shutil.copytree(copy, self.registers())
        status, got, text, mine = self.retry_once_put_back(
            "files of before the retry put back", tag, price, before, others, later)
        return (status, got, text), mine

    def retry_once_put_back(self, what, tag, price, before, others, later):
        """With the register's files put back: both databases lost, the
        server started, `later` one more sale, then the sale retried once.
        Returns (status, document, answer text, the sale's documents)."""
        s = self.s
        self.lose_databases()
        s.start_server()
        if later:
            others.append(self.sell("xml", tag + "-later", price + 2))
        status, got, text = self.send("json", tag, price)
        mine = self.receipts_by_price(s.archive(0, before + 1)).get(price, [])
        print("%s%s: retry %d %s; documents of the sale %s"
              % (what, ", a later sale" if later else "", status, got, mine), file=sys.stderr)
        if status == 200 and got is not None:
            self.assertNotIn(got, others, text)
        return status, got, text, mine

    def test_files_of_before_the_retry_put_back(self):
        """The begun sale settled as never made at the start after its cut
        (the storage stood where it was begun), made by its retry after
        another sale; the register's files of before that retry (note and
        journal, one time) put back with both databases lost; retried at
        once, and after one more sale. The journal put back says "settled,
        never made", but the start finds the storage past the note and
        names those documents in it for good: the retry is compared with
        them (the sale's own among them) and answered "unknown" naming
        it, never made twice (it was made again while the entry vouched
        by itself)."""
        for round_, later in enumerate((False, True)):
            with self.subTest(later_sale=later):
                (status, got, text), mine = self.put_back_after_the_retry(
                    "putback-%d" % round_, 81000 + 100 * round_, later)
                self.assertEqual(len(mine), 1, "made twice: %s %s" % (mine, text))
                self.assertEqual(status, 500, text)
                self.assertIn("is unknown", text)
                self.assertIn("check document %d " % mine[0][0], text)

    def mixed_copies_put_back(self, tag, price, later):
        """The begun sale (opened, killed, note older) and a copy of its
        journal taken while the server is down (the sale begun, not known);
        settled at the start, another sale S, a copy of the note then; the
        retry made; the two copies put back, both databases lost; `later`
        one more sale T; the retry again. Returns (status, document,
        answer text, the sale's documents)."""
        s = self.s
        with open(self.note(), "rb") as f:
            older = f.read()
        kept = {}
        before = s.last_number(0)

        def between():
            self.restore_older_note(older, "cache", False)()
            with open(self.journal(), "rb") as f:
                kept["journal"] = f.read()
        self.cut_off("json", tag, price, "opened-15", between)
        others = [self.sell("protocol2", tag + "-other", price + 1)]
        with open(self.note(), "rb") as f:
            kept["note"] = f.read()
        status, first, _ = self.check_retry(tag, "json", price, others, before)
        self.assertEqual(status, 200, first)
        s.stop_server()
        for path, data in ((self.journal(), kept["journal"]), (self.note(), kept["note"])):
            with open(path, "wb") as f:
                f.write(data)
        return self.retry_once_put_back("journal of the cut, note of later put back", tag, price, before, others,
                                        later)

    def test_journal_of_the_cut_note_of_later_put_back(self):
        """The note and journal of two times put back (they do not prove
        each other) and both databases lost: the retry is answered
        "unknown", never made twice."""
        status, got, text, mine = self.mixed_copies_put_back("mixed-0", 83000, False)
        self.assertEqual(len(mine), 1, "made twice: %s %s" % (mine, text))
        self.assertEqual(status, 500, text)
        self.assertIn("is unknown", text)

    def test_journal_of_the_cut_note_of_later_put_back_then_a_sale(self):
        """As above, then one more sale T before the retry: T's note makes
        the register vouch again and accounts for every document the
        storage made, and S's entry names the document after the one the
        sale was begun at; but no record accounts for the sale's own later
        document (its retry's records went with the copies), so nothing
        proves it never made. Answered "unknown", never made twice (it was
        made again while only the next document was looked at)."""
        status, got, text, mine = self.mixed_copies_put_back("mixed-1", 83100, True)
        self.assertEqual(len(mine), 1, "made twice: %s %s" % (mine, text))
        self.assertEqual(status, 500, text)
        self.assertIn("is unknown", text)

    def test_note_of_a_cut_off_sale_put_back(self):
        """Sale Q cut off when its document was opened (never made) and a
        copy of its note taken then; Q settled at the next start; sale R
        killed once the storage made its document; Q's note put back (the
        journal kept) and the cache lost. Neither R's nor Q's retry may be
        answered with the other's document, R never made twice."""
        s = self.s
        for round_, loss in enumerate(("cache", "databases")):
            with self.subTest(loss=loss):
                q, r = "cutq-%d" % round_, "cutr-%d" % round_
                qprice, rprice = 82000 + 100 * round_, 82050 + 100 * round_
                before = s.last_number(0)
                kept = {}

                def take():
                    with open(self.note(), "rb") as f:
                        kept["note"] = f.read()
                self.cut_off("json", q, qprice, "opened-15", take)
                self.cut_off("protocol2", r, rprice, "made-15",
                             self.restore_older_note(kept["note"], loss, False))
                made_r = self.receipts_by_price(s.archive(0, before + 1)).get(rprice, [])
                self.assertEqual(len(made_r), 1, made_r)
                other = self.sell("xml", q + "-other", qprice + 1)
                answers = {}
                for session, form, price in ((r, "protocol2", rprice), (q, "json", qprice), (r, "protocol2", rprice)):
                    status, got, text = self.send(form, session, price)
                    answers.setdefault(session, []).append((status, got))
                    docs = self.receipts_by_price(s.archive(0, before + 1))
                    if status == 200 and got is not None:
                        self.assertEqual(got, docs.get(price, [None])[-1], (session, text))
                        self.assertNotIn(got, (other,) + tuple(d for p, ds in docs.items() if p != price
                                                               for d in ds), (session, text))
                    else:
                        self.assertEqual(status, 500, (session, text))
                docs = self.receipts_by_price(s.archive(0, before + 1))
                print("note of cut-off Q put back, R made, %s lost: %s; R's documents %s, Q's %s"
                      % (loss, answers, docs.get(rprice), docs.get(qprice)), file=sys.stderr)
                self.assertEqual(docs.get(rprice), made_r, answers)
                self.assertLessEqual(len(docs.get(qprice, [])), 1, answers)


    def test_begun_made_journal_cut(self):
        """The begun sale killed once the storage made it, the note as it
        stood before, both databases lost and the journal's last line (the
        sale's entry) cut in half; another sale; the retry: answered
        "unknown" or with its document; made again only when every trace
        went with the cut and after the start named the documents."""
        s = self.s
        session, price = "begun-cut", 84000
        with open(self.note(), "rb") as f:
            older = f.read()
        before = s.last_number(0)

        def between():
            self.restore_older_note(older, "databases", False)()
            with open(self.journal(), "rb") as f:
                data = f.read()
            last = data.rstrip(b"\n").rfind(b"\n") + 1
            with open(self.journal(), "wb") as f:
                f.write(data[:last + (len(data) - last) // 2])
        mark = len(breaker_journals.BreakerJournals.main_log(self))
        self.cut_off("xml", session, price, "made-15", between)
        made = self.receipts_by_price(s.archive(0, before + 1)).get(price, [])
        self.assertEqual(len(made), 1, made)
        other = self.sell("json", session + "-other", price + 1)
        status, got, text = self.send("xml", session, price)
        mine = self.receipts_by_price(s.archive(0, before + 1)).get(price, [])
        print("begun, made, journal cut: retry %d %s; documents of the sale %s" % (status, got, mine),
              file=sys.stderr)
        self.assertNotEqual(got, other, text)
        if len(mine) > 1:
            since = breaker_journals.BreakerJournals.main_log(self)[mark:]
            named = since.find("may be of requests no surviving record names")
            self.assertTrue(0 <= named < since.find("CHECK_PROCESSED"), since[:6000])
        elif status == 200 and got is not None:
            self.assertEqual([got], mine, text)
        else:
            self.assertEqual(status, 500, text)


class BegunModuleReplaced(stack.StackCase):
    """The begun sale killed once the storage made its document, its note
    as it stood before the sale, both databases lost; the module replaced
    before the retry and a sale made on the new one: the retry is never
    made on the new module nor answered with one of its documents."""
    NAME = "breaker-begun-module"
    send, sell, receipts_by_price, registers, note, databases = (
        BegunClaims.send, BegunClaims.sell, BegunClaims.receipts_by_price, BegunClaims.registers, BegunClaims.note,
        BegunClaims.databases)
    cut_off, restore_older_note, lose_databases, lose_cache = (
        BegunClaims.cut_off, BegunClaims.restore_older_note, BegunClaims.lose_databases, BegunClaims.lose_cache)

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)

    def test_begun_made_then_module_replaced(self):
        s = self.s
        session, price = "begun-module", 85000
        with open(self.note(), "rb") as f:
            older = f.read()
        old = s.module(0)["fsNumber"]
        self.cut_off("json", session, price, "made-15", self.restore_older_note(older, "databases", False))
        made = self.receipts_by_price(s.archive(0)).get(price, [])
        self.assertEqual(len(made), 1, made)
        cache_loss.DayJournal.replace_module(self, "9999078900876543")
        other = self.sell("protocol2", session + "-other", price + 1)
        answers = []
        for _ in range(2):
            status, got, text = self.send("json", session, price)
            answers.append((status, got))
            self.assertNotEqual(got, other, text)
            self.assertIsNone(self.receipts_by_price(s.archive(0)).get(price), text)
            self.assertEqual(status, 500, text)
            self.assertIn("is unknown", text)
        print("begun, made on %s, module replaced: %s" % (old, answers), file=sys.stderr)


class RerouteFaults(stack.StackCase):
    NAME = "breaker-reroute"
    BOARDS = 2
    databases, lose_cache = breaker_journals.BreakerJournals.databases, breaker_journals.BreakerJournals.lose_cache

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)
        cls.open_shift_by_a_receipt(1)

    def setUp(self):
        if self.s.server is None or self.s.server.poll() is not None:
            self.s.start_server()  # a case cut short with the server killed
        for board in (0, 1):
            self.s.ctl("replug", board, check=False)
            self.s.ctl("fault", board, "clear", check=False)
        for board in (0, 1):
            self.served(board)

    def served(self, board):
        self.s.served(board)

    def made(self, price):
        return [(b, d["number"], d["sign"]) for b in (0, 1) for d in self.s.archive(b)
                if d["type"] == 3 and d.amount(1020) == price]

    def by_inn(self, session, price):
        body = self.s.receipt_body(session, [("Routed", price, 1)])
        path = "/fiscalcheck.json?clientid=%s&inn=%s" % (stack.CLIENT_ID, stack.INN)
        status, _, _, data = self.s.call("POST", path, body)
        return self.parse(status, data)

    def by_serial(self, board, session, price):
        status, answer = self.s.receipt(board, session, [("Routed", price, 1)])
        return status, find_key(answer, "result") if status == 200 else None, answer

    @staticmethod
    def parse(status, data):
        text = data.decode("utf-8", "replace")
        try:
            answer = json.loads(text)
        except ValueError:
            answer = {"raw": text}
        return status, find_key(answer, "result") if status == 200 else None, answer

    def commands(self, board, code):
        return int(self.s.module(board)["commands"].get("%x" % code, 0))

    def routed(self, session):
        """The server's lines saying the request was routed on."""
        return [line for line in self.s.server_log().splitlines()
                if " %s refused " % session in line and "routed to register" in line]

    def steer(self, board):
        """Routing by taxpayer prefers `board`: the other says 5,000 more
        documents wait for the operator, and its register has read it."""
        other = 1 - board
        self.s.ctl("fault", other, "busy", 5000)

        def seen():
            status, answer = self.s.get_json("fsstatus", other)
            return status == 200 and (find_key(answer, "offlineDocsCount") or 0) >= 5000
        wait_for(seen, 30, "board %d's unsent documents seen" % other, step=0.2)

    def assert_one(self, price, answers):
        """One document of the sale in all; every answer names it or does
        not name a document."""
        made = self.made(price)
        self.assertLessEqual(len(made), 1, (made, answers))
        for what, (status, result, answer) in answers.items():
            if status == 200 and result == 0:
                self.assertEqual(len(made), 1, (what, answer))
                self.assertEqual(answer_document(answer), made[0][1:], (what, answer))
        return made

    def test_pulled_while_the_storage_holds_the_completing_command(self):
        s = self.s
        session, price = "held-pulled", 82000
        self.steer(0)
        try:
            held = self.commands(0, MAKE_RECEIPT)
            s.ctl("fault", 0, "stall", MAKE_RECEIPT, 3000)
            outcome = []
            sender = threading.Thread(target=lambda: outcome.append(self.by_inn(session, price)))
            sender.start()
            wait_for(lambda: self.commands(0, MAKE_RECEIPT) > held, 30, "the completing command held")
            s.ctl("unplug", 0)
            sender.join(120)
            answers = {"first": outcome[0]}
            self.assertEqual(self.made(price)[0][0] if self.made(price) else 0, 0)
            self.assertNotEqual(outcome[0][:2], (200, 0), outcome)
            for route in ("taxpayer", "serial of register 1"):
                answers[route] = self.by_inn(session, price) if route == "taxpayer" else \
                    self.by_serial(1, session, price)
                self.assertNotEqual(answers[route][:2], (200, 0), (route, answers[route]))
                self.assertEqual([m[0] for m in self.made(price)], [0], (route, answers[route]))
            s.ctl("replug", 0)
            self.served(0)
            deadline = time.monotonic() + 30
            while True:
                answers["after"] = self.by_inn(session, price)
                if answers["after"][:2] == (200, 0) or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            print("pulled while held: %s" % {k: v[:2] for k, v in answers.items()}, file=sys.stderr)
            self.assertEqual(self.routed(session), [], answers)
            made = self.assert_one(price, answers)
            self.assertEqual([m[0] for m in made], [0], answers)
            self.assertEqual(answers["after"][:2], (200, 0), answers["after"])
        finally:
            s.ctl("fault", 1, "busy", "off")

    def routed_then_killed(self, session, price, point, unplug=()):
        """The sale by taxpayer routed on past register 0 (its board pulled
        at the opening command) and the server killed at `point`; then
        register 1's busy fault off, the check cache lost, board 0 back (the
        boards in `unplug` pulled) and the server started again."""
        s = self.s
        self.steer(0)
        s.ctl("fault", 0, "unplug-at", OPEN_RECEIPT, 1)
        s.restart_server({"NALVEX_CRASH_POINT": point})
        sender = threading.Thread(target=lambda: self.swallow(lambda: self.by_inn(session, price)))
        sender.start()
        self.assertEqual(s.wait_server_exit(120), -9, "the server ended otherwise than at " + point)
        sender.join(60)
        s.ctl("fault", 1, "busy", "off")
        self.lose_cache()
        s.ctl("replug", 0)
        for board in unplug:
            s.ctl("unplug", board)
        s.start_server()

    def test_routed_on_then_killed_cache_lost(self):
        s = self.s
        for round_, point in enumerate(("opened-15", "made-15", "completed-15", "answer-before-cache")):
            with self.subTest(point=point):
                session, price = "routed-killed-%d" % round_, 83000 + 100 * round_
                self.routed_then_killed(session, price, point)
                self.served(0)
                self.served(1)
                at_cut = self.made(price)
                if point != "opened-15":
                    self.assertEqual([m[0] for m in at_cut], [1])
                self.assertEqual(len(self.routed(session)), 1, point)
                answers = {}
                for route in ("taxpayer", "serial of register 0", "serial of register 1", "taxpayer again"):
                    if route.startswith("taxpayer"):
                        answers[route] = self.by_inn(session, price)
                    else:
                        answers[route] = self.by_serial(int(route[-1]), session, price)
                    self.assert_one(price, answers)
                made = self.made(price)
                print("routed on, killed at %-19s made at the cut %s, after %s; %s"
                      % (point, [m[0] for m in at_cut], [m[0] for m in made],
                         {k: v[:2] for k, v in answers.items()}), file=sys.stderr)
                if at_cut:
                    self.assertEqual(made, at_cut)

    def test_routed_on_made_then_that_board_away(self):
        """Routed on past register 0 (board pulled at the opening command),
        the server killed once register 1's storage made the document, the
        check cache lost, register 0 back and register 1's board away: the
        retry by taxpayer and by register 0's serial is never made on
        register 0; register 1 back, the retry by taxpayer gets the one
        document."""
        s = self.s
        for round_, point in enumerate(("made-15", "answer-before-cache")):
            with self.subTest(point=point):
                session, price = "routed-away-%d" % round_, 86000 + 100 * round_
                self.routed_then_killed(session, price, point, unplug=(1,))
                self.served(0)
                at_cut = self.made(price)
                self.assertEqual([m[0] for m in at_cut], [1])
                answers = {"taxpayer": self.by_inn(session, price),
                           "serial of register 0": self.by_serial(0, session, price)}
                self.assertEqual(self.made(price), at_cut, answers)
                for what, answer in answers.items():
                    self.assertNotEqual(answer[:2], (200, 0), (what, answer))
                s.ctl("replug", 1)
                self.served(1)
                deadline = time.monotonic() + 30
                while True:
                    answers["back"] = self.by_inn(session, price)
                    if answers["back"][:2] == (200, 0) or time.monotonic() > deadline:
                        break
                    time.sleep(0.5)
                print("routed on, killed at %-19s register 1 away: %s"
                      % (point, {k: v[:2] for k, v in answers.items()}), file=sys.stderr)
                self.assertEqual(self.assert_one(price, answers), at_cut, answers)
                self.assertEqual(answers["back"][:2], (200, 0), answers)

    @staticmethod
    def busy(status, answer):
        """A sale refused while the storage holds over 20,000 unsent
        documents: 500, busy (nothing made)."""
        return status == 500 and "ФН занят" in answer.get("raw", json.dumps(answer, ensure_ascii=False))

    def test_busy_from_the_answer_on(self):
        """By taxpayer, the storage of the register chosen starts to hold
        over 20,000 unsent documents while it holds the sale's completing
        command: the sale is answered made; the next sale named to that
        register is refused busy with nothing made, the next by taxpayer is
        made on the other register; the unsent sent (the count back under
        the bound), a sale named to it is made once within the time the
        status is read in."""
        s = self.s
        session, price = "busy-answer", 87000
        self.steer(0)
        try:
            held = self.commands(0, MAKE_RECEIPT)
            s.ctl("fault", 0, "stall", MAKE_RECEIPT, 2000)
            outcome = []
            sender = threading.Thread(target=lambda: outcome.append(self.by_inn(session, price)))
            sender.start()
            wait_for(lambda: self.commands(0, MAKE_RECEIPT) > held, 30, "the completing command held")
            s.ctl("fault", 0, "busy", "on")
            sender.join(120)
            self.assertEqual(outcome[0][:2], (200, 0), outcome)
            self.assertEqual([m[0] for m in self.made(price)], [0], outcome)
            answers = {"named": self.by_serial(0, session + "-named", price + 1)}
            self.assertTrue(self.busy(*answers["named"][::2]), answers["named"])
            self.assertEqual(self.made(price + 1), [], answers)
            answers["taxpayer"] = self.by_inn(session + "-inn", price + 2)
            self.assertEqual(answers["taxpayer"][:2], (200, 0), answers["taxpayer"])
            self.assertEqual([m[0] for m in self.made(price + 2)], [1], answers)
            s.ctl("fault", 0, "busy", "off")
            # Until the register reads its storage's count again (a generous
            # wait: the sanitizer's build beside other work has needed more
            # than 30 s).
            deadline = time.monotonic() + 120
            while True:
                answers["named after"] = self.by_serial(0, session + "-named", price + 1)
                if not self.busy(*answers["named after"][::2]) or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            print("busy from the answer on: %s" % {k: v[:2] for k, v in answers.items()}, file=sys.stderr)
            self.assertEqual(answers["named after"][:2], (200, 0), answers["named after"])
            self.assertEqual([m[0] for m in self.made(price + 1)], [0], answers)
        finally:
            s.ctl("fault", 0, "busy", "off")
            s.ctl("fault", 1, "busy", "off")

    def test_both_refusing_then_one_back(self):
        """Both registers refuse the sale for their state (both boards
        pulled as the opening command arrives, or register 0's module ended
        and register 1's board pulled): one answer, not a 409, nothing made
        or kept; register 1 back, the retry by taxpayer made there once;
        register 0 serving again, the retry gets that document."""
        s = self.s
        for round_, (what, faults) in enumerate((
                ("both pulled", (("unplug-at", OPEN_RECEIPT, 1), ("unplug-at", OPEN_RECEIPT, 1))),
                ("ended and pulled", (("expired", "on"), ("unplug-at", OPEN_RECEIPT, 1))))):
            with self.subTest(what=what):
                self.setUp()
                session, price = "both-refusing-%d" % round_, 84000 + 100 * round_
                for board, fault in enumerate(faults):
                    s.ctl("fault", board, *fault)
                answers = {what: self.by_inn(session, price)}
                self.assertNotEqual(answers[what][:2], (200, 0), answers)
                self.assertNotEqual(answers[what][0], 409, answers)
                self.assertEqual((self.made(price), s.cache_rows(session)), ([], []), answers)
                self.assertEqual(len(self.routed(session)), 1, answers)
                s.ctl("replug", 1)
                self.served(1)
                answers["one back"] = self.by_inn(session, price)
                self.assertEqual(answers["one back"][:2], (200, 0), answers)
                s.ctl("fault", 0, "clear")
                s.ctl("replug", 0)
                self.served(0)
                answers["both back"] = self.by_inn(session, price)
                answers["by serial 0"] = self.by_serial(0, session, price)
                print("%s, one back: %s" % (what, {k: v[:2] for k, v in answers.items()}), file=sys.stderr)
                made = self.assert_one(price, answers)
                self.assertEqual([m[0] for m in made], [1], answers)
                self.assertEqual(answers["both back"][:2], (200, 0), answers)

    def test_same_id_on_two_connections_while_routed_on(self):
        s = self.s
        for round_ in range(3):
            with self.subTest(round=round_):
                session, price = "racing-%d" % round_, 85000 + 100 * round_
                self.steer(0)
                s.ctl("fault", 0, "unplug-at", OPEN_RECEIPT, 1)
                s.ctl("fault", 1, "stall", MAKE_RECEIPT, 300)
                answers = {}
                go = threading.Barrier(2)

                def send(name):
                    go.wait()
                    answers[name] = self.by_inn(session, price)
                threads = [threading.Thread(target=send, args=(n,)) for n in ("first", "second")]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(120)
                s.ctl("fault", 1, "busy", "off")
                s.ctl("fault", 1, "clear")
                s.ctl("replug", 0)
                self.served(0)
                answers["after"] = self.by_inn(session, price)
                print("same id on two connections: %s" % {k: v[:2] for k, v in answers.items()}, file=sys.stderr)
                made = self.assert_one(price, answers)
                self.assertEqual(len(made), 1, answers)
                self.assertEqual(answers["after"][:2], (200, 0), answers)
                self.assertGreaterEqual(len(self.routed(session)), 1, answers)

    @staticmethod
    def swallow(call):
        try:
            call()
        except (OSError, ValueError):
            pass


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
