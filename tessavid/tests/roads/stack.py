#!/usr/bin/env python3
"""A whole system on loopback for the road and crash suites: the board
simulator, the OFD emulator and the fiscal server, each on free ports under
one temporary root, with helpers to drive and inspect them. Python standard
library only.

    from stack import Stack
    with Stack(build_dir, boards=2) as s:
        s.register()                  # registered server, demo profile, cashier
        s.fiscalise(0)                # board 0 fiscalised over /fiscalize.json
        status, answer = s.receipt(0, "sale-1", [("Tea", 10000, 1)], cash=10000)
        s.kill_server(); s.start_server()
        s.archive(0)                  # the storage archive through boardsimctl
        s.cache_rows("sale-1")        # the check cache through sqlite3
        s.ofd_received()              # what the OFD emulator accepted

StackCase is a unittest.TestCase over one such stack (class attribute s),
with checks of the archive against answers, the documents store and the
shift totals. Crash points (NALVEX_CRASH_POINT, test builds only) are armed
per start: s.start_server({"NALVEX_CRASH_POINT": "completed-15"}).

The build folder comes from the caller, else NALVEX_BUILD_DIR, else "build".
ROADS_KEEP=1 keeps the root (and says where) for a look at the logs.
"""

import base64
import glob
import hashlib
import http.client
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
DEMO = os.path.join(SOURCE, "scripts", "demo")
sys.path.insert(0, DEMO)
sys.dont_write_bytecode = True  # nothing written into the source tree
from jsonfind import find_key  # noqa: E402,F401  (the suites use stack.find_key)

MODEL = 5
SERIALS = (100001, 100002, 100003, 100004, 100005, 100006, 100007, 100008)
INN = "7707083893"
LOGIN = "79990000001"
PASSWORD = "demo1234"
CLIENT_ID = "demo-terminal"



def tag_template():
    """The tag template table of the fiscal data format: {tag: row}."""
    rows = {}
    with open(os.path.join(SOURCE, "pellan", "src", "resources", "frdocprops.json"), encoding="utf-8") as f:
        for line in f:
            if line.strip():
                row = json.loads(line)
                rows[row["tag"]] = row
    return rows


TEMPLATE = tag_template()
# Properties that hold nested properties (decoded as lists by tlv_tree): the
# template's rows that list items.
STRUCTURED = frozenset(tag for tag, row in TEMPLATE.items() if row.get("items"))


def build_dir(given=None):
    return os.path.abspath(given or os.environ.get("NALVEX_BUILD_DIR", "build"))


_claimed_ports = []  # lock files held while this process lives


def _port_range():
    """Ports for the servers the tests start: below (or above) the kernel's
    ephemeral range, which outgoing connections and binds to port 0 draw
    from, so no other program gets the port between its pick and the
    server's bind."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    if low > 12000:
        return 10000, low - 1
    if high < 63999:
        return high + 1, 64999
    # A range that spans nearly every port leaves no room outside it: any
    # port from 10000 up, probed free like the others.
    return 10000, 64999


def free_port():
    """A port no server listens on, kept for this process: picked at random
    outside the ephemeral range, probed on every address, and claimed with a
    lock file held until the process ends, so tests running at once never
    pick the same one."""
    import fcntl
    first, last = _port_range()
    folder = os.path.join(tempfile.gettempdir(), "nalvex-test-ports-%d" % os.getuid())
    os.makedirs(folder, mode=0o700, exist_ok=True)
    for _ in range(1000):
        port = random.randint(first, last)
        fd = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        try:
            for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
                with socket.socket(family) as probe:
                    if family == socket.AF_INET6:
                        probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    probe.bind((address, port))
        except OSError:
            os.close(fd)
            continue
        _claimed_ports.append(fd)
        return port
    raise RuntimeError("no free port in %d-%d" % (first, last))


def write_clock_offset(path, seconds):
    """Sets the faked clock's offset file (the server runs under libfaketime
    reading it): written whole and synced, then put in place at once."""
    with open(path + ".new", "w") as f:
        f.write("%+d\n" % seconds)
        f.flush()
        os.fsync(f.fileno())
    os.replace(path + ".new", path)


def wait_for(predicate, seconds=30, what="condition", step=0.05):
    """Polls predicate until it returns a true value (returned) or the time is up."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for %s" % what)
        time.sleep(step)


def fill(path):
    """Writes path until its file system has no byte left."""
    with open(path, "wb", buffering=0) as f:
        block = 1 << 20
        while block:
            try:
                f.write(b"\0" * block)
            except OSError:
                block //= 2


