#!/usr/bin/env python3
"""Road: what a till wrote is what is archived, or the request is refused,
in every request form (native JSON, protocol 2, XML).

Legal receipts of a few shapes are changed by one mutation of a table:
- the register named twice: frmodel/frserial of document.data or of the
  document naming another register (one that exists, board 1, or none)
  beside the query's, or the same one, the names in any case; a
  registration number (frregnum, 1037) of another register;
- explicit zeros: payments of 0 (alone, beside a payment that covers the
  total, beside the shortcut "sum"), an item total 1043 of 0;
- tags that contradict the document or that it cannot carry where they
  stand: 1054 against the kind, a receipt's own 1057 (the document carries
  an item's agent kind only, 1222), 1223/1224/1226 in an item without 1222,
  1084 without 1085 or 1086;
- quantities: more decimals than are kept, and spellings other than digits
  with one point between digits ("1,5", " 1", "1.", ".5", "+1");
- the values the registration gives too: a receipt's own settlement address
  and place (recorded as sent), its user name, tax service site and sender's
  e-mail (the registration's, or refused), an automat number on a shop
  register; agent data at the receipt's level beside agents' items or none;
  texts with blanks (as sent) or of nothing but blanks (refused); a
  correction's own address, its basis as sent, its agent kinds (refused);
  the buyer's address empty (refused); the cashier's INN beside its name
  (as sent), of ten zeros or without the name (refused), on a receipt and
  a correction.
Each mutation is legal or not by the one reading rule (docs/api.md); the
verdict, on the storage archive and not on the server's word:
- an illegal request is refused and makes no document on any register;
- a legal one is accepted and makes one document, on the register the
  query names, holding what was sent (payments, settlement sign, item
  totals, the exact quantity, every item requisite).
A registration with 1221 = 1 and no 1001 is archived with 1221 = 1, and a
fiscalisation naming two registers is refused. Re-registrations in JSON and
XML give only what changes: each accepted one is archived with every flag
and text of the registration before it, changed only by what it names (its
next receipt a strict-reporting form while 1110 = 1); each refused one names
its tag (19, 242, 165, 208) and makes nothing. Last the register goes into
automatic mode: a receipt's cashier is then refused naming 1021, its own
automat number written; then its storage's registrations are used up, and
the re-registration that finds none left is refused 235 with the shift
left open.

Usage: format_as_sent.py <build dir>"""

import collections
import copy
import json
import os
import sys
import unittest
from fractions import Fraction
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import format_fuzz as fuzz  # noqa: E402
import stack  # noqa: E402

v = fuzz.v
SIGN = {1: 1, 2: 2, 4: 3, 5: 4, 7: 1, 9: 3}
PAYMENTS = (1031, 1081, 1215, 1216, 1217)


def item(price=10000, quantity="1", extra=()):
    return fuzz.item(price=price, quantity=quantity, extra=extra)


BASIS = {"tag": 1174, "fiscprops": [v(1177, "Акт"), v(1178, "Sun, 15 Mar 2020 14:30:00 +0300"), v(1179, "7")]}
# The demo registration's texts (every board is registered with them).
DEMO = {1048: 'ООО "Демо"', 1117: "shop@example.ru", 1060: "www.nalog.gov.ru"}
# Texts of a receipt compared with the archive as sent, at the receipt's
# level and in the correction basis.
AS_SENT_TEXTS = (1009, 1187, 1048, 1060, 1117, 1036, 1227, 1192, 1044, 1026)

AGENT = [v(1222, 4), {"tag": 1223, "fiscprops": [v(1005, "Москва"), v(1016, "7707083893")]},
         {"tag": 1224, "fiscprops": [v(1171, "+79161234567"), v(1225, "ООО Поставщик")]}, v(1226, "7707083893")]


class Case:
    """One mutation: a receipt (kind, props, data members), the members the
    body's document and data add, and whether the reading rule takes it."""

    def __init__(self, name, legal, props, kind=1, data=None, document=None, extra=None):
        self.name, self.legal, self.props, self.kind = name, legal, props, kind
        self.data = data or {}
        self.document = document or {}
        self.extra = extra or {}


