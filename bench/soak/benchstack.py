"""The whole fiscal stack for the benchmarks, on the shared harness of the
whole-system tests (tessavid/tests/roads/stack.py): the board simulator with
up to 32 boards, the OFD emulator, the fiscal server registered with a test
PKI, one cashier and one terminal allowed on every register, every board
fiscalised over HTTP. The stack's folder (check cache, profiles, simulator
state) lives under root_parent: /dev/shm for tmpfs, /var/tmp for disk.

    with BenchStack(build, boards=4, root_parent="/dev/shm") as stack:
        stack.set_latency(1000, 30, 2)
        answer, data = stack.post_receipt(0, "session-1")

Boards are numbered from 0; board b has model 5 and serial 100001 + b.
"""

import http.client
import json
import os
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tessavid", "tests", "roads"))
import stack as roads  # noqa: E402

SOURCE = roads.SOURCE
MAX_BOARDS = 32
# The harness knows the serials of its boards; the benchmarks run up to 32.
roads.SERIALS = tuple(100001 + b for b in range(MAX_BOARDS))
AUTH = "Basic " + __import__("base64").b64encode(("%s:%s" % (roads.LOGIN, roads.PASSWORD)).encode()).decode()


def receipt_body(session, items=1, price=10000):
    """A cash sale of `items` lines at `price` kopecks each, as bytes."""
    body = roads.Stack.receipt_body(session, [("Товар %d" % (i + 1), price, 1) for i in range(items)])
    return json.dumps(body, ensure_ascii=False).encode()


class BenchStack(roads.Stack):
    def __init__(self, build, boards=1, root_parent=None, keep=False, log=sys.stderr, cloud_divisor=None,
                 requests_per_address=None):
        """cloud_divisor: when set, the server is enrolled with the cloud
        emulator (its exchange timers divided by it) before the boards are
        fiscalised, so that every document goes to the cloud too.
        requests_per_address: the requests one address (and one login) may
        have in progress (the server's default is a quarter of its handlers,
        25): every register's connections here come from one address with
        one login, where a shop's tills each have their own."""
        self.cloud_divisor = cloud_divisor
        if boards > MAX_BOARDS:
            raise ValueError("at most %d boards" % MAX_BOARDS)
        saved = tempfile.tempdir
        tempfile.tempdir = root_parent
        try:
            super().__init__(build, boards=boards, keep=keep, name="nalvex-bench")
        finally:
            tempfile.tempdir = saved
        os.chmod(self.root, 0o700)
        # The build's own libraries before those its programs' run path names:
        # a copy of a build (api/shop.py) then runs on its copies.
        libraries = os.path.join(self.build, "lib")
        if os.path.isdir(libraries):
            self.env["LD_LIBRARY_PATH"] = libraries + os.pathsep + self.env["LD_LIBRARY_PATH"]
        self.log = log
        if requests_per_address:
            with open(os.path.join(self.work, ".config", "tessavidlistener.conf"), "a") as f:
                f.write("maxRequestsPerAddress=%d\n" % requests_per_address)

    def start(self):
        super().start()
        self.register()
        # The demo profile has the first two registers; the rest join them.
        extra = ["begin;"]
        for b in range(2, self.boards):
            extra.append("insert or replace into cashboxes (id, cabinetId, hardwareId, options, serial, inn, tzId, "
                         "closeCycleAt, lastRegDt, objVersion) values (%d, 1, 1, 0, '%d', '%s', 2, null, null, 1);"
                         % (b + 1, roads.SERIALS[b], roads.INN))
            extra.append("insert or replace into clientToCashbox (id, clientId, cashboxId) values (%d, 1, %d);"
                         % (b + 1, b + 1))
            extra.append("insert or replace into cashierToCashbox (id, cashierId, cashboxId) values (%d, 1, %d);"
                         % (b + 1, b + 1))
        extra.append("commit;")
        self.sql(self.profiles_file, "\n".join(extra) + "\n")
        if self.cloud_divisor:
            self.start_cloud(self.cloud_divisor)
        for b in range(self.boards):
            self.fiscalise(b)
        print("[stack] %d board(s) fiscalised" % self.boards, file=self.log, flush=True)
        return self

    @staticmethod
    def serial(board):
        return roads.SERIALS[board]

    def query(self, board):
        return self.client(board)

    def connect(self, timeout=120):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def post_receipt(self, board, session, items=1, conn=None):
        """(response, body bytes) of one receipt, on conn when given (keep-alive)."""
        own = conn is None
        conn = conn or self.connect()
        try:
            conn.request("POST", "/fiscalcheck.json?" + self.query(board), body=receipt_body(session, items),
                         headers={"Authorization": AUTH, "Content-Type": "application/json"})
            answer = conn.getresponse()
            return answer, answer.read()
        finally:
            if own:
                conn.close()

    def set_latency(self, transfer_us, signing_ms=0, other_ms=0):
        self.ctl("latency", transfer_us, signing_ms, other_ms)

    def transfers(self, board):
        return self.state(board)["transfers"]

    @property
    def server_pid(self):
        return self.server.pid

    @property
    def boardsim_pid(self):
        return self.boardsim.pid

    def proc_figures(self, pid=None):
        """RSS (kB; its anonymous and file-backed parts), threads, open
        descriptors and CPU seconds of a process."""
        pid = pid or self.server_pid
        keys = {"VmRSS:": "rss_kb", "RssAnon:": "anon_kb", "RssFile:": "file_kb", "Threads:": "threads"}
        out = {}
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                words = line.split()
                if words and words[0] in keys:
                    out[keys[words[0]]] = int(words[1])
        out["fds"] = len(os.listdir("/proc/%d/fd" % pid))
        out["cpu_s"] = round(cpu_seconds(pid), 2)
        return out

    def cloud_unsent(self):
        """Documents of the documents store the cloud has not accepted yet."""
        if not os.path.exists(self.documents_file):
            return 0
        db = sqlite3.connect("file:%s?mode=ro" % self.documents_file, uri=True, timeout=30)
        try:
            return db.execute("select count(*) from fiscalDocuments where status < 1").fetchone()[0]
        finally:
            db.close()

    def ofd_unsent(self):
        """Documents the boards' storages still hold for the operator."""
        return sum(self.module(b)["unsent"] for b in range(self.boards))

    def log_files(self):
        found = []
        for base, _, files in os.walk(self.root):
            for name in files:
                if name.endswith((".log", ".out")):
                    found.append(os.path.join(base, name))
        return found


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# -- load ------------------------------------------------------------------

