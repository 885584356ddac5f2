#!/usr/bin/env python3
"""Soak: the whole stack under a bounded mixed load for a long while, at
realistic simulator latency (run by hand, not in CI).

Per board (one client process each): two keep-alive connections post
receipts back to back with new session ids; every 10th post repeats the
previous id (a retry: the stored answer byte for byte), every 25th is a pair
of twins (the same new id on both connections at once: one document, one
answer); a third connection reads /fsstatus.json or /cashboxstatus.json every
2 s and /xreport.json every minute. Beside them, 100 slow HTTP clients send
their requests a byte at a time, and the OFD emulator goes down for 20 s every
few minutes (the documents wait in the storage and go out when it is back).

Reports receipts/s per board and in total, p50/p99 receipt latency against
the storage-frame floor of a one-item receipt, the server's RSS, threads and
descriptors after warm-up and at the end, the storage's unsent count after
the run, documents made against answers received, and the log lines that
name an error.

Usage: bench/soak/soak.py [--build DIR] [--boards 16] [--minutes 20]
                          [--warmup S] [--ofd-every S] [--slow-clients 100]
"""

import argparse
import collections
import http.client
import json
import multiprocessing
import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchstack  # noqa: E402
import figures  # noqa: E402


def board_client(port, board, seconds, out):
    query = benchstack.roads.Stack.client(board)
    headers = {"Authorization": benchstack.AUTH, "Content-Type": "application/json"}
    deadline = time.monotonic() + seconds
    lock = threading.Lock()
    stats = collections.Counter()
    latencies = []
    failures = []
    twin_gate = threading.Barrier(2)

    def post(conn, session):
        t0 = time.monotonic()
        try:
            conn.request("POST", "/fiscalcheck.json?" + query, body=benchstack.receipt_body(session),
                         headers=headers)
            answer = conn.getresponse()
            data = answer.read()
            return answer.status, data, time.monotonic() - t0
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            return None, repr(e).encode(), time.monotonic() - t0

    def fail(what, status, data):
        with lock:
            stats["failed " + what] += 1
            if len(failures) < 20:
                failures.append("board %d %s: %s %s" % (board, what, status, data[:200]))

    def receipts(c):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=180)
        n = 0
        last = None
        while time.monotonic() < deadline:
            n += 1
            if n % 25 == 0:
                # Twins: both connections reach this turn together.
                try:
                    twin_gate.wait(timeout=120)
                except threading.BrokenBarrierError:
                    break
                session = "soak-b%d-twin-%d" % (board, n)
                status, data, dt = post(conn, session)
                with lock:
                    twins.setdefault(session, []).append(data)
                if not benchstack.answer_ok(status, data):
                    fail("twin", status, data)
                continue
            if n % 10 == 0 and last:
                status, data, dt = post(conn, last[0])
                if status != 200 or data != last[1]:
                    fail("retry (answer differs)", status, data)
                else:
                    with lock:
                        stats["retries"] += 1
                continue
            session = "soak-b%d-c%d-%d" % (board, c, n)
            status, data, dt = post(conn, session)
            if benchstack.answer_ok(status, data):
                last = (session, data)
                with lock:
                    stats["receipts"] += 1
                    latencies.append(dt)
            else:
                fail("receipt", status, data)
        twin_gate.abort()
        conn.close()

    def status_reader():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=180)
        n = 0
        next_report = time.monotonic() + 30
        while time.monotonic() < deadline:
            n += 1
            path = "/fsstatus.json" if n % 2 else "/cashboxstatus.json"
            what = "status"
            if time.monotonic() > next_report:
                path, what = "/xreport.json", "report"
                next_report += 60
            try:
                conn.request("GET", path + "?" + query, headers=headers)
                answer = conn.getresponse()
                data = answer.read()
                status = answer.status
            except (OSError, http.client.HTTPException) as e:
                conn.close()
                status, data = None, repr(e).encode()
            if benchstack.answer_ok(status, data):
                with lock:
                    stats[what] += 1
            else:
                fail(what, status, data)
            time.sleep(2)
        conn.close()

    twins = {}
    threads = [threading.Thread(target=receipts, args=(c,)) for c in range(2)]
    threads.append(threading.Thread(target=status_reader))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for session, answers in twins.items():
        if len(answers) == 2 and answers[0] == answers[1] and benchstack.answer_ok(200, answers[0]):
            stats["twin pairs"] += 1
        elif len(answers) == 2:
            fail("twin pair (answers differ)", session, answers[0][:80] + b" / " + answers[1][:80])
    out.put((board, dict(stats), latencies, failures))


