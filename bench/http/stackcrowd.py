#!/usr/bin/env python3
"""Many open POS connections against the whole fiscal server (board
simulator, OFD emulator, server; zero simulated latency): receipts through
the real API on kept-alive connections, first alone, then while 2,000
kept-alive connections stay open, half of them polling /fsstatus.json every
3 s with the cashier's credentials. Prints receipt rate, p50/p99 and
refusals, and the server's CPU and resident memory. Every request names the
server in its Host (127.0.0.1:<port>, as a till does); it ends with exit
code 1 when a receipt was refused: the rate of refusals is no receipt
rate.

Usage: stackcrowd.py [build folder] [--connections N] [--seconds S] [--receipts C]"""

import argparse
import asyncio
import base64
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "tessavid", "tests", "roads"))
import crowd  # noqa: E402
import stack as roads  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('build', nargs='?')
    parser.add_argument('--connections', type=int, default=2000)
    parser.add_argument('--seconds', type=float, default=20)
    parser.add_argument('--receipts', type=int, default=4)
    parser.add_argument('--poll-every', type=float, default=3)
    args = parser.parse_args()
    crowd.raise_file_limit(args.connections)
    s = roads.Stack(args.build, boards=1, name="stackcrowd")
    # Every client comes from the loopback address.
    with open(os.path.join(s.work, ".config", "tessavidlistener.conf"), "a") as f:
        f.write("maxConnectionsPerAddress=10000\n")
    with s:
        s.register()
        s.fiscalise(0)
        s.open_shift(0)
        auth = b"Authorization: Basic " + base64.b64encode(("%s:%s" % (roads.LOGIN, roads.PASSWORD)).encode())
        query = s.client(0).encode()
        args.port = s.port
        args.host = b"127.0.0.1:%d" % s.port
        args.poll_path = "/fsstatus.json?" + query.decode()
        args.poll_headers = auth + b"\r\n"
        args.receipt_path = "/fiscalcheck.json"
        counter = [0]

        def receipt(pos):
            counter[0] += 1
            body = json.dumps(s.receipt_body("crowd-%d-%d" % (pos, counter[0]), [("Tea", 10000, 1)])).encode()
            return (b"POST /fiscalcheck.json?" + query + b" HTTP/1.1\r\nHost: " + args.host + b"\r\nContent-Type: application/json\r\n"
                    + auth + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)

        print("load average before: %s" % open("/proc/loadavg").read().split()[:3])
        answered, refused, poll_errors = asyncio.get_event_loop().run_until_complete(
            crowd.hold(args, [s.server.pid], receipt))
        print("load average after: %s" % open("/proc/loadavg").read().split()[:3])
    if refused or (args.receipts and not answered):
        sys.exit("stackcrowd: %d receipts answered, %d refused (%d polls failed): the figures are not those of "
                 "receipts made" % (answered, refused, poll_errors))


main()
