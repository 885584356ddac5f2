#!/usr/bin/env python3
"""Road: the configurator and the services manager over a shop's stack.

- glimstead, the configurator, in Russian as a shop's desktop has it,
  logged in through the cloud emulator, shows both registers of the shop
  after a day of receipts, and each register's status with its shift state
  (one register closed its shift, the other is still open); screenshots, at
  the size each window first shows, go to <build>/artefacts/roads/.
- ostrevan, the services manager, runs the fiscal server from its run queue
  and starts it again after a kill -9; the next receipt succeeds.
- glimstead run by a desktop user (not root) who is a member of the
  installation's group "nalvex" reads the installer's settings, trusts the
  cloud emulator's CA from them, logs in over HTTPS and hands the session to
  the server on its command socket.

The configurator talks to the fiscal server on localhost:8088 and the
services manager guards 127.0.0.1:65002, both fixed: the road runs in a
network namespace of its own (unshare, as root), so neither port is shared
with a test running beside it. Without one (not root, no unshare) or
without an X server (run it under xvfb-run) the road is skipped.

Usage: gui_roads.py <build dir>"""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shopday_mix as mix  # noqa: E402
import stack  # noqa: E402

BUILD = stack.main_args()
GLIMSTEAD_PORT = 8088
DEALER = {"login": "dealer@example.ru", "password": "secret"}
# The window titles the configurator shows in each language (regular
# expressions for xdotool): login dialog, main window, a register's status.
TITLES = {
    "en_US": ("Fiscal server configurator$", r"Fiscal server configurator \(v", "Cashbox .*#", "#"),
    "ru_RU": ("Конфигуратор фискального сервера$", r"Конфигуратор фискального сервера \(в", "Касса .*№", "№"),
}


