#!/usr/bin/env python3
"""A flood of guessed credentials beside a till, against the whole fiscal
server (board simulator, OFD emulator, server): clients from --addresses
stranger addresses (127.8.0.x) post receipts with a random login and
password each time, on kept-alive connections, connecting again whenever the
server ends one, for --seconds; meanwhile the till (right credentials, its
own address) sends one-item receipts one after the other, and goes on for
--after seconds past the flood. Prints the answers the guesses got, the
till's receipt times, the server's CPU during the flood, and its resident
memory quiet (after the till's --warm seconds), at the peak, 10 s after the
flood and at the end, by kind of mapping (the main heap, the other arenas,
stacks, files).

--login has every guess name the till's own login and prints the
passwords compared for it in each window of a minute (the server's LOGIN
GUESSING lines); --attacker-cpus keeps the guessing processes to those
processors (the server and the till run anywhere).

Usage: guessflood.py [build folder] [--seconds S] [--addresses N] [--connections N] [--processes N]
                     [--warm S] [--after S] [--login] [--attacker-cpus LIST]"""

import argparse
import asyncio
import multiprocessing
import os
import random
import re
import string
import sys
import threading
import time
import base64

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "tessavid", "tests", "roads"))
import crowd  # noqa: E402
import stack as roads  # noqa: E402
from httpclients import content_length  # noqa: E402
from insiderburst import cpu_seconds, rss, where  # noqa: E402

BODY = b'{"protocol":1,"document":{"sessionId":"guess","data":{"type":1,"fiscprops":[]}}}'


def guesser(port, query, first, count, addresses, seconds, out, login=None, cpus=None, password=None,
            network="127.8.0", body=BODY):
    """`count` clients (numbers from `first`, on `addresses` addresses of
    `network`) posting `body` for `seconds` with the login `login` (or a
    random one each time) and a random password (or `password`); puts
    {status: answers} on out (-1: a connection failed or ended without one)."""
    if cpus:
        os.sched_setaffinity(0, cpus)
    crowd.raise_file_limit(count + 64)
    codes = {}
    deadline = time.monotonic() + seconds

    def word(n):
        return "".join(random.choice(string.ascii_letters + string.digits) for _ in range(n))

    async def member(i):
        source = "%s.%d" % (network, 10 + i % addresses)
        while time.monotonic() < deadline:
            try:
                r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), 10)
            except (OSError, asyncio.TimeoutError):
                codes[-1] = codes.get(-1, 0) + 1
                await asyncio.sleep(0.1)
                continue
            try:
                while time.monotonic() < deadline:
                    auth = base64.b64encode(("%s:%s" % (login or word(11), password or word(12))).encode())
                    w.write(b"POST /fiscalcheck.json?" + query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            b"Authorization: Basic " + auth + b"\r\nContent-Type: application/json\r\n"
                            b"Content-Length: %d\r\n\r\n" % len(body) + body)
                    head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 30)
                    await r.readexactly(content_length(head))
                    status = int(head.split(b" ")[1])
                    codes[status] = codes.get(status, 0) + 1
                    if b"onnection: close" in head:
                        break
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
                codes[-1] = codes.get(-1, 0) + 1
            finally:
                w.close()

    async def all_of_them():
        await asyncio.gather(*[member(first + i) for i in range(count)])
    asyncio.run(all_of_them())
    out.put(codes)


def start_till(s, prefix):
    """The till beside an attack: one-item receipts on register 0 one after
    the other, from a thread; (its receipts as (time ended, status, result,
    seconds), the event that stops it, the thread)."""
    till = []
    stop = threading.Event()

    def sell():
        n = 0
        while not stop.is_set():
            t0 = time.monotonic()
            status, answer = s.receipt(0, "%s-%d" % (prefix, n))
            till.append((time.monotonic(), status, roads.find_key(answer, "result"), time.monotonic() - t0))
            n += 1
    seller = threading.Thread(target=sell)
    seller.start()
    return till, stop, seller


