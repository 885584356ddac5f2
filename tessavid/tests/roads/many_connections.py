#!/usr/bin/env python3
"""Road: a shop's terminals keep their connections open to the whole server.

300 kept-alive connections ask for the storage status every second (or, where
one status takes the register longer, as in a sanitizer build, as often as
the register can answer them all, timed alone first) with the cashier's
credentials, 200 more asked once and stay open, and 20 more send a
head a byte every 100 ms after their first request; meanwhile 20 receipts go
out at once, each on a new connection. Checked: every receipt is answered 200
with result 0 and made exactly one document in the storage, the pollers'
connections stay usable (every poller has its status answered 200, and a poll
not answered 200 got one of the answers the reference gives a busy server),
and the idle connections are neither answered nor cut. The terminals'
connections come from 20 addresses of the loopback network, as the terminals
of a shop from theirs.

The idle connections' and drippers' first requests come at once, and every
terminal polls with the one cashier login: more statuses than the register
answers within a request's wait for a handler. The reference answers those
503 "too many connections" once every handler (or the login's share of them)
has stayed busy for the request's wait (1 s for the status route), and 408
once the request has waited for the register for its route's wait (2 s for
the status): a poll may meet those, not sooner, and then connects again. 540
connections stay far below the connection bound, so no refusal comes at once.

Usage: many_connections.py <build dir>"""

import asyncio
import base64
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

BUILD = stack.main_args()

POLLERS = 300
IDLE = 200
DRIPPERS = 20
RECEIPTS = 20
# The terminals stand on the shop's network, a few to an address; the
# receipts come from 127.0.0.1.
TERMINAL_ADDRESSES = 20
# The storage status timed alone: rounds of polls one after another.
CALIBRATION_ROUNDS = 3
CALIBRATION_POLLS = 20
# The waits after which the reference answers a status request 503 (no
# handler for it, "requestWait") and 408 (no answer of the register).
REQUEST_WAIT = 1.0
STATUS_WAIT = 2.0
# How long the pollers go on after the receipts until each has had its status
# answered 200 at least once.
ANSWERED_WITHIN = 120


def terminal_address(i):
    return ("127.0.0.%d" % (10 + i % TERMINAL_ADDRESSES), 0)


async def exchange(reader, writer, request):
    status, _, body = await exchange_head(reader, writer, request)
    return status, body


async def exchange_head(reader, writer, request):
    """(status, status line, body) of one request on a kept connection; an
    answer without a length (a refusal that ends the connection) has none
    read."""
    writer.write(request)
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    body = await reader.readexactly(length)
    return status, head.split(b"\r\n", 1)[0], body


def busy_answer(status, line, took):
    """Whether an answer other than 200 to a status poll is one the reference
    gives a busy server: 503 "too many connections" once every handler has
    stayed busy for the request's wait, 408 once the register has not
    answered within the status route's wait; each no sooner."""
    if status == 503:
        return line == b"HTTP/1.1 503 too many connections" and took >= REQUEST_WAIT
    if status == 408:
        return took >= STATUS_WAIT
    return False


