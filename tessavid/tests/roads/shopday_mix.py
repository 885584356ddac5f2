"""A shop's day of receipts, made reproducibly from a seed, and the shift
totals the register must report for it, worked out here from the receipts
alone (not from anything the server says).

Amounts are integers in kopecks; quantities are texts ("1", "1.5") with the
matching numbers kept beside them."""

import json
import random
from fractions import Fraction
from xml.sax.saxutils import quoteattr

# name, price in kopecks, VAT rate number (1 = 20 %, 2 = 10 %, 5 = 0 %,
# 6 = without VAT). Prices with VAT are multiples of 6 (20 %) or 11 (10 %)
# kopecks per whole unit and of 12 or 22 per half unit, so the VAT
# contained in any total comes out in whole kopecks: no rounding rule of
# the server is assumed here.
CATALOGUE = [
    ("Молоко 3,2%", 8988, 1),
    ("Хлеб бородинский", 4620, 2),
    ("Сыр \"Российский\" <весовой>", 64812, 1, True),  # sold by weight
    ("Яблоки", 15994, 2, True),
    ("Книга & журнал", 35000, 5),
    ("Услуга доставки", 19900, 6),
    ("Чай чёрный", 21000, 1),
    ("Крупа гречневая", 9966, 2),
]

# Marked goods: a scanned DataMatrix text (GTIN, serial, crypto tail).
MARKS = [
    "0104606203098187215Zs8mN\x1d91EE06\x1d92abcdEFGHijklMNOPqrstUVWXyz0123456789abcdefghijklmn",
    "010460406000600021N4N57RTCBUZFN\x1d91EE06\x1d92dGVzdA==",
    "0104650118041476215cC3pz,Lw=/1Q\x1d91EE06\x1d92W0/HOcOTe18bS2bt0Z5qO9OdpFnS86/RJl4hR9OYjn8=",
]

VAT_REPORT_TAG = {1: 1139, 2: 1140, 3: 1141, 4: 1142, 5: 1143, 6: 1183}
CORRECTION_VAT_TAG = {1: 1151, 2: 1152, 3: 1153, 4: 1154, 5: 1155, 6: 1184}
KIND_TAG = {1: 1129, 2: 1130, 4: 1131, 5: 1132}


def vat(total, rate):
    if rate in (1, 3):
        return Fraction(total, 6)
    if rate in (2, 4):
        return Fraction(total, 11)
    return Fraction(total)  # turnover at 0 % and without VAT


class Item:
    def __init__(self, name, price, quantity, rate, discount=0, mark=None):
        self.name, self.price, self.quantity, self.rate = name, price, quantity, rate
        self.discount = discount  # taken off before the price, recorded as 3000
        self.mark = mark

    @property
    def total(self):
        t = self.price * Fraction(self.quantity)
        assert t.denominator == 1, (self.name, self.price, self.quantity)
        return int(t)

    def props(self):
        out = [{"tag": 1214, "value": 4}, {"tag": 1212, "value": 2 if self.mark else 1},
               {"tag": 1030, "value": self.name}, {"tag": 1079, "value": self.price},
               {"tag": 1023, "value": self.quantity}, {"tag": 1199, "value": self.rate}]
        if self.discount:
            out.append({"tag": 3000, "value": self.discount})
        if self.mark:
            out.append({"tag": 3018, "value": self.mark})
        return out


