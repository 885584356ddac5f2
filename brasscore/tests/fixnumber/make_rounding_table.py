#!/usr/bin/env python3
"""Writes rounding_table.txt: doubles computed the way amounts are computed in
the server (a decimal literal, a price times a quantity, a share of a sum) and
the amount each must round to, decided by Python's decimal module on the exact
decimal value with round-half-to-even.

Line format: <kind> <operands...> <multiplier> <expected raw value>
  lit A        x = A
  mul A B      x = A * B
  share A N D  x = A * N / D
Cases whose exact value lies within 1e-4 of the kept unit of a half without
being a half are left out: a double cannot tell them from the half itself.
Run: python3 make_rounding_table.py > rounding_table.txt
"""
import random
from decimal import Decimal, getcontext, ROUND_HALF_EVEN, ROUND_FLOOR

getcontext().prec = 60
rng = random.Random(20261212)
MULTIPLIERS = [1, 10, 100, 1000]


def dec_text(units, places):
    d = Decimal(units).scaleb(-places)
    return format(d, 'f')


def expected(exact, m):
    p = exact * m
    frac = p - p.to_integral_value(rounding=ROUND_FLOOR)
    near_half = abs(frac - Decimal('0.5'))
    if 0 < near_half < Decimal('1e-4'):
        return None
    if p >= Decimal(10) ** 8:
        return None
    return int(p.quantize(Decimal(1), rounding=ROUND_HALF_EVEN))


rows = []
# The worked examples and the known double-rounding traps.
fixed = [
    ('lit', ['0.125'], 100), ('lit', ['0.135'], 100), ('lit', ['0.145'], 100),
    ('lit', ['0.155'], 100), ('lit', ['0.129'], 100), ('lit', ['2.675'], 100),
    ('lit', ['1.005'], 100), ('lit', ['7'], 100), ('lit', ['16.666666'], 100),
    ('lit', ['2.5'], 1), ('lit', ['3.5'], 1), ('lit', ['1.2345'], 1000),
    ('share', ['0.06', '10', '110'], 100), ('share', ['1.04', '10', '110'], 100),
    ('mul', ['0.15', '0.303'], 100), ('share', ['100', '1', '3'], 100),
    ('share', ['200', '2', '3'], 100), ('mul', ['19.99', '3.335'], 100),
]
for kind, ops, m in fixed:
    exact = Decimal(ops[0])
    if kind == 'mul':
        exact = exact * Decimal(ops[1])
    elif kind == 'share':
        exact = exact * Decimal(ops[1]) / Decimal(ops[2])
    rows.append((kind, ops, m, expected(exact, m)))

while len(rows) < 1500:
    kind = rng.choice(['lit', 'lit', 'mul', 'share'])
    m = rng.choice(MULTIPLIERS)
    if kind == 'lit':
        places = rng.randint(0, 6)
        a = dec_text(rng.randint(0, 10 ** rng.randint(1, 9)), places)
        ops, exact = [a], Decimal(a)
    elif kind == 'mul':
        a = dec_text(rng.randint(1, 10 ** rng.randint(1, 7)), 2)
        b = dec_text(rng.randint(1, 10 ** rng.randint(1, 5)), 3)
        ops, exact = [a, b], Decimal(a) * Decimal(b)
    else:
        a = dec_text(rng.randint(1, 10 ** rng.randint(1, 8)), 2)
        dnm = rng.randint(1, 500)
        n = rng.randint(0, dnm)
        ops, exact = [a, str(n), str(dnm)], Decimal(a) * n / dnm
    rows.append((kind, ops, m, expected(exact, m)))

for kind, ops, m, value in rows:
    if value is not None:
        print(kind, ' '.join(ops), m, value)
