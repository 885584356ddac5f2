#!/usr/bin/env python3
"""The long run of the receipt request mutation fuzz (the short one is the
road tessavid/tests/roads/format_fuzz.py): REQUESTS mutated requests spread
over BOARDS registers of one stack, each register with its own seed, the
same invariants (no document from a refused request; every document within
the format and as the client sent it; the answer equal to the archive).

    bench/format/fuzz.py --build build --requests 50000 --boards 4 --seed 36

Prints the answers by form and result code, the documents made, the time
and every fault (exit status 1 when there is one)."""

import argparse
import collections
import json
import os
import sys
import threading
import time

ROADS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tessavid", "tests", "roads")
sys.path.insert(0, ROADS)
import format_fuzz  # noqa: E402
import stack  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--requests", type=int, default=50000)
    parser.add_argument("--boards", type=int, default=4)
    parser.add_argument("--seed", type=int, default=36)
    args = parser.parse_args()

    s = stack.fiscalised_stack(stack.build_dir(args.build), boards=args.boards, name="formatfuzz")
    try:
        for board in range(args.boards):
            status, answer = s.receipt(board, "open-%d" % board)
            assert status == 200 and answer["document"]["result"] == 0, answer
        results = [None] * args.boards
        started = time.monotonic()

        def run(board):
            share = args.requests // args.boards + (1 if board < args.requests % args.boards else 0)
            results[board] = format_fuzz.run_fuzz(
                s, share, args.seed + board, board,
                log=lambda line: print("board %d: %s" % (board, line), flush=True))

        threads = [threading.Thread(target=run, args=(b,)) for b in range(args.boards)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        total = collections.Counter()
        faults = []
        for stats, found in results:
            stats.pop("seconds", None)
            total.update(stats)
            faults += found
        print(json.dumps({"requests": args.requests, "boards": args.boards, "seed": args.seed,
                          "seconds": round(elapsed), "per_second": round(args.requests / elapsed, 1),
                          "answers": dict(sorted(total.items()))}, ensure_ascii=False, indent=1))
        for fault in faults:
            print("FAULT", fault)
        return 1 if faults else 0
    finally:
        s.close()


if __name__ == "__main__":
    sys.exit(main())
