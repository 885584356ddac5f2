#!/usr/bin/env python3
"""Road: the XML form's share of the format fuzz, structural mutations of
XML requests against a real stack.

The receipt requests of the format fuzz (format_fuzz.seeds, some with its
value mutations) are written as XML documents and then changed in their
structure: an element repeated where one stands (type, sum, sessionid, data,
fiscprops), attribute names respelt in another letter case (legal) or given
twice in two cases, a prop nested in a simple prop or wrapped in an unknown
element, an unknown element or attribute, a structure given a value or left
empty, a prop without its tag or value, element names in another case
(legal). On a second register, XML registrations and re-registrations with a
shift open get the same changes and the format fuzz's illegal values, a
foreign register and a wrong INN. Invariants, on the storage archive:
- an illegal structure is refused and makes no document;
- a refused request makes no document and closes no shift;
- every accepted request is archived as it was sent (a respelling changes
  nothing), and the legal ones are accepted.

FORMAT_FUZZ_XML_REQUESTS sets the number of receipt requests (default 500),
FORMAT_FUZZ_XML_REGISTRATIONS the registration requests (default 60),
FORMAT_FUZZ_SEED the seed.

Usage: format_fuzz_xml.py <build dir>"""

import collections
import copy
import json
import os
import random
import sys
import time
import unittest
from xml.sax.saxutils import escape, quoteattr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import format_fuzz as ff  # noqa: E402
import stack  # noqa: E402


# --- an XML request as a tree of [name, [[attribute, value]], children, text] --

def node(name, attrs=None, children=None, text=None):
    return [name, [list(a) for a in (attrs or [])], list(children or []), text]


def render(n):
    name, attrs, children, text = n
    head = "<%s%s" % (name, "".join(" %s=%s" % (k, quoteattr(val)) for k, val in attrs))
    if not children and text is None:
        return head + "/>"
    inner = escape(text) if text is not None else ""
    return "%s>%s%s</%s>" % (head, inner, "".join(render(c) for c in children), name)


def text_of(value):
    """The value as an XML attribute writes it, or None where XML has no form
    for it (null, lists, maps, control characters)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if value is None or isinstance(value, (list, dict)):
        return None
    value = str(value)
    return None if any(ord(c) < 0x20 for c in value) else value


def prop_nodes(props):
    out = []
    for p in props:
        if not isinstance(p, dict) or p.get("tag") is None:
            return None
        tag = text_of(p["tag"])
        if tag is None:
            return None
        if isinstance(p.get("fiscprops"), list):
            inner = prop_nodes(p["fiscprops"])
            if inner is None:
                return None
            out.append(node("prop", [["tag", tag]], [node("fiscprops", children=inner)]))
            continue
        value = text_of(p.get("value"))
        if value is None:
            return None
        out.append(node("prop", [["tag", tag], ["value", value]]))
    return out


def request_tree(session, props, data, head=()):
    """The document: sessionid, the members `head` (name, text) of document,
    and data with its members and the requisites; None where XML cannot
    carry the request."""
    inner = prop_nodes(props)
    if inner is None or any(text_of(x) is None for x in data.values()):
        return None
    members = [node(k.lower(), text=text_of(x)) for k, x in data.items()]
    return node("document", children=[node("sessionid", text=session)]
                + [node(k, text=t) for k, t in head]
                + [node("data", children=members + [node("fiscprops", children=inner)])])


def walk(n, parent=None):
    yield n, parent
    for c in n[2]:
        yield from walk(c, n)


def props_of(tree):
    return [(n, p) for n, p in walk(tree) if n[0].lower() == "prop"]


def structures(tree):
    return [(n, p) for n, p in props_of(tree) if n[2]]


def simple(tree):
    return [(n, p) for n, p in props_of(tree) if not n[2]]


def data_of(tree):
    return next(n for n, _ in walk(tree) if n[0].lower() == "data")


# Structural changes: (name, legal, change(rng, tree) -> bool applied).

def repeat_member(rng, tree):
    data = data_of(tree)
    members = [c for c in data[2] if c[0].lower() in ("type", "sum", "moneytype", "tax")]
    if not members:
        data[2].insert(0, node("type", text="1"))
        data[2].insert(0, node("type", text="2"))
        return True
    m = rng.choice(members)
    data[2].insert(data[2].index(m) + 1, node(m[0], text=rng.choice(["1", "2", "0", m[3] or ""])))
    return True


def repeat_session(rng, tree):
    tree[2].insert(1, node("sessionid", text="other-%d" % rng.randrange(1000)))
    return True


def second_fiscprops(rng, tree):
    """A second fiscprops at one level, in data or in an item, holding part
    of the first one's props."""
    holders = [n for n, _ in walk(tree) if n[0].lower() == "fiscprops" and n[2]]
    if not holders:
        return False
    first = rng.choice(holders)
    owner = next(p for n, p in walk(tree) if n is first)
    moved = first[2][rng.randrange(len(first[2])):]
    del first[2][len(first[2]) - len(moved):]
    owner[2].insert(owner[2].index(first) + 1, node(first[0], children=moved))
    return True


