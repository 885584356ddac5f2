#!/usr/bin/env python3
"""Road: faults stacked on the connection bound, the address limit and the
ranking of connections that proved themselves, at a bound of 48 connections
and an address limit of 8 (settings of the listener).

- A stranger inside the till's address (a NAT) holds the address's limit
  from the moment the server starts again, while strangers from 40 other
  addresses churn connections at the bound: the till, trusted at that
  address since before the restart, gets every receipt on new connections.
- The same stranger on a server that has run a while, the till's last
  request more than a minute old (Connection: close, as many tills send):
  the till still comes in.
- The cashier's password changed (the profile) while the till is kept
  alive at the bound, a stranger on its address and churn from 40 others:
  its old password refused, then with the new one every receipt, on its
  kept connection and on new ones.
- A till's kept connection proven by a receipt, then its old password
  refused on it after a change: when strangers come at the bound it is
  closed for them as any unproven connection, while a till's connection
  that proved itself with the new password stays and is served; the
  refused till's new connections keep their places at the bound.
- Kept-alive tills at the bound among churning strangers and a stranger on
  the first till's address: HTTP/1.1 kept alive, HTTP/1.0 with
  "Connection: keep-alive", two requests pipelined in one write; a new
  connection from the first till's address each round. No receipt fails
  with its connection closed before its answer; an HTTP/1.0 POST without
  a length from the till's address gets 411 there too.

Usage: breaker_connections.py <build dir>"""

import asyncio
import base64
import hashlib
import json
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

BOUND = 48
CAP = 8
TILL = "127.0.0.60"
AUTH = b"Authorization: Basic " + base64.b64encode(("%s:%s" % (stack.LOGIN, stack.PASSWORD)).encode())
WRONG = b"Authorization: Basic " + base64.b64encode(("%s:%s" % (stack.LOGIN, "wrong")).encode())


