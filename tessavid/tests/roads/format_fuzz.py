#!/usr/bin/env python3
"""Road: a mutation fuzz of receipt and registration requests against a real
stack.

Valid receipt requests of several shapes (sale, return, expense, correction;
agent and supplier data, buyer requisites, several payments) are mutated
with a fixed seed: values replaced by edge numbers, fractions, booleans,
texts too long, with control characters or outside code page 866; tags
changed, respelt (" 1055", "+1055", "1055 ", "1055.0", true, null, 1055.5,
"1055"), repeated, dropped or moved into an item; the kind and the payments
changed; sent as native JSON, protocol 2 or XML. Legal requests are also
changed in their structure once each (STRUCTURAL): keys and members twice,
member names respelt, entries with other members or moved into structures
that do not hold them, empty structures and bodies; a payment split in two
and other legal spellings must be made as asked. On a second board the same
mutations, and structural ones, drive /fiscalize.json in native JSON and
protocol 2: first registrations of a blank storage, then re-registrations,
within the storage's registrations. Invariants, checked on the storage
archive and not on the server's own word:
- a request refused makes no document (the archive's last number stays);
- every document made holds requisites the format allows (texts within
  their template's size and without control characters, enumerations and
  bit sets in range, flags 0 or 1, amounts within five bytes, no zero-sum
  item from a priced one, no payments other than the client's), each item
  and each registration value as the client sent it, and every text the
  request gives, at any depth, archived as sent (the phone rule applied);
- the answer's properties are those of the archived document;
- the register of the registrations still sells afterwards.

FORMAT_FUZZ_REQUESTS sets the number of receipt requests (default 2000),
FORMAT_FUZZ_STRUCTURAL the structural ones (default 400),
FORMAT_FUZZ_REGISTRATIONS the registration requests (default 300),
FORMAT_FUZZ_SEED the seed; bench/format/ runs the long version.

Usage: format_fuzz.py <build dir>"""

import collections
import copy
import json
import os
import random
import sys
import threading
import time
import unittest
from fractions import Fraction
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

MAX_AMOUNT = (1 << 40) - 1
TEMPLATES = stack.TEMPLATE
ENUMS = {1054: range(1, 5), 1055: (1, 2, 4, 8, 16, 32), 1173: (0, 1), 1199: range(1, 7), 1212: range(1, 14),
         1214: range(1, 8), 1222: (1, 2, 4, 8, 16, 32, 64), 1057: range(0, 128), 1062: range(1, 64),
         1101: range(1, 5)}
# Answer tags compared with the archive as values (the rest are the
# register's own or have another form in the answer).
SKIPPED = {1012, 1077, 1196, 1178, 1098}


def v(tag, value):
    return {"tag": tag, "value": value}


def item(name="Tea", price=10000, quantity="1", vat=1, method=4, subject=1, extra=()):
    return {"tag": 1059, "fiscprops": [v(1214, method), v(1212, subject), v(1030, name), v(1079, price),
                                       v(1023, quantity), v(1199, vat)] + list(extra)}


def seeds():
    """(kind, props, data) of valid requests of several shapes."""
    agent = {"tag": 1223, "fiscprops": [v(1005, "Москва"), v(1016, "7707083893"), v(1073, "9161234567")]}
    supplier = {"tag": 1224, "fiscprops": [v(1171, "+79161234567"), v(1225, "ООО Поставщик")]}
    basis = {"tag": 1174, "fiscprops": [v(1177, "Акт"), v(1178, "Sun, 15 Mar 2020 14:30:00 +0300"), v(1179, "7")]}
    return [
        (1, [item(), v(1031, 10000)], {}),
        (1, [item("Хлеб", 4550, "2.5", 2), item("Молоко", 8999, "1", 3), v(1031, 20000)], {}),
        (1, [item(), v(1081, 4000), v(1031, 6000)], {}),
        (1, [item(extra=[v(1222, 4), agent, supplier, v(1226, "7707083893")]), v(1081, 10000)], {}),
        (1, [item(extra=[v(1197, "шт"), v(1191, "доп"), v(1230, "643"), v(1231, "10702070/010120/0000001"),
                         v(1162, "0005046000012345")]),
             v(1008, "buyer@example.ru"), v(1227, "Иванов И.И."), v(1228, "500100732259"), v(1192, "доп. реквизит"),
             v(1021, "Петрова А.А."), v(1203, "500100732259"),
             {"tag": 1084, "fiscprops": [v(1085, "имя"), v(1086, "значение")]}], {}),
        (2, [item(), v(1081, 10000)], {}),
        (4, [item(), v(1081, 10000)], {}),
        (5, [item(), v(1081, 10000)], {}),
        (7, [v(1173, 0), basis], {"sum": 10000, "tax": 6}),
        (9, [v(1173, 1), basis, v(1081, 10000)], {"tax": 5}),
    ]


EDGE_NUMBERS = [0, 1, -1, 2, 3, 4, 6, 7, 9, 13, 14, 32, 33, 64, 65, 127, 128, 255, 256, 257, 258, 263, 65535,
                65536, 1 << 32, MAX_AMOUNT, MAX_AMOUNT + 1, (1 << 63) - 1, -(1 << 63), -999999999998]
TAGS = sorted(t for t, row in TEMPLATES.items() if len(row) > 1 and t < 4000) + [40001, 40963, 41000, 0, 65535, 70000]


def random_text(rng):
    choice = rng.randrange(9)
    if choice == 0:
        return ""
    if choice == 1:
        return "Ж" * rng.choice([3, 12, 16, 19, 20, 24, 32, 64, 65, 128, 129, 256, 257, 300, 1024, 5005])
    if choice == 2:
        return "a" + chr(rng.choice([0, 1, 7, 9, 10, 13, 27, 31, 127, 0x85])) + "b"
    if choice == 3:
        return "Tea \u4e2d\u6587"
    if choice == 4:
        return str(rng.choice(EDGE_NUMBERS))
    if choice == 5:
        return rng.choice(["0.0000001", "0.001", "1.5", "1,5", "-1", "1e3", "abc", " 1", "+1", "1 ", "1.0", "0x10",
                           "9" * 30])
    if choice == 6:
        return "".join(rng.choice("0123456789abcdefABCDEFxyz") for _ in range(rng.choice([1, 2, 64, 66, 70])))
    if choice == 7:
        return "Sun, 15 Mar 2020 14:30:00 +0300"
    return "\\u0000\" <&>'"


def random_value(rng):
    choice = rng.randrange(7)
    if choice <= 2:
        return rng.choice(EDGE_NUMBERS)
    if choice == 3:
        return rng.choice([1.5, 0.5, 1e20, -0.0, 2.0, float(MAX_AMOUNT + 1)])
    if choice == 4:
        return rng.choice([True, False, None, [], {}, [1], {"rm": "1000", "value": "1"}])
    return random_text(rng)


def spelt(rng, tag):
    """The tag written another way: digits as text (legal) or a spelling that
    is no tag number."""
    if not isinstance(tag, int) or isinstance(tag, bool):
        return tag
    return rng.choice([" %d" % tag, "+%d" % tag, "%d " % tag, "%d.0" % tag, True, None, tag + 0.5, str(tag)])


def tag_of(entry):
    """The tag number an entry names as the server reads it, or None."""
    tag = entry.get("tag") if isinstance(entry, dict) else None
    if isinstance(tag, bool) or tag is None:
        return None
    if isinstance(tag, int):
        return tag
    if isinstance(tag, float):
        return None  # written with a point: no tag number in any form
    return int(tag) if isinstance(tag, str) and tag.isascii() and tag.isdigit() else None


def entries(props):
    """Every entry list reachable in props (the list itself and nested ones)."""
    out = [props]
    for p in props:
        if isinstance(p, dict) and isinstance(p.get("fiscprops"), list):
            out.extend(entries(p["fiscprops"]))
    return out