def set_sections(path, text):
    """Writes the sections of text into the settings file at path, each in
    place of a section of its name there (the programs refuse a section or a
    key given twice)."""
    def sections(body):
        found, name = [], None
        for line in body.splitlines():
            if line.strip().startswith("["):
                name = line.strip()
                found.append((name, []))
            elif name is None:
                found.append((None, [line]))
                name = ""
            else:
                found[-1][1].append(line)
        return found
    old = read_text(path) if os.path.exists(path) else ""
    new = sections(text)
    replaced = {name for name, _ in new}
    kept = [(name, lines) for name, lines in sections(old) if name not in replaced]
    out = []
    for name, lines in kept + new:
        if name:
            out.append(name)
        out.extend(line for line in lines if line.strip())
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_line(path, prefix, proc, seconds=15):
    def found():
        for line in read_text(path).splitlines():
            if line.startswith(prefix):
                return line.strip()
        if proc.poll() is not None:
            raise RuntimeError("%s ended (%s) before %s: %s" % (proc.args[0], proc.returncode, prefix,
                                                                 read_text(path)[-2000:]))
        return None
    return wait_for(found, seconds, "%s in %s" % (prefix, path))


def spawn(args, out, env=None):
    # The child keeps its own copy of the output file; its own process group
    # keeps a terminal's Ctrl-C and a test runner's signals for us to pass on.
    with open(out, "a") as f:
        return subprocess.Popen(args, stdout=f, stderr=subprocess.STDOUT, env=env, start_new_session=True)


