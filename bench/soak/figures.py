#!/usr/bin/env python3
"""Figures of the whole stack (the real server over the board simulator):

  latency   receipt latency at realistic simulator latency for 1, 5 and 100
            items against the storage-frame floor, and the USB control
            transfers per receipt split into document frames, status reads,
            operator exchange, EEPROM and adapter requests
  status    status requests through the real register threads with wrk
            (1 and 16 keep-alive connections): requests/s, p50/p99, CPU
  idle      idle cost per register: control transfers/s and server CPU

The floor of a receipt is the time the simulator needs for the document's
storage frames alone: for every document command (02h-07h, 11h-19h), the
transfers that moved bytes times the transfer latency plus the module's
execution time. Status reads (10h, 20h, 30h-33h, 40h-46h) and the operator
exchange (21h-26h) are not part of it. "bus ms" is everything the simulator
spent in the receipt's time: every transfer's latency plus every command's
execution time; the rest of the latency is the server's own.

Usage: bench/soak/figures.py [--build DIR] [latency] [status] [idle]
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchstack  # noqa: E402

REAL = (1000, 30, 2)  # transfer us, signing ms, other ms: close to real boards
DOCUMENT = set(range(0x02, 0x08)) | set(range(0x11, 0x1A))
EXCHANGE = set(range(0x21, 0x27))


def kind(code):
    c = int(code, 16)
    if c in DOCUMENT:
        return "document"
    if c in EXCHANGE:
        return "exchange"
    return "status"


def split(before, after, transfer_us):
    """Transfer deltas by kind, and the floor in ms of the document frames."""
    out = {"document": 0, "status": 0, "exchange": 0, "eeprom": after["eeprom"] - before["eeprom"],
           "adapter": after["adapter"] - before["adapter"], "total": after["total"] - before["total"],
           "floor_ms": 0.0, "doc_acked": 0}
    # Everything the simulator spent on this window: every transfer's latency
    # plus every command's execution time.
    out["bus_ms"] = out["total"] * transfer_us / 1000.0
    b = before["storageByCommand"]
    for code, a in after["storageByCommand"].items():
        p = b.get(code, {"transfers": 0, "acked": 0, "busyMs": 0})
        k = kind(code)
        out[k] += a["transfers"] - p["transfers"]
        out["bus_ms"] += a["busyMs"] - p["busyMs"]
        if k == "document":
            acked = a["acked"] - p["acked"]
            out["doc_acked"] += acked
            out["floor_ms"] += acked * transfer_us / 1000.0 + (a["busyMs"] - p["busyMs"])
    return out


def figure_latency(build, sizes=(1, 5, 100), repeats=8):
    print("== receipt latency at simulator latency %s (1 board, one connection, receipts in turn); load %s"
          % (",".join(map(str, REAL)), benchstack.load_average()))
    with benchstack.BenchStack(build, boards=1, root_parent="/dev/shm") as stack:
        stack.set_latency(*REAL)
        conn = stack.connect()
        answer, data = stack.post_receipt(0, "open-shift", 1, conn)  # the first of the day opens the shift
        assert benchstack.answer_ok(answer.status, data), data
        print("%6s %9s %9s %9s %7s %9s | %9s %9s %9s %9s %9s %9s" % (
            "items", "p50 ms", "max ms", "floor ms", "ratio", "bus ms", "documents", "status", "exchange",
            "eeprom", "adapter", "total"))
        for items in sizes:
            lat, parts = [], []
            for i in range(repeats if items < 100 else max(3, repeats // 2)):
                # Let the operator exchange of the last receipt finish first:
                # a receipt on a quiet register.
                time.sleep(1.5)
                before = stack.transfers(0)
                t0 = time.monotonic()
                answer, data = stack.post_receipt(0, "lat-%d-%d" % (items, i), items, conn)
                dt = (time.monotonic() - t0) * 1000
                after = stack.transfers(0)
                assert benchstack.answer_ok(answer.status, data), data[:300]
                lat.append(dt)
                parts.append(split(before, after, REAL[0]))
            floor = benchstack.percentile([p["floor_ms"] for p in parts], 50)
            med = lambda k: benchstack.percentile([p[k] for p in parts], 50)  # noqa: E731
            p50 = benchstack.percentile(lat, 50)
            print("%6d %9.1f %9.1f %9.1f %6.2fx %9.0f | %9d %9d %9d %9d %9d %9d" % (
                items, p50, max(lat), floor, p50 / floor, med("bus_ms"), med("document"), med("status"),
                med("exchange"),
                med("eeprom"), med("adapter"), med("total")))
        conn.close()


def wrk(url, connections, seconds, auth):
    threads = min(connections, 4)
    out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency",
                          "-H", "Authorization: " + auth, url], capture_output=True, text=True, check=True).stdout
    return out


def parse_wrk(out):
    import re
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    n = int(re.search(r"(\d+) requests in", out).group(1))

    def ms(label):
        m = re.search(r"\s%s%%\s+([\d.]+)(us|ms|s)\b" % label, out)
        v = float(m.group(1))
        return v / 1000 if m.group(2) == "us" else v * 1000 if m.group(2) == "s" else v
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, ms("50"), ms("99"), n, int(bad.group(1)) if bad else 0


def figure_status(build, seconds=10):
    print("== /fsstatus.json through the real register thread (1 board, wrk, keep-alive)")
    print("%-22s %6s %11s %8s %8s %10s %8s %s" % ("simulator latency", "conns", "requests/s", "p50 ms", "p99 ms",
                                                  "CPU us/req", "non-2xx", "load avg"))
    with benchstack.BenchStack(build, boards=1, root_parent="/dev/shm") as stack:
        url = "http://127.0.0.1:%d/fsstatus.json?%s" % (stack.port, stack.query(0))
        for lat in ((0, 0, 0), REAL):
            stack.set_latency(*lat)
            for c in (1, 16):
                cpu0 = benchstack.cpu_seconds(stack.server_pid)
                rps, p50, p99, n, bad = parse_wrk(wrk(url, c, seconds, benchstack.AUTH))
                cpu = benchstack.cpu_seconds(stack.server_pid) - cpu0
                print("%-22s %6d %11.0f %8.2f %8.2f %10.0f %8d %s" % (
                    ",".join(map(str, lat)), c, rps, p50, p99, cpu * 1e6 / max(n, 1), bad, benchstack.load_average()))


def figure_idle(build, boards=4, settle=10, seconds=30):
    print("== idle cost per register (%d boards, simulator latency %s, %d s after %d s quiet)"
          % (boards, ",".join(map(str, REAL)), seconds, settle))
    with benchstack.BenchStack(build, boards=boards, root_parent="/dev/shm") as stack:
        stack.set_latency(*REAL)
        time.sleep(settle)
        t0 = time.monotonic()
        before = [stack.transfers(b) for b in range(boards)]
        cpu0 = benchstack.cpu_seconds(stack.server_pid)
        time.sleep(seconds)
        cpu = benchstack.cpu_seconds(stack.server_pid) - cpu0
        after = [stack.transfers(b) for b in range(boards)]
        wall = time.monotonic() - t0
        rates = [split(b, a, REAL[0]) for b, a in zip(before, after)]
        total = sum(r["total"] for r in rates) / wall / boards
        eeprom = sum(r["eeprom"] for r in rates) / wall / boards
        status = sum(r["status"] for r in rates) / wall / boards
        print("control transfers/s per register: %.1f (status reads %.1f, EEPROM %.1f); server CPU %.2f %% "
              "of one core for %d registers (%.3f %% each); load %s" % (
                  total, status, eeprom, cpu / wall * 100, boards, cpu / wall * 100 / boards,
                  benchstack.load_average()))
        print("figures of the idle server: %s" % stack.proc_figures())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("NALVEX_BUILD_DIR", os.path.join(benchstack.SOURCE, "build")))
    ap.add_argument("figures", nargs="*", default=["latency", "status", "idle"])
    args = ap.parse_args()
    for f in args.figures:
        {"latency": figure_latency, "status": figure_status, "idle": figure_idle}[f](args.build)


if __name__ == "__main__":
    main()