def cases():
    other = str(stack.SERIALS[1])
    own = str(stack.SERIALS[0])
    table = [
        # The register named twice.
        Case("data names the query's register", True, [item(), v(1031, 10000)], extra={"frmodel": "5", "frserial": own}),
        Case("document names the query's register", True, [item(), v(1031, 10000)],
             document={"frmodel": "5", "frserial": own}),
        Case("data names another register", False, [item(), v(1031, 10000)], extra={"frmodel": "5", "frserial": other}),
        Case("data names no register there is", False, [item(), v(1031, 10000)],
             extra={"frmodel": "5", "frserial": "999999"}),
        Case("data names another model", False, [item(), v(1031, 10000)], extra={"frmodel": "6"}),
        Case("document names another register", False, [item(), v(1031, 10000)],
             document={"frmodel": "5", "frserial": other}),
        Case("document names no register there is", False, [item(), v(1031, 10000)], document={"frserial": "999999"}),
        # Member names in any case are the same members, also for the check.
        Case("data names another register, names in mixed case", False, [item(), v(1031, 10000)],
             extra={"FrModel": "5", "FRSERIAL": other}),
        Case("document names another register, names in mixed case", False, [item(), v(1031, 10000)],
             document={"FrSerial": other}),
        # A registration number names a register too.
        Case("document's frregnum of another register", False, [item(), v(1031, 10000)],
             document={"frregnum": stack.registration_number(stack.SERIALS[1])}),
        Case("document's frregnum of another register, in mixed case", False, [item(), v(1031, 10000)],
             document={"FrRegNum": stack.registration_number(stack.SERIALS[1])}),
        Case("1037 of another register", False,
             [v(1037, stack.registration_number(stack.SERIALS[1])), item(), v(1031, 10000)]),
        Case("document's frregnum of the query's register", True, [item(), v(1031, 10000)],
             document={"frregnum": stack.registration_number(stack.SERIALS[0])}),
        # Explicit zeros.
        Case("card payment of 0 alone", False, [item(), v(1081, 0)]),
        Case("cash payment of 0 alone", False, [item(), v(1031, 0)]),
        Case("return paid 0 in cash", False, [item(), v(1031, 0)], kind=2),
        Case("card 0 beside cash in full", True, [item(), v(1081, 0), v(1031, 10000)]),
        Case("cash 0 beside a shortcut sum of 0", False, [item(), v(1031, 0)], data={"sum": 0, "moneyType": 1}),
        # "sum" 0 is the shortcut not used (as the reference's example writes
        # it): a receipt without payment tags is paid by the closing payment.
        Case("shortcut sum of 0 and no payment tag", True, [item()], data={"sum": 0, "moneyType": 2}),
        Case("card 0 beside a cash shortcut", True, [item(), v(1081, 0)], data={"sum": 10000, "moneyType": 1}),
        Case("card 0 beside the shortcut sum", True, [item(), v(1081, 0)], data={"sum": 10000, "moneyType": 2}),
        Case("item total 0 given", False, [item(extra=[v(1043, 0)]), v(1031, 10000)]),
        Case("item total given", True, [item(extra=[v(1043, 10000)]), v(1031, 10000)]),
        # Tags that contradict the document or that it cannot carry.
        Case("1054 against a sale", False, [v(1054, 2), item(), v(1031, 10000)]),
        Case("1054 against a return", False, [v(1054, 1), item(), v(1081, 10000)], kind=2),
        Case("1054 of the sale", True, [v(1054, 1), item(), v(1031, 10000)]),
        Case("receipt 1057 without agent items", False, [v(1057, 4), item(), v(1031, 10000)]),
        Case("receipt 1057 as the items share", False, [v(1057, 4), item(extra=AGENT), v(1081, 10000)]),
        Case("agent item without receipt 1057", True, [item(extra=AGENT), v(1081, 10000)]),
        Case("receipt 1057 against the items", False, [v(1057, 2), item(extra=AGENT), v(1081, 10000)]),
        Case("supplier data without 1222", False, [item(extra=AGENT[2:3]), v(1031, 10000)]),
        Case("supplier INN without 1222", False, [item(extra=AGENT[3:]), v(1031, 10000)]),
        Case("agent data with 1222 = 0", False, [item(extra=[v(1222, 0)] + AGENT[1:2]), v(1031, 10000)]),
        Case("1084 without its value", False, [{"tag": 1084, "fiscprops": [v(1085, "имя")]}, item(), v(1031, 10000)]),
        Case("1084 with an empty value", False,
             [{"tag": 1084, "fiscprops": [v(1085, "имя"), v(1086, "")]}, item(), v(1031, 10000)]),
        Case("1084 in full", True,
             [{"tag": 1084, "fiscprops": [v(1085, "имя"), v(1086, "значение")]}, item(), v(1031, 10000)]),
        # Values the registration gives too: a receipt's own settlement
        # address and place are recorded; the user's name, the tax service
        # site and the sender's e-mail are the registration's (another is
        # refused), an automat number needs automatic mode.
        Case("own settlement address", True, [v(1009, "Курьер: ул. Ленина, 5"), item(), v(1031, 10000)]),
        Case("own settlement place", True, [v(1187, " Выездная торговля "), item(), v(1031, 10000)]),
        Case("the registration's user name", True, [v(1048, DEMO[1048]), item(), v(1031, 10000)]),
        Case("another user name", False, [v(1048, "ООО Другое"), item(), v(1031, 10000)]),
        Case("another tax service site", False, [v(1060, "www.example.ru"), item(), v(1031, 10000)]),
        Case("the sender's e-mail with the buyer's", True,
             [v(1008, "buyer@example.ru"), v(1117, DEMO[1117]), item(), v(1031, 10000)]),
        Case("the sender's e-mail without the buyer's", False, [v(1117, DEMO[1117]), item(), v(1031, 10000)]),
        Case("another sender's e-mail", False,
             [v(1008, "buyer@example.ru"), v(1117, "other@example.ru"), item(), v(1031, 10000)]),
        Case("an automat number on a shop register", False, [v(1036, "A-17"), item(), v(1031, 10000)]),
        Case("own address on a correction", True,
             [v(1009, "Склад: ул. Ленина, 7"), v(1173, 0), BASIS], kind=7, data={"sum": 10000, "tax": 6}),
        # Agent data at each level goes with an agent's item.
        Case("receipt agent data without agent items", False, [v(1044, "Перевод"), item(), v(1031, 10000)]),
        Case("receipt supplier phone without agent items", False, [v(1171, "+79161234567"), item(), v(1031, 10000)]),
        Case("receipt agent data beside an agent item", True,
             [v(1044, "Перевод"), v(1026, "ООО Оператор"), item(extra=AGENT), v(1081, 10000)]),
        Case("agent kinds in a correction", False, [v(1057, 4), v(1173, 0), BASIS], kind=7, data={"sum": 10000, "tax": 6}),
        # Texts as sent: blanks kept, an empty one refused naming it.
        Case("buyer with blanks", True, [v(1227, " Иванов И.И. "), item(), v(1031, 10000)]),
        Case("empty additional requisite", False, [v(1192, ""), item(), v(1031, 10000)]),
        Case("empty buyer", False, [v(1227, " "), item(), v(1031, 10000)]),
        Case("empty basis name", False,
             [v(1173, 0), {"tag": 1174, "fiscprops": [v(1177, ""), v(1178, "Sun, 15 Mar 2020 14:30:00 +0300"),
                                                      v(1179, "7")]}], kind=7, data={"sum": 10000, "tax": 6}),
        Case("empty buyer's address", False, [v(1008, ""), item(), v(1031, 10000)]),
        Case("blank buyer's address", False, [v(1008, "\u00a0"), item(), v(1031, 10000)]),
        Case("phone with a minus", True, [v(1008, "-9161234567"), item(), v(1031, 10000)]),
        # The cashier's INN: written as sent beside its name, refused by name
        # where the document would carry none (ten zeros, or no name).
        Case("cashier with an INN", True, [v(1021, "Иванова А.А."), v(1203, "500100732259"), item(), v(1031, 10000)]),
        Case("cashier's INN of zeros", False, [v(1021, "Иванова А.А."), v(1203, "000000000000"), item(), v(1031, 10000)]),
        Case("cashier's INN of ten zeros and more", False,
             [v(1021, "Иванова А.А."), v(1203, "000000000012"), item(), v(1031, 10000)]),
        Case("cashier's INN without the name", False, [v(1203, "500100732259"), item(), v(1031, 10000)]),
        Case("correction's cashier with an INN", True,
             [v(1021, "Иванова А.А."), v(1203, "500100732259"), v(1173, 0), BASIS], kind=7, data={"sum": 10000, "tax": 6}),
        Case("correction's cashier's INN of zeros", False,
             [v(1021, "Иванова А.А."), v(1203, "000000000000"), v(1173, 0), BASIS], kind=9, data={"sum": 10000, "tax": 6}),
        Case("correction's empty buyer's address", False,
             [v(1008, ""), v(1173, 0), BASIS], kind=7, data={"sum": 10000, "tax": 6}),
        Case("basis with blanks", True,
             [v(1173, 0), {"tag": 1174, "fiscprops": [v(1177, " Акт "), v(1178, "Sun, 15 Mar 2020 14:30:00 +0300"),
                                                      v(1179, " 7 ")]}], kind=7, data={"sum": 10000, "tax": 6}),
        # Quantities.
        Case("ten decimals", False, [item(quantity="1.0000000001"), v(1031, 10000)]),
        Case("nine decimals, large", True, [item(price=1, quantity="12345678.123456789"), v(1031, 12345678)]),
        Case("nine decimals", True, [item(price=100000, quantity="0.123456789"), v(1031, 12346)]),
        Case("two and a half", True, [item(quantity="2.5"), v(1031, 25000)]),
        Case("decimal comma", False, [item(quantity="1,5"), v(1031, 15000)]),
        Case("blank before", False, [item(quantity=" 1"), v(1031, 10000)]),
        Case("blank after", False, [item(quantity="1 "), v(1031, 10000)]),
        Case("point at the end", False, [item(quantity="1."), v(1031, 10000)]),
        Case("point at the start", False, [item(quantity=".5"), v(1031, 5000)]),
        Case("a sign", False, [item(quantity="+1"), v(1031, 10000)]),
    ]
    return table