def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * (len(values) - 1)))))
    return values[k]


def answer_ok(status, data):
    """A 200 answer with result 0 that names the document made (its number
    and fiscal sign): a refusal or an answer without a document is no receipt."""
    if status != 200:
        return False
    try:
        answer = json.loads(data)
        if answer.get("result", 0) != 0:
            return False
        number, sign = roads.answer_document(answer)
        return bool(number) and sign is not None
    except (ValueError, AttributeError, TypeError):
        return False


def _board_worker(port, board, connections, seconds, prefix, items, replay, out, count=None):
    """One process per board: `connections` keep-alive connections, each
    posting receipts back to back: new session ids, or when `replay` is a
    list, those ids again in turn; for `seconds`, or when `count` is given
    until that many receipts were answered with a document. Puts (board,
    latencies in s, failures, ids done) on out."""
    import threading
    query = roads.Stack.client(board)
    headers = {"Authorization": AUTH, "Content-Type": "application/json"}
    latencies, failures, done = [], [], []
    lock = threading.Lock()
    deadline = time.monotonic() + seconds

    def run(c):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        n = 0
        while time.monotonic() < deadline and (not count or len(done) < count):
            if replay:
                session = replay[(c + n * connections) % len(replay)]
            else:
                session = "%s-b%d-c%d-%d" % (prefix, board, c, n)
            n += 1
            body = receipt_body(session, items)
            t0 = time.monotonic()
            try:
                conn.request("POST", "/fiscalcheck.json?" + query, body=body, headers=headers)
                answer = conn.getresponse()
                data = answer.read()
                ok = answer_ok(answer.status, data)
            except (OSError, http.client.HTTPException) as e:
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                ok, answer, data = False, None, repr(e).encode()
            dt = time.monotonic() - t0
            with lock:
                if ok:
                    latencies.append(dt)
                    done.append(session)
                else:
                    failures.append("%s %s" % (answer.status if answer else "-", data[:160]))
        conn.close()

    threads = [threading.Thread(target=run, args=(c,)) for c in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put((board, latencies, failures, done))


def receipt_load(stack, seconds, connections=4, prefix="r", items=1, boards=None, replay=None, count=None):
    """Receipts on every board for `seconds`, or until each board answered
    `count` of them with a document (replay: {board: [ids]} posts those
    again); returns totals and the server's CPU per receipt."""
    import multiprocessing
    boards = range(stack.boards) if boards is None else boards
    ctx = multiprocessing.get_context("fork")
    out = ctx.Queue()
    cpu0 = cpu_seconds(stack.server_pid)
    sim0 = cpu_seconds(stack.boardsim_pid)
    t0 = time.monotonic()
    procs = [ctx.Process(target=_board_worker, args=(stack.port, b, connections, seconds, prefix, items,
                                                               replay.get(b) if replay else None, out, count))
             for b in boards]
    for p in procs:
        p.start()
    results = [out.get() for _ in procs]
    for p in procs:
        p.join()
    wall = time.monotonic() - t0
    cpu = cpu_seconds(stack.server_pid) - cpu0
    sim_cpu = cpu_seconds(stack.boardsim_pid) - sim0
    latencies = [x for r in results for x in r[1]]
    failures = [x for r in results for x in r[2]]
    per_board = {r[0]: len(r[1]) / wall for r in results}
    n = len(latencies)
    return {"receipts": n, "seconds": wall, "rate": n / wall, "per_board": per_board,
            "p50_ms": percentile(latencies, 50) * 1000, "p99_ms": percentile(latencies, 99) * 1000,
            "failures": failures, "cpu_ms_per_receipt": cpu * 1000 / n if n else float("nan"),
            "server_cores": cpu / wall, "sim_cores": sim_cpu / wall,
            "ids": {r[0]: r[3] for r in results}}