class Conn:
    """A client connection with what it has read beyond the last answer."""

    def __init__(self, source, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def sendall(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()

    def read_answer(self, deadline=30):
        """(status, head, body) of the next answer; status None when the
        connection closed (or nothing came) before a whole answer."""
        self.sock.settimeout(deadline)
        try:
            while b"\r\n\r\n" not in self.buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return None, self.buf, b""
                self.buf += chunk
            head, _, rest = self.buf.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(rest) < length:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return None, head, rest
                rest += chunk
            self.buf = rest[length:]
            return int(head.split(b" ", 2)[1]), head, rest[:length]
        except (ConnectionError, socket.timeout):
            return None, self.buf, b""


def connect(source, port):
    return Conn(source, port)


class Strangers:
    """Connections held from `addresses` (`per_address` each) that send
    `send` (nothing: idle) and connect again as soon as the server ends
    them; run in a thread of their own until stop()."""

    def __init__(self, port, addresses, per_address, send=b""):
        self.port, self.addresses, self.per_address, self.send = port, addresses, per_address, send
        self.opened = 0
        self.ended = 0
        self.refused = 0
        self.loop = asyncio.new_event_loop()
        self.stopping = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        asyncio.set_event_loop(self.loop)
        self.stopping = asyncio.Event()
        self.loop.run_until_complete(self.main())

    async def main(self):
        tasks = [asyncio.ensure_future(self.hold(a)) for a in self.addresses for _ in range(self.per_address)]
        await self.stopping.wait()
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    async def hold(self, address):
        while not self.stopping.is_set():
            try:
                r, w = await asyncio.open_connection("127.0.0.1", self.port, local_addr=(address, 0))
            except OSError:
                await asyncio.sleep(0.01)
                continue
            self.opened += 1
            try:
                if self.send:
                    w.write(self.send)
                data = b""
                while True:
                    chunk = await r.read(4096)
                    if not chunk:
                        break
                    data += chunk
                if b" 503 " in data[:16]:
                    self.refused += 1
            except (ConnectionError, OSError):
                pass
            finally:
                self.ended += 1
                w.close()

    def stop(self):
        if self.loop.is_closed():
            return
        self.loop.call_soon_threadsafe(self.stopping.set)
        self.thread.join(30)
        if not self.thread.is_alive():
            self.loop.close()


def small_bound(s):
    """The stack's server started again with the bound and the address limit
    taken small (BOUND, CAP), its shift opened by a first receipt."""
    with open(os.path.join(s.work, ".config", "tessavidlistener.conf"), "a") as f:
        f.write("maxConnections=%d\nmaxConnectionsPerAddress=%d\nreadTimeout=30000\n" % (BOUND, CAP))
    s.restart_server()
    s.fiscalise(0)
    status, answer = s.receipt(0, "first-0")
    assert status == 200 and answer["document"]["result"] == 0, answer


class BreakerConnections(stack.StackCase):
    NAME = "breaker-conn"

    @classmethod
    def prepare(cls):
        small_bound(cls.s)
        cls.number = 0
        # The till has logged in from its address: a trusted pair.
        status, answer = cls.receipt_from(TILL)
        assert status == 200, (status, answer)

    @classmethod
    def receipt_request(cls, version=b"HTTP/1.1", extra=b"", auth=AUTH):
        cls.number += 1
        body = json.dumps(cls.s.receipt_body("breaker-%d" % cls.number, [("Tea", 10000, 1)])).encode()
        return (b"POST /fiscalcheck.json?" + cls.s.client(0).encode() + b" " + version + b"\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/json\r\n" + auth + b"\r\n" + extra
                + b"Content-Length: %d\r\n\r\n" % len(body) + body)

    @classmethod
    def receipt_from(cls, source, sock=None, version=b"HTTP/1.1", extra=b"Connection: close\r\n", auth=AUTH):
        """A receipt from `source` on a new connection (or `sock`); (status,
        decoded answer or what came)."""
        own = sock is None
        if own:
            sock = connect(source, cls.s.port)
        try:
            sock.sendall(cls.receipt_request(version, extra, auth))
            status, head, body = sock.read_answer(60)
            if status == 200:
                return status, json.loads(body)
            return status, head + body
        finally:
            if own:
                sock.close()

    def status_request(self):
        return b"GET /fsstatus.json?" + self.s.client(0).encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AUTH + b"\r\n\r\n"

    def set_password(self, password):
        self.s.sql(self.s.profiles_file, "update cashiers set passwordHash = '%s' where id = 1;\n"
                   % hashlib.md5(password.encode()).hexdigest())

    def assert_made(self, status, answer, what):
        self.assertEqual(status, 200, "%s: %s" % (what, answer))
        self.assertEqual(stack.find_key(answer, "result"), 0, "%s: %s" % (what, answer))

    def fill_address(self, address, at_limit=True):
        """A stranger holding the address's limit, connecting again at once
        whenever the server ends one. `at_limit`: below the bound, once a
        further connection of the address (without credentials) is refused
        for the limit; at the bound the till's own newcomers may end the
        stranger's, so once a probe has been answered at all."""
        stranger = Strangers(self.s.port, [address], CAP)
        stack.wait_for(lambda: stranger.opened >= CAP, 20, "the stranger's connections")

        def probed():
            probe = connect(address, self.s.port)
            try:
                probe.sendall(b"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                status, head, body = probe.read_answer(5)
                return status == 503 if at_limit else status is not None
            finally:
                probe.close()
        stack.wait_for(probed, 20, "the address's limit reached", step=0.1)
        return stranger

    def test_stranger_in_the_tills_address_after_a_restart(self):
        s = self.s
        s.restart_server()
        churn = Strangers(s.port, ["127.0.3.%d" % (1 + i) for i in range(40)], 2)
        stack.wait_for(lambda: churn.ended > BOUND, 30, "churn at the bound")
        stranger = self.fill_address(TILL, at_limit=False)
        try:
            before = s.last_number(0)
            results = [self.receipt_from(TILL) for _ in range(5)]
        finally:
            stranger.stop()
            churn.stop()
        for i, (status, answer) in enumerate(results):
            self.assert_made(status, answer, "receipt %d from the till's address after a restart" % i)
        self.assertEqual(s.last_number(0), before + 5)

    def test_stranger_in_the_tills_address_a_minute_after_its_last_receipt(self):
        s = self.s
        status, answer = self.receipt_from(TILL)
        self.assert_made(status, answer, "the till's receipt")
        # Credentials found good are known for a minute: past it.
        time.sleep(62)
        stranger = self.fill_address(TILL)
        try:
            results = [self.receipt_from(TILL) for _ in range(3)]
        finally:
            stranger.stop()
        for i, (status, answer) in enumerate(results):
            self.assert_made(status, answer, "receipt %d from the till's address" % i)

    def test_password_changed_at_the_bound(self):
        s = self.s
        changed = "changed-5678"
        new_auth = b"Authorization: Basic " + base64.b64encode(("%s:%s" % (stack.LOGIN, changed)).encode())

        set_password = self.set_password
        keep = b"Connection: keep-alive\r\n"
        kept = connect(TILL, s.port)
        status, answer = self.receipt_from(None, kept, extra=keep)
        self.assert_made(status, answer, "first receipt kept alive")
        churn = Strangers(s.port, ["127.0.6.%d" % (1 + i) for i in range(40)], 3)
        stranger = self.fill_address(TILL, at_limit=False)
        failures = []
        try:
            stack.wait_for(lambda: churn.ended > 2 * BOUND, 30, "churn at the bound")
            set_password(changed)
            # The till's old password, on its proven connection: refused as
            # a wrong password (the connection may be kept or closed). Kept,
            # it ranks as an unproven connection from then on: at the bound
            # it may be closed for a stranger before the new password proves
            # it again, and the till connects again: its new connection, from
            # an address where it proved itself lately, keeps its place at
            # the bound (its trial) however the stranger there and the churn
            # hold theirs, and is served at once.
            status, _ = self.receipt_from(None, kept, extra=keep)
            self.assertIn(status, (401, None))
            try:
                status, answer = (None, b"") if status is None else self.receipt_from(
                    None, kept, extra=keep, auth=new_auth)
            except ConnectionError:
                status = None
            if status is None:
                kept.close()
                kept = connect(TILL, s.port)
                status, answer = self.receipt_from(None, kept, extra=keep, auth=new_auth)
            self.assert_made(status, answer, "first receipt with the new password")
            for rnd in range(3):
                time.sleep(1.3)
                status, answer = self.receipt_from(None, kept, extra=keep, auth=new_auth)
                if status != 200:
                    failures.append((rnd, "kept alive", status, answer[:200]))
                    kept.close()
                    kept = connect(TILL, s.port)
                status, answer = self.receipt_from(TILL, auth=new_auth)
                if status != 200:
                    failures.append((rnd, "new connection", status, answer[:200]))
        finally:
            set_password(stack.PASSWORD)
            stranger.stop()
            churn.stop()
            kept.close()
        self.assertEqual(failures, [])

    def test_refused_till_ranks_as_unproven_at_the_bound(self):
        s = self.s
        new_auth = b"Authorization: Basic " + base64.b64encode(("%s:%s" % (stack.LOGIN, "changed-9012")).encode())
        keep = b"Connection: keep-alive\r\n"
        refused = connect(TILL, s.port)
        kept = connect("127.0.0.61", s.port)
        churn = None
        try:
            for sock in (refused, kept):
                status, answer = self.receipt_from(None, sock, extra=keep)
                self.assert_made(status, answer, "receipt proving the connection")
            churn = Strangers(s.port, ["127.0.7.%d" % (1 + i) for i in range(40)], 3)
            stack.wait_for(lambda: churn.ended > 2 * BOUND, 30, "churn at the bound")
            self.set_password("changed-9012")
            # The old password, known good from the last minute, on the
            # proven connection: refused, the connection kept.
            status, answer = self.receipt_from(None, refused, extra=keep)
            self.assertEqual(status, 401, answer[:200])
            answered = time.monotonic()
            status, answer = self.receipt_from(None, kept, extra=keep, auth=new_auth)
            self.assert_made(status, answer, "receipt with the new password")
            # Idle and unproven: ended for a stranger, well before its read
            # time-out (30 s) would end it.
            refused.sock.settimeout(20)
            try:
                ended = refused.sock.recv(65536) == b""
            except ConnectionResetError:
                ended = True
            except socket.timeout:
                ended = False
            self.assertTrue(ended and time.monotonic() - answered < 25,
                            "the refused till's connection kept at the bound")
            status, answer = self.receipt_from(None, kept, extra=keep, auth=new_auth)
            self.assert_made(status, answer, "receipt on the connection proven with the new password")
            # The refused till connects again: its address proved itself
            # lately, so each new connection keeps its place at the bound
            # among the churn and is served on its first try.
            for i in range(3):
                status, answer = self.receipt_from(TILL, auth=new_auth)
                self.assert_made(status, answer, "receipt %d on a new connection of the refused till" % i)
        finally:
            self.set_password(stack.PASSWORD)
            if churn:
                churn.stop()
            refused.close()
            kept.close()

    def test_kept_alive_tills_at_the_bound(self):
        s = self.s
        kept11 = connect(TILL, s.port)
        kept10 = connect("127.0.0.61", s.port)
        piped = connect("127.0.0.62", s.port)
        for sock, version in ((kept11, b"HTTP/1.1"), (kept10, b"HTTP/1.0")):
            status, answer = self.receipt_from(None, sock, version, b"Connection: keep-alive\r\n")
            self.assert_made(status, answer, "first receipt kept alive %s" % version)
        piped.sendall(self.status_request())
        self.assertEqual(piped.read_answer()[0], 200)
        churn = Strangers(s.port, ["127.0.4.%d" % (1 + i) for i in range(40)], 3)
        heads = Strangers(s.port, ["127.0.5.%d" % (1 + i) for i in range(10)], 2,
                          b"GET /fsstatus.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + WRONG + b"\r\n")
        stranger = self.fill_address(TILL, at_limit=False)
        failures = []
        try:
            stack.wait_for(lambda: churn.ended > 2 * BOUND, 30, "churn at the bound")
            for rnd in range(4):
                # Longer than a client just accepted has for its first request.
                time.sleep(1.3)
                for name, sock, version in (("1.1", kept11, b"HTTP/1.1"), ("1.0", kept10, b"HTTP/1.0")):
                    status, answer = self.receipt_from(None, sock, version, b"Connection: keep-alive\r\n")
                    if status != 200:
                        failures.append((rnd, name, status, answer[:200]))
                piped.sendall(self.status_request() + self.status_request())
                for k in range(2):
                    status, head, _ = piped.read_answer()
                    if status != 200:
                        failures.append((rnd, "pipelined %d" % k, status, head[:200]))
                status, answer = self.receipt_from(TILL)
                if status != 200:
                    failures.append((rnd, "new connection", status, answer[:200]))
            # An HTTP/1.0 receipt without a length, from the till's address
            # at the bound: 411, as anywhere.
            bare = connect(TILL, s.port)
            try:
                bare.sendall(b"POST /fiscalcheck.json?" + s.client(0).encode() + b" HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                             + AUTH + b"\r\nContent-Type: application/json\r\n\r\n{}")
                status, head, _ = bare.read_answer()
                if status != 411:
                    failures.append(("HTTP/1.0 without a length", status, head[:200]))
            finally:
                bare.close()
        finally:
            stranger.stop()
            heads.stop()
            churn.stop()
            for sock in (kept11, kept10, piped):
                sock.close()
        self.assertEqual(failures, [])


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
