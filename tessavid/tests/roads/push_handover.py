#!/usr/bin/env python3
"""Road: a session the cloud refuses, replaced by a handed-over one.

A registered server whose session the cloud does not know: the push channel
is closed with 1008 after each greeting and waits 1, 2, 4, 8 s ... between
attempts; the exchange's errors are logged with the cloud's own code and
text. Then the cloud issues a new session and it is handed over on the
commander socket, as the configurator's login does: the channel reconnects at
once (not after the wait that was running), greets with the new session, and
the log says that the cloud took it. The status uploads are taken again.

Usage: push_handover.py <build dir>"""

import glob
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

BUILD = stack.main_args()


def warned(log, text):
    """How many warning entries of the log hold the text. An entry starts with
    its time; a build that logs the source place puts the text on a line of
    its own below the level."""
    entries = re.split(r"(?m)^(?=\[\d\d:\d\d:\d\d\.\d{3}\] )", log)
    return sum(1 for e in entries if re.match(r"\[[\d:.]+\] WARNING", e) and text in e)


class PushHandover(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = stack.fiscalised_stack(BUILD, boards=1, name="push-handover", seed=True, fiscalise=False)
        try:
            # The cloud never issued the session the server holds.
            cls.session = cls.s.session
            cls.s.session = None
            cls.cloud = cls.s.start_cloud(divisor=30)
        except BaseException:
            cls.s.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def log(self):
        """The server's own log files (not its console output)."""
        return "".join(stack.read_text(p) for p in sorted(glob.glob(os.path.join(self.s.work, "logs", "*_tessavid.log*"))))

    def ws(self, event):
        return [e for e in self.cloud.log().get("ws", []) if e.get("event") == event]

    def test_handed_over_session_reconnects_at_once(self):
        s = self.s
        # Four refused greetings: the channel now waits 8 s.
        stack.wait_for(lambda: len(self.ws("open")) >= 4, 60, "four refused connections")
        log = self.log()
        self.assertIn("DISCONNECTED 1008 unknown session: the cloud refuses the session; RECONNECT IN 1000 ms", log)
        # The exchange says the cloud's own code and text, not a shifted number.
        stack.wait_for(lambda: 'the cloud answered error 1: "Session not found' in self.log(), 60,
                       "an exchange error in words")
        self.assertNotIn("2130706433", self.log())
        opens = len(self.ws("open"))

        fresh = dict(self.session, idSession="roads-handed-over")
        self.cloud.control_post("/session", {k: fresh[k] for k in ("idSession", "idDealer", "idUser")})
        handed = time.monotonic()
        answer = stack.command(os.path.join(s.work, "run", "tessavidcommander"), {"morlentSession": fresh})
        self.assertEqual(answer.get("result"), "ok", answer)
        # The server's enrolment is kept, and the answer says so.
        self.assertIn("the server stays enrolled as serial", answer.get("message", ""))
        stack.wait_for(lambda: "CONNECTED: the cloud takes the session again" in self.log(), 30,
                       "the cloud to take the new session")
        took = time.monotonic() - handed
        log = self.log()
        self.assertRegex(log, r"Push channel: a new session was handed over: reconnecting now( instead of in \d+ ms)?")
        greetings = [e.get("data", "") for e in self.ws("text")]
        self.assertIn("roads-handed-over", greetings[-1])
        # One connection more, opened by the hand-over; the cloud took it in
        # seconds, well before the back-off that was running (8 s or more).
        self.assertEqual(len(self.ws("open")), opens + 1)
        self.assertLess(took, 8.0)
        print("refused session replaced: the cloud took the handed-over one after %.2f s" % took)
        # The refusal and the acceptance are warned once each (repeats are
        # debug lines).
        self.assertEqual(warned(log, "DISCONNECTED 1008"), 1)
        self.assertEqual(warned(log, "CONNECTED: the cloud takes the session again"), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
