#!/usr/bin/env python3
"""Road: who the login throttle keeps out, and what the check cache keeps.

- Guessing a till's login from 10 and from 50 addresses (127.x.y.z) while
  the till logs in from a new address with the right password: naming its
  known terminal it is served throughout; a till naming a terminal the login
  never succeeded with is refused unchecked while the guessing goes on, gets
  in within the login's refill after it stops, and its address is named in
  the log. Guesses that name the till's terminal keep it out as well (the
  terminal id is no secret), as README says.
- A login that succeeded from 40 addresses, then guessing: the till's own
  address, and the first of the 40, are still served.
- 30 refused receipts of 3.9 MiB: the check cache grows by their answers
  only; a body over the limit gets 413.
- A retry that says the same thing differently (sessionId as number or
  text, the default protocol written or not, amounts as numbers or texts,
  key order and blanks, a byte-order mark, member names in another case)
  replays the stored answer byte for byte, one document made; another
  amount, or a text in another case, gets 409. In JSON, protocol 2 and XML.

Usage: login_trust.py <build dir>"""

import base64
import http.client
import json
import os
import sys
import threading
import time
import unittest
from xml.sax.saxutils import escape, quoteattr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

# A login's budget refills one comparison every 3 s.
LOGIN_REFILL_S = 3
GUESS_SECONDS = 6
# The stack's request size limit.
MAX_BODY = 4194304