def command(socket_path, message, seconds=30):
    """One JSON object to a local command socket, its JSON answer back."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(seconds)
        s.connect(socket_path)
        s.sendall(json.dumps(message).encode())
        answer = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return json.loads(answer)
            answer += chunk
            try:
                return json.loads(answer)
            except ValueError:
                continue


# --- storage properties -------------------------------------------------------

def crc16_ccitt(data):
    reg = 0xFFFF
    for b in data:
        reg ^= b << 8
        for _ in range(8):
            reg = ((reg << 1) ^ 0x1021) if reg & 0x8000 else reg << 1
            reg &= 0xFFFF
    return reg


def registration_number(serial, inn=INN, ordinal="1"):
    """A registration number whose check part fits the storage serial and INN."""
    ordinal = ordinal.rjust(10, "0")
    inn_part = inn if len(inn) == 12 else "00" + inn
    crc = crc16_ccitt((ordinal + inn_part + str(serial).rjust(20, "0")).encode())
    return ordinal + str(crc).rjust(6, "0")


def tlv_list(data):
    """[(tag, raw value)] of one level of properties (tag, length: u16 LE)."""
    items, pos = [], 0
    while pos + 4 <= len(data):
        tag = int.from_bytes(data[pos:pos + 2], "little")
        size = int.from_bytes(data[pos + 2:pos + 4], "little")
        items.append((tag, bytes(data[pos + 4:pos + 4 + size])))
        pos += 4 + size
    return items


def tlv_tree(data):
    """[(tag, raw value or nested list)] with structured properties opened."""
    return [(tag, tlv_tree(value) if tag in STRUCTURED else value) for tag, value in tlv_list(data)]


def number(raw):
    """An unsigned little-endian number (amounts, counters, VLN and integers)."""
    return int.from_bytes(raw, "little")


def tags(items, tag):
    return [value for t, value in items if t == tag]


class Document(dict):
    """One archived document: number, type, dt, sign, confirmed, tlv (hex),
    and `props`, its properties as tlv_tree gives them."""

    @property
    def props(self):
        return tlv_tree(bytes.fromhex(self["tlv"]))

    def value(self, tag):
        found = tags(self.props, tag)
        return found[0] if found else None

    def amount(self, tag):
        raw = self.value(tag)
        return None if raw is None else number(raw)

    def text(self, tag):
        raw = self.value(tag)
        return None if raw is None else raw.decode("cp866", errors="replace")


# --- the stack ----------------------------------------------------------------

class Stack:
    def __init__(self, build=None, boards=1, latency=None, keep=None, name="roads", port=None):
        self.build = build_dir(build)
        self.bin = os.path.join(self.build, "bin")
        self.boards = boards
        self.latency = latency
        self.keep = bool(os.environ.get("ROADS_KEEP")) if keep is None else keep
        self.root = tempfile.mkdtemp(prefix=name + "-")
        self.work = os.path.join(self.root, "nalvex")
        self.sim_dir = os.path.join(self.root, "boardsim")
        os.makedirs(self.sim_dir, mode=0o700)
        self.port = port or free_port()  # a fixed port where a peer expects one
        self.ofd_port = None
        self.boardsim = self.ofd = self.server = None
        self.server_env = {}
        self.server_starts = 0
        self.ofd_starts = 0
        self.sim_starts = 0
        self.registered = False
        self.cloud = None
        conf = os.path.join(self.work, ".config")
        os.makedirs(conf, mode=0o700)
        with open(os.path.join(conf, "tessavidlistener.conf"), "w") as f:
            f.write("[LISTENER]\nhost=127.0.0.1\nport=%d\nmaxRequestSize=4194304\n" % self.port)
        self.env = dict(os.environ, ALLUSERSPROFILE=self.root, TESSAVID_GUARD_PORT=str(free_port()),
                        NALVEX_SYSTEMD_UNIT_DIR=os.path.join(self.root, "units"),
                        NALVEX_BOARDSIM_SOCKET=os.path.join(self.sim_dir, "usb.sock"), NALVEX_DRY_RUN="1",
                        LD_LIBRARY_PATH=os.path.join(self.build, "simusb"))

    # -- whole stack
    def start(self):
        self.start_boardsim()
        self.start_ofd()
        self.start_server()
        return self

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.close()
            raise

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.cloud:
            self.cloud.stop()
        for proc in (self.server, self.ofd, self.boardsim):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.server = self.ofd = self.boardsim = None
        if self.keep:
            print("kept", self.root, file=sys.stderr)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    @staticmethod
    def _kill(proc):
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
        if proc:
            proc.wait()

    @staticmethod
    def _stop(proc):
        if proc and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    # -- board simulator
    @property
    def control_socket(self):
        return os.path.join(self.sim_dir, "control.sock")

    def start_boardsim(self):
        """Starts (or restarts on the same state folder) the simulator; boards
        are provisioned on its first start only."""
        out = os.path.join(self.root, "boardsim.out")
        first = self.sim_starts == 0
        self.sim_starts += 1
        for stale in ("usb.sock", "control.sock"):
            if os.path.exists(os.path.join(self.sim_dir, stale)) and not first:
                os.unlink(os.path.join(self.sim_dir, stale))
        start_mark = len(read_text(out))
        self.boardsim = spawn([os.path.join(self.bin, "boardsim"), "--dir", self.sim_dir, "--boards",
                               str(self.boards)], out)

        def ready():
            if self.boardsim.poll() is not None:
                raise RuntimeError("boardsim ended: " + read_text(out)[-2000:])
            return "READY" in read_text(out)[start_mark:]
        wait_for(ready, 15, "the board simulator")
        if first:
            for b in range(self.boards):
                self.ctl("provision", b, MODEL, SERIALS[b], "name=Nalvex_FS_board", "version=1.0")
        if self.latency:
            self.ctl("latency", *self.latency)
        return self.boardsim

    def kill_boardsim(self):
        """Power loss: SIGKILL, whatever it was doing."""
        self._kill(self.boardsim)

    def ctl(self, *args, check=True):
        """One boardsimctl command; its JSON answer (raises on a refusal when check)."""
        done = subprocess.run([os.path.join(self.bin, "boardsimctl"), self.control_socket] + [str(a) for a in args],
                              capture_output=True, text=True, timeout=60)
        try:
            answer = json.loads(done.stdout)
        except ValueError:
            answer = {"ok": False, "error": done.stderr.strip() or done.stdout}
        if check and not answer.get("ok"):
            raise RuntimeError("boardsimctl %s: %s" % (" ".join(map(str, args)), answer))
        return answer

    def state(self, board):
        return self.ctl("state", board)

    def module(self, board):
        return self.state(board)["module"]

    def archive(self, board, start=1):
        return [Document(d) for d in self.ctl("archive", board, start)["documents"]]

    def last_number(self, board):
        return int(self.module(board)["lastDocumentNumber"])

    def eeprom(self, board, address, size):
        return bytes.fromhex(self.ctl("eeprom-read", board, address, size)["data"])

    # -- OFD emulator
    def start_ofd(self, *options):
        """Starts the OFD emulator; a restart takes the port of the first start,
        so the registers' operator address stays right."""
        self.ofd_starts += 1
        out = os.path.join(self.root, "ofdemu-%d.out" % self.ofd_starts)
        port = self.ofd_port or free_port()
        self.ofd = spawn([os.path.join(self.bin, "ofdemu"), "--listen", "127.0.0.1", "--port", str(port)]
                         + list(options), out)
        self.ofd_port = int(wait_line(out, "READY", self.ofd).split()[-1])
        return self.ofd

    def stop_ofd(self):
        self._stop(self.ofd)

    def ofd_received(self, accepted_only=True):
        """Every message the OFD emulator recorded over all its starts:
        [{"fs", "doc", "type", "accepted", "line"}]."""
        found = []
        for path in sorted(glob.glob(os.path.join(self.root, "ofdemu-*.out")),
                           key=lambda p: int(p.rsplit("-", 1)[1].split(".")[0])):
            for line in read_text(path).splitlines():
                parts = line.split()
                if len(parts) < 5 or not parts[1].startswith("fs="):
                    continue
                record = {k: v for k, v in (p.split("=", 1) for p in parts[1:5])}
                record = {"fs": record["fs"], "doc": int(record["doc"]), "type": int(record["type"]),
                          "accepted": parts[5] == "accepted", "line": line}
                if record["accepted"] or not accepted_only:
                    found.append(record)
        return found

    # -- fiscal server
    def start_server(self, env=None, wait=True):
        """Starts tessavid -exec (as scripts/run does) with extra environment
        (e.g. a crash point) and waits until it listens."""
        self.server_env = dict(env or {})
        self.server_starts += 1
        out = os.path.join(self.root, "tessavid.out")
        with open(out, "a") as f:
            f.write("=== start %d %s\n" % (self.server_starts, json.dumps(self.server_env)))
        self.server = spawn([os.path.join(self.bin, "tessavid"), "-exec"], out, dict(self.env, **self.server_env))
        if wait:
            self.wait_listening()
        return self.server

    def wait_listening(self, seconds=60):
        def listening():
            if self.server.poll() is not None:
                raise RuntimeError("tessavid ended (%s): %s" % (self.server.returncode, self.server_log()[-3000:]))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(listening, seconds, "the fiscal server to listen")

    def stop_server(self):
        self._stop(self.server)

    def kill_server(self):
        self._kill(self.server)

    def restart_server(self, env=None):
        self.stop_server()
        return self.start_server(env)

    def wait_server_exit(self, seconds=60):
        """Waits for the server to end by itself (e.g. at a crash point); its status."""
        try:
            return self.server.wait(seconds)
        except subprocess.TimeoutExpired:
            raise TimeoutError("tessavid did not end: " + self.server_log()[-3000:])

    def tell_server_state(self, tail=6000):
        """Whether the server still runs, and the end of its output and logs,
        on standard error."""
        if not self.server:
            return
        code = self.server.poll()
        print("tessavid %s; the end of its output and logs:" % ("still running" if code is None else
                                                               "ended with %s" % code), file=sys.stderr)
        print(self.server_log()[-tail:], file=sys.stderr)

    def server_log(self):
        """The server's output and every log file under the root (the
        registers' journals, also named *.log, are data, not log)."""
        text = read_text(os.path.join(self.root, "tessavid.out"))
        for path in sorted(glob.glob(os.path.join(self.root, "**", "*.log"), recursive=True)):
            if os.path.basename(os.path.dirname(path)) == "registers":
                continue
            text += "\n=== %s\n%s" % (path, read_text(path))
        return text

    @property
    def cache_file(self):
        return os.path.join(self.work, "tessavid", "cache", "http.cache")

    @property
    def profiles_file(self):
        return os.path.join(self.work, "tessavid", "profiles", "profiles_1001.db")

    def cache_rows(self, session=None):
        """Rows of the check cache (dicts; incoming and outgoing decoded from
        their JSON), all or those of one request id."""
        return [{k: json.loads(bytes(v).decode()) if k in ("incoming", "outgoing") and v is not None else v
                 for k, v in r.items()} for r in self.table_rows(self.cache_file, "checksCache", session)]

    @staticmethod
    def table_rows(path, table, session=None):
        """Rows (dicts) of a table with request ids, all or one id's, by id."""
        if not os.path.exists(path):
            return []
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=30)
        try:
            db.row_factory = sqlite3.Row
            if session is None:
                rows = db.execute("select * from %s order by id" % table).fetchall()
            else:
                rows = db.execute("select * from %s where sessionId = ? order by id" % table, (session,)).fetchall()
            return [dict(r) for r in rows]
        finally:
            db.close()

    @property
    def documents_file(self):
        return os.path.join(self.work, "tessavid", "docdb", "docs_1001.db")

    def stored_documents(self, board=None):
        """Rows of the documents store (fiscalDocuments, without their
        property blobs), all or one board's, by document number."""
        if not os.path.exists(self.documents_file):
            return []
        db = sqlite3.connect("file:%s?mode=ro" % self.documents_file, uri=True, timeout=30)
        try:
            db.row_factory = sqlite3.Row
            query = ("select id, uid, serverId, creationDt, cashboxSerial, cashboxKey, docNumber, docType, "
                     "fiscalCode, fsnumber, status, lastSendDt from fiscalDocuments")
            if board is None:
                rows = db.execute(query + " order by cashboxSerial, docNumber").fetchall()
            else:
                rows = db.execute(query + " where cashboxSerial = ? order by docNumber",
                                  (SERIALS[board],)).fetchall()
            return [dict(r) for r in rows]
        finally:
            db.close()

    def request_records(self, session=None):
        """Records of the documents store of which request made which
        document (documentRequests), all or those of one request id."""
        return self.table_rows(self.documents_file, "documentRequests", session)

    # -- registration and profile
    def register(self, serial=1001, seed=True):
        """A registered server: client certificate from the test PKI, a
        logged-in session handed over on the commander socket, the server
        restarted so the profiles database opens, then the demo profile
        (cashier, terminal, registers, the OFD emulator as operator) unless
        seed is false."""
        hw_hash = hashlib.sha256(b"roads machine").hexdigest()
        pki = os.path.join(self.root, "pki")
        subprocess.run([sys.executable, os.path.join(SOURCE, "emulators", "cloudemu", "mkpki"), pki,
                        "--serial", str(serial), "--hash", hw_hash], check=True, stdout=subprocess.DEVNULL)
        tool = os.path.join(self.bin, "sessionstore")
        subprocess.run([tool, "import-ca", os.path.join(pki, "ca.pem")], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([tool, "import-client", os.path.join(pki, "client.pem"), os.path.join(pki, "client.key")],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)
        session = {"login": "dealer@example.ru", "password": "secret", "idSession": "roads-session",
                   "idDealer": 7, "idUser": 9, "serialNo": serial, "guidHardware": hw_hash}
        self.session = session
        sock = os.path.join(self.work, "run", "tessavidcommander")
        def socket_there():
            if self.server.poll() is not None:
                raise RuntimeError("tessavid ended (%s): %s" % (self.server.returncode, self.server_log()[-3000:]))
            return os.path.exists(sock)
        wait_for(socket_there, 30, "the commander socket")
        # The first hand-over of a new dealer keeps no hardware hash; the
        # second, of the same dealer and serial, keeps it.
        for _ in range(2):
            answer = command(sock, {"morlentSession": session})
            if answer.get("result") != "ok":
                raise RuntimeError("session hand-over: %s" % answer)
        shown = subprocess.run([tool, "show"], env=self.env, check=True, capture_output=True, text=True).stdout
        if "registered: yes" not in shown:
            raise RuntimeError("not registered: " + shown)
        self.restart_server(self.server_env)
        wait_for(lambda: os.path.exists(self.profiles_file), 30, "the profiles database")
        if seed:  # else the profile comes from the cloud
            with open(os.path.join(DEMO, "profiles.sql")) as f:
                script = f.read() + "update ofds set port = %d where id = 1;\n" % self.ofd_port
            # Boards beyond the demo's two join the same cabinet, terminal and cashier.
            for b in range(2, self.boards):
                script += ("insert or replace into cashboxes (id, cabinetId, hardwareId, options, serial, inn, tzId, "
                           "closeCycleAt, lastRegDt, objVersion) values (%d, 1, 1, 0, '%d', '%s', 2, null, null, 1);\n"
                           "insert or replace into clientToCashbox (id, clientId, cashboxId) values (%d, 1, %d);\n"
                           "insert or replace into cashierToCashbox (id, cashierId, cashboxId) values (%d, 1, %d);\n"
                           % (b + 1, SERIALS[b], INN, b + 1, b + 1, b + 1, b + 1))
            self.sql(self.profiles_file, script)
        self.registered = True

    def start_cloud(self, divisor=30, **dealer):
        """The cloud emulator as the server's processing server (exchange
        timers divided by divisor), the server restarted to take it. Needs
        register(); stopped by close()."""
        # The handed-over session is one the cloud issued.
        self.cloud = Cloud(self.root, session=getattr(self, "session", None), **dealer)
        set_sections(os.path.join(self.work, ".config", "tessavid.conf"),
                     "[PROCESSING]\nhost=127.0.0.1\nport=%d\nscheme=HTTPS\n[TESTTIMING]\nmgrExchangeDivisor=%d\n"
                     % (self.cloud.port, divisor))
        self.restart_server(self.server_env)
        return self.cloud

    @staticmethod
    def sql(path, script):
        subprocess.run(["sqlite3", path], input=script, text=True, check=True, timeout=60)

    # -- requests
    @staticmethod
    def client(board):
        return "clientid=%s&frmodel=%d&frserial=%d" % (CLIENT_ID, MODEL, SERIALS[board])

    def call(self, method, path, body=None, fmt="json", login=LOGIN, password=PASSWORD, headers=None, timeout=120):
        """One HTTP request; (status, reason, headers, body bytes). body may be
        bytes, text, or (JSON) a Python value."""
        h = {"Content-Type": "application/xml" if fmt == "xml" else "application/json"}
        if login is not None:
            h["Authorization"] = "Basic " + base64.b64encode(("%s:%s" % (login, password)).encode()).decode()
        h.update(headers or {})
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body, ensure_ascii=False)
        if isinstance(body, str):
            body = body.encode()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=h)
            answer = conn.getresponse()
            data = answer.read()
            return answer.status, answer.reason, dict(answer.getheaders()), data
        finally:
            conn.close()

    def post_json(self, route, board, body, query=None, **kw):
        """POST /<route>.json for a board (query: more parameters, e.g.
        "cache2ass=1"); (status, decoded answer or raw bytes)."""
        path = "/%s.json?%s" % (route, self.client(board)) + ("&" + query if query else "")
        status, reason, _, data = self.call("POST", path, body, **kw)
        try:
            return status, json.loads(data)
        except ValueError:
            return status, {"raw": data.decode("utf-8", "replace"), "reason": reason}

    def post_xml(self, route, board, body, **kw):
        """POST /<route>.xml for a board; (status, answer text)."""
        status, _, _, data = self.call("POST", "/%s.xml?%s" % (route, self.client(board)), body, fmt="xml", **kw)
        return status, data.decode("utf-8", "replace")

    def get_json(self, route, board, **kw):
        status, _, _, data = self.call("GET", "/%s.json?%s" % (route, self.client(board)), **kw)
        try:
            return status, json.loads(data)
        except ValueError:
            return status, {"raw": data.decode("utf-8", "replace")}

    def fs_status(self, board):
        status, answer = self.get_json("fsstatus", board)
        if status != 200:
            raise RuntimeError("fsstatus %s: %s" % (status, answer))
        return answer

    def served(self, board, seconds=60):
        """Waits until the board's register answers its status with result 0
        (a board plugged back, a server started: its register serves)."""
        def ready():
            status, answer = self.get_json("fsstatus", board)
            return status == 200 and find_key(answer, "result") == 0
        wait_for(ready, seconds, "board %d served" % board, step=0.2)

    # -- documents
    @staticmethod
    def fiscalise_body(board, session=None):
        with open(os.path.join(DEMO, "fiscalize-100001.json")) as f:
            body = json.load(f)
        serial = SERIALS[board]
        body["document"]["sessionId"] = session or "roads-fiscalise-%d" % serial
        data = body["document"]["data"]
        data["frserial"] = str(serial)
        for prop in data["fiscprops"]:
            if prop["tag"] == 1037:
                prop["value"] = registration_number(serial)
        return body

    def fiscalise(self, board, session=None):
        status, answer = self.post_json("fiscalize", board, self.fiscalise_body(board, session))
        if status != 200 or answer.get("result", 0) != 0:
            raise RuntimeError("fiscalisation of board %d: %s %s" % (board, status, answer))
        return answer

    @staticmethod
    def receipt_body(session, items, kind=1, cash=None, card=None):
        """A receipt: items [(name, price in kopecks, quantity text or number)],
        kind 1 income, 2 income return, 4 expense, 5 expense return; payments
        default to cash for the whole sum."""
        lines, total = [], 0
        for name, price, quantity in items:
            lines.append({"tag": 1059, "fiscprops": [
                {"tag": 1214, "value": 4}, {"tag": 1212, "value": 1}, {"tag": 1030, "value": name},
                {"tag": 1079, "value": price}, {"tag": 1023, "value": str(quantity)}, {"tag": 1199, "value": 1}]})
            total += round(price * float(quantity))
        if cash is None and card is None:
            cash = total
        props = list(lines)
        if cash:
            props.append({"tag": 1031, "value": cash})
        if card:
            props.append({"tag": 1081, "value": card})
        return {"protocol": 1, "document": {"sessionId": session, "data": {"type": kind, "fiscprops": props}}}

    def receipt(self, board, session, items=(("Tea", 10000, 1),), query=None, **kw):
        return self.post_json("fiscalcheck", board, self.receipt_body(session, list(items), **kw), query=query)

    def open_shift(self, board):
        return self.get_json("cycleopen", board)

    def close_shift(self, board):
        """The Z report (GET /cycleclose.json); (status, answer)."""
        return self.get_json("cycleclose", board)

    def x_report(self, board):
        return self.get_json("xreport", board)

