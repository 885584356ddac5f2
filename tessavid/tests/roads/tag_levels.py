#!/usr/bin/env python3
"""Road: every tag at every level, as docs/tag-levels.md says, in every
request form (native JSON, protocol 2, XML), on the storage archive.

Every row of a receipt's, a correction's, an item's, the agent and supplier
data's, the additional requisite's and the correction basis's level is sent
alone (with what a request of its level needs) in each form, each form on a
register of its own (boards 0 to 2, side by side):
- taken: answered 0, one document made, and the archive holds the entry at
  its level with the value as sent (and a JSON answer agrees with it);
- own: answered 0, one document made;
- register or refused: answered the row's code naming the tag, nothing made.
The excise 1229 is also sold in a return, a purchase and its return (kinds 2,
4, 5) in each form, archived and answered as sent; in a correction it stands in an item, which the correction
document does not carry (refused naming 1059).
Registrations: boards 3 to 5 are fiscalised one per form; each row refused
at a registration is sent alone first (refused naming it, nothing made),
then one registration gives every taken row at once and the archive holds
each as sent; a re-registration alike (its refused rows alone, its taken
rows in one request, then the automat number 1036 with automatic mode).
Reports: every tag the settlements report, the shift closing and opening
and the storage closing hold is a row of their level.

Usage: tag_levels.py <build dir>"""

import collections
import datetime
import json
import os
import sys
import threading
import time
import unittest
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import format_fuzz as fuzz  # noqa: E402
import stack  # noqa: E402

TABLE = os.path.join(stack.SOURCE, "docs", "tag-levels.md")
PAYMENTS = (1031, 1081, 1215, 1216, 1217)
FORMS = ("json", "protocol2", "xml")
RECEIPT_LEVELS = ("receipt", "correction", "1059", "1223", "1224", "1084", "1174")
MSK = datetime.timezone(datetime.timedelta(hours=3))


def v(tag, value):
    return {"tag": tag, "value": value}


def table():
    """The rows: dicts level, tag, verdict, entry (or None), beside (list),
    agent, code."""
    rows, inside = [], False
    with open(TABLE, encoding="utf-8") as f:
        for line in f:
            if line.startswith("<!-- tag levels"):
                inside = True
            elif line.startswith("<!-- end of tag levels"):
                inside = False
            if not inside or not line.startswith("| ") or line.startswith("| level"):
                continue
            cells = [c.strip() for c in line.rstrip("\n").split("|")[1:-1]]
            level, tag, verdict, entry, beside, rule = cells
            entry, beside = entry.strip("`"), beside.strip("`")
            row = {"level": level, "tag": int(tag), "verdict": verdict, "entry": None, "beside": [],
                   "agent": beside == "agent", "rule": rule,
                   "code": 19 if verdict == "register" else int(rule.split(":")[0]) if verdict == "refused" else 0}
            if entry:
                row["entry"] = (json.loads(entry) if entry.startswith("{") else v(int(tag), json.loads(entry)))
            if beside and beside != "agent":
                row["beside"] = [json.loads(beside)]
            rows.append(row)
    return rows


def filled(value, board):
    """The entry with the register's own registration number and serial."""
    text = json.dumps(value, ensure_ascii=False)
    text = text.replace("$REGNUM", stack.registration_number(stack.SERIALS[board]))
    text = text.replace("$SERIAL", str(stack.SERIALS[board]))
    return json.loads(text)


def replaced(base, entries):
    out = [dict(e) for e in base]
    for e in entries:
        for n, old in enumerate(out):
            if old["tag"] == e["tag"]:
                out[n] = e
                break
        else:
            out.append(e)
    return out


def base_item(agent=False):
    item = [v(1214, 4), v(1212, 1), v(1030, "Чай"), v(1079, 10000), v(1023, "1"), v(1199, 1)]
    return item + [v(1222, 4)] if agent else item


