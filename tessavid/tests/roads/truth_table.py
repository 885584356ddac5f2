#!/usr/bin/env python3
"""The table of truth of docs/api.md ("What a retry is answered"), walked on
the whole system: a receipt stopped at each stage its register's note can
stand at, each fault after it, and the one answer its retry gets on its
register, by taxpayer (INN), by registration number and on another register.

Stages: never begun (waiting in its register's queue behind another till's
receipt), opened (the server killed after the opening command), completing
command sent (the storage makes it and answers late; the server killed
meanwhile), not taken (the board pulled out as the completing command
arrives: answered 233), made (the server killed after the storage made it).
Faults: restart, kill, board away, module replaced, check cache lost. Each
request is sent in one form (JSON, protocol 2, XML), the forms rotating from
a start drawn from the seed (TRUTH_SEED, default 74): every cell is walked
once (on each route), in one form; every route meets every form across the
groups of a row, not every cell in every form (a run per form would take
three times as long).

Cells walked: not taken x {restart, kill, board away, module replaced, cache
lost}; never begun x {restart, kill, board away, cache lost, module replaced
(closed through its register first, or not)}; refused as the register cannot
enter the receipts' mode (a new module not registered yet, or a register
never registered: 168) x its retry once registered; a normal stop (SIGTERM) at the
shift opening a receipt makes on its way (begun, or its completing command
sent), at the receipt's opening and at its completing command x {its board
there, away};
completing command sent (made by the storage) x {restart, kill, board away,
cache lost, module replaced}; opened x {kill, board
away, module replaced, cache lost}; made with its answer lost x {kill, board
away, module replaced, cache lost}; made and answered x restart. Beside
the table: the shift opening on a receipt's way not taken (the board pulled
out, or the storage refusing), in each form; not taken x the module replaced
while the board is out, for a return, a correction, the shift's opening and
closing, the settlements report, a re-registration and the test receipt; a
first registration not taken (FirstRegistration).

Usage: truth_table.py <build dir> [unittest arguments]"""

import json
import os
import random
import re
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import find_key, wait_for  # noqa: E402

BEGIN_SHIFT_OPENING, MAKE_SHIFT_OPENING, BEGIN_RECEIPT, MAKE_RECEIPT = 0x11, 0x12, 0x15, 0x16
ROUTES = ("own", "inn", "regnum", "other")
FORMS = ("json", "protocol2", "xml")
SEED = int(os.environ.get("TRUTH_SEED", "74"))


def request(session, price, form):
    """The receipt's body in the form, and the route's file type."""
    item = {"tag": 1059, "fiscprops": [
        {"tag": 1214, "value": 4}, {"tag": 1212, "value": 1}, {"tag": 1030, "value": "Truth"},
        {"tag": 1079, "value": price}, {"tag": 1023, "value": "1"}, {"tag": 1199, "value": 1}]}
    if form == "json":
        return {"protocol": 1, "document": {"sessionId": session, "data": {
            "type": 1, "fiscprops": [item, {"tag": 1031, "value": price}]}}}, "json"
    if form == "protocol2":
        line = {"p1214": 4, "p1212": 1, "p1030": "Truth", "p1079": price, "p1023": "1", "p1199": 1}
        return {"protocol": 2, "document": {"sessionId": session, "data": {
            "type": 1, "bso": {"p1059": [line], "p1031": price}}}}, "json"
    return ('<?xml version="1.0" encoding="UTF-8"?><document><sessionid>%s</sessionid><data><type>1</type>'
            '<fiscprops><prop tag="1059"><fiscprops><prop tag="1214" value="4"/><prop tag="1212" value="1"/>'
            '<prop tag="1030" value="Truth"/><prop tag="1079" value="%d"/><prop tag="1023" value="1"/>'
            '<prop tag="1199" value="1"/></fiscprops></prop><prop tag="1031" value="%d"/></fiscprops></data>'
            '</document>' % (session, price, price)), "xml"


