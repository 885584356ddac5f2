#!/usr/bin/env python3
"""The package's maintainer scripts killed at a random point: the package
manager (and the script it runs, with everything of its process group) gets
SIGKILL at the Nth command the scripts run as root, while it installs the
package on a fresh machine, upgrades the previous release's package (its own
maintainer scripts and version, the settings in the shapes it read), installs
this version again over itself, or removes it; with and without systemd (a
stand-in systemctl; scripts/tests/previous_release holds the previous release's
maintainer scripts as it shipped them). The administrator then does what the package manager
asks (dpkg --configure -a, else the same install or removal again), and:

- the package says it is installed and the server answers (its own -version
  says running, the HTTP port answers), or the package manager's last output
  names what did not start and it ends with an error; a fresh install
  without systemd says that it started nothing, and its start line starts a
  server that answers;
- a removal ends with nothing of the installation running, or says why not;
- every file the work root held before is there with the same content
  (settings, state), and the settings the package writes are whole.

Each case runs in namespaces of its own (mount, network and process): /etc,
/usr and /var are overlays of the machine's, /opt and /run empty; the
machine's package database, account files and state are never touched.
Usage: package_killed.py <build dir> [unittest arguments]
(exit 77: skipped, not root, no dpkg, or no private mount namespace here)
NALVEX_TEST_SEED: the seed of the points; NALVEX_EVERY_CALL=1 kills at each
call in turn; NALVEX_KILL_POINTS: points per case (default 3); NALVEX_KILL_AT:
the calls to kill at (1,5,...)."""

import hashlib
import json
import os
import pwd
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import row_lock  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PREVIOUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "previous_release")
SKIP = 77
STATE = "/var/lib/nalvex"
PREFIX = "/opt/nalvex"
ACCOUNT = "nalvex"
SEED = int(os.environ.get("NALVEX_TEST_SEED", str(int(time.time()))))
POINTS = int(os.environ.get("NALVEX_KILL_POINTS", "3"))
# Seconds one package manager run and one whole case may take.
DPKG_LIMIT = 300
CASE_LIMIT = 600
PREVIOUS_VERSION = "1.1.8"  # the previous release's package version
# What the maintainer scripts run as root, counted; SIGKILL to the process
# group at the chosen call, before that command runs.
CALLS = ("getent", "groupadd", "useradd", "install", "find", "chown", "grep", "stat", "date", "tail", "awk", "sed",
         "runuser", "sleep", "readlink", "rm", "cat", "sh", "systemctl", "journalctl", "mv", "sync", "mkdir")
REAL_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
START_LINE = ("runuser -u nalvex -- sh -c 'umask 0027; cd /; exec setsid -f /opt/nalvex/bin/ostrevan -exec "
              "</dev/null >>/var/lib/nalvex/logs/ostrevan.out 2>&1'")