class Receipt:
    """kind 1 (sale) or 2 (refund of a sale); payments: card (tag 1081), cash
    given as tag 1031, or the whole or a given cash sum through the request's
    shortcut (moneyType/sum)."""

    def __init__(self, session, kind, items, card=0, cash_tag=0, shortcut=None, fmt="json"):
        self.session, self.kind, self.items = session, kind, items
        self.card, self.cash_tag, self.shortcut, self.fmt = card, cash_tag, shortcut, fmt

    @property
    def total(self):
        return sum(i.total for i in self.items)

    def settled(self):
        """(cash kept, card, change given) once the register closed it."""
        total = self.total
        cash = self.cash_tag
        shortcut_type, shortcut_sum = self.shortcut or (1, 0)
        card = self.card + (shortcut_sum if shortcut_type == 2 else 0)
        cash += shortcut_sum if shortcut_type == 1 else 0
        if not self.shortcut and not self.cash_tag and self.card < total:
            cash = total - self.card  # the balance, paid in cash
        change = cash + card - total
        if self.kind == 1 and change > 0 and cash > change:
            return cash - change, card, change
        assert change == 0, "a receipt here is paid exactly or gives change"
        return cash, card, 0

    def data(self):
        props = [p for i in self.items for p in [{"tag": 1059, "fiscprops": i.props()}]]
        if self.cash_tag:
            props.append({"tag": 1031, "value": self.cash_tag})
        if self.card:
            props.append({"tag": 1081, "value": self.card})
        data = {"type": self.kind, "fiscprops": props}
        if self.shortcut:
            data["moneyType"], data["sum"] = self.shortcut
        return data

    def body(self, client):
        if self.fmt == "json":
            doc = {"protocol": 1, "document": dict(client, sessionId=self.session, data=self.data())}
            return json.dumps(doc, ensure_ascii=False).encode()
        return xml_document(self.session, self.data(), client).encode()


def xml_props(props):
    out = []
    for p in props:
        if "fiscprops" in p:
            out.append('<prop tag="%d"><fiscprops>%s</fiscprops></prop>' % (p["tag"], xml_props(p["fiscprops"])))
        else:
            value = str(p["value"])
            if p["tag"] == 3018:
                # XML 1.0 has no group separator, not even as a reference:
                # a scanner's text without the crypto tail.
                value = value.split("\x1d")[0]
            out.append('<prop tag="%d" value=%s/>' % (p["tag"], quoteattr(value)))
    return "".join(out)


def xml_document(session, data, client):
    head = "".join("<%s>%s</%s>" % (k.lower(), v, k.lower()) for k, v in client.items())
    extra = "".join("<%s>%s</%s>" % (k.lower(), data[k], k.lower()) for k in ("moneyType", "sum") if k in data)
    return ('<?xml version="1.0" encoding="UTF-8"?><document><sessionid>%s</sessionid>%s<data><type>%d</type>%s'
            '<fiscprops>%s</fiscprops></data></document>' % (session, head, data["type"], extra,
                                                            xml_props(data["fiscprops"])))


