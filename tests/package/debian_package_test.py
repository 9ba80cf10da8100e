#!/usr/bin/env python3
"""Builds the agent's package for one Debian release with tools/make_packages.py and installs it
as an administrator of that release would: apt-get install ./proctor-agent_VERSION_amd64.deb in
a fresh minimal root of the release, made with debootstrap (tools/debian_roots.py caches it).
There the installed agent prints its version and, headless, answers "current-version".

Making roots needs root; elsewhere the test is skipped with the reason.
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from agent_pipes import VERSION_COMMAND, AgentOnPipes

ARGS = None

# The libraries each release names differently, which a package built on another release would
# get wrong.
RELEASE_LIBRARIES = {
    "bookworm": ["libicu72", "libsimdjson14"],
    "trixie": ["libicu76", "libsimdjson25"],
}


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = debian_roots.unavailable_reason()
        if reason:
            raise unittest.SkipTest(reason)
        cls.temp = tempfile.TemporaryDirectory(prefix=f"proctor-{ARGS.release}-package-test-")
        cls.work = pathlib.Path(cls.temp.name)
        try:
            cls.output = run([sys.executable,
                              str(pathlib.Path(ARGS.source_dir) / "tools" / "make_packages.py"),
                              "--build-dir", ARGS.build_dir, "--output-dir", str(cls.work / "out"),
                              "--release", ARGS.release,
                              # The rest of the suite runs beside it.
                              "--jobs", str(max(2, (os.cpu_count() or 2) // 2))])
        except subprocess.CalledProcessError as error:
            cls.temp.cleanup()
            raise RuntimeError(f"make_packages.py failed:\n{error.stdout}\n{error.stderr}")
        folder = cls.work / "out" / debian_roots.RELEASES[ARGS.release]
        cls.deb = next(folder.glob("*.deb"))
        cls.depends = run(["dpkg-deb", "-f", str(cls.deb), "Depends"]).strip()
        cls.roots = debian_roots.Roots()
        cls.root = cls.roots.fresh_root(ARGS.release, cls.work / "root")

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def test_installs_with_apt_and_runs(self):
        self.assertEqual(self.deb.name, f"proctor-agent_{ARGS.version}_amd64.deb")
        names = {re.sub(r"\s*\(.*\)", "", alternative).strip()
                 for relation in self.depends.split(",") for alternative in relation.split("|")}
        for library in RELEASE_LIBRARIES[ARGS.release]:
            self.assertIn(library, names, self.depends)

        shutil.copy2(self.deb, self.root / "tmp" / self.deb.name)
        self.roots.apt_install(self.root, ARGS.release, [f"/tmp/{self.deb.name}"])
        installed = run(debian_roots.in_root(
            self.root, ["dpkg-query", "-W", "-f", "${Version}", "proctor-agent"]))
        self.assertEqual(installed, ARGS.version)

        version = subprocess.run(debian_roots.in_root(self.root, ["proctor-agent", "--version"]),
                                 capture_output=True, text=True)
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertIn(ARGS.version, version.stdout)

        environment = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "LANG": "C.UTF-8",
                       "PROCTOR_AGENT_CONFIG": "/dev/null",
                       "PULSE_SERVER": "unix:/tmp/no-sound-server"}
        agent = AgentOnPipes(debian_roots.in_root(self.root, ["proctor-agent"]), environment)
        try:
            agent.send(VERSION_COMMAND)
            reply = agent.wait_for(lambda message: message.get("type") == "app.message")
        finally:
            error = agent.stop()
        self.assertEqual(reply, {"type": "app.message",
                                 "data": {"type": "current-version", "payload": ARGS.version}},
                         "\n".join(agent.lines) + error)
        self.assertNotRegex("\n".join(agent.lines), r"Cannot (find|load) ")


def main():
    global ARGS, debian_roots
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--release", required=True)
    ARGS, rest = parser.parse_known_args()
    sys.path.insert(0, str(pathlib.Path(ARGS.source_dir) / "tools"))
    import debian_roots
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
