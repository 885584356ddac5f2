#!/usr/bin/env python3
"""Road: the ranking of proven tills at the connection bound under faults
stacked two and three deep, at a bound of 48 connections and an address
limit of 8 (settings of the listener), strangers from 40 other addresses
churning at the bound in every case. Every receipt of a till is answered
200 (result 0) within 1 s, on a new connection or its kept one, but where
a row says what the server documents instead.

- The cashier's password changed while the till is kept alive at the
  bound, its old password refused on its kept connection, the server
  started again (what the till proved lately is gone), a stranger filling
  the till's address from the start: the till's receipts with the new
  password.
- The same refusal, then a burst of over 64 connections of the till's own
  address that send nothing (each kept on trial beyond the bound) before
  the till connects; and after the till has connected, before its head
  (documented: that many trials before its head end its own, and its next
  connection is served).
- The bound held by proven tills' kept connections and strangers on a
  trusted address, trials held at 64 by strangers of one till's address
  (sending nothing, a head begun, heads with a wrong password) while
  another till connects from its own address: none of the proven
  connections is closed for them, and the trials of one address never
  take another's place: with every trial's credentials being checked the
  other till is not refused either.
- A till with its device token and a till with its login alone behind one
  address, a stranger filling it: both refused on their kept connections
  after a password change, then both with the new password.
- A kept-alive till whose connection is answered 401 in the middle of its
  receipts closes it; the sweep of idle addresses runs before its next
  connection at the bound.
- The server's clocks (steady and wall, stepped together by libfaketime)
  stepped past the minute after the till proved itself.

Usage: breaker_connections_stacked.py <build dir>"""

import base64
import email.utils
import glob
import hashlib
import json
import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from breaker_connections import BOUND, CAP, WRONG, Strangers, connect, small_bound  # noqa: E402
from clock_faults import faketime_library  # noqa: E402

TILL = "127.0.0.60"
OTHER_TILL = "127.0.0.61"
KEPT_TILL = "127.0.0.62"
SHARED = "127.0.0.63"
KEEP = b"Connection: keep-alive\r\n"
CLOSE = b"Connection: close\r\n"
# A till's receipt is answered within this (seconds), outside its own
# processing by the register (the server's "CHECK_PROCESSED BY" time, which
# no stranger reaches and the machine's load stretches), as in
# access_pressure (whose module takes the build folder from the command
# line as it is imported).
WITHIN = 1.0
# The listener's sweep of idle addresses runs every 64 turns of 25 ms.
SWEEP_S = 64 * 0.025


def basic(password):
    return b"Authorization: Basic " + base64.b64encode(("%s:%s" % (stack.LOGIN, password)).encode())


