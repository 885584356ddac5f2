#!/usr/bin/env python3
"""A till written from docs/api.md's words alone: every answer the reference
names for a situation a till can bring about is the answer the server gives.

The reference is read, not restated: the HTTP status table (reason texts), the
result code table (texts), the "may pass" list of the idempotency section
(which refusals release a request and which are final) are taken from
docs/api.md, and each situation below is held against them:

- refusals of a receipt's values (114, 115, 117, 224, and 10 for a marked item
  of quantity 2) carry the table's text and name what was wrong; each is
  kept and replayed but the drawer's 115, which the "may pass" list names;
- /fiscaldoc of a number past lastDocNumber answers 218 without data;
- a registration without 1101 on a fiscalised register is refused for good
  (a code outside the "may pass" list) naming 1101, makes nothing, and is
  replayed;
- a register named by half (frmodel without frserial, or the reverse) is
  refused 451 naming the missing half;
- a receipt's answer carries 1162 "0000" on an item sent without a code, and
  `printable` on every entry but the ones the reference names;
- the unknown-outcome window: the storage stalls on a receipt's completing
  command; that request gets the 500 with `check`, its twin the 503 "cannot
  tell yet", another till's receipt queued behind it a "may pass" refusal;
  afterwards each request has exactly one document, its retries answered
  with it;
- the storage silent from just before a receipt's completing command: a
  "may pass" refusal (nothing made), never the unknown outcome, and one
  document on the retry;
- /fiscaldoc of 0 or -1 answers 218 without data, of no integer (" 1",
  "+1" too), a number given twice or a resend that is no flag 400, as the
  route's own section says;
- a server stopped while its register works on one request (its storage
  stalled) and a receipt waits behind it answers both 408 within seconds and
  ends within seconds; the receipt's retry after the start makes it once.

Usage: reference_answers.py <build dir> [unittest arguments]"""

import json
import os
import re
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import stack  # noqa: E402
from stack import StackCase, answer_document, find_key, wait_for  # noqa: E402
# The reference's readers of the end-to-end suite (which takes its build
# folder from the command line when imported: it is given none here).
_argv, sys.argv = sys.argv, sys.argv[:1]
from e2e_api import api_reference, marked_table, reason_pattern  # noqa: E402
sys.argv = _argv

REQUISITES, MAKE_RECEIPT, ARCHIVE_READ = 0x07, 0x16, 0x45
MUTE_MS = 14000  # past the 12 s in which the register asks the storage after a failed command
STALL_MS = 25000  # the storage silent well past the 12 s judge of the first request
STOP_WITHIN_S = 8  # "within seconds of the stop"
STOP_END_S = 10  # the process ends within seconds whatever its storage does


def v(tag, value):
    return {"tag": tag, "value": value}


class Reference:
    """What docs/api.md says, read from its text."""

    def __init__(self):
        text = api_reference()
        self.statuses = {}
        for row in marked_table(text, "statuses"):
            self.statuses.setdefault(int(row[0]), []).append(row[1].replace("`", ""))
        self.results = {int(row[0]): row[1] for row in marked_table(text, "result codes")}
        released = re.search(r"where no document of the request was made: result\s+codes ([^;]+);", text, re.S)
        self.may_pass = {int(n) for n in re.findall(r"\d+", re.sub(r"\([^)]*\)", "", released.group(1)))}

    def status_named(self, status, reason):
        return any(re.fullmatch(reason_pattern(text), reason) for text in self.statuses.get(status, []))


REFERENCE = Reference()