def mutate(rng, kind, props, data):
    props = copy.deepcopy(props)
    data = dict(data)
    for _ in range(rng.choice([1, 1, 2, 2, 3])):
        lists = entries(props)
        target = rng.choice(lists)
        op = rng.randrange(11)
        if op == 10 and target:
            entry = rng.choice(target)
            entry["tag"] = spelt(rng, entry.get("tag"))
        elif op <= 3 and target:
            entry = rng.choice(target)
            if "value" in entry:
                entry["value"] = random_value(rng)
        elif op == 4 and target:
            rng.choice(target)["tag"] = rng.choice(TAGS)
        elif op == 5 and target:
            target.append(copy.deepcopy(rng.choice(target)))
        elif op == 6 and target:
            target.remove(rng.choice(target))
        elif op == 7:
            target.append(v(rng.choice(TAGS), random_value(rng)))
        elif op == 8:
            kind = rng.choice([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 257])
        else:
            key = rng.choice(["sum", "tax", "moneyType"])
            data[key] = rng.choice(EDGE_NUMBERS + [1.5, "1", None])
    return kind, props, data


# --- forms ----------------------------------------------------------------------

def native(session, kind, props, data):
    return json.dumps({"protocol": 1, "document": {"sessionId": session,
                                                   "data": dict(data, type=kind, fiscprops=props)}},
                      ensure_ascii=False)


def members(props):
    out = {}
    for p in props:
        if not isinstance(p, dict) or not isinstance(p.get("tag"), int) or isinstance(p.get("tag"), bool):
            return None
        if p["tag"] == 1059 and isinstance(p.get("fiscprops"), list):
            inner = members(p["fiscprops"])
            if inner is None:
                return None
            out.setdefault("p1059", []).append(inner)
            continue
        key = "p%d" % p["tag"]
        if key in out:
            return None
        if isinstance(p.get("fiscprops"), list):
            out[key] = members(p["fiscprops"])
            if out[key] is None:
                return None
        else:
            out[key] = p.get("value")
    return out


def protocol2(session, kind, props, data):
    bso = members(props)
    if bso is None:
        return None
    return json.dumps({"protocol": 2, "document": {"sessionId": session, "data": dict(data, type=kind, bso=bso)}},
                      ensure_ascii=False)


def xml_props(props):
    out = []
    for p in props:
        if not isinstance(p, dict):
            return None
        if isinstance(p.get("fiscprops"), list):
            inner = xml_props(p["fiscprops"])
            if inner is None:
                return None
            out.append('<prop tag=%s><fiscprops>%s</fiscprops></prop>' % (quoteattr(str(p.get("tag"))), inner))
            continue
        value = p.get("value")
        if isinstance(value, (list, dict)) or value is None or p.get("tag") is None:
            return None
        value = ("true" if value else "false") if isinstance(value, bool) else str(value)
        if any(ord(c) < 0x20 for c in value):
            return None
        tag = p.get("tag")
        tag = ("true" if tag else "false") if isinstance(tag, bool) else str(tag)
        out.append('<prop tag=%s value=%s/>' % (quoteattr(tag), quoteattr(value)))
    return "".join(out)


def xml(session, kind, props, data):
    inner = xml_props(props)
    if inner is None or any(x is None for x in data.values()):
        return None
    extra = "".join("<%s>%s</%s>" % (k.lower(), x, k.lower()) for k, x in data.items())
    return ("<document><sessionid>%s</sessionid><data><type>%s</type>%s<fiscprops>%s</fiscprops></data>"
            "</document>" % (session, kind, extra, inner))


# --- structural mutations: what a front end cannot map one to one ---------------
#
# Each generator takes a legal request (a seed: kind, requisite list, data
# members) and changes its structure once; it returns (body text, props):
# props is None for an illegal body, which must be refused and make no
# document, and otherwise the requisite list the legal body stands for (a
# payment split in two, another legal spelling), which must be made and
# archived as that list asks. STRUCTURAL maps each form to its generator and
# the format it is posted in. JSON bodies are written as text, since a key
# that stands twice has no Python dict.

class Pairs(list):
    """A JSON object as its (key, value) pairs, in order: a key may stand twice."""


def as_pairs(value):
    if isinstance(value, dict):
        return Pairs((k, as_pairs(x)) for k, x in value.items())
    if isinstance(value, list):
        return [as_pairs(x) for x in value]
    return value


def dump(value):
    if isinstance(value, Pairs):
        return "{" + ",".join("%s:%s" % (json.dumps(k, ensure_ascii=False), dump(x)) for k, x in value) + "}"
    if isinstance(value, list):
        return "[" + ",".join(dump(x) for x in value) + "]"
    return json.dumps(value, ensure_ascii=False)


def objects(value):
    """Every object of a Pairs tree."""
    found = []
    if isinstance(value, Pairs):
        found.append(value)
        for _, x in value:
            found += objects(x)
    elif isinstance(value, list):
        for x in value:
            found += objects(x)
    return found


def repeat_a_key(rng, tree):
    """Some object gets one of its keys a second time, before or after the
    first, with the same value or another."""
    target = rng.choice([o for o in objects(tree) if o])
    key, value = rng.choice(target)
    other = rng.choice([copy.deepcopy(value), random_value(rng), rng.choice(EDGE_NUMBERS), "x"])
    target.insert(rng.randrange(len(target) + 1), (key, other))


def entry_lists(tree):
    """The requisite lists (native form) of a Pairs tree."""
    lists = []
    for o in objects(tree):
        for k, x in o:
            if k == "fiscprops" and isinstance(x, list):
                lists.append(x)
    return lists


def split_payment(rng, props):
    """A payment of the receipt split into two entries of its kind (legal:
    they add up); None when the request pays nothing that can be split."""
    payments = [p for p in props if tag_of(p) in (1031, 1081, 1215, 1216, 1217) and p.get("value", 0) >= 2]
    if not payments:
        return None
    props = copy.deepcopy(props)
    first = next(p for p in props if p == payments[0])
    part = rng.randrange(1, first["value"])
    second = {"tag": first["tag"], "value": first["value"] - part}
    first["value"] = part
    props.insert(rng.randrange(len(props) + 1), second)
    return props


def json_structural(rng, session, kind, props, data):
    """A native-JSON receipt with one structural change; (body, props)."""
    choice = rng.randrange(9)
    if choice == 0:
        split = split_payment(rng, props)
        if split is not None:
            return native(session, kind, split, data), split
    tree = as_pairs({"protocol": 1, "document": {"sessionId": session, "data": dict(data, type=kind, fiscprops=props)}})
    entries_of = [e for lst in entry_lists(tree) for e in lst if isinstance(e, Pairs)]
    if choice == 1:
        # The members of every entry in another order: the same request.
        for e in entries_of:
            rng.shuffle(e)
        return dump(tree), props
    if choice == 2:
        # Another member in an entry: the answers' caption and printable
        # (texts; printable beside a value) are taken back unread, anything
        # else is refused.
        e = rng.choice(entries_of)
        key = rng.choice(["caption", "Value", "TAG", "fiscprop", "printable", "values"])
        value = rng.choice(["x", 1, None, []])
        e.insert(rng.randrange(len(e) + 1), (key, value))
        if isinstance(value, str) and (key == "caption" or (key == "printable" and any(k == "value" for k, _ in e))):
            return dump(tree), props
        # null is as left out: a member of null is no member, unless its
        # name is that of another member of the entry.
        if value is None and (key in ("caption", "printable")
                              or (key == "Value" and not any(k == "value" for k, _ in e))):
            return dump(tree), props
    elif choice == 3:
        e = rng.choice(entries_of)
        if any(k == "fiscprops" for k, _ in e):
            e.append(("value", rng.choice(["x", 1])))
        else:
            e.append(("fiscprops", [as_pairs(v(1085, "a"))]))
    elif choice == 4:
        structures = [e for e in entries_of if any(k == "fiscprops" for k, _ in e)]
        if structures and rng.random() < 0.5:
            e = rng.choice(structures)
            e[:] = [(k, [] if k == "fiscprops" else x) for k, x in e]
        else:
            lst = rng.choice(entry_lists(tree))
            lst.insert(rng.randrange(len(lst) + 1), as_pairs({"tag": rng.choice([1224, 1223, 1084, 1059, 1174]),
                                                              "fiscprops": []}))
    elif choice == 5:
        # An entry moved into a structure that does not hold it.
        top = entry_lists(tree)[0]
        movable = [e for e in top if dict(e).get("tag") in (1031, 1081, 1059, 1084, 1174, 1173, 1008)]
        items = [e for e in top if dict(e).get("tag") == 1059]
        if movable and items:
            moved = rng.choice(movable)
            into = rng.choice([i for i in items if i is not moved] or items)
            if into is not moved:
                top.remove(moved)
                dict(into)["fiscprops"].append(moved)
                return dump(tree), None
        repeat_a_key(rng, tree)
    elif choice == 6:
        return rng.choice(["[]", "{}", '{"protocol":1}', '{"document":{}}', '{"document":{"sessionId":"%s"}}' % session,
                           '{"document":[]}', '{"document":{"sessionId":"%s","data":[]}}' % session,
                           '{"document":{"sessionId":"%s","data":"x"}}' % session]), None
    else:
        repeat_a_key(rng, tree)
    return dump(tree), None


