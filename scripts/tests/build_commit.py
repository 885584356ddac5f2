#!/usr/bin/env python3
"""Every build says its commit: cmake/BuildCommit.cmake, run on scratch git
repositories, writes the commit (12 hex digits, "-dirty" for changed tracked
files, "unknown" without a work tree of the sources' own) into the header the
programs print and the package version "<version>+git<commit time>.<commit>",
which the package manager orders by the commit's time. Files are rewritten
only when their content changes (nothing is compiled again for a build of the
same commit). Usage: build_commit.py"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE, "cmake", "BuildCommit.cmake")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def found(out):
    """(commit, package version) the script wrote into <out>."""
    header = read(os.path.join(out, "nalvexcommit.h"))
    commit = re.search(r'^#define NALVEX_COMMIT "([^"]*)"$', header, re.M).group(1)
    build = re.search(r'^#define NALVEX_BUILD_VERSION "([^"]*)"$', header, re.M).group(1)
    assert build == "1.2.3 (commit %s)" % commit, build
    cmake = read(os.path.join(out, "nalvexcommit.cmake"))
    assert 'set(NALVEX_COMMIT "%s")' % commit in cmake, cmake
    package = re.search(r'^set\(NALVEX_PACKAGE_VERSION "([^"]*)"\)$', cmake, re.M).group(1)
    return commit, package


@unittest.skipUnless(shutil.which("git") and shutil.which("dpkg"), "needs git and dpkg")
class BuildCommit(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="build-commit-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.repo = os.path.join(self.tmp, "src")
        self.out = os.path.join(self.tmp, "generated")
        os.makedirs(self.out)
        os.makedirs(self.repo)
        self.git("init", "-q")
        with open(os.path.join(self.repo, "a.txt"), "w") as f:
            f.write("one\n")
        self.commit("2026-01-02T03:04:05+03:00")

    def git(self, *args, env=None):
        return subprocess.run(["git", "-C", self.repo, *args], check=True, capture_output=True, text=True,
                              env=dict(os.environ, **(env or {}))).stdout.strip()

    def commit(self, when):
        # Author and committer set here, whatever the machine's git knows.
        env = {"GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.org", "GIT_COMMITTER_NAME": "t",
               "GIT_COMMITTER_EMAIL": "t@example.org", "GIT_AUTHOR_DATE": when, "GIT_COMMITTER_DATE": when}
        self.git("add", "-A")
        self.git("commit", "-q", "-m", "change", env=env)
        return self.git("rev-parse", "--short=12", "HEAD")

    def run_script(self, source=None):
        subprocess.run(["cmake", "-DSOURCE_DIR=" + (source or self.repo), "-DOUTPUT_DIR=" + self.out,
                        "-DPROJECT_VERSION=1.2.3", "-P", SCRIPT], check=True, capture_output=True)
        return found(self.out)

    def test_commit_and_package_version(self):
        head = self.git("rev-parse", "--short=12", "HEAD")
        self.assertRegex(head, r"^[0-9a-f]{12}$")
        # The committer's time in UTC (03:04:05 at +03:00).
        self.assertEqual(self.run_script(), (head, "1.2.3+git20260102000405." + head))

    def test_same_commit_rewrites_nothing(self):
        self.run_script()
        header = os.path.join(self.out, "nalvexcommit.h")
        os.utime(header, (1000000000, 1000000000))
        self.run_script()
        self.assertEqual(os.stat(header).st_mtime, 1000000000)

    def test_later_commit_is_the_upgrade(self):
        first = self.run_script()
        with open(os.path.join(self.repo, "a.txt"), "a") as f:
            f.write("two\n")
        head = self.commit("2026-01-02T03:04:06+03:00")
        second = self.run_script()
        self.assertEqual(second[0], head)
        self.assertNotEqual(first, second)
        for newer, older in ((second[1], first[1]), (first[1], "1.2.3"), (second[1], "1.2.2+git29990101000000.abc")):
            subprocess.run(["dpkg", "--compare-versions", newer, "gt", older], check=True)
        subprocess.run(["dpkg", "--compare-versions", first[1], "lt", "1.2.4"], check=True)

    def test_changed_sources_are_dirty(self):
        head = self.git("rev-parse", "--short=12", "HEAD")
        # A file git does not track leaves the build the commit's.
        with open(os.path.join(self.repo, "new.txt"), "w") as f:
            f.write("untracked\n")
        self.assertEqual(self.run_script()[0], head)
        for change in ("worktree", "index"):
            with open(os.path.join(self.repo, "a.txt"), "a") as f:
                f.write(change + "\n")
            if change == "index":
                self.git("add", "a.txt")
            self.assertEqual(self.run_script(), (head + "-dirty", "1.2.3+git20260102000405.%s.dirty" % head))
            self.git("checkout", "-q", "HEAD", "--", "a.txt")
            self.assertEqual(self.run_script()[0], head)
        subprocess.run(["dpkg", "--compare-versions", "1.2.3+git20260102000405.%s.dirty" % head, "gt",
                        "1.2.3+git20260102000405." + head], check=True)

    def test_no_work_tree_of_its_own_is_unknown(self):
        plain = os.path.join(self.tmp, "tarball")
        os.makedirs(plain)
        inside = os.path.join(self.repo, "sub")
        os.makedirs(inside)
        for source in (plain, inside):
            self.assertEqual(self.run_script(source), ("unknown", "1.2.3"), source)


if __name__ == "__main__":
    unittest.main(verbosity=2)