BASIS = [v(1177, "Акт"), v(1178, "Sun, 15 Mar 2020 14:30:00 +0300"), v(1179, "7")]


def request(level, own, agent, kind=1):
    """(kind, props, data) of a request of the level holding `own`."""
    item = base_item(agent)
    if level in ("correction", "1174"):
        head = [v(1173, 0), {"tag": 1174, "fiscprops": BASIS}]
        if level == "1174":
            head = [v(1173, 0), {"tag": 1174, "fiscprops": replaced(BASIS, own)}]
        else:
            head = replaced(head, own)
        paid = any(e["tag"] in PAYMENTS for e in own)
        return 7, head, {"sum": 0 if paid else 10000, "tax": 6}
    props = []
    if level == "1059":
        item = replaced(item, own)
    elif level in ("1223", "1224"):
        item.append({"tag": int(level), "fiscprops": own})
    if level == "1084":
        props.append({"tag": 1084, "fiscprops": own})
    elif level == "receipt":
        props = list(own)
    if not (level == "receipt" and own and own[0]["tag"] == 1059):
        props.append({"tag": 1059, "fiscprops": item})
    if not any(e["tag"] in PAYMENTS for e in props):
        props.append(v(1031, 10000))
    return kind, props, {}


def body(form, session, kind, props, data):
    if form == "json":
        return "json", fuzz.native(session, kind, props, data)
    if form == "protocol2":
        return "json", fuzz.protocol2(session, kind, props, data)
    return "xml", fuzz.xml(session, kind, props, data)


# --- what the archive holds against what was sent ---------------------------

def as_sent(tag, value, raw):
    """None when the archived raw value is the value sent, else the fault."""
    row = stack.TEMPLATE.get(tag, {})
    kind = row.get("type")
    if isinstance(raw, list):
        if not isinstance(value, list):
            return "a structure archived for a value"
        got = dict(raw)
        for e in value:
            if e["tag"] not in got:
                return "child %d not archived" % e["tag"]
            fault = as_sent(e["tag"], e.get("fiscprops", e.get("value")), got[e["tag"]])
            if fault:
                return "child %d: %s" % (e["tag"], fault)
        return None
    if kind == 1:
        got = raw.decode("cp866", "replace")
        if row.get("fsz"):
            got = got.rstrip(" ")
        want = str(value)
        if tag == 1013 and got.isdigit() and want.isdigit():
            return None if int(got) == int(want) else "%r archived" % got
        return None if got == want else "%r archived" % got
    if kind == 2 and row.get("sz", 1) > 1:  # bytes: the product code
        return None if raw.hex().upper() == str(value).upper() else "%s archived" % raw.hex()
    if kind == 5:
        return None if fuzz.fvln(raw) == Fraction(str(value)) else "%s archived" % fuzz.fvln(raw)
    if kind == 3:
        sent = datetime.datetime.strptime(str(value), "%a, %d %b %Y %H:%M:%S %z")
        got = datetime.datetime.fromtimestamp(stack.number(raw), datetime.timezone.utc)
        # The basis document's date: its day (written at its midnight).
        days = {got.astimezone(MSK).date(), got.date()}
        return None if sent.date() in days else "%s archived" % got.isoformat()
    want = fuzz.flag_of(value) if kind == 11 else int(value)
    return None if stack.number(raw) == want else "%d archived" % stack.number(raw)


def find(props, level, tag):
    """The archived raw value of the tag at the level of one document."""
    def first(items, wanted):
        found = [raw for t, raw in items if t == wanted]
        return found[0] if found else None
    if level in ("receipt", "correction", "registration", "re-registration"):
        return first(props, tag)
    if level in ("1084", "1174"):
        return first(first(props, int(level)) or [], tag)
    item = first(props, 1059) or []
    if level == "1059":
        return first(item, tag)
    return first(first(item, int(level)) or [], tag)