# Names that are no requisite member, and other legal spellings of one.
NO_MEMBER = ["x%d", "%d", "_%d", "q%d", "r%d", "p%d ", " p%d", "p%da", "pp%d", "p-%d", "p+%d", "tag%d", "p%d.0", "П%d"]
LEGAL_MEMBER = ["P%d", "p0%d", "p000%d"]


def bso_objects(value):
    """Every object of the protocol-2 tree (bso, items, structures) with its
    members' tags, for renaming."""
    return [o for o in objects(value) if all(isinstance(k, str) and k[:1] in "pP" for k, _ in o) and o]


def protocol2_structural(rng, session, kind, props, data):
    """A protocol-2 receipt with one structural change; (body, props)."""
    bso = members(props)
    if bso is None:
        return None, None
    tree = as_pairs({"protocol": 2, "document": {"sessionId": session, "data": dict(data, type=kind, bso=bso)}})
    data_pairs = dict(dict(tree)["document"])["data"]
    bso_pairs = dict(data_pairs)["bso"]
    targets = [bso_pairs] + [o for o in objects(bso_pairs) if o is not bso_pairs]
    choice = rng.randrange(8)
    if choice == 0:
        # Another legal spelling of one member's name: the same request.
        target = rng.choice(targets)
        i = rng.randrange(len(target))
        key, value = target[i]
        if key.lower() != "p1059":
            target[i] = (rng.choice(LEGAL_MEMBER) % int(key[1:]), value)
            return dump(tree), props
        repeat_a_key(rng, bso_pairs)
    elif choice == 1:
        target = rng.choice(targets)
        i = rng.randrange(len(target))
        key, value = target[i]
        target[i] = (rng.choice(NO_MEMBER) % int(key[1:]), value)
    elif choice == 2:
        # Two members of one tag, spelt apart.
        target = rng.choice(targets)
        key, value = rng.choice(target)
        target.append((("P" if key[0] == "p" else "p") + key[1:], value))
    elif choice == 3:
        items = dict(bso_pairs).get("p1059")
        if items and rng.random() < 0.5:
            bso_pairs[:] = [(k, items[0] if k == "p1059" else x) for k, x in bso_pairs]
        elif items:
            items.insert(rng.randrange(len(items) + 1), rng.choice([1, "x", [], None]))
        else:
            bso_pairs.append(("p1059", rng.choice([{}, "x", 1])))
    elif choice == 4:
        data_pairs[:] = [(k, [x] if k == "bso" and rng.random() < 0.5 else x) for k, x in data_pairs]
        if not any(type(x) is list for k, x in data_pairs if k == "bso"):
            data_pairs.append(("fiscprops", as_pairs(props) if rng.random() < 0.5 else []))
    elif choice == 5:
        target = rng.choice(targets)
        target.append(("p%d" % rng.choice([1224, 1223, 1084]), Pairs()))
    elif choice == 6:
        # A payment moved into an item.
        pays = [(k, x) for k, x in bso_pairs if k in ("p1031", "p1081")]
        items = dict(bso_pairs).get("p1059")
        if pays and items:
            pay = rng.choice(pays)
            bso_pairs.remove(pay)
            rng.choice(items).append(pay)
        else:
            repeat_a_key(rng, bso_pairs)
    else:
        repeat_a_key(rng, rng.choice([tree, data_pairs, bso_pairs] + targets))
    return dump(tree), None


STRUCTURAL = {"json": (json_structural, "json"), "protocol2": (protocol2_structural, "json")}


def post_form(s, fmt, route, board, body):
    """Posts a body in JSON or XML; (result code, or the HTTP status when
    there is none; the answer's requisites, None for XML; the answer text)."""
    if fmt == "xml":
        status, text = s.post_xml(route, board, body.encode())
        code = status
        if status == 200 and "<result>" in text:
            code = int(text.split("<result>", 1)[1].split("<", 1)[0])
        return code, None, text
    status, answer = s.post_json(route, board, body.encode())
    document = answer.get("document", {}) if isinstance(answer, dict) else {}
    code = document.get("result") if status == 200 else status
    return code, (document.get("data") or {}).get("fiscprops") or [], json.dumps(answer, ensure_ascii=False)


def half_even(value):
    """A Fraction rounded to a whole number, half to even."""
    whole, rest = divmod(value, 1)
    return int(whole) + (rest > Fraction(1, 2) or (rest == Fraction(1, 2) and int(whole) % 2 == 1))


def paid_in_full(kind, props, data):
    """Whether a seed's payments cover its total (the seeds that are legal
    requests as they stand)."""
    total = 0
    for p in props:
        if tag_of(p) == 1059:
            fields = {tag_of(e): e.get("value") for e in p["fiscprops"]}
            total += half_even(Fraction(fields[1079]) * Fraction(str(fields[1023])))
    paid = sum(p["value"] for p in props if tag_of(p) in (1031, 1081, 1215, 1216, 1217)) + data.get("sum", 0)
    return paid >= total


def run_structural(s, requests, seed, board, stats, faults):
    """Sends `requests` legal seeds with one structural change each, in the
    forms of STRUCTURAL; an illegal one must be refused and make no document,
    a legal one must be made as the seed asks."""
    rng = random.Random(seed)
    bases = [b for b in seeds() if paid_in_full(*b)]
    last = s.last_number(board)
    for n in range(requests):
        kind, props, data = bases[rng.randrange(len(bases))]
        form = rng.choice(sorted(STRUCTURAL))
        session = "structure-%d-%d" % (seed, n)
        generate, fmt = STRUCTURAL[form]
        body, sent_props = generate(rng, session, kind, props, data)
        if body is None:
            continue
        legal = sent_props is not None
        code, answer_props, answer = post_form(s, fmt, "fiscalcheck", board, body)
        stats["structural %s sent" % form] += 1
        stats["structural %s %s" % (form, code)] += 1
        stats["structural %s %s" % (form, "accepted" if code == 0 else "refused")] += 1
        label = "structural %d (%s, %s): %s" % (n, form, "legal" if legal else "illegal", body[:400])
        docs = s.archive(board, last + 1)
        if docs:
            last = docs[-1]["number"]
        if not legal:
            if code == 0 or docs:
                stats["structural %s documents from illegal input" % form] += len(docs) or 1
                faults.append("%s: answered %s with %d documents" % (label, code, len(docs)))
            continue
        if code != 0 or len(docs) != 1:
            faults.append("%s: the legal request answered %s with %d documents: %s"
                          % (label, code, len(docs), answer[:300]))
            continue
        archived = tree(bytes.fromhex(docs[0]["tlv"]))
        found = format_faults(archived) + request_faults(kind, sent_props, data, docs[0])
        if answer_props is not None:
            found += answer_faults(answer_props, archived)
        faults += ["%s: %s" % (label, f) for f in found]


# --- form mutations: one verdict table for the three forms ---------------------
#
# The reading rule is the same in JSON, protocol 2 and XML: a mutation is
# legal in every form it can be written in, or illegal in every one. Each
# row: (name, legal, {form: writer(rng, session, kind, props, data) -> body
# bytes, or None where the form cannot write it}). A legal body must be
# made and archived as the seed asks; an illegal one refused with no
# document.

