#!/usr/bin/env python3
"""Every way the package manager runs the maintainer scripts, with the step
after them failing: the unpack of an upgrade on a full /opt (a small tmpfs)
and on a read-only /opt, a removal on a read-only /opt, a maintainer script
killed at a chosen command (the package manager itself living on), a going
back to an earlier version whose server starts and one whose server refuses
what this version left, and the invocations the package manager makes only
beside other packages (deconfigure, remove in-favour, failed-upgrade,
abort-install, disappear) called as it calls them; with and without systemd
(a stand-in systemctl). The installed server serves a registered shop whose
register is the board simulator's (its storage fiscalised, the operator
emulator beside it), put in place once the package to begin with is
installed, and makes a receipt there before the step. Each path ends with
the shop selling (a receipt made through the installed server: the answer
carries the storage's document number and fiscal sign, and the storage's
archive holds that receipt), or with a non-zero status and a line that
names what is stopped; then the administrator sets the fault right and does
what the package manager asks (dpkg --configure -a, else the same install or
removal again), and the shop sells, proven by a receipt again (or, removed,
nothing of the installation runs). Each case in namespaces of its own, as
package_killed.py makes them (overlays of /etc, /usr and /var; /opt and /run
tmpfs): the machine is never touched.
Usage: package_paths.py <build dir> [unittest arguments]
(exit 77: skipped, not root, no dpkg, or no private namespaces here)
NALVEX_PATHS_PARALLEL: cases run at once (default 3); NALVEX_PATHS_CASES: the
cases to run (names, comma-separated; a name ending -systemd or -plain runs
that one only)."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import package_killed as pk  # noqa: E402
import row_lock  # noqa: E402

sys.path.insert(0, os.path.join(pk.SOURCE, "tessavid", "tests", "roads"))
import stack  # noqa: E402

SKIP = 77
STATE, PREFIX, ACCOUNT = pk.STATE, pk.PREFIX, pk.ACCOUNT
RECORD = "/run/nalvex.restart"
EARLIER_VERSION = "1.1.7"  # a going back: older than any version built
PARALLEL = int(os.environ.get("NALVEX_PATHS_PARALLEL", "3"))
# The maintainer script (installed, or the new package's before its unpack)
# that a shim kills: the script's own shell and its subshells, by SIGKILL;
# the package manager goes on.
SCRIPT_SHIM = r"""#!/bin/sh
if [ "$(/usr/bin/id -u)" = 0 ] && [ -f %(at)s ]; then
  read -r script verb command nth target <%(at)s
  if [ "%(name)s" = "$command" ]; then
    p=$$ hit=""
    while [ "$p" -gt 1 ]; do
      line=$(/usr/bin/tr '\0' ' ' </proc/$p/cmdline)
      case "$line" in
        *"/nalvex.$script $verb"*|*"/tmp.ci/$script $verb"*) hit="$hit $p" ;;
      esac
      p=$(/usr/bin/awk '{print $4}' /proc/$p/stat)
    done
    if [ -n "$hit" ] && [ "$target" = manager ] && [ ! -e %(at)s.done ]; then
      # The services manager killed once its server runs, as the script
      # asks it whether it runs: the server runs on without it; the script
      # goes on.
      case "$*" in *"/bin/ostrevan -version"*) ;; *) exec %(real)s "$@" ;; esac
      # The script's own question, answered by what it asks: a services
      # manager not answering yet is said so to the script as it is (asked
      # apart, the manager could begin to answer between that look and the
      # script's, its server already running: never killed, and its start
      # claimed).
      said=$(%(real)s "$@"); status=$?
      case "$said" in
        *": installed, running") ;;
        *) [ -z "$said" ] || printf '%%s\n' "$said"; exit $status ;;
      esac
      # (The question held until the server it started runs.)
      n=0
      while [ $n -lt 300 ] && ! /usr/sbin/runuser -u nalvex -- /opt/nalvex/bin/tessavid -version 2>/dev/null \
            | /usr/bin/grep -q ": installed, running$"; do
        /usr/bin/sleep 0.1; n=$((n + 1))
      done
      case "$(/usr/sbin/runuser -u nalvex -- /opt/nalvex/bin/tessavid -version 2>/dev/null)" in
        *": installed, running")
          for exe in /proc/[0-9]*/exe; do
            if [ "$(/usr/bin/readlink $exe)" = /opt/nalvex/bin/ostrevan ]; then
              pid=${exe#/proc/}; pid=${pid%%/exe}
              kill -KILL $pid
              # Gone (or a zombie nobody reaps here) before the script asks.
              while [ -e /proc/$pid ] && [ "$(/usr/bin/awk '{print $3}' /proc/$pid/stat 2>/dev/null)" != Z ]; do
                /usr/bin/sleep 0.05
              done
              echo "the services manager (pid $pid) once its server ran" >%(at)s.done
            fi
          done ;;
      esac
    elif [ -n "$hit" ] && [ "$target" != manager ]; then
      echo x >>%(at)s.count
      if [ "$(/usr/bin/wc -l <%(at)s.count)" = "$nth" ]; then
        echo "$script $verb at $command $nth" >%(at)s.done
        kill -KILL $hit
        exit 137
      fi
    fi
  fi
fi
exec %(real)s "$@"
"""
# A server of an earlier version that refuses what this version left (its
# settings, its databases), as such a server says it.
REFUSING_SERVER = """#!/bin/sh
case "$1" in
  -version) echo "tessavid %s (commit 000000000000): installed, stopped" ;;
  -terminate) echo "tessavid: no running tessavid" >&2; exit 1 ;;
  *) echo "tessavid: The settings cannot be used (%s/.config/tessavid.conf: written by a later version)" >&2; exit 1 ;;
