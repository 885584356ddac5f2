#!/usr/bin/env python3
"""CPU of the prune a request's record makes of its terminal's records.

The documents store's group commit notes a receipt's request and deletes the
terminal's records kept too long and past its newest ones. This measures that
delete alone, through the SQLite library the server uses (python's sqlite3 on
the same system library), on a file of one terminal with N records of the day
(none old enough to go, as all day long):

  before: the statement of main at 41466ee on the table's indexes then;
  after:  this tree's statement (read from documentsdatamanager.cpp) with the
          index by kept time (documentsdb.sql).

Each prune follows the insert of one more record, as a receipt's commit does,
in a page cache of 256 KiB (the commit's bound). CPU is this process's, per
prune, the median of the rounds; and once, what making the index by kept time
takes on such a file (a file made before it gets it at its first start).

    bench/docs/requestprune.py [records ...] [--rounds R]
"""

import argparse
import os
import re
import sqlite3
import statistics
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE = os.path.join(ROOT, "tessavid", "src", "mgr")

BEFORE = ("delete from documentRequests where cabinetId is :cabinetId and clientId = :clientId and keptMs < :since "
          "and id < (select coalesce(min(id), 0) from (select id from documentRequests where cabinetId is :cabinet "
          "and clientId = :client order by id desc limit :size))")


def after_statement():
    with open(os.path.join(SOURCE, "documentsdatamanager.cpp"), encoding="utf-8") as f:
        text = f.read()
    body = re.search(r"kPruneRequests = QStringLiteral\((.*?)\);", text, re.S).group(1)
    return "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', body))


def schema():
    """The documentRequests table and its indexes as a new file has them."""
    with open(os.path.join(SOURCE, "documentsdb.sql"), encoding="utf-8") as f:
        text = re.sub(r"--[^\n]*", "", f.read())
    return [s.strip() for s in text.split(";;") if "documentRequests" in s and s.strip()]


def create_table(db, later_index):
    """Makes the table and its indexes but `later_index`; the statements that make that one."""
    statements = schema()
    later = [s for s in statements if later_index in s]
    for s in statements:
        if s not in later:
            db.execute(s)
    return later


def made_in(db, statements):
    """CPU ms of making an index (what a file made before it takes at its first start)."""
    start = time.process_time()
    for s in statements:
        db.execute(s)
    return (time.process_time() - start) * 1000


def measure(records, statement, with_kept_index, rounds):
    """Median CPU ms of a prune, and CPU ms of making the kept index."""
    hour = 3600 * 1000
    now = 1000 * hour
    with tempfile.TemporaryDirectory() as folder:
        db = sqlite3.connect(os.path.join(folder, "docs.db"), isolation_level=None)
        db.execute("pragma journal_mode = wal")
        later = create_table(db, "docreq_kept_idx")
        db.execute("with recursive n(i) as (select 1 union all select i + 1 from n where i < ?) "
                   "insert into documentRequests (cabinetId, clientId, sessionId, cashboxKey, lastDoc, docNumber, "
                   "fiscalCode, requestDigest, keptMs, fsnumber) select 'A', 't1', 'session-' || i, '5##100001', "
                   "i - 1, i, 3000000000 + i, lower(hex(randomblob(32))), ? - ? + i, '9999078900001234' from n",
                   (records, now, records))
        indexed = made_in(db, later) if with_kept_index else 0.0
        db.execute("pragma cache_size = -256")
        args = {"cabinetId": "A", "cabinet": "A", "clientId": "t1", "client": "t1", "since": now - 10 * hour,
                "size": 100}
        times = []
        for r in range(rounds):
            db.execute("begin immediate")
            db.execute("insert into documentRequests (cabinetId, clientId, sessionId, cashboxKey, docNumber, keptMs) "
                       "values ('A', 't1', ?, '5##100001', ?, ?)", ("new-%d" % r, records + r + 1, now))
            start = time.process_time()
            deleted = db.execute(statement, args).rowcount
            times.append(time.process_time() - start)
            db.execute("commit")
            assert deleted == 0, deleted
        db.close()
    return statistics.median(times) * 1000, indexed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("records", nargs="*", type=int, default=[1000, 16000, 50000])
    parser.add_argument("--rounds", type=int, default=200)
    options = parser.parse_args()
    after = after_statement()
    print("SQLite %s, load %.1f" % (sqlite3.sqlite_version, os.getloadavg()[0]))
    print("%10s %14s %14s %18s" % ("records", "before ms", "after ms", "index made ms"))
    for records in options.records:
        before_ms, _ = measure(records, BEFORE, False, options.rounds)
        after_ms, indexed = measure(records, after, True, options.rounds)
        print("%10d %14.3f %14.3f %18.1f" % (records, before_ms, after_ms, indexed))


if __name__ == "__main__":
    main()