class Cloud:
    """The cloud emulator with the stack's test PKI (Stack.register makes it);
    its login answers as the dealer the server is enrolled with. stop() and
    start() take it down and up again on the same port; log() holds the
    requests of every start."""

    DOC_KEYS = ("docsReg", "docsCicleOpen", "docsCurrentState", "docsCheck", "docsCheckCor", "docsCicleClose",
                "docsFnClose")

    def __init__(self, root, dealer=7, user=9, login="dealer@example.ru", session=None):
        self.root = root
        self.session = session
        self.login = {"idSession": "roads-cloud-session", "idDealer": dealer, "idUser": user,
                      "nameUser": "Shop owner", "nameDealer": "Dealer", "login": login, "blockedDealer": False,
                      "blockedUser": False}
        self.proc = None
        self.port = free_port()  # kept over stop() and start()
        self.starts = 0
        self.earlier = []  # requests of the starts before this one
        self.start()

    def start(self):
        self.starts += 1
        out = os.path.join(self.root, "cloudemu.out" if self.starts == 1 else "cloudemu-%d.out" % self.starts)
        self.proc = spawn([sys.executable, os.path.join(SOURCE, "emulators", "cloudemu", "cloudemu"),
                           "--pki", os.path.join(self.root, "pki"), "--port", str(self.port), "--control-port", "0",
                           "--plain-port", "0"], out)
        ready = wait_line(out, "READY", self.proc).split()
        self.port, self.control, self.plain = int(ready[1]), int(ready[2]), int(ready[3])
        self.control_post("/script", {"path": "/kestrune/api/LoginSession", "count": 100000, "json": self.login})
        if self.session:
            self.control_post("/session", {k: self.session[k] for k in ("idSession", "idDealer", "idUser")})

    def control_post(self, path, value):
        conn = http.client.HTTPConnection("127.0.0.1", self.control, timeout=30)
        try:
            conn.request("POST", path, body=json.dumps(value), headers={"Content-Type": "application/json"})
            return json.loads(conn.getresponse().read() or b"{}")
        finally:
            conn.close()

    def log(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.control, timeout=30)
        try:
            conn.request("GET", "/log")
            log = json.loads(conn.getresponse().read())
        finally:
            conn.close()
        log["requests"] = self.earlier + log.get("requests", [])
        return log

    def documents(self, answered=True):
        """(storage number, document number) of every document posted to the
        cloud, as often as it was posted: those the cloud answered, or (not
        answered) those of requests it dropped unanswered."""
        found = []
        for request in self.log().get("requests", []):
            if request.get("key") != "documents" or request.get("check") != "ok":
                continue
            if answered == bool(request.get("action")):
                continue
            body = json.loads(request["body"])
            for key in self.DOC_KEYS:
                for doc in find_key(body, key) or []:
                    found.append((doc["fsNumber"], int(doc["number"])))
        return found

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.earlier = self.log()["requests"]
        Stack._stop(self.proc)


