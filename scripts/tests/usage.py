#!/usr/bin/env python3
"""Every program and script a person runs prints its usage on -h: on its
standard output, with exit status 0, without starting anything (no window,
no service, no socket). Usage: usage.py <build dir>"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(SOURCE, "build")
PY = sys.executable


def build_version():
    """The version with the build's commit, as the build made it:
    "<project(VERSION)> (commit <commit>)"."""
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        version = re.search(r"^project\(\S+ VERSION (\S+)", f.read(), re.M).group(1)
    with open(os.path.join(BUILD, "generated", "nalvexcommit.h"), encoding="utf-8") as f:
        commit = re.search(r'^#define NALVEX_COMMIT "([^"]+)"', f.read(), re.M).group(1)
    return "%s (commit %s)" % (version, commit)


# (name, command, texts the usage must show). The service programs' verbs
# (tessavid, ostrevan, sessionstore) are tested with their service layer.
TOOLS = [
    ("glimstead", [os.path.join(BUILD, "bin", "glimstead"), "-h"], ["Usage: glimstead", "--help"]),
    ("glimstead --version", [os.path.join(BUILD, "bin", "glimstead"), "--version"], ["glimstead %s\n" % build_version()]),
    ("boardsim", [os.path.join(BUILD, "bin", "boardsim"), "-h"], ["Usage:"]),
    ("boardsimctl", [os.path.join(BUILD, "bin", "boardsimctl"), "-h"], ["usage: boardsimctl", "provision"]),
    ("ofdemu", [os.path.join(BUILD, "bin", "ofdemu"), "-h"], ["Usage:"]),
    ("handover.py", [PY, os.path.join(SOURCE, "scripts", "demo", "handover.py"), "-h"],
     ["handover.py SESSION.json", "tessavidcommander"]),
    ("mkpki", [PY, os.path.join(SOURCE, "emulators", "cloudemu", "mkpki"), "-h"],
     ["mkpki DIR client NAME --serial N --ver V --hash H"]),
    ("mkpki client", [PY, os.path.join(SOURCE, "emulators", "cloudemu", "mkpki"), "DIR", "client", "-h"],
     ["--ver", "--hash"]),
    ("cloudemu", [PY, os.path.join(SOURCE, "emulators", "cloudemu", "cloudemu"), "-h"], ["--pki"]),
    ("updatehost.py", [PY, os.path.join(SOURCE, "emulators", "updatehost", "updatehost.py"), "-h"], ["--root"]),
]


class Usage(unittest.TestCase):
    def test_every_tool(self):
        with tempfile.TemporaryDirectory() as root:
            # A root of its own and no display: a program that started
            # anything would show it here (or fail for want of a screen).
            env = dict(os.environ, ALLUSERSPROFILE=root, HOME=root, XDG_RUNTIME_DIR=root, NALVEX_DRY_RUN="1")
            env.pop("DISPLAY", None)
            env.pop("QT_QPA_PLATFORM", None)
            for name, command, texts in TOOLS:
                with self.subTest(tool=name):
                    done = subprocess.run(command, env=env, cwd=root, capture_output=True, text=True, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    for text in texts:
                        self.assertIn(text, done.stdout)
            self.assertEqual(os.listdir(root), [], "a tool wrote into the work root")


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
