#!/usr/bin/env python3
"""Kill campaign: tills on each board make every kind of document (sales,
refunds, corrections, shift closings, explicit shift openings, and the first
sale of a shift that opens the shift itself) with unique request ids while
the fiscal server is killed (SIGKILL) at random moments and started again;
every request that got no final answer is sent again with the same id until
it has one (a receipt until result 0; a shift closing until 0 or "no shift
open", an opening until 0 or "already open"), and the tills of one board
sell between a kill and the retry of the cut request. After every kill, once
the cut requests are answered, the register's totals and drawer equal the
archive's. No retry is answered with an unknown outcome (every request keeps
its records; one killed before the storage was asked, its note never
written, is proven not made). Afterwards no receipt or correction was made twice, every answer
names a document of the storage archive with its fiscal sign, and the
documents store holds every document of the archive once and records every
answered request with its document's number, sign and storage module. The run
ends with a kill, the check cache lost and a start, and every answered
request sent once more: each is answered with its document, none is made
again.

A second campaign adds file faults between the kills, as a shop meets them
over months: the check cache lost, the documents store lost or damaged, an
older copy of either or both put back, the storage module swapped (the
register registered anew), the board unplugged (absent at the start, the
tills' requests retried meanwhile, plugged in again after a while and found
by the server's look at the bus without a restart). Sales each have a price of their own, so that a
document of any module's archive names its request: no request has two
documents, and no answer names another request's document (or another
module's); the run ends with the cache lost and every answered sale sent
once more, answered with its document (or, for a module swapped since,
500 naming that module's document); no retry before that end is answered
with an unknown outcome.

The runs are fixed by their seed. Environment: KILL_CAMPAIGN_KILLS (default
10), KILL_CAMPAIGN_FAULTS (cycles of the second campaign, 30),
KILL_CAMPAIGN_BOARDS (1), KILL_CAMPAIGN_TILLS (tills per board, 2),
KILL_CAMPAIGN_SEED (20261213), KILL_CAMPAIGN_REPORT (a file that takes the
run's figures as JSON).

Usage: kill_campaign.py <build dir> [unittest arguments]"""

import http.client
import json
import os
import random
import shutil
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import StackCase, answer_document, wait_for  # noqa: E402

KILLS = int(os.environ.get("KILL_CAMPAIGN_KILLS", "10"))
FAULT_CYCLES = int(os.environ.get("KILL_CAMPAIGN_FAULTS", "30"))
BOARDS = int(os.environ.get("KILL_CAMPAIGN_BOARDS", "1"))
TILLS = int(os.environ.get("KILL_CAMPAIGN_TILLS", "2"))
SEED = int(os.environ.get("KILL_CAMPAIGN_SEED", "20261213"))
ITEMS = [("Tea", 10000, 1), ("Bun", 2550, 2)]
# Results a retry may pass (docs/api.md): nothing made, the same id again.
# The drawer's (115, 152) may pass too, once sales fill it; a till gives such
# a refund up rather than wait for that (nothing is kept of it either way).
MAY_PASS = {11, 30, 31, 102, 136, 140, 148, 149, 154, 155, 168, 169, 186, 190, 212, 213, 214, 215, 216, 217,
            218, 229, 230, 233, 234, 235, 236, 237}


# What a till does next, with its weight: most requests are sales.
ACTIONS = (("sale", 60), ("refund", 10), ("correction", 10), ("close", 10), ("open", 5), ("x", 5))
# Document types of the archive that answer a receipt route: receipts and
# corrections.
RECEIPT_TYPES = (3, 31)