def fiscalised_stack(build=None, boards=1, name="roads", seed=True, cloud=False, fiscalise=True, **options):
    """A started Stack, registered (with the demo profile unless not seed),
    with the cloud emulator when cloud, every board fiscalised unless not
    fiscalise; closed again when any step fails."""
    s = Stack(build, boards=boards, name=name, **options)
    try:
        s.start()
        s.register(seed=seed)
        if cloud:
            s.start_cloud()
        for b in range(boards if fiscalise else 0):
            s.fiscalise(b)
    except BaseException:
        s.close()
        raise
    return s


def correction_body(session, cash):
    """A correction receipt of cash income (kind 7) by the shop's own decision."""
    return {"protocol": 1, "document": {"sessionId": session, "data": {
        "type": 7, "sum": cash, "tax": 6, "fiscprops": [
            {"tag": 1173, "value": 0},
            {"tag": 1174, "fiscprops": [{"tag": 1177, "value": "Неучтённая выручка"},
                                        {"tag": 1178, "value": "Sat, 12 Dec 2026 10:00:00 +0300"},
                                        {"tag": 1179, "value": "б/н"}]}]}}}


def main_args():
    """The build folder from argv[1] (removed so unittest does not see it)."""
    return build_dir(sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else None)


def answer_document(answer):
    """(document number, fiscal sign) of a fiscal answer ({"document": {"data": ...}}
    or the cached {"data": ...}); None where absent."""
    data = find_key(answer, "data") if "document" in answer else answer.get("data")
    if not isinstance(data, dict):
        return None, None
    sign = None
    for prop in data.get("fiscprops", []):
        if prop.get("tag") == 1077:
            sign = prop.get("value")
    return data.get("docNumber"), sign