BOM = "\ufeff"


def native_tree(session, kind, props, data):
    return {"protocol": 1, "document": {"sessionId": session, "data": dict(data, type=kind, fiscprops=props)}}


def protocol2_tree(session, kind, props, data):
    bso = members(props)
    if bso is None:
        return None
    return {"protocol": 2, "document": {"sessionId": session, "data": dict(data, type=kind, bso=bso)}}


def json_writer(change, protocol=1):
    """A writer of the JSON form (protocol 1 or 2): `change(rng, tree)`
    returns the tree to write (Pairs, so that a key may stand twice)."""
    def write(rng, session, kind, props, data):
        tree = (native_tree if protocol == 1 else protocol2_tree)(session, kind, props, data)
        if tree is None:
            return None
        tree = change(rng, as_pairs(tree))
        return None if tree is None else dump(tree).encode()
    return write


def levels(tree):
    """The envelope, document and data objects of a Pairs tree."""
    document = dict(tree)["document"]
    return [tree, document, dict(document)["data"]]


def respelt(rng, tree):
    """Every member of the envelope, document, data and entries in another
    letter case (protocol 2's p-members too)."""
    def case(name):
        return rng.choice([name.upper(), name.capitalize(), name[:1] + name[1:].upper(), name])
    for o in objects(tree):
        o[:] = [(case(k), x) for k, x in o]
    return tree


def unknown_member(rng, tree):
    target = rng.choice(levels(tree))
    target.insert(rng.randrange(len(target) + 1), (rng.choice(["x", "lines", "barcode", "sessionid2", "Summ"]),
                                                   rng.choice(["1", 1, [], "x"])))
    return tree


def member_twice_in_two_cases(rng, tree):
    document = dict(tree)["document"]
    key, value = next((k, x) for k, x in document if k == "sessionId")
    document.append((rng.choice(["SessionId", "SESSIONID", "sessionid"]), value))
    return tree


def answers_members(rng, tree):
    """caption and printable texts on entries, as the answers write them."""
    for lst in entry_lists(tree):
        for e in lst:
            if not isinstance(e, Pairs):
                continue
            if rng.random() < 0.7:
                e.insert(rng.randrange(len(e) + 1), ("caption", rng.choice(["ИТОГ", "", "НАЛИЧНЫМИ"])))
            if any(k == "value" for k, _ in e) and rng.random() < 0.7:
                e.append(("printable", "ИТОГ\t1.00"))
    tree.append(("version", "1.0"))
    return tree


def answers_members_misplaced(rng, tree):
    """printable on a compound entry, or caption and printable that are no text."""
    lst = rng.choice(entry_lists(tree))
    compounds = [e for e in lst if isinstance(e, Pairs) and any(k == "fiscprops" for k, _ in e)]
    if compounds and rng.random() < 0.5:
        rng.choice(compounds).append(("printable", "x"))
    else:
        e = rng.choice([e for e in lst if isinstance(e, Pairs)])
        # (null is as left out: no misplacement)
        e.append((rng.choice(["caption", "printable"]), rng.choice([1, [], {"a": 1}, True])))
    return tree


def zero_led_tags(rng, tree):
    """Tags written as texts with leading zeros (JSON), members p0..<tag> (protocol 2)."""
    for o in objects(tree):
        o[:] = [(k, "0" * rng.randrange(1, 4) + str(x)) if k == "tag" and isinstance(x, int) else
                (k[0] + "0" * rng.randrange(1, 4) + k[1:], x) if k[:1] == "p" and k[1:].isdigit() else (k, x)
                for k, x in o]
    return tree


def flags(rng, tree):
    # null is as left out.
    dict(tree)["document"].append((rng.choice(["brief", "print"]),
                                   rng.choice([True, False, 0, 1, "0", "1", "true", None])))
    return tree


def no_flags(rng, tree):
    dict(tree)["document"].append((rng.choice(["brief", "print"]),
                                   rng.choice(["yes", 2, "abc", -1, "TRUE", [], " 1", 1.0])))
    return tree


def identity_compound(rng, tree):
    document = dict(tree)["document"]
    document.append((rng.choice(["cabinetId", "clientId", "inn", "frregnum"]), rng.choice([{}, [], ["x"]])))
    return tree



def xml_writer(change):
    """A writer of the XML form: `change(rng, tree)` changes the document
    tree of format_fuzz_xml (node lists) and returns the body's text."""
    def write(rng, session, kind, props, data):
        import format_fuzz_xml as fx
        tree = fx.request_tree(session, props, dict(data, type=kind))
        if tree is None:
            return None
        text = change(rng, tree, fx)
        return None if text is None else text.encode()
    return write


def xml_plain(rng, tree, fx):
    return fx.render(tree)


def xml_bom(rng, tree, fx):
    return BOM + fx.render(tree)


def xml_respelt(rng, tree, fx):
    fx.respell_elements(rng, tree)
    fx.respell_attributes(rng, tree)
    return fx.render(tree)


def xml_unknown(rng, tree, fx):
    holder = rng.choice([tree, fx.data_of(tree)])
    holder[2].insert(rng.randrange(len(holder[2]) + 1), fx.node(rng.choice(["extra", "summ", "x"]), text="1"))
    return fx.render(tree)


def xml_twice_in_two_cases(rng, tree, fx):
    tree[2].insert(1, fx.node(rng.choice(["SessionId", "SESSIONID"]), text="other"))
    return fx.render(tree)


def xml_answers_members(rng, tree, fx):
    for n, _ in fx.props_of(tree):
        if rng.random() < 0.7:
            n[1].append(["caption", rng.choice(["ИТОГ", "", "НАЛИЧНЫМИ"])])
        if not n[2] and rng.random() < 0.7:
            n[3] = "ИТОГ\t1.00"
    tree[1] += [["version", "1.0"], ["protocol", "3"]]
    return fx.render(tree)


def xml_answers_members_misplaced(rng, tree, fx):
    structures = fx.structures(tree)
    props = fx.props_of(tree)
    if structures and (rng.random() < 0.6 or not props):
        rng.choice(structures)[0][3] = rng.choice(["Чай", "x"])
    elif props:
        rng.choice(props)[0][1].append(["printable", "x"])
    else:
        return None
    return fx.render(tree)


def xml_zero_led_tags(rng, tree, fx):
    for n, _ in fx.props_of(tree):
        for a in n[1]:
            if a[0].lower() == "tag":
                a[1] = "0" * rng.randrange(1, 4) + a[1]
    return fx.render(tree)


def xml_flags(rng, tree, fx):
    tree[2].insert(1, fx.node(rng.choice(["brief", "print"]), text=rng.choice(["0", "1", "true", "false"])))
    return fx.render(tree)


def xml_no_flags(rng, tree, fx):
    # Blanks around a flag are refused, as in JSON.
    tree[2].insert(1, fx.node(rng.choice(["brief", "print"]),
                              text=rng.choice(["yes", "2", "abc", "-1", "TRUE", "", " 1 ", "1.0"])))
    return fx.render(tree)


def xml_barcode(rng, tree, fx):
    data = fx.data_of(tree)
    element = rng.choice([fx.node("barcode", [["tag", rng.choice(["1162", "1081", "1031", "01162", "9999", "3006"])]],
                                  text=rng.choice(["444D00000000000001", "10000", "4600000000001"])),
                          fx.node("line", text="Спасибо за покупку")])
    data[2].insert(rng.randrange(len(data[2]) + 1), element)
    return fx.render(tree)


def xml_namespace_or_instruction(rng, tree, fx):
    choice = rng.randrange(3)
    if choice == 0:
        rng.choice(fx.props_of(tree) + [(tree, None)])[0][1].append(
            [rng.choice(["xmlns", "xmlns:a"]), "urn:till"])
        return fx.render(tree)
    text = fx.render(tree)
    if choice == 1:
        return "<?till-print copies=\"2\"?>" + text
    at = text.index("<fiscprops>")
    return text[:at] + "<?till?>" + text[at:]


