#!/usr/bin/env python3
"""Crash runs: the fiscal server killed (SIGKILL, through its test crash
points) at each step of every document a request makes (receipts of each
kind, corrections, shift opening and closing, fiscalisation,
re-registration, storage closing), then restarted and asked again with the
same request. Afterwards the storage archive holds exactly one document for
the request, the answer carries that document's number and fiscal sign, the
documents store holds it once, and the shift totals and the drawer equal the
archive's.

Usage: crash_runs.py <build dir> [unittest arguments]"""

import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from stack import StackCase, number, tags  # noqa: E402

KEY = "5##100001"
DRAWER = 0x0172  # the drawer's cash in the board EEPROM


# Steps of a document's road: (test name, crash point); "%(kind)02x" stands
# for the document's opening command.
OPENING_STEPS = (("after_opening", "opened-%(kind)02x"),
                 ("after_half_of_the_requisites", "requisites-half-%(kind)02x"),
                 ("after_the_storage_made_it", "completed-%(kind)02x"))
RECORD_UPDATE = (("during_the_register_record_update", "eeprom-written-%(kind)02x"),)
ANSWER_BEFORE_CACHE = (("after_the_answer_before_the_cache", "answer-before-cache"),)


class CrashRun(StackCase):
    """Runs that crash the server at a crash point and ask again. A class
    naming POINTS gets a test per point, each calling run_point(point)."""

    NAME = "crash"
    POINTS = ()
    OPENING = None

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        for name, point in cls.__dict__.get("POINTS", ()):
            setattr(cls, "test_" + name, lambda self, point=point: self.run_point(point % {"kind": self.OPENING}))

    def board_of(self, point):
        """The board of a point, for classes whose document ends what a board
        can do (a board per point, in the order of POINTS)."""
        return [p % {"kind": self.OPENING} for _, p in self.POINTS].index(point)

    def crash(self, point, request):
        """Restarts the server armed at the point, sends the request (which
        never gets its answer) and waits for the server to die there; then
        starts it again, unarmed."""
        s = self.s
        s.restart_server({"NALVEX_CRASH_POINT": point})
        outcome = []

        def send():
            try:
                outcome.append(request())
            except OSError as e:  # the connection dies with the server
                outcome.append(e)
        sender = threading.Thread(target=send)
        sender.start()
        code = s.wait_server_exit(120)
        sender.join(60)
        self.assertEqual(code, -9, "the server ended otherwise than at %s" % point)
        self.assertIn("CRASH_POINT %s" % point, s.server_log())
        self.assertTrue(outcome and isinstance(outcome[0], OSError), "an answer came before the crash: %s" % outcome)
        s.start_server()

class Receipts(CrashRun):
    """An income receipt cut off at each of its steps and sent again."""

    ITEMS = [("Tea", 10000, 1), ("Bun", 2550, 2), ("Jam", 12345, "0.5")]
    KIND = 1
    TYPES = (3,)
    CASH = 30000
    OPENING = 0x15
    POINTS = OPENING_STEPS + (("during_the_totals_update", "totals-record"),) + ANSWER_BEFORE_CACHE

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt()

    def body(self, session):
        return self.s.receipt_body(session, self.ITEMS, kind=self.KIND, cash=self.CASH)

    def before(self):
        """What the register needs before the request (e.g. cash in the drawer)."""

    def run_point(self, point):
        s = self.s
        session = "crash-%d-%s" % (self.KIND, point)
        self.before()
        last = s.last_number(0)
        send = lambda: s.post_json("fiscalcheck", 0, self.body(session))  # noqa: E731
        self.crash(point, send)
        status, answer = send()
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["document"]["result"], 0, answer)
        made = self.documents(0, last, self.TYPES)
        self.assertEqual(len(made), 1, "documents in the archive after the retry: %s" % made)
        self.assert_answer_is(answer, made[0])
        self.assert_stored_once(0, made[0])
        # Once more: the stored answer, no further document.
        status, again = send()
        self.assertEqual((status, again), (200, answer))
        self.assertEqual(s.last_number(0), made[0]["number"])
        self.assert_totals_match_archive(0)
        self.assert_register_matches_archive(0)



class Refunds(Receipts):
    """A cash refund cut off at each step, the drawer holding exactly its sum:
    the retry is answered with the refund made, not refused for the drawer
    the refund emptied."""

    ITEMS = [("Tea", 10000, 1)]
    KIND = 2
    CASH = 10000

    def before(self):
        # The drawer (board EEPROM, 5 bytes of kopecks) brought to the sum.
        drawer = int.from_bytes(self.s.eeprom(0, DRAWER, 5), "big")
        if drawer != self.CASH:
            kind = 1 if drawer < self.CASH else 2
            status, answer = self.s.receipt(0, "drawer-%d" % self.s.last_number(0),
                                            [("Level", abs(self.CASH - drawer), 1)], kind=kind)
            self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        self.assertEqual(int.from_bytes(self.s.eeprom(0, DRAWER, 5), "big"), self.CASH)