class Client(threading.Thread):
    """A till on one board: requests one after another, each sent again
    with its id until the server answers it for good."""
    ACTIONS = ACTIONS

    def __init__(self, s, board, till, stop, hold):
        super().__init__(daemon=True)
        self.s, self.board, self.till, self.stop, self.hold = s, board, till, stop, hold
        self.rng = random.Random("%d-%d-%d" % (SEED, board, till))
        self.idle = threading.Event()  # set while held between two requests
        self.answers = {}      # request id -> (document number, fiscal sign)
        self.actions = {}      # request id -> its action
        self.refused = {}      # request id -> a final refusal (no document)
        self.retried = set()   # ids sent more than once
        self.unknown = []      # (id, status text) of "outcome unknown" answers
        self.kinds = {}        # action -> requests done
        self.sends = 0
        self.failures = {}     # what a send got instead of a final answer -> count

    def post(self, action, session):
        """The receipt route's request of an action, as every send of it goes."""
        s, board = self.s, self.board
        if action == "correction":
            return s.post_json("fiscalcheck", board, stack.correction_body(session, 5000))
        if action == "refund":
            return s.receipt(board, session, [("Tea", 10000, 1)], kind=2, cash=10000)
        return s.receipt(board, session, ITEMS, cash=30000)

    def send(self, action, session):
        """One send of the request; (final, outcome)."""
        s, board = self.s, self.board
        if action in ("close", "open", "x"):
            route = {"close": "cycleclose", "open": "cycleopen", "x": "xreport"}[action]
            status, answer = s.get_json(route, board)
            result = stack.find_key(answer, "result") if status == 200 else None
            # A repeated closing finds no shift, a repeated opening finds it open.
            done = {"close": (0, 102), "open": (0, 156), "x": (0,)}[action]
            return result in done, "%s/%s" % (status, result)
        status, answer = self.post(action, session)
        result = answer.get("document", {}).get("result") if status == 200 else None
        if result == 0:
            self.answers[session] = answer_document(answer)
            self.actions[session] = action
            return True, None
        # The status text, or the answer document's description of it.
        reason = answer.get("reason") or stack.find_key(answer, "resultDescription") or ""
        if status == 500 and "unknown" in str(reason):
            # Every request here keeps its records: an unknown outcome is a
            # fault of the judgement (a request killed before the storage was
            # asked is proven not made), final for the till and failed at the
            # end.
            self.unknown.append((session, reason))
            return True, None
        if status == 200 and result not in MAY_PASS:
            # Refused for good, or a refund the drawer cannot pay given up:
            # no document.
            self.refused[session] = result
            return True, None
        return False, "%s/%s" % (status, result if status == 200 else reason)

    def send_until_done(self, action, session):
        attempt = 0
        while True:
            attempt += 1
            if attempt > 1:
                self.retried.add(session)
            self.sends += 1
            try:
                done, outcome = self.send(action, session)
            except (OSError, ValueError, http.client.HTTPException) as e:  # the server died under the request
                done, outcome = False, type(e).__name__
            if done:
                self.kinds[action] = self.kinds.get(action, 0) + 1
                return
            self.failures[outcome] = self.failures.get(outcome, 0) + 1
            if attempt > 400:
                raise RuntimeError("request %s (%s) never answered: %s" % (session, action, self.failures))
            time.sleep(0.2)

    def run(self):
        n = 0
        names = [a for a, _ in self.ACTIONS]
        weights = [w for _, w in self.ACTIONS]
        while not self.stop.is_set():
            n += 1
            action = self.rng.choices(names, weights)[0]
            self.send_until_done(action, "kill-%d-%d-%d" % (self.board, self.till, n))
            while self.hold.is_set() and not self.stop.is_set():
                self.idle.set()
                time.sleep(0.05)
            self.idle.clear()