# --- the three forms, with the document's and the data's own members ---------

def native(session, case):
    data = dict(case.data, type=case.kind, fiscprops=case.props, **case.extra)
    return json.dumps({"protocol": 1, "document": dict(case.document, sessionId=session, data=data)},
                      ensure_ascii=False)


def protocol2(session, case):
    bso = fuzz.members(case.props)
    data = dict(case.data, type=case.kind, bso=bso, **case.extra)
    return json.dumps({"protocol": 2, "document": dict(case.document, sessionId=session, data=data)},
                      ensure_ascii=False)


def xml(session, case):
    def members(values):
        # Element names as the case spells them: XML matches them without
        # regard to case, as the other forms do.
        return "".join("<%s>%s</%s>" % (k, escape(str(x)), k) for k, x in values.items())
    return ("<document><sessionid>%s</sessionid>%s<data><type>%s</type>%s<fiscprops>%s</fiscprops></data>"
            "</document>" % (session, members(case.document), case.kind, members(dict(case.data, **case.extra)),
                             fuzz.xml_props(case.props)))


FORMS = {"json": (native, "json"), "protocol2": (protocol2, "json"), "xml": (xml, "xml")}


# --- the verdict --------------------------------------------------------------

def as_sent_faults(case, doc):
    """Where the archived receipt differs from what the case sent, beyond
    what the fuzz road's checks look at."""
    faults = []
    props = doc.props
    top = collections.defaultdict(list)
    for tag, raw in props:
        top[tag].append(raw)
    given = collections.Counter()
    named = set()
    for p in case.props:
        if fuzz.tag_of(p) in PAYMENTS:
            given[p["tag"]] += p["value"]
            named.add(p["tag"])
    if case.data.get("sum"):
        tag = PAYMENTS[int(case.data.get("moneyType", 1)) - 1]
        given[tag] += case.data["sum"]
        named.add(tag)
    for tag in PAYMENTS:
        got = doc.amount(tag) or 0
        if named and got != given[tag]:
            faults.append("payment %d: %d given, %d archived" % (tag, given[tag], got))
    if not named:
        closing = PAYMENTS[int(case.data.get("moneyType", 1)) - 1]
        if not doc.amount(closing):
            faults.append("no payment sent, no closing payment %d archived" % closing)
    if doc.amount(1054) != SIGN[case.kind]:
        faults.append("settlement sign %s archived for kind %d" % (doc.amount(1054), case.kind))
    sent = {fuzz.tag_of(p): p for p in case.props}
    if 1084 in sent and not top.get(1084):
        faults.append("1084 sent, none archived")
    for tag in AS_SENT_TEXTS:
        if tag in sent:
            got = doc.text(tag)
            if got != sent[tag]["value"]:
                faults.append("tag %d: %r sent, %r archived" % (tag, sent[tag]["value"], got))
    if 1174 in sent:
        basis = dict(top[1174][0]) if top.get(1174) else {}
        for e in sent[1174]["fiscprops"]:
            if fuzz.tag_of(e) in (1177, 1179):
                got = basis.get(e["tag"], b"").decode("cp866")
                if got != e["value"]:
                    faults.append("basis %d: %r sent, %r archived" % (e["tag"], e["value"], got))
    items = [p for p in case.props if fuzz.tag_of(p) == 1059]
    archived = [dict(raw) for tag, raw in props if tag == 1059]
    for n, (mine, theirs) in enumerate(zip(items, archived)):
        fields = {fuzz.tag_of(e): e for e in mine["fiscprops"]}
        if 1043 in fields and stack.number(theirs.get(1043, b"")) != fields[1043]["value"]:
            faults.append("item %d: 1043 %r sent, %d archived" % (n + 1, fields[1043]["value"],
                                                                 stack.number(theirs.get(1043, b""))))
        quantity = Fraction(fields[1023]["value"])
        if 1023 not in theirs or fuzz.fvln(theirs[1023]) != quantity:
            faults.append("item %d: quantity %s sent, %s archived"
                          % (n + 1, fields[1023]["value"], theirs.get(1023) and fuzz.fvln(theirs[1023])))
        for tag in (1222, 1223, 1224, 1226):
            if tag in fields and tag not in theirs:
                faults.append("item %d: %d sent, none archived" % (n + 1, tag))
    return faults


