#!/usr/bin/env python3
"""An insider burst against the whole fiscal server (board simulator, OFD
emulator, server): a second cashier of the shop repeats a receipt whose kept
answer is large (about 130 KB) from 24 addresses, 25 kept-alive connections
each, for a while; meanwhile the till (the first cashier, another register)
sends one-item receipts. Prints the repeats answered, the server's CPU per
repeat answered (all its threads during the burst, the till's receipts
included), the till's receipt times, and the server's resident memory quiet, at the peak, and a minute
after the burst, also by kind of mapping (heap, stacks, files) with the
count of threads, and its descriptors (those on the databases by file).

Usage: insiderburst.py [build folder] [--seconds S] [--addresses N] [--per-address N] [--after S]
                       [--items N] [--conf KEY=VALUE]..."""

import argparse
import threading
import base64
import hashlib
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "tessavid", "tests", "roads"))
import crowd  # noqa: E402
import httpclients  # noqa: E402
import stack as roads  # noqa: E402

OTHER = ("79990000002", "other-cashier-1")


def where(pid):
    """The resident memory by kind of mapping (MB): the main heap, malloc
    arenas of threads (anonymous mappings of 64 MB or less, aligned), thread
    stacks (8 MB), other anonymous memory, and files (libraries, databases)."""
    kinds = {}
    size = kind = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                start, end = (int(x, 16) for x in head[0].split("-"))
                size = end - start
                path = head[5] if len(head) > 5 else ""
                if path == "[heap]":
                    kind = "heap"
                elif path.startswith("/"):
                    kind = "files"
                elif path:
                    kind = path
                elif size in (8 << 20, (8 << 20) + 4096):
                    kind = "stacks"
                elif size <= 64 << 20 and start % (64 << 20) == 0:
                    kind = "arenas"
                else:
                    kind = "anon"
            elif head[0] == "Rss:":
                kinds[kind] = kinds.get(kind, 0) + int(head[1])
    return {k: round(v / 1024, 1) for k, v in sorted(kinds.items()) if v >= 512}


def mappings(pid):
    """The resident memory of each mapping (KB), by its start address and name."""
    out = {}
    key = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                start, end = head[0].split("-")
                key = (start, head[5] if len(head) > 5 else "")
            elif head[0] == "Rss:":
                out[key] = int(head[1])
    return out


def grown(before, after, least=256):
    """The mappings whose resident memory grew by at least `least` KB (or that
    came with as much), largest first."""
    rows = [(after[k] - before.get(k, 0), k) for k in after]
    return ["%s %s: +%d KB" % (k[0], os.path.basename(k[1]) or "anon", d)
            for d, k in sorted(rows, reverse=True) if d >= least]


