#!/usr/bin/env python3
"""Road: the fiscal data format's rules on every requisite a receipt request
may carry, over a real stack.

One table of cases: for each tag the receipt API takes, values at the edge
of what its template allows (they pass, and the storage archive's document
holds them as sent) and the forms it does not allow (refused with their
result code, naming the tag, and no document made: the archive's last
number does not move). Every case goes through the JSON request in its
native form, in protocol 2 and as XML where the form can carry it (a text at
its longest, where the forms do not differ, through the native form only).
Besides: the payment completeness rule on every receipt kind, protocol
numbers outside those served, and an oversized request; a table of
spellings of numbers (texts, points, exponents, blanks, null, empty texts,
over-precise numbers) with one verdict in the three forms; bodies in other
charsets and content codings.

Usage: format_rules.py <build dir>"""

import gzip
import json
import os
import re
import sys
import unittest
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

MAX_AMOUNT = (1 << 40) - 1


def item(*extra, drop=(), price=10000, quantity="1"):
    """An item of 100.00 at 20 % (or price x quantity); `extra` entries replace
    the defaults of their tags, `drop` leaves tags out."""
    given = {e["tag"] for e in extra}
    props = [{"tag": t, "value": v} for t, v in ((1214, 4), (1212, 1), (1030, "Tea"), (1079, price),
                                                  (1023, quantity), (1199, 1))
             if t not in given and t not in drop]
    return {"tag": 1059, "fiscprops": list(extra) + props}


def v(tag, value):
    return {"tag": tag, "value": value}


def s(tag, *children):
    return {"tag": tag, "fiscprops": list(children)}


BASIS = {"tag": 1174, "fiscprops": [{"tag": 1177, "value": "order"},
                                    {"tag": 1178, "value": "Sun, 15 Mar 2020 14:30:00 +0300"},
                                    {"tag": 1179, "value": "1"}]}


class Case:
    """A request and what must come of it. code 0: a document holding
    `holds` ({tag: value}, searched at any depth); otherwise refused with
    code, naming `tag`."""

    def __init__(self, name, props, code=0, tag=None, holds=None, kind=1, data=None, forms=("json", "protocol2", "xml")):
        # A correction carries its kind and its basis.
        if kind >= 7 and not any(p["tag"] == 1173 for p in props):
            props = props + [v(1173, 0)]
        if kind >= 7 and not any(p["tag"] == 1174 for p in props):
            props = props + [BASIS]
        self.name, self.props, self.code, self.tag, self.holds = name, props, code, tag, holds or {}
        self.kind, self.data, self.forms = kind, data or {}, forms


def text_of(length, letter="Ж"):
    return letter * length


CASES = []


def case(*args, **kw):
    CASES.append(Case(*args, **kw))


# Texts: the longest value the template allows is stored whole; one byte more
# is refused with 20, a control character with 19. Where a tag stands, and
# what else it needs to reach the document.
TEXTS = [
    # tag, size, place, stored in the document as sent
    (1030, 128, "item", True), (1197, 16, "item", True), (1191, 64, "item", True),
    (1231, 32, "item", True), (1226, 12, "agent item", True),
    (1005, 256, "item agent", True), (1026, 64, "item agent", True), (1044, 24, "item agent", True),
    (1016, 12, "item agent", True), (1073, 19, "item agent", True), (1074, 19, "item agent", True),
    (1075, 19, "item agent", True), (1171, 19, "item supplier", True), (1225, 256, "item supplier", True),
    (1008, 64, "receipt", True), (1036, 20, "receipt", False), (1192, 16, "receipt", True),
    (1227, 256, "receipt", True), (1021, 64, "receipt", True), (1117, 64, "receipt with buyer", False),
    (1085, 64, "user requisite", True), (1086, 256, "user requisite", True),
    (1177, 256, "correction basis", True), (1179, 32, "correction basis", True),
    (1060, 256, "receipt", False), (1048, 256, "receipt", False), (1009, 256, "receipt", True),
    (1187, 256, "receipt", True),
]
# The registration's values: a receipt's own is refused naming the tag (an
# automat number on the demo's shop register too).
REGISTERED = (1036, 1048, 1060, 1117)
DIGITS = {1016: "7", 1226: "7", 1203: "5", 1228: "7"}