class Expenses(Refunds):
    """An expense receipt (cash out of the drawer, as a refund) cut off at
    each step, the drawer holding exactly its sum."""

    KIND = 4


class ExpenseReturns(Receipts):
    """An expense return receipt (cash into the drawer, paid exactly) cut off
    at each step."""

    ITEMS = [("Tea", 10000, 1)]
    KIND = 5
    CASH = 10000


class Corrections(Receipts):
    """A correction receipt (cash takings not recorded) cut off at each step."""

    KIND = 7
    TYPES = (31,)
    OPENING = 0x17
    CASH = 50000

    def body(self, session):
        return {"protocol": 1, "document": {"sessionId": session, "data": {
            "type": self.KIND, "sum": self.CASH, "tax": 6, "fiscprops": [
                {"tag": 1173, "value": 0},
                {"tag": 1174, "fiscprops": [{"tag": 1177, "value": "Неучтённая выручка"},
                                            {"tag": 1178, "value": "Sat, 12 Dec 2026 10:00:00 +0300"},
                                            {"tag": 1179, "value": "б/н"}]}]}}}


class ExpenseCorrections(Corrections):
    """An expense correction (cash paid out not recorded) cut off at each
    step, the drawer holding exactly its sum."""

    KIND = 9
    before = Refunds.before


class CutOffThenAnother(CrashRun):
    """A receipt cut off after the storage made it, then another request
    takes the register before the retry comes."""

    ITEMS = Receipts.ITEMS

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt()

    def test_the_retry_is_answered_with_the_document_its_request_made(self):
        # The made receipt is recorded from the archive when the next
        # document begins, and the shift totals are settled with the
        # archive. The retry's row names the document its request made: the
        # register answers it from the archive and makes nothing.
        s = self.s
        last = s.last_number(0)
        self.crash("completed-15", lambda: s.receipt(0, "crash-lost", self.ITEMS, cash=30000))
        status, answer = s.receipt(0, "crash-between")
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        made = self.documents(0, last, (3,))
        self.assertEqual(len(made), 2, made)
        self.assert_stored_once(0, made[0])
        self.assert_stored_once(0, made[1])
        log = s.server_log()
        self.assertRegex(log, r"register\s+\"?%s\"?.*document\s+%d\s+never joined the shift totals"
                         % (KEY, made[0]["number"]))
        answers = []
        for _ in range(2):
            status, _, _, data = s.call("POST", "/fiscalcheck.json?" + s.client(0),
                                        s.receipt_body("crash-lost", self.ITEMS, cash=30000))
            self.assertEqual(status, 200, data)
            answers.append(data)
        # The second retry gets the bytes the first got.
        self.assertEqual(answers[0], answers[1])
        self.assert_answer_is(json.loads(answers[0]), made[0])
        self.assertRegex(s.server_log(), r"already carried out as document\s+%d" % made[0]["number"])
        self.assertEqual(len(self.documents(0, last, (3,))), 2)
        self.assert_stored_once(0, made[0])
        self.assert_register_matches_archive(0)


class ShiftClosing(CrashRun):
    """A shift closing cut off at each of its steps and asked for again."""

    OPENING = 0x13
    POINTS = OPENING_STEPS + (("during_the_shift_record_update", "eeprom-written-%(kind)02x"),)

    def run_point(self, point):
        s = self.s
        status, answer = s.receipt(0, "crash-before-" + point, [("Milk", 8900, 1)])
        self.assertEqual(status, 200, answer)
        count, total = self.shift_receipts(0)
        last = s.last_number(0)
        self.crash(point, lambda: s.close_shift(0))
        status, answer = s.close_shift(0)
        self.assertEqual(status, 200, answer)
        closings = self.documents(0, last, (5,))
        self.assertEqual(len(closings), 1, closings)
        closing = closings[0]
        self.assert_stored_once(0, closing)
        # The retry finishes the closing the storage made, or makes it.
        self.assertEqual(answer["document"].get("result"), 0, answer)
        self.assert_answer_is(answer, closing)
        # Its totals count the shift's receipts as the archive holds them.
        self.assertEqual(stack.income_totals(answer), (count, total), answer)
        # The register knows the shift is closed: the next receipt opens a new one.
        status, answer = s.receipt(0, "crash-after-" + point, [("Milk", 8900, 1)])
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["document"]["result"], 0, answer)
        opened = self.documents(0, closing["number"], (2,))
        self.assertEqual(len(opened), 1, opened)
        self.assert_totals_match_archive(0)
        self.assert_register_matches_archive(0)



