#!/usr/bin/env python3
"""Road: the till keeps selling while others press on the server.

- 200 connections from 8 addresses send the head of a receipt and then its
  body a byte at a time: the till's receipts all go through meanwhile.
- Pages of another site: a same-site GET, a GET whose Host names another
  site (DNS rebinding, on the manager endpoint too) are refused, and the
  shift stays open; a native client is served.
- Guessing beside the till: another program on the till's address tries
  logins, an insider alternates its own login with guesses at the till's
  cashier: the till is served throughout, the guesses are throttled, and no
  typed login that is no cashier's reaches the log.
- A folded header line is refused and makes no document.
- Parallel large XML receipts: the other till is answered meanwhile, no made
  document is answered 500, the memory goes back after the burst.
- A flood of refused requests (no credentials, a login no cashier has, a
  page of another site) adds little to the log.
- Bodies announced and never sent, or sent but for their last byte, from 4
  to 64 addresses (with and without credentials, another site's Host, a
  route that takes none): the till's receipts are all answered 200
  meanwhile, and what the head alone refuses is answered at once.
- Receipt-sized bodies dripped a byte every 1.9 s (just inside the stall
  time) from 300 addresses, 4 each, filling all of the body room: the
  till's receipts are all answered 200 within their usual wait.
- Pages in browsers without Fetch Metadata: a Referer of another site is
  refused like its Origin; header forms no client sends get 400.
- Guessing one login from many addresses (127.x.y.z) for a minute: the
  passwords compared stay within the login's budget while the till sells.
- Guessing floods from the till's own address: other logins never refuse
  the till (also after a restart); guesses at its own login refuse it for
  the pair's bounded time only.
- A flood of refused requests with long paths from many addresses: few log
  bytes per request, and a LOGIN GUESSING line is still written after it.
- Slow readers: 120-300 connections from 4-64 addresses with a 4 KiB
  receive buffer pipeline unauthenticated GETs (of a route of the reserved
  handlers too) and read nothing: once the server has answered what their
  buffers take, the till's receipts are answered promptly (*).
- 1 MiB bodies dripped a byte a second from 4 and 16 addresses x 125
  connections (each connecting again once dropped): the till's 113 KB JSON
  and 2 MiB XML receipts are answered promptly (*).
- Connections the server ends (idle, slow head, slow body, slow reader) are
  each named in the log with their address.
- Header floods: 80 connections from 16 addresses without credentials send
  heads of many short header lines in pieces, again and again, at the line
  bound (answered 401, their body unread) and beyond it (a 60 KB head of
  5,000 lines, refused 413 naming why): the till's receipts are answered
  promptly (*).
- Refused connections held open: 2,000 connections from 20 addresses send a
  receipt's head without credentials (Content-Length: 100, no body), keep
  the socket open after the 401 and connect again once the server ends it:
  the till's receipts are answered 200 promptly (*) meanwhile, and within
  10 s after the attack the server's descriptors and threads are back to
  their quiet figures, its memory within 10 % of it. Kept-alive tills that
  pause 2-14 s before taking a large answer get it whole (the reference
  gives 10 s plus 1 s per 16 KiB of it).

(*) Promptly: the till's time outside its receipt's own processing (what
the server's "CHECK_PROCESSED BY" line gives: the register's queue and
work, which no stranger reaches and a busy machine slows) within 1 s (2 s
for the large receipts beside dripped bodies, which wait their turn for
room), or eight times the same time alone in the same run.

Usage: access_pressure.py <build dir>"""

import asyncio
import collections
import re
import base64
import glob
import json
import os
import random
import socket
import sys
import resource
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402
from httpclients import content_length, read_answer  # noqa: E402

BUILD = stack.main_args()
# A server built with AddressSanitizer needs more memory for the same work.
with open(os.path.join(BUILD, "bin", "tessavid"), "rb") as program:
    SANITIZED = b"__asan_init" in program.read()

SLOW_ADDRESSES = 8
SLOW_CONNECTIONS = 200
# Refused requests sent pipelined on keep-alive connections from addresses
# of their own.
FLOODERS = 4
FLOOD_BATCHES = 25
FLOOD_BATCH = 200
# Large XML receipts at once (the stack's request size limit is 4 MiB).
LARGE_RECEIPTS = 30
LARGE_BYTES = 3700 * 1024
# The stack's request size limit: the largest body a client may announce.
MAX_BODY = 4194304
# Guessing one login from many addresses: this long (s), at this rate (/s).
GUESS_SECONDS = 60
GUESS_RATE = 40
# The login's budget: 10 at once, 20 a minute after (the server's default).
LOGIN_BUDGET_FIRST_MINUTE = 30
# A pair's budget refills one comparison every 10 s.
PAIR_REFILL_S = 10
# The till's wait outside its receipt's own processing (the server's
# "CHECK_PROCESSED BY" time: the register's queue and work, which no
# stranger reaches) beside an attack: at most this, or this many times the
# same wait alone in the same run, whichever is more. What the register
# takes depends on the machine's load (a busy machine starves the board's
# simulator: 2-5 s receipts seen, the request read and answered within
# milliseconds); the way in and out is what the attacks press on.
OUTSIDE_BOUND_S = 1.0
OUTSIDE_ALLOWANCE = 8
# The longest wait for the server to have answered what slow readers sent
# (a sanitizer build takes tens of seconds for their tens of thousands).
QUIET_WAIT_S = 180
# Header floods: connections, their addresses, the till's receipts beside.
HEAD_FLOOD_CONNECTIONS = 80
HEAD_FLOOD_ADDRESSES = 16
HEAD_FLOOD_RECEIPTS = 10
# The server's bound on a head's header lines.
MAX_HEADER_LINES = 100
LONG_PATH_ADDRESSES = 600
LONG_PATH_BYTES = 60000
# Refused connections held open: connections, their addresses; the paused
# tills' pauses (s).
HELD_REFUSED_CONNECTIONS = 2000
HELD_REFUSED_ADDRESSES = 20
READER_PAUSES = (2, 6, 10, 14)

# The clients' own sockets: as many as the process may open.
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if _soft != resource.RLIM_INFINITY and (_hard == resource.RLIM_INFINITY or _soft < _hard):
    resource.setrlimit(resource.RLIMIT_NOFILE, (_hard if _hard != resource.RLIM_INFINITY else 65536, _hard))


def auth_header(login, password):
    return b"Authorization: Basic " + base64.b64encode(("%s:%s" % (login, password)).encode()) + b"\r\n"


