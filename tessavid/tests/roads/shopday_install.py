#!/usr/bin/env python3
"""Road: a new installation of the shop. The server, registered with the
cloud, takes its profile from the cloud emulator (cashiers, the till
terminal, two registers, the taxpayer and the operator record): nothing is
written into its database by hand. Then both boards are fiscalised from
JSON and the README's curl line for a receipt runs as written (on this
stack's port) and makes a fiscal receipt.

Usage: shopday_install.py <build dir>"""

import hashlib
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

BUILD = stack.main_args()


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def shop_profile(s):
    """The shop's profile as the cloud hands it out."""
    head = {"serialNo": 1001, "guidHardware": hashlib.sha256(b"roads machine").hexdigest()}

    def cashier(id_, phone, password, **extra):
        return dict({"id": id_, "idCabinet": 1, "name": "Cashier %d" % id_, "phone": phone,
                     "pwd_hashMD5": md5(password), "chId": 1}, **extra)

    def kkm(id_, serial):
        return {"id": id_, "idCabinet": 1, "idHardware": 1, "inn": stack.INN, "serialNo": str(serial),
                "idTimezone": 2, "chId": 1}
    return dict(head, **{
        "ofds": [{"id": 1, "name": "Demo OFD", "inn": "7704211201", "host": "127.0.0.1", "port": s.ofd_port,
                  "checksUrl": "http://127.0.0.1/"}],
        "cabinets": [{"id": 1, "name": "Demo cabinet"}],
        "timezones": [{"id": 2, "name": "Moscow", "deltaUtc": 180, "deltaMsk": 0}],
        "juristicKinds": [{"id": 1, "name": "LLC"}],
        "juristics": [{"id": 1, "idCabinet": 1, "idKind": 1, "name": "Demo shop", "inn": stack.INN,
                       "email": "shop@example.ru", "chId": 1}],
        "kkmHardwareType": [{"id": 1, "name": "register"}, {"id": 2, "name": "terminal"}],
        "kkmHardwares": [{"id": 1, "idHardwareType": 1, "officialModel": stack.MODEL, "officialName": "Nalvex FS"},
                         {"id": 2, "idHardwareType": 2, "officialModel": 0, "officialName": "POS"}],
        "kkms": [kkm(1, stack.SERIALS[0]), kkm(2, stack.SERIALS[1])],
        "kkmTerminals": [{"id": 1, "idCabinet": 1, "idHardware": 2, "serialNo": stack.CLIENT_ID, "chId": 1}],
        "cashiers": [cashier(1, stack.LOGIN, stack.PASSWORD),
                     cashier(2, "79990000002", "second-2", idsAllowedKkm=[2])],
    })


def readme_receipt_line():
    """The README's curl command that posts the demo receipt, joined over its
    continuation lines."""
    with open(os.path.join(stack.SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read().replace("\\\n", " ")
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("curl ") and "receipt-cash.json" in line and "/fiscalcheck.json" in line:
            return line
    raise AssertionError("no receipt line with curl in README.md")


class NewInstallation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = stack.fiscalised_stack(BUILD, boards=2, name="install", seed=False, cloud=True, fiscalise=False)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def test_profile_from_the_cloud_then_fiscalisation_and_the_readme_receipt(self):
        s = self.s
        # Before the profile: nobody may log in.
        status, _ = s.get_json("fsstatus", 0)
        self.assertEqual(status, 401)
        # A new shop: the server's first exchange has asked for the profile
        # (nothing in the cabinet yet) and its push channel is open. The
        # cabinet is filled in right after, and the cloud pushes once: the
        # cashiers can sell within seconds, whatever the last download (not
        # after the profile's download interval, 2 h; 4 min here).
        def first_download_and_channel():
            log = s.cloud.log()
            return (any(r.get("key") == "settings" for r in log.get("requests", []))
                    and any(e.get("event") == "open" for e in log.get("ws", [])))

        stack.wait_for(first_download_and_channel, 60, "the first profile download and the push channel")
        s.cloud.control_post("/profile", shop_profile(s))
        pushed = time.monotonic()
        self.assertGreaterEqual(s.cloud.control_post("/ws/push", {"text": '{"event":"profileChanged"}'})["sent"], 1)
        stack.wait_for(lambda: s.get_json("fsstatus", 0)[0] == 200, 60, "the pushed profile", step=0.5)
        took = time.monotonic() - pushed
        print("a profile pushed right after the first download: cashiers served %.2f s after the push" % took)
        self.assertLess(took, 20)
        status, _ = s.get_json("fsstatus", 1, login="79990000002", password="second-2")
        self.assertEqual(status, 200)
        status, _ = s.get_json("fsstatus", 0, login="79990000002", password="second-2")
        self.assertEqual(status, 451)

        for b in (0, 1):
            answer = s.fiscalise(b)
            self.assertEqual(answer["document"]["data"]["docType"], 1, answer)

        line = readme_receipt_line().replace("127.0.0.1:8088", "127.0.0.1:%d" % s.port)
        done = subprocess.run(line, shell=True, cwd=stack.SOURCE, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        out = done.stdout
        sign = re.search(r'"tag":1077,"value":(\d+)', out)
        self.assertTrue(sign, out[:500])
        archive = s.archive(0)
        self.assertEqual(archive[-1]["type"], 3)
        self.assertEqual(int(archive[-1]["sign"]), int(sign.group(1)))

        # A session handed over to the registered server, as the
        # configurator's login does (operations.md's headless example):
        # the demo session of another dealer is refused and changes
        # nothing; the same session for this server's dealer and serial (or
        # none) is a new login that keeps the enrolment. Cashiers are served
        # throughout, and the server stays registered.
        sock = os.path.join(s.work, "run", "tessavidcommander")
        with open(os.path.join(stack.SOURCE, "scripts", "demo", "session.json"), encoding="utf-8") as f:
            demo = json.load(f)
        own = {k: s.session[k] for k in ("idSession", "idDealer", "idUser")}
        cases = [
            (demo, "Session refused: it is for dealer 42, server serial 1001; this server is enrolled for "
                   "dealer %s, server serial 1001. Nothing was changed." % s.session["idDealer"]),
            (dict(demo, **own), "ok"),
            (dict(demo, serialNo=0, **own), "ok"),
        ]
        for session, result in cases:
            answer = stack.command(sock, {"morlentSession": session})
            self.assertTrue(answer.get("result", "").startswith(result), answer)
            if result == "ok":
                self.assertEqual(answer.get("message"), "session taken over; the server stays enrolled as serial "
                                                        "1001 of dealer %s" % s.session["idDealer"])
            shown = subprocess.run([os.path.join(s.bin, "sessionstore"), "show"], env=s.env, check=True,
                                   capture_output=True, text=True).stdout
            self.assertIn("registered: yes", shown)
            status, _ = s.get_json("fsstatus", 0)
            self.assertEqual(status, 200, session)


if __name__ == "__main__":
    unittest.main(verbosity=2)
