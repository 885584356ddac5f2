#!/usr/bin/env python3
"""CPU of a register's start reading the request records it accounts for.

At every register's start the documents store names the documents no request
record accounts for (DocumentsDataManager::archiveAccount): it reads the
records of the register's storage module, and those naming no module (an
older file's) of its key, up to the register's last number. This measures
that statement alone, through the SQLite library the server uses (python's
sqlite3 on the same system library), on a file of N records of the day made
by 200 registers (a module each, every tenth record of an older file naming
none):

  before: the table's indexes of main at ce86a91 (no index serves it);
  after:  this tree's indexes (documentsdb.sql), docreq_storage_idx among them.

The statement is this tree's (read from documentsdatamanager.cpp), run for
each register in turn on one connection with the default page cache; CPU is
this process's, per statement, the median of the rounds. Once, what making
docreq_storage_idx takes on such a file (a file made before it gets it at its
first start); and the CPU of the insert of one record in a transaction of its
own, as a receipt's commit makes it (the commit apart), the median of the
rounds, with and without the index.

    bench/docs/startaccount.py [records ...] [--rounds R]
"""

import argparse
import os
import re
import sqlite3
import statistics
import tempfile
import time

from requestprune import SOURCE, create_table, made_in

REGISTERS = 200
NEW_INDEX = "docreq_storage_idx"


def statement():
    with open(os.path.join(SOURCE, "documentsdatamanager.cpp"), encoding="utf-8") as f:
        text = f.read()
    body = re.search(r'query\.prepare\(QStringLiteral\(("select docNumber, fsnumber is null from documentRequests.*?)\)\);',
                     text, re.S).group(1)
    return "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', body))


def key(r):
    return "5##1%05d" % r


def module(r):
    return "99990789%08d" % r


def measure(records, with_index, rounds):
    """Median CPU ms of the statement, CPU ms of making the index, median CPU ms of an insert."""
    sql = statement()
    with tempfile.TemporaryDirectory() as folder:
        db = sqlite3.connect(os.path.join(folder, "docs.db"), isolation_level=None)
        db.execute("pragma journal_mode = wal")
        later = create_table(db, NEW_INDEX)
        db.execute("with recursive n(i) as (select 0 union all select i + 1 from n where i < ? - 1) "
                   "insert into documentRequests (cabinetId, clientId, sessionId, cashboxKey, lastDoc, docNumber, "
                   "fiscalCode, requestDigest, keptMs, fsnumber) select 'A', 't' || (i % 50), 'session-' || i, "
                   "'5##1' || printf('%05d', i % ?), i / ? , i / ? + 1, 3000000000 + i, lower(hex(randomblob(32))), "
                   "i, case when i % 10 = 9 then null else '99990789' || printf('%08d', i % ?) end from n",
                   (records, REGISTERS, REGISTERS, REGISTERS, REGISTERS))
        indexed = made_in(db, later) if with_index else 0.0
        last = records // REGISTERS + 1
        times = []
        rows = 0
        for r in range(rounds):
            args = {"fs": module(r % REGISTERS), "key": key(r % REGISTERS), "last": last}
            start = time.process_time()
            rows += len(db.execute(sql, args).fetchall())
            times.append(time.process_time() - start)
        inserts = []
        for r in range(rounds):
            db.execute("begin immediate")
            start = time.process_time()
            db.execute("insert into documentRequests (cabinetId, clientId, sessionId, cashboxKey, docNumber, keptMs, "
                       "fsnumber) values ('A', 't1', ?, ?, ?, ?, ?)",
                       ("new-%d" % r, key(r % REGISTERS), last + 1 + r // REGISTERS, records + r,
                        module(r % REGISTERS)))
            inserts.append(time.process_time() - start)
            db.execute("commit")
        db.close()
    return statistics.median(times) * 1000, indexed, statistics.median(inserts) * 1000, rows / rounds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("records", nargs="*", type=int, default=[1000, 16000, 50000])
    parser.add_argument("--rounds", type=int, default=400)
    options = parser.parse_args()
    print("SQLite %s, load %.1f, %d registers" % (sqlite3.sqlite_version, os.getloadavg()[0], REGISTERS))
    print("%9s %7s %11s %11s %15s %17s %17s" % ("records", "rows", "before ms", "after ms", "index made ms",
                                                 "insert before ms", "insert after ms"))
    for records in options.records:
        before_ms, _, insert_before, rows = measure(records, False, options.rounds)
        after_ms, indexed, insert_after, _ = measure(records, True, options.rounds)
        print("%9d %7.1f %11.3f %11.3f %15.1f %17.4f %17.4f" % (records, rows, before_ms, after_ms, indexed,
                                                                 insert_before, insert_after))


if __name__ == "__main__":
    main()