class Sale:
    """One receipt request: its session, price (unique in the run, so its
    documents are found in the archives) and form."""

    count = 0  # of the run: every sale's session and price are its own

    def __init__(self, case, route):
        Sale.count += 1
        self.session = "truth-%s-%d" % (route, Sale.count)
        self.price = 30000 + Sale.count * 10
        # The forms rotate from a seeded start: a group of four sales (one
        # per route) shifts the route a form meets by one, so that every
        # route meets every form within three groups.
        self.form = FORMS[(Sale.count + case.offset) % len(FORMS)]
        self.route = route

    def send(self, s, route=None, board=0):
        """POST it on a route; (status, result or None, answer text)."""
        route = route or self.route
        body, ext = request(self.session, self.price, self.form)
        query = {"own": "frmodel=%d&frserial=%d" % (stack.MODEL, stack.SERIALS[board]),
                 "other": "frmodel=%d&frserial=%d" % (stack.MODEL, stack.SERIALS[1 - board]),
                 "inn": "inn=%s" % stack.INN,
                 "regnum": "frregnum=%s" % stack.registration_number(stack.SERIALS[board])}[route]
        path = "/fiscalcheck.%s?clientid=%s&%s" % (ext, stack.CLIENT_ID, query)
        status, _, _, data = s.call("POST", path, body, fmt=ext)
        text = data.decode("utf-8", "replace")
        result = None
        if ext == "xml":
            m = re.search(r"<result>(\d+)</result>", text)
            result = int(m.group(1)) if m else None
        elif status == 200:
            result = find_key(json.loads(text), "result")
        return status, result, text