def run_cases(s, stats, faults):
    """Every case in every form on board 0 (the query's register); board 1
    is the other register a body may name."""
    last = [s.last_number(0), s.last_number(1)]
    for n, case in enumerate(cases()):
        for form, (write, fmt) in sorted(FORMS.items()):
            session = "as-sent-%d-%s" % (n, form)
            body = write(session, case)
            code, answer_props, answer = fuzz.post_form(s, fmt, "fiscalcheck", 0, body)
            docs = s.archive(0, last[0] + 1)
            others = s.archive(1, last[1] + 1)
            if docs:
                last[0] = docs[-1]["number"]
            if others:
                last[1] = others[-1]["number"]
            label = "%s (%s): %s" % (case.name, form, body[:300])
            stats["%s sent" % form] += 1
            stats["%s %s" % (form, "accepted" if code == 0 else "refused")] += 1
            if others:
                faults.append("%s: %d documents on the other register" % (label, len(others)))
            if not case.legal:
                stats["%s illegal" % form] += 1
                if code == 0 or docs:
                    stats["%s documents from illegal input" % form] += len(docs) or 1
                    faults.append("%s: answered %s with %d documents" % (label, code, len(docs)))
                continue
            stats["%s legal" % form] += 1
            if code != 0 or len(docs) != 1:
                stats["%s legal refused" % form] += 1
                faults.append("%s: the legal request answered %s with %d documents: %s"
                              % (label, code, len(docs), answer[:300]))
                continue
            archived = fuzz.tree(bytes.fromhex(docs[0]["tlv"]))
            found = (fuzz.format_faults(archived) + fuzz.request_faults(case.kind, case.props, case.data, docs[0])
                     + as_sent_faults(case, docs[0]))
            if answer_props is not None:
                found += fuzz.answer_faults(answer_props, archived)
            stats["%s documents not as sent" % form] += bool(found)
            faults += ["%s: %s" % (label, f) for f in found]