class KillCampaign(StackCase):
    NAME = "kill"
    BOARDS = BOARDS

    @classmethod
    def prepare(cls):
        for board in range(cls.BOARDS):
            cls.open_shift_by_a_receipt(board)

    def test_random_kills(self):
        s = self.s
        rng = random.Random(SEED)
        first = [s.last_number(board) for board in range(self.BOARDS)]
        stop = threading.Event()
        hold = threading.Event()
        clients = [Client(s, board, till, stop, hold) for board in range(self.BOARDS) for till in range(TILLS)]
        started = time.monotonic()
        for c in clients:
            c.start()
        for _ in range(KILLS):
            time.sleep(rng.uniform(0.2, 2.5))
            s.kill_server()
            time.sleep(rng.uniform(0.0, 0.5))
            s.start_server()
            # Once the request cut by the kill is answered, the register's
            # totals and drawer equal the archive's open shift.
            hold.set()
            for c in clients:
                wait_for(c.idle.is_set, 120, "the till to finish its request", step=0.05)
            for board in range(self.BOARDS):
                self.assert_register_matches_archive(board)
            hold.clear()
        stop.set()
        for c in clients:
            c.join(600)
            self.assertFalse(c.is_alive(), "a client never ended")
        for c in clients:
            self.assertEqual(c.unknown, [], "retries answered with an unknown outcome")
        # The end: killed, the check cache lost, started again; every answered
        # request once more is answered with its document from the record.
        made_before = [s.last_number(board) for board in range(self.BOARDS)]
        s.kill_server()
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(s.cache_file + suffix):
                os.remove(s.cache_file + suffix)
        s.start_server()
        again = {}
        for c in clients:
            for session, action in sorted(c.actions.items()):
                status, answer = c.post(action, session)
                result = answer.get("document", {}).get("result") if status == 200 else None
                again[session] = (status, result, answer_document(answer) if result == 0 else answer)
                self.assertEqual((status, result, again[session][2]), (200, 0, c.answers[session]),
                                 "retry of %s after the cache loss" % session)
        self.assertEqual([s.last_number(board) for board in range(self.BOARDS)], made_before,
                         "documents made by the retries after the cache loss")
        seconds = time.monotonic() - started

        report = {"kills": KILLS, "boards": self.BOARDS, "tills": TILLS, "seed": SEED,
                  "seconds": round(seconds, 1)}
        documents = 0
        for board in range(self.BOARDS):
            tills = [c for c in clients if c.board == board]
            docs = s.archive(board, first[board] + 1)
            documents += len(docs)
            made = [d for d in docs if d["type"] in RECEIPT_TYPES]
            numbers = sorted(d["number"] for d in made)
            answers = {}
            for c in tills:
                answers.update(c.answers)
            answered = sorted(n for n, _ in answers.values())
            # No receipt twice: every receipt and correction of the archive
            # is the answer of exactly one request, and no two requests got
            # the same one.
            self.assertEqual(answered, numbers, "receipts of the archive against the answers")
            # None answered and missing: each answer is the storage's document.
            signs = {d["number"]: d["sign"] for d in made}
            for session, (number_, sign) in answers.items():
                self.assertEqual(signs.get(number_), sign, "answer of %s" % session)
            # The documents store holds each document once.
            archive = [d["number"] for d in s.archive(board)]
            wait_for(lambda: len(s.stored_documents(board)) >= len(archive), 120,
                     "the documents store to hold every document", step=0.5)
            stored = [r["docNumber"] for r in s.stored_documents(board)]
            self.assertEqual(stored, archive, "documents store against the archive")
            # The records name every answered request's document, its sign
            # and its storage module, once.
            module = s.module(board)["fsNumber"]
            records = {}
            for row in s.request_records():
                if row["sessionId"] in answers:
                    records.setdefault(row["sessionId"], []).append(
                        (row["docNumber"], row["fiscalCode"], row["fsnumber"]))
            for session, (number_, sign) in answers.items():
                self.assertEqual(records.get(session), [(number_, sign, module)], "record of %s" % session)
            types = {}
            for d in docs:
                types[d["type"]] = types.get(d["type"], 0) + 1
            report["board%d" % board] = {
                "documents by type": {str(k): v for k, v in sorted(types.items())},
                "tills": [{"requests": c.kinds, "refused": len(c.refused), "retried": len(c.retried),
                           "sends": c.sends, "failures": c.failures} for c in tills]}
        report["documents"] = documents
        report["retried after the cache loss"] = len(again)
        report["faults"] = 0
        # How the retries were resolved, from the server's log.
        log = s.server_log()
        report["log"] = {"resumed rows": log.count("carried on by the register"),
                         "answered from the archive": log.count("answered from the archive"),
                         "outcome unknown": log.count("is unknown") + log.count("cannot be read")}
        print(json.dumps(report, sort_keys=True))
        if os.environ.get("KILL_CAMPAIGN_REPORT"):
            with open(os.environ["KILL_CAMPAIGN_REPORT"], "w") as f:
                json.dump(report, f, sort_keys=True, indent=1)
        self.assertGreater(sum(len(c.retried) for c in clients), 0, "no request was cut off by a kill")


class PricedTill(Client):
    """A till of the file-fault campaign: sales whose price names the
    request (its till and number), shift closings, openings and X reports."""
    ACTIONS = (("sale", 80), ("close", 8), ("open", 6), ("x", 6))

    def price(self, session):
        board, till, n = (int(p) for p in session.split("-")[1:4])
        return 100000 + 100000 * (board * TILLS + till) + n

    def post(self, action, session):
        return self.s.receipt(self.board, session, [("Priced", self.price(session), 1)])

    def send(self, action, session):
        done, outcome = Client.send(self, action, session)
        if done and session in self.answers:
            # The module in the register when the sale was answered.
            self.modules[session] = self.module
        return done, outcome

    def run(self):
        self.modules = {}
        self.module = self.s.module(self.board)["fsNumber"]
        Client.run(self)


