#!/usr/bin/env python3
"""Road: the listener's handlers after threads could not be made for a while.

Where the system refuses new threads (a task limit met while a burst of other
programs runs, say) while the pool renews its handlers after a burst (each
idle one ended and another made in its place), the new ones get no thread.
Once threads can be made again, the server serves a till's receipts. The
shortage is made with a pids control group holding the server, frozen at its
count during the burst and lifted after it (as root, where a pids control
group can be made; skipped otherwise). A server started under such a
shortage ends at its stop within its bounded waits.

Usage: handler_threads.py <build dir>"""

import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import httpclients  # noqa: E402
import stack  # noqa: E402

BUILD = stack.main_args()
SKIP = 77
HANDLERS = 8
PIDS = "/sys/fs/cgroup/pids"
with open(os.path.join(BUILD, "bin", "tessavid"), "rb") as program:
    SANITIZED = b"__asan_init" in program.read()


def handler_threads(pid):
    """The server's threads that run a connection handler (named by their class)."""
    count = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                count += f.read().startswith("HttpConnectionH")
        except OSError:
            pass
    return count


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class HandlerThreads(unittest.TestCase):
    def setUp(self):
        self.group = os.path.join(PIDS, "nalvex-roads-%d" % os.getpid())
        os.mkdir(self.group)
        self.s = stack.fiscalised_stack(BUILD, boards=1, name="handlerthreads")
        self.s.open_shift(0)
        with open(os.path.join(self.s.work, ".config", "tessavidlistener.conf"), "a") as f:
            f.write("minThreads=%d\nmaxThreads=%d\n" % (HANDLERS, HANDLERS))
        self.receipts = 0

    def tearDown(self):
        self.leave_group()
        # A server that does not end on its own at the stop is killed: the
        # row's subject is what it serves.
        self.s.close()
        os.rmdir(self.group)

    def leave_group(self):
        with open(os.path.join(PIDS, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    def receipt(self):
        self.receipts += 1
        status, answer = self.s.receipt(0, "threads-%d" % self.receipts)
        self.assertEqual((status, stack.find_key(answer, "result")), (200, 0), answer)

    def wait_handlers(self, pid, want, seconds=30):
        deadline = time.monotonic() + seconds
        while handler_threads(pid) < want and time.monotonic() < deadline:
            time.sleep(0.2)
        return handler_threads(pid)

    def test_till_served_after_a_burst_met_a_shortage(self):
        with open(os.path.join(self.s.work, ".config", "tessavidlistener.conf"), "a") as f:
            f.write("reservedThreads=0\n")
        self.s.stop_server()
        with open(os.path.join(self.group, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
        try:
            self.s.start_server()
        finally:
            self.leave_group()
        pid = self.s.server.pid
        self.receipt()
        # No thread more for the server from now on, while strangers' status
        # requests on kept-alive connections from 20 addresses make the pool
        # renew its handlers.
        with open(os.path.join(self.group, "pids.current")) as f:
            now = f.read().strip()
        with open(os.path.join(self.group, "pids.max"), "w") as f:
            f.write(now)
        auth = "%s:%s" % (stack.LOGIN, stack.PASSWORD)
        request = ("GET /fsstatus.json?%s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n\r\n" % (
            self.s.client(0), stack.base64.b64encode(auth.encode()).decode())).encode()
        stop = threading.Event()
        codes = []
        burst = httpclients.burst(self.s.port, ["127.0.9.%d" % (1 + a) for a in range(20)], 300, request, stop, codes)
        try:
            deadline = time.monotonic() + 60
            while sum(c == 200 for c in codes) < 1000 and time.monotonic() < deadline:
                time.sleep(0.2)
        finally:
            stop.set()
            burst.join(120)
        # Once the burst is over the pool renews its idle handlers: the ended
        # ones' threads go, the new ones get none while the shortage lasts.
        deadline = time.monotonic() + 30
        while handler_threads(pid) == HANDLERS and time.monotonic() < deadline:
            time.sleep(0.2)
        with open(os.path.join(self.group, "pids.max"), "w") as f:
            f.write("max")
        # Threads can be made again: the till's receipts are served.
        deadline = time.monotonic() + 30
        while True:
            self.receipts += 1
            try:
                status, answer = self.s.post_json("fiscalcheck", 0, self.s.receipt_body(
                    "threads-%d" % self.receipts, [("Tea", 10000, 1)]), timeout=10)
            except OSError as e:  # no answer within 10 s
                status, answer = None, {"error": repr(e)}
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertEqual((status, stack.find_key(answer, "result")), (200, 0),
                         "the till's receipt %d s after threads could be made again (handlers with a thread: %d)" % (
                             30, handler_threads(pid)))
        self.receipt()

    def refused_forks(self):
        with open(os.path.join(self.group, "pids.events")) as f:
            return int(f.read().split()[1])

    def test_stop_ends_within_bound_after_a_shortage_at_start(self):
        # Started where the system gives it only a few threads, the server
        # meets the shortage at different points of its start (its exchange
        # worker left waiting for ever on the system bus connection Qt's
        # network code opens, a task of the global thread pool queued
        # without a thread, ...). At a stop it ends all the same, within its
        # bounded waits (5 s each), saying what it left.
        self.s.stop_server()
        for threads in range(4, 10):
            refused = self.refused_forks()
            with open(os.path.join(self.group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
            try:
                with open(os.path.join(self.group, "pids.current")) as f:
                    now = int(f.read())
                with open(os.path.join(self.group, "pids.max"), "w") as f:
                    f.write(str(now + threads))
                # A sanitized build's leak check at exit needs a thread of
                # its own, which the group refuses: it would end the process
                # with its own error, not the server's.
                self.s.start_server(env={"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
                                    if SANITIZED else None, wait=False)
            finally:
                self.leave_group()
            # Its start has met the shortage.
            deadline = time.monotonic() + 30
            while self.refused_forks() == refused and self.s.server.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreater(self.refused_forks(), refused, "no thread refused with %d threads" % threads)
            started = time.monotonic()
            self.s.server.terminate()
            try:
                code = self.s.server.wait(20)
            except subprocess.TimeoutExpired:
                code = None
            took = time.monotonic() - started
            with open(os.path.join(self.group, "pids.max"), "w") as f:
                f.write("max")
            self.assertEqual(code, 0, "the server with %d threads did not end at its stop within 20 s: %s" % (
                threads, self.s.server_log()[-3000:]))
            self.assertLess(took, 15, "with %d threads" % threads)
            self.s.server = None


def main():
    if os.geteuid() != 0 or not os.path.isdir(PIDS):
        print("skipped: needs root and a pids control group at %s" % PIDS)
        sys.exit(SKIP)
    try:
        probe = os.path.join(PIDS, "nalvex-roads-probe-%d" % os.getpid())
        os.mkdir(probe)
        os.rmdir(probe)
    except OSError as e:
        print("skipped: no pids control group can be made: %s" % e)
        sys.exit(SKIP)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