# --- registrations: every value kept, recorded as given, or refused ---------

REG_FLAGS = (1001, 1002, 1056, 1108, 1109, 1110, 1126, 1193, 1207, 1221)
# Fixed-size texts the format pads with blanks.
REG_PADDED = (1018, 1017, 1037)
REG_TEXTS = (1048, 1018, 1037, 1009, 1187, 1017, 1046, 1117, 1060)


def registration_rows():
    """(name, form, the list (the reason and the values that change), result
    code, tag named): a row of code 0 is archived with the record the rows
    before made, changed only by what it gives."""
    return [
        ("modes set by name", "json", [v(1101, 4), v(1110, 1), v(1207, True), v(1108, "1"), v(1126, 1)], 0, 0),
        ("a new address keeps every mode", "xml", [v(1101, 3), v(1009, " ул. Новая, 2 ")], 0, 0),
        ("a bare reason keeps everything", "json", [v(1101, 4)], 0, 0),
        ("a mode cleared by name, the others kept", "xml", [v(1101, 4), v(1126, "false")], 0, 0),
        ("two reasons, a new place", "json", [v(1101, 3), v(1101, 4), v(1187, "Павильон")], 0, 0),
        ("a reason given twice", "json", [v(1101, 4), v(1101, 4)], 19, 1101),
        ("autonomous with encryption", "xml", [v(1101, 4), v(1002, 1), v(1056, 1)], 19, 1056),
        ("autonomous with an operator name", "json", [v(1101, 4), v(1002, 1), v(1046, "ОФД")], 19, 1046),
        ("autonomous with an operator INN", "json", [v(1101, 4), v(1002, 1), v(1017, "7704211201")], 19, 1017),
        ("an automat number without automatic mode", "xml", [v(1101, 4), v(1036, "A-17")], 19, 1036),
        ("a cashier beside automatic mode", "json", [v(1101, 4), v(1001, 1), v(1021, "Petrov P.P.")], 19, 1021),
        ("an empty operator name", "xml", [v(1101, 2), v(1046, "")], 242, 1046),
        ("an empty sender's e-mail", "json", [v(1101, 4), v(1117, "")], 242, 1117),
        ("a receipt's tag", "json", [v(1101, 4), v(1055, 1)], 19, 1055),
        ("the serial of another register", "json", [v(1101, 4), v(1013, str(stack.SERIALS[0]))], 165, 1013),
        ("a storage replacement on this storage", "json", [v(1101, 1)], 208, 1101),
        ("a storage replacement on this storage", "xml", [v(1101, 1)], 208, 1101),
        # Last: the register in automatic mode, whose receipts carry no cashier.
        ("automatic mode with an automat number", "json", [v(1101, 4), v(1001, 1), v(1036, "A-17")], 0, 0),
    ]


