#!/usr/bin/env python3
"""Refused connections held open beside a till, against the whole fiscal
server (board simulator, OFD emulator, server): connections from stranger
addresses (127.9.0.x) each send a receipt's head without credentials
(POST /fiscalcheck.json, Content-Length: 100, no body), keep the socket open
after the 401 and connect again as soon as the server ends it; meanwhile the
till (right credentials, its own address) sends one-item receipts one after
the other. Prints the till's receipt times beside the attack, the server's
descriptors, threads, resident memory and CPU during it, how long after the
attack stops its descriptors, threads and memory take to come back to their
quiet figures, the warning lines the attack wrote, and a receipt right
after. The clients run in several processes (one Python process does not
open thousands of connections a second); run once with the default bound
and once with "maxConnections" set (--bound). --rounds N attacks the same
server N times, one after the other, and says where each round leaves the
memory against the first round's quiet figure.

--warm S has the till sell alone for S seconds before the quiet figure is
taken (else after three receipts): the quiet figure of a server in service,
its databases' caches and the code of its work already in memory.

Prints too the server's CPU per connection opened (what accepting,
reading, refusing and closing one costs) and the clients the system dropped
from a full listening queue meanwhile (counted for the whole machine).

--kept-alive has the till keep its connection between receipts, one every
2 s, and counts those that failed with the connection closed before their
answer. --attacker-cpus keeps the attacking processes to those processors
(the server and the till run anywhere), so that on a shared machine the
attack does not take the processors the server needs. Every receipt's time
beside the attack is printed.

Usage: heldrefusals.py [build folder] [--connections N] [--addresses N] [--seconds S] [--processes N] [--bound N]
                       [--bound-only] [--rounds N] [--warm S] [--trace] [--kept-alive] [--attacker-cpus LIST]"""

import argparse
import asyncio
import base64
import http.client
import json
import multiprocessing
import os
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "tessavid", "tests", "roads"))
import crowd  # noqa: E402
import stack as roads  # noqa: E402


def attacker(port, head, first, count, addresses, stop, counts, cpus=None):
    """Runs `count` held connections (numbers from `first`) until `stop` is set;
    adds (connections opened, 401s read, failed connects) to `counts`. `cpus`:
    the processors the attacker is kept to (None: any)."""
    if cpus:
        os.sched_setaffinity(0, cpus)
    crowd.raise_file_limit(count + 64)
    opened = refused = failed = 0

    async def member(i):
        nonlocal opened, refused, failed
        address = "127.9.0.%d" % (10 + i % addresses)
        while not stop.is_set():
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(address, 0))
            except OSError:
                failed += 1
                await asyncio.sleep(0.1)
                continue
            opened += 1
            try:
                w.write(head)
                while not stop.is_set():
                    try:
                        data = await asyncio.wait_for(r.read(4096), 0.5)
                    except asyncio.TimeoutError:
                        continue
                    if not data:
                        break
                    if data.startswith(b"HTTP/1.1 401"):
                        refused += 1
            except OSError:
                pass
            finally:
                w.close()

    async def main():
        await asyncio.gather(*(member(first + i) for i in range(count)), return_exceptions=True)

    asyncio.new_event_loop().run_until_complete(main())
    counts.put((opened, refused, failed))


def figures(pid):
    """Descriptors, threads, resident bytes and CPU seconds of the server."""
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid)), rss, cpu