class FileFaultCampaign(StackCase):
    """Kills with a random file fault between each kill and the next start."""
    NAME = "kill-faults"
    FAULTS = ("none", "cache lost", "store lost", "store damaged", "older cache", "older store", "older both",
              "module swapped", "board unplugged")

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)

    def files(self, *paths):
        return [p + suffix for p in paths for suffix in ("", "-wal", "-shm")]

    def put_back(self, copy, *paths):
        for f in self.files(*paths):
            if os.path.exists(f):
                os.remove(f)
        for f in self.files(*paths):
            if f in copy:
                shutil.copyfile(copy[f], f)

    def swap_module(self, serial):
        s = self.s
        status, answer = s.close_shift(0)
        self.assertEqual(status, 200, answer)
        s.ctl("newmodule", 0, serial)
        wait_for(lambda: stack.find_key(s.fs_status(0), "result") == 0, 60, "the board back", step=0.2)
        body = s.fiscalise_body(0, "swap-%s" % serial)
        body["document"]["data"]["fiscprops"].append({"tag": 1101, "value": 1})
        status, answer = s.post_json("fiscalize", 0, body)
        self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)

    def test_file_faults(self):
        s = self.s
        rng = random.Random("faults-%d" % SEED)
        stop, hold = threading.Event(), threading.Event()
        tills = [PricedTill(s, 0, till, stop, hold) for till in range(TILLS)]
        archives = {}   # module -> its archive, taken when it was swapped out
        copies = []     # older copies of the databases, taken with the server down
        faults = {}
        started = time.monotonic()
        for t in tills:
            t.start()
        for cycle in range(FAULT_CYCLES):
            time.sleep(rng.uniform(0.2, 1.2))
            s.kill_server()
            fault = rng.choice(self.FAULTS)
            if fault.startswith("older") and not copies:
                fault = "cache lost"
            faults[fault] = faults.get(fault, 0) + 1
            if rng.random() < 0.3:
                folder = os.path.join(s.root, "copy-%d" % cycle)
                os.makedirs(folder)
                copies.append({f: shutil.copy(f, folder) for f in self.files(s.cache_file, s.documents_file)
                               if os.path.exists(f)})
            if fault == "cache lost":
                self.put_back({}, s.cache_file)
            elif fault == "store lost":
                self.put_back({}, s.documents_file)
            elif fault == "store damaged":
                with open(s.documents_file, "r+b") as f:
                    f.write(b"not a database at all, only noise" * 3)
            elif fault.startswith("older"):
                copy = rng.choice(copies)
                paths = {"older cache": (s.cache_file,), "older store": (s.documents_file,),
                         "older both": (s.cache_file, s.documents_file)}[fault]
                self.put_back(copy, *paths)
            elif fault == "board unplugged":
                s.ctl("unplug", 0)
            s.start_server()
            if fault == "board unplugged":
                # The tills' requests meanwhile find no register (404) and are
                # sent again until the board is back.
                time.sleep(rng.uniform(0.5, 3.0))
                s.ctl("replug", 0)
            hold.set()
            for t in tills:
                wait_for(t.idle.is_set, 120, "the till to finish its request", step=0.05)
            if fault == "module swapped":
                old = s.module(0)["fsNumber"]
                archives[old] = s.archive(0)
                new = "99990789006%05d" % cycle
                self.swap_module(new)
                for t in tills:
                    t.module = new
            hold.clear()
        stop.set()
        for t in tills:
            t.join(600)
            self.assertFalse(t.is_alive(), "a till never ended")
        self.assertEqual([u for t in tills for u in t.unknown], [], "retries answered with an unknown outcome")
        current = s.module(0)["fsNumber"]
        archives[current] = s.archive(0)

        # No request has two documents, and every answer is its own
        # request's document of the module it was answered on.
        by_price = {}
        for module, docs in archives.items():
            for d in docs:
                if d["type"] == 3 and d.amount(1020) and d.amount(1020) >= 100000:
                    by_price.setdefault(d.amount(1020), []).append((module, d["number"], d["sign"]))
        answered = {}
        for t in tills:
            for session, (number_, sign) in t.answers.items():
                answered[t.price(session)] = (session, t.modules[session], number_, sign)
        twice = {p: docs for p, docs in by_price.items() if len(docs) > 1}
        self.assertEqual(twice, {}, "requests with two documents")
        for price, (session, module, number_, sign) in answered.items():
            self.assertEqual(by_price.get(price), [(module, number_, sign)], "answer of %s" % session)
        self.assertEqual(sorted(by_price), sorted(answered), "documents without an answered request")

        # The end: the cache lost; every answered sale once more.
        last = s.last_number(0)
        s.kill_server()
        self.put_back({}, s.cache_file)
        s.start_server()
        for price, (session, module, number_, sign) in sorted(answered.items()):
            status, answer = s.receipt(0, session, [("Priced", price, 1)])
            if module == current:
                self.assertEqual((status, answer_document(answer)), (200, (number_, sign)), session)
            else:
                self.assertEqual(status, 500, (session, answer))
                self.assertIn("check document %d of storage %s" % (number_, module),
                              json.dumps(answer, ensure_ascii=False), session)
        self.assertEqual(s.last_number(0), last, "documents made by the last retries")
        report = {"cycles": FAULT_CYCLES, "seed": SEED, "faults": faults, "sales": len(answered),
                  "modules": len(archives), "seconds": round(time.monotonic() - started, 1),
                  "retried": sum(len(t.retried) for t in tills)}
        print(json.dumps(report, sort_keys=True))


if __name__ == "__main__":
    StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
