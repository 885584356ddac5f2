#!/usr/bin/env python3
"""What a shop meets, one build against another in alternating runs.

throughput: every register's request journal full first (--fill receipts per
register, 1,020 by default: the journal keeps the last 1,000 requests), then
measured windows of --seconds with every register busy (4 keep-alive
connections each, zero simulator latency), the builds in turn (A, B, A, B...)
on stacks filled once each. Per window: receipts answered with a document
(a refusal or an answer without one is counted apart, never as a receipt),
receipts/s, p50 / p99, the server's CPU per receipt (/proc/<pid>/stat).
Then the server's resident memory, restarted with the journals full, after
one receipt per register (boards present) and after one request with the
board simulator stopped (boards absent), against the same at the start
(journals fresh): the difference per register is what a full journal holds.
Each is taken once the server's log says that the start's one-off work has
ended (every register's journal read, the check cache's take-up of the
documents store's records, and with the boards present every register's
comparison with the documents store and with the board's totals: their
lines, which come once their memory is given back), the lowest over the
next 3 s; beside it, as before, the figure 1 s after the last request,
which at 16 or more registers falls inside that work.
With --starts N, N rounds of starts instead, the builds in turn: register
0's till alone (then the others one after another, the resident size after
them), every register's till at once at each --start-latency (the first
receipt of register 0, the first and the last answered), and one request
with the boards absent (the resident size after it).

restart: one register; the day's documents made up to each of --documents
(40, 1,000, 5,000 by default, made at zero simulator latency), then the
server stopped and started again --restarts times per build in turn, at the
realistic latency (--latency, 1 ms a transfer, 30 ms a signing, 2 ms any
other command); measured from the start of the process
to the first receipt answered with a document (the till posts one and, while
refused or not yet listened to, posts it again every 50 ms under the same id).
The stack as the day's documents left it (the server's folder and the board
simulator's state, both stopped) is kept aside and put back before every
start, so that each start meets the same morning. Per --shift: "open", the
day's last shift still open at the stop; "closed", closed first by a Z report
made through the server (its first receipt then opens the next shift on its
way). The server closes a shift of more than 2,500 receipts by itself while
it runs, so a day of more documents ends in a shorter shift: the table gives
the receipts of the last shift.

latency: one register; its request journal full first (--fill receipts at zero
simulator latency), then at the realistic latency receipts of each of --items
(1 and 100 lines by default) on a quiet register, one at a time over one
keep-alive connection, the builds in turn for --rounds rounds; per build and
size the p50, the spread and the journal's fill. What a till waits for a
receipt of a busy day.

Usage: bench/api/shop.py --build base=DIR --build ours=DIR throughput
                         [--registers 1,4,16,32] [--fill 1020] [--seconds 15] [--windows 2]
                         [--starts 0] [--start-latency "0,0,0;1000,30,2"]
       bench/api/shop.py --build base=DIR --build ours=DIR restart
                         [--documents 40,1000,5000] [--restarts 3] [--shift open,closed]
       bench/api/shop.py --build base=DIR --build ours=DIR latency
                         [--fill 1020] [--items 1,100] [--rounds 8]

Each build's programs are copied aside first (bin, simusb and the shared
libraries of lib, which the copies load before the build folder's), so that
a build running meanwhile changes nothing under a run.
"""

import argparse
import glob
import http.client
import os
import re
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
import benchstack  # noqa: E402

PROGRAMS = ("tessavid", "boardsim", "boardsimctl", "ofdemu", "sessionstore", "cloudemu")


def snapshot(name, build, into):
    """A copy of the programs the stack runs from `build`; its folder."""
    target = os.path.join(into, name)
    os.makedirs(os.path.join(target, "bin"))
    for program in PROGRAMS:
        source = os.path.join(build, "bin", program)
        if os.path.exists(source):
            shutil.copy2(source, os.path.join(target, "bin", program))
    if not os.path.exists(os.path.join(target, "bin", "tessavid")):
        raise SystemExit("no %s/bin/tessavid" % build)
    shutil.copytree(os.path.join(build, "simusb"), os.path.join(target, "simusb"), symlinks=True)
    # The programs find their libraries in the build folder (their run path);
    # the stack puts the copies' lib first (BenchStack), so that a library
    # rebuilt meanwhile is not loaded by a later start of the run.
    os.makedirs(os.path.join(target, "lib"))
    for library in glob.glob(os.path.join(build, "lib", "*.so*")):
        shutil.copy2(library, os.path.join(target, "lib"), follow_symlinks=False)
    return target