# systemd as the scripts see it: units enabled by a file each, a restart
# stops the program and starts it detached as the unit would, its output in
# a journal; the programs run on when the package manager is killed.
SYSTEMCTL = r"""#!/bin/sh
PATH=/usr/sbin:/usr/bin:/sbin:/bin
J=/run/stand-in-systemd
mkdir -p $J/enabled
[ -e $J/journal ] || install -o nalvex -g nalvex -m 0600 /dev/null $J/journal
[ "$1" = -q ] && shift
case "$1" in
  is-enabled) [ -e $J/enabled/$2 ] ;;
  enable) touch $J/enabled/$2 ;;
  disable) shift; for u; do rm -f $J/enabled/$u; done ;;
  daemon-reload) ;;
  stop) shift; for u; do runuser -u nalvex -- /opt/nalvex/bin/${u%.service} -terminate >/dev/null 2>&1; done; true ;;
  restart) runuser -u nalvex -- /opt/nalvex/bin/${2%.service} -terminate >/dev/null 2>&1
           runuser -u nalvex -- sh -c "umask 0027; cd /; exec setsid -f /opt/nalvex/bin/${2%.service} -exec </dev/null >>$J/journal 2>&1" ;;
esac
"""
JOURNALCTL = "#!/bin/sh\ncat /run/stand-in-systemd/journal 2>/dev/null\n"
SHIM = """#!/bin/sh
if [ "$(/usr/bin/id -u)" = 0 ]; then
  echo %(name)s >>%(counter)s
  n=$(/usr/bin/wc -l <%(counter)s)
  if [ "$n" = "$(/usr/bin/cat %(counter)s.at 2>/dev/null)" ]; then kill -KILL 0; fi
fi
exec %(real)s "$@"
"""
# The settings in shapes the previous release read (a comment that is no
# UTF-8, CR and CRLF line ends, a key given twice), and state of the shop.
SHAPES = {
    ".config/tessavidlistener.conf": b"; \xcf\xee\xf0\xf2 \xe4\xeb\xff \xea\xe0\xf1\xf1\r[LISTENER]\rport=1\rport=8088\r",
    ".config/tessavid.conf": b"# \xcd\xe0\xf1\xf2\xf0\xee\xe9\xea\xe8\r\n[PROCESSING]\r\nhost=processing.orvenna.example\r\n"
                             b"port=443\r\nscheme=HTTPS\r\n[LOGS]\r\nkeepLogsDays=30\r\nkeepLogsDays=31\r\n",
    ".config/trellmon.conf": b"; \xce\xe4\xe8\xed \xf4\xe0\xe9\xeb\r\n[LOGS]\r\nrotateLogs=1\r\nrotateLogs=1\r\n",
    ".config/morlentconfig.conf": b"[CLOUD]\nhost=processing.orvenna.example\n",
    "tessavid/kept-state": b"state of the shop\n" * 64,
}
NOTHING_FOUND = "Nothing was found stopped by the upgrade to start again"
# Written by the programs themselves while they run: left out of the
# comparison of the work root before and after.
OWN = ("logs", "run", "versions")


def sh(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, **kw)


