#!/usr/bin/env python3
"""A register's journal that cannot prove itself whole, and a document claimed
for a request only by what it holds, on the whole system.

Sales are made; then, with the server killed, the register's journal is cut
inside its first line, emptied, cut in the middle, has two lines swapped,
is put back from an older copy or deleted (its note kept), stacked with the
check cache lost, or with both databases put back as last night's backup
taken while one sale (R) was at the storage (its row sent, no record, no
stored document, the later sales not in it). The server starts again; the
log says which file and why the register no longer vouches, once, before
any retry; then every sale is retried under its id: each is answered with
its own document (number and fiscal sign) or 500 "unknown", never made a
second time, never answered with another sale's document. A sale whose
every trace is gone (no row, no record, its journal entry in what the
damage took) may run again only when the start named the documents to
check.

A whole copy (both databases and registers/) put back after sale P was cut
off before the storage made it and sale Q made the next document: that
document is Q's by its total, never claimed for P, and P's retry makes P's
own document, once.

The documented command retires a register that is gone (its note marked,
its journal kept) and the register's next document ends it.

Usage: journal_proof.py <build dir> [unittest arguments]"""

import glob
import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import answer_document  # noqa: E402
from cache_loss import CacheLoss  # noqa: E402

FAULTS = ("cut inside its first line", "emptied", "cut in the middle", "two lines swapped", "an older copy",
          "deleted, the note kept")
LOSSES = ("check cache lost", "last night's backup put back")


