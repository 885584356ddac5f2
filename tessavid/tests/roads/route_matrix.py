#!/usr/bin/env python3
"""Road: every route in every form it takes, with a legal request, on a real
stack.

Receipts as native JSON, protocol 2 and XML; a first registration in XML and
re-registrations in XML (the register named in the document, in the data or
by the query alone), protocol 2 and JSON, each sent with a shift open; the
GET routes in JSON and in XML; the storage closing in both forms. Each
request succeeds and the storage archive holds what it asked for. Beside
them, re-registrations refused by the format checks, the INN check, the
register check and the storage phase, in every form, with a shift open:
none makes a document and the shift stays open; one the storage itself refuses
after the checks leaves the shift closing made for it and nothing else. Receipts
refused by the payment and closing rules with the shift closed, in every form,
make no document, not even the shift opening.

Usage: route_matrix.py <build dir>"""

import json
import os
import sys
import unittest
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

FORMS = ("json", "protocol2", "xml")


def v(tag, value):
    return {"tag": tag, "value": value}


def xml_props(props):
    out = []
    for p in props:
        if "fiscprops" in p:
            out.append("<prop tag=\"%d\"><fiscprops>%s</fiscprops></prop>" % (p["tag"], xml_props(p["fiscprops"])))
        else:
            out.append("<prop tag=\"%d\" value=%s/>" % (p["tag"], quoteattr(str(p["value"]))))
    return "".join(out)


def members(props):
    out = {}
    for p in props:
        if p["tag"] == 1059:
            out.setdefault("p1059", []).append(members(p["fiscprops"]))
        elif "fiscprops" in p:
            out["p%d" % p["tag"]] = members(p["fiscprops"])
        else:
            out["p%d" % p["tag"]] = p["value"]
    return out


def body(form, session, data, props, register=None, where="data"):
    """The request in the form: data members besides the requisites, the
    register ({"frmodel", "frserial"}) in the document, the data, or nowhere
    (the query names it)."""
    register = register or {}
    data = dict(data)
    document = {"sessionId": session}
    if where == "data":
        data.update(register)
    elif where == "document":
        document.update(register)
    if form == "xml":
        head = "".join("<%s>%s</%s>" % (k.lower(), escape(str(x)), k.lower()) for k, x in document.items()
                       if k != "sessionId")
        inner = "".join("<%s>%s</%s>" % (k.lower(), escape(str(x)), k.lower()) for k, x in data.items())
        return ("<document><sessionid>%s</sessionid>%s<data>%s<fiscprops>%s</fiscprops></data></document>"
                % (escape(session), head, inner, xml_props(props))).encode()
    if form == "protocol2":
        document["data"] = dict(data, bso=members(props))
        return json.dumps({"protocol": 2, "document": document}, ensure_ascii=False).encode()
    document["data"] = dict(data, fiscprops=props)
    return json.dumps({"protocol": 1, "document": document}, ensure_ascii=False).encode()


def result_of(form, status, answer):
    """(result code, document number) of an answer in its form."""
    if status != 200:
        return status, None
    if form == "xml":
        root = ET.fromstring(answer)
        number = root.find("data/docNumber")
        return int(root.findtext("result")), int(number.text) if number is not None else None
    document = answer.get("document", answer)
    return document.get("result"), (document.get("data") or {}).get("docNumber")