def place(where, prop):
    """(kind, props, data) of a receipt carrying prop at the place."""
    if where == "item":
        return 1, [item(prop)], {}
    if where == "agent item":
        return 1, [item(v(1222, 4), prop)], {}
    if where == "item agent":
        return 1, [item(v(1222, 4), s(1223, prop))], {}
    if where == "item supplier":
        return 1, [item(v(1222, 4), s(1224, prop))], {}
    if where == "receipt":
        return 1, [item(), prop], {}
    if where == "receipt with buyer":
        return 1, [item(), v(1008, "buyer@example.ru"), prop], {}
    if where == "user requisite":
        other = v(1086, "value") if prop["tag"] == 1085 else v(1085, "name")
        return 1, [item(), s(1084, prop, other)], {}
    if where == "correction basis":
        number = [] if prop["tag"] == 1179 else [v(1179, "1")]
        return 7, [s(1174, prop, v(1178, "Sun, 15 Mar 2020 14:30:00 +0300"), *number)], {"sum": 10000, "tax": 6}
    raise ValueError(where)


for tag, size, where, stored in TEXTS:
    letter = DIGITS.get(tag, "Ж")
    kind, props, data = place(where, v(tag, text_of(size, letter)))
    if tag in REGISTERED:
        case("%d longest, not the registration's" % tag, props, 19, tag, kind=kind, data=data, forms=("json",))
    else:
        case("%d longest" % tag, props, holds={tag: text_of(size, letter)} if stored else {}, kind=kind, data=data,
             forms=("json",))
    kind, props, data = place(where, v(tag, text_of(size + 1, letter)))
    case("%d one byte too long" % tag, props, 20, tag, kind=kind, data=data)
    kind, props, data = place(where, v(tag, "A\x00B"))
    case("%d with NUL" % tag, props, 19, tag, kind=kind, data=data)
    kind, props, data = place(where, v(tag, "A\x1bB"))
    case("%d with escape" % tag, props, 19, tag, kind=kind, data=data)
for tag, size in ((1203, 12), (1228, 12), (1230, 3)):
    kind, props, data = place("item" if tag == 1230 else "receipt", v(tag, "7" * (size + 1)))
    case("%d one byte too long" % tag, props, 20, tag, kind=kind, data=data)
case("1203 longest", [item(), v(1021, "Petrova"), v(1203, "5" * 12)], holds={1203: "5" * 12})
case("1228 longest", [item(), v(1228, "7" * 12)], holds={1228: "7" * 12})
case("1230 longest", [item(v(1230, "643"))], holds={1230: "643"})
case("1030 outside code page 866", [item(v(1030, "Tea \u4e2d"))], 19, 1030)
case("1030 of 300 characters", [item(v(1030, "x" * 300))], 20, 1030)
case("1008 of 5005 characters", [item(), v(1008, "a" * 4990 + "@example.ru.xx")], 20, 1008)
case("1162 longest", [item(v(1162, "ab" * 32))])
case("1162 one byte too long", [item(v(1162, "ab" * 33))], 20, 1162)

# Enumerations: each defined value at both ends passes; values outside,
# values that fold into range and values that are no whole number are
# refused with 19.
ENUMS = [  # tag, lowest, highest, place
    (1199, 1, 6, "item"), (1212, 1, 13, "item"), (1214, 1, 7, "item"), (1222, 1, 64, "item agent flag"),
    (1054, 1, 4, "receipt"), (1173, 0, 1, "correction"),
]


def enum_place(where, tag, value):
    if where == "item":
        return 1, [item(v(tag, value))]
    if where == "item agent flag":
        return 1, [item(v(tag, value), s(1223, v(1005, "Moscow")))]
    if where == "receipt":
        # A settlement sign stands on the receipt kind made with it.
        return {1: 1, 2: 2, 3: 4, 4: 5}.get(value, 1), [item(), v(tag, value)]
    return 7, [v(tag, value)]


CORRECTION_DATA = {"sum": 10000, "tax": 6}
for tag, low, high, where in ENUMS:
    for value in (low, high):
        kind, props = enum_place(where, tag, value)
        case("%d = %d" % (tag, value), props, holds={tag: value}, kind=kind,
             data=CORRECTION_DATA if kind >= 7 else None)
    for value in (low - 1, high + 1, 256 + high, -254, 1.5, True, "x"):
        if tag == 1222 and value == 0:
            continue  # no agent
        kind, props = enum_place(where, tag, value)
        case("%d = %r" % (tag, value), props, 19, tag, kind=kind)
case("1222 = 3", [item(v(1222, 3), s(1223, v(1005, "Moscow")))], 19, 1222)
case("1055 = 1", [item(), v(1055, 1)], holds={1055: 1})
for value in (0, 3, 64, 257, -1):
    case("1055 = %d" % value, [item(), v(1055, value)], 19, 1055)
