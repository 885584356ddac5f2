#!/usr/bin/env python3
"""Road: cashier rights on two registers of one shop.

The profile holds, beside the demo cashier (both registers), a cashier of the
second register only, a blocked cashier and a cashier of another cabinet
(its own terminal, no links). Checked: a cashier of one register is refused
on the other; the other cabinet's cashier is refused on every register, from
any terminal, for every route; a blocked cashier is refused everywhere; a
password changed in a new profile from the cloud takes effect (the old one is
refused from then on); wrong passwords never reach a register: the storage's
document count and the check cache stay as they were.

Usage: rights.py <build dir>"""

import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

BUILD = stack.main_args()

SECOND = ("79990000002", "второй-2")   # the second register's cashier
BLOCKED = ("79990000003", "blocked-3")
STRANGER = ("79990000021", "чужой-21")  # cabinet 2, another taxpayer: own terminal, no links


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Rights(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = stack.fiscalised_stack(BUILD, boards=2, name="rights")
        try:
            # Profile downloads every few seconds (the exchange timers cut
            # short), so that a new profile arrives within the test.
            cls.s.start_cloud(divisor=1000)
            cls.s.sql(cls.s.profiles_file, """
                pragma foreign_keys = on;
                begin;
                insert into cashiers (id, cabinetId, options, name, inn, job, phone, passwordHash, objVersion)
                    values (2, 1, 0, 'Sidorova S.S.', '', 'cashier', '%s', '%s', 1),
                           (3, 1, 2, 'Ivanov I.I.', '', 'cashier', '%s', '%s', 1);
                insert into cashierToJuristic (id, cashierId, juristicId) values (2, 2, 1), (3, 3, 1);
                insert into cashierToCashbox (id, cashierId, cashboxId) values (3, 2, 2), (4, 3, 1), (5, 3, 2);
                insert into cashierToClient (id, cashierId, clientId) values (2, 2, 1), (3, 3, 1);
                insert into cabinets (id, options, name) values (2, 0, 'Another taxpayer');
                insert into cbClients (id, cabinetId, hardwareId, options, serial, hwUid, objVersion)
                    values (21, 2, 2, 0, 'stranger-terminal', '', 1);
                insert into cashiers (id, cabinetId, options, name, inn, job, phone, passwordHash, objVersion)
                    values (21, 2, 0, 'Stranger', '', 'cashier', '%s', '%s', 1);
                commit;
                """ % (SECOND[0], md5(SECOND[1]), BLOCKED[0], md5(BLOCKED[1]), STRANGER[0], md5(STRANGER[1])))
        except BaseException:
            cls.s.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def sell(self, board, session, login, password):
        body = self.s.receipt_body(session, [("Чай", 10000, 1)])
        return self.s.post_json("fiscalcheck", board, body, login=login, password=password)

    def footprint(self):
        """What a request that reached a register would change."""
        return [self.s.last_number(b) for b in (0, 1)], len(self.s.cache_rows())

    def test_cashier_of_one_register_refused_on_the_other(self):
        before = self.footprint()
        status, answer = self.sell(0, "rights-other-1", *SECOND)
        self.assertEqual(status, 451, answer)
        self.assertIn("Unsupported cashbox 5: 100001", answer.get("reason", ""))
        for route in ("fsstatus", "xreport", "cycleclose"):
            status, _ = self.s.get_json(route, 0, login=SECOND[0], password=SECOND[1])
            self.assertEqual(status, 451, route)
        self.assertEqual(self.footprint(), before)
        # On the register it belongs to, the same cashier sells.
        status, answer = self.sell(1, "rights-own-1", *SECOND)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["document"].get("result", 0), 0, answer)
        self.assertEqual(self.s.last_number(0), before[0][0])

    def test_stranger_cabinet_refused_on_every_register(self):
        before = self.footprint()
        for board in (0, 1):
            for terminal in ("stranger-terminal", stack.CLIENT_ID):
                query = "clientid=%s&frmodel=%d&frserial=%d" % (terminal, stack.MODEL, stack.SERIALS[board])
                with self.subTest(board=board, terminal=terminal):
                    body = self.s.receipt_body("rights-stranger-%d-%s" % (board, terminal), [("Чай", 10000, 1)])
                    status, reason, _, _ = self.s.call("POST", "/fiscalcheck.json?" + query, body,
                                                       login=STRANGER[0], password=STRANGER[1])
                    self.assertEqual(status, 451, reason)
                    for route in ("cycleopen", "cycleclose", "closefs", "fsstatus"):
                        status, _, _, _ = self.s.call("GET", "/%s.json?%s" % (route, query),
                                                      login=STRANGER[0], password=STRANGER[1])
                        self.assertEqual(status, 451, route)
            # By INN alone the stranger finds no register of ours either.
            status, _, _, _ = self.s.call("GET", "/fsstatus.json?clientid=stranger-terminal&inn=" + stack.INN,
                                          login=STRANGER[0], password=STRANGER[1])
            self.assertEqual(status, 451)
        self.assertEqual(self.footprint(), before)
        log = self.s.server_log()
        self.assertIn("a register serves only cashiers of its own cabinet", log)
        self.assertIn("a terminal serves only cashiers of its own cabinet", log)

    def test_blocked_cashier_refused(self):
        before = self.footprint()
        for board in (0, 1):
            status, _ = self.sell(board, "rights-blocked-%d" % board, *BLOCKED)
            self.assertEqual(status, 401)
            status, _ = self.s.get_json("fsstatus", board, login=BLOCKED[0], password=BLOCKED[1])
            self.assertEqual(status, 401)
        self.assertEqual(self.footprint(), before)

    def test_wrong_passwords_never_reach_a_register(self):
        before = self.footprint()
        for login, password in ((stack.LOGIN, "wrong"), (stack.LOGIN, stack.PASSWORD.upper()), (stack.LOGIN, ""),
                                (SECOND[0], stack.PASSWORD), (stack.LOGIN, md5(stack.PASSWORD)),
                                ("", ""), ("79990000009", stack.PASSWORD)):
            for board in (0, 1):
                with self.subTest(login=login, password=password, board=board):
                    status, _ = self.sell(board, "rights-wrong-%s-%d" % (login, board), login, password)
                    self.assertEqual(status, 401)
                    status, _, headers, _ = self.s.call("POST", "/fiscalize.json?" + self.s.client(board),
                                                        self.s.fiscalise_body(board, "rights-refiscalise"),
                                                        login=login, password=password)
                    self.assertEqual(status, 401)
                    self.assertIn("Basic", headers.get("WWW-Authenticate", ""))
        # No Authorization header at all.
        status, _ = self.sell(0, "rights-anonymous", None, None)
        self.assertEqual(status, 401)
        self.assertEqual(self.footprint(), before)

    def test_password_change_in_a_new_profile(self):
        login, old = SECOND
        new = "новый пароль 7"
        status, _ = self.sell(1, "rights-pw-before", login, old)
        self.assertEqual(status, 200)
        # A new profile version of the cashier with the new password, from
        # the cloud.
        head = {"serialNo": 1001, "guidHardware": hashlib.sha256(b"roads machine").hexdigest()}
        self.s.cloud.control_post("/profile", dict(head, cashiers=[
            {"id": 2, "idCabinet": 1, "name": "Sidorova S.S.", "phone": login, "pwd_hashMD5": md5(new), "chId": 2,
             "idsAllowedKkm": [2], "idsAllowedTerminal": [1], "idsAllowedJuristic": [1]}]))
        stack.wait_for(lambda: self.s.get_json("fsstatus", 1, login=login, password=new)[0] == 200, 60,
                       "the new profile from the cloud", step=0.5)
        before = self.footprint()
        status, _ = self.sell(1, "rights-pw-old", login, old)
        self.assertEqual(status, 401)
        self.assertEqual(self.footprint(), before)
        status, answer = self.sell(1, "rights-pw-new", login, new)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["document"].get("result", 0), 0, answer)
        self.assertEqual(self.s.last_number(1), before[0][1] + 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
