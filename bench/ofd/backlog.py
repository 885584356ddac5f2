#!/usr/bin/env python3
"""The storage's queue for the operator under sustained receipt load, on
the whole stack at realistic simulator latency (run by hand, not in CI).

Every board is driven by two keep-alive connections posting receipts back to
back for the load time; meanwhile the unsent count of every storage module
is sampled through the simulator's control tool. When the load stops, the
sampling goes on until every storage has sent everything (or the drain
limit passes).

With --outage S the OFD emulator is down for S seconds from a quarter of the
load time on: the documents made meanwhile must go out while the load goes
on.

Reports receipts/s, p50/p99 receipt latency, the unsent documents during
the load (samples, largest, at its end) and the drain time after it.

Usage: bench/ofd/backlog.py [--build DIR] [--boards 4] [--seconds 180]
                            [--connections 2] [--every 5] [--drain-limit 600]
                            [--outage S]
"""

import argparse
import multiprocessing
import os
import queue
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
import benchstack  # noqa: E402
import figures  # noqa: E402


def unsent(stack):
    return [stack.module(b)["unsent"] for b in range(stack.boards)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("NALVEX_BUILD_DIR", os.path.join(benchstack.SOURCE, "build")))
    ap.add_argument("--boards", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=180, help="load time")
    ap.add_argument("--connections", type=int, default=2, help="receipt connections per board")
    ap.add_argument("--every", type=float, default=5, help="seconds between samples")
    ap.add_argument("--drain-limit", type=float, default=600, help="seconds to wait for the queues to empty")
    ap.add_argument("--outage", type=float, default=0, help="seconds the OFD emulator is down during the load")
    ap.add_argument("--root", default="/var/tmp")
    args = ap.parse_args()
    print("backlog: %d boards x %d connections, %.0f s, simulator latency %s, load average %s" % (
        args.boards, args.connections, args.seconds, ",".join(map(str, figures.REAL)), benchstack.load_average()),
        flush=True)
    with benchstack.BenchStack(args.build, boards=args.boards, root_parent=args.root) as stack:
        stack.set_latency(*figures.REAL)
        # The fiscalisations' documents go out before the load starts.
        deadline = time.monotonic() + 120
        while sum(unsent(stack)) and time.monotonic() < deadline:
            time.sleep(0.5)
        # The load runs in a process of its own, forked before any sampling:
        # a client forked while a sample's pipe is open would hold the pipe.
        ctx = multiprocessing.get_context("fork")
        out = ctx.Queue()
        load = ctx.Process(target=lambda: out.put(
            benchstack.receipt_load(stack, args.seconds, connections=args.connections, prefix="ofd")))
        t0 = time.monotonic()
        load.start()
        samples = []
        outage = [t0 + args.seconds / 4, t0 + args.seconds / 4 + args.outage] if args.outage > 0 else []
        result = None
        while result is None:
            if outage and time.monotonic() >= outage[0]:
                print("  OFD emulator down" if len(outage) == 2 else "  OFD emulator up", flush=True)
                if len(outage) == 2:
                    stack.stop_ofd()
                else:
                    stack.start_ofd()
                outage.pop(0)
            counts = unsent(stack)
            samples.append((time.monotonic() - t0, counts))
            print("  %6.1f s  unsent %5d  %s" % (samples[-1][0], sum(counts), counts), flush=True)
            try:
                result = out.get(timeout=args.every)
            except queue.Empty:
                if not load.is_alive():
                    sys.exit("the load ended without its figures")
        load.join()
        stopped = time.monotonic()
        at_stop = unsent(stack)
        print("load stopped at %.1f s: unsent %d %s" % (stopped - t0, sum(at_stop), at_stop), flush=True)
        drained = None
        while time.monotonic() - stopped < args.drain_limit:
            counts = unsent(stack)
            if not sum(counts):
                drained = time.monotonic() - stopped
                break
            print("  %6.1f s  unsent %5d (draining)" % (time.monotonic() - t0, sum(counts)), flush=True)
            time.sleep(min(args.every, 1.0))
        during = [sum(c) for t, c in samples if t >= 10]
        print()
        print("receipts %d in %.1f s: %.2f /s (%s per board), p50 %.0f ms, p99 %.0f ms, failures %d" % (
            result["receipts"], result["seconds"], result["rate"],
            " ".join("%.2f" % result["per_board"][b] for b in sorted(result["per_board"])),
            result["p50_ms"], result["p99_ms"], len(result["failures"])))
        if args.outage > 0:
            before = [sum(c) for t, c in samples if 10 <= t < args.seconds / 4]
            level = max(2 * sum(before) / len(before) if before else 0, args.boards)
            after = [(t, sum(c)) for t, c in samples if t >= args.seconds / 4 + args.outage]
            peak = max(after, key=lambda x: x[1]) if after else (0, 0)
            low = [t for t, n in after if t > peak[0] and n <= level]
            print("OFD down %.0f s: queue %d at %.0f s, back to the running level (at most %.0f) at %s" % (
                args.outage, peak[1], peak[0], level, "%.0f s" % low[0] if low else "no time during the load"))
        print("unsent during the load (after 10 s): mean %.1f, largest %d; at its end %d" % (
            sum(during) / len(during) if during else float("nan"), max(during or [0]), sum(at_stop)))
        print("drained to 0: %s" % ("%.1f s after the load" % drained if drained is not None
                                    else "not within %.0f s (unsent %d)" % (args.drain_limit, sum(unsent(stack)))))
        for failure in result["failures"][:5]:
            print("  failure: %s" % failure)


if __name__ == "__main__":
    main()