class TruthTable(stack.StackCase):
    BOARDS = 2
    NAME = "truth-table"

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)
        cls.open_shift_by_a_receipt(1)
        cls.offset = random.Random(SEED).randrange(len(FORMS))
        cls.modules = 0

    # -- what the archives hold
    def made(self, sale):
        """The receipts of the sale on each board: [(number, sign)] per board."""
        return [[(d["number"], d["sign"]) for d in self.s.archive(b)
                 if d["type"] == 3 and d.amount(1020) == sale.price] for b in (0, 1)]

    def restart(self, kill=False, env=None, away=()):
        """The server stopped (killed) and started again, the boards not
        `away` served before it goes on."""
        s = self.s
        if kill:
            s.kill_server()
        else:
            s.stop_server()
        for board in away:
            s.ctl("unplug", board)
        s.start_server(env)
        self.serve_all(away)

    def serve_all(self, away=()):
        for board in (0, 1):
            if board not in away:
                self.served(board)

    def served(self, board):
        self.s.served(board)

    # -- the answers of the table
    def assert_runs(self, sale, answer, before=None):
        """It ran as new: 200, result 0, one receipt made in all (on the
        board the route names when it names one)."""
        status, result, text = answer
        self.assertEqual((status, result), (200, 0), "%s %s: %s" % (sale.session, sale.form, text[:400]))
        made = self.made(sale)
        self.assertEqual(len(made[0]) + len(made[1]), 1 + len(before or []), (sale.session, made))
        if sale.route in ("own", "regnum"):
            self.assertEqual(len(made[0]) - len(before or []), 1, (sale.session, made))
        if sale.route == "other":
            self.assertEqual(len(made[1]), 1, (sale.session, made))

    def assert_answer(self, sale, answer, status, unknown=False):
        self.assertEqual(answer[0], status, "%s %s %s: %s" % (sale.session, sale.form, sale.route, answer[2][:400]))
        self.assertEqual("is unknown" in answer[2], unknown, "%s: %s" % (sale.session, answer[2][:400]))

    def assert_its_document(self, sale, answer, made):
        status, result, text = answer
        self.assertEqual((status, result), (200, 0), "%s %s: %s" % (sale.session, sale.form, text[:400]))
        self.assertIn(str(made[0][1]), text)
        self.assertEqual(self.made(sale), [made, []])

    # -- the stages
    def not_taken(self, sales):
        """Each sale answered 233: the board pulled out as its completing
        command arrives; the server started again with the board back (a
        register sees a board come back within a probe's 10 s otherwise)."""
        s = self.s
        for sale in sales:
            s.ctl("fault", 0, "unplug-at", MAKE_RECEIPT, 1)
            status, result, text = sale.send(s, "own")
            self.assertEqual((status, result), (200, 233), text[:400])
            s.kill_server()
            s.ctl("replug", 0)
            s.start_server()
            self.serve_all()
        self.assertIn("the storage took no completing command", s.server_log())

    def cut_off(self, sale, point):
        """The server killed at the crash point of the sale's receipt."""
        s = self.s
        s.restart_server({"NALVEX_CRASH_POINT": point})
        sender = threading.Thread(target=lambda: self.swallow(lambda: sale.send(s, "own")))
        sender.start()
        self.assertEqual(s.wait_server_exit(120), -9, "the server ended otherwise than at " + point)
        sender.join(60)

    def queued_behind(self, waiting, kill=True):
        """A receipt whose completing command the storage answers late (it
        makes it at once), the `waiting` sales queued behind it on the same
        register, the server killed (or stopped) meanwhile; the first sale."""
        s = self.s
        first = Sale(self, "own")
        s.ctl("fault", 0, "stall", MAKE_RECEIPT, 60000, 1)
        threads = [threading.Thread(target=lambda: self.swallow(lambda: first.send(s, "own")))]
        threads[0].start()
        wait_for(lambda: self.made(first)[0], 30, "the first receipt made by the storage", step=0.1)
        for sale in waiting:
            threads.append(threading.Thread(target=lambda sale=sale: self.swallow(lambda: sale.send(s, "own"))))
            threads[-1].start()
        wait_for(lambda: all(s.cache_rows(sale.session) for sale in waiting), 30, "the queued rows stored",
                 step=0.1)
        if kill:
            s.kill_server()
        else:
            s.stop_server()
        for t in threads:
            t.join(60)
        # The board's power lost too: its late answer never comes.
        s.kill_boardsim()
        s.start_boardsim()
        return first

    @staticmethod
    def swallow(send):
        try:
            send()
        except OSError:  # the connection dies with the server
            pass

    # -- the faults
    def lose_cache(self):
        s = self.s
        s.kill_server()
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(s.cache_file + suffix):
                os.remove(s.cache_file + suffix)
        s.start_server()
        self.serve_all()

    def replace_module(self, close_storage=False, register=True):
        """Board 0's storage module replaced and registered when `register`
        (its shift closed first, and the module closed by its closing report
        when `close_storage`); the receipts after it open the new shift."""
        s = self.s
        if s.module(0)["shiftOpen"]:
            status, answer = s.close_shift(0)
            self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
        if close_storage:
            # Every document at the operator: the storage closes only then.
            wait_for(lambda: s.module(0)["unsent"] == 0, 120, "the documents at the operator", step=0.2)
            status, answer = s.get_json("closefs", 0)
            self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        self.plug_new_module()
        if register:
            self.register_module()

    def plug_new_module(self):
        """A new storage module plugged into board 0 (the board out and in
        again), not registered yet; its register waited for to find the
        board again (a status read may answer before it lost it)."""
        s = self.s
        TruthTable.modules += 1
        TruthTable.old_module = s.module(0)["fsNumber"]
        key = "%d##%d board " % (stack.MODEL, stack.SERIALS[0])

        def found():
            log = s.server_log()
            return log.count(key + "ready") + log.count(key + "plugged back in")
        before = found()
        s.ctl("newmodule", 0, "99990789007%05d" % TruthTable.modules)
        wait_for(lambda: found() > before, 60, "board 0 found again", step=0.2)
        self.served(0)

    def register_module(self):
        """The module plugged into board 0 registered for a replacement."""
        s = self.s
        body = s.fiscalise_body(0, "truth-module-%d" % TruthTable.modules)
        body["document"]["data"]["fiscprops"].append({"tag": 1101, "value": 1})
        status, answer = s.post_json("fiscalize", 0, body)
        self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)

    # -- the rows of the table
    def test_not_taken(self):
        """Not taken: settled as not made at once; its retry runs as new
        wherever it is sent, whatever came after (the board away: 404
        without "unknown" on its register)."""
        s = self.s
        for fault in ("restart", "kill", "board away", "module replaced", "cache lost"):
            with self.subTest(fault=fault):
                sales = [Sale(self, route) for route in ROUTES]
                self.not_taken(sales)
                if fault == "restart":
                    self.restart()
                elif fault == "kill":
                    self.restart(kill=True)
                elif fault == "board away":
                    self.restart(kill=True, away=(0,))
                elif fault == "module replaced":
                    self.replace_module()
                else:
                    self.lose_cache()
                for sale in sales:
                    answer = sale.send(s)
                    if fault == "board away" and sale.route in ("own", "regnum"):
                        self.assert_answer(sale, answer, 404)
                        self.assertEqual(self.made(sale), [[], []])
                    else:
                        self.assert_runs(sale, answer)
                if fault == "board away":
                    s.ctl("replug", 0)
                    self.served(0)
                    for sale in sales:
                        if sale.route in ("own", "regnum"):
                            self.assert_runs(sale, sale.send(s))

    def test_never_begun_and_completing_sent(self):
        """Never begun (queued behind another till's receipt when the server
        was killed): a new request wherever it goes, its register away (404
        without "unknown") or back. Completing command sent (the receipt it
        waited behind, made by the storage): its document once the register
        can tell, "unknown" (404) while its board is away, 409 elsewhere."""
        s = self.s
        for fault in ("board away", "restart", "kill", "cache lost", "module replaced", "module closed, replaced"):
            with self.subTest(fault=fault):
                sales = [Sale(self, route) for route in ROUTES]
                first = self.queued_behind(sales, kill=fault != "restart")
                made = self.made(first)[0]
                self.assertEqual(len(made), 1, made)
                if fault == "board away":
                    s.ctl("unplug", 0)
                s.start_server()
                self.serve_all((0,) if fault == "board away" else ())
                if fault == "cache lost":
                    self.lose_cache()
                if fault == "module replaced":
                    # Nothing proves for the old module that they never
                    # began there: "unknown", never made on the new one.
                    self.replace_module()
                    for sale in sales + [first]:
                        answer = sale.send(s, "other")
                        self.assert_answer(sale, answer, 409)
                        for route in ("own", "inn", "regnum"):
                            answer = sale.send(s, route)
                            self.assert_answer(sale, answer, 500, unknown=True)
                            self.assertIn("of storage %s" % self.old_module, answer[2])
                        self.assertEqual(self.made(sale), [[], []])  # the new module's archive
                    continue
                if fault == "module closed, replaced":
                    # The module was closed through its register: nothing
                    # could be begun on it since, and its register's journal
                    # vouches that the queued sales were never begun there.
                    # They run (on the new module, by INN, elsewhere); the
                    # first, made on the closed module, stays unknown.
                    self.replace_module(close_storage=True)
                    for sale in sales:
                        self.assert_runs(sale, sale.send(s))
                    self.assert_answer(first, first.send(s, "other"), 409)
                    for route in ("own", "inn", "regnum"):
                        answer = first.send(s, route)
                        self.assert_answer(first, answer, 500, unknown=True)
                        self.assertIn("of storage %s" % self.old_module, answer[2])
                    continue
                if fault == "board away":
                    self.assert_answer(first, first.send(s, "other"), 409)
                    for route in ("own", "regnum", "inn"):
                        self.assert_answer(first, first.send(s, route), 404, unknown=True)
                for sale in sales:
                    answer = sale.send(s)
                    if fault == "board away" and sale.route in ("own", "regnum"):
                        self.assert_answer(sale, answer, 404)
                    else:
                        self.assert_runs(sale, answer)
                if fault == "board away":
                    s.ctl("replug", 0)
                    self.served(0)
                    for sale in sales:
                        if sale.route in ("own", "regnum"):
                            self.assert_runs(sale, sale.send(s))
                self.assert_answer(first, first.send(s, "other"), 409)
                for route in ("own", "inn", "regnum"):
                    self.assert_its_document(first, first.send(s, route), made)

    def test_opened(self):
        """Opened, then the server killed: the start settles it with the
        storage (not made) and its retry runs as new wherever it goes; with
        the board away at the start it is "unknown" (404) on its register,
        409 elsewhere, until the board is back."""
        s = self.s
        for fault in ("kill", "cache lost", "module replaced"):
            with self.subTest(fault=fault):
                sales = [Sale(self, route) for route in ROUTES]
                for sale in sales:
                    self.cut_off(sale, "opened-%x" % BEGIN_RECEIPT)
                    start = len(s.server_log())
                    s.start_server()
                    self.serve_all()
                    wait_for(lambda: "cut off on its way was not made by the storage" in s.server_log()[start:], 30,
                             "the cut-off settled at the start")
                if fault == "cache lost":
                    self.lose_cache()
                elif fault == "module replaced":
                    self.replace_module()
                for sale in sales:
                    self.assert_runs(sale, sale.send(s))
        with self.subTest(fault="board away"):
            sale = Sale(self, "own")
            self.cut_off(sale, "opened-%x" % BEGIN_RECEIPT)
            s.ctl("unplug", 0)
            s.start_server()
            self.served(1)
            self.assert_answer(sale, sale.send(s, "other"), 409)
            for route in ("regnum", "inn", "own"):
                self.assert_answer(sale, sale.send(s, route), 404, unknown=True)
            s.ctl("replug", 0)
            self.served(0)
            self.assert_runs(sale, sale.send(s))

    def test_made(self):
        """Made, then the server killed: the start records it from the
        archive (the documents store, the request's record; nothing named
        as unaccounted); its retry gets its document on its register, by
        INN and by registration number, 409 elsewhere; the board away:
        "unknown" (404) naming its register; the module replaced: 500
        naming the old module's document."""
        s = self.s
        for fault in ("kill", "cache lost", "board away", "module replaced"):
            with self.subTest(fault=fault):
                sale = Sale(self, "own")
                self.cut_off(sale, "made-%x" % BEGIN_RECEIPT)
                made = self.made(sale)[0]
                self.assertEqual(len(made), 1, made)
                if fault == "board away":
                    s.ctl("unplug", 0)
                start = len(s.server_log())
                s.start_server()
                self.serve_all((0,) if fault == "board away" else ())
                if fault != "board away":
                    wait_for(lambda: "of a cut-off task was made by the storage and is recorded from the archive"
                             in s.server_log()[start:], 30, "the cut-off recorded at the start")
                    self.assertTrue(any(d["docNumber"] == made[0][0] for d in s.stored_documents(0)))
                    wait_for(lambda: "the documents store compared with storage" in s.server_log()[start:], 30,
                             "the start's comparison with the documents store")
                    log = s.server_log()[start:]
                    self.assertNotIn("no record accounts for", log)
                    self.assertNotIn("are not in the documents store", log)
                if fault == "cache lost":
                    self.lose_cache()
                self.assert_answer(sale, sale.send(s, "other"), 409)
                if fault == "board away":
                    for route in ("own", "regnum", "inn"):
                        self.assert_answer(sale, sale.send(s, route), 404, unknown=True)
                    s.ctl("replug", 0)
                    self.served(0)
                if fault == "module replaced":
                    self.replace_module()
                    for route in ("own", "regnum", "inn"):
                        answer = sale.send(s, route)
                        self.assert_answer(sale, answer, 500, unknown=True)
                        self.assertIn("check document %d of storage" % made[0][0], answer[2])
                    self.assertEqual(self.made(sale), [[], []])  # nothing on the new module
                    continue
                for route in ("own", "inn", "regnum"):
                    self.assert_its_document(sale, sale.send(s, route), made)

    def stopped_during(self, sale, command):
        """The storage takes `command` of the sale's road at once and answers
        it late; the server stopped the normal way (SIGTERM) meanwhile, and
        the board's power lost with the late answer. The sale's own answer
        ((status, result, text); None when the connection ended without)."""
        s = self.s
        s.ctl("fault", 0, "stall", command, 60000, 1)
        got = []
        sender = threading.Thread(target=lambda: self.swallow(lambda: got.append(sale.send(s, "own"))))
        sender.start()
        if command == MAKE_RECEIPT:
            wait_for(lambda: self.made(sale)[0], 30, "the receipt made by the storage", step=0.1)
        elif command == MAKE_SHIFT_OPENING:
            wait_for(lambda: s.module(0)["shiftOpen"], 30, "the shift opened by the storage", step=0.1)
        else:
            wait_for(lambda: s.module(0)["openDocument"] != 0, 30, "the document opened by the storage", step=0.1)
        s.stop_server()
        sender.join(60)
        s.kill_boardsim()
        s.start_boardsim()
        return got[0] if got else None

    def test_clean_stop(self):
        """A normal stop (SIGTERM) while a receipt's note stands at the
        opening of the shift it opens on its way (the storage began it), at
        that opening's completing command (the storage made it), at the
        receipt's own opening (the storage began it) or at its completing
        command (the storage made it). A stop waits for the storage briefly:
        an opening whose answer it did not read is settled as not made at
        once, as nothing can be made without the completing command (plain
        404 while its board is away, runs elsewhere); a completing command
        sent is left to the start, which records the document from the
        archive (its document; "unknown" while its board is away). The
        stop's own answer never says that something was made that was not,
        nor the reverse."""
        s = self.s

        def openings():
            return [d for d in s.archive(0) if d["type"] == 2]
        stages = (("shift opening sent", BEGIN_SHIFT_OPENING, False),
                  ("shift opening's completing command sent", MAKE_SHIFT_OPENING, False),
                  ("opened", BEGIN_RECEIPT, False), ("completing command sent", MAKE_RECEIPT, True))
        for stage, command, makes in stages:
            for away in (False, True):
                with self.subTest(stage=stage, away=away):
                    routes = ROUTES if not away else ("own",) if makes else ("own", "inn", "other")
                    for sale in [Sale(self, route) for route in routes]:
                        self.unplugged = False
                        try:
                            self.clean_stop_case(sale, command, makes, away, openings)
                        finally:
                            if self.unplugged:  # a failed case leaves no board out for the next
                                s.ctl("replug", 0)

    def clean_stop_case(self, sale, command, makes, away, openings):
        s = self.s
        opening = command in (BEGIN_SHIFT_OPENING, MAKE_SHIFT_OPENING)
        if opening and s.module(0)["shiftOpen"]:
            status, answer = s.close_shift(0)
            self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
        opened = len(openings())
        first = self.stopped_during(sale, command)
        if first is not None:
            # 200 with a result is a final word: 0 only for a receipt made,
            # never "nothing made" for one the storage made.
            self.assertFalse(first[0] == 200 and (first[1] == 0) != makes, first[2][:400])
        made = self.made(sale)[0]
        self.assertEqual(len(made), 1 if makes else 0, made)
        if away:
            s.ctl("unplug", 0)
            self.unplugged = True
        start = len(s.server_log())
        s.start_server()
        self.serve_all((0,) if away else ())
        if not away and command in (MAKE_RECEIPT, MAKE_SHIFT_OPENING):
            # The document the storage made is recorded at the start,
            # nothing blamed on a restore.
            wait_for(lambda: "the documents store compared with storage" in s.server_log()[start:], 30,
                     "the start's comparison with the documents store")
            log = s.server_log()[start:]
            self.assertIn("of a cut-off task was made by the storage and is recorded from the archive", log)
            self.assertNotIn("no record accounts for", log)
            self.assertNotIn("are not in the documents store", log)
        if away and makes:
            self.assert_answer(sale, sale.send(s, "other"), 409)
            for route in ("own", "regnum", "inn"):
                self.assert_answer(sale, sale.send(s, route), 404, unknown=True)
        elif away and sale.route == "own":
            for route in ("own", "regnum"):
                self.assert_answer(sale, sale.send(s, route), 404)
            self.assertEqual(self.made(sale), [[], []])
        if away:
            s.ctl("replug", 0)
            self.unplugged = False
            self.served(0)
        if makes:
            if sale.route == "other":
                self.assert_answer(sale, sale.send(s, "other"), 409)
            for route in ("own", "inn", "regnum"):
                self.assert_its_document(sale, sale.send(s, route), made)
        else:
            self.assert_runs(sale, sale.send(s))
        if opening:
            # The shift opened once: by the storage before the stop, or
            # (the opening cut off before it was made) by the retry when
            # it ran on its register.
            self.assertEqual(len(openings()) - opened,
                             1 if command == MAKE_SHIFT_OPENING else len(self.made(sale)[0]))

    def test_shift_opening_not_taken(self):
        """The shift opening a receipt makes on its way not taken: the board
        pulled out as its opening or its completing command arrives (233,
        nothing made), or the storage refusing either (its own code, 212
        "may pass"), in each form. The receipt's answer tells that, never
        "another mode" for the shift left closed; its retry runs, and the
        shift is opened once."""
        s = self.s
        cases = [(form, "pulled", (BEGIN_SHIFT_OPENING, MAKE_SHIFT_OPENING)[i % 2], 233)
                 for i, form in enumerate(FORMS)]
        cases += [(form, "refused", (MAKE_SHIFT_OPENING, BEGIN_SHIFT_OPENING)[i % 2], 212)
                  for i, form in enumerate(FORMS)]
        for form, fault, command, code in cases:
            with self.subTest(form=form, fault=fault, command=hex(command)):
                if s.module(0)["shiftOpen"]:
                    status, answer = s.close_shift(0)
                    self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
                openings = len([d for d in s.archive(0) if d["type"] == 2])
                sale = Sale(self, "own")
                sale.form = form
                if fault == "pulled":
                    s.ctl("fault", 0, "unplug-at", command, 1)
                else:
                    # Both tries of the opening (dated as asked, then now).
                    s.ctl("fault", 0, "answer", command, 0x02, 2)
                status, result, text = sale.send(s)
                if fault == "pulled":
                    # Served again with the board back, as in not_taken.
                    s.kill_server()
                    s.ctl("replug", 0)
                    s.start_server()
                    self.serve_all()
                else:
                    s.ctl("fault", 0, "clear")
                self.assertEqual((status, result), (200, code), text[:400])
                self.assertEqual(self.made(sale), [[], []])
                self.assertFalse(s.module(0)["shiftOpen"])
                self.assert_runs(sale, sale.send(s))
                self.assertEqual(len([d for d in s.archive(0) if d["type"] == 2]) - openings, 1)

    def test_not_taken_module_replaced_while_away(self):
        """Not taken, then the storage module replaced while the board is
        out, for the kinds beside a sale: the board pulled out as the
        kind's completing command arrives (233, nothing made), a new module
        plugged in and registered; then the same request again (its
        sessionId for a receipt, a correction or a re-registration; the
        route asked again for the others) is answered as what happened."""
        s = self.s
        n = [0]

        def receipt(kind, card=False, data=None, props=()):
            def send():
                n[0] += 1
                session, price = "truth-kind-%d-%d" % (kind, n[0]), 50000 + n[0] * 10
                body = s.receipt_body(session, [("Kind", price, 1)], kind=kind,
                                      **({"card": price} if card else {}))
                if data is not None:
                    body["document"]["data"] = dict(data, type=kind, sum=price, fiscprops=list(props))
                return lambda: s.post_json("fiscalcheck", 0, body)
            return send

        def route(name):
            return lambda: (lambda: s.get_json(name, 0))

        def reregistration():
            n[0] += 1
            body = s.fiscalise_body(0, "truth-rereg-%d" % n[0])
            body["document"]["data"]["fiscprops"].append({"tag": 1101, "value": 4})
            return lambda: s.post_json("fiscalize", 0, body)

        basis = {"tag": 1174, "fiscprops": [{"tag": 1177, "value": "Акт"},
                                            {"tag": 1178, "value": "Sun, 15 Mar 2020 14:30:00 +0300"},
                                            {"tag": 1179, "value": "7"}]}
        # kind, its completing command, whether the shift is open before it,
        # the request, the document type it makes, the retry's result.
        rows = (("return", MAKE_RECEIPT, True, receipt(2, card=True), 3, 0),
                ("correction", MAKE_RECEIPT, True,
                 receipt(7, data={"tax": 6}, props=({"tag": 1173, "value": 0}, basis)), 31, 0),
                ("shift opening", MAKE_SHIFT_OPENING, False, route("cycleopen"), 2, 0),
                ("settlements report", 0x19, True, route("calcreport"), 21, 0),
                ("shift closing", 0x14, True, route("cycleclose"), 5, 102),
                ("re-registration", 0x03, True, reregistration, 11, 0),
                # The test receipt makes nothing of its own beside the
                # shift opening it makes on its way.
                ("test receipt", MAKE_SHIFT_OPENING, False, route("testfiscalcheck"), 2, 0))
        for kind, command, shift, request, doctype, retried in rows:
            with self.subTest(kind=kind):
                if s.module(0)["shiftOpen"] != shift:
                    status, answer = (s.open_shift if shift else s.close_shift)(0)
                    self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
                send = request()
                s.ctl("fault", 0, "unplug-at", command, 1)
                status, answer = send()
                self.assertEqual((status, find_key(answer, "result")), (200, 233), answer)
                self.plug_new_module()
                self.register_module()
                before = [d["number"] for d in s.archive(0) if d["type"] == doctype]
                status, answer = send()
                self.assertEqual((status, find_key(answer, "result")), (200, retried), answer)
                made = [d["number"] for d in s.archive(0) if d["type"] == doctype and d["number"] not in before]
                self.assertEqual(len(made), 1 if retried == 0 else 0, (kind, made))

    def test_module_not_registered_yet(self):
        """The storage module replaced and not registered yet: the register
        cannot enter the receipts' mode. A receipt, in each form, is answered
        168 naming both modules, with its sessionId (never "another mode"),
        nothing made and nothing kept, as are the reports and the shift's
        opening and closing; the same sessionId runs once the new module is
        registered."""
        s = self.s
        self.replace_module(register=False)
        module = s.module(0)["fsNumber"]
        sales = []
        for form in FORMS:
            with self.subTest(form=form):
                sale = Sale(self, "own")
                sale.form = form
                sales.append(sale)
                status, result, text = sale.send(s)
                self.assertEqual((status, result), (200, 168), text[:400])
                self.assertIn(sale.session, text)
                self.assertIn(module, text)
                self.assertIn(self.old_module, text)
                self.assertEqual(self.made(sale), [[], []])
        last = s.last_number(0)
        for route in ("xreport.json?", "calcreport.json?", "cycleopen.json?", "cycleclose.json?",
                      "testfiscalcheck.json?"):
            with self.subTest(route=route):
                status, _, _, body = s.call("GET", "/%s%s" % (route, s.client(0)))
                self.assertEqual((status, find_key(json.loads(body), "result")), (200, 168), body)
        self.assertEqual(s.last_number(0), last)
        self.register_module()
        for sale in sales:
            with self.subTest(form=sale.form):
                self.assert_runs(sale, sale.send(s))

    def test_restart_answered(self):
        """Answered, then a restart: the stored answer on its register, by
        INN and by registration number; 409 on another register."""
        s = self.s
        sale = Sale(self, "own")
        status, result, text = sale.send(s)
        self.assertEqual((status, result), (200, 0), text[:400])
        made = self.made(sale)[0]
        self.restart()
        self.assert_answer(sale, sale.send(s, "other"), 409)
        for route in ("own", "inn", "regnum"):
            self.assert_its_document(sale, sale.send(s, route), made)


