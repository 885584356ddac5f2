#!/usr/bin/env python3
"""Road: a till on a slow link is served, a stranger holds nothing, HTTP as
written.

- Slow links: the till sends receipts of 38 KB and 170 KB at 8 KiB/s, of
  170 KB at 48 KiB/s with 1.5 s pauses, and a 2 MiB XML receipt at 48 KiB/s
  with 1.5 s pauses, all at once, beside 50 bodies announced and never sent
  by another cashier from 5 addresses (which hold the login's room and wait
  for more) and strangers announcing bodies with made-up credentials from 5
  addresses, again and again; the first three again beside one such body
  and the strangers, and beside nothing at all: every receipt is made, none
  answered 503; the strangers get 401 without their bodies being read.
  A 2 MiB XML receipt at 8 KiB/s (about 256 s) goes all the while, from
  the start of the road to its end (beside the other rows, the insider
  burst among them): made too.
- An insider burst: another cashier from 24 addresses repeats a receipt
  whose kept answer is large, 25 connections an address at once (each
  connecting again when refused): the
  till's one-item receipts are answered within the wait for a handler (and
  the insider's share of requests, each as long as its repeat alone), the
  insider gets at least a quarter of what one of its clients alone gets, the
  server's memory comes back within a fifth of its quiet size within a
  minute after the burst, and its descriptors on the databases to their
  quiet count once the handlers the burst made have ended.
- HTTP as written: HTTP/1.0 without keep-alive is closed after its answer,
  with keep-alive it stays open; a GET with a body is refused 400 and the
  request pipelined behind it is not served (the connection closes); two
  Authorization headers are refused 400.

Usage: slow_links.py <build dir>"""

import asyncio
import base64
import hashlib
import os
import random
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from httpclients import burst, read_answer  # noqa: E402

BUILD = stack.main_args()
with open(os.path.join(BUILD, "bin", "tessavid"), "rb") as program:
    SANITIZED = b"__asan_init" in program.read()

# Repeats of the insider's receipt timed alone before its burst.
CALIBRATION_REPEATS = 5
# The wait for a handler of a document route, and a login's share of the
# requests in progress (the server's defaults).
PRIORITY_WAIT_S = 3.0
INSIDER_SHARE = 25
# A second cashier of the demo cabinet, for board 1.
OTHER = ("79990000002", "other-cashier-1")
random.seed(68)


def basic(login, password):
    return b"Authorization: Basic " + base64.b64encode(("%s:%s" % (login, password)).encode()) + b"\r\n"


def closed_within(sock, seconds):
    """Whether the server ends the connection within `seconds` (anything
    it sends first is dropped)."""
    sock.settimeout(seconds)
    ended = time.monotonic() + seconds
    try:
        while time.monotonic() < ended:
            if not sock.recv(65536):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True
    return False


