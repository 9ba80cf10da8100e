#!/usr/bin/env python3
"""Builds the agent's Debian package with CPack and checks it.

The checks: the file name and control fields; the exact file list; the example configuration;
that every shared library the packaged agent, its modules and the Qt plugins it loads at run
time need belongs to a package that the Depends field installs; and that the agent unpacked
with dpkg -x answers "current-version" with the package's version.

A library is covered when its package is in the Depends list or in the dependency closure of
those packages: their Depends and Pre-Depends, followed through the installed packages with
dpkg-query (the first installed package of an alternative, the installed providers of a virtual
package). The build machine has everything installed that the agent needs, so the closure that
matters is there to follow.
"""

import argparse
import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from agent_pipes import VERSION_COMMAND, AgentOnPipes

ARGS = None

# The Qt plugins that the Qt libraries load on the agent's behalf: the two platforms the tray
# module asks for, what the xcb platform loads for OpenGL and text input, and the image readers
# that Qt loads where it detects an image's format. (The xcb platform also tries libXcursor, for
# themed cursors; without it the X server's own cursors serve.)
QT_PLUGIN_GLOBS = [
    "platforms/libqxcb.so",
    "platforms/libqoffscreen.so",
    "xcbglintegrations/*.so",
    "platforminputcontexts/*.so",
    "imageformats/*.so",
]

# The agent's private modules: where no ldconfig runs for them.
MODULE_DIR = "/usr/lib/x86_64-linux-gnu/proctor-agent"


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def is_elf(path):
    with open(path, "rb") as file:
        return file.read(4) == b"\x7fELF"


def linked_libraries(path):
    """The resolved paths of the shared libraries `path` needs, directly or through others."""
    output = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    libraries = {}
    for line in output.splitlines():
        line = line.strip()
        if "=> not found" in line:
            libraries[line.split()[0]] = None
        elif "=>" in line:
            target = line.split("=>")[1].split("(")[0].strip()
            if target:
                libraries[line.split()[0]] = target
        elif line.startswith("/"):
            libraries[line.split()[0]] = line.split()[0]
    return libraries


def path_variants(path):
    """The names dpkg may know a file by: /lib and /usr/lib are one directory on Debian 12."""
    variants = []
    for candidate in (path, os.path.realpath(path)):
        variants.append(candidate)
        for merged in ("/lib", "/lib64", "/bin", "/sbin"):
            if candidate.startswith(merged + "/"):
                variants.append("/usr" + candidate)
            elif candidate.startswith("/usr" + merged + "/"):
                variants.append(candidate[len("/usr"):])
    return list(dict.fromkeys(variants))


def owning_packages(paths):
    """Maps each path to the package that ships it (without architecture), or None."""
    variants = {path: path_variants(path) for path in paths}
    queried = sorted({variant for names in variants.values() for variant in names})
    owners = {}
    if queried:
        output = subprocess.run(["dpkg-query", "-S", *queried], capture_output=True,
                                text=True).stdout
        for line in output.splitlines():
            if line.startswith("diversion by"):
                continue
            packages, _, file = line.partition(": ")
            owners[file] = packages.split(",")[0].strip().split(":")[0]
    return {path: next((owners[v] for v in names if v in owners), None)
            for path, names in variants.items()}


def build_package(build_dir, out_dir, environment=None):
    """The .deb that cpack makes of `build_dir` in `out_dir`."""
    try:
        subprocess.run([ARGS.cpack, "-G", "DEB", "-B", str(out_dir),
                        "--config", str(build_dir / "CPackConfig.cmake")],
                       check=True, capture_output=True, text=True,
                       env=environment or os.environ)
    except subprocess.CalledProcessError as error:
        raise RuntimeError(f"cpack failed:\n{error.stdout}\n{error.stderr}") from error
    debs = list(out_dir.glob("*.deb"))
    if len(debs) != 1:
        raise RuntimeError(f"cpack made {debs}, not one package")
    return debs[0]