class StackedFaultsAtTheBound(stack.StackCase):
    NAME = "breaker-stacked"

    @classmethod
    def prepare(cls):
        small_bound(cls.s)
        cls.read_to = {}
        cls.whole = []
        cls.number = 0
        cls.password = stack.PASSWORD
        # Each till has logged in from its address: trusted pairs.
        for source in (TILL, OTHER_TILL, KEPT_TILL, SHARED):
            status, _, _ = cls.receipt(source)
            assert status == 200, (source, status)

    def setUp(self):
        self.undo = []
        self.took = []
        type(self).whole = []
        self.notes = []

    def tearDown(self):
        for step in reversed(self.undo):
            step()
        if self.took:
            print("\n%s: %d receipts of the tills, the slowest answered in %.2f s (%.2f s outside the register's "
                  "processing), load %s%s" % (self._testMethodName, len(self.took), max(self.whole), max(self.took),
                                              " ".join(open("/proc/loadavg").read().split()[:3]),
                     "".join("; " + note for note in self.notes)), file=sys.stderr)
        if type(self).password != stack.PASSWORD:
            self.set_password(stack.PASSWORD)

    # -- the till
    @classmethod
    def processing_times(cls):
        """The register's own times (s) of the receipts the server has
        processed since the last call (its "CHECK_PROCESSED BY N ms")."""
        times = []
        for path in sorted(glob.glob(os.path.join(cls.s.root, "**", "logs", "*_tessavid.log"), recursive=True)):
            with open(path, "rb") as f:
                f.seek(cls.read_to.get(path, 0))
                text = f.read()
            lines = text[:text.rfind(b"\n") + 1]
            cls.read_to[path] = cls.read_to.get(path, 0) + len(lines)
            times += [int(ms) / 1000.0 for ms in re.findall(rb"CHECK_PROCESSED BY (\d+) ms\n", lines)]
        return times

    @classmethod
    def receipt(cls, source, sock=None, extra=CLOSE, auth=None, cookie=b""):
        """A receipt from `source` on a new connection (or `sock`):
        (status, decoded answer or what came, seconds from its send to its
        answer, a new connection's connect included, less the register's
        processing of it)."""
        cls.number += 1
        body = json.dumps(cls.s.receipt_body("stacked-%d" % cls.number, [("Tea", 10000, 1)])).encode()
        request = (b"POST /fiscalcheck.json?" + cls.s.client(0).encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   b"Content-Type: application/json\r\n" + (auth or basic(cls.password)) + b"\r\n" + cookie + extra
                   + b"Content-Length: %d\r\n\r\n" % len(body) + body)
        cls.processing_times()
        started = time.monotonic()
        own = sock is None
        try:
            if own:
                sock = connect(source, cls.s.port)
            sock.sendall(request)
            status, head, data = sock.read_answer(30)
        except ConnectionError:
            status, head, data = None, b"", b""
        finally:
            if own and sock is not None:
                sock.close()
        took = time.monotonic() - started
        processed = cls.processing_times()
        cls.whole.append(took)
        if len(processed) == 1:
            took -= processed[0]
        cls.last_head = head
        if status == 200:
            return status, json.loads(data), took
        return status, head + data, took

    def served(self, what, status, answer, took, failures):
        """Notes in `failures` a receipt not made, or made later than WITHIN."""
        self.took.append(took)
        if status != 200 or stack.find_key(answer, "result") != 0 or took > WITHIN:
            failures.append((what, status, round(took, 2),
                             stack.find_key(answer, "result") if status == 200 else answer[:160]))

    def set_password(self, password):
        self.s.sql(self.s.profiles_file, "update cashiers set passwordHash = '%s' where id = 1;\n"
                   % hashlib.md5(password.encode()).hexdigest())
        type(self).password = password

    def kept_proven(self, source):
        kept = connect(source, self.s.port)
        self.undo.append(kept.close)
        status, answer, _ = self.receipt(None, kept, KEEP)
        self.assertEqual(status, 200, answer)
        return kept

    def refuse_old_password(self, sock, old):
        """The password changed; the old one, on the till's kept connection
        proven by it: refused (the connection kept or closed)."""
        self.set_password("changed-%d" % self.number)
        status, answer, _ = self.receipt(None, sock, KEEP, basic(old))
        self.assertIn(status, (401, None), answer)

    # -- strangers
    def strangers(self, addresses, per_address, send=b""):
        crowd = Strangers(self.s.port, addresses, per_address, send)
        self.undo.append(crowd.stop)
        return crowd

    def churn(self, group):
        """Strangers of 40 addresses holding and taking again every place
        at the bound."""
        crowd = self.strangers(["127.%d.0.%d" % (group, 1 + i) for i in range(40)], 3)
        self.at_the_bound(crowd)
        return crowd

    @staticmethod
    def at_the_bound(crowd):
        ended = crowd.ended
        stack.wait_for(lambda: crowd.ended > ended + 2 * BOUND, 30, "churn at the bound")

    def fill_address(self, address):
        """A stranger holding the address's limit, coming again at once."""
        stranger = self.strangers([address], CAP)
        opened = stranger.opened
        stack.wait_for(lambda: stranger.opened >= opened + CAP, 20, "the stranger's connections")
        return stranger

    def burst(self, source, count):
        """`count` connections of `source` that send nothing."""
        socks = []
        for _ in range(count):
            sock = socket.socket()
            sock.bind((source, 0))
            sock.connect(("127.0.0.1", self.s.port))
            socks.append(sock)
        self.undo.append(lambda: [sock.close() for sock in socks])
        return socks

    # -- cases
    def test_password_changed_then_restart_with_a_stranger_in_the_address(self):
        s = self.s
        kept = self.kept_proven(TILL)
        churn = self.churn(10)
        stranger = self.fill_address(TILL)
        old = self.password
        self.refuse_old_password(kept, old)
        kept.close()
        s.restart_server()
        # The register serves again (the strangers from the first moment).
        stack.wait_for(lambda: s.call("GET", "/fsstatus.json?" + s.client(0), password=self.password)[0] == 200,
                       60, "the register served after the start", step=0.2)
        self.at_the_bound(churn)
        opened = stranger.opened
        stack.wait_for(lambda: stranger.opened >= opened + CAP, 20, "the stranger's connections after the start")
        failures = []
        for i in range(5):
            self.served("new connection %d" % i, *self.receipt(TILL), failures)
        kept = connect(TILL, s.port)
        self.undo.append(kept.close)
        for i in range(3):
            self.served("kept alive %d" % i, *self.receipt(None, kept, KEEP), failures)
        self.assertEqual(failures, [])

    def test_refused_till_then_trials_of_its_own_address(self):
        s = self.s
        kept = self.kept_proven(TILL)
        other = self.kept_proven(KEPT_TILL)
        self.churn(11)
        self.refuse_old_password(kept, self.password)
        kept.close()
        failures = []
        # Over 64 trials of the till's address before the till connects:
        # the oldest of them ends for it.
        for rnd in range(3):
            socks = self.burst(TILL, 70)
            self.served("after the burst %d" % rnd, *self.receipt(TILL), failures)
            for sock in socks:
                sock.close()
        # Over 64 after the till has connected, before its head: its trial
        # is the oldest, and ends (documented); its next connection is
        # served.
        early = connect(TILL, s.port)
        self.undo.append(early.close)
        socks = self.burst(TILL, 70)
        status, answer, _ = self.receipt(None, early, KEEP)
        self.assertIn(status, (200, 503, None), answer)
        self.notes.append("the till's connection before 70 trials of its address: %s" % status)
        self.served("after the till's trial ended", *self.receipt(TILL), failures)
        for sock in socks:
            sock.close()
        # The proven kept connection beside them was never closed.
        self.served("kept proven beside the trials", *self.receipt(None, other, KEEP), failures)
        self.assertEqual(failures, [])

    def test_trials_held_by_one_till_address_beside_another_till(self):
        s = self.s
        # The bound held by proven tills' kept connections and strangers
        # coming again at once on a trusted address: for most newcomers
        # nothing may go, and those of tills' addresses are kept on trial.
        proven = []
        for i in range(BOUND - CAP):
            proven.append(connect("127.16.0.%d" % (1 + i), s.port))
            self.undo.append(proven[-1].close)
            proven[-1].sendall(self.status_request())
            self.assertEqual(proven[-1].read_answer(10)[0], 200)
        crowd = self.strangers([SHARED], CAP)
        stack.wait_for(lambda: crowd.opened >= CAP, 20, "the strangers at the bound")
        failures = []
        # What the strangers of the till's address send: with a wrong
        # password every trial's request is under way, its credentials
        # being checked, and none of them ends for a newcomer of that
        # address; the other till's trials are its address's own.
        sends = [("nothing", b""),
                 ("a head begun", b"GET /fsstatus.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"),
                 ("a wrong password", self.status_request(WRONG))]
        for name, send in sends:
            trials = self.strangers([TILL], 80, send)
            opened = trials.opened
            stack.wait_for(lambda: trials.opened > opened + 2 * 80, 30, "trials of the till's address")
            for i in range(10):
                self.served("%s: another till's receipt %d" % (name, i), *self.receipt(OTHER_TILL), failures)
            trials.stop()
        # The proven connections were never closed for any of them.
        for sock in proven:
            sock.sendall(self.status_request())
            status, _, _ = sock.read_answer(10)
            if status != 200:
                failures.append(("a proven connection", status))
        self.assertEqual(failures, [])

    def status_request(self, auth=None):
        return (b"GET /fsstatus.json?" + self.s.client(0).encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                + (auth or basic(self.password)) + b"\r\n\r\n")

    def test_device_token_and_login_tills_behind_one_address(self):
        s = self.s
        token_till = connect(SHARED, s.port)
        self.undo.append(token_till.close)
        status, answer, _ = self.receipt(None, token_till, KEEP)
        self.assertEqual(status, 200, answer)
        cookie = self.token_cookie(b"")
        self.assertTrue(cookie, self.last_head)
        status, answer, _ = self.receipt(None, token_till, KEEP, cookie=cookie)
        self.assertEqual(status, 200, answer)
        login_till = self.kept_proven(SHARED)
        self.churn(13)
        self.fill_address(SHARED)
        old = self.password
        self.refuse_old_password(login_till, old)
        status, answer, _ = self.receipt(None, token_till, KEEP, basic(old), cookie)
        self.assertIn(status, (401, None), answer)
        failures = []
        tills = {"token": token_till, "login": login_till}
        for rnd in range(3):
            for name in ("token", "login"):
                sock = tills[name]
                cookie_now = cookie if name == "token" else b""
                status, answer, took = self.receipt(None, sock, KEEP, cookie=cookie_now)
                if status is None:
                    # Closed after its refusal (or for a stranger while
                    # unproven): the till connects again.
                    sock.close()
                    sock = tills[name] = connect(SHARED, s.port)
                    self.undo.append(sock.close)
                    status, answer, took = self.receipt(None, sock, KEEP, cookie=cookie_now)
                self.served("%s kept, round %d" % (name, rnd), status, answer, took, failures)
                if name == "token":
                    cookie = self.token_cookie(cookie)
                self.served("%s new connection, round %d" % (name, rnd),
                            *self.receipt(SHARED, cookie=cookie if name == "token" else b""), failures)
                if name == "token":
                    cookie = self.token_cookie(cookie)
        self.assertEqual(failures, [])

    def stranger_answered(self, request):
        """A stranger's connection whose `request` was answered 401 (sent
        again on a new connection while refused for the bound)."""
        def answered():
            sock = connect("127.0.0.64", self.s.port)
            self.undo.append(sock.close)
            sock.sendall(request)
            status = sock.read_answer(10)[0]
            self.assertIn(status, (401, 503, None))
            return sock if status == 401 else None
        return stack.wait_for(answered, 20, "a stranger's request answered", step=0.01)

    def token_cookie(self, cookie):
        """The device token the last answer set, as a Cookie header (else `cookie`)."""
        found = re.search(rb"(?im)^Set-Cookie:\s*device-token=([^;\r\n]*)", self.last_head)
        return b"Cookie: device-token=" + found.group(1) + b"\r\n" if found else cookie

    def test_kept_till_refused_in_the_middle_then_sweep_then_at_the_bound(self):
        s = self.s
        kept = self.kept_proven(TILL)
        self.churn(14)
        self.fill_address(TILL)
        failures = []
        # A request without credentials (401, the challenge) takes back
        # nothing the connection proved: a stranger's connection that sent
        # the same after it is closed as idle for the churn, the till's is
        # passed over.
        bare = b"GET /fsstatus.json?" + s.client(0).encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        for i in range(2):
            kept.sendall(bare)
            self.assertEqual(kept.read_answer(10)[0], 401)
            sentinel = self.stranger_answered(bare)
            self.assertIsNone(sentinel.read_answer(20)[0], "the stranger's idle connection kept at the bound")
            self.served("kept after a request without credentials %d" % i, *self.receipt(None, kept, KEEP), failures)
        self.refuse_old_password(kept, self.password)
        kept.close()
        for rnd in range(2):
            # The till's address holds no connection of the till: two sweeps
            # of idle addresses run before it connects again (no event tells
            # of a sweep).
            time.sleep(2 * SWEEP_S + 0.2)
            kept = connect(TILL, s.port)
            self.undo.append(kept.close)
            for i in range(3):
                self.served("round %d, kept %d" % (rnd, i), *self.receipt(None, kept, KEEP), failures)
            kept.close()
        self.assertEqual(failures, [])

    def test_zz_clocks_stepped_past_the_minute(self):
        s = self.s
        library = faketime_library()
        if not library:
            self.skipTest("libfaketime is not installed (scripts/packages.txt names it)")
        offset_file = os.path.join(s.root, "stacked-faketime.rc")
        stack.write_clock_offset(offset_file, 0)
        env = {"LD_PRELOAD": library, "FAKETIME_TIMESTAMP_FILE": offset_file, "FAKETIME_CACHE_DURATION": "1",
               "NO_FAKE_STAT": "1"}
        s.restart_server(env)
        self.undo.append(s.restart_server)
        s.served(0)
        kept = self.kept_proven(TILL)
        self.churn(15)
        self.fill_address(TILL)
        failures = []
        for step in (61, 122):
            stack.write_clock_offset(offset_file, step)
            self.wait_for_clock(step)
            for i in range(3):
                self.served("%d s on, new connection %d" % (step, i), *self.receipt(TILL), failures)
            status, answer, took = self.receipt(None, kept, KEEP)
            if status is None:
                # Its read time-out passed with the step: the till connects
                # again.
                self.notes.append("kept connection ended at the step of %d s" % step)
                kept.close()
                kept = connect(TILL, s.port)
                self.undo.append(kept.close)
                status, answer, took = self.receipt(None, kept, KEEP)
            self.served("%d s on, kept" % step, status, answer, took, failures)
        self.assertEqual(failures, [])

    def wait_for_clock(self, seconds):
        """Until the register's clock (the server's wall clock) shows it
        `seconds` ahead of the real one; its steady clock is stepped with it."""
        def stepped():
            status, _, _, data = self.s.call("GET", "/cashboxstatus.json?" + self.s.client(0), password=self.password)
            dt = stack.find_key(json.loads(data), "dt") if status == 200 else None
            if not dt:
                return False
            return abs(email.utils.parsedate_to_datetime(dt).timestamp() - time.time() - seconds) < 5
        stack.wait_for(stepped, 30, "the server's clock %d s on" % seconds, step=0.2)

if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
