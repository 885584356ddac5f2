#!/usr/bin/env python3
"""A request whose register's records say it was not made, retried after
the register's files were put back from a copy older than its later run,
under faults stacked two and three deep, on the whole system.

Each case builds the same gap: a sale X cut off when its document was
opened (never made; the note as it stood before, the check cache lost),
settled as not made at the next start; another sale; a copy of
registers/ taken; X's retry made (document M); the copy put back over the
register's files and both databases lost (or put back from the same
copy). The start finds the storage past the note and names the documents
in it. What must hold in every case: no request has two documents in the
storage's archive, no answer names another request's document, and a
request whose outcome cannot be told is answered 500 "unknown".

Cases:
- started again (killed) after the start that named the documents, then
  two more sales, then X's retry: the note still names them, "unknown"
  naming M;
- the copy put back while the board is away at the start (the storage not
  read), X retried while away (refused, nothing made), the board back, a
  sale made first, then X's retry: "unknown" naming M;
- only the note put back (the journal of after the retry kept), a sale
  before the retry: "unknown", never made twice;
- only the journal put back (the note of a later sale kept), a sale
  before the retry: X's entry is older than what the journal knows, so
  the documents since are compared: "unknown" naming M;
- the note deleted, or cut in half, after the start named the documents,
  X's retry at the next start: the journal alone proves nothing, every
  document since is compared: "unknown" naming M;
- a sale Y of X's content under another id made in the gap after X's
  retry: X's retry "unknown" (naming M or Y's document), never made again;
- a sale C cut off with the copy taken while it was still cut off (its
  note begun, not settled), M right after C's number: half its data sent,
  of its own content, X's retry "unknown" naming M; when opened, of X's
  content (the board counted M, which C's note never saw made: both
  retries "unknown" naming M), or of its own content with one more sale
  after M (X's retry "unknown" naming M);
- more than 300 documents in the gap after M: X's retry "unknown" naming
  the documents, never made;
- the check cache and documents store put back from the same copy as the
  register's files (X's row of its cut-off run there), a sale, the retry:
  "unknown" naming M;
- the server killed at the first archive read after X's retry is sent
  (the read held: the register comparing the gap's documents with it):
  the retry after the restart "unknown" naming M, never made.

Usage: breaker_unrecorded.py <build dir> [unittest arguments]"""

import json
import os
import re
import shutil
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import wait_for  # noqa: E402
import breaker_reroute_claims  # noqa: E402

OPEN_ARCHIVE_DOCUMENT = 0x45

Begun = breaker_reroute_claims.BegunClaims


