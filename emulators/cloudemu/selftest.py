#!/usr/bin/env python3
"""Self-test of the cloud emulator with standard-library clients."""
import base64
import gzip
import hashlib
import http.client
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
DATA_PACK = "/kestrune/api/WebDataPackPost"
HASH = hashlib.sha256(b"cloudemu test machine").hexdigest()  # mkpki's default, in the "client" certificate


def document(kind, **changes):
    doc = {"uid": "u-%d" % kind, "creationDt": "2026-01-01T10:00:00", "regNo": "0000000001012345", "number": 7,
           "type": kind, "fiscalCode": 12345, "fsNumber": "9999078900001234", "body": "{}"}
    doc.update(changes)
    return {k: v for k, v in doc.items() if v is not None}


def data_pack(**module_keys):
    module = {"serialNo": "1001", "guidHardware": HASH, "idHardSoft": 6}
    module.update(module_keys)
    after = "0" if not module_keys else "9223372036854775807"
    return {"params": {"afterChId": after, "ostrevan": module},
            "session": {"idSession": "s", "idDealer": "42", "idUser": "7"}}


class CloudEmuTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.pki = os.path.join(cls.tmp.name, "pki")
        subprocess.run([sys.executable, os.path.join(HERE, "mkpki"), cls.pki], check=True)
        cls.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "cloudemu"), "--pki", cls.pki,
                                     "--plain-port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
        words = cls.proc.stdout.readline().split()
        assert words[0] == "READY", words
        cls.port, cls.control_port, cls.plain_port = map(int, words[1:4])

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait()
        cls.proc.stdout.close()
        cls.proc.stderr.close()
        cls.tmp.cleanup()

    def setUp(self):
        # Connections the tests leave to the garbage collector are fine here.
        warnings.simplefilter("ignore", ResourceWarning)
        self.control("POST", "/reset")
        # The session of data_pack() counts as one the cloud issued.
        self.control("POST", "/session", {"idSession": "s", "idDealer": "42", "idUser": "7"})

    # --- helpers -------------------------------------------------------------
    def control(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=30)
        conn.request(method, path, json.dumps(body or {}), {"Content-Type": "application/json"})
        answer = json.loads(conn.getresponse().read())
        conn.close()
        return answer

    def context(self, client=None):
        ctx = ssl.create_default_context(cafile=os.path.join(self.pki, "ca.pem"))
        if client:
            ctx.load_cert_chain(os.path.join(self.pki, client + ".pem"), os.path.join(self.pki, client + ".key"))
        return ctx

    def https(self, client=None):
        return http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context(client), timeout=30)

    def post_pack(self, conn, pack, headers=None):
        h = {"Content-Type": "application/json", "Accept-Encoding": "gzip"}
        h.update(headers or {})
        conn.request("POST", DATA_PACK, json.dumps(pack, separators=(",", ":")), h)
        response = conn.getresponse()
        return response, response.read()

    # --- tests ---------------------------------------------------------------
    def test_login_session_cookie_and_keep_alive(self):
        conn = self.https()
        conn.request("GET", "/kestrune/api/LoginSession?idHardSoft=6&login=u&password=p")
        response = conn.getresponse()
        answer = json.loads(response.read())
        self.assertEqual(response.status, 200)
        self.assertEqual(len(answer["idSession"]), 36)
        self.assertEqual((answer["idDealer"], answer["idUser"]), (42, 7))
        self.assertFalse(answer["blockedDealer"] or answer["blockedUser"])
        self.assertIn("cloudsid=", response.getheader("Set-Cookie"))
        conn.request("GET", "/kestrune/api/LoginSession?idHardSoft=6&login=u&password=p",
                     headers={"Cookie": response.getheader("Set-Cookie").split(";")[0]})
        second = conn.getresponse()
        second.read()
        self.assertIsNone(second.getheader("Set-Cookie"))
        requests = self.control("GET", "/log")["requests"]
        self.assertEqual(requests[0]["query"], "idHardSoft=6&login=u&password=p")
        self.assertEqual(requests[0]["conn"], requests[1]["conn"])  # one kept-alive connection

    def test_client_certificate_cn_is_joined(self):
        conn = self.https("client")
        conn.request("GET", "/kestrune/api/LoginSession?idHardSoft=6&login=u&password=p")
        conn.getresponse().read()
        cn = self.control("GET", "/log")["requests"][0]["cn"]
        self.assertRegex(cn, r"^term_1001ver_6hash_[0-9a-f]{64}$")

    def test_data_pack_checks(self):
        conn = self.https("client")
        response, body = self.post_pack(conn, data_pack(genSertificate={}))
        self.assertEqual(response.status, 200)
        self.assertEqual(json.loads(body), {"ostrevan": {"serialNo": "1001", "guidHardware": HASH}})
        bad = data_pack()
        bad["params"]["ostrevan"]["idHardSoft"] = "6"
        cases = [
            (bad, {}, "idHardSoft must be the number 6"),
            (dict(data_pack(), extra=1), {}, "exactly params and session"),
            (data_pack(), {"Content-Type": "text/plain"}, "Content-Type"),
            (data_pack(), {"Accept-Encoding": "identity"}, "Accept-Encoding"),
        ]
        number = data_pack()
        number["session"]["idDealer"] = 42
        cases.append((number, {}, "session.idDealer must be decimal text"))
        for pack, headers, rule in cases:
            response, body = self.post_pack(conn, pack, headers)
            self.assertEqual(response.status, 400, rule)
            self.assertIn(rule, json.loads(body)["check"])
        response, body = self.post_pack(conn, data_pack(docsCheck=[document(3), document(4)],
                                                        docsCicleOpen=[document(2)]))
        self.assertEqual(json.loads(body), {"docsCheck": 2, "docsCicleOpen": 1})
        response, body = self.post_pack(conn, data_pack())
        profile = {"serialNo": "1001", "guidHardware": HASH, "settings": {}}
        self.assertEqual(json.loads(body), dict(profile, ostrevan=profile))
        self.control("POST", "/profile", {"serialNo": "1001", "settings": {"a": 1}})
        response, body = self.post_pack(conn, data_pack())
        profile = {"serialNo": "1001", "settings": {"a": 1}}
        self.assertEqual(json.loads(body), dict(profile, ostrevan=profile))
        keys = [r["key"] for r in self.control("GET", "/log")["requests"] if r["check"] == "ok"]
        self.assertEqual(keys, ["genSertificate", "documents", "settings", "settings"])

    def test_scripts(self):
        self.control("POST", "/script", {"path": DATA_PACK, "key": "status", "status": 503})
        self.control("POST", "/script", {"path": DATA_PACK, "json": {"a": 1}, "gzip": "GZIP"})
        self.control("POST", "/script", {"path": DATA_PACK, "json": {"a": 1}, "gzip": "gzip", "corruptGzip": True})
        conn = self.https("client")
        # The status script waits for a status pack; this one is a download.
        response, body = self.post_pack(conn, data_pack())
        self.assertEqual(response.getheader("Content-Encoding"), "GZIP")
        self.assertEqual(json.loads(gzip.decompress(body)), {"a": 1})
        response, body = self.post_pack(conn, data_pack())
        with self.assertRaises(Exception):
            gzip.decompress(body)
        response, body = self.post_pack(conn, data_pack(kkms=[], status={}))
        self.assertEqual(response.status, 503)
        self.control("POST", "/script", {"path": DATA_PACK, "action": "drop"})
        with self.assertRaises((http.client.HTTPException, OSError)):
            self.post_pack(self.https("client"), data_pack())
        self.control("POST", "/script", {"path": "/x", "challenge": {"user": "u", "password": "p"},
                                         "json": {"ok": 1}})
        conn = self.https()
        conn.request("GET", "/x")
        response = conn.getresponse()
        response.read()
        self.assertEqual(response.status, 401)
        self.assertIn("Basic", response.getheader("WWW-Authenticate"))
        conn.request("GET", "/x", headers={"Authorization": "Basic " + base64.b64encode(b"u:p").decode()})
        response = conn.getresponse()
        self.assertEqual(json.loads(response.read()), {"ok": 1})

    def test_tls_server_certificates(self):
        for cert in ("server-expired", "server-wronghost", "server-unknownca"):
            self.control("POST", "/tls", {"cert": cert})
            with self.assertRaises(ssl.SSLCertVerificationError, msg=cert):
                self.https().request("GET", "/kestrune/api/LoginSession")
        self.assertEqual(self.control("GET", "/log")["requests"], [])
        self.control("POST", "/tls", {"cert": "server", "client": "require"})
        with self.assertRaises((ssl.SSLError, OSError)):
            conn = self.https()
            conn.request("GET", "/kestrune/api/LoginSession")
            conn.getresponse().read()
        conn = self.https("client")
        conn.request("GET", "/kestrune/api/LoginSession")
        self.assertEqual(conn.getresponse().status, 200)

    def test_pki_files_and_added_client(self):
        self.assertEqual(os.stat(self.pki).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(os.path.join(self.pki, "client.key")).st_mode & 0o777, 0o600)
        subprocess.run([sys.executable, os.path.join(HERE, "mkpki"), self.pki, "client", "extra", "--serial", "77",
                        "--ver", "5", "--hash", "ABCDEF", "--not-after", "-60", "--other-ca"], check=True)
        out = subprocess.run(["openssl", "x509", "-in", os.path.join(self.pki, "extra.pem"), "-noout", "-subject",
                              "-issuer", "-checkend", "0"], capture_output=True, text=True)
        self.assertNotEqual(out.returncode, 0)  # expired
        self.assertIn("CN = term_77ver_5hash_, CN = ABCDEF", out.stdout)
        self.assertIn("Unknown Test CA", out.stdout)
        for name in ("client-expired", "client-expired-minute"):
            out = subprocess.run(["openssl", "x509", "-in", os.path.join(self.pki, name + ".pem"), "-noout",
                                  "-checkend", "0"], capture_output=True)
            self.assertNotEqual(out.returncode, 0, name)
        upper = subprocess.run(["openssl", "x509", "-in", os.path.join(self.pki, "client-upper.pem"), "-noout",
                                "-subject"], capture_output=True, text=True).stdout
        self.assertRegex(upper, r"hash_, CN = [0-9A-F]{64}")

    def test_plain_port(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.plain_port, timeout=30)
        conn.request("GET", "/kestrune/api/LoginSession?idHardSoft=6&login=u&password=p")
        self.assertEqual(conn.getresponse().status, 200)

    def ws_connect(self, client="client"):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        sock = self.context(client).wrap_socket(raw, server_hostname="127.0.0.1")
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall(("GET /kestrune/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                      % key).encode())
        reader = sock.makefile("rb")
        status = reader.readline()
        while reader.readline() not in (b"\r\n", b""):
            pass
        return sock, reader, status

    @staticmethod
    def ws_send(sock, opcode, payload):
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        sock.sendall(bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked)

    @staticmethod
    def ws_receive(reader):
        b0, b1 = reader.read(2)
        return b0 & 0x0F, reader.read(b1 & 0x7F)

    def test_websocket(self):
        sock, reader, status = self.ws_connect()
        self.assertIn(b"101", status)
        self.ws_send(sock, 0x1, b'{"session":{"idSession":"s","idDealer":"42","idUser":"7"}}')
        self.ws_send(sock, 0x9, b"session-id")
        self.assertEqual(self.ws_receive(reader), (0xA, b"session-id"))
        self.control("POST", "/ws/push", {"text": '{"changed":true}'})
        self.assertEqual(self.ws_receive(reader), (0x1, b'{"changed":true}'))
        self.control("POST", "/ws/push", {"binaryHex": "00ff"})
        self.assertEqual(self.ws_receive(reader), (0x2, b"\x00\xff"))
        self.ws_send(sock, 0x8, struct.pack("!H", 1000))
        self.assertEqual(self.ws_receive(reader)[0], 0x8)
        events = [(e["event"], e.get("data", e.get("payload", e.get("code"))))
                  for e in self.control("GET", "/log")["ws"]]
        self.assertEqual(events[:4], [("open", None), ("text", '{"session":{"idSession":"s","idDealer":"42","idUser":"7"}}'),
                                      ("ping", "session-id"), ("close", 1000)])
        sock.close()

    def test_websocket_needs_certificate_and_issued_session(self):
        sock, reader, status = self.ws_connect(client=None)
        self.assertIn(b"403", status)
        sock.close()
        sock, reader, status = self.ws_connect()
        self.assertIn(b"101", status)
        self.ws_send(sock, 0x1, b'{"session":{"idSession":"never-issued","idDealer":"42","idUser":"7"}}')
        opcode, payload = self.ws_receive(reader)
        self.assertEqual((opcode, struct.unpack("!H", payload[:2])[0]), (0x8, 1008))
        sock.close()
        refused = [e.get("reason") for e in self.control("GET", "/log")["ws"] if e["event"] == "refused"]
        self.assertEqual(refused, ["no client certificate", "Session not found"])

    def test_service_refusals(self):
        """What a real service refuses, each with the error map of its table."""
        self.control("POST", "/session", {"idSession": "other-dealer", "idDealer": "43", "idUser": "7"})
        subprocess.run([sys.executable, os.path.join(HERE, "mkpki"), self.pki, "client", "serial-1002",
                        "--serial", "1002", "--ver", "6", "--hash", HASH], check=True, stdout=subprocess.DEVNULL)

        def session(**changes):
            pack = data_pack(kkms=[], status={})
            pack["session"].update(changes)
            return pack

        cases = [  # (name, client certificate, pack, result code)
            ("session never issued", "client", session(idSession="never"), 1),
            ("dealer of another session", "client", session(idDealer="999"), 2),
            ("user of another session", "client", session(idUser="8"), 2),
            ("session of another dealer", "client", session(idSession="other-dealer"), 2),
            ("no client certificate", None, data_pack(kkms=[], status={}), 3),
            ("certificate of another serial", "serial-1002", data_pack(kkms=[], status={}), 4),
            ("certificate with the hash in capitals", "client-upper", data_pack(kkms=[], status={}), 4),
            ("certificate of another hardware hash", "client", data_pack(kkms=[], status={}), None),
            ("junk document", "client", data_pack(docsCheck=[{"junk": 1}]), 5),
            ("receipt under the shift key", "client", data_pack(docsCicleOpen=[document(3)]), 5),
            ("document number as text", "client", data_pack(docsCheck=[document(3, number="7")]), 5),
            ("document without storage number", "client", data_pack(docsCheck=[document(3, fsNumber=None)]), 5),
            ("command results as ids", "client", data_pack(commandResults=["c1"]), 6),
            ("command result flag as text", "client",
             data_pack(commandResults=[{"id": "c1", "command": "x", "resultIsError": "true"}]), 6),
        ]
        other_hash = data_pack(kkms=[], status={})
        other_hash["params"]["ostrevan"]["guidHardware"] = "ab" * 32
        cases[7] = ("certificate of another hardware hash", "client", other_hash, 4)
        for name, client, pack, code in cases:
            with self.subTest(name):
                response, body = self.post_pack(self.https(client), pack)
                self.assertEqual(response.status, 200)
                answer = json.loads(body)
                self.assertEqual(answer.get("result"), code, answer)
                self.assertIsInstance(answer.get("resultDescription"), str)
        # Refused packs are logged as such; the enrolment needs no certificate.
        checks = [r["check"] for r in self.control("GET", "/log")["requests"]]
        self.assertTrue(all(c.startswith("refused: ") for c in checks), checks)
        response, body = self.post_pack(self.https(), data_pack(genSertificate={}))
        self.assertNotIn("result", json.loads(body))
        for query in ("idHardSoft=99&login=u&password=p", "idHardSoft=6&login=&password=p", "login=u&password=p"):
            with self.subTest(query):
                conn = self.https()
                conn.request("GET", "/kestrune/api/LoginSession?" + query)
                self.assertEqual(json.loads(conn.getresponse().read()).get("result"), 7)
        # Command results are acknowledged in the map form, flag and all.
        results = [{"id": "c1", "command": "KKTREGISTRATION", "resultIsError": False},
                   {"id": "c2", "command": "reboot", "resultIsError": True},
                   {"id": "c3", "command": "KKTREGISTRATION"}]
        response, body = self.post_pack(self.https("client"), data_pack(commandResults=results))
        self.assertEqual(json.loads(body)["ostrevan"]["commandResults"],
                         [{"id": "c1", "resultIsError": False}, {"id": "c2", "resultIsError": True}, {"id": "c3"}])
        # A login of this cloud issues its session; /strict turns a check off.
        conn = self.https()
        conn.request("GET", "/kestrune/api/LoginSession?idHardSoft=6&login=u&password=p")
        issued = json.loads(conn.getresponse().read())
        pack = session(idSession=issued["idSession"])
        self.assertNotIn("result", json.loads(self.post_pack(self.https("client"), pack)[1]))
        self.control("POST", "/strict", {"sessions": False, "certificates": False})
        self.assertNotIn("result", json.loads(self.post_pack(self.https(), session(idSession="never"))[1]))

    def wait_ws_event(self, event):
        deadline = time.time() + 30
        while time.time() < deadline:
            if any(e["event"] == event for e in self.control("GET", "/log")["ws"]):
                return
            time.sleep(0.05)
        self.fail("no WebSocket event %s" % event)

    def test_websocket_push_counts_channels_that_took_it(self):
        # Nobody listening: the push reached no one, and says so.
        self.assertEqual(self.control("POST", "/ws/push", {"text": "{}"})["sent"], 0)
        # A channel of before a reset ending after it (connection numbers
        # start again) leaves the newer channel of its number open.
        old, _, _ = self.ws_connect()
        self.control("POST", "/reset")
        sock, reader, status = self.ws_connect()
        self.assertIn(b"101", status)
        old.close()
        self.wait_ws_event("gone")
        self.assertEqual(self.control("POST", "/ws/push", {"text": '{"changed":true}'})["sent"], 1)
        self.assertEqual(self.ws_receive(reader), (0x1, b'{"changed":true}'))
        sock.close()

    def test_websocket_upgrade_delay(self):
        self.control("POST", "/script", {"key": "websocket", "delay": 600})
        # A script for the data packs without a key is no script of the upgrade.
        self.control("POST", "/script", {"status": 503})
        started = time.time()
        sock, _, status = self.ws_connect()
        self.assertIn(b"101", status)
        self.assertGreaterEqual(time.time() - started, 0.6)
        sock.close()
        # Taken once; the data packs' script is still there.
        self.assertEqual(self.control("GET", "/log")["scripts"], 1)

    def test_websocket_control(self):
        sock, reader, _ = self.ws_connect()
        self.control("POST", "/ws/close", {"code": 4001})
        opcode, payload = self.ws_receive(reader)
        self.assertEqual((opcode, struct.unpack("!H", payload[:2])[0]), (0x8, 4001))
        sock.close()
        sock, reader, _ = self.ws_connect()
        self.control("POST", "/ws/drop")
        self.assertEqual(reader.read(2), b"")
        sock.close()
        self.control("POST", "/ws/refuse", {"on": True})
        sock, reader, status = self.ws_connect()
        self.assertIn(b"403", status)
        sock.close()

    def test_outage_cuts_connections_until_lifted(self):
        conn = self.https()
        conn.request("GET", "/before")
        self.assertEqual(conn.getresponse().read(), b'{"path": "/before"}')
        ws, reader, _ = self.ws_connect()
        self.control("POST", "/outage", {"on": True})
        self.assertEqual(reader.read(2), b"")  # the push channel is cut
        ws.close()
        with self.assertRaises((OSError, http.client.HTTPException)):
            conn.request("GET", "/kept-alive")  # the kept-alive connection is cut
            conn.getresponse()
        with self.assertRaises((OSError, http.client.HTTPException)):
            fresh = self.https()
            fresh.request("GET", "/during")
            fresh.getresponse()
        self.control("POST", "/outage", {"on": False})
        conn = self.https()
        conn.request("GET", "/after")
        self.assertEqual(conn.getresponse().read(), b'{"path": "/after"}')
        log = [(r["path"], r.get("answered", False)) for r in self.control("GET", "/log")["requests"]]
        self.assertIn(("/before", True), log)
        self.assertIn(("/after", True), log)
        self.assertNotIn("/during", [path for path, _ in log])

    def test_held_answer_is_released_by_reset(self):
        self.control("POST", "/script", {"path": "/held", "action": "noanswer"})
        conn = self.https()
        conn.timeout = 1
        conn.request("GET", "/held")
        with self.assertRaises(socket.timeout):
            conn.getresponse()
        self.control("POST", "/reset")
        conn.close()
        conn = self.https()
        conn.request("GET", "/other")
        self.assertEqual(json.loads(conn.getresponse().read()), {"path": "/other"})

if __name__ == "__main__":
    unittest.main(verbosity=2)
