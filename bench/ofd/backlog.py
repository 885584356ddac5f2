#!/usr/bin/env python3
"""The storage's queue for the operator under sustained receipt load, on
the whole stack at realistic simulator latency (run by hand, not in CI).

Every board is driven by two keep-alive connections posting receipts back to
back for the load time; meanwhile the unsent count of every storage module
is sampled through the simulator's control tool. When the load stops, the
sampling goes on until every storage has sent everything (or the drain
limit passes).

Reports receipts/s, p50/p99 receipt latency, the unsent documents during
the load (samples, largest, at its end) and the drain time after it.

Usage: bench/ofd/backlog.py [--build DIR] [--boards 4] [--seconds 180]
                            [--connections 2] [--every 5] [--drain-limit 600]
"""

import argparse
import os
import sys
import threading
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
        result = {}
        load = threading.Thread(target=lambda: result.update(
            benchstack.receipt_load(stack, args.seconds, connections=args.connections, prefix="ofd")))
        t0 = time.monotonic()
        load.start()
        samples = []
        while load.is_alive():
            counts = unsent(stack)
            samples.append((time.monotonic() - t0, counts))
            print("  %6.1f s  unsent %5d  %s" % (samples[-1][0], sum(counts), counts), flush=True)
            load.join(args.every)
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
        print("unsent during the load (after 10 s): mean %.1f, largest %d; at its end %d" % (
            sum(during) / len(during) if during else float("nan"), max(during or [0]), sum(at_stop)))
        print("drained to 0: %s" % ("%.1f s after the load" % drained if drained is not None
                                    else "not within %.0f s (unsent %d)" % (args.drain_limit, sum(unsent(stack)))))
        for failure in result["failures"][:5]:
            print("  failure: %s" % failure)


if __name__ == "__main__":
    main()