class ReferenceAnswers(StackCase):
    NAME = "reference-answers"

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt()

    def answer(self, status, answer):
        document = answer.get("document", {}) if isinstance(answer, dict) else {}
        return status, document.get("result"), document.get("message", {}).get("resultDescription", "")

    def assert_refusal(self, outcome, code, *named):
        """A 200 whose result is `code`, its text the table's followed by a
        sentence naming each of `named`."""
        status, result, text = outcome
        self.assertEqual((status, result), (200, code), outcome)
        self.assertTrue(text.startswith(REFERENCE.results[code] + " "), (text, REFERENCE.results[code]))
        for what in named:
            self.assertIn(what, text[len(REFERENCE.results[code]):])

    def test_reference_read(self):
        # The situations below lean on these words of the reference.
        self.assertTrue({212, 233} <= REFERENCE.may_pass, REFERENCE.may_pass)
        self.assertNotIn(242, REFERENCE.may_pass)
        self.assertTrue(REFERENCE.statuses.get(503) and REFERENCE.statuses.get(408))

    def test_refusals_name_what_was_wrong(self):
        s = self.s
        marked = s.receipt_body("ref-marked", [("Чай", 10000, 2)])
        marked["document"]["data"]["fiscprops"][0]["fiscprops"].append(v(1162, "444D00000000000000000000"))
        untaxed = s.receipt_body("ref-224", [("Чай", 10000, 1)])
        untaxed["document"]["data"]["fiscprops"].append(v(1055, 2))
        # (what, body, code, what the text names)
        cases = [
            ("paid short", s.receipt_body("ref-114", [("Чай", 10000, 1)], cash=5000, card=1000), 114,
             ("40.00", "100.00")),
            ("card beyond the total", s.receipt_body("ref-117", [("Чай", 10000, 1)], card=20000), 117,
             ("1081", "200.00", "100.00")),
            ("paid out beyond the drawer", s.receipt_body("ref-115", [("Чай", 10 ** 9, 1)], kind=2), 115,
             ("1031", "10000000.00")),
            ("tax system not registered", untaxed, 224, ("1055 = 2", "1062 = 1", "not registered")),
            ("marked item of quantity 2", marked, 10, ("1162", "1023", "Чай")),
        ]
        for what, body, code, named in cases:
            with self.subTest(refusal=what):
                last = s.last_number(0)
                outcome = self.answer(*s.post_json("fiscalcheck", 0, body))
                self.assert_refusal(outcome, code, *named)
                # The request's own values are final; the drawer's state
                # (115) may pass, so nothing of it is kept.
                passes = code == 115
                self.assertEqual(code in REFERENCE.may_pass, passes)
                session = body["document"]["sessionId"]
                self.assertEqual([r["requestState"] is not None for r in s.cache_rows(session)],
                                 [] if passes else [True], session)
                self.assertEqual(s.last_number(0), last)
                # The same request again: the refusal replayed, or run again
                # and refused the same.
                self.assertEqual(self.answer(*s.post_json("fiscalcheck", 0, body)), outcome)

    def test_archive_read_past_the_end(self):
        s = self.s
        last = s.last_number(0)
        for number in (last + 1, last + 100):
            with self.subTest(number=number):
                status, answer = self.get("/fiscaldoc.json?number=%d&%s" % (number, s.client(0)))
                self.assertEqual(self.answer(status, answer), (200, 218, REFERENCE.results[218]), answer)
                self.assertNotIn("data", answer["document"])
        # The last document itself is read.
        status, answer = self.get("/fiscaldoc.json?number=%d&%s" % (last, s.client(0)))
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        # As the route's own section says: any integer is asked of the
        # storage (no document 0 or -1: 218, no data); no integer, 400.
        for number in ("0", "-1"):
            with self.subTest(number=number):
                status, answer = self.get("/fiscaldoc.json?number=%s&%s" % (number, s.client(0)))
                self.assertEqual(self.answer(status, answer), (200, 218, REFERENCE.results[218]), answer)
                self.assertNotIn("data", answer["document"])
        # Spelt as every number of a request, given once, with a resend that
        # is a flag or a number: never read by a guess.
        for number in ("abc", "1.5", "", "2147483648", "%201", "%2B1", "1%20", "1&number=2", "1&resend=yes",
                       "1&resend=%201", "1&resend=1&resend=0"):
            with self.subTest(number=number):
                status, reason, _, _ = s.call("GET", "/fiscaldoc.json?number=%s&%s" % (number, s.client(0)))
                self.assertEqual(status, 400, reason)
                self.assertTrue(REFERENCE.status_named(400, reason), reason)
        section = api_reference().split("A document of the storage archive by its number", 1)[1][:1200]
        self.assertIn("0, a negative number", section)
        self.assertIn("218", section)
        self.assertIn("400", section)

    def get(self, path):
        status, _, _, data = self.s.call("GET", path)
        return status, json.loads(data)

    def commands(self, command):
        """How many commands of that code the storage was given."""
        return int(self.s.module(0)["commands"].get("%02x" % command, 0))

    def test_registration_without_reason_on_a_fiscalised_register(self):
        """With the shift open (as the register stands), in JSON and in XML,
        also with a reason 0: refused for good naming 1101, nothing made, the
        shift still open, and the same request replays the refusal."""
        s = self.s
        last = s.last_number(0)
        for form, reason in (("json", None), ("xml", None), ("json", 0)):
            with self.subTest(form=form, reason=reason):
                body = s.fiscalise_body(0, "ref-register-again-%s-%s" % (form, reason))
                if reason is not None:
                    body["document"]["data"]["fiscprops"].append(v(1101, reason))
                send = (lambda: self.answer(*s.post_json("fiscalize", 0, body))) if form == "json" else \
                    (lambda: self.xml_answer(s.post_xml("fiscalize", 0, self.registration_xml(body))))
                outcome = send()
                self.assert_refusal(outcome, 242, "1101")
                self.assertNotIn(outcome[1], REFERENCE.may_pass)
                self.assertEqual(s.last_number(0), last)
                self.assertTrue(find_key(s.fs_status(0), "cycleIsOpen"))
                self.assertEqual(send(), outcome)

    @staticmethod
    def registration_xml(body):
        document = body["document"]
        props = "".join("<prop tag=\"%d\" value=%s/>" % (p["tag"], quoteattr(str(p["value"])))
                        for p in document["data"]["fiscprops"])
        return ("<document><sessionid>%s</sessionid><frmodel>%s</frmodel><frserial>%s</frserial>"
                "<data><fiscprops>%s</fiscprops></data></document>"
                % (document["sessionId"], document["data"]["frmodel"], document["data"]["frserial"], props))

    @staticmethod
    def xml_answer(answer):
        status, text = answer
        root = ET.fromstring(text) if status == 200 else None
        return (status, int(root.findtext("result")) if root is not None else None,
                root.findtext("message/resultDescription") if root is not None else "")

    def test_register_named_by_half(self):
        s = self.s
        body = s.receipt_body("ref-half", [("Чай", 100, 1)])
        for query, missing in (("frmodel=5", "frserial missing"), ("frserial=100001", "frmodel missing")):
            with self.subTest(query=query):
                status, reason, _, _ = s.call("POST", "/fiscalcheck.json?clientid=%s&%s" % (stack.CLIENT_ID, query),
                                              body)
                reason = reason.encode("latin-1").decode("utf-8")
                self.assertEqual(status, 451, reason)
                self.assertTrue(REFERENCE.status_named(451, reason), reason)
                self.assertIn(missing, reason)
        self.assertEqual(s.cache_rows("ref-half"), [])

    def test_answer_entries(self):
        s = self.s
        status, answer = s.receipt(0, "ref-entries", [("Чай", 10000, 1)])
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        entries = answer["document"]["data"]["fiscprops"]
        item = [e for e in entries if e["tag"] == 1059][0]
        code = [e for e in item["fiscprops"] if e["tag"] == 1162]
        self.assertEqual(code, [{"tag": 1162, "value": "0000", "caption": "КТ", "printable": "КТ\t0000"}])
        bare = {e["tag"] for e in entries + item["fiscprops"] if "printable" not in e}
        self.assertEqual(bare, {1059, 1212, 1209})
        # The code is the document's, not the answer's alone.
        number, _ = answer_document(answer)
        archived = [d for d in s.archive(0, number) if d["number"] == number][0]
        self.assertEqual(stack.tags(archived.value(1059), 1162), [bytes.fromhex("0000")])

    def test_unknown_outcome_window(self):
        s = self.s
        last = s.last_number(0)
        s.ctl("fault", 0, "stall", MAKE_RECEIPT, STALL_MS)
        outcomes = {}

        def send(name, session, price):
            status, answer = s.receipt(0, session, [("Окно", price, 1)])
            reason = answer.get("reason", "") if status != 200 else ""
            outcomes[name] = (status, answer, reason)
        sent = self.commands(MAKE_RECEIPT)
        first = threading.Thread(target=send, args=("first", "ref-window", 1111), daemon=True)
        first.start()
        wait_for(lambda: self.commands(MAKE_RECEIPT) > sent, 30, "the stalled command", step=0.1)
        others = [threading.Thread(target=send, args=("twin", "ref-window", 1111), daemon=True),
                  threading.Thread(target=send, args=("queued", "ref-queued", 2222), daemon=True)]
        for t in others:
            t.start()
        for t in [first] + others:
            t.join(90)
        status, answer, _ = outcomes["first"]
        self.assertEqual(status, 500, outcomes)
        self.assertEqual(answer["document"]["check"]["fromNumber"], last + 1, answer)
        self.assertTrue(REFERENCE.status_named(500, answer["document"]["message"]["resultDescription"]), answer)
        status, _, reason = outcomes["twin"]
        self.assertEqual(status, 503, outcomes["twin"])
        self.assertTrue(REFERENCE.status_named(503, reason) and "cannot tell yet" in reason, reason)
        status, answer, _ = outcomes["queued"]
        self.assertEqual(status, 200, outcomes["queued"])
        self.assertIn(answer["document"]["result"], REFERENCE.may_pass, answer)
        # Once the storage answers, each request has its one document.
        made = [self.until_made(s.receipt_body(session, [("Окно", price, 1)]))
                for session, price in (("ref-window", 1111), ("ref-queued", 2222))]
        docs = [d for d in s.archive(0, last + 1) if d["type"] == 3]
        self.assertEqual(sorted((d["number"], d["sign"]) for d in docs), sorted(made), docs)
        self.assertEqual(sorted(d.amount(1020) for d in docs), [1111, 2222])

    def test_completion_never_taken(self):
        """The storage goes silent right after the last requisites of a
        receipt, so its completing command is never taken: nothing is made,
        and the answer is a "may pass" refusal, not the unknown outcome (that
        is only for a request whose completing command reached the storage).
        Once the storage answers again, the retry makes the receipt once."""
        s = self.s
        items = [("Немой", 4444, 1)]
        frames = self.commands(REQUISITES)
        self.until_made(s.receipt_body("ref-untaken-shape", items))
        per_receipt = self.commands(REQUISITES) - frames
        last = s.last_number(0)
        completions = self.commands(MAKE_RECEIPT)
        s.ctl("fault", 0, "mute-after", REQUISITES, per_receipt, MUTE_MS)
        body = s.receipt_body("ref-untaken", items)
        outcome = self.answer(*s.post_json("fiscalcheck", 0, body))
        self.assertEqual(outcome[0], 200, outcome)
        self.assertIn(outcome[1], REFERENCE.may_pass, outcome)
        number, sign = self.until_made(body)
        docs = [d for d in s.archive(0, last + 1) if d["type"] == 3]
        self.assertEqual([(d["number"], d["sign"], d.amount(1020)) for d in docs], [(number, sign, 4444)])
        self.assertEqual(self.commands(MAKE_RECEIPT), completions + 1)

    def until_made(self, body):
        """A till's retries of one request until it is made: every answer on
        the way is one the reference calls "not made yet" (408, 503, a "may
        pass" refusal); (number, sign) of the document it is answered with."""
        made = []

        def done():
            status, answer = self.s.post_json("fiscalcheck", 0, body)
            result = answer["document"]["result"] if status == 200 else None
            self.assertTrue(status in (408, 503) or result == 0 or result in REFERENCE.may_pass, answer)
            if result == 0:
                made.append(answer_document(answer))
            return bool(made)
        wait_for(done, 90, "the answer of %s" % body["document"]["sessionId"], step=0.5)
        return made[0]

    def test_z_stop_while_requests_wait(self):
        """The server stopped while its register works on an archive read
        stalled in the storage and a receipt waits behind it: both are
        answered 408 (the status table's row) within the time the reference
        gives, and the receipt is made once on its retry after the start."""
        s = self.s
        last = s.last_number(0)
        s.ctl("fault", 0, "stall", ARCHIVE_READ, 30000)
        answers = {}

        def send(name, call):
            try:
                status, reason, _, _ = call()
            except OSError as e:
                status, reason = None, str(e)
            answers[name] = (status, reason, time.monotonic())
        reads = self.commands(ARCHIVE_READ)
        running = threading.Thread(target=send, args=("running", lambda: s.call(
            "GET", "/fiscaldoc.json?number=1&%s" % s.client(0))), daemon=True)
        running.start()
        wait_for(lambda: self.commands(ARCHIVE_READ) > reads, 30, "the stalled archive read", step=0.1)
        body = s.receipt_body("ref-stopped", [("Стоп", 3333, 1)])
        queued = threading.Thread(target=send, args=("queued", lambda: s.call(
            "POST", "/fiscalcheck.json?" + s.client(0), body)), daemon=True)
        queued.start()
        wait_for(lambda: s.cache_rows("ref-stopped"), 30, "the receipt's row")
        stopping = time.monotonic()
        s.server.terminate()
        code = s.server.wait(60)
        ended = time.monotonic() - stopping
        for t in (running, queued):
            t.join(60)
        # The process ends within seconds too, its storage still stalled:
        # the archive read's outcome is left unknown.
        print("stop beside a stalled storage: answered %s, ended in %.1f s (exit %s)"
              % (", ".join("%s %.1f s" % (n, a[2] - stopping) for n, a in sorted(answers.items())), ended, code),
              file=sys.stderr)
        self.assertEqual(code, 0)
        self.assertLess(ended, STOP_END_S)
        for name in ("running", "queued"):
            with self.subTest(request=name):
                status, reason, at = answers[name]
                self.assertEqual(status, 408, answers)
                self.assertTrue(REFERENCE.status_named(408, reason), reason)
                self.assertLess(at - stopping, STOP_WITHIN_S, answers)
        s.start_server()
        # The retries after the start: "may pass" refusals while the storage
        # still stalls, then the receipt, once.
        number, sign = self.until_made(body)
        docs = [d for d in s.archive(0, last + 1) if d["type"] == 3]
        self.assertEqual([(d["number"], d["sign"], d.amount(1020)) for d in docs], [(number, sign, 3333)])


if __name__ == "__main__":
    StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