def xml_identity_inn(rng, tree, fx):
    """inn and frregnum read in XML as in JSON: the register's own are legal."""
    tree[2].insert(1, fx.node(rng.choice(["inn", "INN"]), text="7707083893"))
    return fx.render(tree)


def json_inn(rng, tree):
    dict(tree)["document"].append((rng.choice(["inn", "INN"]), "7707083893"))
    return tree


def bom_writer(form):
    def write(rng, session, kind, props, data):
        tree = (native_tree if form == "json" else protocol2_tree)(session, kind, props, data)
        return None if tree is None else (BOM + json.dumps(tree, ensure_ascii=False)).encode()
    return write


FORM_RULES = [
    ("byte-order mark", True, {"json": bom_writer("json"), "protocol2": bom_writer("protocol2"),
                               "xml": xml_writer(xml_bom)}),
    ("names in another case", True, {"json": json_writer(respelt), "protocol2": json_writer(respelt, 2),
                                     "xml": xml_writer(xml_respelt)}),
    ("the answers' caption, printable and version", True,
     {"json": json_writer(answers_members), "xml": xml_writer(xml_answers_members)}),
    ("tags with leading zeros", True, {"json": json_writer(zero_led_tags), "protocol2": json_writer(zero_led_tags, 2),
                                       "xml": xml_writer(xml_zero_led_tags)}),
    ("flags", True, {"json": json_writer(flags), "protocol2": json_writer(flags, 2), "xml": xml_writer(xml_flags)}),
    ("the register's INN named", True, {"json": json_writer(json_inn), "protocol2": json_writer(json_inn, 2),
                                        "xml": xml_writer(xml_identity_inn)}),
    ("unknown member", False, {"json": json_writer(unknown_member), "protocol2": json_writer(unknown_member, 2),
                               "xml": xml_writer(xml_unknown)}),
    ("a member twice in two cases", False,
     {"json": json_writer(member_twice_in_two_cases), "protocol2": json_writer(member_twice_in_two_cases, 2),
      "xml": xml_writer(xml_twice_in_two_cases)}),
    ("caption or printable misplaced", False,
     {"json": json_writer(answers_members_misplaced), "xml": xml_writer(xml_answers_members_misplaced)}),
    ("a flag that is no flag", False, {"json": json_writer(no_flags), "protocol2": json_writer(no_flags, 2),
                                       "xml": xml_writer(xml_no_flags)}),
    ("an identity member that is no text", False,
     {"json": json_writer(identity_compound), "protocol2": json_writer(identity_compound, 2)}),
    ("barcodes and text lines", False, {"xml": xml_writer(xml_barcode)}),
    ("a namespace or processing instruction", False, {"xml": xml_writer(xml_namespace_or_instruction)}),
]


def run_forms(s, requests, seed, board, stats, faults):
    """Sends `requests` legal seeds changed by the rows of FORM_RULES, each
    row in each form it can be written in, in turn; judged by the row's
    verdict on the storage archive."""
    rng = random.Random(seed)
    bases = [b for b in seeds() if paid_in_full(*b)]
    rows = [(name, legal, form, write) for name, legal, writers in FORM_RULES for form, write in sorted(writers.items())]
    last = s.last_number(board)
    for n in range(requests):
        name, legal, form, write = rows[n % len(rows)]
        kind, props, data = bases[rng.randrange(len(bases))]
        session = "forms-%d-%d" % (seed, n)
        body = write(rng, session, kind, props, data)
        if body is None:
            continue
        if form == "xml":
            status, text = s.post_xml("fiscalcheck", board, body)
            code = status
            if status == 200 and "<result>" in text:
                code = int(text.split("<result>", 1)[1].split("<", 1)[0])
            answer = text
        else:
            status, answer = s.post_json("fiscalcheck", board, body)
            document = answer.get("document", {}) if isinstance(answer, dict) else {}
            code = document.get("result") if status == 200 else status
            answer = json.dumps(answer, ensure_ascii=False)
        prefix = "forms %s" % form
        stats["%s sent" % prefix] += 1
        stats["%s %s" % (prefix, "accepted" if code == 0 else "refused")] += 1
        stats["form rule %s: %s %s" % (name, form, "accepted" if code == 0 else "refused")] += 1
        label = "form rule %d (%s, %s, %s): %s" % (n, name, form, "legal" if legal else "illegal",
                                                   body.decode("utf-8", "replace")[:400])
        docs = s.archive(board, last + 1)
        if docs:
            last = docs[-1]["number"]
        if not legal:
            if code == 0 or docs:
                stats["%s documents from illegal input" % prefix] += len(docs) or 1
                faults.append("%s: answered %s with %d documents" % (label, code, len(docs)))
            continue
        if code != 0 or len(docs) != 1:
            stats["%s legal refused" % prefix] += 1
            faults.append("%s: the legal request answered %s with %d documents: %s"
                          % (label, code, len(docs), answer[:300]))
            continue
        found = format_faults(tree(bytes.fromhex(docs[0]["tlv"]))) + request_faults(kind, props, data, docs[0])
        stats["%s documents not as sent" % prefix] += bool(found)
        faults += ["%s: %s" % (label, f) for f in found]


# --- the archive against the format and the request ----------------------------

def tree(data):
    """[(tag, raw value or nested list)] of TLV records, structures opened by
    the tag template."""
    return stack.tlv_tree(data)


def fvln(raw):
    return Fraction(int.from_bytes(raw[1:], "little"), 10 ** raw[0])


def format_faults(tree, path=""):
    """Requisites of an archived document outside the format."""
    faults = []
    for tag, raw in tree:
        row = TEMPLATES.get(tag, {})
        where = "%s%d" % (path, tag)
        if isinstance(raw, list):
            faults += format_faults(raw, where + "/")
            continue
        kind = row.get("type")
        if kind == 1:
            if row.get("sz") and len(raw) > row["sz"]:
                faults.append("%s: %d bytes, template %d" % (where, len(raw), row["sz"]))
            if any(b < 0x20 or b == 0x7F for b in raw):
                faults.append("%s: control character %r" % (where, raw))
        elif kind == 4 and stack.number(raw) > MAX_AMOUNT:
            faults.append("%s: amount %d" % (where, stack.number(raw)))
        if tag in ENUMS and kind in (2, 7) and stack.number(raw) not in ENUMS[tag]:
            faults.append("%s: value %d outside its enumeration" % (where, stack.number(raw)))
        if kind == 11 and stack.number(raw) not in (0, 1):
            faults.append("%s: flag %d" % (where, stack.number(raw)))
    items = [raw for tag, raw in tree if tag == 1059]
    for n, it in enumerate(items):
        fields = dict(it)
        if 1079 in fields and 1043 in fields and stack.number(fields[1079]) > 0 and stack.number(fields[1043]) == 0:
            faults.append("%s1059 #%d: priced item of total 0" % (path, n + 1))
        if 1199 not in fields:
            faults.append("%s1059 #%d: no VAT rate" % (path, n + 1))
    return faults


def sent_value(entry):
    return entry.get("value")


PHONES = (1008, 1171, 1073, 1074, 1075)
# Texts that name the register (they must be its own, compared trimmed, and
# the register writes its own): not the request's to record.
NAMING = (1018, 1037)


def phone_as_written(text):
    """The phone rule of docs/api.md: digits only get their country code."""
    t = text.strip()
    if not t or not (t.isascii() and t.isdigit()) or int(t) >= 1 << 63:
        return text
    if len(t) == 10:
        return "+7" + t
    if len(t) == 11 and t.startswith("8"):
        return "+7" + t[1:]
    return "+" + t