def income_totals(answer):
    """(count 1135, sum 1136) of the income totals (1194 / 1129) of a report answer."""
    for prop in find_key(answer, "fiscprops") or []:
        if prop.get("tag") == 1194:
            for group in prop["fiscprops"]:
                if group.get("tag") == 1129:
                    income = {p["tag"]: p["value"] for p in group["fiscprops"]}
                    return income.get(1135), income.get(1136)
    return None


def archive_account(docs):
    """What a register's account must show, worked out from its storage
    archive: {"open": whether the last shift is open, "income": (count, sum
    of 1020, cash 1031) of the last shift's income receipts, "drawer": the
    cash of every receipt and correction, in or out, in kopecks (a drawer
    never goes below zero: a document that would take it there leaves it)}."""
    drawer, shift, is_open = 0, [], False
    for d in docs:
        if d["type"] == 2:
            shift, is_open = [], True
        elif d["type"] == 5:
            is_open = False
        elif d["type"] in (3, 31):
            sign, cash = number(d.value(1054)), d.amount(1031) or 0
            shift.append(d)
            after = drawer - cash if sign in (2, 3) else drawer + cash
            if after >= 0:
                drawer = after
    income = [d for d in shift if d["type"] == 3 and number(d.value(1054)) == 1]
    return {"open": is_open, "drawer": drawer,
            "income": (len(income), sum(d.amount(1020) for d in income),
                       sum(d.amount(1031) or 0 for d in income))}