def make_day(prefix, count_json, count_xml, seed):
    """The receipts of one register's day in the order they are rung up:
    sales paid in cash, by card, mixed with change, with item discounts and
    with marked goods, and refunds of earlier sales (each after enough cash
    came into the drawer)."""
    rnd = random.Random(seed)
    formats = ["json"] * count_json + ["xml"] * count_xml
    rnd.shuffle(formats)
    receipts, sold = [], []
    drawer = 0
    for n, fmt in enumerate(formats):
        session = "%s-%04d" % (prefix, n)
        refundable = [r for r in sold if r.total <= drawer]
        if refundable and n % 9 == 8:
            # A refund of an earlier sale: cash back (exact, through the
            # shortcut sum or the balance) or back to the card.
            orig = refundable[rnd.randrange(len(refundable))]
            sold.remove(orig)
            items = [Item(i.name, i.price, i.quantity, i.rate, i.discount, i.mark) for i in orig.items]
            way = rnd.randrange(3)
            if way == 0:
                r = Receipt(session, 2, items, fmt=fmt)
            elif way == 1:
                r = Receipt(session, 2, items, shortcut=(1, sum(i.total for i in items)), fmt=fmt)
            else:
                r = Receipt(session, 2, items, card=sum(i.total for i in items), fmt=fmt)
            drawer -= r.settled()[0]
            receipts.append(r)
            continue
        items = []
        for _ in range(rnd.randint(1, 4)):
            entry = CATALOGUE[rnd.randrange(len(CATALOGUE))]
            name, price, rate = entry[:3]
            quantity = rnd.choice(["0.5", "1.5", "2"]) if len(entry) > 3 else str(rnd.randint(1, 3))
            discount = 0
            if rnd.random() < 0.2:
                # An item discount: 10 % off, a multiple of the VAT step.
                step = (6 if rate == 1 else 11 if rate == 2 else 1) * (2 if len(entry) > 3 else 1)
                discount = price // 10 // step * step
                price -= discount
                discount = int(discount * Fraction(quantity))
            mark = MARKS[rnd.randrange(len(MARKS))] if rnd.random() < 0.15 else None
            if mark:
                quantity = "1"
            items.append(Item(name, price, quantity, rate, discount, mark))
        total = sum(i.total for i in items)
        way = n % 5
        if way == 0:
            r = Receipt(session, 1, items, fmt=fmt)  # cash, exact, the balance
        elif way == 1:
            r = Receipt(session, 1, items, card=total, fmt=fmt)
        elif way == 2:
            # Cash with change through the shortcut: a round sum over the total.
            r = Receipt(session, 1, items, shortcut=(1, (total // 10000 + 1) * 10000), fmt=fmt)
        elif way == 3 and total > 2:
            # Mixed: part by card, the rest in cash with change.
            card = total // 3
            r = Receipt(session, 1, items, card=card, cash_tag=(total - card) // 5000 * 5000 + 5000, fmt=fmt)
        else:
            r = Receipt(session, 1, items, shortcut=(2, total), fmt=fmt)  # card through the shortcut
        drawer += r.settled()[0]
        sold.append(r)
        receipts.append(r)
    return receipts


class Totals:
    """The shift totals of one register, accumulated from its receipts."""

    def __init__(self):
        self.kinds = {}
        self.corrections = {}

    def add(self, r):
        cash, card, _ = r.settled()
        k = self.kinds.setdefault(r.kind, {"count": 0, "cash": 0, "card": 0, "total": 0, "gross": 0, "vat": {}})
        k["count"] += 1
        k["cash"] += cash
        k["card"] += card
        k["total"] += r.total
        k["gross"] += cash + card
        for i in r.items:
            k["vat"][i.rate] = k["vat"].get(i.rate, 0) + vat(i.total, i.rate)

    def add_correction(self, kind, cash, rate, by_order=False):
        c = self.corrections.setdefault(kind, {"self": 0, "order": 0, "cash": 0, "gross": 0, "vat": {}})
        c["order" if by_order else "self"] += 1
        c["cash"] += cash
        c["gross"] += cash
        c["vat"][rate] = c["vat"].get(rate, 0) + vat(cash, rate)

    def expected_1194(self, gross_before=None):
        """The 1194 structure as {tag: value or nested dict}, non-zero
        members only (what a Z report and a brief X report carry).
        gross_before: {settlement-sign tag: gross total carried over from
        earlier shifts}."""
        gross_before = gross_before or {}
        out = {1134: sum(k["count"] for k in self.kinds.values())}
        for kind, tag in KIND_TAG.items():
            k = self.kinds.get(kind)
            sect = {}
            if k:
                sect = {1135: k["count"], 1136: k["cash"], 1138: k["card"], 1201: k["total"],
                        3004: k["gross"] + gross_before.get(tag, 0)}
                for rate, amount in k["vat"].items():
                    assert Fraction(amount).denominator == 1
                    sect[VAT_REPORT_TAG[rate]] = int(amount)
            elif gross_before.get(tag):
                sect = {3004: gross_before[tag]}
            sect = {t: v for t, v in sect.items() if v}
            if sect:
                out[tag] = sect
        corr = {1144: sum(c["self"] + c["order"] for c in self.corrections.values())}
        for kind, tag in ((7, 1145), (9, 1146)):
            c = self.corrections.get(kind)
            if c:
                sect = {1148: c["self"], 1149: c["order"], 1136: c["cash"],
                        3004: c["gross"] + gross_before.get(tag, 0)}
                for rate, amount in c["vat"].items():
                    sect[CORRECTION_VAT_TAG[rate]] = int(amount)
                corr[tag] = {t: v for t, v in sect.items() if v}
            elif gross_before.get(tag):
                corr[tag] = {3004: gross_before[tag]}
        out[1133] = corr
        return out


def tree(props):
    """A fiscprops list of an answer as {tag: value or nested dict}."""
    out = {}
    for p in props:
        tag = int(p["tag"])
        out[tag] = tree(p["fiscprops"]) if "fiscprops" in p else p.get("value")
    return out


def amounts(structure):
    """Values of a 1194 tree as integers (kopecks and counts): the answer
    gives amounts as texts with a decimal point or as numbers."""
    out = {}
    for tag, v in structure.items():
        if isinstance(v, dict):
            out[tag] = amounts(v)
        elif isinstance(v, str) and "." in v:
            out[tag] = int(Fraction(v) * 100)
        else:
            out[tag] = int(v)
    return out