def guessing_windows(s):
    """The till's login's LOGIN GUESSING lines so far: (passwords compared,
    attempts refused unchecked, addresses) of each window of a minute."""
    pattern = re.compile(r"LOGIN GUESSING: login %s: (\d+) wrong passwords checked and (\d+) attempts refused "
                         r"unchecked, from (\d+) address" % roads.LOGIN)
    return [tuple(int(g) for g in m) for m in pattern.findall(s.server_log())]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('build', nargs='?')
    parser.add_argument('--seconds', type=float, default=60)
    parser.add_argument('--addresses', type=int, default=80)
    parser.add_argument('--connections', type=int, default=8000)
    parser.add_argument('--processes', type=int, default=8)
    parser.add_argument('--warm', type=float, default=20)
    parser.add_argument('--after', type=float, default=40)
    parser.add_argument('--login', action='store_true', help="every guess names the till's own login")
    parser.add_argument('--attacker-cpus', default="",
                        help="processors the guessing processes are kept to, as 6,7 (the server and the till not)")
    args = parser.parse_args()
    cpus = [int(c) for c in args.attacker_cpus.split(",")] if args.attacker_cpus else None
    s = roads.fiscalised_stack(args.build, boards=2, name="guessflood")
    try:
        s.open_shift(0)
        pid = s.server.pid
        till, stop_till, seller = start_till(s, "guess-till")
        time.sleep(args.warm)
        quiet, quiet_where = rss(pid), where(pid)
        out = multiprocessing.Queue()
        per = args.connections // args.processes
        started = time.monotonic()
        cpu0 = cpu_seconds(pid)
        windows_before = len(guessing_windows(s))
        procs = [multiprocessing.Process(target=guesser, args=(s.port, s.client(1).encode(), p * per, per,
                                                               args.addresses, args.seconds, out,
                                                               roads.LOGIN if args.login else None, cpus))
                 for p in range(args.processes)]
        for p in procs:
            p.start()
        peak, peak_where = quiet, quiet_where
        while any(p.is_alive() for p in procs) and time.monotonic() - started < args.seconds + 60:
            time.sleep(1)
            now = rss(pid)
            if now > peak:
                peak, peak_where = now, where(pid)
        codes = {}
        for _ in procs:
            for k, v in out.get(timeout=120).items():
                codes[k] = codes.get(k, 0) + v
        for p in procs:
            p.join()
        ended = time.monotonic()
        cpu = cpu_seconds(pid) - cpu0
        time.sleep(max(0.0, 10 - (time.monotonic() - ended)))
        after10, after10_where = rss(pid), where(pid)
        time.sleep(max(0.0, args.after - (time.monotonic() - ended)))
        stop_till.set()
        seller.join()
        end, end_where = rss(pid), where(pid)
        during = sorted(t[3] for t in till if started <= t[0] <= ended)
        print("guess flood: %d clients from %d addresses for %.0f s, answers %s" % (
            per * args.processes, args.addresses, ended - started, dict(sorted(codes.items()))))
        print("server CPU during the flood: %.1f s (%.2f cores)" % (cpu, cpu / (ended - started)))
        print("till during the flood: %d receipts, %d answered 200 with result 0, p50 %.2f s, max %.2f s" % (
            len(during), sum(1 for t in till if started <= t[0] <= ended and t[1:3] == (200, 0)),
            during[len(during) // 2] if during else float("nan"), during[-1] if during else float("nan")))
        print("RSS: quiet %.1f MB, peak %.1f MB, 10 s after %.1f MB (%+.1f %%), %.0f s after %.1f MB (%+.1f %%)" % (
            quiet / 2**20, peak / 2**20, after10 / 2**20, 100.0 * (after10 - quiet) / quiet, args.after,
            end / 2**20, 100.0 * (end - quiet) / quiet))
        print("by kind (MB): quiet %s; peak %s; 10 s after %s; end %s" % (quiet_where, peak_where, after10_where,
                                                                          end_where))
        print("till's every receipt during the flood (s): %s" % " ".join("%.2f" % t for t in during))
        if args.login:
            # The login's windows of a minute that closed since the flood
            # began (each closes with the login's next attempt after it):
            # the passwords compared in each, and from how many addresses.
            windows = guessing_windows(s)[windows_before:]
            print("login %s guessed from %d addresses: per window of a minute (compared, refused unchecked, "
                  "addresses) %s; compared in all %d" % (roads.LOGIN, args.addresses, windows,
                                                         sum(w[0] for w in windows)))
    finally:
        s.close()


if __name__ == "__main__":
    main()