def descriptors(pid):
    """The count of the server's descriptors, and of those on each database
    file (by its name)."""
    files = {}
    names = os.listdir("/proc/%d/fd" % pid)
    for fd in names:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.endswith((".db", ".cache", "-wal", "-shm")):
            files[os.path.basename(target)] = files.get(os.path.basename(target), 0) + 1
    return len(names), files


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def cpu_seconds(pid):
    """User and system CPU of a process, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def minor_faults(pid):
    """The page faults of a process served without a read (pages mapped or
    zeroed): what blocks mapped on their own and heap tops given back cost
    at each use, whatever else runs on the machine."""
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('build', nargs='?')
    parser.add_argument('--seconds', type=float, default=10)
    parser.add_argument('--addresses', type=int, default=24)
    parser.add_argument('--per-address', type=int, default=25)
    parser.add_argument('--after', type=float, default=60)
    parser.add_argument('--items', type=int, default=200, help="lines of the large receipt (230: about 141 KB)")
    parser.add_argument('--conf', action='append', default=[], help="a listener setting, as in mixedattacks.py")
    args = parser.parse_args()
    crowd.raise_file_limit(args.addresses * args.per_address + 100)
    s = roads.fiscalised_stack(args.build, boards=2, name="insiderburst")
    try:
        if args.conf:
            with open(os.path.join(s.work, ".config", "tessavidlistener.conf"), "a") as f:
                for c in args.conf:
                    f.write(c + "\n")
            s.restart_server()
        for board in (0, 1):
            s.open_shift(board)
        s.sql(s.profiles_file, """
            pragma foreign_keys = on;
            begin;
            insert into cashiers (id, cabinetId, options, name, inn, job, phone, passwordHash, objVersion)
                values (2, 1, 0, 'Petrova P.P.', '', 'cashier', '%s', '%s', 1);
            insert into cashierToJuristic (id, cashierId, juristicId) values (2, 2, 1);
            insert into cashierToCashbox (id, cashierId, cashboxId) values (3, 2, 2);
            insert into cashierToClient (id, cashierId, clientId) values (2, 2, 1);
            commit;
            """ % (OTHER[0], hashlib.md5(OTHER[1].encode()).hexdigest()))
        items = [("Tea of the %03d-th garden, picked by hand in the morning and dried in the shade of old trees" % i,
                  100, 1) for i in range(args.items)]
        body = roads.json.dumps(s.receipt_body("burst-large", items)).encode()
        status, _, _, answer = s.call("POST", "/fiscalcheck.json?" + s.client(1), body, login=OTHER[0],
                                      password=OTHER[1])
        if status != 200:
            raise SystemExit("the large receipt: %s %s" % (status, answer[:300]))
        large = len(answer)
        auth = b"Authorization: Basic " + base64.b64encode(("%s:%s" % OTHER).encode()) + b"\r\n"
        request = (b"POST /fiscalcheck.json?" + s.client(1).encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   b"Content-Type: application/json\r\n" + auth + b"Content-Length: %d\r\n\r\n" % len(body) + body)
        time.sleep(2)
        pid = s.server.pid
        quiet = rss(pid)
        quiet_where, quiet_threads, quiet_fds = where(pid), threads(pid), descriptors(pid)
        quiet_maps = mappings(pid)
        stop = threading.Event()
        codes = []
        cpu0 = cpu_seconds(pid)
        faults0 = minor_faults(pid)
        burster = httpclients.burst(s.port, ["127.0.7.%d" % (1 + a) for a in range(args.addresses)],
                                    args.addresses * args.per_address, request, stop, codes)
        started = time.monotonic()
        till = []
        peak = quiet
        n = 0
        peak_where, peak_threads = where(pid), threads(pid)
        peak_fds = quiet_fds[0]
        while time.monotonic() - started < args.seconds:
            t0 = time.monotonic()
            status, answer = s.receipt(0, "burst-till-%d" % n)
            till.append((status, roads.find_key(answer, "result"), time.monotonic() - t0))
            now = rss(pid)
            peak_fds = max(peak_fds, descriptors(pid)[0])
            if now > peak:
                peak, peak_where, peak_threads = now, where(pid), threads(pid)
            n += 1
        stop.set()
        burster.join(120)
        ended = time.monotonic()
        cpu = cpu_seconds(pid) - cpu0
        faults = minor_faults(pid) - faults0
        samples = []
        while time.monotonic() - ended < args.after:
            time.sleep(5)
            samples.append((round(time.monotonic() - ended), round(rss(pid) / 2**20, 1), descriptors(pid)[0],
                            threads(pid)))
        times = sorted(t[2] for t in till)
        answered = codes.count(200)
        print("server CPU during the burst: %.2f s (%.2f cores), %.3f ms per large answer (%d answered 200); "
              "%d minor page faults, %.0f per answer" % (
                  cpu, cpu / (ended - started), cpu * 1000 / answered if answered else float("nan"), answered,
                  faults, faults / answered if answered else float("nan")))
        print("insider burst: %d addresses x %d connections for %.0f s, answers %s (%d KB each)" % (
            args.addresses, args.per_address, args.seconds, {c: codes.count(c) for c in set(codes)}, large // 1000))
        print("till: %d receipts, %d answered 200 with result 0; p50 %.2f s, max %.2f s" % (
            len(till), sum(1 for t in till if t[:2] == (200, 0)), times[len(times) // 2], times[-1]))
        print("RSS: quiet %.1f MB, peak %.1f MB, after the burst %s (s, MB, descriptors, threads)" % (
            quiet / 2**20, peak / 2**20, samples))
        print("descriptors: quiet %d %s, peak %d, after %s" % (quiet_fds + (peak_fds, descriptors(pid))))
        print("by kind (MB): quiet %s (%d threads); at the peak %s (%d threads); %.0f s after %s (%d threads)" % (
            quiet_where, quiet_threads, peak_where, peak_threads, time.monotonic() - ended, where(pid), threads(pid)))
        print("mappings grown since quiet: %s" % grown(quiet_maps, mappings(pid)))

    finally:
        s.close()

if __name__ == "__main__":
    main()