class UnrecordedFaults(stack.StackCase):
    NAME = "breaker-unrecorded"
    (send, sell, receipts_by_price, registers, journal, note, databases, lose_cache, lose_databases, cut_off,
     restore_older_note) = (
        Begun.send, Begun.sell, Begun.receipts_by_price, Begun.registers, Begun.journal, Begun.note,
        Begun.databases, Begun.lose_cache, Begun.lose_databases, Begun.cut_off, Begun.restore_older_note)

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)

    def setUp(self):
        s = self.s
        if s.server is None or s.server.poll() is not None:
            s.start_server()  # a case cut short with the server down
        s.ctl("fault", 0, "clear", check=False)
        s.ctl("replug", 0, check=False)
        s.served(0)

    # -- the gap

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def write(self, path, data):
        with open(path, "wb") as f:
            f.write(data)

    def gap(self, tag, price, with_databases=False):
        """X (`tag`) cut off when opened and settled as not made, another
        sale, a copy of registers/ taken with the server down, X's retry
        made. With `with_databases` the check cache is kept at the cut
        (X's row in it) and both databases are copied too; else the note
        is put back to before X (its journal entry alone names it) and the
        cache lost. Returns a dict: before, copy, others, made (X's
        document), tag, price."""
        s = self.s
        older = self.read(self.note())
        before = s.last_number(0)
        self.cut_off("json", tag, price, "opened-15",
                     (lambda: None) if with_databases else self.restore_older_note(older, "cache", False))
        others = [self.sell("protocol2", tag + "-other", price + 1)]
        s.stop_server()
        copy = os.path.join(s.root, "copy-" + tag)
        shutil.copytree(self.registers(), os.path.join(copy, "registers"))
        if with_databases:
            for path in self.databases():
                if os.path.exists(path):
                    shutil.copy2(path, os.path.join(copy, os.path.basename(path)))
        s.start_server()
        status, made, text = self.send("json", tag, price)
        self.assertEqual(status, 200, text)
        self.assertIsNotNone(made, text)
        return {"before": before, "copy": copy, "others": others, "made": made, "tag": tag, "price": price}

    def put_back(self, g, databases="lost", parts=("note", "journal")):
        """With the server down: `parts` of the copy put back over the
        register's files, both databases lost (or put back from the copy)."""
        s = self.s
        s.stop_server()
        kept = os.path.join(g["copy"], "registers")
        for part in parts:
            current = self.note() if part == "note" else self.journal()
            shutil.copy2(os.path.join(kept, os.path.basename(current)), current)
        self.lose_databases()
        if databases == "copy":
            for path in self.databases():
                saved = os.path.join(g["copy"], os.path.basename(path))
                if os.path.exists(saved):
                    shutil.copy2(saved, path)

    def unrecorded(self):
        try:
            return json.loads(self.read(self.note()).decode()).get("unrecorded")
        except (OSError, ValueError):
            return None

    def wait_named(self, number):
        """Until the note names document `number` as made past it."""
        wait_for(lambda: any(first <= number <= last for first, last in self.unrecorded() or ()), 60,
                 "document %d named in the note" % number, step=0.1)

    def retry(self, g, what, form="json"):
        """X retried: never a second document, never another's document;
        made, or 500 "unknown". Returns (status, document, text, X's
        documents)."""
        s = self.s
        status, got, text = self.send(form, g["tag"], g["price"])
        mine = self.receipts_by_price(s.archive(0, g["before"] + 1)).get(g["price"], [])
        print("%-44s retry %d %s; X's documents %s; %s" % (what, status, got, mine, text[:220]), file=sys.stderr)
        self.assertLessEqual(len(mine), 1, "%s: X made twice: %s, answered %s" % (what, mine, got))
        if status == 200 and got is not None:
            self.assertNotIn(got, g["others"], "%s: answered with another sale's document %s" % (what, got))
            self.assertEqual([got], mine, text[:300])
        else:
            self.assertEqual(status, 500, (what, text))
            self.assertIn("is unknown", text, what)
        return status, got, text, mine

    def assert_unknown_naming(self, answer, number):
        status, _, text, mine = answer
        self.assertEqual(status, 500, text)
        self.assertIn("is unknown", text)
        self.assertIn("check document %d " % number, text)

    # -- cases

    def test_started_again_then_sales_then_the_retry(self):
        """The start names M in the note; killed and started again, two
        more sales, the retry: still "unknown" naming M."""
        s = self.s
        g = self.gap("again", 61000)
        self.put_back(g)
        s.start_server()
        self.wait_named(g["made"][0])
        first = self.unrecorded()
        s.kill_server()
        s.start_server()
        s.served(0)
        for n in range(2):
            g["others"].append(self.sell(("xml", "json")[n], "again-later-%d" % n, 61002 + n))
        print("named %s, after a restart and two sales %s" % (first, self.unrecorded()), file=sys.stderr)
        self.assert_unknown_naming(self.retry(g, "started again, two sales"), g["made"][0])

    def test_board_away_at_the_start(self):
        """The copy put back while the board is away at the start; X
        retried while away (refused, nothing made); the board back, one
        sale, then X's retry: "unknown" naming M."""
        s = self.s
        g = self.gap("away", 62000)
        self.put_back(g)
        s.ctl("unplug", 0)
        s.start_server()
        status, got, text = self.send("json", g["tag"], g["price"])
        print("board away at the start: retry %d %s %s" % (status, got, text[:160]), file=sys.stderr)
        self.assertNotEqual(status, 200, text)
        s.ctl("replug", 0)
        s.served(0)
        g["others"].append(self.sell("xml", "away-later", 62002))
        print("note names %s" % self.unrecorded(), file=sys.stderr)
        self.assert_unknown_naming(self.retry(g, "board away at the start, back, a sale"), g["made"][0])

    def one_file_put_back(self, tag, price, part):
        """Only `part` of the copy put back (with the journal, the note of a
        sale made after M kept: it accounts for M), both databases lost, a
        sale, X's retry."""
        s = self.s
        g = self.gap(tag, price)
        if part == "journal":
            g["others"].append(self.sell("xml", tag + "-after", price + 2))
        self.put_back(g, parts=(part,))
        s.start_server()
        s.served(0)
        g["others"].append(self.sell("protocol2", tag + "-later", price + 3))
        return self.retry(g, "only the %s put back, a sale" % part)

    def test_note_alone_put_back(self):
        """The note of before X's retry put back, its journal (which names
        X begun at its retry) kept, a sale: "unknown", never made twice."""
        status, _, text, _ = self.one_file_put_back("alone-note", 63000, "note")
        self.assertEqual(status, 500, text)

    def test_journal_alone_put_back(self):
        """The journal of before X's retry put back (its entry: X settled
        as never made), the note of a sale S made after M kept, both
        databases lost; a sale T; X's retry. The two files are not of one
        time, so the start names nothing in the note, and T's note vouches
        again from its own number on; X's entry is older than that number,
        so the documents from its own to it are compared: "unknown" naming
        M (it was made again, as 8 after S 6 and T 7, while the entry
        vouched by itself)."""
        self.one_file_put_back("alone-journal", 63100, "journal")

    def note_lost_after_the_start_named(self, tag, price, damage):
        """The start names M in the note ("unrecorded"); the server
        stopped, the note deleted or cut in half; started again, X's
        retry at once."""
        s = self.s
        g = self.gap(tag, price)
        self.put_back(g)
        s.start_server()
        self.wait_named(g["made"][0])
        s.stop_server()
        note = self.note()
        if damage == "deleted":
            os.remove(note)
        else:
            data = self.read(note)
            self.write(note, data[:len(data) // 2])
        s.start_server()
        s.served(0)
        self.retry(g, "note %s after the naming" % damage)
        # The retry made nothing: one more sale writes the register's note
        # again for the cases that follow.
        g["others"].append(self.sell("xml", tag + "-after", price + 3))

    def test_note_deleted_after_the_start_named(self):
        """The note that names M deleted, X's retry at once. With the note
        went the only record of M; the journal alone proves nothing, so
        X's entry (settled, never made) is compared with every document
        since: "unknown" naming M (it was made again while the entry
        vouched by itself)."""
        self.note_lost_after_the_start_named("lost-deleted", 64000, "deleted")

    def test_note_cut_after_the_start_named(self):
        """The note that names M cut in half (set aside at the next start),
        X's retry at once: as with the note deleted, "unknown" naming M."""
        self.note_lost_after_the_start_named("lost-cut", 64100, "cut in half")

    def test_same_content_other_id_in_the_gap(self):
        """Y, of X's content under another id, made after X's retry (both in
        the gap): X's retry "unknown", never made again."""
        s = self.s
        g = self.gap("twin", 65000)
        status, twin, text = self.send("json", "twin-y", g["price"])
        self.assertEqual(status, 200, text)
        self.put_back(g)
        s.start_server()
        s.served(0)
        g["others"].append(self.sell("protocol2", "twin-later", 65002))
        status, got, text = self.send("json", g["tag"], g["price"])
        docs = self.receipts_by_price(s.archive(0, g["before"] + 1)).get(g["price"], [])
        print("twin in the gap: X's retry %d %s; documents of the content %s (M %s, Y %s)"
              % (status, got, docs, g["made"], twin), file=sys.stderr)
        self.assertEqual(sorted(docs), sorted([g["made"], twin]), text)
        self.assertEqual(status, 500, text)
        self.assertIn("is unknown", text)

    def cut_off_in_the_copy(self, tag, price, c_price, later, point):
        """X cut off and settled as not made, another sale; C (`c_price`)
        cut off at `point` (never made) with the copy of registers/ taken
        while it is cut off (its note begun, unsettled); C settled at the
        next start, X's retry made (M), `later` more sales; the copy put
        back, both databases lost, the server started. Returns the gap."""
        s = self.s
        older = self.read(self.note())
        before = s.last_number(0)
        self.cut_off("json", tag, price, "opened-15", self.restore_older_note(older, "cache", False))
        others = [self.sell("protocol2", tag + "-other", price + 1)]
        copy = os.path.join(s.root, "copy-" + tag)
        self.cut_off("json", tag + "-c", c_price, point,
                     lambda: shutil.copytree(self.registers(), os.path.join(copy, "registers")))
        status, made, text = self.send("json", tag, price)
        self.assertEqual(status, 200, text)
        for n in range(later):
            others.append(self.sell("xml", "%s-later-%d" % (tag, n), price + 2 + n))
        g = {"before": before, "copy": copy, "others": others, "made": made, "tag": tag, "price": price}
        self.put_back(g)
        s.start_server()
        s.served(0)
        return g

    def check_cut_off_in_the_copy(self, tag, price, c_price, later, point):
        """C's retry, then X's: neither answered with the other's document,
        C made at most once, X never made a second time."""
        s = self.s
        g = self.cut_off_in_the_copy(tag, price, c_price, later, point)
        status_c, got_c, text_c = self.send("json", tag + "-c", c_price)
        print("C cut at %s: retry %d %s (M %s); %s" % (point, status_c, got_c, g["made"], text_c[:200]),
              file=sys.stderr)
        try:
            self.retry(g, "C cut at %s in the copy, %d sale(s) after M" % (point, later))
        finally:
            self.assertNotEqual(got_c, g["made"], "C answered with X's document M")
            if c_price != price:
                self.assertLessEqual(len(self.receipts_by_price(s.archive(0, g["before"] + 1)).get(c_price, [])), 1)

    def test_cut_off_half_sent_in_the_copy(self):
        """C, of its own content, cut off half its data sent (never made),
        in the copy: C made once, X "unknown" naming M."""
        self.check_cut_off_in_the_copy("cut-half", 66200, 66250, 0, "requisites-half-15")

    def test_cut_off_twin_in_the_copy(self):
        """C, of X's content under another id, cut off when opened (never
        made), its note in the copy begun at the number before M. M is the
        storage's next document and holds C's content, so content alone
        would give it to C (C answered 200 with M, X's document, and X
        made again). The board counted M, which C's note never saw made:
        the note is older than the board, M is named in it, and both
        retries are "unknown" naming M, nothing made again."""
        s = self.s
        g = self.cut_off_in_the_copy("cut-twin", 66000, 66000, 0, "opened-15")
        status_c, got_c, text_c = self.send("json", "cut-twin-c", 66000)
        print("C of X's content: retry %d %s (M %s); %s" % (status_c, got_c, g["made"], text_c[:200]), file=sys.stderr)
        self.assertNotEqual(got_c, g["made"], "C answered with X's document M")
        self.assertEqual(status_c, 500, text_c)
        self.assertIn("is unknown", text_c)
        self.assertIn("from number %d" % g["made"][0], text_c)
        status, _, text, _ = self.retry(g, "C of X's content cut at opened in the copy")
        self.assertEqual(status, 500, text)
        # M named alone, or in the documents from X's own number on (its
        # record put back says its outcome is not known).
        named = re.search(r"check document (\d+) |from number (\d+)", text)
        self.assertIsNotNone(named, text)
        self.assertTrue(int(named.group(1)) == g["made"][0] if named.group(1) else
                        int(named.group(2)) <= g["made"][0], text)
        self.assertEqual(self.receipts_by_price(s.archive(0, g["before"] + 1)).get(66000, []), [g["made"]])

    def test_cut_off_then_a_sale_in_the_copy(self):
        """C, of its own content, cut off when opened (never made), its note
        in the copy begun at the number before M; one more sale after M.
        The start cannot settle C's note (the storage two past it: its
        outcome unknown); the documents from the one it began on (M and the
        sale's) are named in it all the same, so X's journal entry (settled,
        never made) no longer vouches by itself: X's retry "unknown" naming
        M, never made again (it was made again as document 7 after M (5)
        and the sale (6) while only a settled note got them named)."""
        self.check_cut_off_in_the_copy("cut-sale", 66100, 66150, 1, "opened-15")

    def test_more_than_300_in_the_gap(self):
        """M and 300 more sales in the gap (301 documents no record accounts
        for): X's retry "unknown" naming the documents, never made."""
        s = self.s
        g = self.gap("many", 67000)
        for n in range(300):
            self.sell("json", "many-fill-%d" % n, 67100 + n)
        self.put_back(g)
        s.start_server()
        s.served(0)
        status, got, text, mine = self.retry(g, "more than 300 in the gap")
        self.assertEqual(status, 500, text)
        self.assertEqual(mine, [g["made"]], text)

    def test_databases_put_back_from_the_same_copy(self):
        """Both databases put back from the copy (X's row there says it was
        never made), a sale, the retry: "unknown" naming M."""
        s = self.s
        g = self.gap("rows", 68000, with_databases=True)
        self.put_back(g, databases="copy")
        print("X's row put back: %s" % [{k: v for k, v in r.items() if k not in ("incoming", "outgoing")}
                                        for r in s.cache_rows("rows")], file=sys.stderr)
        s.start_server()
        s.served(0)
        g["others"].append(self.sell("xml", "rows-later", 68002))
        self.assert_unknown_naming(self.retry(g, "databases from the copy, a sale"), g["made"][0])

    def test_killed_while_comparing(self):
        """The server killed while the register reads the gap's documents
        from the archive for X's retry; started again: "unknown" naming M,
        never made."""
        s = self.s
        g = self.gap("kill", 69000)
        self.put_back(g)
        mark = len(s.server_log())
        s.start_server()
        s.served(0)
        last = s.last_number(0)

        def idle():
            # The start's own archive reads over: the store compared up to
            # the storage's last document, the shift's totals settled.
            since = s.server_log()[mark:]
            return ("compared with storage %s up to document %d" % (s.module(0)["fsNumber"], last) in since
                    and "compared with the board's totals: settled" in since)
        wait_for(idle, 60, "the start's archive reads over", step=0.2)
        reads = int(s.module(0)["commands"].get("%x" % OPEN_ARCHIVE_DOCUMENT, 0))
        s.ctl("fault", 0, "stall", OPEN_ARCHIVE_DOCUMENT, 5000)

        def send():
            try:
                self.send("json", g["tag"], g["price"])
            except (OSError, ValueError):
                pass
        sender = threading.Thread(target=send)
        sender.start()
        wait_for(lambda: int(s.module(0)["commands"].get("%x" % OPEN_ARCHIVE_DOCUMENT, 0)) > reads, 30,
                 "the archive read of the comparison")
        s.kill_server()
        sender.join(60)
        self.assertNotIn("not made: check document", s.server_log()[mark:], "killed after the comparison")
        s.ctl("fault", 0, "clear")
        s.start_server()
        s.served(0)
        self.assert_unknown_naming(self.retry(g, "killed while comparing"), g["made"][0])


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