esac
""" % (EARLIER_VERSION, STATE)
STOPPED_LINE = re.compile(r"nalvex: (.*(ostrevan|tessavid).*(: stopped$|is stopped|stopped;|did not start again)"
                          r"|stopped for the (upgrade|removal) and written down in \S+( to start again)?: .*(ostrevan|tessavid))",
                          re.M)


class Machine(pk.Machine):
    def make_shims(self):
        super().make_shims()
        self.at = os.path.join(self.work, "kill")
        for name in ("runuser", "sh", "sleep", "mv", "systemctl"):
            real = shutil.which(name, path=self.fakebin + ":" + pk.REAL_PATH)
            if real is None:
                continue
            with open(os.path.join(self.shims, name), "w") as f:
                f.write(SCRIPT_SHIM % {"name": name, "at": self.at, "real": real})
            os.chmod(os.path.join(self.shims, name), 0o755)

    def env(self, counted):
        # The installation's programs reach the emulated board as the roads'
        # servers do (the substitute USB library, the simulator's socket)
        # and change nothing of the machine.
        env = super().env(counted)
        env.update(getattr(self, "board_env", {}))
        return env

    def open_shop(self):
        """The shop of the case: the board simulator with the shop's board
        (its storage fiscalised) and the operator emulator, started as the
        roads start them; the registered shop's files (session store,
        profiles, documents store, registers) in the installation's work
        root, the account's. What a fresh install started is stopped first."""
        for program in ("ostrevan", "tessavid"):
            done = pk.sh("runuser", "-u", ACCOUNT, "--", PREFIX + "/bin/" + program, "-terminate", cwd="/",
                         env=self.env(False))
            self.log.append("%s -terminate: %s%s" % (program, done.stdout, done.stderr))
        stack.wait_for(lambda: not self.ours(), 60, "the programs a fresh install started to end")
        shop = self.case["shop"]
        tempfile.tempdir = self.work
        self.shop = stack.Stack(self.case["build"], boards=1, name="shop", port=8088, keep=True)
        os.chmod(self.shop.root, 0o755)
        for name in os.listdir(os.path.join(shop["dir"], "boardsim")):
            shutil.copytree(os.path.join(shop["dir"], "boardsim", name), os.path.join(self.shop.sim_dir, name))
        self.shop.sim_starts = 1  # the board is the shop's, provisioned and fiscalised already
        self.shop.ofd_port = shop["ofd_port"]
        self.shop.start_boardsim()
        self.shop.start_ofd()
        # The simulator keeps its folder and USB socket its own: they are
        # given to the account the server runs as.
        usb = os.path.join(self.shop.sim_dir, "usb.sock")
        for path in (self.shop.sim_dir, usb):
            shutil.chown(path, ACCOUNT, ACCOUNT)
        self.board_env = {"NALVEX_BOARDSIM_SOCKET": usb, "NALVEX_DRY_RUN": "1",
                          "LD_LIBRARY_PATH": os.path.join(self.case["build"], "simusb")}
        work = os.path.join(shop["dir"], "work")
        for name in os.listdir(work):
            target = os.path.join(STATE, name)
            if os.path.isdir(os.path.join(work, name)):
                shutil.copytree(os.path.join(work, name), target, symlinks=True, dirs_exist_ok=True)
            else:
                shutil.copy2(os.path.join(work, name), target)
        subprocess.run(["chown", "-R", "%s:%s" % (ACCOUNT, ACCOUNT), STATE], check=True)
        self.sales = 0

    def sells(self, when):
        """A receipt made through the installed server on the shop's board:
        its answer carries a document number and fiscal sign, and the
        storage's archive holds that receipt with them. The same request id
        is sent again until it is answered (a server just started may not
        have its register yet); every try is an exactly-once retry."""
        self.sales += 1
        session = "pkgpaths-sale-%d" % self.sales
        end = time.monotonic() + 90
        while True:
            try:
                status, answer = self.shop.receipt(0, session)
            except OSError as e:
                status, answer = None, {"error": str(e)}
            result = answer.get("document", {}).get("result") if status == 200 else None
            if result == 0 or time.monotonic() > end:
                break
            time.sleep(0.5)
        number, sign = stack.answer_document(answer) if result == 0 else (None, None)
        if number is None:
            self.fail("%s: no receipt made through the installed server (HTTP %s): %s"
                      % (when, status, json.dumps(answer, ensure_ascii=False)[:600]))
            return False
        stored = self.shop.archive(0, number)
        if not stored or (stored[0]["number"], stored[0]["type"], stored[0]["sign"]) != (number, 3, sign):
            self.fail("%s: receipt %s answered as document %s (sign %s), which the storage's archive does not "
                      "hold so: %s" % (when, session, number, sign, stored[:1]))
            return False
        self.log.append("%s: receipt %s made, document %d" % (when, session, number))
        return True

    def run(self):
        self.log = []
        self.mount()
        self.make_shims()
        case = self.case
        base = {"new": case["new"], "old": case["old"], "none": None}[case["base"]]
        if base:
            code, out = self.dpkg("-i", base)
            if code != 0:
                self.fail("the package to begin with does not install: " + out)
                return self.report(False, 0, [out])
            if self.systemd:
                open("/run/stand-in-systemd/enabled/ostrevan.service", "w").close()
            self.open_shop()
            self.plant()
            if not self.start_by_hand() or not self.sells("before the step"):
                return self.report(False, 0, self.log)
        if case.get("direct"):
            self.direct(case["direct"])
            return self.report(False, 0, self.log)
        self.fault(case["fault"])
        kill = case.get("kill")
        if isinstance(kill, list):
            kill = kill[1 if self.systemd else 0]
        if kill:
            with open(self.at, "w") as f:
                f.write(kill + "\n")
        action = self.action()
        code, out = self.dpkg(*action, counted=True)
        killed = os.path.exists(self.at + ".done")
        if killed:
            with open(self.at + ".done") as f:
                out += "\n[killed: %s]" % f.read().strip()
        if kill and not killed:
            self.fail("the kill point %s was never reached" % kill)
        for path in (self.at, self.at + ".count", self.at + ".done"):
            if os.path.exists(path):
                os.unlink(path)
        self.log.append("dpkg %s: %s\n%s" % (" ".join(action), code, out))
        if code == "timeout":
            return self.report(killed, 0, self.log)
        self.judge_first(code, out)
        self.fault(None)
        self.follow_up(code, out, action)
        return self.report(killed, 0, self.log)

    def fault(self, kind):
        listener = os.path.join(STATE, ".config", "tessavidlistener.conf")
        if kind == "refused-setting":
            # A setting the new server refuses (set right afterwards).
            with open(listener, "rb") as f:
                self.kept_listener = f.read()
            with open(listener, "wb") as f:
                f.write(b"[LISTENER]\rport=70000\r")
        elif kind is None and getattr(self, "kept_listener", None) is not None:
            with open(listener, "wb") as f:
                f.write(self.kept_listener)
        if kind == "full":
            # /opt holds what is installed and little more: the new files
            # (written beside the old ones first) do not fit.
            used = int(pk.sh("df", "--output=used", "-B1", "/opt").stdout.split()[-1])
            subprocess.run(["mount", "-o", "remount,size=%d" % (used + (2 << 20)), "/opt"], check=True)
        elif kind == "read-only":
            subprocess.run(["mount", "-o", "remount,ro", "/opt"], check=True)
        elif kind is None:
            subprocess.run(["mount", "-o", "remount,rw,size=50%", "/opt"], check=True)

    def plant_replaced(self):
        """A copy running a replaced server file of other bytes than the
        one installed (the sleep program), as an earlier version's would."""
        program = os.path.join(PREFIX, "bin", "tessavid")
        shutil.copy2(program, program + ".kept")
        shutil.copy(shutil.which("sleep", path=pk.REAL_PATH), program + ".other")
        os.replace(program + ".other", program)
        proc = subprocess.Popen([program, "600"], start_new_session=True)
        os.replace(program + ".kept", program)
        return proc

    def action(self):
        case = self.case
        if case["action"] == "remove":
            return ("-r", "nalvex")
        return ("-i", {"new": case["new"], "old": case["old"], "earlier": case["earlier"],
                       "refusing": case["refusing"]}[case["action"]])

    def selling(self):
        ok, said = self.answers()
        return ok, said

    def await_selling(self, limit=60):
        end = time.monotonic() + limit
        while True:
            ok, said = self.answers()
            if ok or time.monotonic() > end:
                return ok, said
            time.sleep(0.3)

    def judge_first(self, code, out):
        """Selling, or a non-zero status and a line naming what is stopped
        (and never a start claimed for a server that does not answer)."""
        if self.case["action"] == "remove" and code == 0:
            if self.ours():
                self.fail("the removal ended 0 with %s running" % self.ours())
            return
        if self.case.get("no_claim") and "nalvex: %s started again" % self.case["no_claim"] in out:
            self.fail("a start of %s claimed while it does not run: %s" % (self.case["no_claim"], out))
        if self.case.get("no_claim") and code == 0:
            self.fail("dpkg ended 0 while %s does not run: %s" % (self.case["no_claim"], out))
        sells = self.case.get("sells", False)
        ok, said = self.await_selling(60 if code == 0 or sells else 10)
        self.log.append("after it: %s" % said)
        if ok:
            self.sells("after the step (dpkg ended %s)" % code)
            return
        if sells:
            # This release's scripts run after the failure and can start
            # again what ran: they must.
            self.fail("the shop does not sell after it (%s), though this version's scripts could start it: %s"
                      % (said, out))
        if code == 0 and self.case["action"] != "refusing":
            self.fail("dpkg ended 0 and the shop does not sell (%s): %s" % (said, out))
        if not STOPPED_LINE.search(out):
            self.fail("the shop does not sell (%s) and no line names what is stopped: %s" % (said, out))
        if self.case["action"] == "refusing":
            if "does not start on what version" not in out:
                self.fail("going back to a refusing version did not say so: " + out)
            if re.search(r"started again as nalvex \(version %s" % re.escape(EARLIER_VERSION), out) \
                    or "nalvex: ostrevan started again as nalvex (the new version)" in out:
                self.fail("a start that did not happen was claimed: " + out)
            # The package manager ends 0 with the earlier version installed
            # (its own scripts decide): the line above is what says not.
            installed = pk.sh("dpkg-query", "-W", "-f", "${Status} ${Version}", "nalvex").stdout.strip()
            if installed != "install ok installed " + EARLIER_VERSION:
                self.fail("going back refused left the package %s" % installed)
            if self.systemd and re.search(r"does not start on what version \S+ left: ostrevan stopped;", out):
                self.fail("a stop of the services manager claimed while its unit stays enabled: " + out)
        for line in out.splitlines():
            if "started again as" in line and "says running" not in line and "says paused" not in line:
                self.fail("a start claimed without the answer: " + line)

    def follow_up(self, code, out, action):
        """What the administrator does once the fault is set right."""
        if self.case["action"] == "refusing" or self.case.get("then_new"):
            # Back to this version, as the line says (or as the
            # administrator chose, going forward again).
            code, out = self.dpkg("-i", self.case["new"])
            self.log.append("dpkg -i the later version again: %s\n%s" % (code, out))
        elif self.case.get("same_again"):
            other = self.plant_replaced()
            code, out = self.dpkg(*action)
            self.log.append("dpkg %s again: %s\n%s" % (" ".join(action), code, out))
            said = re.findall(r"\(pid (\d+)\) still runs the replaced version", out)
            if said != [str(other.pid)] and not re.search(r"\bpid %d \(" % other.pid, out):
                self.fail("the copy of other bytes (pid %d) was not named, or one of the same bytes was told to "
                          "restart: %s" % (other.pid, out))
            if [p for p in said if p != str(other.pid)]:
                self.fail("a copy running the same bytes was told to restart: " + out)
            other.kill()
            other.wait()
        elif code != 0 or self.status() not in ("install ok installed", "unknown ok not-installed",
                                                "deinstall ok config-files"):
            if "dpkg --configure -a" in out or self.status().endswith("half-configured"):
                code, out = self.dpkg("--configure", "-a")
                self.log.append("dpkg --configure -a: %s\n%s" % (code, out))
            if code != 0 or self.status() not in ("install ok installed", "unknown ok not-installed",
                                                  "deinstall ok config-files"):
                code, out = self.dpkg(*action)
                self.log.append("dpkg %s again: %s\n%s" % (" ".join(action), code, out))
        if "Start the services manager as" in out or "start it as nalvex: " in out:
            # The package says it started nothing: the line it prints is run.
            ok, said = self.answers()
            if not ok:
                self.log.append("the start line the package printed")
                self.start_by_hand()
        status = self.status()
        if self.case["action"] == "remove" and status.split()[-1] in ("config-files", "not-installed"):
            if code != 0:
                self.fail("the removal done again ended %s: %s" % (code, out))
            if self.ours():
                self.fail("removed, %s still runs" % self.ours())
            if os.path.exists(RECORD):
                self.fail("%s left after the removal" % RECORD)
            return
        if status != "install ok installed":
            self.fail("after the administrator's steps the package is %s: %s" % (status, out))
            return
        ok, said = self.await_selling()
        if not ok:
            self.fail("after the administrator's steps (dpkg ended %s) the shop does not sell: %s; %s" % (code, said, out))
        else:
            self.sells("after the administrator's steps (dpkg ended %s)" % code)
        if ok and os.path.exists(RECORD):
            with open(RECORD) as f:
                self.fail("%s still names %s while everything answers" % (RECORD, f.read().strip()))

    def direct(self, pairs):
        """The package manager's invocations made only beside other
        packages, called as it calls them: each pair, the step and its
        undoing, ends with the shop selling."""
        info = "/var/lib/dpkg/info/nalvex."
        for pair in pairs:
            for step in pair:
                script, args = step[0], step[1:]
                # Into a file, not a pipe: a program the script started
                # detached may hold that open.
                path = os.path.join(self.work, "script.out")
                with open(path, "wb") as f:
                    try:
                        code = subprocess.run([info + script] + args, stdout=f, stderr=subprocess.STDOUT,
                                              env=self.env(False), cwd="/", timeout=pk.DPKG_LIMIT).returncode
                    except subprocess.TimeoutExpired:
                        code = "timeout"
                with open(path, "rb") as f:
                    out = f.read().decode(errors="replace")
                self.log.append("%s %s: %s\n%s" % (script, " ".join(args), code, out))
                if code != 0:
                    self.fail("%s %s ended %s: %s" % (script, " ".join(args), code, out))
            ok, said = self.await_selling()
            if not ok:
                self.fail("after %s the shop does not sell: %s" % (pair, said))
            else:
                self.sells("after %s" % " then ".join(" ".join(step) for step in pair))
            if os.path.exists(RECORD):
                self.fail("%s left after %s" % (RECORD, pair))