def income_group(answer):
    """(count 1135, sum 1201, cash 1136) of the income totals (1194 / 1129) of
    a report answer; (0, 0, 0) when the report shows none."""
    for prop in find_key(answer, "fiscprops") or []:
        if prop.get("tag") == 1194:
            for group in prop["fiscprops"]:
                if group.get("tag") == 1129:
                    income = {p["tag"]: p["value"] for p in group["fiscprops"]}
                    return income.get(1135, 0), income.get(1201, 0), income.get(1136, 0)
    return 0, 0, 0


def eeprom_drawer(s, board):
    """The drawer as the board EEPROM holds it (register 29), in kopecks."""
    raw = s.eeprom(board, 0x0172, 5)
    return 0 if raw == b"\xff" * 5 else int.from_bytes(raw, "big")


class StackCase(unittest.TestCase):
    """A test class over one stack (cls.s): started, registered, and
    prepared by prepare() (by default board 0 fiscalised); with checks of
    the archive, the documents store and the totals."""

    BOARDS = 1
    BUILD = None
    NAME = "roads"

    @classmethod
    def setUpClass(cls):
        cls.s = Stack(cls.BUILD, boards=cls.BOARDS, name=cls.NAME)
        try:
            cls.s.start()
            cls.s.register()
            cls.prepare()
        except BaseException:
            # The stack's folder goes with close(): what the server said is
            # shown here, so that a set-up cut short can be told from its log.
            cls.s.tell_server_state()
            cls.s.close()
            raise

    @classmethod
    def prepare(cls):
        cls.s.fiscalise(0)

    @classmethod
    def open_shift_by_a_receipt(cls, board=0):
        """Board fiscalised and its shift opened by a first receipt."""
        cls.s.fiscalise(board)
        status, answer = cls.s.receipt(board, "first-%d" % board)
        assert status == 200 and answer["document"]["result"] == 0, answer

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def documents(self, board, after, types):
        return [d for d in self.s.archive(board, after + 1) if d["type"] in types]

    def assert_stored_once(self, board, doc):
        """The documents store (what goes to the cloud) holds the document once,
        with the storage's fiscal sign."""
        rows = [r for r in self.s.stored_documents(board) if r["docNumber"] == doc["number"]]
        self.assertEqual([(r["docType"], r["fiscalCode"]) for r in rows], [(doc["type"], doc["sign"])])

    def assert_answer_is(self, answer, doc):
        number_, sign = answer_document(answer)
        self.assertEqual(number_, doc["number"], answer)
        self.assertEqual(sign, doc["sign"], answer)

    def shift_receipts(self, board):
        """Income receipts of the open shift in the archive: (count, sum of 1020)."""
        docs = self.s.archive(board)
        shift = max(number(d.value(1038)) for d in docs if d["type"] in (2, 3))
        count = total = 0
        for d in docs:
            if d["type"] == 3 and number(d.value(1038)) == shift and number(d.value(1054)) == 1:
                count += 1
                total += d.amount(1020)
        return count, total

    def unaccepted(self):
        """Rows of the documents store the cloud has not accepted yet."""
        return [r for r in self.s.stored_documents() if r["status"] < 1]

    def assert_everything_out_once(self, board=0, seconds=120):
        """Nothing lost, nothing twice: every document of the board's storage
        archive in the documents store once and at the OFD emulator once; with
        the cloud emulator, every stored document accepted by it once and
        marked so in the store."""
        s = self.s
        wait_for(lambda: s.module(board)["unsent"] == 0, seconds, "the storage's queue to the operator to empty")
        module = s.module(board)
        made = [d["number"] for d in s.archive(board)]
        stored = []

        def all_stored():
            stored[:] = [r["docNumber"] for r in s.stored_documents(board)]
            return len(stored) >= len(made)
        try:
            wait_for(all_stored, seconds, "the documents store to hold every document", step=0.5)
        except TimeoutError:
            pass
        self.assertEqual(stored, made, "documents store against the archive")
        at_ofd = sorted(r["doc"] for r in s.ofd_received() if r["fs"] == module["fsNumber"])
        self.assertEqual(at_ofd, made, "documents at the operator")
        if s.cloud:
            wait_for(lambda: not self.unaccepted(), seconds, "every stored document accepted by the cloud", step=0.5)
            at_cloud = sorted(n for fs, n in s.cloud.documents() if fs == module["fsNumber"])
            self.assertEqual(at_cloud, made, "documents accepted by the cloud")

    def assert_totals_match_archive(self, board):
        """The register's shift totals (X report, from the board EEPROM) against
        the archive's income receipts of the shift."""
        status, answer = self.s.x_report(board)
        self.assertEqual(status, 200, answer)
        self.assertEqual(income_totals(answer), self.shift_receipts(board), answer)

    def assert_register_matches_archive(self, board):
        """The register's account against the storage archive: the X report's
        income totals (count, sum, cash) equal the last shift's income
        receipts when it is open (none when it is closed), the EEPROM drawer
        and the register status's cash equal the archive's drawer, and the log
        asks for no manual check of the totals."""
        account = archive_account(self.s.archive(board))
        status, answer = self.s.x_report(board)
        self.assertEqual(status, 200, answer)
        self.assertEqual(find_key(answer, "result"), 0, answer)
        expected = account["income"] if account["open"] else (0, 0, 0)
        self.assertEqual(income_group(answer), expected, answer)
        self.assertEqual(eeprom_drawer(self.s, board), account["drawer"], "drawer against the archive")
        status, answer = self.s.get_json("cashboxstatus", board)
        self.assertEqual(status, 200, answer)
        self.assertEqual(find_key(answer, "cash"), account["drawer"], answer)
        self.assertNotRegex(self.s.server_log(), r"shift totals by hand")