class TagLevels(stack.StackCase):
    NAME = "tag-levels"
    BOARDS = 6
    # Boards 0 to 2 take the receipts (a form each), 3 to 5 the registrations.
    REGISTERED = 3

    @classmethod
    def prepare(cls):
        for board in range(cls.REGISTERED):
            cls.open_shift_by_a_receipt(board)
        cls.rows = table()

    def send(self, board, route, form, session, kind, props, data):
        """(code, answer props or None, text, documents made)."""
        s = self.s
        last = s.last_number(board)
        fmt, text = body(form, session, kind, props, data)
        self.assertIsNotNone(text, "%s: no %s form of %s" % (session, form, props))
        code, answer_props, answer = fuzz.post_form(s, fmt, route, board, text)
        return code, answer_props, answer, s.archive(board, last + 1)

    def judge(self, row, code, answer, docs, faults, label):
        if row["verdict"] in ("taken", "own"):
            if code != 0 or len(docs) != 1:
                faults.append("%s: answered %s with %d documents: %s" % (label, code, len(docs), answer[:300]))
                return None
            return docs[0]
        if code != row["code"] or "tag %d" % row["tag"] not in answer:
            faults.append("%s: answered %s, not %d naming the tag: %s" % (label, code, row["code"], answer[:300]))
        if docs:
            faults.append("%s: refused with %d documents made" % (label, len(docs)))
        return None

    def receipt_levels(self, form, board, counts, faults):
        """Every row of the receipt levels in one form on its own board."""
        s = self.s
        last = s.last_number(board)
        for n, row in enumerate(r for r in self.rows if r["level"] in RECEIPT_LEVELS):
            own = filled([row["entry"]] + row["beside"], board)
            kind, props, data = request(row["level"], own, row["agent"])
            fmt, text = body(form, "levels-%d-%s" % (n, form), kind, props, data)
            if text is None:
                faults.append("no %s form of %s" % (form, props))
                continue
            code, answer_props, answer = fuzz.post_form(s, fmt, "fiscalcheck", board, text)
            counts["%s %s" % (form, row["verdict"])] += 1
            docs = s.archive(board, last + 1)
            last = docs[-1]["number"] if docs else last
            label = "%d at %s (%s)" % (row["tag"], row["level"], form)
            doc = self.judge(row, code, answer, docs, faults, label)
            if doc is None or row["verdict"] != "taken":
                continue
            entry = own[0]
            raw = find(doc.props, row["level"], row["tag"])
            fault = "not archived" if raw is None else as_sent(
                row["tag"], entry.get("fiscprops", entry.get("value")), raw)
            if fault:
                faults.append("%s: %r sent, %s" % (label, entry, fault))
            if answer_props is not None:
                faults += ["%s: answer %s" % (label, f) for f in fuzz.answer_faults(answer_props, doc.props)]

    def test_1_receipt_levels(self):
        """Every row of the receipt levels, alone, in the three forms, each
        form on a register of its own (boards 0 to 2, side by side)."""
        started, counts, faults = time.monotonic(), collections.Counter(), []
        workers = [threading.Thread(target=self.receipt_levels, args=(form, board, counts, faults))
                   for board, form in enumerate(FORMS)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        print("receipt levels: %s in %.0f s" % (", ".join("%s %d" % kv for kv in sorted(counts.items())),
                                               time.monotonic() - started), file=sys.stderr)
        self.assertFalse(faults, "\n".join(faults[:40]))

    def test_2_excise(self):
        """1229 in a sale, a return, a purchase and its return, in the three
        forms (paid by card: the drawer plays no part): archived in the item
        and answered as sent; in a correction's item refused naming 1059
        (the correction document carries no items)."""
        faults = []
        for kind in (1, 2, 4, 5):
            for form in FORMS:
                item = base_item() + [v(1229, 500)]
                props = [{"tag": 1059, "fiscprops": item}, v(1081, 10000)]
                code, answer_props, answer, docs = self.send(0, "fiscalcheck", form, "excise-%d-%s" % (kind, form),
                                                             kind, props, {})
                label = "excise in kind %d (%s)" % (kind, form)
                if code != 0 or len(docs) != 1:
                    faults.append("%s: answered %s with %d documents: %s" % (label, code, len(docs), answer[:300]))
                    continue
                raw = find(docs[0].props, "1059", 1229)
                if raw is None or stack.number(raw) != 500:
                    faults.append("%s: archived %r" % (label, raw))
                if answer_props is not None:
                    items = [p for p in answer_props if p.get("tag") == 1059]
                    values = [c.get("value") for p in items for c in p.get("fiscprops", []) if c.get("tag") == 1229]
                    if values != [500]:
                        faults.append("%s: the answer's item holds 1229 %r: %s" % (label, values, answer[:400]))
                else:
                    if 'tag="1229"' not in answer or 'value="500"' not in answer.split('tag="1229"', 1)[1][:40]:
                        faults.append("%s: the XML answer does not hold 1229 = 500: %s" % (label, answer[:600]))
        for form in FORMS:
            props = [v(1173, 0), {"tag": 1174, "fiscprops": BASIS},
                     {"tag": 1059, "fiscprops": base_item() + [v(1229, 500)]}]
            code, _, answer, docs = self.send(0, "fiscalcheck", form, "excise-correction-%s" % form, 7, props,
                                              {"tax": 6, "sum": 10000})
            if code != 19 or "tag 1059" not in answer or docs:
                faults.append("excise in a correction (%s): answered %s with %d documents: %s"
                              % (form, code, len(docs), answer[:300]))
        self.assertFalse(faults, "\n".join(faults))

    def test_4_product_codes(self):
        """docs/api.md's product codes: one of a kind the register recognises
        is archived and answered as sent, another with two zero bytes in
        front."""
        for n, (sent, archived) in enumerate((("450D042F4EF3B2D5", "450D042F4EF3B2D5"),
                                              ("0005046000012345", "00000005046000012345"))):
            props = [{"tag": 1059, "fiscprops": base_item() + [v(1162, sent)]}, v(1031, 10000)]
            code, answer_props, answer, docs = self.send(0, "fiscalcheck", "json", "code-%d" % n, 1, props, {})
            self.assertEqual((code, len(docs)), (0, 1), answer[:300])
            self.assertEqual(find(docs[0].props, "1059", 1162).hex().upper(), archived)
            self.assertEqual(fuzz.answer_faults(answer_props, docs[0].props), [])
            self.assertIn(archived.lower(), answer.lower())

    def test_5_reports(self):
        """Every tag a report made here holds is a row of its level: the
        settlements report, the shift closing and opening (board 0) and the
        storage closing (board 5, after its registrations)."""
        s, faults = self.s, []
        levels = {2: "shift opening", 5: "shift closing", 21: "settlements report", 6: "storage closing"}
        listed = collections.defaultdict(set)
        for row in self.rows:
            listed[row["level"]].add(row["tag"])
        for board, route in ((0, "calcreport"), (0, "cycleclose"), (0, "cycleopen"), (5, "closefs")):
            last = s.last_number(board)
            status, answer = s.get_json(route, board)
            self.assertEqual((status, stack.find_key(answer, "result")), (200, 0), answer)
            docs = s.archive(board, last + 1)
            self.assertEqual(len(docs), 1, (route, docs))
            level = levels[docs[0]["type"]]
            held = {tag for tag, _ in docs[0].props}
            if held - listed[level]:
                faults.append("%s holds %s, not rows of its level" % (level, sorted(held - listed[level])))
            print("%s holds %s" % (level, sorted(held)), file=sys.stderr)
        self.assertFalse(faults, "\n".join(faults))

    def registration(self, board, form, session, props):
        data = dict(self.s.fiscalise_body(board, session)["document"]["data"], fiscprops=props)
        fmt = "xml" if form == "xml" else "json"
        if form == "xml":
            text = ("<document><sessionid>%s</sessionid><data><frmodel>%s</frmodel><frserial>%s</frserial>"
                    "<fiscprops>%s</fiscprops></data></document>"
                    % (session, data["frmodel"], data["frserial"], fuzz.xml_props(props)))
        elif form == "protocol2":
            bso = fuzz.members(props)
            rest = {k: x for k, x in data.items() if k != "fiscprops"}
            text = json.dumps({"protocol": 2, "document": {"sessionId": session, "data": dict(rest, bso=bso)}},
                              ensure_ascii=False)
        else:
            text = json.dumps({"document": {"sessionId": session, "data": data}}, ensure_ascii=False)
        last = self.s.last_number(board)
        code, _, answer = fuzz.post_form(self.s, fmt, "fiscalize", board, text)
        return code, answer, self.s.archive(board, last + 1)

    def registration_level(self, level, base, faults, counts):
        """The level's refused rows alone and its taken rows in one request
        (the automat number 1036 in a second one, with automatic mode), on
        boards 3 to 5, one per form."""
        rows = [r for r in self.rows if r["level"] == level]
        for n, form in enumerate(FORMS):
            board = self.REGISTERED + n
            for m, row in enumerate(r for r in rows if r["verdict"] in ("register", "refused")):
                own = filled([row["entry"]] + row["beside"], board)
                code, answer, docs = self.registration(board, form, "%s-%d-%s" % (level, m, form),
                                                       replaced(filled(base, board), own))
                counts["%s %s refused" % (level, form)] += 1
                self.judge(row, code, answer, docs, faults, "%d at %s (%s)" % (row["tag"], level, form))
            groups = [[r for r in rows if r["verdict"] in ("taken", "own") and r["tag"] != 1036],
                      [r for r in rows if r["tag"] == 1036]]
            for g, group in enumerate(groups):
                if not group or (g == 1 and level == "registration"):
                    continue
                own = []
                for row in group:
                    own = replaced(own, filled(row["beside"] + [row["entry"]], board))
                if g == 1:
                    own = replaced(own, [v(1101, 4)])
                props = replaced(filled(base, board), own)
                code, answer, docs = self.registration(board, form, "%s-taken-%d-%s" % (level, g, form), props)
                counts["%s %s taken" % (level, form)] += len(group)
                made = [d for d in docs if d["type"] in (1, 11)]
                if code != 0 or len(made) != 1:
                    faults.append("%s (%s) of %s: answered %s with %d documents: %s"
                                  % (level, form, [r["tag"] for r in group], code, len(made), answer[:300]))
                    continue
                for row in group:
                    if row["verdict"] != "taken":
                        continue
                    entry = filled(row["entry"], board)
                    raw = find(made[0].props, level, row["tag"])
                    fault = "not archived" if raw is None else as_sent(row["tag"], entry["value"], raw)
                    if fault:
                        faults.append("%d at %s (%s): %r sent, %s" % (row["tag"], level, form, entry["value"], fault))

    def test_3_registrations(self):
        started, counts, faults = time.monotonic(), collections.Counter(), []
        # The cashier who registers has an INN, which the documents carry.
        self.s.sql(self.s.profiles_file, "update cashiers set inn = '500100732259' where id = 1;")
        base = stack.Stack.fiscalise_body(self.REGISTERED)["document"]["data"]["fiscprops"]
        base = [dict(e, value="$REGNUM") if e["tag"] == 1037 else e for e in base]
        self.registration_level("registration", base, faults, counts)
        self.registration_level("re-registration", [v(1101, 4)], faults, counts)
        print("registrations: %s in %.0f s" % (", ".join("%s %d" % kv for kv in sorted(counts.items())),
                                              time.monotonic() - started), file=sys.stderr)
        self.assertFalse(faults, "\n".join(faults[:40]))


if __name__ == "__main__":
    stack.StackCase.BUILD = stack.main_args()
    unittest.main(verbosity=2)