case("1199 missing", [item(drop=(1199,))], 242, 1199)
case("correction 1199 = 9", [item(), v(1199, 9)], 19, 1199, kind=7)
case("correction without items at rate 0", [v(1173, 0)], 19, 1199, kind=7, data={"sum": 10000, "tax": 0})
case("correction without items at rate 6", [v(1173, 0)], kind=7, data={"sum": 10000, "tax": 6}, holds={1020: 10000})

# Amounts and quantities.
case("1079 = 0 (free item)", [item(price=0)], holds={1079: 0})
case("1079 beyond the storage", [item(price=MAX_AMOUNT + 1)], 8, 1079)
case("1079 negative", [item(price=-1)], 8, 1079)
case("1079 fraction", [item(price=1.5)], 8, 1079)
case("1079 text", [item(price="abc")], 8, 1079)
case("1031 beyond the storage", [item(), v(1031, MAX_AMOUNT + 1)], 8, 1031)
case("1081 negative", [item(), v(1081, -100)], 8, 1081)
case("total of 2^40 kopecks", [item(price=MAX_AMOUNT), item(price=1)], 129, 1020)
case("item beyond the storage", [item(price=MAX_AMOUNT, quantity="2")], 8, 1043)
case("1023 = 0.001", [item(price=100000, quantity="0.001")], holds={1043: 100})
case("1023 = 0.0000001", [item(quantity="0.0000001")], 10, 1023)
case("1023 = 0", [item(quantity="0")], 10, 1023)
case("1023 negative", [item(quantity="-1")], 10, 1023)

# Structure: a tag only where its template lets it stand.
case("1055 inside an item", [item(v(1055, 1))], 19, 1055)
case("1174 inside an item", [item(s(1174, v(1177, "order")))], 19, 1174)
case("1020 inside agent data", [item(v(1222, 4), s(1223, v(1020, 1)))], 19, 1020)
case("1030 twice in an item", [item(v(1030, "A"), v(1030, "B"))], 19, 1030)
case("1012 in a receipt", [item(), v(1012, 1)], 19, 1012)
case("1008 twice", [item(), v(1008, "a@example.ru"), v(1008, "b@example.ru")], 19, 1008, forms=("json", "xml"))
case("1173 twice", [item(), v(1173, 1), v(1173, 0)], 19, 1173, kind=7, forms=("json", "xml"))
case("correction without 1179", [item(), v(1173, 0), s(1174, v(1177, "order"), v(1178, "Sun, 15 Mar 2020 14:30:00 +0300"))],
     19, 1179, kind=7)
case("item without 1079", [item(drop=(1079,))], 17, 1079)
# A correction document carries no items: one is refused naming 1059.
case("correction item 1043 off", [item(v(1043, 9000))], 19, 1059, kind=9)
case("correction with an item", [item(), v(1031, 10000)], 19, 1059, kind=7)

# Spellings: a tag is a whole number (digits where a form writes text); any
# other spelling is refused and names the entry; values as in JSON.
for tag in (" 1008", "+1008", "1008 ", "1008.0"):
    case("tag %r" % tag, [item(), v(tag, "a@example.ru")], 19, forms=("json", "xml"))
for tag in (True, None, 1008.5):
    case("tag %r" % tag, [item(), v(tag, "a@example.ru")], 19, forms=("json",))
case("tag as digits", [item(), v("1008", "a@example.ru")], holds={1008: "a@example.ru"}, forms=("json", "xml"))
case("sum 1.5", [item()], 8, data={"sum": 1.5, "moneyType": 1})
case("tax 1.5", [], 19, kind=7, data={"sum": 10000, "tax": 1.5})

# Payments: paid short is refused on every kind; a receipt paid in full
# passes (a receipt without payments is paid in full in cash).
for kind in (1, 2, 4, 5):
    case("kind %d paid short by card" % kind, [item(), v(1081, 5000)], 114, kind=kind)
    case("kind %d paid by card" % kind, [item(), v(1081, 10000)], kind=kind, holds={1081: 10000})
case("expense return overpaid in cash", [item(), v(1031, 15000)], 117, kind=5)
case("income overpaid in cash gives change", [item(), v(1031, 15000)], holds={1031: 10000})

# Payments of one kind add up (a tender split in two); protocol 2 has one
# member per tag and cannot carry it.
case("1031 twice adds up", [item(price=20000), v(1031, 15000), v(1031, 5000)], holds={1031: 20000},
     forms=("json", "xml"))
case("1081 twice adds up", [item(), v(1081, 4000), v(1081, 6000)], holds={1081: 10000}, forms=("json", "xml"))
case("1081 twice beyond the total", [item(), v(1081, 6000), v(1081, 6000)], 117, forms=("json", "xml"))