class ShiftOpening(CrashRun):
    """An explicit shift opening (no receipt in it yet) cut off at each of
    its steps and asked for again."""

    OPENING = 0x11
    POINTS = OPENING_STEPS + RECORD_UPDATE

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt()

    def run_point(self, point):
        s = self.s
        status, answer = s.close_shift(0)
        self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
        last = s.last_number(0)
        self.crash(point, lambda: s.open_shift(0))
        status, answer = s.open_shift(0)
        self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
        openings = self.documents(0, last, (2,))
        self.assertEqual(len(openings), 1, openings)
        self.assert_answer_is(answer, openings[0])
        self.assert_stored_once(0, openings[0])
        self.assert_register_matches_archive(0)
        # The shift is open: a receipt goes into it without another opening.
        status, answer = s.receipt(0, "crash-in-" + point)
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        self.assertEqual([d["number"] for d in self.documents(0, last, (2,))], [openings[0]["number"]])
        self.assert_totals_match_archive(0)
        self.assert_register_matches_archive(0)


class Fiscalisation(CrashRun):
    """A fiscalisation cut off at each of its steps and sent again, one board each."""

    BOARDS = 5
    OPENING = 0x02
    POINTS = (OPENING_STEPS + (("during_the_registration_record_update", "eeprom-written-%(kind)02x"),)
              + ANSWER_BEFORE_CACHE)

    @classmethod
    def prepare(cls):
        pass

    def run_point(self, point):
        s = self.s
        board = self.board_of(point)
        session = "crash-fiscalise-" + point
        self.crash(point, lambda: s.post_json("fiscalize", board, s.fiscalise_body(board, session)))
        status, answer = s.post_json("fiscalize", board, s.fiscalise_body(board, session))
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["document"].get("result"), 0, answer)
        registrations = self.documents(board, 0, (1,))
        self.assertEqual(len(registrations), 1, registrations)
        self.assert_answer_is(answer, registrations[0])
        self.assert_stored_once(board, registrations[0])
        # The register works: a receipt goes through.
        status, answer = s.receipt(board, "crash-sale-" + point)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["document"]["result"], 0, answer)


class ReRegistration(CrashRun):
    """A re-registration (the user's address changed) cut off at each of its
    steps and sent again with the same id."""

    OPENING = 0x02
    POINTS = OPENING_STEPS + RECORD_UPDATE + ANSWER_BEFORE_CACHE

    def body(self, session, address):
        body = self.s.fiscalise_body(0, session)
        props = body["document"]["data"]["fiscprops"]
        for prop in props:
            if prop["tag"] == 1009:
                prop["value"] = address
        props.append({"tag": 1101, "value": 3})
        return body

    def run_point(self, point):
        s = self.s
        session = "crash-reregister-" + point
        last = s.last_number(0)
        address = "г. Москва, ул. Тверская, д. %d" % last
        body = self.body(session, address)
        send = lambda: s.post_json("fiscalize", 0, body)  # noqa: E731
        self.crash(point, send)
        status, answer = send()
        self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
        made = self.documents(0, last, (11,))
        self.assertEqual(len(made), 1, made)
        self.assertEqual(s.last_number(0), made[0]["number"])
        self.assert_answer_is(answer, made[0])
        self.assert_stored_once(0, made[0])
        self.assertEqual(made[0].text(1009), address)
        self.assertEqual(send(), (200, answer))
        self.assertEqual(s.last_number(0), made[0]["number"])
        # The register works on the new registration.
        status, answer = s.receipt(0, "crash-sale-" + point)
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        status, answer = s.close_shift(0)
        self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
        self.assert_register_matches_archive(0)


class StorageClosing(CrashRun):
    """A storage closing cut off at each of its steps and asked for again,
    one board each (a closed storage takes no further document)."""

    BOARDS = 4
    OPENING = 0x04
    POINTS = OPENING_STEPS + RECORD_UPDATE

    @classmethod
    def prepare(cls):
        for board in range(cls.BOARDS):
            cls.s.fiscalise(board)

    def run_point(self, point):
        s = self.s
        board = self.board_of(point)
        # Every document at the operator: the storage closes only then.
        stack.wait_for(lambda: s.module(board)["unsent"] == 0, 60, "the registration at the operator")
        last = s.last_number(board)
        self.crash(point, lambda: s.get_json("closefs", board))
        status, answer = s.get_json("closefs", board)
        self.assertEqual((status, answer["document"].get("result")), (200, 0), answer)
        closings = self.documents(board, last, (6,))
        self.assertEqual(len(closings), 1, closings)
        # The closing report's members stand in "document" itself.
        self.assert_answer_is({"data": answer["document"]}, closings[0])
        self.assert_stored_once(board, closings[0])
        # Asked once more, the closed storage makes nothing.
        status, answer = s.get_json("closefs", board)
        self.assertNotEqual(answer["document"].get("result"), 0, answer)
        self.assertEqual(s.last_number(board), closings[0]["number"])


if __name__ == "__main__":
    StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
