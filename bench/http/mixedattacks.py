#!/usr/bin/env python3
"""Connection attacks in combinations beside a till, against the whole fiscal
server (board simulator, OFD emulator, server): each plan runs its kinds of
clients at once from addresses of their own (127.N.x.y), in several client
processes, each client connecting again whenever the server ends it, while
the till (127.0.0.1, right credentials) sends one-item receipts one after the
other on a new connection each. Kinds: held (a receipt's head without
credentials, Content-Length: 100, kept open after the 401), slowhead (a head
a byte every 1.5 s), chunkdrip / chunkdrip_anon (a chunked body dripped a
chunk every 0.9 s, with the till's login or none), halfhead / halfbody /
halfbody_anon (the sending side shut mid-head or mid-body), halfanswer (20
pipelined status polls of the till's login, the sending side shut, nothing
read, 2 KiB receive buffer), rst_head / rst_body / rst_drain / rst_answer (a
reset at that stage), slowread (200 pipelined requests without credentials,
nothing read), parked (a status poll of the till's login, then idle until the
server ends it), idle (connected, sending nothing). A kind may
name how many of its clients share each address (two in plan nat), or take
the till's own address (plan nat's idle stranger, behind the till's NAT).
Prints per plan the till's receipts (200 within 2 s), the
server's descriptors, threads and resident memory quiet, at the peak and
after, how long after the attack each was back (descriptors and threads
within 2, memory within 10 %), which descriptors stayed, and the clients the
system dropped from a full listening queue meanwhile.

--tills N has N tills sell behind the till's address (the same login), each
with a register of its own; --attacker-cpus keeps the attacking processes to
those processors (the server and the tills run anywhere). Every receipt's
time is printed.

Usage: mixedattacks.py PLAN... [--build DIR] [--seconds S] [--scale F] [--conf KEY=VALUE] [--tills N]
                       [--attacker-cpus LIST]
Plans: combo, half, rst, mixbound (with --conf maxConnections=600), nat (strangers two on each
address, and one on the till's own address), slowheads (1,000 slow heads on each of 16 addresses),
all; none (the till alone, for what its own receipts leave)."""

import argparse
import asyncio
import base64
import multiprocessing
import os
import random
import resource
import socket
import struct
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "tessavid", "tests", "roads"))
import stack  # noqa: E402
from heldrefusals import figures, listen_overflows  # noqa: E402
from httpclients import content_length, read_answer  # noqa: E402

_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (_hard, _hard))

AUTH = b"Authorization: Basic " + base64.b64encode(("%s:%s" % (stack.LOGIN, stack.PASSWORD)).encode()) + b"\r\n"


async def connect(loop, port, address, rcvbuf=0):
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.setblocking(False)
    if rcvbuf:
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    c.bind((address, 0))
    try:
        await asyncio.wait_for(loop.sock_connect(c, ("127.0.0.1", port)), 10)
    except BaseException:
        c.close()
        raise
    return c


async def recv_until_closed(loop, c, stop, limit=60.0):
    """Reads until EOF / error / stop / limit; returns bytes read."""
    got = 0
    end = time.monotonic() + limit
    while not stop.is_set() and time.monotonic() < end:
        try:
            data = await asyncio.wait_for(loop.sock_recv(c, 65536), 0.5)
        except asyncio.TimeoutError:
            continue
        except OSError:
            return got
        if not data:
            return got
        got += len(data)
    return got


