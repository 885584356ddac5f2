#!/usr/bin/env python3
"""End to end: the real fiscal server over the board simulator and the OFD
emulator, driven with http.client. Every program gets its own ports and a
temporary work root. Usage: e2e_api.py <build dir>"""

import base64
import glob
import hashlib
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
DEMO = os.path.join(SOURCE, "scripts", "demo")
BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.environ.get("NALVEX_BUILD_DIR", "build")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


class Stack(unittest.TestCase):
    """The board simulator, the OFD emulator and the fiscal server; no tests."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.tmp.name
        cls.procs = []
        sim_dir = os.path.join(root, "boardsim")
        os.makedirs(sim_dir, mode=0o700)
        out = os.path.join(sim_dir, "boardsim.out")
        cls.procs.append(spawn([os.path.join(BUILD, "bin", "boardsim"), "--dir", sim_dir, "--boards", "1"], out))
        wait_line(out, "READY", cls.procs[-1])
        ctl = [os.path.join(BUILD, "bin", "boardsimctl"), os.path.join(sim_dir, "control.sock")]
        subprocess.run(ctl + ["provision", "0", "5", "100001", "name=Nalvex_FS_board", "version=1.0"],
                       check=True, stdout=subprocess.DEVNULL)
        ofd_out = os.path.join(root, "ofdemu.out")
        cls.procs.append(spawn([os.path.join(BUILD, "bin", "ofdemu"), "--listen", "127.0.0.1", "--port", "0"], ofd_out))
        wait_line(ofd_out, "READY", cls.procs[-1])
        cls.port = free_port()
        conf = os.path.join(root, "nalvex", ".config")
        os.makedirs(conf, mode=0o700)
        with open(os.path.join(conf, "tessavidlistener.conf"), "w") as f:
            f.write("[LISTENER]\nhost=127.0.0.1\nport=%d\nmaxRequestSize=4194304\n" % cls.port)
        cls.ctl = ctl
        cls.ofd_port = int(wait_line(ofd_out, "READY", cls.procs[-1]).split()[-1])
        cls.env = env = dict(os.environ, ALLUSERSPROFILE=root, TESSAVID_GUARD_PORT=str(free_port()),
                   NALVEX_SYSTEMD_UNIT_DIR=os.path.join(root, "units"),
                   NALVEX_BOARDSIM_SOCKET=os.path.join(sim_dir, "usb.sock"), NALVEX_DRY_RUN="1",
                   LD_LIBRARY_PATH=os.path.join(BUILD, "simusb"))
        cls.start_server()

    @classmethod
    def start_server(cls):
        cls.server = spawn([os.path.join(BUILD, "bin", "tessavid"), "-exec"],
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
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            p.terminate()
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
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


def find_key(value, key):
    if isinstance(value, dict):
        if key in value:
            return value[key]
        value = list(value.values())
    if isinstance(value, list):
        for item in value:
            found = find_key(item, key)
            if found is not None:
                return found
    return None


class Cashier(Stack):
    """A registered server (client certificate and a logged-in session of
    serial 1001), its profile seeded from scripts/demo, the board fiscalised
    over HTTP; a cashier then works for real."""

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
        tool = os.path.join(BUILD, "bin", "sessionstore")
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
            assert command(sock, {"morlentSession": session}) == {"result": "ok"}
        shown = subprocess.run([tool, "show"], env=cls.env, check=True, capture_output=True, text=True).stdout
        assert "registered: yes" in shown, shown
        # The profile database opens at start with the registered session.
        cls.server.terminate()
        cls.server.wait(15)
        cls.procs.remove(cls.server)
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