class LoginTrust(stack.StackCase):
    NAME = "trust"

    @classmethod
    def prepare(cls):
        cls.s.fiscalise(0)
        status, answer = cls.s.receipt(0, "trust-first")
        assert status == 200 and answer["document"]["result"] == 0, answer

    def get(self, source, password=stack.PASSWORD, terminal=stack.CLIENT_ID):
        """GET /fsstatus.json from `source`; the status."""
        query = "clientid=%s&frmodel=%d&frserial=%d" % (terminal, stack.MODEL, stack.SERIALS[0])
        auth = base64.b64encode(("%s:%s" % (stack.LOGIN, password)).encode()).decode()
        conn = http.client.HTTPConnection("127.0.0.1", self.s.port, timeout=30, source_address=(source, 0))
        try:
            conn.request("GET", "/fsstatus.json?" + query, headers={"Authorization": "Basic " + auth,
                                                                     "Connection": "close"})
            answer = conn.getresponse()
            answer.read()
            return answer.status
        finally:
            conn.close()

    def guessing(self, addresses, terminal, stop, sent):
        """Wrong passwords at the till's login from `addresses` until `stop`."""
        def guesser(k):
            n = k
            while not stop.is_set():
                self.get(addresses[n % len(addresses)], "wrong-%d" % n, terminal)
                sent.append(n)
                n += 4
                stop.wait(0.02)
        threads = [threading.Thread(target=guesser, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        return threads

    def attempts(self, source, terminal, seconds):
        """(seconds since start, status) of the right password every 0.5 s."""
        out, started = [], time.monotonic()
        while time.monotonic() - started < seconds:
            out.append((time.monotonic() - started, self.get(source, terminal=terminal)))
            time.sleep(0.5)
        return out

    def test_new_address_while_guessed(self):
        s = self.s
        # (guessing addresses, terminal the guesses name, whether they keep
        # out the known till at a new address, how long after the guessing
        # the till with a terminal never seen is let in at most)
        rows = [(10, "guessed-terminal", False, LOGIN_REFILL_S), (50, None, False, LOGIN_REFILL_S),
                (10, stack.CLIENT_ID, True, 4 * LOGIN_REFILL_S)]
        for index, (count, guessed_terminal, known_kept_out, let_in) in enumerate(rows):
            with self.subTest(addresses=count, guesses_name=guessed_terminal):
                addresses = ["127.%d.%d.%d" % (60 + index, i // 200, 1 + i % 200) for i in range(count)]
                known_at = "127.%d.250.1" % (60 + index)
                new_at = "127.%d.250.2" % (60 + index)
                stop, sent = threading.Event(), []
                threads = self.guessing(addresses, guessed_terminal or "", stop, sent)
                time.sleep(0.5)
                results = {}
                seen = [threading.Thread(target=lambda k=k, a=a, t=t: results.__setitem__(
                    k, self.attempts(a, t, GUESS_SECONDS))) for k, a, t in
                    (("known", known_at, stack.CLIENT_ID), ("new", new_at, "never-seen-terminal"))]
                for t in seen:
                    t.start()
                for t in seen:
                    t.join()
                stop.set()
                for t in threads:
                    t.join()
                stopped = time.monotonic()
                while self.get(new_at, terminal="never-seen-terminal") == 401:
                    self.assertLess(time.monotonic() - stopped, let_in + 1.5)
                    time.sleep(0.2)
                back = time.monotonic() - stopped
                known = [code for _, code in results["known"]]
                new = [code for at, code in results["new"] if at > 1]
                print("%d guesses from %d addresses (naming %s): the known terminal at a new address %d of %d served; "
                      "a new terminal refused %d of %d after its first second, in %.1f s after the guessing stopped"
                      % (len(sent), count, guessed_terminal, known.count(200), len(known), new.count(401), len(new),
                         back))
                if known_kept_out:
                    kept = [code for at, code in results["known"] if at > 1]
                    self.assertGreaterEqual(kept.count(401), len(kept) - 1, results["known"])
                else:
                    self.assertEqual(known, [200] * len(known))
                # A terminal never seen competes with the guesses for the
                # login's refill: mostly refused, and never served unchecked
                # (a pass reaches the profile's check of the terminal, 451).
                self.assertLessEqual(set(new), {401, 451}, new)
                self.assertGreaterEqual(new.count(401), (len(new) + 1) // 2, new)
                log = s.server_log()
                self.assertIn("LOGIN REFUSED UNCHECKED: login %s at %s, where it has not failed, refused again with "
                              "the same password, naming a terminal it has not succeeded with" % (stack.LOGIN, new_at),
                              log)
        # The till's own address was never in question.
        status, answer = s.receipt(0, "trust-after-guessing")
        self.assertEqual((status, answer["document"]["result"]), (200, 0))

    def test_many_addresses_then_guessing(self):
        s = self.s
        signed = ["127.70.0.%d" % (1 + i) for i in range(40)]
        self.assertEqual([self.get(a) for a in signed], [200] * len(signed))
        stop, sent = threading.Event(), []
        threads = self.guessing(["127.71.0.%d" % (1 + i) for i in range(10)], "", stop, sent)
        try:
            time.sleep(1)
            receipts = [s.receipt(0, "trust-many-%d" % i) for i in range(4)]
            first = [self.get(signed[0]) for _ in range(3)]
        finally:
            stop.set()
            for t in threads:
                t.join()
        print("%d guesses after 40 addresses signed in: till receipts %s, the first address %s"
              % (len(sent), [(st, a["document"]["result"]) for st, a in receipts], first))
        self.assertEqual([(st, a["document"]["result"]) for st, a in receipts], [(200, 0)] * 4)
        self.assertEqual(first, [200] * 3)

    def cache_bytes(self):
        return sum(os.path.getsize(p) for p in (self.s.cache_file, self.s.cache_file + "-wal")
                   if os.path.exists(p))

    def test_cache_under_large_refused_receipts(self):
        s = self.s
        before = self.cache_bytes()
        rows_before = len(s.cache_rows())
        name = "x" * (3900 * 1024)
        results = set()
        for i in range(30):
            status, answer = s.receipt(0, "trust-large-%d" % i, items=((name, 100, 1),))
            results.add((status, answer.get("document", {}).get("result") if isinstance(answer, dict) else None))
        rows = s.cache_rows()
        grown = self.cache_bytes() - before
        largest = max(len(json.dumps(r["outgoing"] or "")) + len(r["incomingDigest"] or "") for r in rows)
        print("30 refused receipts of 3.9 MiB %s: the check cache grew %d bytes, %d rows more, the largest row %d "
              "bytes" % (results, grown, len(rows) - rows_before, largest))
        self.assertNotIn(0, {r for _, r in results})
        self.assertEqual(len(rows) - rows_before, 30)
        self.assertTrue(all(r["incoming"] is None for r in rows))
        self.assertLess(largest, 16384)
        self.assertLess(grown, 1 << 20)
        # Over the size limit: refused at the door.
        status, _, _, _ = s.call("POST", "/fiscalcheck.json?" + s.client(0), b"{" + b" " * MAX_BODY + b"}")
        self.assertEqual(status, 413)

    def test_replay_by_meaning(self):
        s = self.s

        def props(price, cash):
            return [{"tag": 1059, "fiscprops": [
                {"tag": 1214, "value": 4}, {"tag": 1212, "value": 1}, {"tag": 1030, "value": "Чай"},
                {"tag": 1079, "value": price}, {"tag": 1023, "value": "1"}, {"tag": 1199, "value": 1}]},
                {"tag": 1031, "value": cash}]

        def json_body(session, price=10000, cash=10000, protocol=True, indent=None):
            body = {"document": {"sessionId": session, "data": {"type": 1, "fiscprops": props(price, cash)}}}
            if protocol:
                body["protocol"] = 1
            return json.dumps(body, ensure_ascii=False, indent=indent, sort_keys=indent is not None).encode()

        def members(entries):
            out = {}
            for p in entries:
                if p["tag"] == 1059:
                    out.setdefault("p1059", []).append(members(p["fiscprops"]))
                else:
                    out["p%d" % p["tag"]] = p["value"]
            return out

        def protocol2_body(session, price=10000, cash=10000, indent=None):
            return json.dumps({"protocol": 2, "document": {"sessionId": session, "data": {
                "type": 1, "bso": members(props(price, cash))}}}, ensure_ascii=False, indent=indent).encode()

        def xml_props(entries, blank=""):
            out = []
            for p in entries:
                if "fiscprops" in p:
                    out.append('<prop tag="%d">%s<fiscprops>%s</fiscprops></prop>'
                               % (p["tag"], blank, xml_props(p["fiscprops"], blank)))
                else:
                    out.append('<prop tag="%d" value=%s />%s' % (p["tag"], quoteattr(str(p["value"])), blank))
            return "".join(out)

        def xml_body(session, price=10000, cash=10000, blank=""):
            return ("<document><sessionid>%s</sessionid><data><type>1</type><fiscprops>%s</fiscprops></data>"
                    "</document>" % (escape(str(session)), xml_props(props(price, cash), blank))).encode()

        bom = b"\xEF\xBB\xBF"

        def mixed_case(body):
            # Member names in other cases name the same members.
            for name, other in ((b'"sessionId"', b'"SessionID"'), (b'"fiscprops"', b'"FiscProps"'),
                                (b'"bso"', b'"BSO"'), (b'"p1031"', b'"P1031"'), (b"sessionid>", b"SessionId>"),
                                (b"<prop ", b"<PROP "), (b"</prop>", b"</PROP>")):
                body = body.replace(name, other)
            return body

        def renamed(body):
            # The same bytes but for the item's name in capitals: another request.
            return body.replace("Чай".encode(), "ЧАЙ".encode())

        # Per form: the first body, the retries that mean the same, the
        # retries that mean something else.
        base = int(time.time()) % 100000 * 10
        cases = {
            "json": (json_body(base + 1),
                     [json_body(str(base + 1)), json_body(base + 1, protocol=False),
                      json_body(" %d " % (base + 1), price="10000", cash="10000"),
                      json_body(base + 1, price=1e4, indent=2), bom + json_body(base + 1),
                      mixed_case(json_body(base + 1)), bom + b"\r\n" + mixed_case(json_body(base + 1))],
                     [json_body(base + 1, price=10001, cash=10001), json_body(base + 1, price=20000, cash="20000"),
                      renamed(json_body(base + 1)), bom + renamed(mixed_case(json_body(base + 1)))]),
            "protocol2": (protocol2_body(base + 2),
                          [protocol2_body(str(base + 2)), protocol2_body(base + 2, price="10000", cash="10000"),
                           protocol2_body(base + 2, indent=1), bom + mixed_case(protocol2_body(base + 2))],
                          [protocol2_body(base + 2, price=10001, cash=10001), bom + renamed(protocol2_body(base + 2))]),
            "xml": (xml_body(base + 3),
                    [xml_body(" %d " % (base + 3)), xml_body(base + 3, blank="\n "), bom + xml_body(base + 3),
                     mixed_case(xml_body(base + 3))],
                    [xml_body(base + 3, price=10001, cash=10001), bom + renamed(mixed_case(xml_body(base + 3)))]),
        }
        for form, (first, same, other) in cases.items():
            with self.subTest(form=form):
                post = (lambda b: s.call("POST", "/fiscalcheck.xml?" + s.client(0), b, fmt="xml")) if form == "xml" \
                    else (lambda b: s.call("POST", "/fiscalcheck.json?" + s.client(0), b))
                before = s.last_number(0)
                status, _, _, answer = post(first)
                self.assertEqual(status, 200, answer)
                self.assertEqual(s.last_number(0), before + 1, answer)
                replays = [post(b) for b in same]
                conflicts = [post(b)[0] for b in other]
                print("%s: %d retries meaning the same answered %s, identical %s; %d meaning else %s; documents "
                      "made %d" % (form, len(same), [r[0] for r in replays], [r[3] == answer for r in replays],
                                   len(other), conflicts, s.last_number(0) - before))
                self.assertEqual([(r[0], r[3]) for r in replays], [(200, answer)] * len(same))
                self.assertEqual(conflicts, [409] * len(other))
                self.assertEqual(s.last_number(0), before + 1)


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
