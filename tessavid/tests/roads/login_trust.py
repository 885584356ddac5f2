#!/usr/bin/env python3
"""Road: who the login throttle keeps out, and what the check cache keeps.

- Guessing a till's login naming its terminal (the clientid every till
  sends in clear) from 30 and from 50 addresses (127.x.y.z), and naming none
  from 10, while the till comes from a new address with the device token
  its cookie jar (Python's own) kept from its login: 20 of 20 served. A till
  naming the same terminal without a token, starting once the guesses have
  spent the login's budget, is refused unchecked until the guessing stops
  or it asks first for a comparison the budget refilled (then its address is
  trusted and it is served from then on), gets in within the login's refill
  after the guessing stops, and its address is named in the log.
- A login that succeeded from 40 addresses, then guessing: the till's own
  address, and the first of the 40, are still served.
- An insider with the login's password signs in from 1,150 addresses (more
  than the login's trusted addresses) throwing the cookies away, and again
  after two new tills of the login have logged in: the one that keeps
  cookies gets its token, and at a new address passes guessing that names
  its terminal, 20 of 20; the one that keeps none is trusted at its address
  all the same and passes that guessing there, 20 of 20.
- A till's device token, at a terminal of its own: once brought back it is
  in the tokens file without another request, and a kill then keeps it;
  six sign-ins of its login naming that terminal, each with a cookie jar
  that brings its token back,
  leave the till's token in place (three kept beside it, three given none);
  someone who saw the token guesses with it from 30 addresses while the till
  at its own address, with the token, is served 20 of 20; the cashier's
  password is changed, and the till's first request with the new one ends
  the login's tokens and its next is given a new one.
- The till's credentials in forms that are not Basic credentials as sent
  (junk around the Base64, a blank inside it, a byte that is not UTF-8) are
  refused, with a body announced too; its token names no other login.
- 30 refused receipts of 3.9 MiB: the check cache grows by their answers
  only; a body over the limit gets 413.
- A retry that says the same thing differently (sessionId as number or
  text, the default protocol written or not, amounts as numbers or texts,
  key order and blanks, a byte-order mark, member names in another case)
  replays the stored answer byte for byte, one document made; another
  amount, or a text in another case, gets 409. In JSON, protocol 2 and XML.

Usage: login_trust.py <build dir>"""

import collections
import base64
import hashlib
import http.client
import http.cookiejar
import json
import os
import socket
import sys
import threading
import time
import unittest
import urllib.request
from xml.sax.saxutils import escape, quoteattr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

# A login's budget: 10 comparisons at once, then one every 3 s.
LOGIN_BURST = 10
LOGIN_REFILL_S = 3
# The till's requests while the guessing goes on, one every TILL_EVERY_S.
TILL_REQUESTS = 20
TILL_EVERY_S = 0.3
# The stack's request size limit.
MAX_BODY = 4194304