def text_faults(sent, archived, path=""):
    """Every text a level of the request gives, against the archived level:
    archived as sent (the phone rule applied; a fixed-size text with its
    padding), at any depth; structures are followed in their order."""
    faults = []
    if not isinstance(sent, list):
        return faults
    used = collections.Counter()
    for entry in sent:
        tag = tag_of(entry)
        if tag is None or tag >= 3000 or tag in NAMING:
            continue
        found = [raw for t, raw in archived if t == tag]
        where = "%s%d" % (path, tag)
        if isinstance(entry.get("fiscprops"), list):
            n = used[tag]
            used[tag] += 1
            if n < len(found) and isinstance(found[n], list):
                faults += text_faults(entry["fiscprops"], found[n], "%s#%d/" % (where, n + 1))
            continue
        row = TEMPLATES.get(tag, {})
        value = entry.get("value")
        if row.get("type") != 1 or isinstance(value, bool) or not isinstance(value, (str, int)):
            continue
        want = str(value)
        if tag in PHONES:
            want = phone_as_written(want)
        got = found[0].decode("cp866", errors="replace") if found and isinstance(found[0], bytes) else None
        if got is not None and row.get("fsz"):
            got, want = got.rstrip(row.get("asym", " ")), want.rstrip(row.get("asym", " "))
        if got != want:
            faults.append("%s: %r sent, %r archived" % (where, value, got))
    return faults


def request_faults(kind, props, data, doc):
    """Where the archived document differs from what the client sent."""
    props_tree = tree(bytes.fromhex(doc["tlv"]))
    faults = text_faults(props, props_tree)
    archived = [dict(raw) for tag, raw in props_tree if tag == 1059]
    sent = [p for p in props if tag_of(p) == 1059 and isinstance(p.get("fiscprops"), list)]
    if kind > 6:
        sent = []  # a correction document carries no items
    elif len(archived) != len(sent):
        return ["%d items archived, %d sent" % (len(archived), len(sent))]
    for n, (mine, theirs) in enumerate(zip(sent, archived)):
        for e in mine["fiscprops"]:
            if not isinstance(e, dict):
                continue
            tag, value = tag_of(e), e.get("value")
            raw = theirs.get(tag)
            if not isinstance(raw, bytes) or isinstance(value, bool):
                continue
            if tag in (1030, 1197, 1191, 1231, 1230) and isinstance(value, (str, int)):
                got, want = raw.decode("cp866"), str(value)
                if tag in (1230, 1231):
                    got, want = got.strip(), want.strip()
                if got != want:
                    faults.append("item %d tag %d: %r sent, %r archived" % (n + 1, tag, value, got))
            elif tag in (1199, 1212, 1214, 1079):
                try:
                    same = int(value) == stack.number(raw) and float(value) == int(value)
                except (TypeError, ValueError):
                    same = False
                if not same:
                    faults.append("item %d tag %d: %r sent, %d archived" % (n + 1, tag, value, stack.number(raw)))
            elif tag == 1023:
                try:
                    if isinstance(value, dict):
                        sent = Fraction(int(value["value"]), int(value["rm"]))
                    else:
                        sent = Fraction(str(value).strip().replace(",", "."))
                    same = fvln(raw) == sent
                except (TypeError, ValueError, KeyError, ZeroDivisionError):
                    same = False
                if not same:
                    faults.append("item %d quantity: %r sent, %s archived" % (n + 1, value, fvln(raw)))
    # No payment the client did not make: cash only when it paid cash or
    # named no payment at all (then the whole total is cash); a payment of
    # 0 is a payment named.
    paid = collections.Counter()
    named = False
    for p in props:
        if tag_of(p) in (1031, 1081, 1215, 1216, 1217):
            named = True
            try:
                paid[tag_of(p)] += int(p.get("value"))
            except (TypeError, ValueError):
                pass
    try:
        if int(data.get("sum") or 0):
            paid[{1: 1031, 2: 1081, 3: 1215, 4: 1216, 5: 1217}.get(int(data.get("moneyType") or 1), 0)] += \
                int(data["sum"])
    except (TypeError, ValueError):
        pass
    for tag in (1031, 1081, 1215, 1216, 1217):
        got = doc.amount(tag) or 0
        if got and not paid[tag] and (named or sum(paid.values()) > 0):
            faults.append("payment %d of %d nobody made" % (tag, got))
        elif paid[tag] and tag != 1031 and got != paid[tag]:
            faults.append("payment %d: %d sent, %d archived" % (tag, paid[tag], got))
    return faults


def answer_faults(answer_props, tree, path=""):
    """Answer requisites whose value differs from the archive's."""
    faults = []
    archived = collections.defaultdict(list)
    for tag, raw in tree:
        archived[tag].append(raw)
    seen = collections.Counter()
    for p in answer_props:
        tag = p.get("tag")
        if not isinstance(tag, int) or tag >= 3000 or tag in SKIPPED or tag not in archived:
            continue
        index = seen[tag]
        seen[tag] += 1
        if index >= len(archived[tag]):
            faults.append("%s%d: more in the answer than in the archive" % (path, tag))
            continue
        raw = archived[tag][index]
        if "fiscprops" in p:
            if isinstance(raw, list):
                faults += answer_faults(p["fiscprops"], raw, "%s%d/" % (path, tag))
            continue
        value = p.get("value")
        row = TEMPLATES.get(tag, {})
        if isinstance(raw, list):
            faults.append("%s%d: a structure in the archive, a value in the answer" % (path, tag))
            continue
        if row.get("type") == 1:
            same = str(value).rstrip(" ") == raw.decode("cp866", "replace").rstrip(" ")
        elif row.get("type") == 5:
            try:
                mine = Fraction(int(value["value"]), int(value["rm"])) if isinstance(value, dict) else Fraction(value)
                same = mine == fvln(raw)
            except (TypeError, ValueError, KeyError, ZeroDivisionError):
                same = False
        elif row.get("type") == 2 and row.get("sz", 1) > 1:
            same = str(value).lower() == raw.hex()
        elif row.get("type") in (2, 4, 6, 7, 9):
            try:
                same = int(value) == stack.number(raw)
            except (TypeError, ValueError):
                same = False
        else:
            continue
        if not same:
            faults.append("%s%d: answer %r, archive %r" % (path, tag, value, raw))
    return faults


def run_fuzz(s, requests, seed, board=0, log=None):
    """Sends `requests` mutated requests; returns (statistics, faults)."""
    rng = random.Random(seed)
    bases = seeds()
    stats = collections.Counter()
    faults = []
    last = s.last_number(board)
    refused = []
    started = time.monotonic()
    for n in range(requests):
        if log and n and n % 1000 == 0:
            log("%d requests, %d documents, %.0f s" % (n, stats["documents"], time.monotonic() - started))
        kind, props, data = bases[rng.randrange(len(bases))]
        if rng.random() < 0.9:
            kind, props, data = mutate(rng, kind, props, data)
        form = rng.choice(["json", "json", "protocol2", "xml"])
        session = "fuzz-%d-%d" % (seed, n)
        body = {"json": native, "protocol2": protocol2, "xml": xml}[form](session, kind, props, data)
        if body is None:
            form, body = "json", native(session, kind, props, data)
        if form == "xml":
            status, text = s.post_xml("fiscalcheck", board, body.encode())
            code = None
            if "<result>" in text:
                code = int(text.split("<result>", 1)[1].split("<", 1)[0])
            answer_props = None
        else:
            status, answer = s.post_json("fiscalcheck", board, body.encode())
            document = answer.get("document", {}) if isinstance(answer, dict) else {}
            code = document.get("result")
            answer_props = (document.get("data") or {}).get("fiscprops")
        stats["%s %s" % (form, code if status == 200 else status)] += 1
        stats["%s sent" % form] += 1
        stats["%s %s" % (form, "accepted" if code == 0 else "refused")] += 1
        label = "request %d (%s, kind %s): %s" % (n, form, kind, json.dumps(props, ensure_ascii=False)[:300])
        if code != 0:
            # Checked in bulk at the next document: the archive must then
            # hold that one document and nothing from these.
            refused.append("%s refused with %s/%s" % (label, status, code))
            continue
        docs = s.archive(board, last + 1)
        if len(docs) != 1:
            faults.append("%s: answered 0 with %d new documents in the archive, after %s"
                          % (label, len(docs), "; ".join(refused[-5:]) or "no refusal"))
        refused = []
        if docs:
            last = docs[-1]["number"]
            doc = docs[-1]
            archived = tree(bytes.fromhex(doc["tlv"]))
            found = format_faults(archived) + request_faults(kind, props, data, doc)
            if answer_props is not None:
                found += answer_faults(answer_props, archived)
            # A document that is not what the client sent came from input
            # the server should have refused.
            stats["%s documents not as sent" % form] += bool(found)
            faults += ["%s: %s" % (label, f) for f in found]
        stats["documents"] += 1
    if s.last_number(board) != last:
        faults.append("documents made after the last answered one: %s" % "; ".join(refused[-5:]))
    stats["seconds"] = round(time.monotonic() - started)
    return stats, faults