def inside(case_file):
    with open(case_file) as f:
        case = json.load(f)
    work = tempfile.mkdtemp(prefix="pkgpaths-", dir=case["tmp"])
    os.chmod(work, 0o755)
    machine = Machine(work, case)
    try:
        result = machine.run()
    except Exception as e:  # reported to the driver, which fails the row
        result = machine.report(False, 0, getattr(machine, "log", []) + ["%s: %s" % (type(e).__name__, e)])
        result["failures"].append("the case did not run: %s" % e)
    print("RESULT " + json.dumps(result))


# Each case: what is installed and running first, the fault, the package
# manager's action, and where a maintainer script is killed ("<script>
# <verb> <command> <n>": at the n-th run of the command within that script).
CASES = {
    # The unpack of an upgrade fails on a full disk: the new package's
    # postrm (abort-upgrade) and the old one's postinst (abort-upgrade) run.
    "upgrade_full": dict(sells=True, base="old", fault="full", action="new"),
    "reinstall_full": dict(sells=True, base="new", fault="full", action="new"),
    # A read-only /opt: the package manager cannot even undo its unpack and
    # runs no script after the prerm.
    "upgrade_read_only": dict(sells=True, base="old", fault="read-only", action="new"),
    "reinstall_read_only": dict(sells=True, base="new", fault="read-only", action="new"),
    "remove_read_only": dict(sells=True, base="new", fault="read-only", action="remove"),
    # A setting the new server refuses: configure fails naming it; set
    # right, dpkg --configure -a starts it (the services manager that waits
    # to start its server again found running, and started again).
    "configure_refused_then_fixed": dict(base="new", fault="refused-setting", action="new"),
    # The new services manager killed while postinst waits, once its server
    # runs: the server that runs on is no services manager started again.
    "manager_killed_while_configure_waits": dict(base="new", fault="", action="new", no_claim="ostrevan",
                                                 kill="postinst configure runuser 0 manager"),
    # Scripts killed, the package manager living on.
    "prerm_upgrade_killed_after_a_stop": dict(sells=True, base="new", fault="", action="new",
                                              kill=["prerm upgrade runuser 3", "prerm upgrade systemctl 3"]),
    "postinst_configure_killed_after_its_start": dict(sells=True, base="new", fault="", action="new",
                                                    kill=["postinst configure runuser 5",
                                                          "postinst configure runuser 1"]),
    # The same, then the same package installed again (not dpkg --configure
    # -a): nothing of the same bytes is told to restart; a copy planted
    # running a replaced server file of other bytes is named by its pid (by
    # the prerm that stops it, or by the postinst's line).
    "postinst_killed_after_its_start_then_the_same_again": dict(
        sells=True, base="new", fault="", action="new", same_again=True,
        kill=["postinst configure runuser 5", "postinst configure runuser 1"]),
    "postrm_abort_upgrade_killed_before_its_start": dict(base="new", fault="full", action="new",
                                                         kill=["postrm abort-upgrade sh 1",
                                                               "postrm abort-upgrade systemctl 3"]),
    "prerm_remove_killed_after_a_stop": dict(sells=True, base="new", fault="", action="remove",
                                             kill=["prerm remove runuser 3", "prerm remove systemctl 4"]),
    # Going back to an earlier version (its own maintainer scripts, the
    # previous release's): one that starts, one whose server refuses.
    "going_back": dict(sells=True, base="new", fault="", action="earlier"),
    "going_back_refused": dict(base="new", fault="", action="refusing"),
    # Faults stacked: going back, then forward again; a full disk in an
    # upgrade whose undoing postinst is killed in turn (the new package's
    # postrm has started the services again by then), then the package
    # manager's own next step.
    "going_back_then_forward_again": dict(sells=True, base="new", fault="", action="earlier", then_new=True),
    "upgrade_full_abort_killed": dict(base="new", fault="full", action="new",
                                      kill=["postinst abort-upgrade runuser 1", "postinst abort-upgrade systemctl 1"]),
    # Invocations made beside other packages, called directly.
    "called_directly": dict(base="new", direct=[
        [["prerm", "deconfigure", "in-favour", "other", "1.0", "removing", "third", "2.0"],
         ["postinst", "abort-deconfigure", "in-favour", "other", "1.0", "removing", "third", "2.0"]],
        [["prerm", "remove", "in-favour", "other", "1.0"], ["postinst", "abort-remove", "in-favour", "other", "1.0"]],
        [["prerm", "remove"], ["postinst", "abort-remove"]],
        [["prerm", "failed-upgrade", "1.1.8", "9.9.9"], ["postinst", "abort-upgrade", "9.9.9"]],
        [["prerm", "upgrade", "9.9.9"], ["postrm", "failed-upgrade", "1.1.8", "9.9.9"],
         ["postinst", "configure", "1.1.8"]],
        [["postrm", "abort-install"], ["postrm", "abort-install", "1.1.8", "9.9.9"],
         ["postrm", "disappear", "other", "1.0"], ["postinst", "triggered", "x"]],
    ]),
}


