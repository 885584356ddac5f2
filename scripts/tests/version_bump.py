#!/usr/bin/env python3
"""One version: a bump of the top CMakeLists.txt's project(VERSION) alone
changes every place the version shows. A scratch copy of the sources gets
another version in that line only and is configured: the generated version
header, the changelog's top entry and the package version are the new one.
With NALVEX_VERSION_BUMP_BUILD=1 the copy also builds the programs and the
tests that compare with the version, and runs those tests and each program's
--version there (minutes, even with ccache: run by hand). The copy lives in
a temporary folder, never in the source tree; ccache is used when present.

Usage: version_bump.py <build dir>"""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(SOURCE, "build")
BUMPED = "9.8.7"
# The targets whose sources or tests carry the version, and the tests that
# compare with it.
TARGETS = ["tessavid", "ostrevan", "sessionstore", "glimstead", "brasscore_versions", "brassserial_library"]
TESTS = r"^(brasscore\.versions|brassserial\.library)$"


def cache_value(build, key):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split("=", 1)[1].strip()
    return ""


class VersionBump(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The copy lies in a temporary folder of its own, never in the source
        # tree, and goes also when its set-up fails (tearDownClass does not
        # run then).
        cls.tmp = tempfile.mkdtemp(prefix="version-bump-")
        try:
            cls.make_copy()
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def make_copy(cls):
        cls.src = os.path.join(cls.tmp, "src")
        files = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                               check=True, capture_output=True).stdout.decode().split("\0")
        for name in filter(None, files):
            source = os.path.join(SOURCE, name)
            if not os.path.isfile(source):
                continue
            target = os.path.join(cls.src, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)
        top = os.path.join(cls.src, "CMakeLists.txt")
        with open(top, encoding="utf-8") as f:
            text = f.read()
        cls.version = re.search(r"^project\(nalvex VERSION (\S+) ", text, re.M).group(1)
        bumped, count = re.subn(r"^(project\(nalvex VERSION )\S+ ", r"\g<1>%s " % BUMPED, text, flags=re.M)
        assert count == 1, "no project(VERSION) line"
        with open(top, "w", encoding="utf-8") as f:
            f.write(bumped)
        cls.build = os.path.join(cls.src, "build")
        env = dict(os.environ)
        # ccache when the machine has it (scripts/packages.txt does not
        # install it), with the copy as its base folder: the compiler sees
        # the same relative paths as in a build of the tree.
        if shutil.which("ccache"):
            env.update(CMAKE_CXX_COMPILER_LAUNCHER="ccache", CMAKE_C_COMPILER_LAUNCHER="ccache", CCACHE_BASEDIR=cls.src)
        else:
            env.pop("CMAKE_CXX_COMPILER_LAUNCHER", None)
            env.pop("CMAKE_C_COMPILER_LAUNCHER", None)
        cls.env = env
        generator = cache_value(BUILD, "CMAKE_GENERATOR") or "Ninja"
        subprocess.run(["cmake", "-S", cls.src, "-B", cls.build, "-G", generator,
                        "-DCMAKE_BUILD_TYPE=" + (cache_value(BUILD, "CMAKE_BUILD_TYPE") or "RelWithDebInfo")],
                       check=True, env=env, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_configured_with_the_bumped_version(self):
        self.assertNotEqual(self.version, BUMPED)
        with open(os.path.join(self.build, "generated", "nalvexversion.h"), encoding="utf-8") as f:
            self.assertIn('#define NALVEX_VERSION "%s"' % BUMPED, f.read())
        with gzip.open(os.path.join(self.build, "packaging", "changelog.gz"), "rt", encoding="utf-8") as f:
            changelog = f.read()
        self.assertTrue(changelog.startswith("nalvex (%s) stable; urgency=medium\n" % BUMPED), changelog[:200])
        # The entries written before stay below it, unchanged.
        self.assertIn("\nnalvex (%s) stable" % self.version, changelog)
        with open(os.path.join(self.build, "CPackConfig.cmake"), encoding="utf-8") as f:
            self.assertIn('set(CPACK_PACKAGE_VERSION "%s")' % BUMPED, f.read())
        # The copy is no git work tree (as a tarball's sources): its build
        # says so, and the package version is the version alone.
        with open(os.path.join(self.build, "generated", "nalvexcommit.h"), encoding="utf-8") as f:
            self.assertIn('#define NALVEX_BUILD_VERSION "%s (commit unknown)"' % BUMPED, f.read())
        with open(os.path.join(self.build, "generated", "nalvexcommit.cmake"), encoding="utf-8") as f:
            self.assertIn('set(NALVEX_PACKAGE_VERSION "%s")' % BUMPED, f.read())

    @unittest.skipUnless(os.environ.get("NALVEX_VERSION_BUMP_BUILD") == "1", "NALVEX_VERSION_BUMP_BUILD=1 builds it")
    def test_built_programs_and_version_checks(self):
        subprocess.run(["cmake", "--build", self.build, "--parallel", os.environ.get("JOBS", "3"), "--target"]
                       + TARGETS, check=True, env=self.env, stdout=subprocess.DEVNULL)
        for program in ("tessavid", "ostrevan", "sessionstore", "glimstead"):
            env = dict(os.environ, ALLUSERSPROFILE=self.tmp, QT_QPA_PLATFORM="offscreen")
            out = subprocess.run([os.path.join(self.build, "bin", program), "--version"], env=env, cwd="/",
                                 capture_output=True, text=True, timeout=60).stdout
            self.assertTrue(out.startswith("%s %s (commit unknown)" % (program, BUMPED)), (program, out))
        run = subprocess.run(["ctest", "-R", TESTS, "--output-on-failure"], cwd=self.build, capture_output=True,
                             text=True, timeout=900)
        self.assertEqual(run.returncode, 0, run.stdout[-4000:] + run.stderr[-2000:])
        self.assertIn("100% tests passed", run.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