def raw_exchange(port, request, source="127.0.0.1", timeout=30):
    """One request on a new connection from `source`; (status, whole answer)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as c:
        c.sendall(request)
        status, head, body = read_answer(c, timeout)
        return status, head + b"\r\n\r\n" + body


def log_size(s):
    """Bytes of every log file: the main log and the access log (not the
    registers' journals, which are data)."""
    return sum(os.path.getsize(p) for p in glob.glob(os.path.join(s.root, "**", "*.log*"), recursive=True)
               if not p.endswith(".zip") and os.path.basename(os.path.dirname(p)) != "registers")


class AccessPressure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = stack.fiscalised_stack(BUILD, boards=2, name="access")
        try:
            for board in (0, 1):
                status, answer = cls.s.open_shift(board)
                if status != 200 or answer.get("result", 0) != 0:
                    raise RuntimeError("shift: %s %s" % (status, answer))
        except BaseException:
            cls.s.close()
            raise
        cls.query = cls.s.client(0).encode()
        cls.read_to = {}
        cls.auth = auth_header(stack.LOGIN, stack.PASSWORD)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def processing_times(self):
        """The server's own time (s) for each receipt it processed since the
        last call, in order (its "CHECK_PROCESSED BY N ms" lines)."""
        times = []
        for path in sorted(glob.glob(os.path.join(self.s.root, "**", "logs", "*_tessavid.log"), recursive=True)):
            with open(path, "rb") as f:
                f.seek(self.read_to.get(path, 0))
                text = f.read()
            whole = text.rfind(b"\n") + 1
            self.read_to[path] = self.read_to.get(path, 0) + whole
            times += [int(ms) / 1000.0 for ms in re.findall(rb"CHECK_PROCESSED BY (\d+) ms\n", text[:whole])]
        return times

    def timed(self, send):
        """send() on the till's connection, timed: (status, result, seconds,
        seconds outside the receipt's own processing). `send` returns
        (status, result) and makes one receipt."""
        self.processing_times()
        started = time.monotonic()
        status, result = send()
        total = time.monotonic() - started
        processed = self.processing_times()
        return status, result, total, total - sum(processed) if len(processed) == 1 else total

    def timed_receipt(self, session, board=0):
        def send():
            status, answer = self.s.receipt(board, session)
            return status, stack.find_key(answer, "result")
        return self.timed(send)

    @staticmethod
    def outside_bound(alone, floor=OUTSIDE_BOUND_S):
        """The bound on the till's wait outside its processing beside an
        attack, from the same waits alone (timed's fourth item)."""
        return max(floor, OUTSIDE_ALLOWANCE * max(alone))

    def receipt_ok(self, session, board=0):
        status, answer = self.s.receipt(board, session)
        self.assertEqual(status, 200, answer)
        self.assertEqual(stack.find_key(answer, "result"), 0, answer)

    def test_till_among_slow_bodies(self):
        s = self.s
        head = (b"POST /fiscalcheck.json?" + self.query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{")
        results = []

        async def slow(i, opened, stop):
            address = "127.0.0.%d" % (10 + i % SLOW_ADDRESSES)
            try:
                r, w = await asyncio.open_connection("127.0.0.1", s.port, local_addr=(address, 0))
            except OSError:
                opened.append(False)
                return
            w.write(head)
            opened.append(True)
            while not stop.is_set():
                try:
                    await asyncio.wait_for(stop.wait(), 0.5)
                except asyncio.TimeoutError:
                    w.write(b" ")
            w.close()

        def receipts():
            for i in range(5):
                started = time.monotonic()
                status, answer = s.receipt(0, "slow-bodies-%d" % i)
                results.append((status, stack.find_key(answer, "result"), time.monotonic() - started))

        opened = self.beside_the_till(slow, SLOW_CONNECTIONS, 0.5, receipts)
        print("slow bodies open %d; receipts %s" % (opened.count(True), results))
        self.assertEqual(opened.count(True), SLOW_CONNECTIONS)
        self.assertEqual([r[:2] for r in results], [(200, 0)] * 5)

    def test_pages_of_other_sites(self):
        s = self.s
        before = s.last_number(0)
        forbidden = [
            (b"GET /cycleclose.json?" + self.query, b"Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\n"),
            (b"GET /closefs.json?" + self.query, b"Sec-Fetch-Site: same-site\r\n"),
            (b"GET /cycleclose.json?" + self.query, b"Host: evil.example:%d\r\nSec-Fetch-Site: same-origin\r\n" % s.port),
            (b"GET /manager/morlentstatus", b"Host: evil.example:%d\r\nSec-Fetch-Site: same-origin\r\n" % s.port),
        ]
        for target, headers in forbidden:
            request = target + b" HTTP/1.1\r\n"
            if not headers.startswith(b"Host:"):
                request += b"Host: 127.0.0.1:%d\r\n" % s.port
            request += headers + self.auth + b"Connection: close\r\n\r\n"
            status, answer = raw_exchange(s.port, request)
            self.assertEqual(status, 403, answer)
        # Nothing was made, the shift is still open, and a native client
        # (neither header, the address as its Host) is served.
        self.assertEqual(s.last_number(0), before)
        status, answer = raw_exchange(s.port, b"GET /fsstatus.json?" + self.query + b" HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                      % s.port + self.auth + b"Connection: close\r\n\r\n")
        self.assertEqual(status, 200, answer)
        self.receipt_ok("after-pages")

    def test_guessing_beside_the_till(self):
        s = self.s
        request = (lambda login, password: b"GET /fsstatus.json?" + self.query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   + auth_header(login, password) + b"Connection: close\r\n\r\n")
        # The till has logged in from its address (127.0.0.1) before.
        self.receipt_ok("guessing-0")
        served = 0
        for i in range(30):
            # Another program on the till's address tries logins no cashier
            # has, an insider (127.0.0.30) alternates its own good login with
            # guesses at the till's cashier.
            self.assertEqual(raw_exchange(s.port, request("guess%04d" % i, "x"))[0], 401)
            self.assertEqual(raw_exchange(s.port, request(stack.LOGIN, "guess-%d" % i), "127.0.0.30")[0], 401)
            self.assertEqual(raw_exchange(s.port, request(stack.LOGIN, stack.PASSWORD), "127.0.0.31")[0], 200)
            served += raw_exchange(s.port, request(stack.LOGIN, stack.PASSWORD))[0] == 200
        self.assertEqual(served, 30)
        self.receipt_ok("guessing-1")
        # The insider's guesses stopped being checked: not even the right
        # password gets in from there now.
        self.assertEqual(raw_exchange(s.port, request(stack.LOGIN, stack.PASSWORD), "127.0.0.30")[0], 401)
        log = s.server_log()
        self.assertIn("LOGIN GUESSING", log)
        self.assertLessEqual(log.count("refused: wrong password"), 10)
        self.assertNotIn("guess00", log)

    def guess(self, login, password, source, path=b"/fsstatus.json"):
        request = (path + b"?" + self.query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   + auth_header(login, password) + b"Connection: close\r\n\r\n")
        return raw_exchange(self.s.port, b"GET " + request, source)[0]

    def till_selling(self, tag, stop, results):
        """Receipts from the till's address (127.0.0.1) until `stop` is set."""
        i = 0
        while not stop.is_set():
            status, answer = self.s.receipt(0, "%s-%d" % (tag, i))
            results.append((status, stack.find_key(answer, "result") if status == 200 else None))
            i += 1
            stop.wait(0.5)

    def test_guessing_one_login_from_many_addresses(self):
        s = self.s
        self.receipt_ok("many-addresses-0")
        pattern = re.compile(r"LOGIN GUESSING: login %s: (\d+) wrong passwords checked and (\d+) attempts refused "
                             r"unchecked, from (\d+) address" % stack.LOGIN)
        earlier = len(pattern.findall(s.server_log()))
        stop = threading.Event()
        till = []
        seller = threading.Thread(target=self.till_selling, args=("many-addresses", stop, till))
        seller.start()
        codes = []
        started = time.monotonic()
        n = 0
        while time.monotonic() - started < GUESS_SECONDS:
            # A new address for every guess: 127.1-4.x.y.
            source = "127.%d.%d.%d" % (1 + (n >> 16) % 4, (n >> 8) & 255, 1 + n % 250)
            codes.append(self.guess(stack.LOGIN, "wrong-%d" % n, source))
            n += 1
            time.sleep(max(0, started + n / GUESS_RATE - time.monotonic()))
        ended = time.monotonic()
        stop.set()
        seller.join(120)
        # The login's window closes a minute after it began, with the next
        # request: its line tells what was compared, and from how many
        # addresses. Windows that closed after the run began are read.
        windows = []
        trigger = 0
        while time.monotonic() - ended < 75:
            windows = [tuple(int(g) for g in m) for m in pattern.findall(s.server_log())][earlier:]
            if windows and sum(w[0] + w[1] for w in windows) >= n - 2:
                break
            self.guess("7998%07d" % trigger, "x", "127.5.%d.1" % (trigger % 200))
            trigger += 1
            time.sleep(1)
        compared = [w[0] for w in windows]
        print("guessing one login from %d addresses in %.0f s: %d answered 401; compared per window of a minute %s "
              "(%s); till receipts %d of %d answered 200" % (
                  n, ended - started, codes.count(401), compared, windows,
                  sum(1 for t in till if t == (200, 0)), len(till)))
        self.assertEqual(set(codes), {401})
        self.assertTrue(windows)
        self.assertGreaterEqual(sum(compared), 10)
        self.assertTrue(all(c <= LOGIN_BUDGET_FIRST_MINUTE + 1 for c in compared), windows)
        self.assertGreater(len(till), 10)
        self.assertEqual(till, [(200, 0)] * len(till))
        # The right password from a new address: refused while the budget
        # is spent; the till, which logged in before, is served.
        self.receipt_ok("many-addresses-1")

    def test_guessing_from_the_tills_address(self):
        s = self.s
        self.receipt_ok("till-address-0")
        # The pairs that succeeded survive a restart.
        s.restart_server()
        for login_kind in ("other logins", "the till's login"):
            stop = threading.Event()
            till = []
            seller = threading.Thread(target=self.till_selling, args=("till-address-%s" % login_kind[:5], stop, till))
            seller.start()
            started = time.monotonic()
            n = 0
            while time.monotonic() - started < 6:
                login = stack.LOGIN if login_kind == "the till's login" else "7999%07d" % n
                self.assertEqual(self.guess(login, "wrong-%d" % n, "127.0.0.1"), 401)
                n += 1
            stop.set()
            seller.join(120)
            stopped = time.monotonic()
            # Served again within the pair's refill once the guesses stop.
            while True:
                status, answer = s.receipt(0, "till-address-after-%s" % login_kind[:5])
                if status == 200:
                    break
                self.assertEqual(status, 401, answer)
                self.assertLess(time.monotonic() - stopped, PAIR_REFILL_S + 2)
                time.sleep(0.5)
            waited = time.monotonic() - stopped
            served = sum(1 for t in till if t == (200, 0))
            print("%d guesses at %s from the till's address: till receipts %d of %d answered 200; served again "
                  "%.1f s after the guesses stopped" % (n, login_kind, served, len(till), waited))
            if login_kind == "other logins":
                self.assertEqual(till, [(200, 0)] * len(till))
                self.assertLess(waited, 2)
            else:
                self.assertTrue(all(t in ((200, 0), (401, None)) for t in till), till)

    def test_long_path_refusal_flood(self):
        s = self.s
        before = log_size(s)
        path = b"/fsstatus.json/" + b"a" * LONG_PATH_BYTES
        request = b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
        codes = []

        def flood(first):
            for n in range(first, LONG_PATH_ADDRESSES, 8):
                codes.append(raw_exchange(s.port, request, "127.6.%d.%d" % (n >> 8, 1 + n % 250))[0])

        started = time.monotonic()
        threads = [threading.Thread(target=flood, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        grown = log_size(s) - before
        # Guesses after the flood still write their warning.
        for i in range(21):
            self.assertEqual(self.guess("7997%07d" % i, "after-flood", "127.7.0.1"), 401)
        log = s.server_log()
        print("long-path flood: %d refused requests from %d addresses in %.1f s, log grew %d bytes (%.1f bytes a "
              "request)" % (len(codes), LONG_PATH_ADDRESSES, time.monotonic() - started, grown,
                            grown / max(1, len(codes))))
        self.assertEqual(set(codes), {401})
        self.assertEqual(len(codes), LONG_PATH_ADDRESSES)
        self.assertIn("LOGIN GUESSING: address 127.7.0.1", log)
        self.assertNotIn("a" * 300, log)
        self.assertLess(grown / len(codes), 200)
        self.receipt_ok("after-long-paths")

    def test_folded_header_refused(self):
        s = self.s
        before = s.last_number(0)
        body = stack.json.dumps(s.receipt_body("folded", [("Tea", 10000, 1)])).encode()
        request = (b"POST /fiscalcheck.json?" + self.query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + self.auth
                   + b"Content-Type: application/json\r\nX-Pad: a\r\n Content-Length: %d\r\n"
                   b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (len(body), len(body)) + body)
        status, answer = raw_exchange(s.port, request)
        self.assertEqual(status, 400, answer)
        self.assertEqual(s.last_number(0), before)

    def test_flood_of_refusals_adds_little_log(self):
        s = self.s
        before = log_size(s)
        target = b"GET /fsstatus.json?" + self.query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        kinds = [b"", auth_header("flood-login", "x"), b"", b"Sec-Fetch-Site: same-site\r\n"]
        counts = []

        def flood(i):
            request = target + kinds[i % len(kinds)] + b"\r\n"
            seen = 0
            with socket.create_connection(("127.0.0.1", s.port), timeout=30,
                                          source_address=("127.0.0.%d" % (40 + i), 0)) as c:
                buf = b""
                for _ in range(FLOOD_BATCHES):
                    c.sendall(request * FLOOD_BATCH)
                    want = seen + FLOOD_BATCH
                    while seen < want:
                        chunk = c.recv(1 << 16)
                        if not chunk:
                            counts.append(seen)
                            return
                        buf += chunk
                        # Answers are counted by their status lines.
                        seen += buf.count(b"HTTP/1.1 40")
                        buf = buf[buf.rfind(b"HTTP/1.1 40") + 1:] if b"HTTP/1.1 40" in buf else buf[-16:]
            counts.append(seen)

        started = time.monotonic()
        threads = [threading.Thread(target=flood, args=(i,)) for i in range(FLOODERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        grown = log_size(s) - before
        print("flood: %d refused requests in %.1f s, log grew %d bytes" % (sum(counts), time.monotonic() - started,
                                                                          grown))
        self.assertEqual(sum(counts), FLOODERS * FLOOD_BATCHES * FLOOD_BATCH)
        self.assertLess(grown, 100 * 1024)
        self.receipt_ok("after-flood")

    def held_bodies(self, addresses, head, send, size=MAX_BODY, per_address=1, net=60, answered=False):
        """Connections from `addresses` addresses (127.0.<n>.<m>) that send
        `head` and then, with `send`, all of the announced body but its last
        byte, and hold it; (sockets, answers read at once, stop()). With
        `answered` the head is refused on its own: each connection waits for
        its answer; otherwise half a second shows none came."""
        s = self.s
        body = memoryview(bytes(size - 1))
        socks, early, ready = [], [], threading.Semaphore(0)

        def hold(i):
            address = "127.0.%d.%d" % (net + i // 200, 10 + (i // per_address) % 200)
            try:
                c = socket.create_connection(("127.0.0.1", s.port), timeout=90, source_address=(address, 0))
            except OSError:
                ready.release()
                return
            socks.append(c)
            try:
                c.sendall(head)
                # What the head alone refuses is answered before any body:
                # awaited, however long the server takes to come to it.
                c.settimeout(30 if answered else 0.5)
                try:
                    answer = c.recv(4096)
                    early.append(answer.split(b" ", 2)[1] if answer else b"closed")
                except socket.timeout:
                    pass
                c.settimeout(90)
                ready.release()
                if send:
                    c.sendall(body)
            except OSError:
                ready.release()

        threads = [threading.Thread(target=hold, args=(i,)) for i in range(addresses * per_address)]
        for t in threads:
            t.start()
        for _ in threads:
            ready.acquire(timeout=30)

        def stop():
            for c in list(socks):
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()
            for t in threads:
                t.join(30)
        return socks, early, stop

    def test_bodies_held_beside_the_till(self):
        s = self.s
        query = b"/fiscalcheck.json?" + self.query
        head = lambda target, headers, size=MAX_BODY: (b"POST " + target + b" HTTP/1.1\r\n" + headers
                                                       + b"Content-Length: %d\r\n\r\n" % size)
        host = b"Host: 127.0.0.1\r\n"
        json_type = b"Content-Type: application/json\r\n"
        rows = [
            # name, addresses, head, body sent but its last byte, answered from
            # the head[, announced size, connections per address]
            ("silent, no credentials", 4, head(query, host + json_type), False, b"401"),
            ("silent, credentials", 4, head(query, host + json_type + self.auth), False, None),
            ("silent, credentials", 64, head(query, host + json_type + self.auth), False, None),
            ("silent, another site's Host", 64, head(query, b"Host: evil.example\r\n" + self.auth), False, b"403"),
            ("silent, no route", 16, head(b"/nothing.json", host + self.auth), False, b"404"),
            ("silent, no content type", 4, head(query, host + self.auth), False, None),
            ("nearly full, credentials", 4, head(query, host + json_type + self.auth), True, None),
            ("nearly full, credentials", 16, head(query, host + json_type + self.auth), True, None),
            ("receipt-sized, nearly full", 64, head(query, host + json_type + self.auth, 65536), True, None, 65536, 4),
        ]
        figures = []
        for row, (name, addresses, request, send, refused, *shape) in enumerate(rows):
            # Addresses of its own for each row: a refusal logged for an
            # address in an earlier row would make this row's only counted.
            shape = (shape + [MAX_BODY, 1])[:2] if shape else [MAX_BODY, 1]
            socks, early, stop = self.held_bodies(addresses, request, send, *shape, net=60 + 4 * row,
                                                 answered=refused is not None)
            try:
                answers = []
                for i in range(8):
                    started = time.monotonic()
                    status, answer = s.receipt(0, "held-%s-%d-%d" % (name, addresses, i))
                    answers.append((status, stack.find_key(answer, "result"), time.monotonic() - started))
                if refused is None and addresses == 64 and not send:
                    # More silent bodies than the login's room: those holding
                    # room without coming are dropped (a second after they
                    # took it) for those waiting, and logged. Awaited here:
                    # the till's receipts may all be answered sooner.
                    deadline = time.monotonic() + 20
                    while "held room without coming" not in s.server_log() and time.monotonic() < deadline:
                        time.sleep(0.2)
                    self.assertIn("held room without coming", s.server_log(), (name, addresses))
            finally:
                stop()
            slowest = max(a[2] for a in answers)
            figures.append("%s from %d addresses: till %d/8 answered 200, slowest %.2f s; refused at once %d" % (
                name, addresses, sum(a[0] == 200 for a in answers), slowest, early.count(refused or b"-")))
            self.assertEqual([a[:2] for a in answers], [(200, 0)] * 8, (name, addresses, answers))
            if refused:
                self.assertEqual(early, [refused] * len(socks), (name, addresses))
            else:
                self.assertEqual(early, [], (name, addresses))
        print("\n".join(figures))
        # The server's own 503s (bodies that held room without coming while
        # others waited for it) are logged like other refusals.
        self.assertIn("held room without coming", s.server_log())
        self.receipt_ok("after-held-bodies")

    @staticmethod
    def beside_the_till(client, count, settle, till):
        """Runs `count` coroutines client(i, opened, stop) until each has
        told whether it opened, `settle` s more, then `till()` in a thread;
        stops them once it is done; what they told."""
        async def main():
            stop = asyncio.Event()
            opened = []
            tasks = [asyncio.ensure_future(client(i, opened, stop)) for i in range(count)]
            while len(opened) < len(tasks):
                await asyncio.sleep(0.05)
            await asyncio.sleep(settle)
            selling = threading.Thread(target=till)
            selling.start()
            while selling.is_alive():
                await asyncio.sleep(0.05)
            stop.set()
            await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), 30)
            return opened

        return asyncio.get_event_loop().run_until_complete(main())

    async def again_and_again(self, address, opened, stop, exchange):
        """Connects from `address` and runs exchange(reader, writer) on the
        connection, connecting again each time, until `stop` is set; tells
        `opened` whether the first connection opened."""
        first = True
        while not stop.is_set():
            try:
                r, w = await asyncio.open_connection("127.0.0.1", self.s.port, local_addr=(address, 0))
            except OSError:
                if first:
                    opened.append(False)
                return
            if first:
                opened.append(True)
                first = False
            try:
                await exchange(r, w)
            finally:
                w.close()

    def test_dripped_bodies_beside_the_till(self):
        s = self.s
        addresses, per_address, size = 300, 4, 65536
        head = (b"POST /fiscalcheck.json?" + self.query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/json\r\n" + self.auth + b"Content-Length: %d\r\n\r\n{" % size)
        results = []

        async def drip(i, opened, stop):
            address = "127.1.%d.%d" % (i // per_address // 200, 10 + (i // per_address) % 200)
            try:
                r, w = await asyncio.open_connection("127.0.0.1", s.port, local_addr=(address, 0))
            except OSError:
                opened.append(False)
                return
            w.write(head)
            opened.append(True)
            while not stop.is_set() and not r.at_eof():
                try:
                    await asyncio.wait_for(stop.wait(), 1.9)
                except asyncio.TimeoutError:
                    w.write(b" ")
            w.close()

        def receipts(results, count=6, name="dripped"):
            for i in range(count):
                started = time.monotonic()
                status, answer = s.receipt(0, "%s-%d" % (name, i))
                results.append((status, stack.find_key(answer, "result"), time.monotonic() - started))

        # 10 s beside the drips; a sanitizer build's bound grows with its own
        # time alone, as that of a receipt of a quarter of a second does to
        # 10 s.
        bound = 10.0
        if SANITIZED:
            alone = []
            receipts(alone, 2, "dripped-alone")
            bound = max(bound, bound / 0.25 * max(r[2] for r in alone))
        # Past the stall time: every dripped body has held its room longer.
        opened = self.beside_the_till(drip, addresses * per_address, 3, lambda: receipts(results))
        print("dripped bodies open %d; till receipts %s" % (opened.count(True), results))
        self.assertEqual(opened.count(True), addresses * per_address)
        self.assertEqual([r[:2] for r in results], [(200, 0)] * 6)
        self.assertLess(max(r[2] for r in results), bound, results)

    def test_pages_without_fetch_metadata(self):
        s = self.s
        before = s.last_number(0)
        port = s.port
        own = b"Host: 127.0.0.1:%d\r\n" % port
        form = (b"Content-Type: text/plain\r\n")
        body = stack.json.dumps(s.receipt_body("referer-form", [("Tea", 10000, 1)])).encode()
        post = lambda headers: (b"POST /fiscalcheck.json?" + self.query + b" HTTP/1.1\r\n" + headers + self.auth
                                + b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        get = lambda target, headers: (target + self.query + b" HTTP/1.1\r\n" + headers + self.auth
                                       + b"Connection: close\r\n\r\n")
        rows = [
            ("form POST, foreign Referer", post(own + form + b"Referer: http://evil.example/shop\r\n"), 403),
            ("img GET closing the shift", get(b"GET /cycleclose.json?", own + b"Referer: https://evil.example/\r\n"), 403),
            ("same name, another port", get(b"GET /cycleclose.json?", own + b"Referer: http://127.0.0.1:1/\r\n"), 403),
            ("Referer that is no page", get(b"GET /cycleclose.json?", own + b"Referer: evil\r\n"), 403),
            ("two Host headers", get(b"GET /cycleclose.json?", b"Host: evil.example\r\n" + own), 400),
            ("Host with userinfo", get(b"GET /cycleclose.json?", b"Host: localhost:80@evil.example\r\n"), 400),
            ("no Host", get(b"GET /cycleclose.json?", b""), 400),
            ("two Origin headers", get(b"GET /cycleclose.json?", own + b"Origin: https://evil.example\r\n" * 2), 400),
            ("two Sec-Fetch-Site", get(b"GET /cycleclose.json?", own + b"Sec-Fetch-Site: same-origin\r\n"
                                                                   b"Sec-Fetch-Site: cross-site\r\n"), 400),
        ]
        for name, request, code in rows:
            status, answer = raw_exchange(s.port, request)
            self.assertEqual(status, code, (name, answer))
        # Nothing was made, the shift is still open; a page of this server
        # itself (its own Referer) and a till (no such header) are served.
        self.assertEqual(s.last_number(0), before)
        status, answer = raw_exchange(s.port, get(b"GET /fsstatus.json?",
                                                  own + b"Referer: http://127.0.0.1:%d/page\r\n" % port))
        self.assertEqual(status, 200, answer)
        self.receipt_ok("after-referers")

    def slow_reader(self, source, request, count):
        """A connection from `source` with a 4 KiB receive buffer that sends
        `count` pipelined `request`s (as far as the server takes them) and
        reads nothing."""
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.bind((source, 0))
        c.connect(("127.0.0.1", self.s.port))
        c.setblocking(False)
        try:
            c.send(request * count)
        except BlockingIOError:
            pass
        return c

    def wait_quiet(self, seconds=QUIET_WAIT_S):
        """Waits until the server takes less than a fifth of a core for
        0.2 s (at most `seconds`); whether it did."""
        def cpu():
            with open("/proc/%d/stat" % self.s.server.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            before = cpu()
            time.sleep(0.2)
            if cpu() - before < 0.04:
                return True
        return False

    def test_slow_readers_beside_the_till(self):
        s = self.s
        rows = [
            # connections, addresses, route
            (120, 4, b"/fsstatus.json"),
            (300, 64, b"/fsstatus.json"),
            (160, 4, b"/xreport.json"),
        ]
        quiet = [self.timed_receipt("quiet-before-readers-%d" % i) for i in range(3)]
        self.assertEqual([q[:2] for q in quiet], [(200, 0)] * 3, quiet)
        bound = self.outside_bound([q[3] for q in quiet])
        figures = ["quiet receipts: slowest %.2f s (%.2f s outside its processing)" % (
            max(q[2] for q in quiet), max(q[3] for q in quiet))]
        for row, (connections, addresses, route) in enumerate(rows):
            request = (b"GET " + route + b"?" + self.query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            readers = []
            try:
                for i in range(connections):
                    source = "127.4.%d.%d" % (row, 10 + i % addresses)
                    readers.append(self.slow_reader(source, request, 400))
                # The server answers what the readers sent as long as their
                # buffers take the answers (tens of thousands of 401s: a
                # flood of requests, not of slow readers); then they hold
                # answers they do not read.
                self.assertTrue(self.wait_quiet(), "the server still answering the readers' requests")
                answers = [self.timed_receipt("slow-readers-%d-%d" % (row, i)) for i in range(5)]
            finally:
                for c in readers:
                    c.close()
            slowest = max(a[2] for a in answers)
            figures.append("%d slow readers of %s from %d addresses: till 5 receipts, slowest %.2f s, %.2f s outside "
                           "its processing" % (connections, route.decode(), addresses, slowest,
                                               max(a[3] for a in answers)))
            self.assertEqual([a[:2] for a in answers], [(200, 0)] * 5, (connections, addresses, answers))
            self.assertLess(max(a[3] for a in answers), bound, (connections, addresses, answers))
        print("\n".join(figures))
        self.receipt_ok("after-slow-readers")

    def test_large_receipts_beside_dripped_bodies(self):
        s = self.s
        size = 1 << 20
        head = (b"POST /fiscalcheck.json?" + self.query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/json\r\n" + self.auth + b"Content-Length: %d\r\n\r\n{" % size)
        items = [("Tea of the %d-th garden, picked by hand in the morning" % i, 10000, 1) for i in range(200)]
        body = stack.Stack.receipt_body("x", items)
        pad = "<!--" + "x" * (2 * size - 400) + "-->"
        figures = []

        def receipts(row, results):
            for i in range(2):
                body["document"]["sessionId"] = "dripped-large-%d-%d" % (row, i)
                # Laid out as a till's program may send it: 113 KB.
                text = json.dumps(body, indent=1)
                text += " " * max(0, 113 * 1000 - len(text))

                def send():
                    status, answer = s.post_json("fiscalcheck", 0, text.encode())
                    return status, stack.find_key(answer, "result")
                results.append(("JSON %d KB" % (len(text) // 1000),) + self.timed(send))
            xml = ('<document><sessionid>dripped-xml-%d</sessionid><data><type>1</type>%s<fiscprops>'
                   '<prop tag="1059"><fiscprops><prop tag="1214" value="4"/><prop tag="1212" value="1"/>'
                   '<prop tag="1030" value="Tea"/><prop tag="1079" value="10000"/><prop tag="1023" value="1"/>'
                   '<prop tag="1199" value="1"/></fiscprops></prop><prop tag="1031" value="10000"/>'
                   '</fiscprops></data></document>' % (row, pad))
            def send():
                status, text = s.post_xml("fiscalcheck", 0, xml.encode())
                return status, 0 if "<result>0</result>" in text else text[:200]
            results.append(("XML %d KB" % (len(xml) // 1000),) + self.timed(send))

        for row, (addresses, per_address) in enumerate([(4, 125), (16, 125)]):
            results = []
            # The same receipts alone first: their waits outside their
            # processing bound those beside the drips, at least 2 s: a large
            # body waits its turn for room among the dripped ones.
            alone = []
            receipts(10 + row, alone)
            bound = self.outside_bound([r[4] for r in alone], 2.0)

            async def drip(i, opened, stop):
                async def exchange(r, w):
                    w.write(head)
                    # Dropped (answered or closed): it comes again.
                    while not stop.is_set() and not r.at_eof():
                        try:
                            await asyncio.wait_for(r.read(4096), 1.0)
                        except asyncio.TimeoutError:
                            w.write(b" ")

                await self.again_and_again("127.5.%d.%d" % (row, 10 + i % addresses), opened, stop, exchange)

            # Past the stall time: the first bodies have held their room.
            opened = self.beside_the_till(drip, addresses * per_address, 1.5, lambda: receipts(row, results))
            figures.append("1 MiB bodies dripped from %d addresses x %d: %s (alone: slowest %.2f s, %.2f s outside)" % (
                addresses, per_address, ", ".join("%s %d in %.2f s (%.2f s outside its processing)" % (
                    r[0], r[1], r[3], r[4]) for r in results), max(r[3] for r in alone), max(r[4] for r in alone)))
            self.assertEqual(opened.count(True), addresses * per_address)
            self.assertEqual([r[1:3] for r in alone + results], [(200, 0)] * 6, alone + results)
            self.assertLess(max(r[4] for r in results), bound, results)
        print("\n".join(figures))
        self.assertIn("held room without coming", s.server_log())
        self.receipt_ok("after-dripped-large")

    def test_header_floods_beside_the_till(self):
        s = self.s
        rng = random.Random(68)

        def head(lines):
            # Host and Content-Type count among the lines too.
            return (b"POST /fiscalcheck.json?" + self.query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    + b"".join(b"X-a%d: b\r\n" % n for n in range(lines - 3))
                    + b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n")

        def receipts(tag, results):
            for i in range(HEAD_FLOOD_RECEIPTS):
                results.append(self.timed_receipt("%s-%d" % (tag, i)))

        alone = []
        receipts("head-flood-alone", alone)
        self.assertEqual([r[:2] for r in alone], [(200, 0)] * HEAD_FLOOD_RECEIPTS, alone)
        bound = self.outside_bound([r[3] for r in alone])
        figures = ["till alone: slowest %.2f s (%.2f s outside its processing)" % (
            max(r[2] for r in alone), max(r[3] for r in alone))]
        # Pieces of 1-4 KB, as a client's writes come: the same for every run.
        cuts = [rng.randint(1024, 4096) for _ in range(64)]
        for row, (lines, answer) in enumerate([(MAX_HEADER_LINES, 401), (5000, 413)]):
            flood = head(lines)
            codes = []
            results = []

            async def flooder(i, opened, stop):
                async def exchange(r, w):
                    try:
                        at = 0
                        for cut in cuts[i % 8:]:
                            if at >= len(flood):
                                break
                            w.write(flood[at:at + cut])
                            at += cut
                            await w.drain()
                            await asyncio.sleep(0.002)
                        line = await asyncio.wait_for(r.readline(), 20)
                        codes.append(int(line.split(b" ", 2)[1]) if line else "closed")
                    except (OSError, asyncio.TimeoutError, IndexError, ValueError):
                        codes.append("cut")

                await self.again_and_again("127.8.%d.%d" % (row, 10 + i % HEAD_FLOOD_ADDRESSES), opened, stop,
                                           exchange)

            opened = self.beside_the_till(flooder, HEAD_FLOOD_CONNECTIONS, 1.0,
                                          lambda: receipts("head-flood-%d" % row, results))
            answers = {c: codes.count(c) for c in set(codes)}
            figures.append("heads of %d lines (%d bytes) from %d connections, answered %s: till %s, slowest %.2f s, "
                           "%.2f s outside its processing" % (
                               lines, len(flood), HEAD_FLOOD_CONNECTIONS, answers,
                               sorted(round(r[2], 2) for r in results), max(r[2] for r in results),
                               max(r[3] for r in results)))
            self.assertEqual(opened.count(True), HEAD_FLOOD_CONNECTIONS)
            self.assertEqual([r[:2] for r in results], [(200, 0)] * HEAD_FLOOD_RECEIPTS, results)
            self.assertLess(max(r[3] for r in results), bound, results)
            # Each head gets its answer: no credentials (at the bound), too
            # many lines (beyond it).
            self.assertGreater(answers.get(answer, 0), HEAD_FLOOD_CONNECTIONS, answers)
            self.assertEqual(set(answers), {answer}, answers)
        print("\n".join(figures))
        self.assertIn("too many header lines", s.server_log())
        self.receipt_ok("after-header-floods")

    def test_ended_connections_counted(self):
        s = self.s
        rows = [
            # kind, address, what the client sends (None: a slow reader)
            ("slow reader", "127.6.0.4", None),
            ("idle", "127.6.0.1", b""),
            ("slow head", "127.6.0.2", b"GET /fsstatus.json HTTP/1.1\r\nHo"),
            ("slow body", "127.6.0.3", b"POST /fiscalcheck.json?" + self.query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Content-Type: application/json\r\n" + self.auth + b"Content-Length: 100\r\n\r\n{"),
        ]
        # A sanitizer build answers the pipelined 401s too slowly to fill the
        # kernel's buffers within the test: its slow reader is never one.
        if SANITIZED:
            rows = rows[1:]
        # A fresh server: the refusal log's full lines of the minute are not
        # taken by the other tests' many addresses.
        s.restart_server()
        clients = []
        try:
            for kind, address, sent in rows:
                if sent is None:
                    # More answers (401) than the kernel's buffers take.
                    request = b"GET /fsstatus.json?" + self.query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                    clients.append(self.slow_reader(address, request, 20000))
                    continue
                c = socket.create_connection(("127.0.0.1", s.port), timeout=30, source_address=(address, 0))
                c.sendall(sent)
                clients.append(c)
            # The read time-out (10 s) ends each of them; those with no
            # refusal of their address yet in the minute have a line of their
            # own.
            lines = ["Connection ended by the server (%s) - %s" % (kind, address) for kind, address, sent in rows
                     if sent is not None]
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not all(line in s.server_log() for line in lines):
                time.sleep(0.2)
            log = s.server_log()
            for line in lines:
                self.assertTrue(line in log, line)
            if not SANITIZED:
                # The slow reader's end shows on its own socket: the server's
                # close takes it out of ESTABLISHED (tcpi_state 1).
                reader = clients[0]
                stack.wait_for(lambda: reader.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] != 1, 60,
                               "the slow reader's connection to be ended")
        finally:
            for c in clients:
                c.close()
        # The slow reader's address had its 401s logged first: its end is
        # counted with them, in the line the stop writes.
        s.restart_server()
        if not SANITIZED:
            self.assertRegex(s.server_log(), r"REFUSED REQUESTS: \d+ more from 127\.6\.0\.4 refused "
                                             r"\(slow reader: 1, 401: \d+\)")
        self.receipt_ok("after-ended-connections")

    def server_figures(self):
        """The server's open descriptors, threads and resident bytes."""
        pid = self.s.server.pid
        rss = 0
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) * 1024
        return len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid)), rss

    def server_descriptor_kinds(self):
        """What the server's open descriptors are, counted by kind (a socket,
        an event descriptor, a file by its name), to say what was left open."""
        kinds = collections.Counter()
        folder = "/proc/%d/fd" % self.s.server.pid
        for name in os.listdir(folder):
            try:
                target = os.readlink(os.path.join(folder, name))
            except OSError:
                continue
            kinds[target.split(":")[0] + ":" if target.startswith(("socket:", "pipe:")) else target] += 1
        return kinds

    @staticmethod
    def back_to_quiet(quiet, quiet_kinds, figures, kinds):
        """Whether the server is back to its quiet figures after an attack.
        Every connection the attack opened must be closed (no more sockets
        than before). The handler pool may keep a thread or two it made for
        the attack (it keeps up to "minThreads" idle ones until they expire);
        each such thread holds its event descriptor and its own kept
        connections to the databases it served, so those descriptors may
        stay, a few per thread kept, and no others. A kept connection opens
        its database's -wal and -shm only when it reads, the pool may have
        swapped a thread for another, and a thread idle before the attack
        may have opened its kept connection (file, -wal, -shm) while it
        served it: the databases' descriptors are counted together, not file
        by file, up to 3 for each thread that ran before. A leak of one per
        request would pass that by hundreds."""
        extra_threads = figures[1] - quiet[1]
        if extra_threads > 2 or (not SANITIZED and figures[2] > quiet[2] * 1.1):
            return False

        def of_threads(kind):
            return kind == "anon_inode:[eventfd]" or kind.endswith((".db", ".db-wal", ".db-shm"))
        others = sum(n for kind, n in (kinds - quiet_kinds).items() if not of_threads(kind))
        kept = (sum(n for kind, n in kinds.items() if of_threads(kind))
                - sum(n for kind, n in quiet_kinds.items() if of_threads(kind)))
        return others == 0 and kept <= 6 * max(0, extra_threads) + 3 * quiet[1]

    def test_refused_connections_held_beside_the_till(self):
        s = self.s
        # A fresh server, warmed by a few receipts: its quiet figures.
        s.restart_server()
        for i in range(3):
            self.receipt_ok("quiet-before-held-refusals-%d" % i)
        self.assertTrue(self.wait_quiet(30))
        quiet = self.server_figures()
        quiet_kinds = self.server_descriptor_kinds()
        alone = [self.timed_receipt("alone-before-held-refusals-%d" % i) for i in range(3)]
        self.assertEqual([a[:2] for a in alone], [(200, 0)] * 3, alone)
        bound = self.outside_bound([a[3] for a in alone])
        head = (b"POST /fiscalcheck.json?" + self.query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n")
        refused = [0]
        peak = list(quiet)
        answers = []

        async def held(i, opened, stop):
            async def exchange(r, w):
                w.write(head)
                # The 401 comes at once; the socket stays open until the
                # server ends it, and then it comes again.
                while not stop.is_set():
                    try:
                        data = await asyncio.wait_for(r.read(4096), 0.5)
                    except asyncio.TimeoutError:
                        continue
                    if not data:
                        break
                    if data.startswith(b"HTTP/1.1 401"):
                        refused[0] += 1
            address = "127.8.%d.%d" % (i % HELD_REFUSED_ADDRESSES // 200, 10 + i % HELD_REFUSED_ADDRESSES)
            await self.again_and_again(address, opened, stop, exchange)

        def till():
            for i in range(6):
                answers.append(self.timed_receipt("beside-held-refusals-%d" % i))
                figures = self.server_figures()
                for k in range(3):
                    peak[k] = max(peak[k], figures[k])

        started = time.monotonic()
        opened = self.beside_the_till(held, HELD_REFUSED_CONNECTIONS, 2, till)
        attack = time.monotonic() - started
        stopped = time.monotonic()
        back = None
        while time.monotonic() - stopped < 10 and back is None:
            figures = self.server_figures()
            if self.back_to_quiet(quiet, quiet_kinds, figures, self.server_descriptor_kinds()):
                back = time.monotonic() - stopped
            else:
                time.sleep(0.25)
        after = self.server_figures()
        after_kinds = self.server_descriptor_kinds()
        after_receipt = self.timed_receipt("after-held-refusals")
        self.assertEqual(after_receipt[:2], (200, 0), after_receipt)
        slowest = max(a[2] for a in answers)
        print("held refused connections: %d opened, %d refused (401) in %.1f s; till %d/6 answered 200, slowest "
              "%.2f s, %.2f s outside its processing (alone %.2f s, %.2f s); descriptors/threads/RSS quiet "
              "%d/%d/%.1f MB, peak %d/%d/%.1f MB, 10 s after %d/%d/%.1f MB (back after %s); next receipt %.2f s "
              "(%.2f s outside)" % (
                  sum(opened), refused[0], attack, sum(a[0] == 200 for a in answers), slowest,
                  max(a[3] for a in answers), max(a[2] for a in alone), max(a[3] for a in alone),
                  quiet[0], quiet[1], quiet[2] / 2**20, peak[0], peak[1], peak[2] / 2**20,
                  after[0], after[1], after[2] / 2**20, "%.1f s" % back if back is not None else "never",
                  after_receipt[2], after_receipt[3]))
        self.assertEqual(sum(opened), HELD_REFUSED_CONNECTIONS)
        self.assertEqual([a[:2] for a in answers], [(200, 0)] * 6, answers)
        self.assertLess(max(a[3] for a in answers), bound, answers)
        self.assertIsNotNone(back, "descriptors, threads or memory not back within 10 s: %s against %s; "
                             "descriptors more %s, fewer %s" % (
                                 after, quiet, dict(after_kinds - quiet_kinds), dict(quiet_kinds - after_kinds)))
        self.assertLess(after_receipt[3], bound, after_receipt)

        # Kept-alive tills that pause before taking a large answer (the
        # answer to a receipt of many items, repeated under its session and
        # answered from its record).
        items = [("Tea of the %d-th garden, picked by hand in the morning" % i, 10000, 1) for i in range(200)]
        body = json.dumps(stack.Stack.receipt_body("paused-reader", items)).encode()
        status, first = s.call("POST", "/fiscalcheck.json?" + self.query.decode(), body)[0::3]
        self.assertEqual(status, 200, first[:200])
        # The reference's time for it: 10 s plus 1 s per 16 KiB.
        due = 10 + len(first) / 16384
        self.assertGreater(due, max(READER_PAUSES) + 1, first[:300])
        request = (b"POST /fiscalcheck.json?" + self.query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   b"Content-Type: application/json\r\n" + self.auth + b"Content-Length: %d\r\n\r\n" % len(body)
                   + body)
        taken = {}

        def paused(pause):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            c.bind(("127.8.1.%d" % pause, 0))
            c.connect(("127.0.0.1", s.port))
            try:
                c.sendall(request)
                time.sleep(pause)
                c.settimeout(30)
                status, head, answer = read_answer(c, 30)
                taken[pause] = (status, len(answer) == content_length(head) and len(answer) > 0)
            except OSError as e:
                taken[pause] = (type(e).__name__, 0)
            finally:
                c.close()

        readers = [threading.Thread(target=paused, args=(p,)) for p in READER_PAUSES]
        for t in readers:
            t.start()
        for t in readers:
            t.join(60)
        print("paused readers of a %d-byte answer (%.1f s to take it): %s" % (
            len(first), due, ", ".join("%d s: %s" % (p, taken.get(p)) for p in READER_PAUSES)))
        self.assertEqual(taken, {p: (200, True) for p in READER_PAUSES})

    def test_parallel_large_xml_receipts(self):
        s = self.s
        pid = s.server.pid

        def rss():
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) * 1024
            return 0

        quiet = rss()
        pad = "<!--" + "x" * (LARGE_BYTES - 400) + "-->"
        outcomes = []
        others = []

        def large(i):
            body = ('<document><sessionid>large-%d</sessionid><data><type>1</type>%s<fiscprops>'
                    '<prop tag="1059"><fiscprops><prop tag="1214" value="4"/><prop tag="1212" value="1"/>'
                    '<prop tag="1030" value="Tea"/><prop tag="1079" value="10000"/><prop tag="1023" value="1"/>'
                    '<prop tag="1199" value="1"/></fiscprops></prop><prop tag="1031" value="10000"/>'
                    '</fiscprops></data></document>' % (i, pad))
            status, text = s.post_xml("fiscalcheck", 0, body.encode())
            outcomes.append((status, text[:200]))

        def other():
            for i in range(3):
                status, answer = s.receipt(1, "beside-large-%d" % i)
                others.append((status, stack.find_key(answer, "result")))

        before = s.last_number(0)
        threads = [threading.Thread(target=large, args=(i,)) for i in range(LARGE_RECEIPTS)]
        threads.append(threading.Thread(target=other))
        peak = quiet
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            peak = max(peak, rss())
            time.sleep(0.05)
        made = s.last_number(0) - before
        time.sleep(1)
        after = rss()
        codes = sorted(o[0] for o in outcomes)
        print("large XML receipts: %s, %d made; RSS quiet %d MB, peak %d MB, after %d MB" % (
            codes, made, quiet >> 20, peak >> 20, after >> 20))
        self.assertEqual(others, [(200, 0)] * 3)
        # Every receipt is answered with its document: the bodies wait for
        # room and for their turn to be parsed, within bounded memory.
        self.assertEqual(codes, [200] * LARGE_RECEIPTS, outcomes)
        self.assertEqual(made, LARGE_RECEIPTS)
        if SANITIZED:
            # AddressSanitizer keeps freed blocks in its quarantine (256 MB)
            # and pads every block: the bound is the same one grown by those.
            self.assertLess(peak, 3 * (512 << 20))
            self.assertLess(after, quiet + (512 << 20))
        else:
            self.assertLess(peak, 512 << 20)
            self.assertLess(after, 2 * quiet + (32 << 20))


if __name__ == "__main__":
    unittest.main(verbosity=2)
