#!/usr/bin/env python3
"""Road: the listener's handlers after threads could not be made for a while.

The server starts with "minThreads" handlers; where the system refuses new
threads then (a task limit met while a burst of other programs runs, say),
some of them have no thread. Once threads can be made again, the server holds
its "minThreads" handlers, each with a running thread, and serves a till's
receipts with them. The shortage is made with a pids control group around the
server's start, lifted once the server listens (as root, where a pids control
group can be made; skipped otherwise).

Usage: handler_threads.py <build dir>"""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

BUILD = stack.main_args()
SKIP = 77
HANDLERS = 8
PIDS = "/sys/fs/cgroup/pids"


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

    def test_handlers_made_again_once_threads_can_be_made(self):
        # The server's threads other than the handlers'.
        self.s.restart_server()
        self.receipt()
        pid = self.s.server.pid
        self.assertEqual(self.wait_handlers(pid, HANDLERS), HANDLERS, "a server started with threads to spare")
        others = threads(pid) - handler_threads(pid)
        self.s.stop_server()

        # Started where threads run short: this process and the server's
        # threads fit, with fewer handlers' than it holds.
        with open(os.path.join(self.group, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
        with open(os.path.join(self.group, "pids.current")) as f:
            own = int(f.read())
        with open(os.path.join(self.group, "pids.max"), "w") as f:
            f.write(str(own + others - 1))
        try:
            self.s.start_server()
        finally:
            self.leave_group()
        pid = self.s.server.pid
        with open(os.path.join(self.group, "pids.max"), "w") as f:
            f.write("max")
        with open(os.path.join(self.s.work, ".config", "tessavidlistener.conf")) as f:
            self.assertIn("minThreads=%d" % HANDLERS, f.read())
        refused = "Thread creation error" in self.s.server_log()
        # Threads can be made again: the handlers are there within a few of
        # the pool's ticks, and serve.
        held = self.wait_handlers(pid, HANDLERS)
        self.receipt()
        self.assertEqual(held, HANDLERS, "handlers with a running thread after the shortage (threads refused "
                         "at the start: %s; the server's threads now %d)" % (refused, threads(pid)))
        for _ in range(3):
            self.receipt()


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