class ManyConnections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = stack.Stack(BUILD, boards=1, name="connections")
        # The idle connections must outlast the whole test.
        with open(os.path.join(cls.s.work, ".config", "tessavidlistener.conf"), "a") as f:
            f.write("readTimeout=120000\n")
        try:
            cls.s.start()
            cls.s.register()
            cls.s.fiscalise(0)
            status, answer = cls.s.open_shift(0)
            if status != 200 or answer.get("result", 0) != 0:
                raise RuntimeError("shift: %s %s" % (status, answer))
        except BaseException:
            cls.s.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def poll_interval(self, poll):
        """Seconds between a poller's requests: a second, or as long as the
        register takes to answer every poller once (one status timed alone,
        the slowest of a few rounds)."""
        async def timed():
            r, w = await asyncio.open_connection("127.0.0.1", self.s.port)
            slowest = 0
            for _ in range(CALIBRATION_ROUNDS):
                started = time.monotonic()
                for _ in range(CALIBRATION_POLLS):
                    status, _ = await exchange(r, w, poll)
                    self.assertEqual(status, 200)
                slowest = max(slowest, (time.monotonic() - started) / CALIBRATION_POLLS)
            w.close()
            return slowest
        one = asyncio.get_event_loop().run_until_complete(timed())
        return one, max(1.0, POLLERS * one)

    def test_receipts_among_many_connections(self):
        s = self.s
        query = s.client(0).encode()
        auth = b"Authorization: Basic " + base64.b64encode(("%s:%s" % (stack.LOGIN, stack.PASSWORD)).encode())
        poll = b"GET /fsstatus.json?" + query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + b"\r\n\r\n"
        one_status, interval = self.poll_interval(poll)
        before = s.last_number(0)
        stats = {"polls": 0, "poll_status": {}, "poll_failures": 0, "idle_cut": 0, "drips_cut": 0}
        answers = []
        # Pollers whose status was answered 200; polls answered otherwise than
        # the reference says (status, status line, seconds taken).
        answered = set()
        unexpected = []

        async def poller(i, ready, stop):
            try:
                await asyncio.sleep(interval * (i % 100) / 100)
                r, w = await asyncio.open_connection("127.0.0.1", s.port, local_addr=terminal_address(i))
                first = True
                while not stop.is_set():
                    sent = time.monotonic()
                    status, line, _ = await exchange_head(r, w, poll)
                    took = time.monotonic() - sent
                    stats["polls"] += 1
                    stats["poll_status"][status] = stats["poll_status"].get(status, 0) + 1
                    if status == 200:
                        answered.add(i)
                    elif not busy_answer(status, line, took):
                        unexpected.append((status, line, round(took, 3)))
                    if first:
                        ready.append(i)
                        first = False
                    if status != 200:
                        # A refusal ends the connection: the terminal connects again.
                        w.close()
                        r, w = await asyncio.open_connection("127.0.0.1", s.port, local_addr=terminal_address(i))
                    try:
                        await asyncio.wait_for(stop.wait(), interval)
                    except asyncio.TimeoutError:
                        pass
                w.close()
            except Exception:
                stats["poll_failures"] += 1
                ready.append(i)

        async def idler(i, ready, stop):
            r, w = await asyncio.open_connection("127.0.0.1", s.port, local_addr=terminal_address(i))
            await exchange(r, w, poll)
            ready.append(i)
            await stop.wait()
            try:
                if await asyncio.wait_for(r.read(1), 0.01) == b"":
                    stats["idle_cut"] += 1
            except asyncio.TimeoutError:
                pass
            w.close()

        async def dripper(i, ready, stop):
            r, w = await asyncio.open_connection("127.0.0.1", s.port, local_addr=terminal_address(i))
            await exchange(r, w, poll)
            ready.append(i)
            w.write(b"GET /fsstatus.json?")
            while not stop.is_set():
                try:
                    data = await asyncio.wait_for(r.read(100), 0.1)
                except asyncio.TimeoutError:
                    w.write(b"x")
                    continue
                if not data:
                    stats["drips_cut"] += 1
                break
            w.close()

        async def receipt(i):
            body = json.dumps(s.receipt_body("crowd-%d" % i, [("Tea", 10000, 1)])).encode()
            request = (b"POST /fiscalcheck.json?" + query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       b"Content-Type: application/json\r\n" + auth + b"\r\nContent-Length: %d\r\n\r\n" % len(body)
                       + body)
            r, w = await asyncio.open_connection("127.0.0.1", s.port)
            try:
                status, data = await asyncio.wait_for(exchange(r, w, request), 120)
                answers.append((status, json.loads(data) if status == 200 else data[:80]))
            finally:
                w.close()

        async def main():
            stop = asyncio.Event()
            ready = []
            tasks = [asyncio.ensure_future(poller(i, ready, stop)) for i in range(POLLERS)]
            tasks += [asyncio.ensure_future(idler(i, ready, stop)) for i in range(IDLE)]
            tasks += [asyncio.ensure_future(dripper(i, ready, stop)) for i in range(DRIPPERS)]
            while len(ready) < POLLERS + IDLE + DRIPPERS:
                await asyncio.sleep(0.05)
            await asyncio.gather(*(receipt(i) for i in range(RECEIPTS)))
            # Every poller's connection is usable: each has its status
            # answered, however long the receipts took.
            waited = time.monotonic()
            while len(answered) < POLLERS and time.monotonic() - waited < ANSWERED_WITHIN:
                await asyncio.sleep(0.05)
            stop.set()
            await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), 60)

        asyncio.get_event_loop().run_until_complete(main())
        print("one status alone %.4f s, a poll every %.1f s; polls %d %s, pollers answered %d, poll failures %d, "
              "idle cut %d, drips cut %d; receipts %s" % (
                  one_status, interval, stats["polls"], stats["poll_status"], len(answered), stats["poll_failures"],
                  stats["idle_cut"], stats["drips_cut"], sorted(a[0] for a in answers)))
        self.assertEqual(len(answers), RECEIPTS)
        for status, answer in answers:
            self.assertEqual(status, 200, answer)
            self.assertEqual(stack.find_key(answer, "result"), 0, answer)
        # One document per receipt, none refused or made twice.
        self.assertEqual(s.last_number(0), before + RECEIPTS)
        self.assertEqual(stats["poll_failures"], 0)
        self.assertGreaterEqual(stats["poll_status"].get(200, 0), POLLERS)
        self.assertEqual(len(answered), POLLERS, "pollers never answered 200: %s"
                         % sorted(set(range(POLLERS)) - answered)[:20])
        self.assertEqual(unexpected, [], "polls answered otherwise than the reference gives a busy server")
        # The idle connections were kept.
        self.assertEqual(stats["idle_cut"], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