class SlowClients(threading.Thread):
    """Clients that send their request a few bytes every half second."""

    def __init__(self, port, count, stop):
        super().__init__(daemon=True)
        self.port, self.count, self.stop_event = port, count, stop
        self.completed = self.closed = self.errors = 0

    def run(self):
        request = ("GET /fsstatus.json?%s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n\r\n"
                   % (benchstack.roads.Stack.client(0), benchstack.AUTH)).encode()
        clients = [None] * self.count
        while not self.stop_event.is_set():
            for i in range(self.count):
                c = clients[i]
                try:
                    if c is None:
                        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                        s.setblocking(False)
                        clients[i] = c = [s, 0]
                    s, sent = c
                    if sent < len(request):
                        c[1] += s.send(request[sent:sent + 8])
                    else:
                        try:
                            if s.recv(65536) == b"":
                                raise ConnectionResetError
                            self.completed += 1
                        except BlockingIOError:
                            continue
                        s.close()
                        clients[i] = None
                except (ConnectionResetError, BrokenPipeError):
                    self.closed += 1  # the server dropped a client that was too slow
                    if c:
                        c[0].close()
                    clients[i] = None
                except OSError:
                    self.errors += 1
                    if c:
                        c[0].close()
                    clients[i] = None
            self.stop_event.wait(0.5)
        for c in clients:
            if c:
                c[0].close()