# The item total: the exact product, half to even; a 1043 within two kopecks
# of it is the till's rounding and is taken, one further off is refused.
case("14.51 kopecks give 15", [item(price=1451, quantity="0.01")], holds={1043: 15})
case("14.50 kopecks give 14", [item(price=1450, quantity="0.01")], holds={1043: 14})
case("15.50 kopecks give 16", [item(price=1550, quantity="0.01")], holds={1043: 16})
case("1043 two kopecks off", [item(v(1043, 10002))], holds={1043: 10002, 1020: 10002})
case("1043 three kopecks off", [item(v(1043, 10003))], 8, 1043)
# A discount: the price after it, its amount printed as 3000.
case("discounted item", [item(v(3000, 2000), price=9000, quantity="2")], holds={1079: 9000, 1043: 18000})
# Items without 1212 or 1214 get the documented defaults.
case("item without 1212", [item(drop=(1212,))], holds={1212: 4})
case("item without 1214", [item(drop=(1214,))], holds={1214: 4})

# Quantities are decimal texts: a JSON number is refused naming 1023.
case("1023 as the number 1", [item(quantity=1)], 10, 1023, forms=("json", "protocol2"))
case("1023 as the number 0.25", [item(quantity=0.25)], 10, 1023, forms=("json", "protocol2"))
# The exact form of a quantity: "rm" and "value", whole numbers as spelt
# everywhere, and nothing else (JSON only: protocol 2 reads an object as a
# structure).
case("1023 in the exact form", [item(quantity={"rm": "1000", "value": "2500"})], holds={1043: 25000},
     forms=("json",))
for name, exact in (("another member", {"rm": "1000", "value": "1000", "x": 1}),
                    ("a blank", {"rm": "1000", "value": " 1000"}), ("a plus", {"rm": "+1000", "value": "1000"}),
                    ("a point", {"rm": "1000", "value": "1000.0"})):
    case("1023 in the exact form with %s" % name, [item(quantity=exact)], 10, 1023, forms=("json",))
# Texts given as JSON numbers: a whole number is its digits, nothing else.
case("1228 as a whole number", [item(), v(1228, 500100732259)], holds={1228: "500100732259"},
     forms=("json", "protocol2"))
case("1021 as a fraction", [item(), v(1021, 1.5)], 19, 1021, forms=("json", "protocol2"))
# A phone of eleven digits from 8 is the domestic form of +7.
case("1008 from 8", [item(), v(1008, "89161234567")], holds={1008: "+79161234567"})
# Product codes are hexadecimal digits.
case("1162 not hexadecimal", [item(v(1162, "zz"))], 19, 1162)
case("1162 of an odd count", [item(v(1162, "abc"))], 19, 1162)
# A structure holds entries.
case("empty supplier data", [item(v(1222, 4), s(1224))], 19, 1224)

# The largest amount the format carries would take the shift's counters past
# what they hold (a counter of all ones reads as never written): refused
# before anything is made, naming the amount and the counter.
case("1079 largest", [item(price=MAX_AMOUNT), v(1081, MAX_AMOUNT)], 11, 1020)