# --- registrations -------------------------------------------------------------

REGISTRATION_TAGS = [1001, 1002, 1009, 1017, 1018, 1021, 1036, 1037, 1046, 1048, 1056, 1057, 1060, 1062, 1101, 1108,
                     1109, 1110, 1117, 1126, 1187, 1193, 1203, 1205, 1207, 1209, 1221]
FLAGS = {tag for tag, row in TEMPLATES.items() if row.get("type") == 11}
# Registration texts compared with the archive (where it holds them).
REGISTRATION_TEXTS = (1048, 1018, 1037, 1009, 1187, 1046, 1117, 1060, 1017)
STORAGE_REGISTRATIONS = 12


def registration_value(rng, tag):
    if tag in FLAGS and rng.random() < 0.3:
        return rng.choice([0, 1, True, False, "1", "true", 2, 257, -1, 1.5, None])
    if tag in (1062, 1057, 1101) and rng.random() < 0.3:
        return rng.choice([0, 1, 2, 4, 32, 63, 64, 127, 128, 257, 288, 513, -255, 1.5, True, " 1"])
    return random_value(rng)


def mutate_registration(rng, props):
    props = copy.deepcopy(props)
    for _ in range(rng.choice([1, 1, 2])):
        op = rng.randrange(6)
        if op == 0 and props:
            entry = rng.choice(props)
            entry["value"] = registration_value(rng, tag_of(entry))
        elif op == 1 and props:
            entry = rng.choice(props)
            entry["tag"] = spelt(rng, entry.get("tag"))
        elif op == 2 and props:
            props.append(copy.deepcopy(rng.choice(props)))
        elif op == 3 and props:
            props.remove(rng.choice(props))
        elif op == 4:
            tag = rng.choice(REGISTRATION_TAGS)
            props.append(v(tag, registration_value(rng, tag)))
        else:
            tag = rng.choice(REGISTRATION_TAGS + [0, 1030, 65535, 70000])
            props.append(v(tag, registration_value(rng, tag)))
    return props


ILLEGAL_FLAGS = [2, 257, -1, 1.5, "yes", " 1", "+1", None, [], {}]
ILLEGAL_NUMBERS = {1062: [0, 64, 128, 257, 513, -255, 1.5, True, " 1", "1.0", None],
                   1057: [128, 288, -1, 1.5, True, "+4", None],
                   1101: [5, 9, 257, 258, -1, 1.5, True, " 2", None],
                   1205: [-1, 1 << 32, 1.5, True, " 1"], 1209: [256, -1, 1.5, False]}


def illegal_text(rng, size):
    return rng.choice(["Ж" * (size + 1), "a" * (size + 44), "a\x1bb", "a\x00b", "a\nb", "Tea \u4e2d",
                       {"x": 1}, [1], True, None])


def break_registration(rng, props):
    """One change that makes a registration illegal."""
    choice = rng.randrange(4)
    if choice == 0 and props:
        entry = rng.choice(props)
        entry["tag"] = rng.choice([" %s", "+%s", "%s ", "%s.0"]) % entry["tag"] if isinstance(entry["tag"], int) \
            else rng.choice([True, None, 1062.5])
    elif choice == 1 and props:
        entry = copy.deepcopy(rng.choice([p for p in props if tag_of(p) != 1101] or props))
        props.append(entry)
    elif choice == 2:
        props.append(v(rng.choice([0, 8, 65535, 70000, -1]), "x"))
    else:
        tag = rng.choice(REGISTRATION_TAGS)
        row = TEMPLATES.get(tag, {})
        if tag in FLAGS:
            value = rng.choice(ILLEGAL_FLAGS)
        elif tag in ILLEGAL_NUMBERS:
            value = rng.choice(ILLEGAL_NUMBERS[tag])
        else:
            value = illegal_text(rng, row.get("sz", 64))
        for entry in props:
            if tag_of(entry) == tag and tag != 1101:
                entry["value"] = value
                break
        else:
            props.append(v(tag, value))
    return props


def as_sent_text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, str)):
        return str(value)
    return None


def flag_of(value):
    if isinstance(value, (list, dict)) or isinstance(value, float) and value not in (0.0, 1.0):
        return "no flag"
    return {True: 1, False: 0, 1: 1, 0: 0, "1": 1, "0": 0, "true": 1, "false": 0}.get(value, "no flag")


def registration_faults(props, doc):
    """Where an archived registration differs from what the client sent."""
    faults = []
    archived = dict(tree(bytes.fromhex(doc["tlv"])))
    sent = {tag_of(p): p.get("value") for p in props if tag_of(p) is not None}
    offline = flag_of(sent.get(1002)) == 1
    for tag, value in sent.items():
        raw = archived.get(tag)
        if not isinstance(raw, bytes):
            continue
        if tag in REGISTRATION_TEXTS and not (offline and tag == 1017):
            want = as_sent_text(value)
            if want is not None and raw.decode("cp866", "replace").strip() != want.strip():
                faults.append("tag %d: %r sent, %r archived" % (tag, value, raw))
        elif tag in (1062, 1057):
            try:
                same = int(value) == stack.number(raw) and not isinstance(value, bool)
            except (TypeError, ValueError):
                same = False
            if not same:
                faults.append("tag %d: %r sent, %d archived" % (tag, value, stack.number(raw)))
        elif tag in FLAGS and tag != 1056:
            if flag_of(value) != stack.number(raw):
                faults.append("flag %d: %r sent, %d archived" % (tag, value, stack.number(raw)))
    return faults


def registration_structural(rng, session, base, props, form):
    """A registration body with one change no front end may map: a key or
    member twice (an entry's value, its tag, a data member), a member name of
    no tag, an entry member of another name, a format version or a cashier
    the document would not carry as sent. Always illegal."""
    if form == "protocol2" and members(props) is not None:
        bso = as_pairs(members(props))
        tree = as_pairs({"protocol": 2, "document": {"sessionId": session, "data": dict(base, bso=None)}})
        data_pairs = dict(dict(tree)["document"])["data"]
        data_pairs[:] = [(k, bso if k == "bso" else x) for k, x in data_pairs if k != "fiscprops"]
        choice = rng.randrange(5)
        if choice == 0:
            key, value = rng.choice(bso)
            bso.insert(rng.randrange(len(bso) + 1), (key, rng.choice([1, 64, 255, "x", value])))
        elif choice == 1:
            i = rng.randrange(len(bso))
            key, value = bso[i]
            bso[i] = (rng.choice(NO_MEMBER) % int(key[1:]), value)
        elif choice == 2:
            key, value = rng.choice(bso)
            bso.append(("P" + key[1:], value))
        elif choice == 3:
            data_pairs.append(("fiscprops", as_pairs(props)))
        else:
            bso.append(rng.choice([("p1209", rng.choice([1, 3, 4, 0])), ("p1021", "Другой кассир"),
                                   ("p1203", "500100732259")]))
        return dump(tree)
    tree = as_pairs({"document": {"sessionId": session, "data": dict(base, fiscprops=props)}})
    entries = [e for e in dict(dict(dict(tree)["document"])["data"])["fiscprops"] if isinstance(e, Pairs)]
    choice = rng.randrange(5)
    if choice == 0:
        e = rng.choice(entries)
        key, value = rng.choice(e)
        other = rng.choice([1, 64, 1101, 1062, "x"]) if key != "tag" else rng.choice([1101, 1062, 1002, 1048])
        e.insert(rng.randrange(len(e) + 1), (key, other))
    elif choice == 1:
        rng.choice(entries).append(rng.choice([("caption", 1), ("Value", "x"), ("TAG", "x"), ("printable", [])]))
    elif choice == 2:
        repeat_a_key(rng, rng.choice([dict(tree)["document"], dict(dict(tree)["document"])["data"]]))
    elif choice == 3:
        dict(dict(dict(tree)["document"])["data"])["fiscprops"].append(
            as_pairs(rng.choice([v(1209, rng.choice([1, 3, 4, 0, "4"])), v(1021, "Другой кассир"),
                                 v(1203, "500100732259")])))
    else:
        dict(dict(dict(tree)["document"])["data"])["fiscprops"].append(as_pairs({"tag": 1084, "fiscprops": []}))
    return dump(tree)


