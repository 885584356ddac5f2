#!/usr/bin/env python3
"""Road: what the server tells of a document is the document.

AnswerIsDocument: every kind of document a till makes (registration,
re-registration, shift opening and closing, the settlements report,
receipts of the four kinds, the fuzz's receipts with many tags, corrections
of both kinds), by a cashier with an INN: every tag the storage's archive
holds for it, at every depth and as often as it holds it, is in the answer
to the request that made it and in /fiscaldoc's answer, with the archive's
value (compared as the format fuzz compares answer and archive).

Beside it, on the same register: an automatic-mode re-registration without
its automat number and a receipt with "tax" are refused naming the tag,
and make nothing (no shift opening either).

Resend: /fiscaldoc with resend answers what it did, and that is what
happens: a document the cloud and the OFD emulator have is uploaded to the
cloud emulator once more and not sent to the OFD again ("queued", "not
sent"); one still waiting for an OFD that is down is "waiting" and reaches
the OFD once when it is back; the XML form says the same.

Usage: document_answers.py <build dir>"""

import collections
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import format_fuzz  # noqa: E402
import stack  # noqa: E402
from format_fuzz import v  # noqa: E402

CASHIER_INN = "500100732259"


def missing_tags(answer_props, archived, path=""):
    """Tags the archive holds (as often as it holds them, structures opened)
    that the answer lacks."""
    lacking = []
    given = collections.defaultdict(list)
    for p in answer_props or []:
        if isinstance(p, dict) and isinstance(p.get("tag"), int):
            given[p["tag"]].append(p)
    seen = collections.Counter()
    for tag, raw in archived:
        index = seen[tag]
        seen[tag] += 1
        if index >= len(given[tag]):
            lacking.append("%s%d" % (path, tag))
            continue
        if isinstance(raw, list):
            lacking += missing_tags(given[tag][index].get("fiscprops"), raw, "%s%d/" % (path, tag))
    return lacking


def answer_data(answer):
    document = answer.get("document", answer) if isinstance(answer, dict) else {}
    return document.get("data") or {}


class AnswerIsDocument(stack.StackCase):
    NAME = "roads-answers"

    @classmethod
    def prepare(cls):
        # A cashier with an INN: the documents made under the cashier (the
        # registration, the shift's) carry 1203 beside 1021.
        cls.s.sql(cls.s.profiles_file, "update cashiers set inn = '%s' where id = 1;" % CASHIER_INN)
        cls.registration = cls.s.fiscalise(0)

    def judge(self, what, answer, kinds):
        """The newest archived document is of one of kinds, and the answer
        and /fiscaldoc's hold every tag of it with its value; the archive's
        tags (for the caller)."""
        s = self.s
        data = answer_data(answer)
        number = data.get("docNumber")
        self.assertIsNotNone(number, "%s: %s" % (what, answer))
        doc = [d for d in s.archive(0, number) if d["number"] == number][0]
        self.assertIn(doc["type"], kinds, what)
        archived = format_fuzz.tree(bytes.fromhex(doc["tlv"]))
        read = self.fiscaldoc(number)
        for source, props in (("answer", data.get("fiscprops")), ("/fiscaldoc", answer_data(read).get("fiscprops"))):
            with self.subTest(what=what, source=source):
                self.assertEqual(missing_tags(props, archived), [], "%s %s lacks tags of the archive: %s"
                                 % (what, source, props))
                self.assertEqual(format_fuzz.answer_faults(props, archived), [], "%s %s" % (what, source))
        return [tag for tag, _ in archived]

    def fiscaldoc(self, number):
        status, _, _, body = self.s.call("GET", "/fiscaldoc.json?number=%d&%s" % (number, self.s.client(0)))
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEqual(answer["document"]["result"], 0, answer)
        return answer

    def test_every_kind(self):
        s = self.s
        self.assertIn(1203, self.judge("registration", self.registration, (1,)))

        status, answer = s.get_json("cycleopen", 0)
        self.assertEqual(status, 200, answer)
        self.assertIn(1203, self.judge("shift opening", answer, (2,)))

        refused, with_inn = [], 0
        for n, (kind, props, data) in enumerate(format_fuzz.seeds()):
            body = {"protocol": 1, "document": {"sessionId": "answer-%d" % n,
                                                "data": dict(data, type=kind, fiscprops=props)}}
            status, answer = s.post_json("fiscalcheck", 0, body)
            self.assertEqual(status, 200, answer)
            if answer["document"]["result"] != 0:
                # A seed the fuzz mutates need not pay in full itself.
                refused.append((n, answer["document"]["result"]))
                continue
            tags = self.judge("request %d (kind %d)" % (n, kind), answer, (3, 31))
            if any(p.get("tag") == 1203 for p in props):
                self.assertIn(1203, tags)
                with_inn += 1
        self.assertEqual(with_inn, 1, refused)
        self.assertLessEqual(len(refused), 2, refused)
        # A correction by a cashier named in it, with the cashier's INN.
        body = stack.correction_body("answer-correction", 10000)
        body["document"]["data"]["fiscprops"] += [v(1021, "Иванова А.А."), v(1203, CASHIER_INN)]
        status, answer = s.post_json("fiscalcheck", 0, body)
        self.assertEqual(status, 200, answer)
        self.assertIn(1203, self.judge("correction with a cashier", answer, (31,)))

        status, answer = s.get_json("calcreport", 0)
        self.assertEqual(status, 200, answer)
        self.judge("settlements report", answer, (21,))

        status, answer = s.close_shift(0)
        self.assertEqual(status, 200, answer)
        self.assertIn(1203, self.judge("shift closing", answer, (5,)))

        body = s.fiscalise_body(0, "answer-reregistration")
        body["document"]["data"]["fiscprops"].append(v(1101, 4))
        status, answer = s.post_json("fiscalize", 0, body)
        self.assertEqual(status, 200, answer)
        self.assertIn(1203, self.judge("re-registration", answer, (11,)))

    def test_refused_up_front(self):
        """What a receipt would be refused for is refused where it is given,
        naming it, and makes nothing: not the registration, not the shift
        opening of a receipt sent with the shift closed."""
        s = self.s
        s.close_shift(0)
        last = s.last_number(0)
        body = s.fiscalise_body(0, "answer-automat-without-number")
        body["document"]["data"]["fiscprops"] += [v(1101, 4), v(1001, 1)]
        status, answer = s.post_json("fiscalize", 0, body)
        self.assertEqual((status, answer["document"]["result"]), (200, 242), answer)
        self.assertIn("tag 1036", answer["document"]["message"]["resultDescription"])
        receipt = s.receipt_body("answer-tax-on-a-receipt", [("Tea", 10000, 1)])
        receipt["document"]["data"]["tax"] = 1
        status, answer = s.post_json("fiscalcheck", 0, receipt)
        self.assertEqual((status, answer["document"]["result"]), (200, 19), answer)
        self.assertIn('"tax"', answer["document"]["message"]["resultDescription"])
        self.assertEqual(s.last_number(0), last, "a refused request made a document")