class FirstRegistration(stack.StackCase):
    """A register never registered: its first registration not taken."""

    NAME = "truth-first-registration"

    @classmethod
    def prepare(cls):
        pass  # board 0 is left unregistered

    def test_not_taken(self):
        """The board pulled out as the registration's completing command
        arrives: 233, nothing made; plugged in again, the same sessionId
        runs, once."""
        s = self.s
        body = s.fiscalise_body(0, "truth-first-registration")
        s.ctl("fault", 0, "unplug-at", 0x03, 1)
        status, answer = s.post_json("fiscalize", 0, body)
        self.assertEqual((status, find_key(answer, "result")), (200, 233), answer)
        self.assertEqual([d for d in s.archive(0) if d["type"] == 1], [])
        s.ctl("replug", 0)

        def served():
            status, answer = s.get_json("fsstatus", 0)
            return status == 200 and find_key(answer, "result") == 0
        wait_for(served, 60, "board 0 served", step=0.2)
        status, answer = s.post_json("fiscalize", 0, body)
        self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        self.assertEqual(len([d for d in s.archive(0) if d["type"] == 1]), 1)


class SalesBeforeRegistration(stack.StackCase):
    """Receipts sent to a register never registered, in every form."""

    NAME = "truth-sales-before-registration"
    offset = 0

    @classmethod
    def prepare(cls):
        pass  # board 0 is left unregistered

    def test_run_once_registered(self):
        """Each refused 168, nothing made and nothing kept; registered, the same
        sessionId makes one receipt, and its retry is answered with it."""
        s = self.s

        def made(sale):
            return [(d["number"], d["sign"]) for d in s.archive(0) if d["type"] == 3 and d.amount(1020) == sale.price]
        sales = []
        for form in FORMS:
            sale = Sale(self, "own")
            sale.form = form
            sales.append(sale)
            with self.subTest(form=form):
                status, result, text = sale.send(s)
                self.assertEqual((status, result), (200, 168), text[:400])
                self.assertIn(sale.session, text)
        self.assertEqual([d for d in s.archive(0) if d["type"] == 3], [])
        s.fiscalise(0)
        for sale in sales:
            with self.subTest(form=sale.form):
                first = sale.send(s)
                self.assertEqual(first[:2], (200, 0), first[2][:400])
                docs = made(sale)
                self.assertEqual(len(docs), 1, docs)
                again = sale.send(s)
                self.assertEqual(again[:2], (200, 0), again[2][:400])
                self.assertIn(str(docs[0][1]), again[2])
                self.assertEqual(made(sale), docs)

if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
