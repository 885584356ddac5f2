#!/usr/bin/env python3
"""Faults stacked on the excise, the refusals that pass and the status
routes, on the whole system (two registers of one taxpayer).

- The excise 1229 with odd values, in the three request forms: 0, a
  negative amount, one past what six bytes hold, a text, a fraction, given
  twice in one item, at the receipt's level, inside the agent and supplier
  data. Each is made with every 1229 it was sent archived as sent, or refused
  naming 1229 (or the level it stands at) with nothing made: never made with
  the excise dropped, changed or one of two lost. A JSON body opened by a
  UTF-8 byte-order mark is read as the same request.
- A refusal that passes (233, the storage refusing the completing command
  for the clock or its phase, an ended module), the server then killed and
  started again, the retry: one document, answered to that request alone; a
  second request of the same till never gets the first one's document.
- A passing refusal of a sale and of a correction, then two retries at once
  and one asking cache2ass=1: one document, the same answer to each; another
  body under the refused sessionId never gets the other's document.
- A passing refusal, the check cache then lost, the retry: made once; the
  check cache's disk full when the refusal comes, the server killed, the
  disk freed: made once.
- By taxpayer with both registers' boards pulled: refused for now (never
  kept); one board plugged back, the retry is made there once; the other
  plugged back, the retry again gets that document. A passing refusal by
  taxpayer then a kill: made once. The server killed while the chosen
  register's storage makes the document, that board pulled: the retry is
  never made on the other register; plugged back, it gets the one document.
- A storage module replaced between a 233 and the retry: nothing made on
  the new, unregistered module, never kept; /fsstatus says the new module at
  once; sales by taxpayer are made on the other register, never refused 168
  on the new module. A module whose time of use is over: by taxpayer, at
  most the first sale meets it (215, nothing kept), its retry and the next
  ones are made on the other register.
- A cash return the drawer cannot pay, a kill, cash in: made once.
- Status polls: fifty terminals asking /fsstatus every second while a till
  sells; the till's receipt times against those without the polls.

Usage: breaker_status_refusals.py <build dir> [unittest arguments]"""

import json
import os
import shutil
import statistics
import subprocess
import tempfile
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import format_fuzz as fuzz  # noqa: E402
import stack  # noqa: E402
import tag_levels as tl  # noqa: E402
from stack import answer_document, find_key, wait_for  # noqa: E402

MAKE_RECEIPT = 0x16
FORMS = ("json", "protocol2", "xml")
v = tl.v


def item(*extra):
    return {"tag": 1059, "fiscprops": tl.base_item() + list(extra)}


def item_with_agent(level, *inside):
    return {"tag": 1059, "fiscprops": tl.base_item(agent=True) + [{"tag": level, "fiscprops": list(inside)}]}