def rst(c):
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def member_factory(kind, port, query, stop, stats):
    head401 = (b"POST /fiscalcheck.json?" + query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n")
    get_auth = b"GET /fsstatus.json?" + query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AUTH + b"\r\n"
    get_anon = b"GET /fsstatus.json?" + query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    chunk_head_auth = (b"POST /fiscalcheck.json?" + query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       b"Content-Type: application/json\r\n" + AUTH + b"Transfer-Encoding: chunked\r\n\r\n")
    chunk_head_anon = (b"POST /fiscalcheck.json?" + query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
    body_head_auth = (b"POST /fiscalcheck.json?" + query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Type: application/json\r\n" + AUTH + b"Content-Length: 1000\r\n\r\n")

    async def member(address):
        loop = asyncio.get_running_loop()
        while not stop.is_set():
            try:
                rcv = 2048 if kind in ("slowread", "halfanswer", "rst_answer") else 0
                c = await connect(loop, port, address, rcv)
            except (OSError, asyncio.TimeoutError):
                stats["failed"] += 1
                await asyncio.sleep(0.1)
                continue
            stats["opened"] += 1
            try:
                if kind == "held":
                    await loop.sock_sendall(c, head401)
                    await recv_until_closed(loop, c, stop)
                elif kind == "slowhead":
                    for b in head401:
                        if stop.is_set():
                            break
                        await loop.sock_sendall(c, bytes([b]))
                        await asyncio.sleep(1.5)
                elif kind == "chunkdrip":
                    await loop.sock_sendall(c, chunk_head_auth)
                    while not stop.is_set():
                        await loop.sock_sendall(c, b"1\r\n \r\n")
                        await asyncio.sleep(0.9)
                elif kind == "chunkdrip_anon":
                    await loop.sock_sendall(c, chunk_head_anon)
                    while not stop.is_set():
                        await loop.sock_sendall(c, b"1\r\n \r\n")
                        await asyncio.sleep(0.9)
                elif kind == "halfhead":
                    await loop.sock_sendall(c, head401[:40])
                    c.shutdown(socket.SHUT_WR)
                    await recv_until_closed(loop, c, stop)
                elif kind == "halfbody":
                    await loop.sock_sendall(c, body_head_auth + b"{\"a\":")
                    c.shutdown(socket.SHUT_WR)
                    await recv_until_closed(loop, c, stop)
                elif kind == "halfbody_anon":
                    await loop.sock_sendall(c, head401 + b"{\"a\":")
                    c.shutdown(socket.SHUT_WR)
                    await recv_until_closed(loop, c, stop)
                elif kind == "halfanswer":
                    # Pipelined requests, the sending side shut, nothing read.
                    await loop.sock_sendall(c, get_auth * 20)
                    c.shutdown(socket.SHUT_WR)
                    t = time.monotonic()
                    while not stop.is_set() and time.monotonic() - t < 30:
                        await asyncio.sleep(0.5)
                elif kind == "rst_head":
                    await loop.sock_sendall(c, head401[:30])
                    await asyncio.sleep(random.random() * 0.2)
                elif kind == "rst_body":
                    await loop.sock_sendall(c, body_head_auth + b"{")
                    await asyncio.sleep(random.random() * 0.2)
                elif kind == "rst_drain":
                    await loop.sock_sendall(c, head401)
                    await asyncio.sleep(random.random() * 0.3)
                elif kind == "rst_answer":
                    await loop.sock_sendall(c, get_auth * 20)
                    await asyncio.sleep(random.random() * 0.3)
                elif kind == "slowread":
                    await loop.sock_sendall(c, get_anon * 200)
                    t = time.monotonic()
                    while not stop.is_set() and time.monotonic() - t < 60:
                        await asyncio.sleep(0.5)
                elif kind == "parked":
                    await loop.sock_sendall(c, get_auth)
                    await recv_until_closed(loop, c, stop)
                elif kind == "idle":
                    await recv_until_closed(loop, c, stop)
            except OSError:
                stats["errors"] += 1
            finally:
                if kind.startswith("rst_"):
                    rst(c)
                else:
                    c.close()

    return member


def attacker(port, query, plan, stop, out, cpus=None):
    if cpus:
        os.sched_setaffinity(0, cpus)
    resource.setrlimit(resource.RLIMIT_NOFILE, (_hard, _hard))
    stats = {"opened": 0, "failed": 0, "errors": 0}

    async def main():
        tasks = []
        for kind, count, net, *per in plan:
            member = member_factory(kind, port, query, stop, stats)
            for i in range(count):
                if net == INSIDE:
                    address = "127.0.0.1"
                elif per:
                    # `per` clients on each address of their own.
                    n = i // per[0]
                    address = "127.%d.%d.%d" % (net, n // 200 % 200, 10 + n % 200)
                else:
                    address = "127.%d.%d.%d" % (net, i // 200 % 200, 10 + i % 20)
                tasks.append(asyncio.ensure_future(member(address)))
            await asyncio.sleep(0)
        await asyncio.gather(*tasks, return_exceptions=True)

    asyncio.new_event_loop().run_until_complete(main())
    out.put(stats)


def receipt(s, tag, board=0):
    started = time.monotonic()
    try:
        status, answer = s.receipt(board, tag)
        if status != 200:
            return status, str(answer)[:80], time.monotonic() - started
        return status, stack.find_key(answer, "result"), time.monotonic() - started
    except OSError as e:
        return type(e).__name__, None, time.monotonic() - started


def kinds(pid):
    import collections
    k = collections.Counter()
    folder = "/proc/%d/fd" % pid
    for name in os.listdir(folder):
        try:
            t = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        k[t.split(":")[0] + ":" if t.startswith(("socket:", "pipe:")) else t] += 1
    return k


def run_attack(s, label, plan, seconds, processes=4, warm=0, tills=1, cpus=None):
    pid = s.server.pid
    started = time.monotonic()
    i = 0
    while i < 3 or time.monotonic() - started < warm:
        receipt(s, "%s-warm-%d-%f" % (label, i, time.time()))
        i += 1
    time.sleep(2)
    quiet = figures(pid)
    if warm:
        print("   the till alone for %.0f s (%d receipts) before the quiet figure" % (time.monotonic() - started, i))
    quiet_kinds = kinds(pid)
    overflows = listen_overflows()
    stop = multiprocessing.Event()
    out = multiprocessing.Queue()
    plans = [[] for _ in range(processes)]
    for kind, count, net, *per in plan:
        for k in range(processes):
            plans[k].append((kind, count // processes, net if net == INSIDE else net + k, *per))
    workers = [multiprocessing.Process(target=attacker, args=(s.port, s.client(0).encode(), p, stop, out, cpus))
               for p in plans]
    for w in workers:
        w.start()
    started = time.monotonic()
    peak = list(quiet[:3])
    watching = threading.Event()

    def watch():
        while not watching.is_set():
            try:
                f = figures(pid)
            except (OSError, IndexError):
                return
            for k in range(3):
                peak[k] = max(peak[k], f[k])
            time.sleep(0.2)

    watcher = threading.Thread(target=watch)
    watcher.start()
    times = []
    each = [[] for _ in range(tills)]

    def till(t):
        # Tills behind one address (127.0.0.1, the same login), each with a
        # register of its own.
        n = 0
        while time.monotonic() - started < seconds:
            each[t].append(receipt(s, "%s-beside-%d-%d-%f" % (label, t, n, time.time()), t))
            n += 1

    selling = [threading.Thread(target=till, args=(t,)) for t in range(tills)]
    for t in selling:
        t.start()
    for t in selling:
        t.join()
    for t in each:
        times.extend(t)
    stop.set()
    totals = {"opened": 0, "failed": 0, "errors": 0}
    for _ in workers:
        st = out.get(timeout=120)
        for k in totals:
            totals[k] += st[k]
    for w in workers:
        w.join(60)
    stopped = time.monotonic()
    overflows = listen_overflows() - overflows
    watching.set()
    watcher.join()
    back = {}
    # The figures 5, 10 and 15 s after, as well as when each came back.
    marks = []
    while time.monotonic() - stopped < 30 and (len(back) < 3 or len(marks) < 3):
        f = figures(pid)
        now = time.monotonic() - stopped
        if now >= 5 * (len(marks) + 1) and len(marks) < 3:
            marks.append("%d s: %d/%d/%.1f MB" % (5 * (len(marks) + 1), f[0], f[1], f[2] / 2**20))
        if "fd" not in back and f[0] <= quiet[0] + 2:
            back["fd"] = now
        if "threads" not in back and f[1] <= quiet[1] + 2:
            back["threads"] = now
        if "rss" not in back and f[2] <= quiet[2] * 1.1:
            back["rss"] = now
        time.sleep(0.1)
    after = figures(pid)
    ak = kinds(pid)
    print("   kinds more %s fewer %s" % (dict(ak - quiet_kinds), dict(quiet_kinds - ak)))
    nxt = receipt(s, "%s-after-%f" % (label, time.time()))
    ok = sum(1 for t in times if t[:2] == (200, 0))
    spans = sorted(t[2] for t in times) or [0]
    bad = [t for t in times if t[:2] != (200, 0) or t[2] >= 2]
    print("== %s: plan %s, %.0f s; clients %s" % (label, plan, seconds, totals))
    print("   till %d/%d 200, p50 %.2f s, max %.2f s, bad %s" % (ok, len(times), spans[len(spans) // 2], spans[-1],
                                                                  bad[:5]))
    if tills > 1:
        print("   each till: %s" % "; ".join(
            "%d/%d 200, p50 %.2f s, max %.2f s" % (
                sum(1 for t in e if t[:2] == (200, 0)), len(e), sorted(t[2] for t in e)[len(e) // 2] if e else 0,
                max([t[2] for t in e] or [0])) for e in each))
    print("   every receipt (s): %s" % " ".join(
        "%.2f" % t[2] if t[:2] == (200, 0) else "%s:%.2f" % (t[0], t[2]) for t in times))
    print("   fd/thr/RSS quiet %d/%d/%.1f MB peak %d/%d/%.1f MB after %d/%d/%.1f MB; back %s; next %s" % (
        quiet[0], quiet[1], quiet[2] / 2**20, peak[0], peak[1], peak[2] / 2**20, after[0], after[1],
        after[2] / 2**20, {k: round(v, 1) for k, v in back.items()}, nxt))
    print("   fd/thr/RSS after %s" % "; ".join(marks))
    print("   clients dropped from a full listening queue during the attack: %d" % overflows, flush=True)
    if s.server.poll() is not None:
        print("   SERVER ENDED", s.server.returncode)
    return times, back


# The net of clients on the till's own address (behind its NAT).
INSIDE = 0

PLANS = {
    # The till alone for the same time: what its own receipts leave.
    "none": [],
    "combo": [("held", 3000, 20), ("slowhead", 2000, 30), ("chunkdrip_anon", 1000, 40), ("chunkdrip", 400, 50)],
    "half": [("halfhead", 500, 20), ("halfbody", 500, 30), ("halfbody_anon", 500, 40), ("halfanswer", 300, 50)],
    "rst": [("rst_head", 300, 20), ("rst_body", 300, 30), ("rst_drain", 300, 40), ("rst_answer", 300, 50)],
    "mixbound": [("parked", 300, 20), ("held", 300, 30), ("slowread", 300, 40), ("slowhead", 300, 50)],
    # Strangers holding heads begun, two on each of 300 addresses, and a stranger on the till's own
    # address holding idle connections (with --conf maxConnectionsPerAddress=N below its count, it
    # fills its address's limit).
    "nat": [("slowhead", 600, 20, 2), ("idle", 1000, INSIDE)],
    # Slow heads, 1,000 on each of 16 addresses: past the default bound (15,000).
    "slowheads": [("slowhead", 16000, 20, 1000)],
    "all": [("held", 2000, 20), ("slowhead", 1000, 30), ("chunkdrip_anon", 500, 40), ("chunkdrip", 200, 50),
            ("halfhead", 200, 60), ("halfbody", 200, 70), ("halfanswer", 200, 80), ("rst_head", 100, 90),
            ("rst_drain", 100, 100), ("rst_answer", 100, 110), ("slowread", 200, 120), ("parked", 400, 130)],
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("plans", nargs="+")
    p.add_argument("--build", default=None)
    p.add_argument("--seconds", type=float, default=40)
    p.add_argument("--conf", action="append", default=[])
    p.add_argument("--scale", type=float, default=1.0)
    p.add_argument("--warm", type=float, default=0,
                   help="seconds the till sells alone before the quiet figure is taken (else three receipts)")
    p.add_argument("--tills", type=int, default=1,
                   help="tills behind the till's address (the same login), each with a register of its own")
    p.add_argument("--attacker-cpus", default="",
                   help="processors the attacking processes are kept to, as 6,7 (the server and the tills not)")
    a = p.parse_args()
    cpus = [int(c) for c in a.attacker_cpus.split(",")] if a.attacker_cpus else None
    s = stack.fiscalised_stack(a.build, boards=a.tills, name="mixedattacks")
    try:
        if a.conf:
            with open(os.path.join(s.work, ".config", "tessavidlistener.conf"), "a") as f:
                for c in a.conf:
                    f.write(c + "\n")
            s.restart_server()
        for board in range(a.tills):
            s.open_shift(board)
        for name in a.plans:
            plan = [(k, int(n * a.scale), net, *per) for k, n, net, *per in PLANS[name]]
            run_attack(s, name, plan, a.seconds, warm=a.warm, tills=a.tills, cpus=cpus)
        log = s.server_log()
        warn = [l for l in log.splitlines() if "WARNING" in l or "CRITICAL" in l or "FATAL" in l]
        print("log bytes %d, warnings %d" % (len(log), len(warn)))
        for l in warn[-15:]:
            print("   ", l[:300])
    finally:
        s.close()


if __name__ == "__main__":
    main()