def stack_registrations_left(s, board):
    """The registrations the board's storage has left, as /fsstatus says."""
    life = stack.find_key(s.fs_status(board), "lifeTime") or {}
    return int(life.get("availableRegistrations", 0))


def registration_body(s, board, session, own, form):
    """A re-registration of the board giving `own` (its reason included)
    and nothing else: the values that change; the register is named in
    its data. In the form."""
    data = dict(s.fiscalise_body(board, session)["document"]["data"], fiscprops=own)
    if form == "json":
        return json.dumps({"document": {"sessionId": session, "data": data}}, ensure_ascii=False)
    return ("<document><sessionid>%s</sessionid><data><frmodel>%s</frmodel><frserial>%s</frserial>"
            "<fiscprops>%s</fiscprops></data></document>"
            % (session, data["frmodel"], data["frserial"], fuzz.xml_props(own)))


def record_of(doc):
    """The registration record a document holds: flags and 1062/1057 as
    numbers, texts as archived (padded ones without their padding)."""
    record = {tag: doc.amount(tag) for tag in REG_FLAGS + (1062, 1057)}
    for tag in REG_TEXTS:
        text = doc.text(tag)
        record[tag] = text.rstrip(" ") if text is not None and tag in REG_PADDED else text
    return record


def given_record(record, own):
    """The record after a re-registration giving `own`: what it names
    changes, the rest stays."""
    record = dict(record)
    for p in own:
        tag, value = p["tag"], p["value"]
        if tag in REG_FLAGS:
            record[tag] = fuzz.flag_of(value)
        elif tag in REG_TEXTS:
            record[tag] = value
    return record


