#!/usr/bin/env python3
"""Receipts per second through the whole fiscal server (HTTP, check cache,
queue, register threads, simulated boards) with 1, 4 and 16 boards at zero
simulator latency, 4 keep-alive connections per board, unique session ids;
then the replay rate (the same ids again, answered from the check cache) and
the server's CPU per receipt; "server" and "sim" are the cores the server and
the board simulator kept busy on average. The check cache keeps the newest 100 requests
of the whole table by default (PINDALE/maxCacheSize): an older id is no
replay but a new receipt (which in turn pushes the next id out), so the replay
run repeats, per board, the newest 48/boards ids, and counts the documents
the boards made meanwhile (0 when every id was still cached). The stack's
folder (check cache, profiles, simulator state) lives on tmpfs or on disk.

Usage: bench/api/throughput.py [--build DIR] [--seconds S] [--boards 1,4,16]
                               [--where tmpfs|disk|both] [--latency US,MS,MS]
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
import benchstack  # noqa: E402

ROOTS = {"tmpfs": "/dev/shm", "disk": "/var/tmp"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("NALVEX_BUILD_DIR",
                                                      os.path.join(benchstack.SOURCE, "build")))
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--boards", default="1,4,16")
    ap.add_argument("--connections", type=int, default=4, help="per board")
    ap.add_argument("--where", default="tmpfs", choices=["tmpfs", "disk", "both"])
    ap.add_argument("--latency", default="0,0,0", help="transfer us, signing ms, other ms")
    ap.add_argument("--no-replay", action="store_true")
    args = ap.parse_args()
    latency = [int(x) for x in args.latency.split(",")]
    wheres = ["tmpfs", "disk"] if args.where == "both" else [args.where]
    rows = []
    base = {}
    for where in wheres:
        for n in [int(x) for x in args.boards.split(",")]:
            with benchstack.BenchStack(args.build, boards=n, root_parent=ROOTS[where]) as stack:
                stack.set_latency(*latency)
                benchstack.receipt_load(stack, 2, args.connections, prefix="warm")  # shifts open, caches warm
                load = benchstack.load_average()
                r = benchstack.receipt_load(stack, args.seconds, args.connections, prefix="u")
                base.setdefault(where, r["rate"] if n == int(args.boards.split(",")[0]) else None)
                rows.append((where, n, "unique", r, load))
                if not args.no_replay:
                    keep = max(1, 48 // n)
                    newest = {b: ids[-keep:] for b, ids in r["ids"].items()}
                    before = sum(stack.last_number(b) for b in range(n))
                    replay = benchstack.receipt_load(stack, min(args.seconds, 10), args.connections, replay=newest)
                    replay["made"] = sum(stack.last_number(b) for b in range(n)) - before
                    rows.append((where, n, "replay", replay, benchstack.load_average()))
    print("simulator latency %s; %d connection(s) per board; %.0f s per run" %
          (args.latency, args.connections, args.seconds))
    print("%-6s %6s %-7s %10s %12s %8s %8s %9s %8s %8s %8s %s" % (
        "folder", "boards", "ids", "receipts", "receipts/s", "p50 ms", "p99 ms", "CPU ms/r", "server", "sim",
        "scale", "load avg"))
    for where, n, kind, r, load in rows:
        scale = r["rate"] / base[where] if kind == "unique" and base.get(where) else float("nan")
        print("%-6s %6d %-7s %10d %12.1f %8.1f %8.1f %9.2f %8.2f %8.2f %8s %s%s" % (
            where, n, kind, r["receipts"], r["rate"], r["p50_ms"], r["p99_ms"], r["cpu_ms_per_receipt"],
            r["server_cores"], r["sim_cores"],
            "%.2fx" % scale if scale == scale else "", load
            + ("  documents made meanwhile %d" % r["made"] if "made" in r else ""),
            "  failures %d: %s" % (len(r["failures"]), r["failures"][:2]) if r["failures"] else ""))


if __name__ == "__main__":
    main()