class JournalProof(stack.StackCase):
    NAME = "journal-proof"

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)

    def sell(self, session, price):
        status, answer = self.s.receipt(0, session, [("Proof", price, 1)])
        self.assertEqual((status, answer.get("document", {}).get("result")), (200, 0), (session, answer))
        return answer_document(answer)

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

    def test_damaged_journal_stacked(self):
        s = self.s
        for round_, (fault, loss) in enumerate((f, l) for f in FAULTS for l in LOSSES):
            with self.subTest(fault=fault, loss=loss):
                base = 30000 + 100 * round_
                sales = {}
                for n, name in enumerate(("before-1", "before-2", "in-flight")):
                    session = "proof-%d-%s" % (round_, name)
                    sales[session] = self.sell(session, base + n) + (base + n,)
                older = open(self.journal(), "rb").read()
                for n, name in enumerate(("after-1", "after-2", "after-3")):
                    session = "proof-%d-%s" % (round_, name)
                    sales[session] = self.sell(session, base + 10 + n) + (base + 10 + n,)
                in_flight = "proof-%d-in-flight" % round_
                later = ["proof-%d-after-%d" % (round_, n) for n in (1, 2, 3)]
                journal = self.journal()
                s.kill_server()
                self.damage_journal(fault, journal, older)
                if loss == "check cache lost":
                    for suffix in ("", "-wal", "-shm"):
                        if os.path.exists(s.cache_file + suffix):
                            os.remove(s.cache_file + suffix)
                else:
                    self.put_back_backup(in_flight, later)
                stop = "vouches for no request its records do not name"
                stops_before = s.server_log().count(stop)
                told_before = s.server_log().count("no record accounts for them")
                s.start_server()
                # Nothing retried yet: the first sale's retry below is what
                # reads the register's files first; the log says it then.
                last = s.last_number(0)
                answers = {}
                for session, (number, sign, price) in sales.items():
                    status, answer = s.receipt(0, session, [("Proof", price, 1)])
                    answers[session] = (status, answer)
                    if status == 200:
                        # Its own document, or (every trace gone) a new one.
                        got = answer_document(answer)
                        if got != (number, sign):
                            self.assertNotIn(got, [(n, g) for k, (n, g, _) in sales.items() if k != session],
                                             (session, answer))
                    else:
                        self.assertEqual(status, 500, (session, answer))
                        self.assertIn("is unknown", json.dumps(answer, ensure_ascii=False), session)
                said = s.server_log()
                stops = [line for line in said.splitlines() if stop in line]
                self.assertEqual(len(stops), stops_before + 1, said[-4000:])
                self.assertIn(os.path.basename(journal), stops[-1])
                # No second document of a sale with a trace left: the check
                # cache lost leaves every record; the backup leaves the
                # sales before it, the in-flight one's row, the last sale's note.
                traced = set(sales) if loss == "check cache lost" else set(sales) - set(later[:2])
                made_again = [k for k, (status, answer) in answers.items()
                              if status == 200 and answer_document(answer) != sales[k][:2]]
                self.assertEqual([k for k in made_again if k in traced], [], answers)
                # One made again without a trace only after the start named
                # the documents to check.
                if made_again:
                    self.assertGreater(said.count("no record accounts for them"), told_before, made_again)
                self.assertEqual(s.last_number(0), last + len(made_again))
                own = sum(1 for k, (status, answer) in answers.items()
                          if status == 200 and answer_document(answer) == sales[k][:2])
                print("%-26s %-30s own document %d, unknown %d, made again (no trace left) %d"
                      % (fault, loss, own, sum(1 for status, _ in answers.values() if status == 500), len(made_again)),
                      file=sys.stderr)
                for price, found in self.receipts_by_price(s.archive(0, last + 1)).items():
                    self.assertEqual(len(found), 1, price)

    def test_whole_copy_put_back(self):
        """Sale P cut off before the storage made it; a whole copy taken
        (both databases and registers/); at the restart P settles as not
        made and sale Q makes the next document; the copy put back. The
        document after P's note is Q's by what it holds (its total), never
        claimed for P: P's retry makes P's own document, once, and no
        answer names another sale's document."""
        s = self.s
        copy = os.path.join(s.root, "whole-copy")
        registers = os.path.join(s.work, "registers")
        databases = [s.cache_file + x for x in ("", "-wal", "-shm")] + [s.documents_file + x for x in ("", "-wal", "-shm")]

        def take():
            os.makedirs(copy)
            shutil.copytree(registers, os.path.join(copy, "registers"))
            for path in databases:
                if os.path.exists(path):
                    shutil.copy(path, os.path.join(copy, os.path.basename(path)))
        before = s.last_number(0)
        CacheLoss.cut_after_made(self, "whole-p", 41001, point="opened-15", between=take)
        self.assertEqual(s.last_number(0), before)
        q = self.sell("whole-q", 41002)
        self.assertEqual(q[0], before + 1)
        s.kill_server()
        shutil.rmtree(registers)
        shutil.copytree(os.path.join(copy, "registers"), registers)
        for path in databases:
            if os.path.exists(path):
                os.remove(path)
            if os.path.exists(os.path.join(copy, os.path.basename(path))):
                shutil.copy(os.path.join(copy, os.path.basename(path)), path)
        s.start_server()
        # The register judges the note once its board is ready, which may
        # come after the server answers.
        line = "document %d is not the cut-off request's" % q[0]
        stack.wait_for(lambda: line in s.server_log(), 60, "the note judged at the start")
        said = s.server_log()
        answers = {}
        for session, price, item in (("whole-p", 41001, "Cut"), ("whole-q", 41002, "Proof")):
            status, answer = s.receipt(0, session, [(item, price, 1)])
            self.assertIn(status, (200, 500), answer)
            answers[session] = (status, answer_document(answer) if status == 200 else None)
        by_price = self.receipts_by_price(s.archive(0, before + 1))
        # Each answered document holds the sale's own total; P made once.
        for session, price in (("whole-p", 41001), ("whole-q", 41002)):
            status, doc = answers[session]
            if status == 200:
                self.assertIn(doc, by_price.get(price, []), (session, answers, by_price))
        self.assertEqual(len(by_price.get(41001, [])), 1, by_price)
        self.assertEqual(answers["whole-p"][0], 200, answers)
        self.assertNotEqual(answers["whole-p"][1], q, answers)
        # Q's every trace went with the copy put back: it may run again,
        # only after the start named its document to check.
        if answers["whole-q"][1] != q:
            self.assertIn("no record accounts for them", said)
        print("whole copy put back: P answered %s, Q answered %s; archive by total %s"
              % (answers["whole-p"], answers["whole-q"], by_price), file=sys.stderr)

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

    def receipts_by_price(self, docs):
        found = {}
        for d in docs:
            if d["type"] == 3:
                found.setdefault(d.amount(1020), []).append((d["number"], d["sign"]))
        return found


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