def respell_attributes(rng, tree):
    """Attribute names in another case: legal, the request stays what it was."""
    for n, _ in props_of(tree):
        for a in n[1]:
            if rng.random() < 0.5:
                a[0] = rng.choice([a[0].upper(), a[0].capitalize(), a[0][:1] + a[0][1:].upper()])
    return True


def respell_elements(rng, tree):
    """Element names in another case: legal."""
    for n, _ in walk(tree):
        if rng.random() < 0.4:
            n[0] = rng.choice([n[0].upper(), n[0].capitalize()])
    return True


def attribute_twice(rng, tree):
    props = [(n, p) for n, p in props_of(tree) if n[1]]
    if not props:
        return False
    n, _ = rng.choice(props)
    a = rng.choice(n[1])
    n[1].append([a[0].upper() if a[0] != a[0].upper() else a[0].lower(), rng.choice(["1081", "1031", "1", a[1]])])
    return True


def nest_in_simple(rng, tree):
    if not simple(tree):
        return False
    n, _ = rng.choice(simple(tree))
    other = copy.deepcopy(rng.choice(simple(tree))[0])
    n[2].append(node("fiscprops", children=[other]) if rng.random() < 0.7 else other)
    return True


def wrap_unknown(rng, tree):
    if not props_of(tree):
        return False
    n, parent = rng.choice(props_of(tree))
    i = parent[2].index(n)
    parent[2][i] = node(rng.choice(["group", "item", "props", "x"]), children=[n])
    return True


def unknown_element(rng, tree):
    holder = rng.choice([tree, data_of(tree)])
    holder[2].insert(rng.randrange(len(holder[2]) + 1),
                     node(rng.choice(["extra", "comment", "summ", "innn", "lines"]), text=rng.choice(["1", "x", ""])))
    return True


def unknown_attribute(rng, tree):
    n, _ = rng.choice(props_of(tree) + [(data_of(tree), tree)])
    n[1].append([rng.choice(["vlaue", "tga", "name", "type", "printable"]), "1"])
    return True


def structure_value(rng, tree):
    s = structures(tree)
    if not s:
        return False
    n, _ = rng.choice(s)
    n[1].append(["value", rng.choice(["", "1", "x"])])
    if rng.random() < 0.5:
        n[2] = []
    return True


def empty_structure(rng, tree):
    s = structures(tree)
    if not s:
        return False
    n, _ = rng.choice(s)
    n[2] = [] if rng.random() < 0.5 else [node("fiscprops")]
    return True


def no_tag(rng, tree):
    if not props_of(tree):
        return False
    n, _ = rng.choice(props_of(tree))
    n[1] = [a for a in n[1] if a[0].lower() != "tag"]
    return True


def no_value(rng, tree):
    if not simple(tree):
        return False
    n, _ = rng.choice(simple(tree))
    n[1] = [a for a in n[1] if a[0].lower() != "value"]
    return True


def barcode_tag(rng, tree):
    """A barcode line whose tag is no tag number (respelt, blank or signed)."""
    data = data_of(tree)
    data[2].insert(rng.randrange(len(data[2]) + 1),
                   node("barcode", [["tag", rng.choice(["x1162", "1162a", "", " ", "-1", "+1162", "p1162", "1e3"])]],
                        text="4600000000001"))
    return True


def form_rule(change):
    """A change of the form rules' verdict table (format_fuzz.FORM_RULES),
    made on the tree in place."""
    def apply(rng, tree):
        # None: the rule has nothing in this tree to change.
        return change(rng, tree, sys.modules[__name__]) is not None
    return apply


def namespace(rng, tree):
    rng.choice(props_of(tree) + [(tree, None), (data_of(tree), tree)])[0][1].append(
        [rng.choice(["xmlns", "xmlns:a"]), "urn:till"])
    return True


