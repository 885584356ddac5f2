#!/usr/bin/env python3
"""Header floods beside a till, against the whole fiscal server (board
simulator, OFD emulator, server): connections from stranger addresses
(127.6.x.y) without credentials each send a request head of many short
header lines ("X-a1: b"), about 60 KB (or as long in 100 lines, or 100 and
101 short lines), in pieces of 2 KB, read the answer and come again; meanwhile the till (right credentials, its own address) sends
one-item receipts. Prints the cost of one such head to the server (its CPU
time over heads sent one after the other, in pieces and whole, less its CPU
time quiet over as long), and the
till's receipt times alone and beside each flood.

Usage: headflood.py [build folder] [--connections N] [--addresses N] [--receipts N] [--heads N]"""

import argparse
import asyncio
import os
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "tessavid", "tests", "roads"))
import crowd  # noqa: E402
import stack as roads  # noqa: E402

PIECE = 2048


def flood_head(query, lines, post=True, width=1):
    """A head of `lines` header lines without credentials, most of them
    "X-a<n>: b" (the value `width` bytes long)."""
    start = (b"POST" if post else b"GET") + b" /fiscalcheck.json?" + query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    filler = b"".join(b"X-a%d: %s\r\n" % (n, b"b" * width) for n in range(lines - (3 if post else 1)))
    end = b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n" if post else b"\r\n"
    return start + filler + end


async def send_head(port, address, head, piece, gap):
    """Sends `head` in pieces on a new connection; the answer's status (or
    what went wrong)."""
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(address, 0))
    except OSError:
        return "connect"
    try:
        for k in range(0, len(head), piece):
            w.write(head[k:k + piece])
            await w.drain()
            if gap:
                await asyncio.sleep(gap)
        line = await asyncio.wait_for(r.readline(), 20)
        return int(line.split(b" ", 2)[1]) if line else "closed"
    except (OSError, asyncio.TimeoutError, IndexError, ValueError):
        return "cut"
    finally:
        w.close()


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def quiet_rate(s, seconds=3.0):
    """The server's CPU time a second with nothing to serve (its timers and
    registers)."""
    before = cpu(s.server.pid)
    time.sleep(seconds)
    return (cpu(s.server.pid) - before) / seconds


def head_cost(s, head, count, piece, gap, quiet):
    """The server's CPU time per head, heads sent one after the other, less
    what it takes quiet over that time."""
    async def run():
        codes = []
        for _ in range(count):
            codes.append(await send_head(s.port, "127.6.200.1", head, piece, gap))
        return codes
    before = cpu(s.server.pid)
    started = time.monotonic()
    codes = asyncio.get_event_loop().run_until_complete(run())
    spent = cpu(s.server.pid) - before - quiet * (time.monotonic() - started)
    return spent / count, {c: codes.count(c) for c in set(codes)}


def till(s, tag, count):
    times = []
    for n in range(count):
        started = time.monotonic()
        try:
            status, answer = s.receipt(0, "%s-%d" % (tag, n))
            times.append((status, roads.find_key(answer, "result"), time.monotonic() - started))
        except OSError as e:
            # Not answered at all (the connection not even taken in time).
            times.append((type(e).__name__, None, time.monotonic() - started))
    return times


def summary(times):
    ok = sum(1 for t in times if t[:2] == (200, 0))
    spans = sorted(t[2] for t in times)
    return "%d of %d answered 200, p50 %.2f s, max %.2f s" % (ok, len(times), spans[len(spans) // 2], spans[-1])


def flood(s, head, connections, addresses, receipts, tag):
    """The till's receipts while `connections` send `head` again and again."""
    stop = threading.Event()
    codes = []

    async def member(i):
        address = "127.6.%d.%d" % (i % addresses // 200, 10 + i % addresses % 200)
        while not stop.is_set():
            codes.append(await send_head(s.port, address, head, PIECE, 0.001))

    async def main():
        tasks = [asyncio.ensure_future(member(i)) for i in range(connections)]
        await asyncio.sleep(1.0)
        result = []
        selling = threading.Thread(target=lambda: result.extend(till(s, tag, receipts)))
        selling.start()
        while selling.is_alive():
            await asyncio.sleep(0.05)
        stop.set()
        await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), 60)
        return result

    times = asyncio.get_event_loop().run_until_complete(main())
    return times, {c: codes.count(c) for c in set(codes)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?")
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--addresses", type=int, default=40)
    parser.add_argument("--receipts", type=int, default=10)
    parser.add_argument("--heads", type=int, default=200)
    args = parser.parse_args()
    crowd.raise_file_limit(args.connections + 100)
    s = roads.fiscalised_stack(args.build, boards=1, name="headflood")
    try:
        s.open_shift(0)
        query = s.client(0).encode()
        large = flood_head(query, 5000)
        bound = flood_head(query, 100)
        beyond = flood_head(query, 101)
        # As long, within the line bound: 100 lines of 600 bytes.
        wide = flood_head(query, 100, width=590)
        print("a head of 5,000 lines: %d bytes; of 100 long lines: %d bytes" % (len(large), len(wide)))
        quiet = quiet_rate(s)
        print("the server quiet: %.1f ms of CPU a second (taken off the costs below)" % (quiet * 1000))
        for name, head, piece, count in [("5,000 lines in 2 KB pieces", large, PIECE, args.heads),
                                         ("100 long lines in 2 KB pieces", wide, PIECE, args.heads),
                                         ("100 long lines in 200-byte pieces", wide, 200, args.heads // 4),
                                         ("5,000 lines whole", large, len(large), args.heads),
                                         ("100 lines whole", bound, len(bound), args.heads),
                                         ("101 lines whole", beyond, len(beyond), args.heads)]:
            per_head, codes = head_cost(s, head, count, piece, 0.001 if piece < len(head) else 0, quiet)
            print("cost of one head, %s: %.1f ms of server CPU (answers %s)" % (name, per_head * 1000, codes))
        print("till alone: %s" % summary(till(s, "alone", args.receipts)))
        for name, head in [("5,000 lines", large), ("100 lines", bound), ("101 lines", beyond),
                           ("100 long lines", wide),
                           ("5,000 lines, GET", flood_head(query, 5000, post=False))]:
            times, codes = flood(s, head, args.connections, args.addresses, args.receipts, "flood-%d" % len(head))
            print("flood of heads of %s (%d connections from %d addresses, answers %s): till %s" % (
                name, args.connections, args.addresses, codes, summary(times)))
    finally:
        s.close()


if __name__ == "__main__":
    main()
