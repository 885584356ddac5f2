#!/usr/bin/env python3
"""Many open kept-alive connections against one HTTP server, as a shop's POS
terminals keep them: half of them ask for a status every few seconds, the
other half stay silent, while receipts go through on kept-alive connections of
their own. Prints the receipts' latency and refusals, the polls' errors, and
the server's CPU time and resident memory while it holds the connections.

Usage: crowd.py PORT PIDS [--connections N] [--seconds S] [--receipts C]
                [--poll-every S] [--poll-path P] [--receipt-path P]
PIDS is a comma-separated list of the server's processes (all of nginx's).
--receipts 0 only holds the connections (for nginx)."""

import argparse
import asyncio
import os
import resource
import time

TICKS = os.sysconf('SC_CLK_TCK')
PAGE = os.sysconf('SC_PAGE_SIZE')


def usage(pids):
    """CPU seconds and resident bytes of the processes."""
    cpu = 0.0
    rss = 0
    for pid in pids:
        try:
            with open('/proc/%d/stat' % pid) as f:
                fields = f.read().rsplit(')', 1)[1].split()
            cpu += (int(fields[11]) + int(fields[12])) / TICKS
            with open('/proc/%d/statm' % pid) as f:
                rss += int(f.read().split()[1]) * PAGE
        except OSError:
            pass
    return cpu, rss


async def exchange(reader, writer, request):
    writer.write(request)
    await writer.drain()
    head = await reader.readuntil(b'\r\n\r\n')
    status = int(head.split(b' ', 2)[1])
    length = 0
    for line in head.split(b'\r\n')[1:]:
        name, _, value = line.partition(b':')
        if name.strip().lower() == b'content-length':
            length = int(value)
    await reader.readexactly(length)
    return status


class Crowd:
    def __init__(self, args):
        self.args = args
        self.stop = asyncio.Event()
        self.ready = 0
        self.polls = 0
        self.poll_errors = 0
        # What the polls that failed got: status code or exception name.
        self.poll_failures = {}

    async def member(self, i, polling):
        try:
            # Terminals come up over one poll period, not all in one instant.
            await asyncio.sleep(i / self.args.connections * self.args.poll_every)
            r, w = await asyncio.open_connection('127.0.0.1', self.args.port)
            host = getattr(self.args, 'host', None) or b'pos%d' % i
            request = b'GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n' % (
                self.args.poll_path.encode(), host, getattr(self.args, 'poll_headers', b''))
            status = await exchange(r, w, request)
            if status != 200:
                self.poll_errors += 1
                self.poll_failures['first %d' % status] = self.poll_failures.get('first %d' % status, 0) + 1
            self.ready += 1
            delay = self.args.poll_every
            while not self.stop.is_set():
                try:
                    await asyncio.wait_for(self.stop.wait(), delay)
                    break
                except asyncio.TimeoutError:
                    pass
                delay = self.args.poll_every
                if polling:
                    status = await exchange(r, w, request)
                    self.polls += 1
                    if status != 200:
                        self.poll_errors += 1
                        self.poll_failures[status] = self.poll_failures.get(status, 0) + 1
                        if status == 503:
                            break
            w.close()
        except Exception as e:
            self.poll_errors += 1
            name = type(e).__name__
            self.poll_failures[name] = self.poll_failures.get(name, 0) + 1
            self.ready += 1


async def receipts(args, seconds, make_request=None):
    """Receipts on `args.receipts` kept-alive connections for `seconds`:
    latencies in ms, refusals (any answer but 200), errors. make_request(pos)
    gives each receipt's bytes; by default a POST of "{}" to
    args.receipt_path."""
    latencies = []
    refused = 0
    errors = 0
    end = time.monotonic() + seconds

    async def pos(i):
        nonlocal refused, errors
        r = w = None
        host = getattr(args, 'host', None) or b'pos'
        fixed = (b'POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: 2\r\n\r\n{}' % (args.receipt_path.encode(), host))
        while time.monotonic() < end:
            request = make_request(i) if make_request else fixed
            try:
                if w is None:
                    r, w = await asyncio.open_connection('127.0.0.1', args.port)
                start = time.monotonic()
                status = await exchange(r, w, request)
                latencies.append((time.monotonic() - start) * 1000)
                if status != 200:
                    refused += 1
                    w.close()
                    w = None
            except Exception:
                errors += 1
                w = None
        if w is not None:
            w.close()

    await asyncio.gather(*(pos(i) for i in range(args.receipts)))
    return latencies, refused, errors


def quantile(values, q):
    if not values:
        return float('nan')
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def receipt_line(name, result, seconds):
    latencies, refused, errors = result
    return '%-28s %7.1f /s  p50 %6.2f ms  p99 %6.2f ms  refused %d  errors %d' % (
        name, len(latencies) / seconds, quantile(latencies, 0.5), quantile(latencies, 0.99), refused, errors)


async def hold(args, pids, make_request=None):
    """Receipts alone, then the crowd alone, then both; prints the figures.
    Returns the receipts answered 200, those refused (any other status) and
    the polls that failed."""
    answered = refused = 0
    if args.receipts:
        result = await receipts(args, args.seconds, make_request)
        answered += len(result[0]) - result[1]
        refused += result[1]
        print(receipt_line('receipts, quiet', result, args.seconds))

    crowd = Crowd(args)
    members = [asyncio.ensure_future(crowd.member(i, i % 2 == 0)) for i in range(args.connections)]
    while crowd.ready < args.connections:
        await asyncio.sleep(0.1)
    await asyncio.sleep(1)
    cpu0, rss0 = usage(pids)
    await asyncio.sleep(args.seconds)
    cpu1, rss1 = usage(pids)
    print('%d connections held (half polling every %g s): server CPU %.1f %% of a core, RSS %.1f MB' % (
        args.connections, args.poll_every, 100 * (cpu1 - cpu0) / args.seconds, rss1 / 1e6))

    if args.receipts:
        cpu0, _ = usage(pids)
        result = await receipts(args, args.seconds, make_request)
        cpu1, rss2 = usage(pids)
        answered += len(result[0]) - result[1]
        refused += result[1]
        print(receipt_line('receipts, %d connections' % args.connections, result, args.seconds))
        print('    server CPU %.1f %% of a core, RSS %.1f MB meanwhile' % (
            100 * (cpu1 - cpu0) / args.seconds, rss2 / 1e6))
    crowd.stop.set()
    await asyncio.gather(*members, return_exceptions=True)
    print('polls %d, poll errors %d %s' % (crowd.polls, crowd.poll_errors, crowd.poll_failures))
    return answered, refused, crowd.poll_errors


def raise_file_limit(connections):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, connections + 512)), hard))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('port', type=int)
    parser.add_argument('pids')
    parser.add_argument('--connections', type=int, default=2000)
    parser.add_argument('--seconds', type=float, default=10)
    parser.add_argument('--receipts', type=int, default=8)
    parser.add_argument('--poll-every', type=float, default=3)
    parser.add_argument('--poll-path', default='/fsstatus.json')
    parser.add_argument('--receipt-path', default='/fiscal?ms=20')
    args = parser.parse_args()
    raise_file_limit(args.connections)
    await hold(args, [int(p) for p in args.pids.split(',') if p])


if __name__ == '__main__':
    asyncio.get_event_loop().run_until_complete(main())
