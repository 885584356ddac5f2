#!/usr/bin/env python3
"""End to end: the real fiscal server over the board simulator and the OFD
emulator, driven with http.client. Every program gets its own ports and a
temporary work root. Usage: e2e_api.py <build dir>"""

import base64
import http.client
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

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


class Server(unittest.TestCase):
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
        env = dict(os.environ, ALLUSERSPROFILE=root, TESSAVID_GUARD_PORT=str(free_port()),
                   NALVEX_SYSTEMD_UNIT_DIR=os.path.join(root, "units"),
                   NALVEX_BOARDSIM_SOCKET=os.path.join(sim_dir, "usb.sock"), NALVEX_DRY_RUN="1",
                   LD_LIBRARY_PATH=os.path.join(BUILD, "simusb"))
        cls.server = spawn([os.path.join(BUILD, "bin", "tessavid"), "-exec"], os.path.join(root, "tessavid.out"), env)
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
        cls.tmp.cleanup()

    def request(self, method, path, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request(method, path, body=body, headers=headers or {})
        answer = conn.getresponse()
        data = answer.read()
        conn.close()
        return answer, data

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