def error_lines(paths):
    counts = collections.Counter()
    pattern = re.compile(r"error|critical|fatal|fail", re.I)
    for p in paths:
        try:
            with open(p, errors="replace") as f:
                for line in f:
                    if pattern.search(line):
                        counts[re.sub(r"\d+", "N", line.strip())[:160]] += 1
        except OSError:
            pass
    return counts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("NALVEX_BUILD_DIR", os.path.join(benchstack.SOURCE, "build")))
    ap.add_argument("--boards", type=int, default=16)
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--warmup", type=float, default=60, help="seconds before the start figures are taken")
    ap.add_argument("--ofd-every", type=float, default=180, help="seconds between OFD outages of 20 s")
    ap.add_argument("--slow-clients", type=int, default=100)
    ap.add_argument("--root", default="/var/tmp", help="folder for the stack's files (disk by default)")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    seconds = args.minutes * 60
    print("soak: %d boards, %.1f min, simulator latency %s, load average at start %s" % (
        args.boards, args.minutes, ",".join(map(str, figures.REAL)), benchstack.load_average()), flush=True)
    with benchstack.BenchStack(args.build, boards=args.boards, root_parent=args.root, keep=args.keep) as stack:
        stack.set_latency(*figures.REAL)
        # The floor of a one-item receipt, on a quiet board 0.
        conn = stack.connect()
        stack.post_receipt(0, "soak-open", 1, conn)
        time.sleep(1.5)
        before = stack.transfers(0)
        t0 = time.monotonic()
        answer, data = stack.post_receipt(0, "soak-floor", 1, conn)
        quiet_ms = (time.monotonic() - t0) * 1000
        floor = figures.split(before, stack.transfers(0), figures.REAL[0])["floor_ms"]
        conn.close()
        start_docs = {b: stack.ctl("state", b)["module"] for b in range(args.boards)}

        ctx = multiprocessing.get_context("fork")
        out = ctx.Queue()
        procs = [ctx.Process(target=board_client, args=(stack.port, b, seconds, out)) for b in range(args.boards)]
        stop = threading.Event()
        slow = SlowClients(stack.port, args.slow_clients, stop)
        t_start = time.monotonic()
        for p in procs:
            p.start()
        slow.start()
        warm = None
        next_outage = t_start + args.ofd_every
        outages = 0
        samples = []
        while time.monotonic() - t_start < seconds:
            now = time.monotonic()
            if warm is None and now - t_start >= args.warmup:
                warm = stack.proc_figures()
                print("after warm-up: %s; load %s" % (warm, benchstack.load_average()), flush=True)
            if now >= next_outage and now - t_start < seconds - 40:
                stack.stop_ofd()
                time.sleep(20)
                stack.start_ofd()
                outages += 1
                next_outage += args.ofd_every
                continue
            samples.append((now - t_start, stack.proc_figures()))
            time.sleep(10)
        results = [out.get() for _ in procs]
        for p in procs:
            p.join()
        stop.set()
        slow.join()
        wall = time.monotonic() - t_start
        end = stack.proc_figures()
        # Everything queued goes out once the operator is reachable.
        deadline = time.monotonic() + 180
        while True:
            unsent = sum(stack.ctl("state", b)["module"]["unsent"] for b in range(args.boards))
            if unsent == 0 or time.monotonic() > deadline:
                break
            time.sleep(2)
        end_docs = {b: stack.ctl("state", b)["module"] for b in range(args.boards)}

        stats = collections.Counter()
        latencies, failures = [], []
        per_board = {}
        for board, s, lat, fails in results:
            stats.update(s)
            latencies += lat
            failures += fails
            per_board[board] = (s.get("receipts", 0) + s.get("twin pairs", 0)) / wall
        made = sum(end_docs[b]["lastDocumentNumber"] - start_docs[b]["lastDocumentNumber"] for b in end_docs)
        types = collections.Counter()
        for b in range(args.boards):
            for doc in stack.archive(b, start_docs[b]["lastDocumentNumber"] + 1):
                types[doc["type"]] += 1
        answered = stats["receipts"] + stats["twin pairs"]
        p50, p99 = benchstack.percentile(latencies, 50) * 1000, benchstack.percentile(latencies, 99) * 1000
        print("\n== soak result (%d boards, %.1f min, load average now %s)" % (
            args.boards, wall / 60, benchstack.load_average()))
        print("receipts answered %d (+%d twin pairs), retries replayed %d, status %d, X reports %d" % (
            stats["receipts"], stats["twin pairs"], stats["retries"], stats["status"], stats["report"]))
        print("receipts/s total %.2f; per board min %.2f median %.2f max %.2f" % (
            answered / wall, min(per_board.values()), benchstack.percentile(list(per_board.values()), 50),
            max(per_board.values())))
        print("receipt latency p50 %.0f ms p99 %.0f ms; storage-frame floor of a one-item receipt %.0f ms "
              "(alone on a quiet board it took %.0f ms); p50/floor %.2fx" % (p50, p99, floor, quiet_ms, p50 / floor))
        print("documents made on the boards %d, by type %s; receipts answered %d (+ X reports answered %d)"
              % (made, dict(types), answered, stats["report"]))
        print("unsent documents after the run: %d; OFD outages: %d; slow clients answered %d, dropped by the "
              "server %d, other errors %d" % (unsent, outages, slow.completed, slow.closed, slow.errors))
        print("server after warm-up: %s" % warm)
        print("server at the end:    %s" % end)
        if warm:
            print("RSS growth after warm-up %.1f %%, threads %+d, descriptors %+d" % (
                (end["rss_kb"] - warm["rss_kb"]) * 100.0 / warm["rss_kb"], end["threads"] - warm["threads"],
                end["fds"] - warm["fds"]))
        print("RSS samples (s: total/anonymous kB): %s" % ", ".join(
            "%.0f: %d/%d" % (t, f["rss_kb"], f["anon_kb"]) for t, f in samples[::6]))
        if failures or any(k.startswith("failed") for k in stats):
            print("failures: %s" % {k: v for k, v in stats.items() if k.startswith("failed")})
            for f in failures[:20]:
                print("  " + f)
        print("log lines naming an error (digits folded), most frequent first:")
        for line, n in error_lines(stack.log_files()).most_common(25):
            print("  %6d  %s" % (n, line))


if __name__ == "__main__":
    main()