class SlowLinks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = stack.fiscalised_stack(BUILD, boards=2, name="slowlinks")
        try:
            for board in (0, 1):
                status, answer = cls.s.open_shift(board)
                if status != 200 or answer.get("result", 0) != 0:
                    raise RuntimeError("shift: %s %s" % (status, answer))
            cls.s.sql(cls.s.profiles_file, """
                pragma foreign_keys = on;
                begin;
                insert into cashiers (id, cabinetId, options, name, inn, job, phone, passwordHash, objVersion)
                    values (2, 1, 0, 'Petrova P.P.', '', 'cashier', '%s', '%s', 1);
                insert into cashierToJuristic (id, cashierId, juristicId) values (2, 2, 1);
                insert into cashierToCashbox (id, cashierId, cashboxId) values (3, 2, 2);
                insert into cashierToClient (id, cashierId, clientId) values (2, 2, 1);
                commit;
                """ % (OTHER[0], hashlib.md5(OTHER[1].encode()).hexdigest()))
        except BaseException:
            cls.s.close()
            raise
        cls.till_auth = basic(stack.LOGIN, stack.PASSWORD)
        cls.other_auth = basic(*OTHER)
        # The longest row goes beside all the others (test_zz_ takes it).
        cls.long_results = []
        cls.long_sender = threading.Thread(target=cls.send_slowly, args=(
            cls, "XML 2 MiB at 8 KiB/s", cls.head(cls, "fiscalcheck", 0, 2 << 20, cls.till_auth, "xml"),
            cls.xml_receipt("slow-2m-8", 2 << 20), 8192, None, cls.long_results, 330))
        cls.long_sender.start()

    @classmethod
    def tearDownClass(cls):
        cls.long_sender.join(360)
        cls.s.close()

    def rss(self):
        with open("/proc/%d/status" % self.s.server.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def database_descriptors(self):
        """How many of the server's descriptors are open on each database file
        (the check cache, the profiles, the documents, their journals)."""
        held = {}
        fds = "/proc/%d/fd" % self.s.server.pid
        for fd in os.listdir(fds):
            try:
                target = os.readlink(os.path.join(fds, fd))
            except OSError:
                continue
            if target.endswith((".db", ".cache", "-wal", "-shm")):
                held[target] = held.get(target, 0) + 1
        return held

    def head(self, route, board, length, auth, fmt="json"):
        return (b"POST /%s.%s?%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/%s\r\n"
                % (route.encode(), fmt.encode(), self.s.client(board).encode(), fmt.encode())
                + auth + b"Content-Length: %d\r\nConnection: close\r\n\r\n" % length)

    def json_receipt(self, session, size):
        """A one-item receipt laid out to `size` bytes, as a till's program
        may send it."""
        text = stack.json.dumps(self.s.receipt_body(session, [("Tea", 10000, 1)]), indent=1)
        return (text + " " * max(0, size - len(text))).encode()

    @staticmethod
    def xml_receipt(session, size):
        xml = ('<document><sessionid>%s</sessionid><data><type>1</type>%%s<fiscprops>'
               '<prop tag="1059"><fiscprops><prop tag="1214" value="4"/><prop tag="1212" value="1"/>'
               '<prop tag="1030" value="Tea"/><prop tag="1079" value="10000"/><prop tag="1023" value="1"/>'
               '<prop tag="1199" value="1"/></fiscprops></prop><prop tag="1031" value="10000"/>'
               '</fiscprops></data></document>' % session)
        return (xml % ("<!--" + "x" * (size - len(xml) - 5) + "-->")).encode()

    def send_slowly(self, name, head, body, rate, pause_every=None, results=None, stop_after=120):
        """Sends head and body at `rate` bytes a second (a pause of 1.5 s
        after every `pause_every` bytes), each piece at its time from the
        start, so that the rate holds whatever a sleep overshoots; records
        (name, status, result text, seconds). Gives up after `stop_after`
        seconds of silence."""
        started = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", self.s.port), timeout=stop_after) as c:
                try:
                    c.sendall(head)
                    piece = 1024
                    since_pause = 0
                    due = time.monotonic()
                    for at in range(0, len(body), piece):
                        chunk = body[at:at + piece]
                        c.sendall(chunk)
                        since_pause += len(chunk)
                        due += len(chunk) / rate
                        if pause_every and since_pause >= pause_every and at + piece < len(body):
                            due += 1.5
                            since_pause = 0
                        time.sleep(max(0.0, due - time.monotonic()))
                except OSError:
                    # The server may have answered before it closed: that
                    # answer says why.
                    pass
                status, _, answer = read_answer(c, stop_after)
        except OSError as e:
            status, answer = -1, str(e).encode()
        made = b'"result": 0' in answer or b'"result":0' in answer or b"<result>0</result>" in answer
        results.append((name, status, made, answer[:160], round(time.monotonic() - started, 1)))

    def pressure(self, bodies, strangers):
        """Starts `bodies` bodies of the other cashier announced and never
        sent, from 5 addresses (they hold the login's room and wait for
        more), and `strangers` clients announcing bodies with made-up
        credentials from 5 addresses, again and again; once all are there,
        (stop event, thread, the strangers' answers)."""
        s = self.s
        stop = threading.Event()
        answers = []
        announced = []

        async def other_bodies():
            writers = []
            for i in range(bodies):
                r, w = await asyncio.open_connection("127.0.0.1", s.port, local_addr=("127.0.9.%d" % (1 + i % 5), 0))
                w.write(self.head("fiscalcheck", 1, 1 << 20, self.other_auth))
                writers.append(w)
            announced.append(len(writers))
            while not stop.is_set():
                await asyncio.sleep(0.2)
            for w in writers:
                w.close()

        async def stranger(i):
            auth = basic("7990%07d" % i, "made-up")
            while not stop.is_set():
                try:
                    r, w = await asyncio.open_connection("127.0.0.1", s.port,
                                                         local_addr=("127.0.8.%d" % (1 + i % 5), 0))
                    w.write(self.head("fiscalcheck", 0, 170000, auth))
                    line = await asyncio.wait_for(r.readline(), 10)
                    answers.append(int(line.split(b" ")[1]) if line.startswith(b"HTTP/") else 0)
                    w.close()
                except (OSError, asyncio.TimeoutError):
                    answers.append(-1)
                await asyncio.sleep(0.1)

        def run():
            async def together():
                await asyncio.gather(other_bodies(), *[stranger(i) for i in range(strangers)])
            asyncio.run(together())

        presser = threading.Thread(target=run)
        presser.start()
        stack.wait_for(lambda: announced and len(answers) >= strangers, 60, "the waiting bodies and the strangers")
        return stop, presser, answers

    def test_slow_links_beside_waiting_bodies(self):
        receipts = [
            ("JSON 38 KB at 8 KiB/s", "fiscalcheck", 38000, "json", 8192, None),
            ("JSON 170 KB at 8 KiB/s", "fiscalcheck", 170000, "json", 8192, None),
            ("JSON 170 KB at 48 KiB/s, 1.5 s pauses", "fiscalcheck", 170000, "json", 49152, 49152),
            ("XML 2 MiB at 48 KiB/s, 1.5 s pauses", "fiscalcheck", 2 << 20, "xml", 49152, 196608),
        ]
        # (waiting bodies of the other cashier, strangers, receipts sent)
        phases = [(50, 50, receipts), (1, 50, receipts[:3]), (0, 0, receipts[:3])]
        for bodies, strangers, sent in phases:
            with self.subTest(waiting_bodies=bodies, strangers=strangers):
                stop, presser, answers = self.pressure(bodies, strangers)
                if bodies:
                    # Past the grace of a body's first second: the other's
                    # bodies are behind the minimum rate and some wait for
                    # room.
                    time.sleep(1.5)
                rows = []
                for name, route, size, fmt, rate, pause_every in sent:
                    session = "slow-%d-%d-%d" % (bodies, size // 1000, rate // 1024)
                    body = (self.xml_receipt(session, size) if fmt == "xml" else self.json_receipt(session, size))
                    rows.append((name, self.head(route, 0, size, self.till_auth, fmt), body, rate, pause_every))
                results = []
                senders = [threading.Thread(target=self.send_slowly, args=row + (results,)) for row in rows]
                for t in senders:
                    t.start()
                for t in senders:
                    t.join(300)
                stop.set()
                presser.join(60)
                print("slow links beside %d waiting bodies of another cashier and %d strangers: %s; strangers "
                      "answered %s" % (bodies, strangers, "; ".join(
                          "%s: %d%s in %.1f s" % (r[0], r[1], "" if r[2] else " " + repr(r[3]), r[4])
                          for r in results), {code: answers.count(code) for code in set(answers)}))
                self.assertEqual(sorted((r[0], r[1], r[2]) for r in results),
                                 sorted((r[0], 200, True) for r in rows))
                # Strangers are refused from their heads, their bodies unread.
                self.assertLessEqual(set(answers), {401})

    def test_zz_long_receipt_beside_all(self):
        """The 2 MiB receipt at 8 KiB/s sent since the road's start, beside
        every row before (by name, this test runs last)."""
        self.long_sender.join(330)
        print("beside all the rows: %s" % "; ".join("%s: %d%s in %.1f s" % (r[0], r[1], "" if r[2] else " "
                                                                             + repr(r[3]), r[4])
                                                    for r in self.long_results))
        self.assertEqual([(r[0], r[1], r[2]) for r in self.long_results], [("XML 2 MiB at 8 KiB/s", 200, True)])

    def test_insider_burst(self):
        s = self.s
        # A receipt of the other cashier whose answer is large, kept for its
        # repeats.
        items = [("Tea of the %03d-th garden, picked by hand in the morning and dried in the shade of old trees" % i,
                  100, 1) for i in range(200)]
        body = stack.json.dumps(s.receipt_body("burst-large", items)).encode()
        status, answer = s.post_json("fiscalcheck", 1, body, login=OTHER[0], password=OTHER[1])
        self.assertEqual((status, stack.find_key(answer, "result")), (200, 0), str(answer)[:300])
        size = len(s.call("POST", "/fiscalcheck.json?" + s.client(1), body, login=OTHER[0],
                          password=OTHER[1])[3])
        request = self.head("fiscalcheck", 1, len(body), self.other_auth).replace(b"Connection: close\r\n", b"") + body
        time.sleep(1)
        quiet = self.rss()
        # What one client of the insider gets alone, its repeats answered one
        # after another: the pace of this build on this machine.
        with socket.create_connection(("127.0.0.1", s.port), timeout=60, source_address=("127.0.7.100", 0)) as c:
            started = time.monotonic()
            for _ in range(CALIBRATION_REPEATS):
                c.sendall(request)
                self.assertEqual(read_answer(c, 60)[0], 200)
            alone = (time.monotonic() - started) / CALIBRATION_REPEATS
        quiet_files = self.database_descriptors()
        stop = threading.Event()
        repeats = []

        burst_started = time.monotonic()
        burster = burst(s.port, ["127.0.7.%d" % a for a in range(1, 25)], 24 * 25, request, stop, repeats)
        stack.wait_for(lambda: len(repeats) >= 200, 60, "the burst under way")
        till = []
        peak = quiet
        for i in range(5):
            started = time.monotonic()
            status, answer = s.receipt(0, "burst-till-%d" % i)
            till.append((status, stack.find_key(answer, "result"), round(time.monotonic() - started, 2)))
            peak = max(peak, self.rss())
        stop.set()
        lasted = time.monotonic() - burst_started
        burster.join(120)
        ended = time.monotonic()
        # The memory goes back once the burst has ended: within a fifth of
        # the quiet size a minute after.
        bound = 2 * quiet + (256 << 20) if SANITIZED else quiet + quiet // 5
        # The handlers beyond the pool's least end at its next tick, and what
        # they opened (a database connection each) is closed with them.
        def held_more():
            return {f: n for f, n in self.database_descriptors().items() if n > quiet_files.get(f, 0)}

        after = self.rss()
        more = held_more()
        while (after > bound or more) and time.monotonic() - ended < 60:
            time.sleep(1)
            after = self.rss()
            more = held_more()
        print("insider burst: %d repeats of a %d KB answer from 24 addresses in %.1f s, one alone %.3f s (%s); till "
              "receipts %s; RSS quiet %d MB, peak %d MB, %.0f s after the burst %d MB" % (
                  len(repeats), size // 1000, lasted, alone, {c: repeats.count(c) for c in set(repeats)}, till,
                  quiet >> 20, peak >> 20, time.monotonic() - ended, after >> 20))
        self.assertEqual([t[:2] for t in till], [(200, 0)] * 5, till)
        # Within the wait for a handler of a document route (3 s), and the
        # server shared with the insider's requests in progress (its share,
        # each as long as one alone: a slower build, a busier machine).
        self.assertLess(max(t[2] for t in till), PRIORITY_WAIT_S + INSIDER_SHARE * alone, till)
        # The insider was answered throughout (beyond the login's share of
        # the handlers, 503 after the wait), and connected again: at least a
        # quarter of what one of its clients gets alone in the same time.
        self.assertGreaterEqual(repeats.count(200) + repeats.count(503), 600)
        self.assertGreaterEqual(repeats.count(200), lasted / alone / 4)
        self.assertLessEqual(after, bound)
        self.assertEqual(more, {}, "descriptors on the databases held beyond the quiet %s" % quiet_files)

    def test_http_as_written(self):
        s = self.s
        query = s.client(0).encode()
        status_request = b"GET /fsstatus.json?" + query
        # HTTP/1.0 without keep-alive: closed after its answer, at once.
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
            c.sendall(status_request + b" HTTP/1.0\r\n" + self.till_auth + b"\r\n")
            started = time.monotonic()
            status, head, _ = read_answer(c)
            self.assertEqual(status, 200)
            self.assertIn(b"Connection: close", head)
            self.assertTrue(closed_within(c, 1.0))
            self.assertLess(time.monotonic() - started, 1.5)
        # With keep-alive it stays open for the next request.
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
            for _ in range(2):
                c.sendall(status_request + b" HTTP/1.0\r\nConnection: keep-alive\r\n" + self.till_auth + b"\r\n")
                status, head, _ = read_answer(c)
                self.assertEqual(status, 200)
                self.assertIn(b"Connection: keep-alive", head)
        before = s.last_number(0)
        # A GET with a body, and a request pipelined behind it: 400, the
        # connection closes, nothing behind it is served or hangs.
        hidden = b"GET /cycleclose.json?" + query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + self.till_auth + b"\r\n"
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
            c.sendall(status_request + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + self.till_auth
                      + b"Content-Length: %d\r\n\r\n" % len(hidden) + hidden + status_request
                      + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + self.till_auth + b"\r\n")
            status, _, _ = read_answer(c)
            self.assertEqual(status, 400)
            self.assertTrue(closed_within(c, 2.0))
        # Two sets of credentials.
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
            c.sendall(status_request + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + basic("someone", "x") + self.till_auth
                      + b"\r\n")
            self.assertEqual(read_answer(c)[0], 400)
        self.assertEqual(s.last_number(0), before)
        self.assertTrue(stack.find_key(s.fs_status(0), "cycleIsOpen"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