class InstalledPackages:
    """The installed packages of this machine's architecture, their relations and provides."""

    def __init__(self):
        self.depends = {}
        self.providers = {}
        arch = run(["dpkg", "--print-architecture"]).strip()
        output = run(["dpkg-query", "-W", "-f",
                      "${Package}\t${Architecture}\t${db:Status-Abbrev}\t${Provides}\t"
                      "${Pre-Depends}\t${Depends}\n"])
        for line in output.splitlines():
            name, package_arch, status, provides, pre_depends, depends = line.split("\t")
            if not status.startswith("ii") or package_arch not in (arch, "all"):
                continue
            self.depends[name] = ", ".join(r for r in (pre_depends, depends) if r)
            for virtual in split_relations(provides):
                self.providers.setdefault(virtual[0], []).append(name)

    def resolve(self, alternatives):
        """The installed packages that satisfy one relation "a | b | ...", first one first."""
        for name in alternatives:
            if name in self.depends:
                return [name]
            if name in self.providers:
                return self.providers[name]
        return []

    def closure(self, relations):
        """Every package the relations install, with what those depend on in turn."""
        seen = set()
        pending = list(split_relations(relations))
        while pending:
            for name in self.resolve(pending.pop()):
                if name not in seen:
                    seen.add(name)
                    pending.extend(split_relations(self.depends[name]))
        return seen


def split_relations(field):
    """A Depends-style field as a list of alternatives, each a list of bare package names."""
    relations = []
    for relation in field.split(","):
        names = [re.sub(r"\s*\(.*?\)|\s*\[.*?\]|:\w+$", "", a.strip()).strip()
                 for a in relation.split("|")]
        names = [n for n in names if n]
        if names:
            relations.append(names)
    return relations