def in_own_network():
    """Re-runs this program in a new network namespace with loopback up;
    returns False when that is not possible (the road is then skipped)."""
    if os.environ.get("ROADS_NETNS") == "1":
        return True
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return False
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
    if probe.returncode != 0:
        return False
    env = dict(os.environ, ROADS_NETNS="1")
    args = [sys.executable, os.path.abspath(__file__), BUILD] + sys.argv[1:]
    done = subprocess.run(["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + args, env=env)
    sys.exit(done.returncode)


def png(path, width, height, rows):
    """Writes 8-bit RGB rows (bytes of width*3) as a PNG file."""
    raw = b"".join(b"\0" + row for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def screenshot(path, window="root"):
    """A window (or the whole screen) through xwd, kept as PNG; the RGB rows
    are returned for a look at what was drawn."""
    args = ["xwd", "-silent"] + (["-root"] if window == "root" else ["-id", str(window)])
    data = subprocess.run(args, capture_output=True, check=True, timeout=30).stdout
    header = struct.unpack(">25I", data[:100])
    header_size, width, height = header[0], header[4], header[5]
    byte_order, bpp, bytes_per_line, ncolors = header[7], header[11], header[12], header[19]
    if bpp != 32:
        raise RuntimeError("screen depth %d not handled" % bpp)
    pixels = data[header_size + 12 * ncolors:]
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + width * 4]
        if byte_order == 0:  # B G R x
            b, g, r = line[0::4], line[1::4], line[2::4]
        else:  # x R G B
            r, g, b = line[1::4], line[2::4], line[3::4]
        row = bytearray(width * 3)
        row[0::3], row[1::3], row[2::3] = r, g, b
        rows.append(bytes(row))
    png(path, width, height, rows)
    return rows


def colours(rows):
    return len({row[x:x + 3] for row in rows[::4] for x in range(0, len(row), 12)})


def xdotool(*args, check=True):
    done = subprocess.run(["xdotool"] + [str(a) for a in args], capture_output=True, text=True, timeout=60)
    if check and done.returncode != 0:
        raise RuntimeError("xdotool %s: %s" % (" ".join(map(str, args)), done.stderr))
    return done.stdout.strip()


def window(name, seconds=60):
    """The id of the first visible window whose title matches name."""
    found = stack.wait_for(lambda: xdotool("search", "--onlyvisible", "--name", name, check=False), seconds,
                           "a window %r" % name, step=0.2)
    return found.split()[0]


def log_in(locale="en_US"):
    """Types the dealer's login and password into the configurator's login
    dialog; returns the main window that follows."""
    login = window(TITLES[locale][0])
    xdotool("windowactivate", "--sync", login, check=False)
    xdotool("windowfocus", "--sync", login)
    xdotool("type", "--delay", "20", DEALER["login"])
    xdotool("key", "Tab")
    xdotool("type", "--delay", "20", DEALER["password"])
    xdotool("key", "Return")
    return window(TITLES[locale][1])


def row_centres(rows):
    """The vertical centres of the register table's rows in a picture of the
    main window, found by the row numbers of the table's vertical header
    (the dark pixels in the leftmost columns below the tool bar)."""
    dark = [y for y in range(len(rows) // 8, len(rows) * 9 // 10)
            if any(sum(rows[y][x * 3:x * 3 + 3]) < 200 for x in range(4, 14))]
    runs = []
    for y in dark:
        if runs and y - runs[-1][1] < 8:  # one glyph, or a glyph with a gap
            runs[-1][1] = y
        else:
            runs.append([y, y])
    return [(a + b) // 2 for a, b in runs]


def alive(pid):
    state = stack.read_text("/proc/%d/stat" % pid).rsplit(")", 1)[-1].split()
    return bool(state) and state[0] not in ("Z", "X")


def registers(answer):
    """The register entries (maps with a serial) of a status answer."""
    found = []
    if isinstance(answer, dict):
        if "serial" in answer and "fsStatus" in answer:
            return [answer]
        answer = list(answer.values())
    if isinstance(answer, list):
        for item in answer:
            found += registers(item)
    return found


class GuiRoads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get("ROADS_NETNS") != "1":
            raise unittest.SkipTest("no network namespace of its own (needs root and unshare)")
        if not os.environ.get("DISPLAY") or not shutil.which("xdotool") or not shutil.which("xwd"):
            raise unittest.SkipTest("no X server or no xdotool/xwd: run under xvfb-run")
        cls.artefacts = os.path.join(BUILD, "artefacts", "roads")
        os.makedirs(cls.artefacts, exist_ok=True)
        cls.glimstead = cls.ostrevan = cls.member = None
        # The installation's group, as the package makes it; the server
        # shares its command socket with it when it starts.
        if subprocess.run(["getent", "group", "nalvex"], capture_output=True).returncode != 0:
            subprocess.run(["groupadd", "--system", "nalvex"], check=True)
        cls.group = int(subprocess.run(["getent", "group", "nalvex"], capture_output=True, text=True,
                                       check=True).stdout.split(":")[2])
        cls.s = stack.fiscalised_stack(BUILD, boards=2, name="gui", port=GLIMSTEAD_PORT)
        try:
            cls.shop_day()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for proc in (cls.glimstead, cls.ostrevan, cls.member):
            stack.Stack._stop(proc)
        cls.s.close()

    @classmethod
    def shop_day(cls):
        """A short day: receipts on both registers; the first closes its shift,
        the second stays open."""
        for b in (0, 1):
            client = {"clientId": stack.CLIENT_ID, "frmodel": str(stack.MODEL), "frserial": str(stack.SERIALS[b])}
            for r in mix.make_day("gui%d" % b, 6, 2, seed=b):
                status, _, _, data = cls.s.call("POST", "/fiscalcheck.%s?%s" % (r.fmt, cls.s.client(b)),
                                                r.body(client), fmt=r.fmt)
                if status != 200:
                    raise RuntimeError("receipt %s: %s %s" % (r.session, status, data[:300]))
        status, answer = cls.s.close_shift(0)
        if status != 200 or answer["document"].get("result", 0) != 0:
            raise RuntimeError("Z report: %s %s" % (status, answer))

    def manager_status(self):
        """GET /manager/morlentstatus.json as the configurator asks it."""
        status, _, _, data = self.s.call("GET", "/manager/morlentstatus.json", login="%s.7" % DEALER["login"],
                                         password=DEALER["password"])
        self.assertEqual(status, 200, data[:300])
        return json.loads(data)

    def test_configurator_shows_both_registers_and_their_shifts(self):
        # The cloud emulator for the configurator's login (plain HTTP on
        # loopback); the stack stops it.
        self.s.cloud = self.s.cloud or stack.Cloud(self.s.root, login=DEALER["login"])
        plain = self.s.cloud.plain
        home = os.path.join(self.s.root, "home")
        runtime = os.path.join(self.s.root, "xdg")
        for d in (home, runtime):
            os.makedirs(d, mode=0o700, exist_ok=True)
        # In Russian, as a shop's desktop has it: the locale in the settings,
        # the translation where the installation puts it.
        locale = "ru_RU"
        translations = os.path.join(self.s.work, "translations")
        os.makedirs(translations, exist_ok=True)
        shutil.copyfile(os.path.join(BUILD, "translations", "glimstead_ru.qm"),
                        os.path.join(translations, "glimstead_ru.qm"))
        with open(os.path.join(self.s.work, ".config", "morlentconfig.conf"), "w") as f:
            f.write("[PROCESSING]\nhost=127.0.0.1\nport=%d\nscheme=HTTP\n[INIT]\nlocale=%s\n" % (plain, locale))
        os.chmod(os.path.join(self.s.work, ".config", "morlentconfig.conf"), 0o600)
        env = dict(self.s.env, HOME=home, XDG_RUNTIME_DIR=runtime, LANG="C.UTF-8")
        env.pop("LD_LIBRARY_PATH", None)
        self.__class__.glimstead = stack.spawn([os.path.join(self.s.bin, "glimstead")],
                                               os.path.join(self.s.root, "glimstead.out"), env)
        main = log_in(locale)
        _, _, status_title, number_sign = TITLES[locale]

        # The configurator asks the server for the registers' status.
        access = os.path.join(self.s.work, "logs")
        served = lambda: any("GET /manager/morlentstatus.json 200" in stack.read_text(os.path.join(access, name))  # noqa
                             for name in os.listdir(access) if name.endswith(".access"))
        stack.wait_for(served, 60, "the configurator's status request")
        time.sleep(1)  # one more repaint after the table was filled
        xdotool("windowactivate", "--sync", main, check=False)
        geometry = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", main).splitlines())
        rows = screenshot(os.path.join(self.artefacts, "glimstead-registers.png"), main)
        self.assertGreater(colours(rows), 8, "the main window is blank")
        centres = row_centres(rows)
        self.assertEqual(len(centres), 2, "rows of the register table: %s" % centres)

        # What the configurator was told: both registers, the first with its
        # shift closed, the second with its shift open.
        shifts = {str(box.get("serial")): stack.find_key(box, "cycleIsOpen") or 0
                  for box in registers(self.manager_status())}
        self.assertEqual(shifts, {"100001": 0, "100002": 1})

        # Each register's status dialog, with its shift state (the table's
        # order is the server's).
        shown = []
        for centre in centres:
            xdotool("mousemove", "--sync", int(geometry["X"]) + 60, int(geometry["Y"]) + centre)
            xdotool("click", "--repeat", "2", "--delay", "80", "1")
            dialog = window(status_title, 20)
            serial = xdotool("getwindowname", dialog).rsplit(number_sign, 1)[-1]
            shown.append(serial)
            # As it first shows: it sizes itself to every row down to the
            # shift's.
            time.sleep(0.5)
            shot = screenshot(os.path.join(self.artefacts, "glimstead-register-%s.png" % serial), dialog)
            self.assertGreater(colours(shot), 4)
            xdotool("windowactivate", "--sync", dialog, check=False)
            xdotool("key", "Escape")
            stack.wait_for(lambda: dialog not in xdotool("search", "--onlyvisible", "--name", status_title,
                                                         check=False).split(), 20, "the dialog to close")
        self.assertEqual(sorted(shown), ["100001", "100002"])


    def test_configurator_as_group_member_logs_in_over_https(self):
        nobody = 65534
        self.s.cloud = self.s.cloud or stack.Cloud(self.s.root, login=DEALER["login"])
        # What the installer leaves: the work root passable and .config
        # readable by the group; the settings point at the HTTPS emulator and
        # name its CA, readable by the group too. Every other file stays the
        # server's (root's) alone.
        conf = os.path.join(self.s.work, ".config")
        ca = os.path.join(conf, "cloud-ca.pem")
        shutil.copyfile(os.path.join(self.s.root, "pki", "ca.pem"), ca)
        settings = os.path.join(conf, "morlentconfig.conf")
        with open(settings, "w") as f:
            f.write("[PROCESSING]\nhost=127.0.0.1\nport=%d\nscheme=HTTPS\ncaFile=%s\n[INIT]\nlocale=en_US\n"
                    % (self.s.cloud.port, ca))
        for path, mode in ((self.s.root, 0o711), (self.s.work, 0o710), (conf, 0o750), (ca, 0o640),
                           (settings, 0o640)):
            os.chown(path, -1, self.group)
            os.chmod(path, mode)
        run = os.path.join(self.s.work, "run")
        socket_path = os.path.join(run, "tessavidcommander")
        self.assertEqual((os.stat(run).st_gid, os.stat(run).st_mode & 0o7777), (self.group, 0o710))
        self.assertEqual((os.stat(socket_path).st_gid, os.stat(socket_path).st_mode & 0o777), (self.group, 0o660))
        # The desktop user's own folders and its copy of the X cookie.
        home = os.path.join(self.s.root, "member-home")
        runtime = os.path.join(self.s.root, "member-xdg")
        for d in (home, runtime):
            os.makedirs(d, mode=0o700, exist_ok=True)
            os.chown(d, nobody, nobody)
        env = dict(self.s.env, HOME=home, XDG_RUNTIME_DIR=runtime, LANG="C.UTF-8")
        env.pop("LD_LIBRARY_PATH", None)
        if os.environ.get("XAUTHORITY"):
            cookie = os.path.join(home, ".Xauthority")
            shutil.copyfile(os.environ["XAUTHORITY"], cookie)
            os.chown(cookie, nobody, nobody)
            env["XAUTHORITY"] = cookie
        program = os.path.join(self.s.bin, "glimstead")
        probe = subprocess.run(["setpriv", "--reuid=%d" % nobody, "--regid=%d" % nobody,
                                "--groups=%d" % self.group, "test", "-x", program])
        if probe.returncode != 0:
            self.skipTest("the build folder is closed to other users")
        logs = os.path.join(self.s.work, "logs")

        def server_log():
            return "".join(stack.read_text(os.path.join(logs, n)) for n in sorted(os.listdir(logs))
                           if n.endswith("tessavid.log"))
        log_before = server_log()
        self.__class__.member = stack.spawn(
            ["setpriv", "--reuid=%d" % nobody, "--regid=%d" % nobody, "--groups=%d" % self.group, program],
            os.path.join(self.s.root, "glimstead-member.out"), env)
        main = log_in()
        # The session reached the server over its command socket.
        stack.wait_for(lambda: "LOCAL request" in server_log()[len(log_before):], 60,
                       "the hand-over of the member's session")
        self.assertNotIn("LOCAL connection of uid %d refused" % nobody, server_log()[len(log_before):])
        logins = [r for r in self.s.cloud.log().get("requests", []) if "LoginSession" in r.get("path", "")]
        self.assertTrue(logins, "no login reached the cloud emulator")
        time.sleep(1)
        xdotool("windowactivate", "--sync", main, check=False)
        rows = screenshot(os.path.join(self.artefacts, "glimstead-member.png"), main)
        self.assertGreater(colours(rows), 8, "the main window is blank")
        # The desktop user kept its log to itself; it read the settings.
        own_logs = os.path.join(home, ".local", "state", "nalvex", "logs")
        text = "".join(stack.read_text(os.path.join(own_logs, n)) for n in os.listdir(own_logs))
        self.assertNotIn("cannot be read", text)
        self.assertIn("certificate(s) trusted besides the system's", text)
        stack.Stack._stop(self.member)
        self.__class__.member = None

    def test_services_manager_restarts_a_killed_server(self):
        # A copy of the server of its own: ostrevan ends leftovers of its queue
        # programs by their executable, and the build's tessavid serves the
        # tests running beside this one.
        own_bin = os.path.join(self.s.root, "bin")
        os.makedirs(own_bin, mode=0o755, exist_ok=True)
        shutil.copy2(os.path.join(self.s.bin, "tessavid"), own_bin)
        queue_dir = os.path.join(self.s.work, ".config", "trellmon")
        os.makedirs(queue_dir, mode=0o700, exist_ok=True)
        with open(os.path.join(queue_dir, "services.q"), "w") as f:
            json.dump({"defaultExePath": own_bin, "services": [
                {"name": "tessavid", "description": "fiscal server", "exePath": None, "workDir": None,
                 "params": ["-exec"]}]}, f)
        os.chmod(os.path.join(queue_dir, "services.q"), 0o600)
        self.s.stop_server()
        self.__class__.ostrevan = stack.spawn([os.path.join(self.s.bin, "ostrevan"), "-exec"],
                                              os.path.join(self.s.root, "ostrevan.out"), self.s.env)

        def server_pid():
            children = os.path.join(self.s.work, "run", "ostrevan.children")
            for line in stack.read_text(children).splitlines():
                parts = line.split(None, 1)
                if len(parts) == 2 and parts[1].strip() == os.path.join(own_bin, "tessavid"):
                    pid = int(parts[0])
                    if alive(pid):
                        return pid
            return None

        def serving():
            try:
                return self.s.fs_status(0)
            except (OSError, RuntimeError):
                return None
        first = stack.wait_for(server_pid, 60, "ostrevan to start the fiscal server")
        stack.wait_for(serving, 60, "the fiscal server under ostrevan")
        os.kill(first, signal.SIGKILL)
        second = stack.wait_for(lambda: (server_pid() or first) != first and server_pid(), 60,
                                "ostrevan to start the fiscal server again")
        self.assertNotEqual(second, first)
        stack.wait_for(serving, 60, "the restarted fiscal server")
        status, answer = self.s.receipt(1, "gui-after-restart")
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["document"].get("result", 0), 0, answer)
        # Stopping the services manager stops the server it runs.
        self.ostrevan.terminate()
        self.assertEqual(self.ostrevan.wait(60), 0)
        stack.wait_for(lambda: not alive(second), 30, "the fiscal server to end with ostrevan")


if __name__ == "__main__":
    in_own_network()
    unittest.main(verbosity=2)