class Resend(stack.StackCase):
    NAME = "roads-resend"

    @classmethod
    def prepare(cls):
        cls.s.start_cloud()
        cls.s.fiscalise(0)

    def resend(self, number, fmt="json"):
        status, _, _, body = self.s.call("GET", "/fiscaldoc.%s?number=%d&resend=true&%s"
                                         % (fmt, number, self.s.client(0)))
        self.assertEqual(status, 200, body)
        return body.decode()

    def at_cloud(self, fs, number):
        return sum(1 for f, n in self.s.cloud.documents() if (f, n) == (fs, number))

    def at_ofd(self, fs, number):
        return sum(1 for r in self.s.ofd_received() if (r["fs"], r["doc"]) == (fs, number))

    def test_resend(self):
        s = self.s
        status, answer = s.receipt(0, "resend-1")
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        number = answer_data(answer)["docNumber"]
        fs = s.module(0)["fsNumber"]
        stack.wait_for(lambda: self.at_cloud(fs, number) == 1 and not self.unaccepted(), 120,
                       "the receipt accepted by the cloud", step=0.5)
        stack.wait_for(lambda: self.at_ofd(fs, number) == 1 and s.module(0)["unsent"] == 0, 120,
                       "the receipt confirmed by the OFD", step=0.5)

        # Delivered everywhere: uploaded again, not sent to the OFD again.
        answer = json.loads(self.resend(number))
        self.assertEqual(answer["document"]["result"], 0, answer)
        self.assertEqual(answer["document"]["data"]["docNumber"], number, answer)
        self.assertEqual(answer["document"]["resend"], {"cloud": "queued", "ofd": "not sent"}, answer)
        stack.wait_for(lambda: self.at_cloud(fs, number) == 2, 120, "the receipt uploaded to the cloud again",
                       step=0.5)
        stack.wait_for(lambda: not self.unaccepted(), 120, "the store's rows accepted again", step=0.5)
        self.assertEqual(self.at_ofd(fs, number), 1, "sent to the OFD again although the answer said not")

        # The XML form says the same.
        text = self.resend(number, "xml")
        self.assertIn("<cloud>queued</cloud>", text)
        self.assertIn("<ofd>not sent</ofd>", text)
        stack.wait_for(lambda: self.at_cloud(fs, number) == 3, 120, "the receipt uploaded a third time", step=0.5)

        # A document the OFD has not confirmed: it waits in the storage's
        # queue and reaches the OFD once, when the OFD is back.
        s.stop_ofd()
        status, answer = s.receipt(0, "resend-2")
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        waiting = answer_data(answer)["docNumber"]
        stack.wait_for(lambda: self.at_cloud(fs, waiting) == 1, 120, "the second receipt at the cloud", step=0.5)
        answer = json.loads(self.resend(waiting))
        self.assertEqual(answer["document"]["resend"], {"cloud": "queued", "ofd": "waiting"}, answer)
        stack.wait_for(lambda: self.at_cloud(fs, waiting) == 2, 120, "the second receipt uploaded again", step=0.5)
        s.start_ofd()
        stack.wait_for(lambda: s.module(0)["unsent"] == 0, 120, "the storage's queue to the OFD emptied", step=0.5)
        self.assertEqual(self.at_ofd(fs, waiting), 1)

        # A number of no document: 218, nothing sent anywhere.
        last = s.last_number(0)
        answer = json.loads(self.resend(last + 1))
        self.assertEqual(answer["document"]["result"], 218, answer)
        self.assertNotIn("resend", answer["document"])


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main()