class RouteMatrix(stack.StackCase):
    NAME = "matrix"
    # 0: receipts and the GET routes; 1: registrations; 2, 3: storage
    # closing in JSON and in XML.
    BOARDS = 4

    @classmethod
    def prepare(cls):
        for board in (0, 2, 3):
            cls.s.fiscalise(board)

    def post(self, form, route, board, payload):
        if form == "xml":
            return self.s.post_xml(route, board, payload)
        return self.s.post_json(route, board, payload)

    def shift_open(self, board):
        return bool(self.s.fs_status(board)["fsStatus"].get("cycleIsOpen"))

    def open_shift(self, board):
        if not self.shift_open(board):
            status, answer = self.s.open_shift(board)
            self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        self.assertTrue(self.shift_open(board))

    def test_1_receipts(self):
        """A sale of two items paid by card and cash in each form: archived
        with the items, the payments and the buyer's address as sent."""
        self.open_shift(0)
        for n, form in enumerate(FORMS):
            with self.subTest(form=form):
                name = "Чай %s" % form
                props = [{"tag": 1059, "fiscprops": [v(1214, 4), v(1212, 1), v(1030, name), v(1079, 12345),
                                                     v(1023, "2"), v(1199, 1)]},
                         {"tag": 1059, "fiscprops": [v(1214, 4), v(1212, 1), v(1030, "Сахар"), v(1079, 5000),
                                                     v(1023, "1.5"), v(1199, 2)]},
                         v(1008, "buyer%d@example.ru" % n), v(1081, 20000), v(1031, 12190)]
                last = self.s.last_number(0)
                status, answer = self.post(form, "fiscalcheck", 0,
                                           body(form, "matrix-receipt-%s" % form, {"type": 1}, props))
                code, number = result_of(form, status, answer)
                self.assertEqual(code, 0, answer)
                docs = self.s.archive(0, last + 1)
                self.assertEqual([d["type"] for d in docs], [3], answer)
                doc = docs[0]
                self.assertEqual(number, doc["number"])
                items = [dict(raw) for tag, raw in stack.tlv_tree(bytes.fromhex(doc["tlv"])) if tag == 1059]
                self.assertEqual([(i[1030].decode("cp866"), stack.number(i[1079]), stack.number(i[1199]))
                                  for i in items], [(name, 12345, 1), ("Сахар", 5000, 2)])
                self.assertEqual((doc.amount(1081), doc.amount(1031), doc.amount(1020)), (20000, 12190, 32190))
                self.assertEqual(doc.text(1008), "buyer%d@example.ru" % n)

    def test_2_get_routes(self):
        """Each GET route in JSON and XML: answered with result 0; the
        document routes make exactly their document."""
        routes = [("fsstatus", None, "fsStatus"), ("cashboxstatus", None, "cashboxStatus"),
                  ("cashboxversion", None, "cashboxVersion"), ("xreport", None, "document"),
                  ("calcreport", 21, "document"), ("cycleclose", 5, "document"), ("cycleopen", 2, "document"),
                  ("testfiscalcheck", None, "document"), ("fiscaldoc", None, "document")]
        for fmt in ("json", "xml"):
            for route, made, root in routes:
                with self.subTest(form=fmt, route=route):
                    last = self.s.last_number(0)
                    query = "&number=1" if route == "fiscaldoc" else ""
                    status, _, _, data = self.s.call("GET", "/%s.%s?%s%s" % (route, fmt, self.s.client(0), query),
                                                     fmt=fmt)
                    self.assertEqual(status, 200, data)
                    if fmt == "xml":
                        answer = ET.fromstring(data)
                        self.assertEqual(answer.tag, root)
                        result = answer.findtext("result")
                        docnumber = answer.findtext("docNumber") or answer.findtext("data/docNumber")
                    else:
                        answer = json.loads(data)[root]
                        result = answer.get("result")
                        docnumber = answer.get("docNumber") or (answer.get("data") or {}).get("docNumber")
                    if route != "cashboxversion":
                        self.assertEqual(int(result), 0, data)
                    docs = self.s.archive(0, last + 1)
                    self.assertEqual([d["type"] for d in docs], [made] if made else [], data)
                    if made:
                        self.assertEqual(int(docnumber), docs[0]["number"])
                    if route == "fiscaldoc":
                        self.assertEqual(int(docnumber), 1)

    def test_3_registrations(self):
        """A first registration in XML, then re-registrations in every form
        and every place the register may be named, each with a shift open:
        the shift is closed first, the re-registration archived with the
        values sent, and the register sells afterwards."""
        board = 1
        base = stack.Stack.fiscalise_body(board)["document"]["data"]
        register = {"frmodel": base["frmodel"], "frserial": base["frserial"]}
        props = list(base["fiscprops"])
        rounds = [("xml", "fiscalize", "document", None), ("xml", "fiscalize", "data", 4),
                  ("xml", "activate", "query", 4), ("protocol2", "fiscalize", "data", 4),
                  ("json", "fiscalize", "document", 4), ("json", "activate", "query", 4)]
        for n, (form, route, where, reason) in enumerate(rounds):
            with self.subTest(form=form, route=route, where=where, reason=reason):
                name = "ООО Матрица %d" % n
                sent = [p if p["tag"] != 1048 else v(1048, name) for p in props]
                if reason:
                    sent.append(v(1101, reason))
                    self.open_shift(board)
                last = self.s.last_number(board)
                status, answer = self.post(form, route, board,
                                           body(form, "matrix-reg-%d" % n, {}, sent, register, where))
                code, number = result_of(form, status, answer)
                self.assertEqual(code, 0, answer)
                docs = self.s.archive(board, last + 1)
                self.assertEqual([d["type"] for d in docs], [5, 11] if reason else [1], answer)
                doc = docs[-1]
                self.assertEqual(number, doc["number"])
                for tag in (1048, 1018, 1037, 1009, 1187, 1046, 1117, 1060, 1017):
                    want = name if tag == 1048 else next(p["value"] for p in props if p["tag"] == tag)
                    self.assertEqual(doc.text(tag).rstrip(" "), want, tag)
                self.assertEqual(stack.number(doc.value(1062)), 1)
                self.assertFalse(self.shift_open(board))
        status, answer = self.s.receipt(board, "matrix-after-registrations")
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)

    def test_4_refused_reregistrations(self):
        """Re-registrations refused by a check that needs no storage command,
        sent with a shift open in every form: no document, the shift stays
        open, and the answer names the refusal."""
        board = 0
        base = stack.Stack.fiscalise_body(board)["document"]["data"]
        register = {"frmodel": base["frmodel"], "frserial": base["frserial"]}
        props = list(base["fiscprops"])

        def with_value(tag, value):
            return [p if p["tag"] != tag else v(tag, value) for p in props] + [v(1101, 4)]

        cases = [("format", with_value(1062, 64), register, 19),
                 ("user INN", with_value(1018, "7707083894"), register, 167),
                 ("registration number", with_value(1037, "0000000001009999"), register, 166),
                 ("another register", props + [v(1101, 4)], {"frmodel": "5", "frserial": "100009"}, 165),
                 ("storage replacement in the fiscal phase", props + [v(1101, 1)], register, 208)]
        for form in FORMS:
            for what, sent, named, expected in cases:
                with self.subTest(form=form, refused=what):
                    self.open_shift(board)
                    last = self.s.last_number(board)
                    status, answer = self.post(form, "fiscalize", board,
                                               body(form, "matrix-refused-%s-%s" % (form, what), {}, sent, named))
                    code, _ = result_of(form, status, answer)
                    self.assertEqual(code, expected, answer)
                    self.assertEqual(self.s.last_number(board), last)
                    self.assertTrue(self.shift_open(board))

    def test_5_storage_closing(self):
        """/closefs in JSON and in XML, each on its own register, the shift
        closed and every document delivered: the storage closing report."""
        for board, fmt in ((2, "json"), (3, "xml")):
            with self.subTest(form=fmt):
                status, answer = self.s.receipt(board, "matrix-before-closing-%d" % board)
                self.assertEqual(answer["document"]["result"], 0, answer)
                status, answer = self.s.close_shift(board)
                self.assertEqual(answer["document"]["result"], 0, answer)
                stack.wait_for(lambda: not self.s.module(board)["unsent"], 120, "every document delivered")
                last = self.s.last_number(board)
                status, _, _, data = self.s.call("GET", "/closefs.%s?%s" % (fmt, self.s.client(board)), fmt=fmt)
                self.assertEqual(status, 200, data)
                result = ET.fromstring(data).findtext("result") if fmt == "xml" else \
                    json.loads(data)["document"]["result"]
                self.assertEqual(int(result), 0, data)
                self.assertEqual([d["type"] for d in self.s.archive(board, last + 1)], [6])

    def test_6_storage_refusal_after_the_checks(self):
        """A re-registration that passes every check but is refused by the
        storage as it begins the report, in each form: the shift closing
        made for it stands and the shift stays closed, nothing else is made,
        and the register sells; the request sent again once the storage
        takes it is archived."""
        board = 1
        base = stack.Stack.fiscalise_body(board)["document"]["data"]
        register = {"frmodel": base["frmodel"], "frserial": base["frserial"]}
        for form in FORMS:
            with self.subTest(form=form):
                name = "ООО Отказ ФН %s" % form
                sent = [p if p["tag"] != 1048 else v(1048, name) for p in base["fiscprops"]] + [v(1101, 4)]
                self.open_shift(board)
                self.s.ctl("fault", board, "answer", 0x02, 0x02, 1)
                last = self.s.last_number(board)
                status, answer = self.post(form, "fiscalize", board,
                                           body(form, "matrix-storage-refused-%s" % form, {}, sent, register))
                self.s.ctl("fault", board, "clear")
                code, _ = result_of(form, status, answer)
                self.assertEqual(code, 212, answer)
                self.assertEqual([d["type"] for d in self.s.archive(board, last + 1)], [5], answer)
                self.assertFalse(self.shift_open(board))
                status, answer = self.s.receipt(board, "matrix-storage-refused-sale-%s" % form)
                self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
                self.s.close_shift(board)
                last = self.s.last_number(board)
                status, answer = self.post(form, "fiscalize", board,
                                           body(form, "matrix-storage-mended-%s" % form, {}, sent, register))
                code, number = result_of(form, status, answer)
                self.assertEqual(code, 0, answer)
                docs = self.s.archive(board, last + 1)
                self.assertEqual([d["type"] for d in docs], [11], answer)
                self.assertEqual(docs[0].text(1048).rstrip(" "), name)

    def test_7_refused_receipts_with_the_shift_closed(self):
        """Receipts refused by the payment and closing rules, sent with the
        shift closed in every form: judged before the shift opening they
        would make, so no document at all and the shift stays closed; a
        legal receipt then opens its shift and is made."""
        board = 0

        def tea(*more, price=10000):
            return [{"tag": 1059, "fiscprops": [v(1214, 4), v(1212, 1), v(1030, "Чай"), v(1079, price),
                                                 v(1023, "1"), v(1199, 1)]}] + list(more)

        cases = [("paid short", tea(v(1031, 5000)), 114),
                 ("no items", [v(1031, 10000)], 242),
                 ("paid with nothing to pay", tea(v(1031, 100), price=0), 117),
                 ("card over the total", tea(v(1081, 20000)), 117),
                 ("tax system not registered", tea(v(1055, 2), v(1031, 10000)), 224)]
        if self.shift_open(board):
            status, answer = self.s.close_shift(board)
            self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        for form in FORMS:
            for what, sent, expected in cases:
                with self.subTest(form=form, refused=what):
                    last = self.s.last_number(board)
                    status, answer = self.post(form, "fiscalcheck", board,
                                               body(form, "matrix-closed-%s-%s" % (form, what), {"type": 1}, sent))
                    code, number = result_of(form, status, answer)
                    self.assertEqual((code, number), (expected, None), answer)
                    self.assertEqual(self.s.last_number(board), last)
                    self.assertFalse(self.shift_open(board))
        last = self.s.last_number(board)
        status, answer = self.post("xml", "fiscalcheck", board,
                                   body("xml", "matrix-closed-legal", {"type": 1}, tea(v(1031, 10000))))
        self.assertEqual(result_of("xml", status, answer)[0], 0, answer)
        self.assertEqual([d["type"] for d in self.s.archive(board, last + 1)], [2, 3])
        self.assertTrue(self.shift_open(board))


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
