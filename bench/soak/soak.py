#!/usr/bin/env python3
"""Soak: the whole stack under a bounded mixed load for a long while, at
realistic simulator latency (run by hand, not in CI).

The server is enrolled with the cloud emulator (its test PKI), so every
document goes to the OFD emulator and to the cloud. Per board (one client
process each): two keep-alive connections post receipts back to back with new
session ids; every 10th post repeats the previous id (a retry: the stored
answer byte for byte), every 25th is a pair of twins (the same new id on both
connections at once: one document, one answer); a third connection reads
/fsstatus.json or /cashboxstatus.json every 2 s and /xreport.json every
minute. Beside them, 100 slow HTTP clients send their requests a byte at a
time; the OFD emulator goes down for 20 s every few minutes (stopped and
started again), and the cloud emulator cuts every connection and refuses new
ones for 20 s every few minutes, half a period after the OFD's.

After the load the script waits until the storages' unsent counts (OFD) and
the documents store's count of documents the cloud has not accepted both
reach 0, or --drain-limit, and prints the backlog at load end and the drain
times. Then it checks that every document of the boards' archives reached the
OFD emulator and the cloud exactly once.

Reports receipts/s per board and in total, p50/p99 receipt latency against
the storage-frame floor of a one-item receipt, the server's RSS (total and
anonymous every 10 s; threads, descriptors and the backlogs every minute,
all written to a CSV), documents made against answers received, and the log
lines naming an error of the server, the simulator and both emulators: those
of the stack's start, those the injected outages explain (a peer's network
error within an outage or a minute after it) and the others, in full.

Usage: bench/soak/soak.py [--build DIR] [--boards 16] [--minutes 20] [--warmup S]
                          [--ofd-every S] [--ofd-down S] [--cloud-every S] [--cloud-down S]
                          [--cloud-divisor N] [--no-cloud] [--drain-limit S] [--samples FILE]
                          [--slow-clients 100] [--root DIR] [--keep]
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


# Log lines of a peer that went away: connections refused, cut or timed out
# (the server's network errors, the cloud emulator's cut handshakes).
FAULT_LINE = re.compile(
    r"RemoteHostClosed|ConnectionRefused|SocketTimeout|NetworkError|HostNotFound|OperationCanceled|"
    r"SslHandshake|handshake failed|connection (refused|reset|closed|cut|aborted)|timed? ?out|broken pipe", re.I)
ERROR_LINE = re.compile(r"error|critical|fatal|fail", re.I)
STAMP = re.compile(r"^\[(\d\d):(\d\d):(\d\d)\.(\d{3})\]")
DAY = re.compile(r"(\d{4})-(\d\d)-(\d\d)_")
# A fault's lines may follow its end by this much (a request sent just
# before the peer returned, a retry on its timer).
FAULT_GRACE_S = 60


def line_time(line, day):
    """Wall time (epoch seconds) of a line stamped [hh:mm:ss.mmm] in a log of
    the given day (a struct_time), or None."""
    m = STAMP.match(line)
    if not m:
        return None
    h, mi, sec, ms = map(int, m.groups())
    return time.mktime(day[:3] + (h, mi, sec, 0, 0, -1)) + ms / 1000.0


def error_lines(paths, windows, load_start):
    """Lines naming an error, by kind: "setup" (stamped before the load began:
    the stack's own start), "fault" (a peer's network error inside an outage
    window, or up to FAULT_GRACE_S after it; windows are wall-time pairs), and
    "other" with "other_lines", [(file, line)] in full. Counters hold the
    lines with digits folded."""
    found = {"setup": collections.Counter(), "fault": collections.Counter(), "other": collections.Counter(),
             "other_lines": []}
    for p in sorted(paths):
        name = os.path.basename(p)
        m = DAY.search(name)
        day = time.strptime("-".join(m.groups()), "%Y-%m-%d") if m else time.localtime(os.path.getmtime(p))
        try:
            with open(p, errors="replace") as f:
                for line in f:
                    line = line.rstrip("\n")
                    if not ERROR_LINE.search(line):
                        continue
                    folded = "%s: %s" % (re.sub(r"-\d+\.out$", "-N.out", name),
                                         re.sub(r"\d+", "N", line.strip())[:200])
                    at = line_time(line, day)
                    if at is not None and at < load_start:
                        kind = "setup"
                    elif FAULT_LINE.search(line) and (at is None or any(
                            begin - 1 <= at <= end + FAULT_GRACE_S for begin, end in windows)):
                        kind = "fault"
                    else:
                        kind = "other"
                        found["other_lines"].append((name, line))
                    found[kind][folded] += 1
        except OSError:
            pass
    return found


class Outages:
    """One peer taken down for `down` seconds every `every` seconds from
    `first` on (none when every is 0); stop(), start() do it."""

    def __init__(self, name, every, down, first, stop, start):
        self.name, self.every, self.down = name, every, down
        self.next = first if every > 0 else float("inf")
        self.stop, self.start = stop, start
        self.until = None
        self.count = 0
        self.windows = []

    def tick(self, elapsed, last_start):
        """Starts or ends an outage as due; none begins after last_start."""
        if self.until is not None and elapsed >= self.until:
            self.end(elapsed)
        elif self.until is None and elapsed >= self.next and elapsed <= last_start:
            self.windows.append([elapsed, None, time.time(), None])
            self.stop()
            self.until = elapsed + self.down
            self.count += 1
            self.next += self.every

    def end(self, elapsed):
        if self.until is not None:
            self.start()
            self.until = None
            self.windows[-1][1] = elapsed
            self.windows[-1][3] = time.time()


def cloud_received(cloud):
    """{(storage number, document number): times the cloud accepted it (its
    answer written)} and the number of document posts left unanswered (cut)."""
    received = collections.Counter()
    cut = 0
    for request in cloud.log().get("requests", []):
        if request.get("key") != "documents" or request.get("check") != "ok":
            continue
        if not request.get("answered"):
            cut += 1
            continue
        body = json.loads(request["body"])
        for key in cloud.DOC_KEYS:
            for doc in benchstack.roads.find_key(body, key) or []:
                received[(str(doc["fsNumber"]).strip(), int(doc["number"]))] += 1
    return received, cut


def once_check(expected, received):
    """(missing, twice, unknown) of a peer: expected documents it never got,
    documents it got more than once, and documents nobody made."""
    missing = sorted(k for k in expected if received.get(k, 0) == 0)
    twice = sorted(k for k, n in received.items() if n > 1)
    unknown = sorted(k for k in received if k not in expected)
    return missing, twice, unknown


SAMPLE_FIELDS = ("t_s", "phase", "rss_kb", "anon_kb", "file_kb", "threads", "fds", "cpu_s", "ofd_unsent",
                 "cloud_unsent")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("NALVEX_BUILD_DIR", os.path.join(benchstack.SOURCE, "build")))
    ap.add_argument("--boards", type=int, default=16)
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--warmup", type=float, default=60, help="seconds before the start figures are taken")
    ap.add_argument("--ofd-every", type=float, default=180, help="seconds between OFD outages (0: none)")
    ap.add_argument("--ofd-down", type=float, default=20, help="seconds each OFD outage lasts")
    ap.add_argument("--cloud-every", type=float, default=180,
                    help="seconds between cloud outages, the first half a period in (0: none)")
    ap.add_argument("--cloud-down", type=float, default=20, help="seconds each cloud outage lasts")
    ap.add_argument("--cloud-divisor", type=int, default=10,
                    help="the server's cloud exchange timers divided by this (1: the installed pace)")
    ap.add_argument("--no-cloud", action="store_true", help="the server not enrolled with the cloud emulator")
    ap.add_argument("--drain-limit", type=float, default=900,
                    help="seconds to wait after the load for the OFD and cloud backlogs to drain")
    ap.add_argument("--samples", help="CSV of the server's samples (default: samples.csv in the stack folder "
                                      "with --keep, else /var/tmp/nalvex-soak-<time>.csv)")
    ap.add_argument("--slow-clients", type=int, default=100)
    ap.add_argument("--root", default="/var/tmp", help="folder for the stack's files (disk by default)")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    seconds = args.minutes * 60
    use_cloud = not args.no_cloud
    print("soak: %d boards, %.1f min, simulator latency %s, OFD down %.0f s every %.0f s, cloud %s, "
          "load average at start %s" % (
              args.boards, args.minutes, ",".join(map(str, figures.REAL)), args.ofd_down, args.ofd_every,
              "down %.0f s every %.0f s (exchange timers / %d)" % (args.cloud_down, args.cloud_every,
                                                                  args.cloud_divisor) if use_cloud else "off",
              benchstack.load_average()), flush=True)
    with benchstack.BenchStack(args.build, boards=args.boards, root_parent=args.root, keep=args.keep,
                               cloud_divisor=args.cloud_divisor if use_cloud else None) as stack:
        samples_path = args.samples or (os.path.join(stack.root, "samples.csv") if args.keep else os.path.join(
            args.root, "nalvex-soak-%s.csv" % time.strftime("%Y%m%d-%H%M%S", time.gmtime())))
        samples_file = open(samples_path, "w")
        samples_file.write(",".join(SAMPLE_FIELDS) + "\n")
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
        start_docs = {b: stack.module(b) for b in range(args.boards)}

        ctx = multiprocessing.get_context("fork")
        out = ctx.Queue()
        procs = [ctx.Process(target=board_client, args=(stack.port, b, seconds, out)) for b in range(args.boards)]
        stop = threading.Event()
        slow = SlowClients(stack.port, args.slow_clients, stop)
        t_start = time.monotonic()
        wall_start = time.time()
        for p in procs:
            p.start()
        slow.start()
        warm = None
        outages = [Outages("OFD", args.ofd_every, args.ofd_down, args.ofd_every, stack.stop_ofd, stack.start_ofd)]
        if use_cloud:
            outages.append(Outages("cloud", args.cloud_every, args.cloud_down, args.cloud_every / 2,
                                   lambda: stack.cloud.control_post("/outage", {"on": True}),
                                   lambda: stack.cloud.control_post("/outage", {"on": False})))
        samples = []
        printed = [0.0]  # when a backlog line was last printed (the drain's every 30 s)

        def sample(phase, backlog=False):
            figs = stack.proc_figures()
            row = dict(figs, t_s=round(time.monotonic() - t_start, 1), phase=phase)
            if backlog:
                row["ofd_unsent"] = stack.ofd_unsent()
                row["cloud_unsent"] = stack.cloud_unsent() if use_cloud else "-"
            samples.append(row)
            samples_file.write(",".join(str(row.get(k, "")) for k in SAMPLE_FIELDS) + "\n")
            samples_file.flush()
            if backlog and (phase != "drain" or row["t_s"] >= printed[0] + 30):
                printed[0] = row["t_s"]
                print("  %5.0f s %-5s RSS %d kB (anonymous %d), threads %d, descriptors %d; unsent: OFD %s, "
                      "cloud %s; load %s" % (row["t_s"], phase, row["rss_kb"], row["anon_kb"], row["threads"],
                                             row["fds"], row["ofd_unsent"], row["cloud_unsent"],
                                             benchstack.load_average()), flush=True)
            return row

        next_sample = next_minute = 0.0
        while True:
            elapsed = time.monotonic() - t_start
            if elapsed >= seconds:
                break
            if warm is None and elapsed >= args.warmup:
                warm = stack.proc_figures()
                print("after warm-up: %s; load %s" % (warm, benchstack.load_average()), flush=True)
            for o in outages:
                o.tick(elapsed, seconds - 40)
            if elapsed >= next_sample:
                minute = elapsed >= next_minute
                sample("load", backlog=minute)
                next_sample += 10
                if minute:
                    next_minute += 60
            time.sleep(0.5)
        results = [out.get() for _ in procs]
        for p in procs:
            p.join()
        stop.set()
        slow.join()
        wall = time.monotonic() - t_start
        for o in outages:
            o.end(wall)
        end = stack.proc_figures()
        # The backlog when the load stops, then until both peers have it all.
        load_end = sample("end", backlog=True)
        drain_start = time.monotonic()
        drained = {"OFD": 0.0 if load_end["ofd_unsent"] == 0 else None}
        if use_cloud:
            drained["cloud"] = 0.0 if load_end["cloud_unsent"] == 0 else None
        while any(v is None for v in drained.values()) and time.monotonic() - drain_start < args.drain_limit:
            time.sleep(5)
            row = sample("drain", backlog=True)
            for name, key in (("OFD", "ofd_unsent"), ("cloud", "cloud_unsent")):
                if name in drained and drained[name] is None and row[key] == 0:
                    drained[name] = time.monotonic() - drain_start
        after_drain = stack.proc_figures()
        samples_file.close()
        end_docs = {b: stack.module(b) for b in range(args.boards)}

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
        expected = set()
        for b in range(args.boards):
            fs = str(end_docs[b]["fsNumber"]).strip()
            for doc in stack.archive(b):
                expected.add((fs, int(doc["number"])))
                if doc["number"] > start_docs[b]["lastDocumentNumber"]:
                    types[doc["type"]] += 1
        ofd = collections.Counter((r["fs"].strip(), r["doc"]) for r in stack.ofd_received())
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
        print("slow clients answered %d, dropped by the server %d, other errors %d" % (
            slow.completed, slow.closed, slow.errors))
        for o in outages:
            print("%s outages: %d of %.0f s%s" % (o.name, o.count, o.down, " (at %s s)" % ", ".join(
                "%.0f" % w[0] for w in o.windows) if o.windows else ""))
        print("backlog when the load stopped: OFD %d unsent in the storages, cloud %s unsent in the documents "
              "store" % (load_end["ofd_unsent"], load_end["cloud_unsent"] if use_cloud else "-"))
        for name, t in drained.items():
            last = samples[-1]["ofd_unsent" if name == "OFD" else "cloud_unsent"]
            print("drain to the %s: %s" % (name, "%.0f s" % t if t is not None else
                                            "NOT drained within %.0f s (%s still unsent)" % (args.drain_limit, last)))
        peers = [("OFD", ofd)]
        if use_cloud:
            cloud, cut = cloud_received(stack.cloud)
            peers.append(("cloud", cloud))
        for name, received in peers:
            missing, twice, unknown = once_check(expected, received)
            unsent = samples[-1]["ofd_unsent" if name == "OFD" else "cloud_unsent"]
            print("%s received %d of the %d documents of the archives: missing %d (still unsent: %d), more than "
                  "once %d, unknown %d%s" % (
                      name, len(expected) - len(missing), len(expected), len(missing), unsent, len(twice),
                      len(unknown), " (document posts cut by an outage before their answer: %d)" % cut
                      if name == "cloud" else ""))
            for what, keys in (("missing", missing), ("more than once", twice), ("unknown", unknown)):
                if keys:
                    print("  %s: %s" % (what, ", ".join("%s/%d%s" % (k[0], k[1], " x%d" % received[k]
                                                                       if received[k] > 1 else "")
                                                      for k in keys[:20])))
        print("server after warm-up: %s" % warm)
        print("server at load end:   %s" % end)
        print("server after drain:   %s" % after_drain)
        if warm:
            print("RSS growth after warm-up %.1f %%, threads %+d, descriptors %+d" % (
                (end["rss_kb"] - warm["rss_kb"]) * 100.0 / warm["rss_kb"], end["threads"] - warm["threads"],
                end["fds"] - warm["fds"]))
        minutes, last = [], None
        for r in samples:  # about a minute apart, the end of the load always
            if last is None or r["t_s"] >= last + 59 or r["phase"] == "end":
                minutes.append(r)
                last = r["t_s"]
        print("RSS a minute apart (s: total/anonymous kB): %s" % ", ".join(
            "%.0f: %d/%d" % (r["t_s"], r["rss_kb"], r["anon_kb"]) for r in minutes))
        print("threads/descriptors a minute apart: %s" % ", ".join(
            "%.0f: %d/%d" % (r["t_s"], r["threads"], r["fds"]) for r in minutes))
        print("samples: %s" % samples_path)
        if failures or any(k.startswith("failed") for k in stats):
            print("failures: %s" % {k: v for k, v in stats.items() if k.startswith("failed")})
            for f in failures[:20]:
                print("  " + f)
        errors = error_lines(stack.log_files(), [(w[2], w[3]) for o in outages for w in o.windows], wall_start)
        print("log lines naming an error: %d while the stack started, %d explained by the outages, %d others" % (
            sum(errors["setup"].values()), sum(errors["fault"].values()), sum(errors["other"].values())))
        for kind, title in (("setup", "while the stack started"), ("fault", "explained by the outages"),
                            ("other", "OTHERS")):
            if errors[kind]:
                print("  %s (digits folded, most frequent first):" % title)
            for line, n in errors[kind].most_common(15):
                print("  %6d  %s" % (n, line))
        if errors["other_lines"]:
            print("the first 20 of them in full:")
            for name, line in errors["other_lines"][:20]:
                print("  %s: %s" % (name, line))


if __name__ == "__main__":
    main()