def make_shop(tmp):
    """The shop every case sells in, made once with the build's programs as
    the roads make it: a server registered with the test PKI and the demo
    profile (cashier, terminal, register, the operator emulator), its board
    provisioned and its storage fiscalised; then stopped, and its work root
    (less settings, logs, run and version files: the case's installation
    has its own) and the simulator's folder kept for the cases."""
    began = time.monotonic()
    s = stack.fiscalised_stack(BUILD, boards=1, name="pkgpaths-shop")
    try:
        s.stop_server()
        s.stop_ofd()
        s._stop(s.boardsim)
        shop = os.path.join(tmp, "shop")
        shutil.copytree(s.work, os.path.join(shop, "work"), symlinks=True,
                        ignore=lambda folder, names: [n for n in names if folder == s.work and n in (
                            ".config", "logs", "run", "versions")])
        shutil.copytree(s.sim_dir, os.path.join(shop, "boardsim"), symlinks=True,
                        ignore=lambda folder, names: [n for n in names if n.endswith(".sock")])
        print("the shop: %.0f s" % (time.monotonic() - began), file=sys.stderr)
        return {"dir": shop, "ofd_port": s.ofd_port}
    finally:
        s.close()


class MaintainerPaths(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="pkgpaths-")
        os.chmod(cls.tmp, 0o755)
        stage = os.path.join(cls.tmp, "stage")
        subprocess.run(["cmake", "--install", BUILD, "--strip"], env=dict(os.environ, DESTDIR=stage), check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(BUILD, "generated", "nalvexcommit.cmake")) as f:
            version = re.search(r'NALVEX_PACKAGE_VERSION "([^"]+)"', f.read()).group(1)
        current, previous = {}, {}
        for name in ("preinst", "postinst", "prerm", "postrm"):
            with open(os.path.join(BUILD, "packaging", "debian", name)) as f:
                current[name] = f.read()
            if name == "preinst":
                continue
            with open(os.path.join(pk.PREVIOUS, name + ".in")) as f:
                previous[name] = (f.read().replace("@NALVEX_ACCOUNT@", ACCOUNT).replace("@NALVEX_STATE@", STATE)
                                  .replace("@NALVEX_PREFIX@", PREFIX))
        cls.new = pk.build_package(stage, current, version, os.path.join(cls.tmp, "nalvex_new.deb"))
        cls.old = pk.build_package(stage, previous, pk.PREVIOUS_VERSION, os.path.join(cls.tmp, "nalvex_old.deb"))
        cls.earlier = pk.build_package(stage, previous, EARLIER_VERSION, os.path.join(cls.tmp, "nalvex_earlier.deb"))
        with open(os.path.join(stage, PREFIX.lstrip("/"), "bin", "tessavid"), "w") as f:
            f.write(REFUSING_SERVER)
        cls.refusing = pk.build_package(stage, previous, EARLIER_VERSION, os.path.join(cls.tmp, "nalvex_refusing.deb"))
        shutil.rmtree(stage)
        cls.shop = make_shop(cls.tmp)
        cls.results = {}
        names = [(n, s) for n in CASES for s in (False, True)]
        chosen = [c for c in os.environ.get("NALVEX_PATHS_CASES", "").split(",") if c]
        if chosen:
            names = [(n, s) for n, s in names
                     if n in chosen or n + ("-systemd" if s else "-plain") in chosen]
        with ThreadPoolExecutor(max_workers=PARALLEL) as pool:
            for key, result in zip(names, pool.map(lambda k: cls.run_case(*k), names)):
                cls.results[key] = result

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def run_case(cls, name, systemd):
        case = dict(CASES[name], scenario=name + ("-systemd" if systemd else ""), new=cls.new, old=cls.old,
                    earlier=cls.earlier, refusing=cls.refusing, tmp=cls.tmp, build=BUILD, shop=cls.shop)
        fd, case_file = tempfile.mkstemp(prefix="case-", suffix=".json", dir=cls.tmp)
        with os.fdopen(fd, "w") as f:
            json.dump(case, f)
        began = time.monotonic()
        proc = subprocess.Popen(["unshare", "-m", "-n", "-p", "-f", "--kill-child", "--mount-proc", "--propagation",
                                 "private", sys.executable, os.path.abspath(__file__), "--inside", case_file],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = proc.communicate(timeout=pk.CASE_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            return {"failures": ["did not end within %d s" % pk.CASE_LIMIT], "log": [out[-3000:], err[-3000:]]}
        print("%s: %.0f s" % (case["scenario"], time.monotonic() - began), file=sys.stderr)
        line = [l for l in out.split("\n") if l.startswith("RESULT ")]
        if os.environ.get("NALVEX_PATHS_VERBOSE") == "1":
            print(out[-20000:], err[-5000:], file=sys.stderr)
        if not line:
            return {"failures": ["the case did not report"], "log": [out[-3000:], err[-3000:]]}
        return json.loads(line[-1][len("RESULT "):])

    def test_every_path(self):
        for (name, systemd), result in sorted(self.results.items()):
            with self.subTest(case=name, systemd=systemd):
                self.assertEqual(result["failures"], [], "\n".join(result["log"]))


BUILD = None


def main():
    global BUILD
    if len(sys.argv) > 2 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
        return
    BUILD = os.path.abspath(sys.argv[1])
    needed = ("unshare", "runuser", "dpkg", "dpkg-deb", "curl", "ip", "mount")
    if os.geteuid() != 0 or any(shutil.which(p) is None for p in needed):
        print("skipped: needs root and %s" % ", ".join(needed))
        sys.exit(SKIP)
    probe = pk.sh("unshare", "-m", "-n", "-p", "-f", "--propagation", "private", "true")
    if probe.returncode != 0:
        print("skipped: no private namespaces can be made here: %s" % probe.stderr.strip())
        sys.exit(SKIP)
    lock = row_lock.take()
    if lock is None:
        print("another installation test held %s for 25 minutes" % row_lock.PATH)
        sys.exit(1)
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])


if __name__ == "__main__":
    main()