class Breaker(stack.StackCase):
    NAME = "breaker"
    BOARDS = 2

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)
        cls.open_shift_by_a_receipt(1)

    def setUp(self):
        for board in (0, 1):
            self.s.ctl("replug", board, check=False)
            self.s.ctl("fault", board, "clear", check=False)
            self.served(board)

    def served(self, board):
        self.s.served(board)

    def made(self, price, boards=(0, 1)):
        return [(b, d["number"], d["sign"]) for b in boards for d in self.s.archive(b)
                if d["type"] == 3 and d.amount(1020) == price]

    # -- the excise with odd values
    def test_excise_and_vat_odd_values(self):
        """Each odd 1229 (and the item's VAT amounts 1198, 1200, also
        written as sent) in each form: made with every value sent archived
        as sent, or refused naming the tag (or its level) with nothing made."""
        huge = 1 << 48  # one past what six bytes hold (1229, 1198, 1200)
        cases = []
        for tag in (1229, 1198, 1200):
            cases += [
                ("%d zero" % tag, tag, [item(v(tag, 0))], [0]),
                ("%d negative" % tag, tag, [item(v(tag, -500))], [-500]),
                ("%d six bytes full" % tag, tag, [item(v(tag, huge - 1))], [huge - 1]),
                ("%d past six bytes" % tag, tag, [item(v(tag, huge))], [huge]),
                ("%d past 64 bits" % tag, tag, [item(v(tag, 1 << 64))], [1 << 64]),
                ("%d a number as text" % tag, tag, [item(v(tag, "500"))], [500]),
                ("%d a word" % tag, tag, [item(v(tag, "abc"))], ["abc"]),
                ("%d a fraction" % tag, tag, [item(v(tag, 5.5))], [5.5]),
                ("%d twice in the item" % tag, tag, [item(v(tag, 500), v(tag, 700))], [500, 700]),
                ("%d at the receipt" % tag, tag, [item(), v(tag, 500)], None),
                ("%d in the agent data" % tag, tag, [item_with_agent(1223, v(tag, 500))], None),
                ("%d in the supplier data" % tag, tag, [item_with_agent(1224, v(tag, 500))], None),
            ]
        faults = []
        for form in FORMS:
            for n, (label, tag, props, sent) in enumerate(cases):
                props = list(props) + [v(1081, 10000)]
                session = "excise-odd-%d-%s" % (n, form)
                last = self.s.last_number(0)
                fmt, text = tl.body(form, session, 1, props, {})
                if text is None:
                    continue  # a value the form cannot carry
                code, _, answer = fuzz.post_form(self.s, fmt, "fiscalcheck", 0, text)
                docs = self.s.archive(0, last + 1)
                what = "%s (%s)" % (label, form)
                if code == 0:
                    if len(docs) != 1:
                        faults.append("%s: answered 0 with %d documents" % (what, len(docs)))
                        continue
                    items = [raw for t, raw in docs[0].props if t == 1059]
                    got = [stack.number(raw) for t, raw in (items[0] if items else []) if t == tag]
                    if sent is None or got != sent:
                        faults.append("%s: made, the item holds %d %r, sent %r: %s"
                                      % (what, tag, got, sent, answer[:200]))
                    continue
                if code in (None, 500) or not isinstance(code, int):
                    faults.append("%s: answered %r: %s" % (what, code, answer[:200]))
                elif not any(name in answer for name in (str(tag), "1223", "1224", "1059")):
                    faults.append("%s: refused %s without naming the tag: %s" % (what, code, answer[:200]))
                if docs:
                    faults.append("%s: refused %s with %d documents made" % (what, code, len(docs)))
        self.assertFalse(faults, "\n".join(faults))

    def test_byte_order_mark(self):
        """A JSON body opened by a UTF-8 byte-order mark is the same request:
        made as sent (or refused for the mark), never read otherwise."""
        props = [item(v(1229, 500)), v(1081, 10000)]
        for form in FORMS:
            with self.subTest(form=form):
                last = self.s.last_number(0)
                fmt, text = tl.body(form, "excise-bom-" + form, 1, props, {})
                code, _, answer = fuzz.post_form(self.s, fmt, "fiscalcheck", 0, "\ufeff" + text)
                docs = self.s.archive(0, last + 1)
                print("a byte-order mark before a %s body: answered %s" % (form, code), file=sys.stderr)
                if code == 0:
                    self.assertEqual(len(docs), 1, answer)
                    raw = tl.find(docs[0].props, "1059", 1229)
                    self.assertEqual(None if raw is None else stack.number(raw), 500, answer)
                else:
                    self.assertEqual(docs, [], answer)

    # -- passing refusals stacked with a kill, a lost cache
    def test_passing_refusal_kill_restart_retry(self):
        """233 and a storage answer of a passing cause at the completing
        command; the server killed at once and started again; the retry is
        made once, answered with its own document; another request of the
        same till in between gets its own."""
        s = self.s
        faults = [("pulled", lambda: s.ctl("fault", 0, "unplug-at", MAKE_RECEIPT, 1), 233),
                  ("clock", lambda: s.ctl("fault", 0, "answer", MAKE_RECEIPT, 0x17, 1), 149),
                  ("phase", lambda: s.ctl("fault", 0, "answer", MAKE_RECEIPT, 0x02, 1), 212),
                  ("ended", lambda: s.ctl("fault", 0, "expired", "on"), None)]
        for n, (label, fault, code) in enumerate(faults):
            with self.subTest(fault=label):
                price, other = 61000 + n * 10, 61500 + n * 10
                session = "kill-after-%s" % label
                fault()
                status, answer = s.receipt(0, session, [("Kill", price, 1)])
                if code is None:
                    # The module's time of use over: refused for now.
                    code = find_key(answer, "result")
                    self.assertNotEqual(code, 0, answer)
                    print("a sale on an ended module: answered %s" % code, file=sys.stderr)
                self.assertEqual((status, find_key(answer, "result")), (200, code), answer)
                self.assertEqual(s.cache_rows(session), [], answer)
                s.kill_server()
                s.ctl("fault", 0, "expired", "off")
                s.ctl("replug", 0, check=False)
                s.start_server()
                self.served(0)
                status, answer = s.receipt(0, session + "-other", [("Other", other, 1)])
                self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
                self.assertEqual(answer_document(answer), self.made(other, (0,))[0][1:], answer)
                status, answer = s.receipt(0, session, [("Kill", price, 1)])
                self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
                made = self.made(price)
                self.assertEqual(len(made), 1, made)
                self.assertEqual(answer_document(answer), made[0][1:], answer)
                status, again = s.receipt(0, session, [("Kill", price, 1)])
                self.assertEqual(answer_document(again), made[0][1:], again)
                self.assertEqual(len(self.made(price)), 1)

    def test_passing_refusal_then_twins_and_cache2ass(self):
        """A sale and a correction refused for the clock at their completing
        command (149, nothing kept); once it passes, two retries at once get
        one document; a retry asking cache2ass=1 gets that document too,
        never a second one."""
        s = self.s
        for label, body, price in (
                ("sale", s.receipt_body("twins-sale", [("Twin", 68000, 1)]), 68000),
                ("correction", stack.correction_body("twins-correction", 68100), 68100)):
            with self.subTest(kind=label):
                kinds = (3,) if label == "sale" else (31,)
                before = {d["number"] for d in s.archive(0)}

                def new_docs():
                    return [(d["number"], d["sign"]) for d in s.archive(0)
                            if d["number"] not in before and d["type"] in kinds]
                s.ctl("fault", 0, "answer", MAKE_RECEIPT, 0x17, 1)
                status, answer = s.post_json("fiscalcheck", 0, body)
                self.assertEqual((status, find_key(answer, "result")), (200, 149), answer)
                self.assertEqual(new_docs(), [])
                answers = []
                twins = [threading.Thread(target=lambda: answers.append(s.post_json("fiscalcheck", 0, body)))
                         for _ in range(2)]
                for twin in twins:
                    twin.start()
                for twin in twins:
                    twin.join(120)
                made = new_docs()
                self.assertEqual(len(made), 1, (made, answers))
                for status, answer in answers:
                    self.assertEqual((status, answer_document(answer)), (200, made[0]), answer)
                status, answer = s.post_json("fiscalcheck", 0, body, query="cache2ass=1")
                self.assertEqual((status, answer_document(answer)), (200, made[0]), answer)
                self.assertEqual(new_docs(), made)

    def test_drawer_short_then_kill_then_cash_in(self):
        """A cash return the drawer cannot pay (refused for now, nothing
        kept), the server killed and started again, a sale brings the cash
        in: the return's retry is made once."""
        s = self.s
        price, session = 69000000, "return-drawer-short"
        status, answer = s.receipt(1, session, [("Back", price, 1)], kind=2)
        self.assertEqual(status, 200, answer)
        code = find_key(answer, "result")
        self.assertIn(code, (115, 152), answer)
        self.assertEqual(s.cache_rows(session), [], answer)
        s.kill_server()
        s.start_server()
        self.served(1)
        status, answer = s.receipt(1, "drawer-cash-in", [("In", price, 1)])
        self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        status, answer = s.receipt(1, session, [("Back", price, 1)], kind=2)
        self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        returns = [(d["number"], d["sign"]) for d in s.archive(1) if d["type"] == 3 and d.amount(1020) == price
                   and d.amount(1054) == 2]
        self.assertEqual(returns, [answer_document(answer)], answer)

    def test_passing_refusal_cache_lost(self):
        s = self.s
        price, session = 62000, "cache-lost-after-233"
        s.ctl("fault", 0, "unplug-at", MAKE_RECEIPT, 1)
        status, answer = s.receipt(0, session, [("Lost", price, 1)])
        self.assertEqual((status, find_key(answer, "result")), (200, 233), answer)
        s.stop_server()
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(s.cache_file + suffix):
                os.remove(s.cache_file + suffix)
        s.ctl("replug", 0)
        s.start_server()
        self.served(0)
        status, answer = s.receipt(0, session, [("Lost", price, 1)])
        self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        made = self.made(price)
        self.assertEqual(len(made), 1, made)
        self.assertEqual(answer_document(answer), made[0][1:], answer)

    def test_passing_refusal_on_a_full_disk_then_kill(self):
        """The check cache's disk fills while a sale is begun; the sale is
        then refused 233 (its row cannot be released); the server killed,
        the disk freed, the board plugged back: the retry makes it once; a
        sale of another id beside it gets its own."""
        s = self.s
        price, session = 66000, "full-disk-233"
        folder = os.path.dirname(s.cache_file)
        s.stop_server()
        keep = tempfile.mkdtemp(prefix="breaker-keep-")
        shutil.copytree(folder, keep, dirs_exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0700", "tmpfs", folder], check=True)
        shutil.copytree(keep, folder, dirs_exist_ok=True)
        mounted = True
        try:
            s.start_server()
            self.served(0)
            s.ctl("fault", 0, "stall", 0x15, 1500)
            s.ctl("fault", 0, "unplug-at", MAKE_RECEIPT, 1)
            outcome = []
            sender = threading.Thread(target=lambda: outcome.append(s.receipt(0, session, [("Full", price, 1)])))
            sender.start()
            wait_for(lambda: [r["requestState"] for r in s.cache_rows(session)] == [3], 30, "the sale's row at begun")
            stack.fill(os.path.join(folder, "filler"))
            sender.join(120)
            status, answer = outcome[0]
            self.assertNotEqual((status, find_key(answer, "result") if status == 200 else None), (200, 0), answer)
            self.assertEqual(self.made(price), [])
            s.ctl("replug", 0)
            self.served(0)
            # Still full: never a document made twice, never one it cannot answer.
            status, answer = s.receipt(0, session, [("Full", price, 1)])
            first = self.made(price)
            self.assertLessEqual(len(first), 1, first)
            if status == 200 and find_key(answer, "result") == 0:
                self.assertEqual(answer_document(answer), first[0][1:], answer)
            s.kill_server()
            os.remove(os.path.join(folder, "filler"))
            shutil.rmtree(keep)
            keep = tempfile.mkdtemp(prefix="breaker-keep-")
            shutil.copytree(folder, keep, dirs_exist_ok=True)
            subprocess.run(["umount", folder], check=True)
            mounted = False
            shutil.copytree(keep, folder, dirs_exist_ok=True)
        finally:
            if mounted:
                s.kill_server()
                subprocess.run(["umount", "-l", folder], check=False)
            shutil.rmtree(keep, ignore_errors=True)
        s.start_server()
        self.served(0)
        status, answer = s.receipt(0, session + "-other", [("Other", price + 1, 1)])
        self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        self.assertEqual(answer_document(answer), self.made(price + 1)[0][1:], answer)
        status, answer = s.receipt(0, session, [("Full", price, 1)])
        self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
        made = self.made(price)
        self.assertEqual(len(made), 1, made)
        self.assertEqual(answer_document(answer), made[0][1:], answer)

    def test_other_body_after_a_passing_refusal(self):
        """A sale refused 233 (nothing kept), then another body under its
        sessionId (made, as new), then the first body again: never the other
        body's document."""
        s = self.s
        session = "other-body-after-233"
        s.ctl("fault", 0, "unplug-at", MAKE_RECEIPT, 1)
        status, answer = s.receipt(0, session, [("First", 67000, 1)])
        self.assertEqual((status, find_key(answer, "result")), (200, 233), answer)
        s.ctl("replug", 0)
        self.served(0)
        status, answer = s.receipt(0, session, [("Second", 67010, 1)])
        # The id is still the first body's (409, nothing made), or it runs as
        # new; either way the first body never gets the other's document.
        second = self.made(67010)
        if status == 409:
            self.assertEqual(second, [])
        else:
            self.assertEqual((status, find_key(answer, "result"), len(second)), (200, 0, 1), answer)
        status, answer = s.receipt(0, session, [("First", 67000, 1)])
        first = self.made(67000)
        if second:
            self.assertEqual((status, first), (409, []), answer)
        else:
            self.assertEqual((status, find_key(answer, "result"), len(first)), (200, 0, 1), answer)
            self.assertEqual(answer_document(answer), first[0][1:], answer)

    # -- by taxpayer with both boards away
    def by_inn(self, session, price):
        body = self.s.receipt_body(session, [("Routed", price, 1)])
        path = "/fiscalcheck.json?clientid=%s&inn=%s" % (stack.CLIENT_ID, stack.INN)
        status, _, _, data = self.s.call("POST", path, body)
        answer = json.loads(data) if status == 200 else {"raw": data.decode("utf-8", "replace")}
        return status, find_key(answer, "result") if status == 200 else None, answer

    def test_inn_both_pulled_one_back(self):
        s = self.s
        price, session = 63000, "inn-both-pulled"
        s.ctl("unplug", 0)
        s.ctl("unplug", 1)
        status, result, answer = self.by_inn(session, price)
        self.assertEqual(status, 200, answer)
        self.assertNotEqual(result, 0, answer)
        self.assertEqual(s.cache_rows(session), [], answer)
        self.assertEqual(self.made(price), [])
        s.ctl("replug", 1)
        self.served(1)
        status, result, answer = self.by_inn(session, price)
        self.assertEqual((status, result), (200, 0), answer)
        made = self.made(price)
        self.assertEqual([m[0] for m in made], [1], made)
        self.assertEqual(answer_document(answer), made[0][1:], answer)
        s.ctl("replug", 0)
        self.served(0)
        status, result, answer = self.by_inn(session, price)
        self.assertEqual((status, answer_document(answer)), (200, made[0][1:]), answer)
        self.assertEqual(self.made(price), made)

    def test_inn_passing_refusal_kill_restart_retry(self):
        """By taxpayer: the storage of whichever register runs it refuses the
        completing command for the clock (149); the server killed and started
        again; the retry by taxpayer is made once, and again answered so."""
        s = self.s
        price, session = 63100, "inn-149-kill"
        for board in (0, 1):
            s.ctl("fault", board, "answer", MAKE_RECEIPT, 0x17, 1)
        status, result, answer = self.by_inn(session, price)
        self.assertEqual((status, result), (200, 149), answer)
        # The cause gone on both (the other register's refusal stays armed
        # otherwise), the server killed.
        for board in (0, 1):
            s.ctl("fault", board, "clear")
        s.kill_server()
        s.start_server()
        for board in (0, 1):
            self.served(board)
        status, result, answer = self.by_inn(session, price)
        self.assertEqual((status, result), (200, 0), answer)
        made = self.made(price)
        self.assertEqual(len(made), 1, made)
        self.assertEqual(answer_document(answer), made[0][1:], answer)
        status, result, again = self.by_inn(session, price)
        self.assertEqual((status, answer_document(again)), (200, made[0][1:]), again)
        self.assertEqual(self.made(price), made)

    def test_inn_killed_mid_document_board_pulled(self):
        """By taxpayer: the server killed while the register it chose holds
        the completing command (the storage makes the document), that board
        pulled; started again, the retry by taxpayer is never made on the
        other register; the board plugged back, the retry gets the one
        document."""
        s = self.s
        price, session = 63200, "inn-killed-mid"
        made_before = {b: int(s.module(b)["commands"].get("16", 0)) for b in (0, 1)}
        for board in (0, 1):
            s.ctl("fault", board, "stall", MAKE_RECEIPT, 3000)
        sender = threading.Thread(target=lambda: self.swallow(lambda: self.by_inn(session, price)), daemon=True)
        sender.start()

        def chosen():
            for board in (0, 1):
                if int(s.module(board)["commands"].get("16", 0)) > made_before[board]:
                    return board
            return None
        wait_for(lambda: chosen() is not None, 30, "the completing command held")
        board = chosen()
        s.kill_server()
        sender.join(60)
        for b in (0, 1):
            s.ctl("fault", b, "clear")
        wait_for(lambda: len(self.made(price, (board,))) == 1, 30, "the storage's document")
        s.ctl("unplug", board)
        s.start_server()
        self.served(1 - board)
        status, result, answer = self.by_inn(session, price)
        self.assertNotEqual((status, result), (200, 0), answer)
        self.assertEqual(self.made(price, (1 - board,)), [], answer)
        s.ctl("replug", board)
        self.served(board)
        deadline = time.monotonic() + 30
        while True:
            status, result, answer = self.by_inn(session, price)
            if (status, result) == (200, 0) or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        made = self.made(price)
        self.assertEqual(len(made), 1, made)
        self.assertEqual((status, result, answer_document(answer)), (200, 0, made[0][1:]), answer)

    @staticmethod
    def swallow(call):
        try:
            call()
        except OSError:
            pass

    def test_inn_past_an_ended_module(self):
        """By taxpayer, the register routing would choose has a module whose
        time of use is over (not known before a request meets it): the first
        sale that meets it may be refused 215 (nothing kept), none after it;
        its retry and every other sale are made on the other register."""
        s = self.s
        target = 0 if s.last_number(0) <= s.last_number(1) else 1
        s.ctl("fault", target, "expired", "on")
        try:
            # Routing weighs each register's queue and unsent documents
            # first: the first sale to meet the ended module need not be the
            # first sent (its end unknown until then), but only one meets it.
            met = []
            for n in range(4):
                session, price = "inn-ended-%d" % n, 63300 + n
                status, result, answer = self.by_inn(session, price)
                if (status, result) == (200, 215) and not met:
                    met.append(n)
                    self.assertEqual((self.made(price), s.cache_rows(session)), ([], []), answer)
                    status, result, answer = self.by_inn(session, price)
                self.assertEqual((status, result), (200, 0), (n, met, answer))
                self.assertEqual([m[0] for m in self.made(price)], [1 - target], (n, met, answer))
        finally:
            s.ctl("fault", target, "expired", "off")

    # -- a module replaced between a 233 and the retry
    def test_module_replaced_between_233_and_retry(self):
        s = self.s
        price, session = 64000, "replaced-after-233"
        s.ctl("fault", 1, "unplug-at", MAKE_RECEIPT, 1)
        status, answer = s.receipt(1, session, [("Swap", price, 1)])
        self.assertEqual((status, find_key(answer, "result")), (200, 233), answer)
        old = s.module(1)["fsNumber"]
        new = "9999078900012345"
        s.ctl("newmodule", 1, new)
        s.ctl("replug", 1)
        deadline = time.monotonic() + 30
        fs = {}
        while time.monotonic() < deadline:
            status, answer = s.get_json("fsstatus", 1)
            fs = answer.get("fsStatus", {}) if status == 200 else {}
            if fs.get("result") == 0:
                break
            time.sleep(0.2)
        self.assertEqual(fs.get("fsNumber"), new, (old, fs))
        status, answer = s.receipt(1, session, [("Swap", price, 1)])
        self.assertEqual(status, 200, answer)
        self.assertNotEqual(find_key(answer, "result"), 0, answer)
        self.assertEqual(self.made(price, (1,)), [])
        self.assertEqual(s.cache_rows(session), [], answer)
        # By taxpayer, the other register serves: never the module that is
        # not registered yet.
        for n in range(3):
            status, result, answer = self.by_inn("%s-inn-%d" % (session, n), price + 1 + n)
            self.assertEqual((status, result), (200, 0), answer)
            self.assertEqual([m[0] for m in self.made(price + 1 + n)], [0], answer)

    # -- status polls beside a till
    def test_status_polls_beside_a_till(self):
        s = self.s

        def sell(label, count):
            times = []
            for n in range(count):
                started = time.monotonic()
                status, answer = s.receipt(0, "%s-%d" % (label, n), [("Poll", 65000 + n, 1)])
                times.append(time.monotonic() - started)
                self.assertEqual((status, find_key(answer, "result")), (200, 0), answer)
            return times

        # Transfers timed close to real boards: every status read costs.
        s.ctl("latency", 1000, 30, 2)
        self.addCleanup(s.ctl, "latency", 0, 0, 0)
        quiet = sell("quiet", 15)
        stop, polls, failures = threading.Event(), [0], []

        def poll(terminal):
            while not stop.is_set():
                route = ("fsstatus", "cashboxstatus", "cashboxversion")[terminal % 3]
                path = "/%s.json?%s" % (route, s.client(terminal % 2))
                try:
                    status, _, _, _ = s.call("GET", path, timeout=30)
                    polls[0] += 1
                    if status != 200:
                        failures.append(status)
                except OSError as e:
                    failures.append(repr(e))
                stop.wait(1.0)
        pollers = [threading.Thread(target=poll, args=(t,), daemon=True) for t in range(50)]
        for p in pollers:
            p.start()
        try:
            time.sleep(1.5)
            busy = sell("polled", 15)
        finally:
            stop.set()
            for p in pollers:
                p.join(40)
        q, b = statistics.median(quiet), statistics.median(busy)
        print("receipt times: quiet median %.0f ms max %.0f ms; beside 50 pollers median %.0f ms max %.0f ms;"
              " %d polls, %d failed" % (q * 1000, max(quiet) * 1000, b * 1000, max(busy) * 1000, polls[0],
                                        len(failures)), file=sys.stderr)
        self.assertFalse(failures[:5], failures[:5])
        # Each status read queued behind a document once cost the till more
        # than twice its time; requests that waited share one read.
        self.assertLess(b, 2 * q + 0.1, (quiet, busy))


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