def listen_overflows():
    """The system's count of clients dropped because a listening queue was full
    (all sockets of the machine: a till's connection attempt dropped so is sent
    again by its system 1, 3, 7 s later)."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:])).get("ListenOverflows", 0))
    return 0


def queue_bound():
    """The most clients the system queues for a listening socket (somaxconn)."""
    try:
        with open("/proc/sys/net/core/somaxconn") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 0


def kinds(pid):
    """Resident KiB of the server by kind of mapping: heap (the C library's main
    arena), other anonymous (its other arenas, the threads' stacks), files."""
    out = {"heap": 0, "anon": 0, "files": 0}
    kind = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            first = line.split(None, 6)
            if "-" in first[0] and len(first) >= 5 and ":" in first[3]:
                name = first[5].strip() if len(first) > 5 else ""
                kind = "heap" if name == "[heap]" else "files" if name.startswith("/") else "anon"
            elif line.startswith("Rss:"):
                out[kind] += int(line.split()[1])
    return out


def thread_cpu(pid):
    """CPU seconds of each of the server's threads, by thread id: (name, seconds)."""
    spent = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        spent[tid] = (name, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"))
    return spent


def busiest_threads(before, after, seconds, count=3):
    """The threads that took the most CPU between two thread_cpu looks, as text."""
    used = sorted(((t[1] - before.get(tid, (None, 0))[1], t[0]) for tid, t in after.items()), reverse=True)
    return ", ".join("%s %.0f %%" % (name, 100 * cpu / seconds) for cpu, name in used[:count])


def receipt(s, tag):
    started = time.monotonic()
    try:
        status, answer = s.receipt(0, tag)
        return status, roads.find_key(answer, "result"), time.monotonic() - started
    except OSError as e:
        return type(e).__name__, None, time.monotonic() - started


class KeptAlive:
    """A till that keeps its connection between receipts (one every `gap` s,
    as a till between customers): a receipt that fails with the connection
    closed before its answer counts as such, and the till connects again."""

    def __init__(self, s, gap=2.0):
        self.s = s
        self.gap = gap
        self.connection = None
        self.closed = 0
        self.connects = 0

    def receipt(self, tag):
        time.sleep(self.gap)
        body = json.dumps(roads.Stack.receipt_body(tag, [("Tea", 10000, 1)]), ensure_ascii=False).encode()
        credentials = base64.b64encode(("%s:%s" % (roads.LOGIN, roads.PASSWORD)).encode()).decode()
        headers = {"Content-Type": "application/json", "Authorization": "Basic " + credentials}
        started = time.monotonic()
        try:
            if self.connection is None:
                self.connection = http.client.HTTPConnection("127.0.0.1", self.s.port, timeout=120)
                self.connects += 1
            self.connection.request("POST", "/fiscalcheck.json?" + self.s.client(0), body=body, headers=headers)
            answer = self.connection.getresponse()
            data = answer.read()
            if answer.getheader("Connection", "").lower() == "close":
                self.connection.close()
                self.connection = None
            result = roads.find_key(json.loads(data), "result") if answer.status == 200 else None
            return answer.status, result, time.monotonic() - started
        except (OSError, http.client.HTTPException) as e:
            self.closed += 1
            self.connection.close()
            self.connection = None
            return type(e).__name__, None, time.monotonic() - started


def summary(times):
    ok = sum(1 for t in times if t[:2] == (200, 0))
    within = sum(1 for t in times if t[:2] == (200, 0) and t[2] < 1)
    spans = sorted(t[2] for t in times)
    return "%d of %d answered 200 (%d within 1 s), p50 %.2f s, max %.2f s" % (
        ok, len(times), within, spans[len(spans) // 2], spans[-1])


def warning_lines(s):
    return sum(1 for line in s.server_log().splitlines() if "WARNING" in line or "warning" in line)


def run(s, args, label):
    pid = s.server.pid
    warm_start = time.monotonic()
    warm = [receipt(s, "%s-warm-%d" % (label, i)) for i in range(3)]
    while time.monotonic() - warm_start < args.warm:
        warm.append(receipt(s, "%s-warm-%d" % (label, len(warm))))
    time.sleep(2)
    quiet = figures(pid)
    quiet_kinds = kinds(pid)
    if args.warm:
        print("%s: the till alone for %.0f s before the quiet figure: %s; RSS %.1f MB" % (
            label, time.monotonic() - warm_start, summary(warm), quiet[2] / 2**20))
    alone = [receipt(s, "%s-alone-%d" % (label, i)) for i in range(5)]
    warnings = warning_lines(s)
    log_bytes = len(s.server_log())
    head = (b"POST /fiscalcheck.json?" + s.client(0).encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n")
    stop = multiprocessing.Event()
    counts = multiprocessing.Queue()
    share = args.connections // args.processes
    cpus = [int(c) for c in args.attacker_cpus.split(",")] if args.attacker_cpus else None
    workers = [multiprocessing.Process(target=attacker, args=(s.port, head, k * share, share, args.addresses, stop,
                                                              counts, cpus))
               for k in range(args.processes)]
    kept = KeptAlive(s) if args.kept_alive else None
    for w in workers:
        w.start()
    started = time.monotonic()
    peak = list(quiet[:3])
    cpu_start = figures(pid)[3]
    threads_start = thread_cpu(pid)
    overflows = listen_overflows()
    times = []
    watching = threading.Event()

    def watch():
        while not watching.is_set():
            f = figures(pid)
            for k in range(3):
                peak[k] = max(peak[k], f[k])
            time.sleep(0.2)

    watcher = threading.Thread(target=watch)
    watcher.start()
    # The attack takes a few seconds to reach its connections.
    time.sleep(5)
    n = 0
    while time.monotonic() - started < args.seconds:
        tag = "%s-beside-%d" % (label, n)
        times.append(kept.receipt(tag) if kept else receipt(s, tag))
        n += 1
    attack_cpu = figures(pid)[3] - cpu_start
    threads_end = thread_cpu(pid)
    attack_time = time.monotonic() - started
    overflows = listen_overflows() - overflows
    stop.set()
    opened = refused = failed = 0
    for _ in workers:
        o, r, f = counts.get(timeout=120)
        opened += o
        refused += r
        failed += f
    for w in workers:
        w.join(60)
    stopped = time.monotonic()
    watching.set()
    watcher.join()
    back = {}
    at10 = None
    trace = []
    while time.monotonic() - stopped < 60 and (len(back) < 3 or at10 is None):
        f = figures(pid)
        now = time.monotonic() - stopped
        if args.trace and (not trace or now - trace[-1][0] >= 1):
            trace.append((now, f[2] / 2**20, f[1]))
        if at10 is None and now >= 10:
            at10 = f
            kinds10 = kinds(pid)
        if "descriptors" not in back and f[0] <= quiet[0] + 2:
            back["descriptors"] = now
        if "threads" not in back and f[1] <= quiet[1] + 2:
            back["threads"] = now
        if "memory" not in back and f[2] <= quiet[2] * 1.1:
            back["memory"] = now
        time.sleep(0.1)
    after = figures(pid)
    if trace:
        print("  RSS (and threads) each second after: " + ", ".join("%.0f s %.1f MB/%d" % t for t in trace))
    next_receipt = receipt(s, "%s-after" % label)
    print("%s: %d connections from %d addresses for %.0f s: %d opened, %d answered 401, %d connects failed; "
          "server CPU %.0f %% of a core" % (label, args.connections, args.addresses, attack_time, opened, refused,
                                             failed, 100 * attack_cpu / attack_time))
    print("  busiest threads during the attack (of a core): %s" % busiest_threads(threads_start, threads_end,
                                                                               attack_time))
    print("  server CPU per connection opened %.0f us; clients dropped from a full listening queue (the "
          "machine's, queue bound %d): %d" % (1e6 * attack_cpu / max(1, opened), queue_bound(), overflows))
    print("  till alone: %s; beside the attack%s: %s" % (
        summary(alone), " (kept alive, a receipt every %.0f s)" % kept.gap if kept else "", summary(times)))
    if kept:
        print("  kept-alive till: %d receipts failed with the connection closed before the answer; %d connects" % (
            kept.closed, kept.connects))
    print("  every receipt beside the attack (s): %s" % " ".join(
        "%.2f" % t[2] if t[:2] == (200, 0) else "%s:%.2f" % (t[0], t[2]) for t in times))
    print("  descriptors/threads/RSS quiet %d/%d/%.0f MB, peak %d/%d/%.0f MB, at the end %d/%d/%.0f MB" % (
        quiet[0], quiet[1], quiet[2] / 2**20, peak[0], peak[1], peak[2] / 2**20, after[0], after[1],
        after[2] / 2**20))
    print("  10 s after the attack: descriptors/threads/RSS %d/%d/%.1f MB (quiet %.1f MB)" % (
        at10[0], at10[1], at10[2] / 2**20, quiet[2] / 2**20))
    print("  resident by kind of mapping, quiet -> 10 s after: " + ", ".join(
        "%s %.1f -> %.1f MB" % (k, quiet_kinds[k] / 1024, kinds10[k] / 1024) for k in quiet_kinds))
    print("  back to quiet after the attack: %s" % ", ".join(
        "%s %.1f s" % (k, back[k]) if k in back else "%s not within 60 s" % k
        for k in ("descriptors", "threads", "memory")))
    print("  receipt right after: %s; warning lines written %d, log grew %d bytes" % (
        summary([next_receipt]), warning_lines(s) - warnings, len(s.server_log()) - log_bytes))
    return quiet[2], at10[2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?")
    parser.add_argument("--connections", type=int, default=14000)
    parser.add_argument("--addresses", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--bound", type=int, default=0, help="maxConnections for a second run")
    parser.add_argument("--bound-only", action="store_true", help="only the run with --bound")
    parser.add_argument("--warm", type=float, default=0,
                        help="seconds the till sells alone before the quiet figure is taken (else three receipts)")
    parser.add_argument("--trace", action="store_true", help="prints the memory each second after the attack")
    parser.add_argument("--attacker-cpus", default="",
                        help="processors the attacking processes are kept to, as 6,7 (the server and the till not)")
    parser.add_argument("--kept-alive", action="store_true",
                        help="the till keeps its connection, a receipt every 2 s")
    parser.add_argument("--rounds", type=int, default=1,
                        help="attacks one after another on the same server: whether what each leaves adds up")
    args = parser.parse_args()
    crowd.raise_file_limit(args.connections + 100)
    s = roads.fiscalised_stack(args.build, boards=1, name="heldrefusals")
    try:
        s.open_shift(0)
        first_quiet = None
        for k in range(0 if args.bound_only and args.bound else args.rounds):
            quiet, at10 = run(s, args, "default bound" if args.rounds == 1 else "default bound, round %d" % (k + 1))
            first_quiet = first_quiet or quiet
            if args.rounds > 1:
                print("  round %d: RSS 10 s after %.1f MB, %+.1f %% against the first round's quiet (%.1f MB)" % (
                    k + 1, at10 / 2**20, 100.0 * (at10 - first_quiet) / first_quiet, first_quiet / 2**20))
        if args.bound:
            with open(os.path.join(s.work, ".config", "tessavidlistener.conf"), "a") as f:
                f.write("maxConnections=%d\n" % args.bound)
            s.restart_server()
            run(s, args, "maxConnections=%d" % args.bound)
    finally:
        s.close()


if __name__ == "__main__":
    main()