class LoginTrust(stack.StackCase):
    NAME = "trust"

    # The till's own cookie jar, kept over the tests as a till keeps it: a
    # terminal keeps 4 tokens, none used in the last day pushed out.
    till_jar = http.cookiejar.CookieJar()

    @classmethod
    def prepare(cls):
        cls.s.fiscalise(0)
        status, answer = cls.s.receipt(0, "trust-first")
        assert status == 200 and answer["document"]["result"] == 0, answer

    def get(self, source, password=stack.PASSWORD, terminal=stack.CLIENT_ID, jar=None):
        """GET /fsstatus.json from `source`, with the cookies of `jar` (a
        http.cookiejar.CookieJar, which keeps what the answer sets); the
        status."""
        query = "clientid=%s&frmodel=%d&frserial=%d" % (terminal, stack.MODEL, stack.SERIALS[0])
        auth = base64.b64encode(("%s:%s" % (stack.LOGIN, password)).encode()).decode()
        headers = {"Authorization": "Basic " + auth, "Connection": "close"}
        url = urllib.request.Request("http://127.0.0.1:%d/fsstatus.json?%s" % (self.s.port, query))
        if jar is not None:
            jar.add_cookie_header(url)
            if url.get_header("Cookie"):
                headers["Cookie"] = url.get_header("Cookie")
        conn = http.client.HTTPConnection("127.0.0.1", self.s.port, timeout=30, source_address=(source, 0))
        try:
            conn.request("GET", "/fsstatus.json?" + query, headers=headers)
            answer = conn.getresponse()
            answer.read()
            if jar is not None:
                jar.extract_cookies(answer, url)
            return answer.status
        finally:
            conn.close()

    def sign_in(self, source, jar, terminal=stack.CLIENT_ID):
        """The till's first login at `source`, once the login's budget lets
        a new address in (guessing of an earlier test may have spent it)."""
        stack.wait_for(lambda: self.get(source, terminal=terminal, jar=jar) == 200, seconds=4 * LOGIN_REFILL_S + 2,
                       what="a login from %s" % source, step=0.5)

    @staticmethod
    def token_of(jar):
        return [c.value for c in jar if c.name == "device-token"]

    def guessing(self, addresses, terminal, stop, sent, jar=None):
        """Wrong passwords at the till's login from `addresses` until `stop`,
        with the cookies of `jar` (none: no cookie)."""
        def guesser(k):
            n = k
            while not stop.is_set():
                sent.append(self.get(addresses[n % len(addresses)], "wrong-%d" % n, terminal, jar))
                n += 4
                stop.wait(0.02)
        threads = [threading.Thread(target=guesser, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        return threads

    def attempts(self, source, jar=None, terminal=stack.CLIENT_ID):
        """(seconds since start, status) of TILL_REQUESTS requests with the
        right password, one every TILL_EVERY_S."""
        out, started = [], time.monotonic()
        for _ in range(TILL_REQUESTS):
            out.append((time.monotonic() - started, self.get(source, terminal=terminal, jar=jar)))
            time.sleep(TILL_EVERY_S)
        return out

    def first_refused(self, sources, jar, terminal):
        """attempts() of a till at the first of `sources` where its first
        attempt is refused: one served at once took the comparison the
        login's budget refilled before a guess took it, and its address is
        trusted from then on, so the till goes to the next; (source,
        attempts)."""
        for source in sources:
            out = self.attempts(source, jar, terminal)
            if out[0][1] != 200:
                break
        return source, out

    def guessed_while(self, addresses, guessed_terminal, tills, guess_jar=None, spent=False):
        """Guessing from `addresses` (with the cookies of `guess_jar`) while
        each of `tills` ((name, source, jar)) makes its attempts naming the
        terminal the guesses name (the till's when they name none); ({name:
        attempts}, guesses sent). With `spent`, the tills start once the
        guesses have been answered 401 more often than the login's budget
        can have compared since they began (its burst, one every
        LOGIN_REFILL_S, and one more), so that the budget has run out; a
        till whose source is a list goes through first_refused() and is
        given (source, attempts)."""
        stop, sent = threading.Event(), []
        began = time.monotonic()
        threads = self.guessing(addresses, guessed_terminal, stop, sent, guess_jar)
        if spent:
            stack.wait_for(lambda: sent.count(401) > LOGIN_BURST + 1 + (time.monotonic() - began) / LOGIN_REFILL_S,
                           seconds=60, what="guesses refused beyond the login's budget", step=0.05)
        else:
            time.sleep(0.5)
        results = {}
        terminal = guessed_terminal or stack.CLIENT_ID

        def till(name, source, jar):
            results[name] = (self.first_refused(source, jar, terminal) if isinstance(source, list)
                             else self.attempts(source, jar, terminal))
        seen = [threading.Thread(target=till, args=row) for row in tills]
        for t in seen:
            t.start()
        for t in seen:
            t.join()
        stop.set()
        for t in threads:
            t.join()
        # What the guesses were answered, by status (a guess answered other
        # than 401 spent no budget: it says why a till was not refused).
        return results, "%d (%s)" % (len(sent), ", ".join("%s: %d" % (k, v) for k, v in
                                                        sorted(collections.Counter(sent).items())))

    def test_new_address_while_guessed(self):
        s = self.s
        # (guessing addresses, terminal the guesses name)
        rows = [(30, stack.CLIENT_ID), (50, stack.CLIENT_ID), (10, "")]
        for index, (count, guessed_terminal) in enumerate(rows):
            with self.subTest(addresses=count, guesses_name=guessed_terminal):
                addresses = ["127.%d.%d.%d" % (60 + index, i // 200, 1 + i % 200) for i in range(count)]
                known_at = "127.%d.250.1" % (60 + index)
                token_at = "127.%d.250.2" % (60 + index)
                bare_sources = ["127.%d.250.%d" % (60 + index, 3 + k) for k in range(3)]
                # The till logs in where it was, and its jar keeps the token.
                jar = self.till_jar
                self.sign_in(known_at, jar)
                self.assertEqual(len(self.token_of(jar)), 1, list(jar))
                results, sent = self.guessed_while(addresses, guessed_terminal,
                                                   (("token", token_at, jar), ("bare", bare_sources, None)), spent=True)
                stopped = time.monotonic()
                bare_at, bare = results["bare"]
                # After the guessing stops, every attempt of the till without
                # a token sent once the login's budget has refilled a
                # comparison is served.
                after = []
                while not after or after[-1][1] != 200:
                    sent_at = time.monotonic() - stopped
                    after.append((sent_at, self.get(bare_at)))
                    self.assertLess(sent_at, 60, after)
                    time.sleep(0.2)
                token = [code for _, code in results["token"]]
                codes = [code for _, code in bare]
                print("%s guesses from %d addresses (naming %r): the till with its token at a new address %d of %d "
                      "served; naming its terminal without one, at %s, %s; after the guessing stopped refused %d "
                      "times, served %.1f s after" % (sent, count, guessed_terminal, token.count(200), len(token),
                                                      bare_at, codes, len(after) - 1, after[-1][0]))
                self.assertEqual(token, [200] * TILL_REQUESTS)
                # The clientid alone takes no reserve: refused while the
                # guesses spend the login's budget, never served unchecked.
                # The guesses take each comparison the budget refills only
                # when they ask for it first: a till that asks first is
                # compared and served, and from then on its address is one
                # where the login succeeded, which guesses elsewhere never
                # refuse.
                served = codes.index(200) if 200 in codes else len(codes)
                self.assertEqual(codes, [401] * served + [200] * (len(codes) - served))
                self.assertGreaterEqual(served, 1, (bare_at, codes))
                self.assertEqual([at for at, code in after if code != 200 and at >= LOGIN_REFILL_S], [], after)
                if codes[:2] == [401, 401]:
                    self.assertIn("LOGIN REFUSED UNCHECKED: login %s at %s, where it has not failed, refused again "
                                  "with the same password, with no device token" % (stack.LOGIN, bare_at),
                                  s.server_log())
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

    def test_trusted_pairs_filled_by_an_insider(self):
        """Runs after the others (by name): it leaves the login's trusted
        addresses full."""
        s = self.s

        def insider(addresses):
            def sign_in(part):
                return [self.get(a) for a in part]
            parts = [addresses[k::8] for k in range(8)]
            out = []
            threads = [threading.Thread(target=lambda p=p: out.extend(sign_in(p))) for p in parts]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return out

        self.sign_in("127.99.0.1", None)
        started = time.monotonic()
        burst = insider(["127.%d.%d.%d" % (100 + i // 40000, i // 200 % 200, 1 + i % 200) for i in range(1150)])
        took = time.monotonic() - started
        self.assertEqual(burst, [200] * 1150)
        # Two new tills of the login: one given its token, which it brings
        # back, one that keeps no cookies; the insider goes on throwing its
        # tokens away. The login's trusted addresses make room for the new
        # ones, the insider's least lately used going.
        jar = http.cookiejar.CookieJar()
        self.sign_in("127.110.0.1", jar)
        self.assertEqual(self.get("127.110.0.1", jar=jar), 200)
        self.assertEqual(len(self.token_of(jar)), 1)
        self.sign_in("127.110.0.2", None)
        self.assertEqual(insider(["127.111.%d.%d" % (i // 200, 1 + i % 200) for i in range(50)]), [200] * 50)
        self.assertIn("LOGIN PAIRS: ", s.server_log())
        self.assertIn("trusted address(es) of logins used in the last 24 h pushed out", s.server_log())
        results, sent = self.guessed_while(["127.112.0.%d" % (1 + i) for i in range(30)], stack.CLIENT_ID,
                                           (("token", "127.113.0.1", jar), ("bare", "127.110.0.2", None)))
        token = [code for _, code in results["token"]]
        bare = [code for _, code in results["bare"]]
        print("an insider's 1,150 logins in %.1f s, then two new tills: %s guesses from 30 addresses naming their "
              "terminal, the till with its token at a new address %d of %d served, the one without cookies at "
              "its address %d of %d" % (took, sent, token.count(200), len(token), bare.count(200), len(bare)))
        self.assertEqual(token, [200] * TILL_REQUESTS)
        self.assertEqual(bare, [200] * TILL_REQUESTS)

    def test_tokens_of_a_till(self):
        """A till's device token at a terminal of its own: sign-ins of its
        login, guessing with its token, a change of the password."""
        s = self.s
        terminal = "till-of-tokens"
        s.sql(s.profiles_file,
              "insert or replace into cbClients (id, cabinetId, hardwareId, options, serial, hwUid, objVersion) "
              "values (2, 1, 2, 0, '%s', '', 1);\n"
              "insert or replace into clientToJuristic (id, clientId, juristicId) values (2, 2, 1);\n"
              "insert or replace into clientToCashbox (id, clientId, cashboxId) values (3, 2, 1);\n"
              "insert or replace into cashierToClient (id, cashierId, clientId) values (2, 1, 2);\n" % terminal)
        home = "127.120.0.1"
        till = http.cookiejar.CookieJar()
        self.sign_in(home, till, terminal)
        self.assertEqual(self.get(home, terminal=terminal, jar=till), 200)
        token = self.token_of(till)
        self.assertEqual(len(token), 1)
        # Brought back, the token reaches its file with no other request
        # after it, so that a kill then keeps it: after the restart the till
        # brings it back and is given no new one.
        kept = os.path.join(s.work, "tessavid", "logintokens")
        digest = hashlib.sha256(token[0].encode()).hexdigest()
        stack.wait_for(lambda: digest in stack.read_text(kept), seconds=30, what="the till's token in %s" % kept)
        s.kill_server()
        s.start_server()
        self.assertEqual(self.get(home, terminal=terminal, jar=till), 200)
        self.assertEqual(self.token_of(till), token)
        # Six sign-ins of the login naming the till's terminal, each keeping
        # its cookie and bringing it back.
        jars = [http.cookiejar.CookieJar() for _ in range(6)]
        for k, jar in enumerate(jars):
            self.sign_in("127.121.0.%d" % (1 + k), jar, terminal)
            self.assertEqual(self.get("127.121.0.%d" % (1 + k), terminal=terminal, jar=jar), 200)
        given = [len(self.token_of(jar)) for jar in jars]
        print("six sign-ins naming the till's terminal, tokens given: %s" % given)
        self.assertEqual(given, [1, 1, 1, 0, 0, 0])
        self.assertIn("success(es) given no device token", s.server_log())
        # Someone who saw the till's token guesses with it from 30
        # addresses: the till at its own address, with its token, is served.
        results, sent = self.guessed_while(["127.122.0.%d" % (1 + i) for i in range(30)], terminal,
                                           (("home", home, till),), guess_jar=till)
        served = [code for _, code in results["home"]]
        print("%s guesses with the till's token from 30 addresses: the till at its address %d of %d served"
              % (sent, served.count(200), len(served)))
        self.assertEqual(served, [200] * TILL_REQUESTS)
        self.assertEqual(self.token_of(till), token)
        self.assertIn("LOGIN GUESSING: login %s with the device token of one of its terminals failed" % stack.LOGIN,
                      s.server_log())
        # The cashier's password changes: the till's first request with the
        # new one ends the login's tokens, its next is given a new one.
        changed = "changed-5678"

        def set_password(password):
            s.sql(s.profiles_file, "update cashiers set passwordHash = '%s' where id = 1;\n"
                  % hashlib.md5(password.encode()).hexdigest())
        set_password(changed)
        try:
            self.assertEqual(self.get(home, changed, terminal, till), 200)
            self.assertIn("LOGIN TOKENS: login %s signed in with a password other than the one its device token was "
                          "given with" % stack.LOGIN, s.server_log())
            self.assertEqual(self.token_of(till), token)
            self.assertEqual(self.get(home, changed, terminal, till), 200)
            self.assertNotEqual(self.token_of(till), token)
            self.assertEqual(len(self.token_of(till)), 1)
        finally:
            set_password(stack.PASSWORD)
        print("a password change: the till's token ended and a new one given")

    def cache_bytes(self):
        return sum(os.path.getsize(p) for p in (self.s.cache_file, self.s.cache_file + "-wal")
                   if os.path.exists(p))

    def test_credentials_in_every_form(self):
        # The till's right login and password written in forms that are not
        # Basic credentials as sent: each refused (a request with a body from
        # its head, the body never sent), never read past what does not
        # belong; the till's own token with another login gets that login
        # nothing, a forged one costs the till nothing. Each row from an
        # address of its own.
        s = self.s
        right = base64.b64encode(("%s:%s" % (stack.LOGIN, stack.PASSWORD)).encode())
        jar = self.till_jar
        self.sign_in("127.9.0.1", jar)
        token = self.token_of(jar)[0].encode()
        rows = [
            ("right", b"Basic " + right, b"", 200),
            ("junk around the Base64", b"Basic *" + right + b"*", b"", 401),
            ("a blank inside the Base64", b"Basic " + right[:8] + b" " + right[8:], b"", 401),
            ("a byte that is not UTF-8", b"Basic " + base64.b64encode(
                ("%s:%s" % (stack.LOGIN, stack.PASSWORD)).encode() + b"\xff"), b"", 401),
            ("another login with the till's token", b"Basic " + base64.b64encode(b"79990000009:x"),
             b"Cookie: device-token=" + token + b"\r\n", 401),
            ("a forged token, the right password", b"Basic " + right, b"Cookie: device-token=" + b"A" * 43 + b"\r\n",
             200),
        ]
        query = b"clientid=%s&frmodel=%d&frserial=%d" % (stack.CLIENT_ID.encode(), stack.MODEL, stack.SERIALS[0])
        got = []
        for row, (name, authorization, extra, code) in enumerate(rows):
            # A refused one also with a body announced and never sent.
            for method in (b"GET /fsstatus.json", b"POST /fiscalcheck.json")[:2 if code == 401 else 1]:
                body = b"Content-Type: application/json\r\nContent-Length: 1000\r\n" if method[0] == ord("P") else b""
                request = (method + b"?" + query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + authorization
                           + b"\r\n" + extra + body + b"Connection: close\r\n\r\n")
                with socket.create_connection(("127.0.0.1", s.port), timeout=10,
                                              source_address=("127.9.1.%d" % (1 + row), 0)) as c:
                    c.sendall(request)
                    line = c.makefile("rb").readline()
                status = int(line.split(b" ")[1]) if line.startswith(b"HTTP/") else 0
                got.append((name, method.split(b" ")[0].decode(), status))
                self.assertEqual(status, code, got)
        print("credentials in every form: %s" % got)
        self.assertEqual(self.get("127.9.0.1", jar=jar), 200)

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