def log(*words):
    print("[shop %s]" % time.strftime("%H:%M:%S"), *words, file=sys.stderr, flush=True)


def in_parallel(calls):
    """Runs each (name, function) in a thread of its own; {name: result}."""
    results, errors = {}, []

    def run(name, call):
        try:
            results[name] = call()
        except BaseException as e:  # noqa: B902 - reported below
            errors.append((name, e))
    threads = [threading.Thread(target=run, args=c) for c in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError("; ".join("%s: %r" % e for e in errors))
    return results


def post_once(stack, board, session, timeout=120):
    """(answered with a document, status text) of one receipt; (False, why)
    when the server is not listened to yet."""
    try:
        conn = http.client.HTTPConnection("127.0.0.1", stack.port, timeout=timeout)
        answer, data = stack.post_receipt(board, session, conn=conn)
        conn.close()
    except OSError as e:
        return False, e.__class__.__name__
    return benchstack.answer_ok(answer.status, data), "%d %s" % (answer.status, data[:120])


def first_receipt(stack, session, board=0, limit=180, give_up=False):
    """Seconds from the start of the server process to its first receipt
    answered with a document, with the first refusal seen on the way; past
    `limit` seconds an error, or with give_up (None, the refusal)."""
    t0 = time.monotonic()
    stack.start_server(wait=False)
    refused = None
    while time.monotonic() - t0 < limit:
        ok, what = post_once(stack, board, session)
        if ok:
            return time.monotonic() - t0, refused
        if stack.server.poll() is not None:
            raise RuntimeError("the server ended: " + stack.server_log()[-2000:])
        if refused is None and not what.endswith("Error"):
            refused = what
        time.sleep(0.05)
    if give_up:
        return None, refused
    raise RuntimeError("no receipt within %d s of the start: %s" % (limit, refused))


def rss_mb(stack):
    return stack.proc_figures()["rss_kb"] / 1024.0


# The lines a server's log gives as the parts of a start that run once,
# beside the service, end: every register's journal read into the look-up
# index; the check cache's take-up of the documents store's records (said
# once its memory is given back); per register with its board present, the
# documents store compared with its storage (the same), and the comparison
# of its shift's receipts with the board's totals, when one was begun.
JOURNALS_READ = "Every register's journal read at the start"
TAKE_UP_ENDED = "The check cache took up "


def says(stack, line):
    """Whether the stack's server program has `line` among its texts (a build
    older than the line does not say it)."""
    with open(os.path.join(stack.bin, "tessavid"), "rb") as f:
        return line.encode("utf-16-le") in f.read()


def log_mark(stack):
    """Where the server's log files end now: {file: size}."""
    return {path: os.path.getsize(path) for path in glob.glob(os.path.join(stack.work, "logs", "*.log"))}


def log_since(stack, mark):
    """What the server's log files took since `mark`."""
    text = ""
    for path in sorted(glob.glob(os.path.join(stack.work, "logs", "*.log"))):
        with open(path, "rb") as f:
            f.seek(mark.get(path, 0))
            text += f.read().decode("utf-8", "replace")
    return text


def one_off_ended(stack, mark, present, limit=180):
    """Waits until the server's log since `mark` (taken before its start)
    says that every part of the start that runs once has ended (a part the
    build does not say the end of is not waited for: the journals' reading
    in an older build); the seconds waited."""
    t0 = time.monotonic()
    wanted = [line for line in (JOURNALS_READ, TAKE_UP_ENDED) if says(stack, line)]
    keys = ["5##%d" % stack.serial(b) for b in range(stack.boards)] if present else []
    while True:
        text = log_since(stack, mark)
        missing = [line for line in wanted if line not in text]
        missing += ["register %s compared with the store" % k for k in keys
                    if "register %s : the documents store compared with storage " % k not in text]
        for k, shift in re.findall(r"register (\S+) : the receipts of shift (\d+)[^\n]* are compared with the "
                                   r"board's totals between tasks", text):
            if "register %s : the receipts of shift %s compared with the board's totals: " % (k, shift) not in text:
                missing.append("register %s: shift %s's totals compared" % (k, shift))
        if not missing:
            return time.monotonic() - t0
        if stack.server.poll() is not None:
            raise RuntimeError("the server ended: " + stack.server_log()[-2000:])
        if time.monotonic() - t0 > limit:
            raise RuntimeError("the start's one-off work not ended within %d s: %s" % (limit, missing[:5]))
        time.sleep(0.05)


def settled_rss_mb(stack, seconds=3.0):
    """The server's lowest RSS (MB) over the next `seconds`: the cloud
    exchange's data pack (soon after the start, then every 30 s; 10-13 MB
    for up to a second with 16 registers' unsent documents in a stack
    without a cloud, longer with 32 on a loaded machine) is not what the
    journals hold."""
    low = rss_mb(stack)
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        time.sleep(0.1)
        low = min(low, rss_mb(stack))
    return low


def memory(stack, tag):
    """The server's RSS (MB) restarted: after a receipt on every register
    (boards present), and with the board simulator stopped after one request
    (refused; boards absent). Each once the log says the start's one-off
    work has ended (one_off_ended), and as before, 1 s after the last
    request ("1s"); with the seconds from the start to the first register's
    first receipt, and those waited for the end after the 1 s."""
    stack.stop_server()
    mark = log_mark(stack)
    took, _ = first_receipt(stack, "mem-%s-present-0" % tag)
    for b in range(1, stack.boards):
        ok, what = post_once(stack, b, "mem-%s-present-%d" % (tag, b))
        if not ok:
            raise RuntimeError("register %d: %s" % (b, what))
    time.sleep(1)
    out = {"took": took, "present_1s": rss_mb(stack)}
    out["present_wait"] = one_off_ended(stack, mark, True)
    out["present"] = settled_rss_mb(stack)
    stack.stop_server()
    stack._stop(stack.boardsim)
    mark = log_mark(stack)
    stack.start_server()
    ok, what = post_once(stack, 0, "mem-%s-absent" % tag, timeout=60)
    if ok:
        raise RuntimeError("a receipt made without its board: " + what)
    time.sleep(1)
    out["absent_1s"] = rss_mb(stack)
    out["absent_wait"] = one_off_ended(stack, mark, False)
    out["absent"] = settled_rss_mb(stack)
    stack.stop_server()
    stack.start_boardsim()
    first_receipt(stack, "mem-%s-back" % tag)
    return out


def every_first_receipt(stack, tag, limit=180):
    """The server started with every register's till posting its first
    receipt at once (again every 50 ms under the same id while refused or
    not listened to); {register: seconds from the start of the process to
    its receipt answered with a document}."""
    stack.stop_server()
    t0 = time.monotonic()
    stack.start_server(wait=False)
    took = {}

    def till(b):
        refused = None
        while time.monotonic() - t0 < limit:
            ok, what = post_once(stack, b, "%s-%d" % (tag, b))
            if ok:
                took[b] = time.monotonic() - t0
                return
            if stack.server.poll() is not None:
                raise RuntimeError("the server ended: " + stack.server_log()[-2000:])
            if refused is None and not what.endswith("Error"):
                refused = what
            time.sleep(0.05)
        raise RuntimeError("register %d: no receipt within %d s of the start: %s" % (b, limit, refused))
    in_parallel([(b, lambda b=b: till(b)) for b in range(stack.boards)])
    return took


def starts(stack, tag, latencies):
    """One start of each kind, the journals as they are: register 0's till
    alone, then the others one after another, the resident size after it;
    every till at once at each of `latencies` (transfer us, signing ms,
    other ms); the boards absent (one refused request), the resident size
    after it. {kind: figures}."""
    mem = memory(stack, tag)
    out = {"alone": mem["took"], "memory": mem}
    for lat in latencies:
        stack.set_latency(*lat)
        took = every_first_receipt(stack, "all-%s-%s" % (tag, "-".join(str(x) for x in lat)))
        stack.set_latency(0, 0, 0)
        out["all", lat] = (took[0], min(took.values()), max(took.values()))
    return out


def throughput(args, builds):
    rows, mem, started = [], [], []
    latencies = [tuple(int(x) for x in lat.split(",")) for lat in args.start_latency.split(";") if lat]
    for n in [int(x) for x in args.registers.split(",")]:
        stacks = {}
        try:
            for name, build in builds:
                # Every register's connections in progress at once: the
                # address's default share (25 requests) would keep most of
                # 32 registers' 128 waiting, and refuse those that wait
                # past 3 s (503), which is then what a window measures.
                stacks[name] = benchstack.BenchStack(build, boards=n, root_parent="/dev/shm", log=sys.stderr,
                                                     keep=args.keep,
                                                     requests_per_address=n * args.connections).start()
            for name, _ in builds:
                benchstack.receipt_load(stacks[name], 2, args.connections, prefix="warm")
            fresh = {name: memory(stacks[name], "fresh") for name, _ in builds}
            log("%d register(s): filling %d receipts each" % (n, args.fill))
            t0 = time.monotonic()
            filled = in_parallel([(name, lambda s=stacks[name]: benchstack.receipt_load(
                s, 4 * 3600, args.connections, prefix="fill", count=args.fill)) for name, _ in builds])
            for name, r in filled.items():
                short = [b for b in range(n) if len(r["ids"].get(b, [])) < args.fill]
                if short:
                    raise RuntimeError("%s: registers %s not filled: %s" % (name, short, r["failures"][:3]))
            log("filled in %.0f s" % (time.monotonic() - t0))
            for w in range(args.windows):
                for name, _ in builds:
                    load = benchstack.load_average()
                    r = benchstack.receipt_load(stacks[name], args.seconds, args.connections, prefix="m%d" % w)
                    rows.append((n, w, name, r, load))
                    log("%d register(s) %s: %.1f receipts/s, %.1f ms CPU each, refused %d" % (
                        n, name, r["rate"], r["cpu_ms_per_receipt"], len(r["failures"])))
            for r in range(args.starts):
                for name, _ in builds:
                    load = benchstack.load_average()
                    got = starts(stacks[name], "start%d" % r, latencies)
                    started.append((n, r, name, got, load))
                    log("%d register(s) %s, start %d: %s" % (n, name, r, got))
                    mem.append((n, name, fresh[name], got["memory"], load))
            if not args.starts:
                for name, _ in builds:
                    load = benchstack.load_average()
                    mem.append((n, name, fresh[name], memory(stacks[name], "full"), load))
        finally:
            for s in stacks.values():
                s.close()
    print("zero simulator latency; %d connection(s) per register; journals filled with %d receipts each; "
          "%.0f s windows" % (args.connections, args.fill, args.seconds))
    print("%9s %6s %-8s %9s %11s %8s %8s %9s %7s %8s %s" % (
        "registers", "window", "build", "receipts", "receipts/s", "p50 ms", "p99 ms", "CPU ms/r", "server",
        "refused", "load avg"))
    for n, w, name, r, load in rows:
        print("%9d %6d %-8s %9d %11.1f %8.0f %8.0f %9.1f %7.2f %8d %s" % (
            n, w, name, r["receipts"], r["rate"], r["p50_ms"], r["p99_ms"], r["cpu_ms_per_receipt"],
            r["server_cores"], len(r["failures"]), load))
    for n, w, name, r, load in rows:
        if r["failures"]:
            print("  %d register(s), window %d, %s: %d answered without a document, e.g. %s" % (
                n, w, name, len(r["failures"]), r["failures"][:2]))
    print()
    if started:
        print("starts with every journal full, the builds in turn: seconds from the start of the process to the "
              "first receipt answered with a document; \"alone\": register 0's till alone at zero simulator "
              "latency; \"all at L\": every register's till at once at latency L (transfer us, signing ms, other "
              "ms), register 0 / the first / the last answered")
        print("%9s %5s %-8s %7s %s %s" % ("registers", "start", "build", "alone", "  ".join(
            "%-20s" % ("all at " + ",".join(str(x) for x in lat)) for lat in latencies), "load avg"))
        for n, r, name, got, load in started:
            print("%9d %5d %-8s %7.2f %s %s" % (n, r, name, got["alone"], "  ".join(
                "%-20s" % ("%.2f / %.2f / %.2f" % got["all", lat]) for lat in latencies), load))
        print()
    print("resident memory (MB), restarted with the journals fresh (right after the fiscalisation) and full: "
          "boards present / absent; \"ended\": once the server's log says the start's one-off work has ended "
          "(the lowest over the next 3 s), \"1 s\": 1 s after the last request (inside that work where it "
          "had not ended); \"waited\": seconds from the 1 s figure to the end, present / absent")
    print("%9s %-8s %15s %15s %22s %15s %22s %13s %s" % (
        "registers", "build", "fresh, ended", "full, ended", "full - fresh, per reg", "full, 1 s",
        "full - fresh, 1 s, /reg", "waited", "load avg"))
    for n, name, fresh, full, load in mem:
        print("%9d %-8s %7.1f / %5.1f %7.1f / %5.1f %10.3f / %5.3f %7.1f / %5.1f %10.2f / %5.2f %6.1f / %4.1f %s" % (
            n, name, fresh["present"], fresh["absent"], full["present"], full["absent"],
            (full["present"] - fresh["present"]) / n, (full["absent"] - fresh["absent"]) / n,
            full["present_1s"], full["absent_1s"], (full["present_1s"] - fresh["present_1s"]) / n,
            (full["absent_1s"] - fresh["absent_1s"]) / n, full["present_wait"], full["absent_wait"], load))


def keep_aside(stack):
    """The server and the board simulator stopped, their folders copied
    aside; the copy's folder."""
    stack.stop_server()
    stack._stop(stack.boardsim)
    aside = tempfile.mkdtemp(prefix="aside-", dir=os.path.dirname(stack.root))
    for part in (stack.work, stack.sim_dir):
        shutil.copytree(part, os.path.join(aside, os.path.basename(part)), symlinks=True,
                        ignore=shutil.ignore_patterns("*.sock"))
    stack.start_boardsim()
    return aside


def put_back(stack, aside):
    """The server and the board simulator stopped, their folders as the copy
    holds them, the simulator started again (the server not)."""
    stack.stop_server()
    stack._stop(stack.boardsim)
    for part in (stack.work, stack.sim_dir):
        shutil.rmtree(part)
        shutil.copytree(os.path.join(aside, os.path.basename(part)), part, symlinks=True)
    stack.start_boardsim()


def restart(args, builds):
    latency = [int(x) for x in args.latency.split(",")]
    shifts = ["open", "closed"] if args.shift == "both" else args.shift.split(",")
    unknown = [s for s in shifts if s not in ("open", "closed")]
    if unknown:
        sys.exit("restart: --shift takes open, closed, open,closed or both, not %s" % ",".join(unknown))
    rows = []
    stacks = {}
    asides = []
    try:
        for name, build in builds:
            stacks[name] = benchstack.BenchStack(build, boards=1, root_parent="/dev/shm", log=sys.stderr,
                                                 keep=args.keep).start()
        for target in [int(x) for x in args.documents.split(",")]:
            def fill(s):
                left = target - s.last_number(0)
                if left > 0:
                    benchstack.receipt_load(s, 4 * 3600, args.connections, prefix="d%d" % target, count=left)
                return s.last_number(0)
            log("making the day's documents up to %d" % target)
            t0 = time.monotonic()
            made = in_parallel([(name, lambda s=stacks[name]: fill(s)) for name, _ in builds])
            log("made in %.0f s" % (time.monotonic() - t0))
            # The day as it ended, kept aside: every start meets it (or the
            # morning after its Z report) as it was, whatever the start
            # before did (the server's status collection closes a shift of
            # more than 2,500 receipts by itself).
            days = {}
            for name, _ in builds:
                days[name] = keep_aside(stacks[name])
                asides.append(days[name])
            for shift_state in shifts:
                kept = days
                if shift_state == "closed":
                    kept = {}
                    for name, _ in builds:
                        s = stacks[name]
                        put_back(s, days[name])
                        s.start_server()
                        status, answer = s.close_shift(0)
                        if status != 200 or answer.get("result", 0) != 0:
                            raise RuntimeError("%s: the Z report: %s %s" % (name, status, str(answer)[:300]))
                        kept[name] = keep_aside(s)
                        asides.append(kept[name])
                for r in range(args.restarts):
                    for name, _ in builds:
                        s = stacks[name]
                        put_back(s, kept[name])
                        module = s.module(0)
                        shift = module["receiptNumber"]
                        last = int(module["lastDocumentNumber"])
                        load = benchstack.load_average()
                        s.stop_server()
                        s.set_latency(*latency)
                        took, refused = first_receipt(s, "restart-%d-%s-%d" % (target, shift_state, r),
                                                      limit=args.limit, give_up=True)
                        if took is None:
                            # Given up: the register is still on its way; the
                            # next start (or the next target) begins anew.
                            took = float("inf")
                            refused = "no receipt within %d s; %s" % (args.limit, refused)
                        s.set_latency(0, 0, 0)
                        rows.append((target, last, shift_state, shift, r, name, took, refused, load))
                        log("%d documents, shift %s (%d receipts), %s: %.2f s" % (last, shift_state, shift, name,
                                                                                   took))
    finally:
        for s in stacks.values():
            s.close()
        for aside in asides:
            shutil.rmtree(aside, ignore_errors=True)
    print("one register, the documents made at zero simulator latency, the restart at latency %s; start of the "
          "process to the first receipt answered with a document; \"closed\": the shift closed by a Z report "
          "through the server before the stop, the same stack put back before each start" % args.latency)
    print("%9s %9s %-6s %14s %7s %-8s %8s %-14s %s" % ("documents", "last doc", "shift", "shift receipts", "restart",
                                                        "build", "seconds", "load avg", "first refusal on the way"))
    for target, last, shift_state, shift, r, name, took, refused, load in rows:
        print("%9d %9d %-6s %14d %7d %-8s %8.2f %-14s %s" % (target, last, shift_state, shift, r, name, took, load,
                                                            refused or ""))
    print()
    print("%9s %-6s %-8s %s" % ("documents", "shift", "build", "min / median / max s, above 2 s"))
    for target in sorted({row[0] for row in rows}):
        for shift_state in shifts:
            for name, _ in builds:
                got = [row[6] for row in rows if row[0] == target and row[2] == shift_state and row[5] == name]
                if got:
                    print("%9d %-6s %-8s %.2f / %.2f / %.2f, %d of %d" % (
                        target, shift_state, name, min(got), benchstack.percentile(got, 50), max(got),
                        len([g for g in got if g > 2]), len(got)))


def latency(args, builds):
    real = [int(x) for x in args.latency.split(",")]
    sizes = [int(x) for x in args.items.split(",")]
    samples = {(name, items): [] for name, _ in builds for items in sizes}
    loads = []
    stacks = {}
    try:
        for name, build in builds:
            stacks[name] = benchstack.BenchStack(build, boards=1, root_parent="/dev/shm", log=sys.stderr,
                                                 keep=args.keep).start()
        log("filling %d receipts" % args.fill)
        filled = in_parallel([(name, lambda s=stacks[name]: benchstack.receipt_load(
            s, 4 * 3600, args.connections, prefix="fill", count=args.fill)) for name, _ in builds])
        for name, r in filled.items():
            if len(r["ids"].get(0, [])) < args.fill:
                raise RuntimeError("%s: not filled: %s" % (name, r["failures"][:3]))
        conns = {}
        for name, _ in builds:
            stacks[name].set_latency(*real)
            conns[name] = stacks[name].connect()
        for r in range(args.rounds):
            for items in sizes:
                for name, _ in builds:
                    # The operator exchange of the receipt before ends first:
                    # a receipt on a quiet register.
                    time.sleep(1.5)
                    loads.append(benchstack.load_average())
                    before = stacks[name].transfers(0)["total"]
                    t0 = time.monotonic()
                    answer, data = stacks[name].post_receipt(0, "lat-%d-%d" % (items, r), items, conns[name])
                    took = (time.monotonic() - t0) * 1000
                    moved = stacks[name].transfers(0)["total"] - before
                    if not benchstack.answer_ok(answer.status, data):
                        raise RuntimeError("%s: %d %s" % (name, answer.status, data[:300]))
                    samples[(name, items)].append((took, moved))
            log("round %d of %d" % (r + 1, args.rounds))
        for c in conns.values():
            c.close()
    finally:
        for s in stacks.values():
            s.close()
    print("one register, its journal filled with %d receipts at zero simulator latency; receipts at latency %s "
          "one at a time on a quiet register, the builds in turn, %d rounds; load %s .. %s"
          % (args.fill, args.latency, args.rounds, loads[0] if loads else "-", loads[-1] if loads else "-"))
    print("%6s %-8s %9s %9s %9s %10s" % ("items", "build", "p50 ms", "min ms", "max ms", "transfers"))
    for items in sizes:
        for name, _ in builds:
            got = [took for took, _ in samples[(name, items)]]
            moved = [n for _, n in samples[(name, items)]]
            print("%6d %-8s %9.1f %9.1f %9.1f %10.0f" % (items, name, benchstack.percentile(got, 50), min(got),
                                                          max(got), benchstack.percentile(moved, 50)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append", required=True, help="NAME=DIR, in the order the runs alternate")
    ap.add_argument("--connections", type=int, default=4, help="per register")
    ap.add_argument("--keep", action="store_true", help="keep the stacks' folders (logs) after the run")
    sub = ap.add_subparsers(dest="what", required=True)
    t = sub.add_parser("throughput")
    t.add_argument("--registers", default="1,4,16,32")
    t.add_argument("--fill", type=int, default=1020)
    t.add_argument("--seconds", type=float, default=15)
    t.add_argument("--windows", type=int, default=2)
    t.add_argument("--starts", type=int, default=0,
                   help="rounds of starts with the journals full, the builds in turn (0: one memory figure each)")
    t.add_argument("--start-latency", default="0,0,0;1000,30,2",
                   help="the latencies every register's till starts at, ';' between them")
    r = sub.add_parser("restart")
    r.add_argument("--documents", default="40,1000,5000")
    r.add_argument("--restarts", type=int, default=3)
    r.add_argument("--limit", type=float, default=300,
                   help="seconds a start is waited for its first receipt before it counts as given up")
    r.add_argument("--shift", default="open,closed",
                   help="the shift at the stop: open, closed (a Z report through the server), or both (open,closed)")
    r.add_argument("--latency", default="1000,30,2",
                   help="the simulator's latency at the restarts: transfer us, signing ms, other ms")
    la = sub.add_parser("latency")
    la.add_argument("--fill", type=int, default=1020)
    la.add_argument("--items", default="1,100")
    la.add_argument("--rounds", type=int, default=8)
    la.add_argument("--latency", default="1000,30,2",
                    help="the simulator's latency while measured: transfer us, signing ms, other ms")
    args = ap.parse_args()
    copies = tempfile.mkdtemp(prefix="nalvex-shop-", dir="/var/tmp")
    try:
        named = [given.split("=", 1) for given in args.build]
        builds = [(name, snapshot(name, folder, copies)) for name, folder in named]
        {"throughput": throughput, "restart": restart, "latency": latency}[args.what](args, builds)
    finally:
        shutil.rmtree(copies, ignore_errors=True)


if __name__ == "__main__":
    main()