# Spellings: one spelling, one verdict in JSON, protocol 2 and XML. A value
# is given at one place of a receipt: an amount (payment 1031), a code (the
# item's VAT rate 1199), a tag (the tag of 1008), the data members "sum" and
# "type", the document's flag "brief". JSON writes it as given (Raw: a JSON
# number spelt as written); XML writes its text (a JSON null as the value
# left out). Whole numbers are digits, as a number or a text, in every form;
# points, exponents, blanks, plus signs and empty texts are refused, never
# rounded or trimmed; null is as left out.
class Raw:
    """A JSON number spelt as written (Python would write 10000.0 as 10000.0
    and cannot write 1e4 or 9999.999999999999999 as a number at all)."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def raw_json(body):
    """The body as JSON text, each Raw as its own spelling."""
    spelt = {}

    def mark(value):
        if isinstance(value, Raw):
            key = "\u0001raw%d\u0001" % len(spelt)
            spelt[json.dumps(key)] = value.text
            return key
        if isinstance(value, dict):
            return {k: mark(x) for k, x in value.items()}
        if isinstance(value, list):
            return [mark(x) for x in value]
        return value
    text = json.dumps(mark(body), ensure_ascii=False)
    for key, number in spelt.items():
        text = text.replace(key, number)
    return text


# Where a spelling goes: (kind, props, data, document) of a receipt with the
# value X, and what a taken one archives ({tag: value}).
SPELLING_PLACES = {
    "1031": (lambda x: (1, [item(), v(1031, x)], {}, {}), {1031: 10000}, 8),
    "1199": (lambda x: (1, [item(v(1199, x))], {}, {}), {1199: 1}, 19),
    "tag": (lambda x: (1, [item(), v(x, "a@example.ru")], {}, {}), {1008: "a@example.ru"}, 19),
    "sum": (lambda x: (1, [item()], {"sum": x, "moneyType": 2}, {}), {1081: 10000}, 8),
    "type": (lambda x: (x, [item()], {}, {}), {1054: 1}, 106),
    "brief": (lambda x: (1, [item()], {}, {"brief": x}), {1031: 10000}, 19),
}
# (spelling, value at each place (None: the place is not tried), taken).
SPELLINGS = [
    ("digits", {"1031": 10000, "1199": 1, "tag": 1008, "sum": 10000, "type": 1, "brief": 1}, True),
    ("digits in a text", {"1031": "10000", "1199": "1", "tag": "1008", "sum": "10000", "type": "1", "brief": "1"},
     True),
    ("leading zero", {"1031": "010000", "1199": "01", "tag": "01008", "sum": "010000", "type": "01"}, True),
    ("point zero", {"1031": Raw("10000.0"), "1199": Raw("1.0"), "tag": Raw("1008.0"), "sum": Raw("10000.0"),
                    "type": Raw("1.0"), "brief": Raw("1.0")}, False),
    ("point zero in a text", {"1031": "10000.0", "1199": "1.0", "tag": "1008.0", "sum": "10000.0", "type": "1.0"},
     False),
    ("exponent", {"1031": Raw("1e4"), "1199": Raw("1e0"), "tag": Raw("1.008E3"), "sum": Raw("1e4"), "type": Raw("1e0"),
                  "brief": Raw("1e0")}, False),
    ("exponent in a text", {"1031": "1e4", "1199": "1e0", "sum": "1e4", "type": "1e0"}, False),
    ("over-precise", {"1031": Raw("9999.999999999999999"), "1199": Raw("1.0000000000000001"),
                      "tag": Raw("1008.0000000000001"), "sum": Raw("9999.999999999999999"),
                      "type": Raw("1.0000000000000001")}, False),
    ("blank before", {"1031": " 10000", "1199": " 1", "tag": " 1008", "sum": " 10000", "type": " 1", "brief": " 1"},
     False),
    ("blanks around", {"1031": " 10000 ", "1199": " 1 ", "sum": " 10000 ", "type": " 1 ", "brief": " 1 "}, False),
    ("plus", {"1031": "+10000", "1199": "+1", "tag": "+1008", "sum": "+10000", "type": "+1"}, False),
    ("empty text", {"1031": "", "1199": "", "tag": "", "sum": "", "type": "", "brief": ""}, False),
]
# null is as left out: a member without it is what was sent; an entry left
# without its value (or tag) is refused with 19 naming it.
NULLS = {"1031": 19, "1199": 19, "tag": 19, "sum": 0, "type": 106, "brief": 0}


# --- request forms --------------------------------------------------------------

def native(session, c):
    data = dict(c.data, type=c.kind, fiscprops=c.props)
    return {"protocol": 1, "document": {"sessionId": session, "data": data}}


def members(props, nulls=False):
    """Protocol-2 members of a property list; None when a tag repeats (or,
    unless `nulls`, a value is null)."""
    out = {}
    for p in props:
        key = "p%s" % p["tag"]
        if p["tag"] == 1059:
            out.setdefault("p1059", []).append(members(p["fiscprops"], nulls))
            if None in out["p1059"]:
                return None
            continue
        if key in out:
            return None
        out[key] = members(p["fiscprops"], nulls) if "fiscprops" in p else p["value"]
        if out[key] is None and not (nulls and "fiscprops" not in p):
            return None
    return out


def protocol2(session, c):
    bso = members(c.props)
    if bso is None:
        return None
    data = dict(c.data, type=c.kind, bso=bso)
    return {"protocol": 2, "document": {"sessionId": session, "data": data}}


XML_SAFE = re.compile(r"^[^\x00-\x1f]*$")


def xml_props(props, nulls=False):
    """The props of a list; None where XML cannot write one (with `nulls`, a
    null tag or value is the attribute left out)."""
    out = []
    for p in props:
        if "fiscprops" in p:
            inner = xml_props(p["fiscprops"], nulls)
            if inner is None:
                return None
            out.append('<prop tag="%s"><fiscprops>%s</fiscprops></prop>' % (p["tag"], inner))
            continue
        if nulls and (p["tag"] is None or p["value"] is None):
            given = [(k, p[k]) for k in ("tag", "value") if p[k] is not None]
            out.append("<prop %s/>" % " ".join("%s=%s" % (k, quoteattr(str(x))) for k, x in given))
            continue
        value = p["value"]
        value = "true" if value is True else str(value)
        if not XML_SAFE.match(value):
            return None
        out.append('<prop tag=%s value=%s/>' % (quoteattr(str(p["tag"])), quoteattr(value)))
    return "".join(out)


def xml(session, c):
    props = xml_props(c.props)
    if props is None:
        return None
    extra = "".join("<%s>%s</%s>" % (k.lower(), v_, k.lower()) for k, v_ in c.data.items())
    return ("<document><sessionid>%s</sessionid><data><type>%d</type>%s<fiscprops>%s</fiscprops></data></document>"
            % (session, c.kind, extra, props))


def archived_value(tree, tag):
    for t, value in tree:
        if t == tag:
            return value
        if isinstance(value, list):
            found = archived_value(value, tag)
            if found is not None:
                return found
    return None


def decoded(raw, expected):
    if isinstance(expected, str):
        return raw.decode("cp866").rstrip(" ")
    return stack.number(raw)


class FormatRules(stack.StackCase):
    NAME = "format"

    @classmethod
    def prepare(cls):
        cls.open_shift_by_a_receipt()
        cls.sessions = 0

    def session(self):
        type(self).sessions += 1
        return "format-%d" % self.sessions

    def send(self, form, c):
        session = self.session()
        if form == "xml":
            body = xml(session, c)
            if body is None:
                return None
            status, text = self.s.post_xml("fiscalcheck", 0, body)
            found = re.search(r"<result>(\d+)</result>", text)
            return status, int(found.group(1)) if found else None, text
        body = native(session, c) if form == "json" else protocol2(session, c)
        if body is None:
            return None
        status, answer = self.s.post_json("fiscalcheck", 0, body)
        document = answer.get("document", {})
        return status, document.get("result"), json.dumps(answer, ensure_ascii=False)[:600]

    def test_d_every_rule_in_every_form(self):
        after = self.s.last_number(0)
        for c in CASES:
            for form in c.forms:
                with self.subTest(case=c.name, form=form):
                    before = after
                    sent = self.send(form, c)
                    if sent is None:
                        continue  # the form cannot carry this case
                    status, code, answer = sent
                    self.assertEqual(status, 200, answer)
                    self.assertEqual(code, c.code, answer)
                    after = self.s.last_number(0)
                    if c.code:
                        self.assertEqual(after, before, "a refused request made a document")
                        if c.tag:
                            self.assertIn("tag %d" % c.tag, answer)
                        continue
                    self.assertEqual(after, before + 1, answer)
                    doc = self.s.archive(0, after)[0]
                    for tag, expected in c.holds.items():
                        raw = archived_value(doc.props, tag)
                        self.assertIsNotNone(raw, "tag %d not in the document" % tag)
                        self.assertEqual(decoded(raw, expected), expected, "tag %d" % tag)

    def spelt(self, form, place, value):
        """(status, result, answer) of a receipt with `value` at `place`."""
        build, _, _ = SPELLING_PLACES[place]
        kind, props, data, document = build(value)
        session = self.session()
        if form == "protocol2" and place == "tag" and value is None:
            return None  # a protocol-2 member is named by its tag
        if form == "xml":
            if value is None and place in ("sum", "type", "brief"):
                return None  # XML writes a member left out by leaving it out
            given = "".join("<%s>%s</%s>" % (k, str(x), k) for k, x in data.items())
            own = "".join("<%s>%s</%s>" % (k, str(x), k) for k, x in document.items())
            text = "" if kind is None else "<type>%s</type>" % kind
            body = ("<document><sessionid>%s</sessionid>%s<data>%s%s<fiscprops>%s</fiscprops></data></document>"
                    % (session, own, text, given, xml_props(props, nulls=True)))
            status, answer = self.s.post_xml("fiscalcheck", 0, body)
            found = re.search(r"<result>(\d+)</result>", answer)
            return status, int(found.group(1)) if found else None, answer
        if form == "json":
            data = dict(data, type=kind, fiscprops=props)
        else:
            data = dict(data, type=kind, bso=members(props, nulls=True))
        body = {"protocol": 1 if form == "json" else 2, "document": dict(document, sessionId=session, data=data)}
        status, answer = self.s.post_json("fiscalcheck", 0, raw_json(body))
        return status, answer.get("document", {}).get("result"), json.dumps(answer, ensure_ascii=False)[:600]

    def test_e_spellings_in_every_form(self):
        """The table of spellings: each in every form, the same verdict; a
        taken one archives what was sent, a refused one names its place and
        makes nothing."""
        rows = [(name, place, value, taken) for name, values, taken in SPELLINGS for place, value in values.items()]
        rows += [("null", place, None, code == 0) for place, code in NULLS.items()]
        after = self.s.last_number(0)
        verdicts = {}
        counts = {"json": 0, "protocol2": 0, "xml": 0}
        for name, place, value, taken in rows:
            _, holds, code = SPELLING_PLACES[place]
            if name == "null":
                code = NULLS[place]
            for form in ("json", "protocol2", "xml"):
                with self.subTest(spelling=name, place=place, form=form):
                    before = after
                    sent = self.spelt(form, place, value)
                    if sent is None:
                        continue
                    status, result, answer = sent
                    after = self.s.last_number(0)
                    verdicts.setdefault((name, place), set()).add(result)
                    counts[form] += 1
                    self.assertEqual(status, 200, answer)
                    if not taken:
                        self.assertEqual((result, after), (code, before), answer)
                        named = {"sum": ("sum",), "type": ("type", "receipt kind"), "brief": ("brief",),
                                 "tag": ("entry", "member")}.get(place, ("tag %s" % place,))
                        self.assertTrue(any(n in answer for n in named), (named, answer))
                        continue
                    self.assertEqual((result, after), (0, before + 1), answer)
                    doc = self.s.archive(0, after)[0]
                    for tag, expected in holds.items():
                        self.assertEqual(decoded(archived_value(doc.props, tag), expected), expected, tag)
        sent = sum(counts.values())
        print("spellings: %d rows, %d requests (%s), %d taken, %d refused; forms that disagree: %d"
              % (len(verdicts), sent, ", ".join("%s %d" % kv for kv in sorted(counts.items())),
                 sum(1 for r in verdicts.values() if r == {0}), sum(1 for r in verdicts.values() if 0 not in r),
                 sum(1 for r in verdicts.values() if len(r) != 1)), file=sys.stderr)
        self.assertEqual({k: r for k, r in verdicts.items() if len(r) != 1}, {}, "forms that disagree")

    def test_f_charsets_and_codings(self):
        """A body is read in the charset and coding it is sent in, or refused
        with 415 naming them (and nothing made): JSON is UTF-8; XML reads its
        own encoding, else its Content-Type's charset."""
        c = Case("charset", [item(v(1030, "Чай"))])
        declared = '<?xml version="1.0" encoding="windows-1251"?>'
        rows = [  # (what, form, body of a session, encoding, coded, Content-Type, status, named)
            ("JSON in windows-1251, named", "json", None, "cp1251", False, "application/json; charset=windows-1251",
             415, "windows-1251"),
            ("JSON in UTF-8, named", "json", None, "utf-8", False, "application/json; charset=UTF-8", 200, None),
            ("JSON coded gzip", "json", None, "utf-8", True, "application/json", 415, "gzip"),
            ("XML coded gzip", "xml", "", "utf-8", True, "text/xml", 415, "gzip"),
            ("XML in windows-1251 named by its Content-Type only", "xml", "", "cp1251", False,
             "text/xml; charset=windows-1251", 200, None),
            ("XML declaring windows-1251 in a Content-Type of the same", "xml", declared, "cp1251", False,
             "text/xml; charset=cp1251", 200, None),
            ("XML declaring windows-1251 without a charset", "xml", declared, "cp1251", False, "text/xml", 200, None),
            # Named twice, differently: either reading could record other texts.
            ("XML declaring windows-1251 beside a UTF-8 Content-Type", "xml", declared, "cp1251", False,
             "text/xml; charset=utf-8", 415, "windows-1251"),
            ("XML declaring UTF-8 beside a windows-1251 Content-Type", "xml", declared.replace("windows-1251", "UTF-8"),
             "utf-8", False, "text/xml; charset=windows-1251", 415, "named twice"),
            ("XML with a UTF-8 mark beside a windows-1251 Content-Type", "xml", "\ufeff", "utf-8", False,
             "text/xml; charset=windows-1251", 415, "named twice"),
            ("XML with a UTF-8 mark beside a US-ASCII Content-Type", "xml", "\ufeff", "utf-8", False,
             "text/xml; charset=us-ascii", 200, None),
            ("XML in a charset the server has no reader for", "xml", "", "utf-8", False,
             'application/xml; charset="x-no-such"', 415, "x-no-such"),
        ]
        for what, form, prefix, encoding, coded, content_type, expected, named in rows:
            with self.subTest(body=what):
                session = self.session()
                text = json.dumps(native(session, c), ensure_ascii=False) if form == "json" else prefix + xml(session, c)
                body = text.encode(encoding)
                headers = {"Content-Type": content_type}
                if coded:
                    body = gzip.compress(body)
                    headers["Content-Encoding"] = "gzip"
                before = self.s.last_number(0)
                status, reason, _, data = self.s.call("POST", "/fiscalcheck.%s?%s" % (form, self.s.client(0)), body,
                                                      fmt=form, headers=headers)
                self.assertEqual(status, expected, (reason, data[:300]))
                if named:
                    self.assertIn(named, reason)
                    self.assertEqual(self.s.last_number(0), before)
                    continue
                self.assertIn(b"<result>0</result>" if form == "xml" else b'"result":0', data, data[:300])
                doc = self.s.archive(0, before + 1)[0]
                self.assertEqual(decoded(archived_value(doc.props, 1030), "Чай"), "Чай")

    def test_g_numbers_beyond_double_precision(self):
        """Two whole numbers beyond 2^53 that a double cannot tell apart are
        two values: archived as sent, and under one session id two requests
        (409), while the first body again is its replay."""
        session = self.session()
        first = native(session, Case("big", [item(), v(1008, Raw("9007199254740993"))]))
        status, answer = self.s.post_json("fiscalcheck", 0, raw_json(first))
        self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
        doc = self.s.archive(0, self.s.last_number(0))[0]
        self.assertEqual(decoded(archived_value(doc.props, 1008), ""), "+9007199254740993")
        other = native(session, Case("big", [item(), v(1008, Raw("9007199254740992"))]))
        status, answer = self.s.post_json("fiscalcheck", 0, raw_json(other))
        self.assertEqual(status, 409, answer)
        self.assertEqual(self.s.post_json("fiscalcheck", 0, raw_json(first))[1]["document"]["result"], 0)

    def test_b_protocol_numbers(self):
        """Only protocols 1 and 2 are served; nothing else is folded into them."""
        c = Case("plain", [item()])
        for protocol in (0, 3, 99, 258, -254, 2.5, Raw("1.0"), Raw("1e0"), " 1", "abc", True):
            with self.subTest(protocol=str(protocol)):
                body = native(self.session(), c)
                body["protocol"] = protocol
                before = self.s.last_number(0)
                status, answer = self.s.post_json("fiscalcheck", 0, raw_json(body))
                self.assertEqual(status, 406, answer)
                self.assertEqual(self.s.last_number(0), before)
        # null is as left out (1); "01" is 1, and one request with 1: the
        # same body under its session id again is its replay, not another
        # request (409).
        for protocol in (1, 2, "2", None, "01"):
            with self.subTest(protocol=protocol):
                session = self.session()
                body = protocol2(session, c) if protocol in (2, "2") else native(session, c)
                body["protocol"] = protocol
                status, answer = self.s.post_json("fiscalcheck", 0, body)
                self.assertEqual((status, answer["document"]["result"]), (200, 0), answer)
                if protocol not in (2, "2"):
                    del body["protocol"]
                    again = self.s.post_json("fiscalcheck", 0, body)
                    self.assertEqual(again, (status, answer))

    def test_c_oversized_name(self):
        """A 15 MB item name is refused as a request outside the format."""
        before = self.s.last_number(0)
        body = native(self.session(), Case("huge", [item(v(1030, "x" * (15 << 20)))]))
        status, answer = self.s.post_json("fiscalcheck", 0, body)
        self.assertEqual(self.s.last_number(0), before)
        self.assertNotEqual(answer.get("document", {}).get("result"), 233, answer)
        self.assertTrue(status != 200 or answer["document"]["result"] == 20, (status, str(answer)[:300]))

    def test_a_refusal_opens_no_shift(self):
        """A request outside the format on a register without an open shift
        makes no shift opening either."""
        status, answer = self.s.close_shift(0)
        self.assertEqual(status, 200, answer)
        before = self.s.last_number(0)
        status, answer = self.s.post_json("fiscalcheck", 0, native(self.session(), Case("v", [item(v(1199, 7))])))
        self.assertEqual((status, answer["document"]["result"]), (200, 19), answer)
        self.assertEqual(self.s.last_number(0), before)
        status, answer = self.s.post_json("fiscalcheck", 0, native(self.session(), Case("ok", [item()])))
        self.assertEqual(answer["document"]["result"], 0, answer)


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