def run_registrations(s, requests, seed, board, stats, faults):
    """Mutated first registrations of the blank storage of `board`, then
    mutated re-registrations within the storage's registrations, then a
    legal re-registration that leaves the register as the demo data has it."""
    rng = random.Random(seed)
    base = stack.Stack.fiscalise_body(board)["document"]["data"]
    last = s.last_number(board)
    registered = 0
    for n in range(requests + 1):
        final = n == requests or registered >= STORAGE_REGISTRATIONS - 2
        legal = final or (last == 0 and n == requests // 3)
        if last == 0 and legal:
            props = copy.deepcopy(base["fiscprops"])  # the storage must be registered by now
        elif final:
            props = copy.deepcopy(base["fiscprops"]) + [v(1101, 4)]
        else:
            props = copy.deepcopy(base["fiscprops"]) + ([] if last == 0 else [v(1101, rng.choice([2, 3, 4]))])
            # Most requests carry one illegal change besides: the storage
            # takes only a dozen registrations, the refusals are the point.
            props = mutate_registration(rng, props) if rng.random() < 0.1 else break_registration(rng, props)
        form = rng.choice(["json", "protocol2"]) if legal else "json" if rng.random() < 0.6 else "protocol2"
        data = dict(base, fiscprops=props)
        body = {"document": {"sessionId": "fuzz-reg-%d-%d" % (seed, n), "data": data}}
        structural = not legal and rng.random() < 0.3
        if structural:
            body = registration_structural(rng, body["document"]["sessionId"], base, props, form)
        elif form == "protocol2":
            bso = members(props)
            if bso is None:
                form = "json"
            else:
                body = {"protocol": 2, "document": {"sessionId": body["document"]["sessionId"],
                                                    "data": dict(base, fiscprops=None, bso=bso)}}
                del body["document"]["data"]["fiscprops"]
        text = body if isinstance(body, str) else json.dumps(body, ensure_ascii=False)
        status, answer = s.post_json("fiscalize", board, text.encode())
        document = answer.get("document", {}) if isinstance(answer, dict) else {}
        code = document.get("result") if status == 200 else status
        stats["registration %s %s" % (form, code)] += 1
        stats["registration %s sent" % form] += 1
        stats["registration %s %s" % (form, "accepted" if code == 0 else "refused")] += 1
        if structural:
            stats["registration %s structural" % form] += 1
            if code == 0:
                stats["registration %s documents from illegal input" % form] += 1
                faults.append("structural registration %d (%s) accepted: %s" % (n, form, text[:400]))
        label = "registration %d (%s): %s" % (n, form, text[:400])
        now = s.last_number(board)
        if code != 0:
            stats["registrations refused"] += 1
            if now != last:
                faults.append("%s: refused with %s, but %d documents made" % (label, code, now - last))
                stats["documents from refused registrations"] += now - last
                stats["registration %s documents from illegal input" % form] += now - last
                last = now
            if legal:
                faults.append("%s: the legal registration refused: %s" % (label, json.dumps(answer)[:300]))
                break
            continue
        stats["registrations accepted"] += 1
        docs = s.archive(board, last + 1)
        if len(docs) != 1 or docs[0]["type"] not in (1, 11):
            faults.append("%s: answered 0 with documents %s" % (label, [d["type"] for d in docs]))
        for doc in docs:
            registered += 1
            found = format_faults(tree(bytes.fromhex(doc["tlv"]))) + registration_faults(props, doc)
            faults += ["%s: %s" % (label, f) for f in found]
            stats["registration documents outside the format"] += bool(format_faults(tree(bytes.fromhex(doc["tlv"]))))
        last = now
        if final:
            break


class FormatFuzz(stack.StackCase):
    NAME = "fuzz"
    BOARDS = 2

    @classmethod
    def prepare(cls):
        # The second board stays blank for the registrations.
        cls.open_shift_by_a_receipt(0)

    def test_fuzz(self):
        """Half of the receipt requests on each of the two registers, at
        once; the second register is registered and re-registered by the
        registration requests first."""
        requests = int(os.environ.get("FORMAT_FUZZ_REQUESTS", "2000"))
        registrations = int(os.environ.get("FORMAT_FUZZ_REGISTRATIONS", "300"))
        structural = int(os.environ.get("FORMAT_FUZZ_STRUCTURAL", "400"))
        forms = int(os.environ.get("FORMAT_FUZZ_FORMS", "300"))
        seed = int(os.environ.get("FORMAT_FUZZ_SEED", "36"))
        results = [None] * self.BOARDS
        registration_stats, registration_faults_found = collections.Counter(), []
        structural_stats, structural_faults = collections.Counter(), []

        def run(board):
            if board == 1:
                run_registrations(self.s, registrations, seed + 100, board, registration_stats,
                                  registration_faults_found)
                status, answer = self.s.receipt(board, "first-after-registrations")
                if status != 200 or answer["document"]["result"] != 0:
                    registration_faults_found.append("no sale after the registrations: %s" % answer)
                    results[board] = (collections.Counter(), [])
                    return
            results[board] = run_fuzz(self.s, requests // self.BOARDS, seed + board, board)
            if board == 0:
                run_structural(self.s, structural, seed + 200, board, structural_stats, structural_faults)
                run_forms(self.s, forms, seed + 300, board, structural_stats, structural_faults)

        threads = [threading.Thread(target=run, args=(b,)) for b in range(self.BOARDS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        stats, faults = collections.Counter(), list(registration_faults_found)
        for one, found in results:
            stats.update(one)
            faults += found
        stats.update(registration_stats)
        stats.update(structural_stats)
        faults += structural_faults
        print(json.dumps(stats, sort_keys=True), file=sys.stderr)
        # The figures per form: sent, accepted, refused, and documents made
        # from input that should have been refused (always 0).
        for prefix in (["json", "protocol2", "xml"] + ["structural %s" % form for form in sorted(STRUCTURAL)]
                       + ["forms json", "forms protocol2", "forms xml"]
                       + ["registration json", "registration protocol2"]):
            illegal = stats["%s documents not as sent" % prefix] + stats["%s documents from illegal input" % prefix]
            print("%-24s sent %5d  accepted %5d  refused %5d  documents from illegal input %d"
                  % (prefix, stats["%s sent" % prefix], stats["%s accepted" % prefix], stats["%s refused" % prefix],
                     illegal), file=sys.stderr)
        self.assertFalse(faults, "\n".join(faults[:30]))
        self.assertGreater(stats["documents"], requests // 20, "the fuzz made too few documents to judge")
        self.assertGreater(stats["registrations refused"], registrations // 10, "too few refused registrations")
        self.assertGreaterEqual(stats["registrations accepted"], 2, "no registration and re-registration made")
        for form in STRUCTURAL:
            self.assertGreater(stats["structural %s refused" % form], structural // 10, "too few refused " + form)
            self.assertGreater(stats["structural %s accepted" % form], structural // 50, "too few legal " + form)
        # Every row of the form rules ran in every form it is written in.
        for name, legal, writers in FORM_RULES:
            for form in writers:
                self.assertTrue(stats["form rule %s: %s accepted" % (name, form)]
                                + stats["form rule %s: %s refused" % (name, form)], "%s never sent in %s" % (name, form))


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