class FormatAsSent(stack.StackCase):
    NAME = "as-sent"
    BOARDS = 2

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt(0)

    def test_1_registration_as_sent(self):
        """Board 1 is fiscalised with a printer flag 1221 = 1 and no automat
        flag 1001: the registration report carries 1221 = 1. A body naming
        another register than the query's, or its data another board, is
        refused and makes nothing."""
        s = self.s
        body = s.fiscalise_body(1, "as-sent-two-registers")
        body["document"].update(frmodel="5", frserial=str(stack.SERIALS[0]))
        status, answer = s.post_json("fiscalize", 1, body)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["document"]["result"], 19, answer)
        text = answer["document"]["message"]["resultDescription"]
        self.assertIn("frserial %d" % stack.SERIALS[0], text)
        self.assertIn("frserial %d" % stack.SERIALS[1], text)
        body = s.fiscalise_body(1, "as-sent-data-register")
        body["document"]["data"]["frserial"] = str(stack.SERIALS[0])
        status, answer = s.post_json("fiscalize", 1, body)
        self.assertEqual((status, answer["document"]["result"]), (200, 165), answer)
        self.assertEqual(s.last_number(1), 0, "a refused fiscalisation made a document")

        # A first registration without the operator's name or the sender's
        # e-mail is refused for good naming what it lacks (never 166, the
        # registration number's code), in JSON and XML, and makes nothing.
        for form, tag in (("json", 1046), ("xml", 1117)):
            session = "as-sent-without-%d" % tag
            data = s.fiscalise_body(1, session)["document"]["data"]
            own = [p for p in data["fiscprops"] if p["tag"] != tag]
            body = registration_body(s, 1, session, own, form)
            code, _, text = fuzz.post_form(s, form, "fiscalize", 1, body)
            self.assertEqual(code, 242, text)
            self.assertIn("tag %d" % tag, text)
        self.assertEqual(s.last_number(1), 0, "a refused fiscalisation made a document")

        body = s.fiscalise_body(1, "as-sent-printer")
        body["document"]["data"]["fiscprops"].append(v(1221, 1))
        status, answer = s.post_json("fiscalize", 1, body)
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        doc = s.archive(1)[-1]
        self.assertEqual(doc["type"], 1)
        self.assertEqual(doc.amount(1221), 1, "1221 = 1 sent, %s archived" % doc.amount(1221))
        self.assertIn(doc.amount(1001), (0, None))

        # The query's registration number of board 1 beside its register,
        # board 0: a receipt is refused 19 naming both, a registration and a
        # read 451; nothing is made on either board.
        last = [s.last_number(0), s.last_number(1)]
        other = "frregnum=" + stack.registration_number(stack.SERIALS[1])
        status, answer = s.receipt(0, "as-sent-query-regnum", query=other)
        self.assertEqual((status, answer["document"]["result"]), (200, 19), answer)
        text = answer["document"]["message"]["resultDescription"]
        self.assertIn("frserial %d" % stack.SERIALS[0], text)
        self.assertIn("frserial %d" % stack.SERIALS[1], text)
        body = s.fiscalise_body(0, "as-sent-query-regnum-reg")
        body["document"]["data"]["fiscprops"].append(v(1101, 4))
        status, answer = s.post_json("fiscalize", 0, body, query=other)
        self.assertEqual(status, 451, answer)
        status, _, _, data = s.call("GET", "/fsstatus.json?%s&%s" % (s.client(0), other))
        self.assertEqual(status, 451, data)
        # The same names in the registration's document, read as the query's.
        for member, value in (("FrRegNum", stack.registration_number(stack.SERIALS[1])), ("inn", "7704211201")):
            body = s.fiscalise_body(0, "as-sent-document-%s" % member)
            body["document"]["data"]["fiscprops"].append(v(1101, 4))
            body["document"][member] = value
            status, answer = s.post_json("fiscalize", 0, body)
            self.assertEqual(status, 451, (member, answer))
        # A query naming a register or a terminal twice is no request.
        for twice in ("frserial=%d" % stack.SERIALS[1], "clientid=other", "frserial=%d" % stack.SERIALS[0]):
            status, reason, _, _ = s.call("POST", "/fiscalcheck.json?%s&%s" % (s.client(0), twice),
                                          s.receipt_body("as-sent-query-twice", [("Tea", 10000, 1)]))
            self.assertEqual(status, 400, reason)
            self.assertIn(twice.split("=")[0], reason)
        self.assertEqual([s.last_number(0), s.last_number(1)], last, "a register named twice made a document")
        # Its own taxpayer and registration number re-register it.
        body = s.fiscalise_body(0, "as-sent-document-own")
        body["document"]["data"]["fiscprops"].append(v(1101, 4))
        body["document"].update(INN=stack.INN, frregnum=stack.registration_number(stack.SERIALS[0]))
        status, answer = s.post_json("fiscalize", 0, body)
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        # The shift it closed is opened again by a receipt.
        status, answer = s.receipt(0, "as-sent-after-reregistration")
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)

    def test_2_receipts(self):
        stats, faults = collections.Counter(), []
        run_cases(self.s, stats, faults)
        for form in sorted(FORMS):
            print("%-10s sent %3d  legal %3d accepted %3d  illegal %3d  legal refused %d  "
                  "documents from illegal input %d  documents not as sent %d"
                  % (form, stats["%s sent" % form], stats["%s legal" % form], stats["%s accepted" % form],
                     stats["%s illegal" % form], stats["%s legal refused" % form],
                     stats["%s documents from illegal input" % form], stats["%s documents not as sent" % form]),
                  file=sys.stderr)
        self.assertFalse(faults, "\n".join(faults[:30]))
        # The other register still sells: nothing was left open on it.
        status, answer = self.s.receipt(1, "as-sent-other-sells")
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)

    def test_3_reregistrations(self):
        """Board 1 is re-registered row by row in JSON and XML: an accepted
        row is archived with every flag and text of the record before it,
        changed only by what it names; a refused one names its tag, makes
        no document and leaves the shift open. The receipt after the modes
        were set is a strict-reporting form (document 4), as registered."""
        s = self.s
        board = 1
        status, answer = s.receipt(board, "as-sent-reg-shift")
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        registrations = [d for d in s.archive(board) if d["type"] in (1, 11)]
        record = record_of(registrations[-1])
        faults, counts = [], collections.Counter()
        for n, (name, form, own, code, tag) in enumerate(registration_rows()):
            last = s.last_number(board)
            session = "as-sent-reg-%d-%s" % (n, form)
            got, _, text = fuzz.post_form(s, form, "fiscalize", board, registration_body(s, board, session, own, form))
            docs = s.archive(board, last + 1)
            counts["%s %s" % (form, "accepted" if got == 0 else "refused")] += 1
            label = "%s (%s)" % (name, form)
            if got != code:
                faults.append("%s: answered %s, not %s: %s" % (label, got, code, text[:300]))
                continue
            if code:
                if "tag %d" % tag not in text:
                    faults.append("%s: the refusal does not name tag %d: %s" % (label, tag, text[:300]))
                if docs:
                    faults.append("%s: refused with %d documents made (the shift closed?)" % (label, len(docs)))
                continue
            made = [d for d in docs if d["type"] == 11]
            if len(made) != 1:
                faults.append("%s: %d re-registration documents" % (label, len(made)))
                continue
            want, archived = given_record(record, own), record_of(made[0])
            differing = sorted(t for t in want if want[t] != archived[t])
            counts["%s archived other than sent" % form] += bool(differing)
            faults += ["%s: tag %d %r expected, %r archived" % (label, t, want[t], archived[t]) for t in differing]
            record = archived
            # The shift the re-registration closed is opened by a receipt.
            status, answer = s.receipt(board, session + "-receipt")
            self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
            kind = s.archive(board, last + 1)[-1]["type"]
            if kind != (4 if record[1110] else 3):
                faults.append("%s: the receipt after it is document %d with 1110 = %s" % (label, kind, record[1110]))
        print("re-registrations: %s" % ", ".join("%s %d" % kv for kv in sorted(counts.items())), file=sys.stderr)
        self.assertFalse(faults, "\n".join(faults))
        # In automatic mode a receipt's cashier is refused by name in every
        # form (its document carries none); its own automat number is
        # written as sent.
        self.assertEqual(record[1001], 1)
        rows = [("cashier", [v(1021, "Иванова А.А."), item(), v(1031, 10000)], 19),
                ("cashier and INN", [v(1021, "Иванова А.А."), v(1203, "500100732259"), item(), v(1031, 10000)], 19),
                ("own automat number", [v(1036, "B-2"), item(), v(1031, 10000)], 0)]
        for n, (name, props, code) in enumerate(rows):
            for form, (write, fmt) in sorted(FORMS.items()):
                last = s.last_number(board)
                got, _, text = fuzz.post_form(s, fmt, "fiscalcheck", board,
                                              write("as-sent-automat-%d-%s" % (n, form), Case(name, not code, props)))
                docs = s.archive(board, last + 1)
                self.assertEqual(got, code, "%s (%s): %s" % (name, form, text[:300]))
                if code:
                    self.assertIn("tag 1021", text)
                    self.assertEqual(docs, [], "%s (%s) made a document" % (name, form))
                else:
                    self.assertEqual(docs[-1].text(1036), "B-2")
                    self.assertIsNone(docs[-1].value(1021), "%s (%s): a cashier archived" % (name, form))
        # The storage's registrations used up: the re-registration that finds
        # none left is refused 235 before the shift is closed for it.
        for n in range(stack_registrations_left(s, board) + 1):
            last = s.last_number(board)
            got, _, text = fuzz.post_form(s, "json", "fiscalize", board,
                                          registration_body(s, board, "as-sent-use-up-%d" % n, [v(1101, 4)], "json"))
            docs = s.archive(board, last + 1)
            if got == 235:
                self.assertEqual(docs, [], "the refused re-registration closed the shift: %s" % text[:300])
                status, answer = s.receipt(board, "as-sent-use-up-receipt")
                self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
                self.assertEqual([d["type"] for d in s.archive(board, last + 1)], [4 if record[1110] else 3],
                                 "the shift was not left open")
                break
            self.assertEqual(got, 0, text[:300])
            status, answer = s.receipt(board, "as-sent-use-up-%d-receipt" % n)
            self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        else:
            self.fail("no re-registration was refused 235")


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