def mapped_libraries(pid):
    libraries = set()
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].startswith("/") and ".so" in fields[5]:
                libraries.add(fields[5].strip())
    return libraries


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory(prefix="proctor-package-test-")
        cls.work = Path(cls.temp.name)
        try:
            cls.deb = build_package(Path(ARGS.build_dir), cls.work / "out")
        except RuntimeError:
            cls.temp.cleanup()
            raise
        cls.fields = {field: run(["dpkg-deb", "-f", str(cls.deb), field]).strip()
                      for field in ("Package", "Version", "Architecture", "Depends")}
        cls.root = cls.work / "root"
        run(["dpkg-deb", "-x", str(cls.deb), str(cls.root)])
        cls.files = sorted("/" + str(p.relative_to(cls.root)) for p in cls.root.rglob("*")
                           if not p.is_dir())
        cls.installed = InstalledPackages()
        cls.covered = cls.installed.closure(cls.fields["Depends"])

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def unpacked(self, path):
        return self.root / path.lstrip("/")

    def assert_covered(self, needs):
        """`needs` maps each needed file to what needs it; each file's package must be covered."""
        owners = owning_packages(list(needs))
        problems = sorted(
            f"{file} (needed by {needs[file]}) "
            + (f"is in {owner}, which Depends does not install" if owner
               else "belongs to no package")
            for file, owner in owners.items() if owner not in self.covered)
        if problems:
            self.fail("\n".join(problems))

    def library_needs(self, binaries):
        needs = {}
        for binary in binaries:
            for name, library in linked_libraries(binary).items():
                self.assertIsNotNone(library, f"{binary} needs {name}, which is not found")
                needs.setdefault(library, binary.replace(str(self.root), ""))
        return needs

    def test_file_name_and_control_fields(self):
        self.assertEqual(self.fields["Package"], "proctor-agent")
        self.assertEqual(self.fields["Version"], ARGS.version)
        self.assertEqual(self.fields["Architecture"], "amd64")
        self.assertEqual(self.deb.name, f"proctor-agent_{ARGS.version}_amd64.deb")
        direct = {name for alternatives in split_relations(self.fields["Depends"])
                  for name in alternatives}
        # What Qt loads at run time; the libraries that shlibdeps finds are checked below.
        runtime = {"fonts-dejavu-core"}
        self.assertTrue(runtime <= direct if ARGS.gui else not runtime & direct,
                        self.fields["Depends"])
        for package in ("libqt6core6", "libpulse0", "libcurl4", "libc6"):
            self.assertIn(package, direct, "shlibdeps did not run")
        # A relation that names no installed package would leave its files unchecked below.
        unresolved = [" | ".join(r) for r in split_relations(self.fields["Depends"])
                      if not self.installed.resolve(r)]
        self.assertEqual(unresolved, [], "Depends names packages that are not installed here")

    def test_contents_are_the_agent_and_its_files_only(self):
        expected = ["/etc/proctor-agent/agent.conf.example",
                    "/usr/bin/proctor-agent",
                    "/usr/share/doc/proctor-agent/README.Debian",
                    "/usr/share/doc/proctor-agent/changelog.gz",
                    "/usr/share/doc/proctor-agent/copyright",
                    "/usr/share/man/man1/proctor-agent.1.gz"]
        if ARGS.gui:
            expected += [f"{MODULE_DIR}/libproctor-agent-tray.so"]
        expected += [f"/usr/share/icons/hicolor/{size}/apps/proctor-agent.png"
                     for size in ("16x16", "22x22", "22x22@2", "24x24", "32x32", "64x64")]
        self.assertEqual(self.files, sorted(expected))

        mode = self.unpacked("/usr/bin/proctor-agent").stat().st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o755)
        control = self.work / "control"
        run(["dpkg-deb", "-e", str(self.deb), str(control)])
        self.assertEqual((control / "conffiles").read_text().split(),
                         ["/etc/proctor-agent/agent.conf.example"])
        license_text = self.unpacked("/usr/share/doc/proctor-agent/copyright").read_text()
        self.assertIn("MIT License", license_text)

        for file in self.files:
            path = self.unpacked(file)
            if is_elf(path):
                dynamic = run(["readelf", "-d", str(path)])
                self.assertNotRegex(dynamic, r"\((RPATH|RUNPATH)\)",
                                    f"{file} looks for libraries in the build tree")
                self.assertNotIn(".debug_info", run(["readelf", "-S", str(path)]),
                                 f"{file} is not stripped")

    def test_example_configuration_comments_every_setting_out(self):
        example = self.unpacked("/etc/proctor-agent/agent.conf.example").read_text()
        settings = (Path(ARGS.source_dir) / "src/policy/settings_file.h").read_text()
        origins = re.findall(r'SettingKey\s+k\w+\{\s*"(\w+)",\s*"(\w+)"\s*\}', settings)
        self.assertGreaterEqual(len(origins), 8, "the settings' keys were not found")
        active = [line for line in example.splitlines()
                  if line.strip() and not line.lstrip().startswith("#")]
        self.assertEqual(active, [], "the example must set nothing")
        for key, variable in origins:
            self.assertRegex(example, rf"(?m)^# {key} = \S", f"{key} has no example line")
            self.assertIn(variable, example, f"{key}'s environment variable is not named")
        for key in ("clientSecret", "apiKey"):
            value = re.search(rf"(?m)^# {key} = (\S+)$", example).group(1)
            self.assertRegex(value, r"^[0-]+$", f"{key} holds more than a placeholder")

    def test_depends_cover_the_libraries_of_the_agent_and_its_qt_plugins(self):
        binaries = [str(self.unpacked(f)) for f in self.files if is_elf(self.unpacked(f))]
        loaded = self.qt_files_loaded_at_run_time() if ARGS.gui else []
        needs = self.library_needs(binaries + [f for f in loaded if f.endswith(".so")])
        needs.update({file: "the agent at run time" for file in loaded})
        self.assert_covered(needs)

        if ARGS.gui:
            fonts = [package for package in self.covered
                     if re.search(r"^/usr/share/fonts/.*\.(ttf|otf)$",
                                  run(["dpkg-query", "-L", package]), re.M)]
            self.assertTrue(fonts, "Depends install no font for the popover")

    def qt_files_loaded_at_run_time(self):
        """The Qt plugins the GUI loads."""
        plugin_dir = Path(run(["qtpaths6", "--query", "QT_INSTALL_PLUGINS"]).strip())
        plugins = []
        for pattern in QT_PLUGIN_GLOBS:
            found = sorted(str(p) for p in plugin_dir.glob(pattern))
            self.assertTrue(found, f"no Qt plugin {pattern} in {plugin_dir}")
            plugins += found
        return plugins

    def test_lintian_reports_no_error_and_no_warning(self):
        result = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-level",
                                 ">=warning", str(self.deb)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_packaging_one_build_twice_gives_the_same_bytes(self):
        # The installed files' times change with every build: the package's must not.
        for binary in Path(ARGS.build_dir).rglob("proctor-agent*"):
            if binary.is_file():
                os.utime(binary)
        again = build_package(Path(ARGS.build_dir), self.work / "again")
        self.assertEqual(again.read_bytes(), self.deb.read_bytes())

    def test_two_builds_in_two_directories_give_the_same_package(self):
        # The agent alone, from a copy of the sources, in another directory and another build
        # directory, packaged with the same time (the copy has no history to take it from).
        copy = self.work / "elsewhere" / "sources"
        files = run(["git", "-C", ARGS.source_dir, "ls-files", "-z", "--cached", "--others",
                     "--exclude-standard"]).split("\0")
        for name in filter(None, files):
            source = Path(ARGS.source_dir) / name
            if source.is_file():
                (copy / name).parent.mkdir(parents=True, exist_ok=True)
                (copy / name).write_bytes(source.read_bytes())
                (copy / name).chmod(source.stat().st_mode)
        build = copy / "build" / "second"
        cache = (Path(ARGS.build_dir) / "CMakeCache.txt").read_text()
        build_type = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", cache, re.M).group(1)
        generator = re.search(r"^CMAKE_GENERATOR:\w+=(.*)$", cache, re.M).group(1)
        run(["cmake", "-S", str(copy), "-B", str(build), "-G", generator,
             f"-DCMAKE_BUILD_TYPE={build_type}", "-DPROCTOR_BUILD_TESTS=OFF",
             "-DPROCTOR_BUILD_BENCHMARKS=OFF",
             f"-DPROCTOR_BUILD_GUI={'ON' if ARGS.gui else 'OFF'}"])
        run(["cmake", "--build", str(build), "--target", "proctor-agent",
             "--parallel", str(ARGS.jobs)])
        epoch = run(["git", "-C", ARGS.source_dir, "log", "-1", "--format=%ct"]).strip()
        environment = {**os.environ, "SOURCE_DATE_EPOCH": epoch}
        first = build_package(Path(ARGS.build_dir), self.work / "first", environment)
        second = build_package(build, self.work / "second", environment)
        if first.read_bytes() != second.read_bytes():
            difference = subprocess.run(["cmp", "-l", str(first), str(second)],
                                        capture_output=True, text=True).stdout
            self.fail(f"{first} and {second} differ:\n{difference[:2000]}")

    def test_a_plain_build_shows_warnings_without_failing(self):
        # A packager's build, with CMake's own flags: only the presets and tools/test.sh make
        # warnings errors, since another compiler may warn where ours does not.
        build = self.work / "plain"
        run(["cmake", "-S", ARGS.source_dir, "-B", str(build), "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=Release", "-DPROCTOR_BUILD_TESTS=OFF",
             "-DPROCTOR_BUILD_BENCHMARKS=OFF"])
        commands = (build / "compile_commands.json").read_text()
        self.assertIn("-Wall -Wextra", commands)
        self.assertNotIn("-Werror", commands)

    def test_unpacked_agent_answers_its_version(self):
        cases = [
            # name, extra environment, whether the tray module is loaded
            ("headless", {}, False),
            # The tray module loads, finds no X server and falls back to the offscreen platform.
            ("unreachable display", {"DISPLAY": ":unreachable"}, ARGS.gui),
        ]
        for name, extra, loads_tray in cases:
            with self.subTest(name):
                work = self.work / name.replace(" ", "-")
                runtime = work / "runtime"
                runtime.mkdir(parents=True, mode=0o700)
                environment = {
                    "PATH": "/usr/bin:/bin",
                    "HOME": str(work),
                    "LANG": "C.UTF-8",
                    "XDG_RUNTIME_DIR": str(runtime),
                    "PROCTOR_AGENT_CONFIG": "/dev/null",
                    "PULSE_SERVER": f"unix:{work}/no-sound-server/native",
                    **extra,
                }
                agent = AgentOnPipes([str(self.unpacked("/usr/bin/proctor-agent"))], environment,
                                     cwd=work)
                try:
                    agent.send(VERSION_COMMAND)
                    reply = agent.wait_for(
                        lambda message: message.get("type") == "app.message")
                    mapped = mapped_libraries(agent.process.pid)
                finally:
                    stderr = agent.stop()
                output = "\n".join(agent.lines)
                self.assertEqual(reply, {"type": "app.message",
                                         "data": {"type": "current-version",
                                                  "payload": self.fields["Version"]}}, output)
                self.assertEqual(stderr, "")
                self.assertNotRegex(output, r"Cannot (find|load) ")
                tray = str(self.unpacked(f"{MODULE_DIR}/libproctor-agent-tray.so"))
                self.assertEqual(tray in mapped, loads_tray, sorted(mapped))
                system = {path: "the running agent" for path in mapped
                          if not path.startswith(str(self.root))}
                self.assert_covered(system)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--version", required=True, help="the project's version")
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--gui", choices=["ON", "OFF"], default="ON")
    parser.add_argument("--jobs", type=int, default=max(2, (os.cpu_count() or 2) // 2),
                        help="parallel jobs for the second build of the agent")
    ARGS, rest = parser.parse_known_args()
    ARGS.gui = ARGS.gui == "ON"
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