def digest_tree(top):
    found = {}
    for base, dirs, files in os.walk(top):
        rel = os.path.relpath(base, top)
        if rel.split("/")[0] in OWN:
            dirs[:] = []
            continue
        for name in files:
            path = os.path.join(base, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                found[os.path.relpath(path, top)] = hashlib.sha256(f.read()).hexdigest()
    return found


# ---- inside the namespaces of one case


class Machine:
    def __init__(self, work, case):
        self.work = work
        self.case = case
        self.systemd = case["scenario"].endswith("systemd")
        self.shims = os.path.join(work, "shims")
        self.fakebin = os.path.join(work, "fakebin")
        self.counter = os.path.join(work, "calls")
        self.failures = []

    def fail(self, what):
        self.failures.append(what)

    def mount(self):
        for top in ("etc", "usr", "var"):
            upper, scratch = os.path.join(self.work, "ov", top), os.path.join(self.work, "ov", top + ".work")
            os.makedirs(upper)
            os.makedirs(scratch)
            subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                            "lowerdir=/%s,upperdir=%s,workdir=%s" % (top, upper, scratch), "/" + top], check=True)
        for top in ("/opt", "/run"):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", top], check=True)
        os.makedirs("/run/lock", exist_ok=True)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # Nothing of an installation of the machine: its record, account,
        # state, files and units.
        with open("/var/lib/dpkg/status") as f:
            stanzas = f.read().split("\n\n")
        kept = [s for s in stanzas if not re.match(r"Package: nalvex(-dbgsym)?\n", s.lstrip("\n"))]
        with open("/var/lib/dpkg/status", "w") as f:
            f.write("\n\n".join(kept))
        for name in os.listdir("/var/lib/dpkg/info"):
            if re.match(r"nalvex(-dbgsym)?[.:]", name):
                os.unlink(os.path.join("/var/lib/dpkg/info", name))
        for path in (STATE, "/var/backups/nalvex", "/usr/share/doc/nalvex", "/usr/share/doc/nalvex-dbgsym",
                     "/usr/lib/systemd/system/ostrevan.service", "/usr/lib/systemd/system/tessavid.service",
                     "/usr/share/lintian/overrides/nalvex"):
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.unlink(path)
        for name in ("passwd", "group", "shadow", "gshadow"):
            path = "/etc/" + name
            if os.path.exists(path):
                with open(path) as f:
                    lines = [line for line in f if not line.startswith(ACCOUNT + ":")]
                with open(path, "w") as f:
                    f.writelines(lines)
        if self.systemd:
            os.makedirs("/run/systemd/system")
            os.makedirs("/run/stand-in-systemd/enabled")

    def make_shims(self):
        os.makedirs(self.shims)
        os.makedirs(self.fakebin)
        if self.systemd:
            for name, text in (("systemctl", SYSTEMCTL), ("journalctl", JOURNALCTL)):
                with open(os.path.join(self.fakebin, name), "w") as f:
                    f.write(text)
                os.chmod(os.path.join(self.fakebin, name), 0o755)
        for name in CALLS:
            real = shutil.which(name, path=self.fakebin + ":" + REAL_PATH)
            if real is None:
                continue
            with open(os.path.join(self.shims, name), "w") as f:
                f.write(SHIM % {"name": name, "counter": self.counter, "real": real})
            os.chmod(os.path.join(self.shims, name), 0o755)

    def env(self, counted):
        path = (self.shims + ":" if counted else "") + self.fakebin + ":" + REAL_PATH
        env = {k: v for k, v in os.environ.items() if not k.startswith(("NALVEX_", "TESSAVID_", "OSTREVAN_"))}
        env.update(PATH=path, DEBIAN_FRONTEND="noninteractive", LC_ALL="C.UTF-8")
        return env

    def dpkg(self, *args, counted=False):
        # Bounded well inside the row's time (the maintainer scripts' own
        # waits are at most two minutes a program), so that a run that hangs
        # is reported with what it printed, and its process group ended.
        # The output goes to a file, not a pipe: a program the run started
        # outside its group (setsid) may hold that open after the group ends.
        path = os.path.join(self.work, "dpkg.out")
        with open(path, "wb") as f:
            proc = subprocess.Popen(["dpkg"] + list(args), stdout=f, stderr=subprocess.STDOUT, env=self.env(counted),
                                    cwd="/", start_new_session=True)
        try:
            code = proc.wait(timeout=DPKG_LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.wait()
            code = "timeout"
        with open(path, "rb") as f:
            out = f.read().decode(errors="replace")
        if code == "timeout":
            self.fail("dpkg %s did not end within %d s: %s" % (" ".join(args), DPKG_LIMIT, out))
        return code, out

    def status(self):
        return sh("dpkg-query", "-W", "-f", "${Status}", "nalvex").stdout.strip() or "unknown ok not-installed"

    def answers(self):
        said = sh("runuser", "-u", ACCOUNT, "--", PREFIX + "/bin/tessavid", "-version", cwd="/").stdout.strip()
        code = sh("curl", "-s", "-o", "/dev/null", "-m", "5", "-w", "%{http_code}",
                  "http://127.0.0.1:8088/fsstatus.json").stdout.strip()
        return said.endswith(": installed, running") and code == "401", "%s; HTTP %s" % (said or "nothing", code)

    def await_answer(self, what):
        end = time.monotonic() + 60
        while True:
            ok, said = self.answers()
            if ok or time.monotonic() > end:
                break
            time.sleep(0.2)
        if not ok:
            self.fail("%s: the server does not answer (%s)" % (what, said))
        return ok

    def ours(self):
        found = []
        for pid in os.listdir("/proc"):
            try:
                if pid.isdigit() and os.readlink("/proc/%s/exe" % pid).startswith(PREFIX + "/bin/"):
                    found.append(os.readlink("/proc/%s/exe" % pid) + " (pid %s)" % pid)
            except OSError:
                pass
        return found

    def start_by_hand(self):
        if self.systemd:
            subprocess.run([self.fakebin + "/systemctl", "restart", "ostrevan.service"], check=True,
                           env=self.env(False))
        else:
            subprocess.run(["sh", "-c", START_LINE], check=True, env=self.env(False))
        return self.await_answer("started as the package says")

    def plant(self):
        for rel, data in SHAPES.items():
            path = os.path.join(STATE, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            shutil.chown(path, ACCOUNT, ACCOUNT)
            os.chmod(path, 0o640 if rel.endswith("morlentconfig.conf") else 0o600)
            shutil.chown(os.path.dirname(path), ACCOUNT, ACCOUNT)

    def run(self):
        self.mount()
        self.make_shims()
        scenario = self.case["scenario"]
        new, old = self.case["new"], self.case["old"]
        kind = scenario.split("-")[0]
        if kind in ("upgrade", "reinstall", "remove"):
            code, out = self.dpkg("-i", old if kind == "upgrade" else new)
            if code != 0:
                self.fail("the package to upgrade from does not install: " + out)
                return self.report(False, 0)
            if self.systemd:
                open("/run/stand-in-systemd/enabled/ostrevan.service", "w").close()
            self.plant()
            if not self.start_by_hand():
                return self.report(False, 0)
        before = digest_tree(STATE) if os.path.isdir(STATE) else {}
        if self.case["point"]:
            with open(self.counter + ".at", "w") as f:
                f.write("%d\n" % self.case["point"])
        action = ("-r", "nalvex") if kind == "remove" else ("-i", new)
        code, out = self.dpkg(*action, counted=True)
        with open(self.counter) as f:
            calls = len(f.read().split("\n")) - 1
        killed = code == -9
        if os.path.exists(self.counter + ".at"):
            os.unlink(self.counter + ".at")
        log = ["dpkg %s: %s\n%s" % (" ".join(action), code, out)]
        if killed:
            # What the administrator does: finish what the package manager
            # left, else the same command again.
            code, out = self.dpkg("--configure", "-a")
            log.append("dpkg --configure -a: %s\n%s" % (code, out))
            wanted = "deinstall ok config-files" if kind == "remove" else "install ok installed"
            if code != 0 or self.status() not in (wanted, "unknown ok not-installed" if kind == "remove" else wanted):
                code, out = self.dpkg(*action)
                log.append("dpkg %s again: %s\n%s" % (" ".join(action), code, out))
        self.log = log
        if code == "timeout":
            # Said by dpkg() with what it printed: a run cut off is not judged.
            return self.report(killed, calls, log)
        self.judge(kind, code, out, before)
        return self.report(killed, calls, log)

    def judge(self, kind, code, out, before):
        status = self.status()
        if kind == "remove":
            left = self.ours()
            if code == 0:
                if status.split()[-1] not in ("config-files", "not-installed"):
                    self.fail("the removal ended 0, the package is %s" % status)
                if left:
                    self.fail("the removal ended 0 with %s running" % ", ".join(left))
            elif "not removed" not in out:
                self.fail("the removal failed without saying why: " + out)
        elif code != 0:
            if "did not start again" not in out:
                self.fail("dpkg ended %d without naming what did not start: %s" % (code, out))
        else:
            if status != "install ok installed":
                self.fail("dpkg ended 0, the package is %s" % status)
            ran = kind != "install" or self.systemd
            if ran and kind == "upgrade" and not self.systemd and "Unpacking" not in self.log[0] \
                    and "nalvex: ostrevan: stopped" in self.log[0] and NOTHING_FOUND in out:
                # The previous release's prerm writes down what it stopped
                # only at its end: killed after a stop, nothing tells the new
                # postinst, which says so and names the start line.
                self.start_by_hand()
            elif ran:
                self.await_answer("dpkg ended 0")
                if "tessavid says running" not in out:
                    self.fail("dpkg ended 0 without saying the server runs: " + out)
            else:
                if "no service was enabled or started" not in out:
                    self.fail("a fresh install without systemd did not say it started nothing: " + out)
                if self.ours():
                    self.fail("a fresh install without systemd left %s running" % self.ours())
                self.start_by_hand()
        after = digest_tree(STATE) if os.path.isdir(STATE) else {}
        for rel, digest in before.items():
            if rel not in after:
                self.fail("%s lost" % rel)
            elif after[rel] != digest:
                self.fail("%s changed" % rel)
        if kind != "remove" and os.path.isdir(STATE):
            for conf in ("tessavid.conf", "tessavidlistener.conf"):
                path = os.path.join(STATE, ".config", conf)
                if os.path.join(".config", conf) in before:
                    continue
                with open(os.path.join(PREFIX, "share/defaults", conf), "rb") as f:
                    shipped = f.read()
                try:
                    with open(path, "rb") as f:
                        written = f.read()
                    st = os.stat(path)
                    if written != shipped:
                        self.fail("%s is not the shipped settings (%d of %d bytes)" % (path, len(written), len(shipped)))
                    if (st.st_mode & 0o777, st.st_uid) != (0o600, pwd.getpwnam(ACCOUNT).pw_uid):
                        self.fail("%s is mode %o of uid %d" % (path, st.st_mode & 0o777, st.st_uid))
                except OSError as e:
                    self.fail("%s: %s" % (path, e))
            left = [n for n in os.listdir(os.path.join(STATE, ".config"))
                    if n.startswith((".tessavid.conf.", ".tessavidlistener.conf."))]
            if left:
                self.fail("a write left in .config: %s" % left)

    def report(self, killed, calls, log=()):
        return {"failures": self.failures, "killed": killed, "calls": calls, "log": list(log)}


def inside(case_file):
    with open(case_file) as f:
        case = json.load(f)
    work = tempfile.mkdtemp(prefix="pkgkilled-", dir=case["tmp"])
    os.chmod(work, 0o755)
    machine = Machine(work, case)
    try:
        result = machine.run()
    except Exception as e:  # reported to the driver, which fails the row
        result = machine.report(False, 0, ["%s: %s" % (type(e).__name__, e)])
        result["failures"].append("the case did not run: %s" % e)
    print("RESULT " + json.dumps(result))


# ---- the driver


def control(version, size):
    return ("Package: nalvex\nVersion: %s\nArchitecture: %s\nMaintainer: nalvex maintainers <nalvex@orvenna.example>\n"
            "Installed-Size: %d\nSection: misc\nPriority: optional\nDescription: Fiscal server for online cash registers\n"
            " The package as the build makes it, for the killed-scripts rows.\n"
            % (version, sh("dpkg", "--print-architecture").stdout.strip(), size))


def build_package(stage, scripts, version, out):
    """The build's files and the given maintainer scripts, as a package."""
    root = out + ".root"
    shutil.copytree(stage, root, symlinks=True)
    os.makedirs(os.path.join(root, "DEBIAN"))
    size = sum(os.path.getsize(os.path.join(b, n)) for b, _, fs in os.walk(root) for n in fs) // 1024
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write(control(version, size))
    for name, text in scripts.items():
        path = os.path.join(root, "DEBIAN", name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "-b", root, out], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(root)
    return out


class KilledScripts(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="pkgkilled-")
        os.chmod(cls.tmp, 0o755)
        stage = os.path.join(cls.tmp, "stage")
        subprocess.run(["cmake", "--install", BUILD, "--strip"], env=dict(os.environ, DESTDIR=stage), check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(BUILD, "generated", "nalvexcommit.cmake")) as f:
            version = re.search(r'NALVEX_PACKAGE_VERSION "([^"]+)"', f.read()).group(1)
        current = {}
        for name in ("preinst", "postinst", "prerm", "postrm"):
            with open(os.path.join(BUILD, "packaging", "debian", name)) as f:
                current[name] = f.read()
        previous = {}
        for name in ("postinst", "prerm", "postrm"):
            with open(os.path.join(PREVIOUS, name + ".in")) as f:
                previous[name] = (f.read().replace("@NALVEX_ACCOUNT@", ACCOUNT).replace("@NALVEX_STATE@", STATE)
                                  .replace("@NALVEX_PREFIX@", PREFIX))
        cls.new = build_package(stage, current, version, os.path.join(cls.tmp, "nalvex_new.deb"))
        cls.old = build_package(stage, previous, PREVIOUS_VERSION, os.path.join(cls.tmp, "nalvex_old.deb"))
        shutil.rmtree(stage)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_case(self, scenario, point):
        case_file = os.path.join(self.tmp, "case.json")
        with open(case_file, "w") as f:
            json.dump({"scenario": scenario, "point": point, "new": self.new, "old": self.old, "tmp": self.tmp}, f)
        began = time.monotonic()
        # --kill-child: a case ended at its limit takes its whole process
        # namespace (the programs it started) with it.
        proc = subprocess.Popen(["unshare", "-m", "-n", "-p", "-f", "--kill-child", "--mount-proc", "--propagation",
                                 "private", sys.executable, os.path.abspath(__file__), "--inside", case_file],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = proc.communicate(timeout=CASE_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            self.fail("%s killed at call %d did not end within %d s: %s %s"
                      % (scenario, point, CASE_LIMIT, out[-3000:], err[-3000:]))
        print("%s killed at call %d: %.0f s" % (scenario, point, time.monotonic() - began), file=sys.stderr)
        line = [l for l in out.split("\n") if l.startswith("RESULT ")]
        self.assertTrue(line, "the case did not report: %s %s" % (out[-3000:], err[-3000:]))
        for name in os.listdir(self.tmp):
            if name.startswith("pkgkilled-"):
                shutil.rmtree(os.path.join(self.tmp, name), ignore_errors=True)
        return json.loads(line[-1][len("RESULT "):])

    def scenario(self, scenario):
        print("NALVEX_TEST_SEED=%d" % SEED, file=sys.stderr)
        whole = self.run_case(scenario, 0)
        self.assertEqual(whole["failures"], [], "\n".join(whole["log"]))
        total = whole["calls"]
        self.assertGreater(total, 2, "\n".join(whole["log"]))
        rnd = random.Random("%d %s" % (SEED, scenario))
        if os.environ.get("NALVEX_KILL_AT"):
            points = [int(p) for p in os.environ["NALVEX_KILL_AT"].split(",")]
        elif os.environ.get("NALVEX_EVERY_CALL") == "1":
            points = range(1, total + 1)
        else:
            points = sorted(rnd.sample(range(1, total + 1), min(POINTS, total)))
        killed = 0
        for point in points:
            with self.subTest(scenario=scenario, killed_at_call=point, of=total):
                got = self.run_case(scenario, point)
                killed += got["killed"]
                self.assertEqual(got["failures"], [], "\n".join(got["log"]))
        print("%s: %d calls, killed at %s (%d reached)" % (scenario, total, list(points), killed), file=sys.stderr)

    def test_install(self):
        self.scenario("install")

    def test_install_systemd(self):
        self.scenario("install-systemd")

    def test_upgrade(self):
        self.scenario("upgrade")

    def test_upgrade_systemd(self):
        self.scenario("upgrade-systemd")

    def test_reinstall(self):
        self.scenario("reinstall")

    def test_reinstall_systemd(self):
        self.scenario("reinstall-systemd")

    def test_remove(self):
        self.scenario("remove")

    def test_remove_systemd(self):
        self.scenario("remove-systemd")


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
    probe = sh("unshare", "-m", "-n", "-p", "-f", "--propagation", "private", "true")
    if probe.returncode != 0:
        print("skipped: no private namespaces can be made here: %s" % probe.stderr.strip())
        sys.exit(SKIP)
    # The cases see the machine's /etc, /usr and /var through overlays: an
    # installation test that changes the machine's package database under
    # them (check-package.sh, of this suite or of another beside it) would
    # leave their copies stale. The same lock serialises them.
    lock = row_lock.take()
    if lock is None:
        print("another installation test held %s for 25 minutes" % row_lock.PATH)
        sys.exit(1)
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])


if __name__ == "__main__":
    main()