CHANGES = [("repeated member", False, repeat_member), ("repeated sessionid", False, repeat_session),
           ("second fiscprops", False, second_fiscprops), ("respelt attributes", True, respell_attributes),
           ("respelt elements", True, respell_elements), ("attribute twice", False, attribute_twice),
           ("prop in a simple prop", False, nest_in_simple), ("prop in an unknown element", False, wrap_unknown),
           ("unknown element", False, unknown_element), ("unknown attribute", False, unknown_attribute),
           ("structure with a value", False, structure_value), ("empty structure", False, empty_structure),
           ("prop without tag", False, no_tag), ("prop without value", False, no_value),
           ("barcode tag no number", False, barcode_tag),
           ("barcode or text line", False, form_rule(ff.xml_barcode)), ("namespace declaration", False, namespace),
           ("caption or printable misplaced", False, form_rule(ff.xml_answers_members_misplaced)),
           ("a flag that is no flag", False, form_rule(ff.xml_no_flags)),
           ("the answers' caption and printable", True, form_rule(ff.xml_answers_members)),
           ("tags with leading zeros", True, form_rule(ff.xml_zero_led_tags)),
           ("flags", True, form_rule(ff.xml_flags))]


def change(rng, tree):
    """One structural change; (name, legal)."""
    while True:
        name, legal, fn = rng.choice(CHANGES)
        if fn(rng, tree):
            return name, legal


def xml_result(status, text):
    if status != 200 or "<result>" not in text:
        return status
    return int(text.split("<result>", 1)[1].split("<", 1)[0])


# --- receipts -------------------------------------------------------------------

def run_receipts(s, requests, seed, board, stats, faults):
    rng = random.Random(seed)
    bases = ff.seeds()
    # What each request is judged as in native JSON: its XML form, respelt
    # or not, must be judged the same.
    judged = []
    for i, (kind, props, data) in enumerate(bases):
        status, answer = s.post_json("fiscalcheck", board, ff.native("xfuzz-json-%d-%d" % (seed, i), kind, props,
                                                                     data).encode())
        judged.append(answer.get("document", {}).get("result") if status == 200 else status)
    last = s.last_number(board)
    n = 0
    while stats["receipts sent"] < requests:
        n += 1
        index = rng.randrange(len(bases))
        kind, props, data = bases[index]
        valued = rng.random() < 0.25
        if valued:
            kind, props, data = ff.mutate(rng, kind, props, data)
        session = "xfuzz-%d-%d" % (seed, n)
        tree = request_tree(session, props, dict(data, type=kind))
        if tree is None:
            continue
        name, legal = change(rng, tree) if rng.random() < 0.85 else ("none", True)
        status, text = s.post_xml("fiscalcheck", board, render(tree).encode())
        code = xml_result(status, text)
        stats["receipts sent"] += 1
        stats["receipt %s %s" % ("legal" if legal else "illegal", "accepted" if code == 0 else "refused")] += 1
        label = "receipt %d (%s%s): %s" % (n, name, ", values changed" if valued else "", render(tree)[:400])
        now = s.last_number(board)
        if code != 0:
            stats["receipts refused"] += 1
            if now != last:
                faults.append("%s: refused with %s, but %d documents made" % (label, code, now - last))
                stats["documents from refused requests"] += now - last
                last = now
            if legal and not valued and code != judged[index]:
                faults.append("%s: refused with %s, in JSON %s: %s" % (label, code, judged[index], text[:300]))
            continue
        stats["receipts accepted"] += 1
        if legal and not valued and judged[index] != 0:
            faults.append("%s: accepted, in JSON refused with %s" % (label, judged[index]))
        docs = s.archive(board, last + 1)
        last = now
        if not legal:
            faults.append("%s: an illegal structure accepted (%d documents)" % (label, len(docs)))
            stats["documents from illegal input"] += len(docs)
            continue
        if len(docs) != 1:
            faults.append("%s: answered 0 with %d documents" % (label, len(docs)))
            continue
        archived = ff.tree(bytes.fromhex(docs[0]["tlv"]))
        found = ff.format_faults(archived) + ff.request_faults(kind, props, data, docs[0])
        faults += ["%s: %s" % (label, f) for f in found]


# --- registrations with a shift open ------------------------------------------------

def shift_open(s, board):
    return bool(s.fs_status(board)["fsStatus"].get("cycleIsOpen"))


