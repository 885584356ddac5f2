#!/usr/bin/env python3
"""End to end: the real fiscal server over the board simulator and the OFD
emulator, driven with http.client. Every program gets its own ports and a
temporary work root. Usage: e2e_api.py <build dir>"""

import base64
import email.utils
import glob
import hashlib
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
DEMO = os.path.join(SOURCE, "scripts", "demo")
sys.path.insert(0, DEMO)
sys.dont_write_bytecode = True  # nothing written into the source tree
from jsonfind import find_key  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "roads"))
from stack import fill, free_port  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.environ.get("NALVEX_BUILD_DIR", "build")
# The installation's programs (tessavid, sessionstore): the build's, or those
# of an installed tree (NALVEX_PROGRAM_DIR, e.g. <staging root>/opt/nalvex/bin);
# the emulators always come from the build.
PROGRAMS = os.path.abspath(os.environ.get("NALVEX_PROGRAM_DIR") or os.path.join(BUILD, "bin"))




def wait_line(path, prefix, proc, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    if line.startswith(prefix):
                        return line.strip()
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError("%s did not report %s" % (path, prefix))


def spawn(args, out, env=None):
    # The child keeps its own copy of the output file.
    with open(out, "w") as f:
        return subprocess.Popen(args, stdout=f, stderr=subprocess.STDOUT, env=env)


def mount_tmpfs(path):
    """A small tmpfs of its own at path (created 0700) when running as root
    and mounting works here; None otherwise."""
    if os.geteuid() != 0:
        return None
    os.makedirs(path, mode=0o700)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0700", "tmpfs", path],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path if done.returncode == 0 else None




def xmllint(data):
    return subprocess.run(["xmllint", "--noout", "-"], input=data, capture_output=True)


class Stack(unittest.TestCase):
    """The board simulator, the OFD emulator and the fiscal server; no tests."""

    CACHE_TMPFS = False

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.tmp.name
        cls.procs = []
        cls.cache_mount = None
        # Also run when a set-up step fails: no program or mount outlives the class.
        cls.addClassCleanup(cls.stop_all)
        sim_dir = os.path.join(root, "boardsim")
        os.makedirs(sim_dir, mode=0o700)
        out = os.path.join(sim_dir, "boardsim.out")
        cls.procs.append(spawn([os.path.join(BUILD, "bin", "boardsim"), "--dir", sim_dir, "--boards", "1"], out))
        wait_line(out, "READY", cls.procs[-1])
        ctl = [os.path.join(BUILD, "bin", "boardsimctl"), os.path.join(sim_dir, "control.sock")]
        subprocess.run(ctl + ["provision", "0", "5", "100001", "name=Nalvex_FS_board", "version=1.0"],
                       check=True, stdout=subprocess.DEVNULL)
        ofd_out = os.path.join(root, "ofdemu.out")
        cls.ofd_out = ofd_out
        cls.procs.append(spawn([os.path.join(BUILD, "bin", "ofdemu"), "--listen", "127.0.0.1", "--port", "0"], ofd_out))
        wait_line(ofd_out, "READY", cls.procs[-1])
        cls.port = free_port()
        conf = os.path.join(root, "nalvex", ".config")
        os.makedirs(conf, mode=0o700)
        with open(os.path.join(conf, "tessavidlistener.conf"), "w") as f:
            f.write("[LISTENER]\nhost=127.0.0.1\nport=%d\nmaxRequestSize=4194304\n" % cls.port)
        cls.ctl = ctl
        cls.ofd_port = int(wait_line(ofd_out, "READY", cls.procs[-1]).split()[-1])
        cls.cache_mount = mount_tmpfs(os.path.join(root, "nalvex", "tessavid", "cache")) if cls.CACHE_TMPFS else None
        cls.env = env = dict(os.environ, ALLUSERSPROFILE=root, TESSAVID_GUARD_PORT=str(free_port()),
                   NALVEX_SYSTEMD_UNIT_DIR=os.path.join(root, "units"),
                   NALVEX_BOARDSIM_SOCKET=os.path.join(sim_dir, "usb.sock"), NALVEX_DRY_RUN="1",
                   LD_LIBRARY_PATH=os.path.join(BUILD, "simusb"))
        cls.before_start()
        cls.start_server()

    @classmethod
    def before_start(cls):
        """What a test class sets up once the work root is there, before the
        server's first start."""

    @classmethod
    def start_server(cls):
        cls.server = spawn([os.path.join(PROGRAMS, "tessavid"), "-exec"],
                           os.path.join(cls.tmp.name, "tessavid.out"), cls.env)
        cls.procs.append(cls.server)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or cls.server.poll() is not None:
                    raise RuntimeError("the fiscal server did not listen")
                time.sleep(0.1)

    @classmethod
    def stop_server(cls):
        cls.server.terminate()
        cls.server.wait(15)
        cls.procs.remove(cls.server)

    @classmethod
    def stop_all(cls):
        for p in reversed(cls.procs):
            p.terminate()
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if cls.cache_mount:
            subprocess.run(["umount", cls.cache_mount], check=False)
        if os.environ.get("E2E_KEEP"):
            # Kept for a look at the logs.
            cls.tmp._finalizer.detach()
            print("kept", cls.tmp.name, file=sys.stderr)
        else:
            cls.tmp.cleanup()

    def request(self, method, path, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request(method, path, body=body, headers=headers or {})
        answer = conn.getresponse()
        data = answer.read()
        conn.close()
        return answer, data



class Server(Stack):
    def test_refusals_without_a_known_cashier(self):
        # No profile downloaded yet: every login fails closed with 401 and
        # the challenge, for JSON and XML routes alike.
        for path in ("/fsstatus.json?clientid=1&frmodel=5&frserial=100001",
                     "/cashboxstatus.xml?clientid=1&frmodel=5&frserial=100001"):
            for auth in (None, "Basic " + base64.b64encode(b"79990000000:wrong").decode()):
                with self.subTest(path=path, auth=auth):
                    answer, _ = self.request("GET", path, {"Authorization": auth} if auth else {})
                    self.assertEqual(answer.status, 401)
                    self.assertIn("Basic", answer.getheader("WWW-Authenticate", ""))

    def test_receipt_and_fiscalisation_refused_without_login(self):
        # A refused login posts nothing: the request never reaches a register.
        body = b'{"protocol":1,"sessionId":"e2e-1","document":{"data":{"type":1}}}'
        for path in ("/fiscalcheck.json?clientid=1&frmodel=5&frserial=100001",
                     "/fiscalize.json?clientid=1&frmodel=5&frserial=100001"):
            with self.subTest(path=path):
                auth = "Basic " + base64.b64encode(b"79990000000:wrong").decode()
                answer, _ = self.request("POST", path, {"Authorization": auth, "Content-Type": "application/json"},
                                         body)
                self.assertEqual(answer.status, 401)

    def test_options_needs_no_login(self):
        answer, _ = self.request("OPTIONS", "/fsstatus.json")
        self.assertEqual(answer.status, 200)

    def test_manager_absent_without_session(self):
        answer, _ = self.request("GET", "/manager/status")
        self.assertEqual(answer.status, 401)


def readme_block(heading):
    """The indented command lines of a README section."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n" + heading + "\n", 1)[1].split("\n#", 1)[0]
    return [line.strip() for line in section.splitlines() if line.startswith("    ") and line.strip()]


class Enrolment(Stack):
    """The README's enrolment lines, as written but for the folders and the
    port, against the cloud emulator: session hand-over, enrolment over
    /manager/registrate, the client certificate into the session store."""

    @classmethod
    def before_start(cls):
        root = cls.tmp.name
        cls.lines = readme_block("### Enrolment in the cloud account")
        cls.pki = os.path.join(root, "pki")
        subprocess.run([sys.executable, os.path.join(SOURCE, "emulators", "cloudemu", "mkpki"), cls.pki],
                       check=True, stdout=subprocess.DEVNULL)
        out = os.path.join(root, "cloudemu.out")
        cls.procs.append(spawn([sys.executable, os.path.join(SOURCE, "emulators", "cloudemu", "cloudemu"),
                                "--pki", cls.pki, "--exit-with-parent"], out))
        ports = wait_line(out, "READY", cls.procs[-1]).split()
        cls.control_port = int(ports[2])
        # The demo session is one this cloud issued (the configurator's login).
        with open(os.path.join(DEMO, "session.json")) as f:
            demo = json.load(f)
        request = urllib.request.Request("http://127.0.0.1:%d/session" % cls.control_port, method="POST",
                                         data=json.dumps({k: demo[k] for k in ("idSession", "idDealer", "idUser")})
                                         .encode())
        urllib.request.urlopen(request, timeout=30).read()
        with open(os.path.join(root, "nalvex", ".config", "tessavid.conf"), "w") as f:
            f.write("[PROCESSING]\nhost=127.0.0.1\nport=%s\nscheme=HTTPS\n" % ports[1])
        # The CA enters the store before the server starts and takes it as
        # its TLS default.
        cls.shell(cls.lines[0])

    @classmethod
    def shell(cls, line, values=None):
        line = (line.replace("build/bin/", PROGRAMS + "/")
                .replace("build/run/cloudemu/pki", cls.pki)
                .replace("127.0.0.1:8088", "127.0.0.1:%d" % cls.port))
        for key, value in (values or {}).items():
            line = line.replace("<%s>" % key, value)
        run = subprocess.run(["bash", "-c", line], cwd=SOURCE, env=cls.env, capture_output=True, text=True,
                             timeout=60)
        assert run.returncode == 0, (line, run.returncode, run.stdout, run.stderr)
        return run.stdout

    def test_enrolment_as_the_readme_shows_it(self):
        lines = self.lines
        self.assertEqual(len(lines), 7, lines)
        self.assertIn("import-ca", lines[0])
        self.assertEqual(json.loads(self.shell(lines[1])).get("result"), "ok")
        answer = json.loads(self.shell(lines[2]))
        hardware_hash = find_key(answer, "guidHardware")
        self.assertRegex(hardware_hash or "", "^[0-9a-f]{64}$", answer)
        self.assertEqual(find_key(answer, "serialNo"), "1001")
        # Enrolled, but without the certificate issued for this machine the
        # server is not registered yet.
        self.assertIn('"isRegistered":false', self.shell(lines[6]))
        for line in lines[3:5]:
            self.shell(line, {"guidHardware": hardware_hash})
        shown = self.shell(lines[5])
        self.assertIn("registered: yes", shown)
        self.assertNotIn("demo-dealer", shown)
        self.assertIn('"isRegistered":true', self.shell(lines[6]))
        # The emulator saw the enrolment request.
        with urllib.request.urlopen("http://127.0.0.1:%d/log" % self.control_port, timeout=30) as reply:
            self.assertIn(b"genSertificate", reply.read())
        for name in ("profiles/profiles_1001.db", "docdb/docs_1001.db"):
            self.assertTrue(os.path.exists(os.path.join(self.tmp.name, "nalvex", "tessavid", name)), name)


def command(socket_path, message):
    # One JSON object in, one {"result":...} out.
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(30)
        s.connect(socket_path)
        s.sendall(json.dumps(message).encode())
        answer = b""
        while True:
            try:
                answer += s.recv(4096)
                return json.loads(answer)
            except ValueError:
                continue


class CashierStack(Stack):
    """A registered server (client certificate and a logged-in session of
    serial 1001), its profile seeded from scripts/demo, the board fiscalised
    over HTTP; a cashier then works for real. No tests."""

    LOGIN = "79990000001"
    PASSWORD = "demo1234"
    CLIENT = "clientid=demo-terminal&frmodel=5&frserial=100001"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        root = os.path.join(cls.tmp.name, "nalvex")
        hw_hash = hashlib.sha256(b"e2e machine").hexdigest()
        pki = os.path.join(cls.tmp.name, "pki")
        subprocess.run([sys.executable, os.path.join(SOURCE, "emulators", "cloudemu", "mkpki"), pki,
                        "--serial", "1001", "--hash", hw_hash], check=True, stdout=subprocess.DEVNULL)
        tool = os.path.join(PROGRAMS, "sessionstore")
        subprocess.run([tool, "import-ca", os.path.join(pki, "ca.pem")], env=cls.env, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([tool, "import-client", os.path.join(pki, "client.pem"), os.path.join(pki, "client.key")],
                       env=cls.env, check=True, stdout=subprocess.DEVNULL)
        session = {"login": "dealer@example.ru", "password": "secret", "idSession": "e2e-session",
                   "idDealer": 7, "idUser": 9, "serialNo": 1001, "guidHardware": hw_hash}
        sock = os.path.join(root, "run", "tessavidcommander")
        # The first hand-over of a new dealer keeps no hardware hash; the
        # second, of the same dealer and serial, keeps it.
        for _ in range(2):
            answer = command(sock, {"morlentSession": session})
            assert answer.get("result") == "ok", answer
        shown = subprocess.run([tool, "show"], env=cls.env, check=True, capture_output=True, text=True).stdout
        assert "registered: yes" in shown, shown
        # The profile database opens at start with the registered session.
        cls.stop_server()
        cls.start_server()
        cls.profiles = os.path.join(root, "tessavid", "profiles", "profiles_1001.db")
        deadline = time.monotonic() + 10
        while not os.path.exists(cls.profiles):
            if time.monotonic() > deadline:
                raise RuntimeError("no profiles database: %s" % glob.glob(root + "/**", recursive=True))
            time.sleep(0.05)
        with open(os.path.join(DEMO, "profiles.sql")) as f:
            seed = f.read() + "update ofds set port = %d where id = 1;\n" % cls.ofd_port
        subprocess.run(["sqlite3", cls.profiles], input=seed, text=True, check=True)
        with open(os.path.join(DEMO, "fiscalize-100001.json"), "rb") as f:
            answer, data = cls.call("POST", "/fiscalize.json?" + cls.CLIENT, f.read())
        assert answer.status == 200, (answer.status, answer.reason, data)
        result = json.loads(data)
        assert result.get("result", 0) == 0, data

    @classmethod
    def call(cls, method, path, body=None, password=None, headers=None):
        auth = "%s:%s" % (cls.LOGIN, password or cls.PASSWORD)
        h = {"Authorization": "Basic " + base64.b64encode(auth.encode()).decode(),
             "Content-Type": "application/json"}
        h.update(headers or {})
        conn = http.client.HTTPConnection("127.0.0.1", cls.port, timeout=90)
        conn.request(method, path, body=body, headers=h)
        answer = conn.getresponse()
        data = answer.read()
        conn.close()
        return answer, data

    def last_document(self):
        answer, data = self.call("GET", "/fsstatus.json?" + self.CLIENT)
        self.assertEqual(answer.status, 200, data)
        found = find_key(json.loads(data), "lastDocNumber")
        self.assertIsNotNone(found, data)
        return found



class Cashier(CashierStack):
    # Root puts the check cache on a small file system of its own, to fill it
    # and to make it read-only.
    CACHE_TMPFS = True

    @staticmethod
    def receipt(session, price=10000):
        with open(os.path.join(DEMO, "receipt-cash.json")) as f:
            body = json.load(f)
        body["document"]["sessionId"] = session
        body["document"]["data"]["fiscprops"][0]["fiscprops"][3]["value"] = price
        body["document"]["data"]["fiscprops"][1]["value"] = price
        return json.dumps(body, ensure_ascii=False).encode()

    def test_receipts_and_retries(self):
        before = self.last_document()
        answer, first = self.call("POST", "/fiscalcheck.json?" + self.CLIENT, self.receipt("e2e-r1"))
        self.assertEqual(answer.status, 200, first)
        self.assertEqual(json.loads(first).get("result", 0), 0, first)
        # The first receipt of the day opens the shift too.
        made = self.last_document()
        self.assertGreater(made, before)
        # The same request again: the stored answer byte for byte, no document.
        answer, again = self.call("POST", "/fiscalcheck.json?" + self.CLIENT, self.receipt("e2e-r1"))
        self.assertEqual(answer.status, 200)
        self.assertEqual(again, first)
        self.assertEqual(self.last_document(), made)
        # Another receipt under the same session id: 409, nothing posted.
        answer, _ = self.call("POST", "/fiscalcheck.json?" + self.CLIENT, self.receipt("e2e-r1", 20000))
        self.assertEqual(answer.status, 409)
        self.assertEqual(self.last_document(), made)
        # The XML front end: one more document, an answer xmllint accepts.
        xml = ('<document><sessionid>e2e-x1</sessionid><data><type>1</type><fiscprops>'
               '<prop tag="1059"><fiscprops><prop tag="1214" value="4"/><prop tag="1212" value="1"/>'
               '<prop tag="1030" value="Tea"/><prop tag="1079" value="5000"/><prop tag="1023" value="1"/>'
               '<prop tag="1199" value="1"/></fiscprops></prop><prop tag="1031" value="5000"/>'
               '</fiscprops></data></document>').encode()
        answer, data = self.call("POST", "/fiscalcheck.xml?" + self.CLIENT, xml,
                                 headers={"Content-Type": "application/xml"})
        self.assertEqual(answer.status, 200, data)
        lint = subprocess.run(["xmllint", "--noout", "-"], input=data, capture_output=True)
        self.assertEqual(lint.returncode, 0, lint.stderr)
        self.assertNotIn(b"<result>1", data)
        self.assertEqual(self.last_document(), made + 1)

    def sell(self, session):
        answer, data = self.call("POST", "/fiscalcheck.json?" + self.CLIENT, self.receipt(session))
        return answer, data

    def test_twins_at_once_make_one_document(self):
        answer, data = self.sell("e2e-open")  # the shift is open from here
        self.assertEqual(answer.status, 200, data)
        before = self.last_document()
        answers = [None, None]

        def run(i):
            answers[i] = self.sell("e2e-twin")

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for answer, data in answers:
            self.assertEqual(answer.status, 200, data)
        self.assertEqual(answers[0][1], answers[1][1])
        self.assertEqual(self.last_document(), before + 1)

    def test_storage_busy_sending_to_the_operator(self):
        busy = "ФН занят. Идет отправка документов в ОФД".encode()
        subprocess.run(self.ctl + ["fault", "0", "busy", "on"], check=True, stdout=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            n = 0
            while True:
                # The register notes the storage's state at its next status read.
                self.last_document()
                n += 1
                answer, data = self.sell("e2e-busy-%d" % n)
                if answer.status == 500 or time.monotonic() > deadline:
                    break
            self.assertEqual(answer.status, 500, data)
            self.assertEqual(answer.reason.encode("latin-1"), busy)
        finally:
            subprocess.run(self.ctl + ["fault", "0", "busy", "off"], check=True, stdout=subprocess.DEVNULL)
            # The register re-reads the storage's exchange state in its
            # quiet time (2.5 s after its last task): refused receipts post
            # nothing, so they leave it quiet.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if self.sell("e2e-free-%d" % time.monotonic_ns())[0].status == 200:
                    break
                time.sleep(0.5)

    def test_status_in_json_and_xml(self):
        answer, data = self.call("GET", "/fsstatus.json?" + self.CLIENT)
        self.assertEqual(answer.status, 200, data)
        self.assertIn("fsStatus", json.loads(data))
        answer, data = self.call("GET", "/cashboxstatus.xml?" + self.CLIENT)
        self.assertEqual(answer.status, 200, data)
        lint = subprocess.run(["xmllint", "--noout", "-"], input=data, capture_output=True)
        self.assertEqual(lint.returncode, 0, lint.stderr)
        answer, _ = self.call("GET", "/fsstatus.json?" + self.CLIENT, password="wrong")
        self.assertEqual(answer.status, 401)

    def storage_last(self):
        # The storage module's own count, from the simulator.
        state = subprocess.run(self.ctl + ["state", "0"], check=True, capture_output=True).stdout
        return json.loads(state)["module"]["lastDocumentNumber"]

    def test_readme_receipt_line(self):
        # The README's receipt line, as written, only on this suite's port.
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            lines = [line.strip() for line in f if line.strip().startswith("curl ") and "receipt-cash.json" in line]
        self.assertEqual(len(lines), 1, lines)
        line = lines[0].replace("127.0.0.1:8088", "127.0.0.1:%d" % self.port)
        self.assertNotEqual(line, lines[0])
        before = self.last_document()
        shown = []
        for _ in range(2):
            run = subprocess.run(["bash", "-c", line], cwd=SOURCE, capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertRegex(run.stdout, r'^"tag":1077,"value":[0-9]+\n$')
            shown.append(run.stdout)
        # Run twice: the stored answer, the same sign, one receipt.
        self.assertEqual(shown[0], shown[1])
        made = self.last_document()
        self.assertGreater(made, before)
        self.assertEqual(self.storage_last(), made)

    def test_unplugged_board(self):
        answer, data = self.sell("e2e-plug-open")  # the shift is open from here
        self.assertEqual(answer.status, 200, data)
        before = self.storage_last()
        subprocess.run(self.ctl + ["unplug", "0"], check=True, stdout=subprocess.DEVNULL)
        try:
            answer, failed = self.sell("e2e-unplugged")
            # The register refuses: its failure in a 200, or no answer in time.
            self.assertIn(answer.status, (200, 408), failed)
            if answer.status == 200:
                self.assertNotEqual(json.loads(failed)["document"]["result"], 0, failed)
        finally:
            subprocess.run(self.ctl + ["replug", "0"], check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(self.storage_last(), before)
        # The refusal is one a retry may pass: it is not kept, and a plain
        # retry runs again; until the register has found its board back,
        # each run is refused anew.
        deadline = time.monotonic() + 30
        while True:
            answer, data = self.call("POST", "/fiscalcheck.json?" + self.CLIENT, self.receipt("e2e-unplugged"))
            done = answer.status == 200 and json.loads(data)["document"]["result"] == 0
            if done or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertTrue(done, (answer.status, data))
        self.assertEqual(self.storage_last(), before + 1)
        # From now on the success is the stored answer, also with cache2ass.
        answer, again = self.call("POST", "/fiscalcheck.json?cache2ass=true&" + self.CLIENT,
                                  self.receipt("e2e-unplugged"))
        self.assertEqual(again, data)
        self.assertEqual(self.storage_last(), before + 1)

    def test_status_and_report_routes(self):
        # Reads and reports (the settlement report makes a document) in both
        # front ends; every XML answer is well-formed.
        routes = ("fsstatus", "cashboxstatus", "cashboxversion", "fiscaldoc?number=1&", "xreport", "calcreport")
        for route in routes:
            name, _, query = route.partition("?")
            for kind in ("json", "xml"):
                with self.subTest(route=name, kind=kind):
                    answer, data = self.call("GET", "/%s.%s?%s%s" % (name, kind, query, self.CLIENT))
                    self.assertEqual(answer.status, 200, data)
                    if kind == "json":
                        self.assertEqual(answer.getheader("Content-Type"), "text/json; charset=utf-8")
                        if name == "cashboxversion":
                            # Built by the front end: its four members, no result.
                            self.assertEqual(sorted(json.loads(data)["cashboxVersion"]),
                                             ["model", "modelstr", "subver", "ver"], data)
                        else:
                            self.assertEqual(find_key(json.loads(data), "result"), 0, data)
                    else:
                        self.assertEqual(answer.getheader("Content-Type"), "text/xml; charset=utf-8")
                        lint = xmllint(data)
                        self.assertEqual(lint.returncode, 0, (lint.stderr, data))
                    answer, data = self.call("GET", "/%s.%s?%s%s" % (name, kind, query, self.CLIENT),
                                             password="demo12345")
                    self.assertEqual(answer.status, 401, data)
                    self.assertIn("Basic", answer.getheader("WWW-Authenticate", ""))

    def test_retry_after_a_restart(self):
        answer, first = self.sell("e2e-restart")
        self.assertEqual(answer.status, 200, first)
        made = self.storage_last()
        self.stop_server()
        self.start_server()
        # The stored answer outlives the process: the same bytes, no document.
        answer, again = self.sell("e2e-restart")
        self.assertEqual((answer.status, again), (200, first))
        self.assertEqual(self.storage_last(), made)

    def test_documents_reach_the_operator(self):
        answer, data = self.sell("e2e-ofd")
        self.assertEqual(answer.status, 200, data)
        number = json.loads(data)["document"]["data"]["docNumber"]
        answer, status = self.call("GET", "/fsstatus.json?" + self.CLIENT)
        wanted = "fs=%s doc=%d type=3 " % (find_key(json.loads(status), "fsNumber"), number)
        # The register sends in its quiet time, at the latest 30 s on.
        deadline = time.monotonic() + 60
        while True:
            with open(self.ofd_out) as f:
                lines = [line for line in f if wanted in line]
            if lines or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(len(lines), 1, wanted)
        self.assertTrue(lines[0].rstrip().endswith("accepted"), lines[0])

    def assert_cache_refuses(self, session, reason):
        # The client is told why, the register is never asked, and a retry
        # once the cache can write again makes the receipt exactly once.
        before = self.storage_last()
        answer, data = self.sell(session)
        self.assertEqual((answer.status, answer.reason), (500, "Internal server error: " + reason), data)
        self.assertEqual(self.storage_last(), before)
        return before

    def assert_retry_makes_one(self, session, before):
        answer, data = self.sell(session)
        self.assertEqual(answer.status, 200, data)
        self.assertEqual(json.loads(data)["document"]["result"], 0, data)
        answer, again = self.sell(session)
        self.assertEqual(again, data)
        self.assertEqual(self.storage_last(), before + 1)

    def test_cache_on_a_full_disk(self):
        if not self.cache_mount:
            self.skipTest("needs root and a tmpfs mount")
        answer, data = self.sell("e2e-full-open")  # the shift is open from here
        self.assertEqual(answer.status, 200, data)
        # Without its write-ahead log, every write of the cache needs new space.
        checkpoint = subprocess.run(["sqlite3", os.path.join(self.cache_mount, "http.cache")],
                                    input=".timeout 10000\npragma wal_checkpoint(truncate);\n",
                                    capture_output=True, text=True)
        self.assertEqual(checkpoint.returncode, 0, checkpoint.stderr)
        filler = os.path.join(self.cache_mount, "filler")
        try:
            fill(filler)
            before = self.assert_cache_refuses("e2e-full", "no space left on device")
        finally:
            os.remove(filler)
        self.assert_retry_makes_one("e2e-full", before)

    def test_cache_on_a_read_only_folder(self):
        if not self.cache_mount:
            self.skipTest("needs root and a tmpfs mount")
        answer, data = self.sell("e2e-ro-open")  # the shift is open from here
        self.assertEqual(answer.status, 200, data)
        # Files open for writing keep a file system writable: the server
        # starts on the read-only cache.
        self.stop_server()
        try:
            subprocess.run(["mount", "-o", "remount,ro", self.cache_mount], check=True)
            self.start_server()
            before = self.assert_cache_refuses("e2e-ro", "read-only file system")
        finally:
            self.stop_server()
            subprocess.run(["mount", "-o", "remount,rw", self.cache_mount], check=True)
            self.start_server()
        self.assert_retry_makes_one("e2e-ro", before)


def api_reference():
    with open(os.path.join(SOURCE, "docs", "api.md"), encoding="utf-8") as f:
        return f.read()


def fenced_blocks(text):
    """The fenced blocks of a markdown text: (info string, content)."""
    blocks, info, lines = [], None, []
    for line in text.split("\n"):
        if info is None:
            if line.startswith("```"):
                info, lines = line[3:].strip(), []
        elif line == "```":
            blocks.append((info, "\n".join(lines) + "\n"))
            info = None
        else:
            lines.append(line)
    return blocks


def marked_table(text, name):
    """The rows (lists of cells, the heading and rule left out) of the table
    between "<!-- name: ..." and "<!-- end of name -->"."""
    body = text.split("<!-- %s:" % name, 1)[1].split("<!-- end of %s -->" % name, 1)[0]
    rows = [line for line in body.split("\n") if line.startswith("|")]
    return [[cell.strip() for cell in row.strip("|").split("|")] for row in rows[2:]]


# What the reference's answers show as "those of one run": numbers and times
# that differ from one run to the next; only their presence is checked.
VARYING_KEYS = {"docNumber", "lastDocNumber", "firstDocNumber", "cycleNumber", "lastCheckNumber", "dt",
                "cycleOpened", "cycleClosed", "lastDocDt", "firstDocDt", "expirationDt", "cash", "state",
                "offlineDocsCount", "docIsReading"}
VARYING_TAGS = {"1012", "1038", "1040", "1042", "1077", "1196", "1097", "1098"}


def json_mismatch(shown, real, path="", varying=False):
    """Why the real answer lacks what the shown one has; None when it has it
    all: every member shown, with the value shown, a list's entries each
    found in the real list (entries of a tag among those of that tag)."""
    if isinstance(shown, dict):
        if not isinstance(real, dict):
            return "%s: not an object: %r" % (path, real)
        varying = varying or str(shown.get("tag")) in VARYING_TAGS
        for key, value in shown.items():
            if key not in real:
                return "%s: no member %s" % (path, key)
            why = json_mismatch(value, real[key], path + "." + key, varying or key in VARYING_KEYS)
            if why:
                return why
        return None
    if isinstance(shown, list):
        if not isinstance(real, list):
            return "%s: not a list: %r" % (path, real)
        for i, entry in enumerate(shown):
            candidates = [r for r in real if not isinstance(entry, dict) or "tag" not in entry
                          or (isinstance(r, dict) and r.get("tag") == entry["tag"])]
            if not any(json_mismatch(entry, r, path, varying) is None for r in candidates):
                return "%s[%d]: %s not found in %s" % (path, i, json.dumps(entry, ensure_ascii=False),
                                                      json.dumps(candidates, ensure_ascii=False)[:2000])
        return None
    if not varying and shown != real:
        return "%s: %r, not %r" % (path, real, shown)
    return None


def xml_mismatch(shown, real, path="", varying=False):
    """As json_mismatch, for XML elements: attributes, text and children
    shown (children matched by name and their "tag" attribute)."""
    path = "%s/%s" % (path, shown.tag)
    varying = varying or shown.tag in VARYING_KEYS or shown.get("tag") in VARYING_TAGS
    for name, value in shown.attrib.items():
        if name not in real.attrib or (not varying and real.get(name) != value):
            return "%s@%s: %r, not %r" % (path, name, real.get(name), value)
    text = (shown.text or "").strip()
    if text and not varying and (real.text or "").strip() != text:
        return "%s: %r, not %r" % (path, real.text, text)
    for child in shown:
        candidates = [r for r in real if r.tag == child.tag and r.get("tag") == child.get("tag")]
        if not any(xml_mismatch(child, r, path, varying) is None for r in candidates):
            return "%s: no %s%s like the one shown" % (path, child.tag,
                                                      ' tag="%s"' % child.get("tag") if child.get("tag") else "")
    return None


def reason_pattern(text):
    """A status table's reason text as a pattern: a <placeholder> stands for
    any text, "100 / 115" for either number."""
    if " / " in text:
        first, second = text.rsplit(" / ", 1)
        text = first.rsplit(" ", 1)[0] + " <alternative>" if second.isdigit() else text
        alternatives = "(%s|%s)" % (first.rsplit(" ", 1)[1], second) if second.isdigit() else None
    else:
        alternatives = None
    parts = re.split(r"(<[a-z]+>)", text)
    return "".join((alternatives if p == "<alternative>" else ".+") if re.fullmatch(r"<[a-z]+>", p)
                   else re.escape(p) for p in parts)


class Reference(CashierStack):
    """docs/api.md holds: its examples run as written, in its order, on a
    freshly fiscalised register, each answer has what the page shows; its
    tables of receipt kinds and statuses are the server's."""

    def shell(self, command):
        command = command.replace("127.0.0.1:8088", "127.0.0.1:%d" % self.port)
        return subprocess.run(["bash", "-c", command], cwd=SOURCE, capture_output=True, timeout=120)

    def test_examples_as_written(self):
        import xml.etree.ElementTree as ElementTree
        blocks = fenced_blocks(api_reference())
        examples = [(i, block) for i, (info, block) in enumerate(blocks) if info == "sh example"]
        self.assertGreaterEqual(len(examples), 20)
        for n, (i, example) in enumerate(examples):
            shown = blocks[i + 1] if i + 1 < len(blocks) and blocks[i + 1][0].endswith(" answer") else None
            url = [line for line in example.split("\n") if "8088" in line][0].strip()
            with self.subTest(example=n, url=url[:100]):
                run = self.shell(example)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIsNotNone(shown, "an example without its answer")
                if shown[0] == "json answer":
                    why = json_mismatch(json.loads(shown[1]), json.loads(run.stdout))
                else:
                    self.assertEqual(xmllint(run.stdout).returncode, 0, run.stdout)
                    why = xml_mismatch(ElementTree.fromstring(shown[1]), ElementTree.fromstring(run.stdout))
                self.assertIsNone(why, run.stdout.decode()[:3000])

    def kind_receipt(self, session, kind):
        props = [{"tag": 1059, "fiscprops": [{"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
                                             {"tag": 1030, "value": "Чай"}, {"tag": 1079, "value": 100},
                                             {"tag": 1023, "value": "1"}, {"tag": 1199, "value": 1}]},
                 {"tag": 1031, "value": 100}]
        data = {"type": kind}
        if kind >= 7:
            # A correction carries no items: its amount at the "tax" rate.
            props = [{"tag": 1173, "value": 0},
                     {"tag": 1174, "fiscprops": [{"tag": 1177, "value": "Сбой"},
                                                 {"tag": 1178, "value": "Sat, 12 Dec 2026 10:00:00 +0300"},
                                                 {"tag": 1179, "value": "1"}]}, props[-1]]
            data["tax"] = 1
        body = {"document": {"sessionId": session, "data": dict(data, fiscprops=props)}}
        answer, data = self.call("POST", "/fiscalcheck.json?" + self.CLIENT,
                                 json.dumps(body, ensure_ascii=False).encode())
        self.assertEqual(answer.status, 200, data)
        return json.loads(data)["document"]

    def test_receipt_kinds_table(self):
        rows = marked_table(api_reference(), "receipt kinds")
        served = {int(row[0].strip("`")): row for row in rows}
        self.assertEqual(sorted(served), [1, 2, 4, 5, 7, 9])
        # Cash in the drawer first, for the kinds that pay out.
        self.assertEqual(self.kind_receipt("kinds-cash", 1)["result"], 0)
        for kind in range(0, 12):
            with self.subTest(kind=kind):
                document = self.kind_receipt("kinds-%d" % kind, kind)
                if kind not in served:
                    self.assertEqual(document["result"], 106, document)
                    continue
                self.assertEqual(document["result"], 0, document)
                sign = int(served[kind][2].split()[0])
                found = [p["value"] for p in document["data"]["fiscprops"] if p["tag"] == 1054]
                self.assertEqual(found, [sign], document)
                self.assertEqual(document["data"]["docType"], int(served[kind][3]), document)

    def test_times_in_one_zone(self):
        # Every RFC 2822 time of the answers names the zone of the
        # documents' 1012 (the register's, Moscow in the demo profile),
        # whatever the machine's zone: the shift's opening and closing read
        # from the board, the status's clock, the test receipt's time.
        def offset(text):
            return email.utils.parsedate_tz(text)[9]

        receipt = self.kind_receipt("times-1", 1)
        self.assertEqual(receipt["result"], 0, receipt)
        made = [p["value"] for p in receipt["data"]["fiscprops"] if p["tag"] == 1012][0]
        answer, data = self.call("GET", "/cycleclose.json?" + self.CLIENT)
        self.assertEqual(json.loads(data)["document"]["result"], 0, data)
        answer, data = self.call("GET", "/cashboxstatus.json?" + self.CLIENT)
        status = json.loads(data)["cashboxStatus"]
        answer, data = self.call("GET", "/testfiscalcheck.json?" + self.CLIENT)
        tested = json.loads(data)["document"]
        self.assertEqual(tested["result"], 0, data)
        self.assertEqual(offset(made), 3 * 3600, made)
        for text in (status["dt"], status["cycleOpened"], status["cycleClosed"], tested["dt"]):
            self.assertEqual(offset(text), offset(made), (text, made))
        # The closing is the shift's last moment, not hours away from now.
        closed = email.utils.mktime_tz(email.utils.parsedate_tz(status["cycleClosed"]))
        self.assertLess(abs(closed - time.time()), 120, status["cycleClosed"])

    def test_statuses_table(self):
        rows = marked_table(api_reference(), "statuses")
        table = {}
        for row in rows:
            table.setdefault(int(row[0]), []).append(row[1].replace("`", ""))
        receipt = self.kind_receipt("statuses-1", 1)
        self.assertEqual(receipt["result"], 0, receipt)
        auth = "Basic " + base64.b64encode(("%s:%s" % (self.LOGIN, self.PASSWORD)).encode()).decode()
        conflict = json.dumps({"document": {"sessionId": "statuses-1", "data": {"type": 2}}}).encode()
        # The rows a request can bring about here: what to send, what the
        # status line is.
        tries = [
            (400, "PUT", "/fsstatus.json?" + self.CLIENT, None, {"Authorization": auth}),
            (401, "GET", "/fsstatus.json?" + self.CLIENT, None, {}),
            (404, "GET", "/nosuchroute.json?" + self.CLIENT, None, {"Authorization": auth}),
            (406, "POST", "/fiscalcheck.json?" + self.CLIENT, b"{not json", {"Authorization": auth}),
            (409, "POST", "/fiscalcheck.json?" + self.CLIENT, conflict, {"Authorization": auth}),
            (415, "POST", "/fiscalcheck.json?" + self.CLIENT, conflict, {"Authorization": auth,
                                                                        "Content-Encoding": "gzip"}),
            (451, "GET", "/fsstatus.json?frmodel=5&frserial=100001", None, {"Authorization": auth}),
            (451, "GET", "/fsstatus.json?cabinetid=nobody&" + self.CLIENT, None, {"Authorization": auth}),
            (501, "GET", "/fsstatus.txt?" + self.CLIENT, None, {"Authorization": auth}),
        ]
        for status, method, path, body, headers in tries:
            with self.subTest(status=status, path=path):
                answer, _ = self.request(method, path, headers, body)
                self.assertEqual(answer.status, status)
                reason = answer.reason.encode("latin-1").decode("utf-8")
                self.assertTrue(any(re.fullmatch(reason_pattern(text), reason) for text in table[status]),
                                (reason, table[status]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
