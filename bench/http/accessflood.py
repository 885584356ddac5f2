#!/usr/bin/env python3
"""Insiders filling the day's access log beside a till, against the whole
fiscal server (board simulator, OFD emulator, server): clients from
--addresses addresses (127.9.0.x) use the shop's shared cashier login with
its right password and post receipts the server answers 451 (a terminal id
the cashier's profile does not list), on kept-alive connections, as fast as
they are answered, for --seconds; meanwhile the till (the same login, its
own address, 127.0.0.1) sends one-item receipts one after the other, and
goes on for --after seconds past the flood.

At the end every receipt the till had answered is looked for in the access
log (a line of its address, path and status); prints the answers the
insiders got, the access log's size, the "ACCESS LOG SHARE" and "LOG FULL"
lines, and the till's receipts: answered, found in the access log, times.

Usage: accessflood.py [build folder] [--seconds S] [--addresses N] [--connections N] [--processes N]
                      [--after S] [--attacker-cpus LIST]"""

import argparse
import glob
import multiprocessing
import os
import re
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "tessavid", "tests", "roads"))
import stack as roads  # noqa: E402
from insiderburst import cpu_seconds  # noqa: E402
from guessflood import guesser, start_till  # noqa: E402

BODY = b'{"protocol":1,"document":{"sessionId":"insider","data":{"type":1,"fiscprops":[]}}}'


def access_logs(s):
    """The access log's files under the stack's root (unzipped)."""
    return sorted(p for p in glob.glob(os.path.join(s.root, "**", "*access*"), recursive=True)
                  if os.path.isfile(p) and not p.endswith((".zip", ".status")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('build', nargs='?')
    parser.add_argument('--seconds', type=float, default=600)
    parser.add_argument('--addresses', type=int, default=24)
    parser.add_argument('--connections', type=int, default=240)
    parser.add_argument('--processes', type=int, default=2)
    parser.add_argument('--after', type=float, default=10)
    parser.add_argument('--attacker-cpus', default="",
                        help="processors the insiders' processes are kept to, as 6,7 (the server and the till not)")
    args = parser.parse_args()
    cpus = [int(c) for c in args.attacker_cpus.split(",")] if args.attacker_cpus else None
    s = roads.fiscalised_stack(args.build, boards=2, name="accessflood")
    try:
        s.open_shift(0)
        pid = s.server.pid
        till, stop_till, seller = start_till(s, "access-till")
        out = multiprocessing.Queue()
        per = args.connections // args.processes
        # A terminal id the profile does not list: every insider's request is
        # answered 451 after its credentials were checked good.
        query = s.client(1).replace("clientid=%s" % roads.CLIENT_ID, "clientid=insider-terminal").encode()
        started = time.monotonic()
        cpu0 = cpu_seconds(pid)
        procs = [multiprocessing.Process(target=guesser, args=(s.port, query, p * per, per, args.addresses,
                                                               args.seconds, out, roads.LOGIN, cpus, roads.PASSWORD,
                                                               "127.9.0", BODY))
                 for p in range(args.processes)]
        for p in procs:
            p.start()
        codes = {}
        for _ in procs:
            for k, v in out.get(timeout=args.seconds + 120).items():
                codes[k] = codes.get(k, 0) + v
        for p in procs:
            p.join()
        ended = time.monotonic()
        cpu = cpu_seconds(pid) - cpu0
        time.sleep(args.after)
        stop_till.set()
        seller.join()
        answered = sum(1 for t in till if t[1] == 200)
        during = sorted(t[3] for t in till if started <= t[0] <= ended)
        files = access_logs(s)
        text = "".join(roads.read_text(p) for p in files)
        till_lines = len(re.findall(r"127\.0\.0\.1 POST /fiscalcheck\.json 200 ", text))
        insider_lines = len(re.findall(r"127\.9\.0\.\d+ POST /fiscalcheck\.json 451 ", text))
        log = s.server_log()
        print("insiders: %d clients from %d addresses with the shop's login for %.0f s, answers %s (%.0f a second)"
              % (per * args.processes, args.addresses, ended - started, dict(sorted(codes.items())),
                 sum(v for k, v in codes.items() if k > 0) / (ended - started)))
        print("server CPU during the flood: %.1f s (%.2f cores)" % (cpu, cpu / (ended - started)))
        print("access log: %s, %.1f MB; insiders' lines %d; LOG FULL lines %d; ACCESS LOG SHARE lines %d" % (
            ", ".join(os.path.basename(p) for p in files), sum(os.path.getsize(p) for p in files) / 1e6,
            insider_lines, log.count("LOG FULL"), log.count("ACCESS LOG SHARE")))
        for line in re.findall(r"[^\n]*ACCESS LOG SHARE[^\n]*", log)[:4]:
            print("  " + line[:300])
        print("till: %d receipts, %d answered 200 (result 0: %d), %d found in the access log%s" % (
            len(till), answered, sum(1 for t in till if t[1:3] == (200, 0)), till_lines,
            "" if till_lines == answered else "  <-- MISSING %d" % (answered - till_lines)))
        print("till during the flood: %d receipts, p50 %.2f s, max %.2f s" % (
            len(during), during[len(during) // 2] if during else float("nan"), during[-1] if during else float("nan")))
    finally:
        s.close()


if __name__ == "__main__":
    main()