def run_registrations(s, requests, seed, board, stats, faults):
    """A first registration in XML, then XML re-registrations each sent with
    a shift open: a few legal ones (some respelt), the rest illegal in their
    structure or values, for a foreign register or with a wrong INN. The
    storage takes a dozen registrations: the legal ones stay below that."""
    rng = random.Random(seed)
    base = stack.Stack.fiscalise_body(board)["document"]["data"]
    named = [("frmodel", base["frmodel"]), ("frserial", base["frserial"])]
    legal_at = {0, requests} | {requests * k // 4 for k in (1, 2, 3)}
    registered = 0
    for n in range(requests + 1):
        if n and not shift_open(s, board):
            status, answer = s.receipt(board, "xfuzz-shift-%d-%d" % (seed, n))
            if status != 200 or answer["document"]["result"] != 0:
                faults.append("no receipt to open a shift before registration %d: %s" % (n, answer))
                return
        plan = "legal" if n in legal_at else rng.choice(["structure"] * 5 + ["values"] * 3
                                                          + ["another register", "wrong INN"])
        if plan == "values" and registered >= 8:
            plan = "structure"
        change_of = None
        legal = plan == "legal"
        if plan == "structure":
            choices = [c for c in CHANGES if registered < 8 or not c[1]]
            change_of = rng.choice(choices)
            legal = change_of[1]
        reason = 4 if legal else rng.choice([2, 3, 4])
        props = copy.deepcopy(base["fiscprops"]) + ([ff.v(1101, reason)] if n else [])
        register = dict(named)
        if plan == "values":
            props = ff.break_registration(rng, props)
        elif plan == "another register":
            # Named in the data: the query's register gets it, and refuses it.
            register["frserial"] = "100099"
        elif plan == "wrong INN":
            props = [ff.v(1018, "7707083894") if ff.tag_of(p) == 1018 else p for p in props]
        in_data = plan == "another register" or (legal and rng.random() < 0.5)
        session = "xfuzz-reg-%d-%d" % (seed, n)
        tree = request_tree(session, props, register if in_data else {}, () if in_data else named)
        if tree is None:
            stats["registrations not written in XML"] += 1
            continue
        what = plan
        if change_of:
            what = "structure: " + change_of[0]
            if not change_of[2](rng, tree):
                repeat_member(rng, tree)
                what, legal = "structure: repeated member", False
        was_open = n > 0 and shift_open(s, board)
        last = s.last_number(board)
        status, text = s.post_xml(rng.choice(["fiscalize", "activate"]), board, render(tree).encode())
        code = xml_result(status, text)
        stats["registrations sent"] += 1
        label = "registration %d (%s): %s" % (n, what, render(tree)[:400])
        now = s.last_number(board)
        if code != 0:
            stats["registrations refused"] += 1
            stats["registration refused %s" % code] += 1
            if now != last:
                faults.append("%s: refused with %s, but %d documents made" % (label, code, now - last))
                stats["documents from refused requests"] += now - last
            if was_open and not shift_open(s, board):
                faults.append("%s: refused with %s, but the shift was closed" % (label, code))
                stats["shifts closed by refused requests"] += 1
            if legal:
                faults.append("%s: the legal registration refused: %s" % (label, text[:300]))
                return
            continue
        stats["registrations accepted"] += 1
        docs = s.archive(board, last + 1)
        registered += 1
        if not legal and plan != "values":
            faults.append("%s: illegal input accepted (%s)" % (label, [d["type"] for d in docs]))
            stats["documents from illegal input"] += len(docs)
            continue
        want = ([5] if was_open else []) + ([11] if n else [1])
        if [d["type"] for d in docs] != want:
            faults.append("%s: answered 0 with documents %s" % (label, [d["type"] for d in docs]))
            continue
        found = ff.format_faults(ff.tree(bytes.fromhex(docs[-1]["tlv"]))) + ff.registration_faults(props, docs[-1])
        faults += ["%s: %s" % (label, f) for f in found]


class XmlFormatFuzz(stack.StackCase):
    NAME = "xfuzz"
    BOARDS = 2

    @classmethod
    def prepare(cls):
        # The second board stays blank for the registrations.
        cls.open_shift_by_a_receipt(0)

    def test_xml_fuzz(self):
        requests = int(os.environ.get("FORMAT_FUZZ_XML_REQUESTS", "500"))
        registrations = int(os.environ.get("FORMAT_FUZZ_XML_REGISTRATIONS", "60"))
        seed = int(os.environ.get("FORMAT_FUZZ_SEED", "36"))
        stats, faults = collections.Counter(), []
        started = time.monotonic()
        run_registrations(self.s, registrations, seed + 200, 1, stats, faults)
        run_receipts(self.s, requests, seed + 300, 0, stats, faults)
        stats["seconds"] = round(time.monotonic() - started)
        print(json.dumps(stats, sort_keys=True), file=sys.stderr)
        self.assertFalse(faults, "\n".join(faults[:30]))
        self.assertEqual(stats["documents from illegal input"], 0)
        self.assertGreater(stats["receipt legal accepted"], requests // 20, "too few accepted receipts to judge")
        self.assertGreater(stats["receipt illegal refused"], requests // 4, "too few illegal receipts")
        self.assertGreaterEqual(stats["registrations accepted"], 3, "no registration and re-registrations made")
        self.assertGreater(stats["registrations refused"], registrations // 3, "too few refused registrations")


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
