#!/usr/bin/env python3
"""Builds the self-contained bundle with tools/make_bundle.py and runs it as a foreign system
would.

The bundle is unpacked into an otherwise empty root that holds only glibc's own files, copied
from this machine, and the agent runs there (chroot as root, else in a user namespace): it
answers "current-version", starts without a display, shows the popover's text in the bundled
font on a private X server, ends on SIGTERM as the first process of its PID namespace, and
reaches the local HTTPS policy service with the CA given in caFile and, in a second run, with
the CA only where Fedora keeps the system's CA bundle. There, too, the launcher that starts it
runs the agent with its arguments, environment and descriptors, on the system's C library or,
told that the system's is older than the bundled one, on the bundled C library; told that it is
older than the bundle's floor, it writes the one log line that says so. Where neither chroot nor
user namespaces are allowed those runs are skipped with the reason; the check that every object
the agent loads comes from the bundle or from glibc (LD_DEBUG=libs) runs everywhere.

As root, the bundle is also unpacked into minimal roots of Debian 11, 12 and 13 with a
PulseAudio server (tools/debian_roots.py makes and keeps them), under a path with spaces as an
exam client's installer would put it, and driven end to end there by a host over its pipes: the
rules arrive from the local policy service over TLS, a forbidden program started in the root is
reported and killed, the sound server's devices and default device are followed,
"current-version" answers, and the popover shows its text in the bundled font. On Debian 11 the
agent runs on the bundled C library, on 12 and 13 on the system's.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
from pathlib import Path

from agent_pipes import VERSION_COMMAND, AgentOnPipes

ARGS = None

GLIBC_NAME = re.compile(
    r"^(ld-linux[-\w.]*\.so\.\d|libc\.so\.6|libm\.so\.6|libmvec\.so\.1|libpthread\.so\.0|"
    r"libdl\.so\.2|librt\.so\.1|libresolv\.so\.2|libutil\.so\.1|libanl\.so\.1|libnsl\.so\.1|"
    r"libBrokenLocale\.so\.1|libthread_db\.so\.1|libc_malloc_debug\.so\.0|libnss_\w+\.so\.2)$")
FEDORA_CA_BUNDLE = "etc/pki/tls/certs/ca-bundle.crt"
LOADER = "proctor-agent.loader"
AGENT = "proctor-agent.real"

# The Debian releases the bundle is driven on end to end. Debian 11's root runs as on Linux 5.4
# (Ubuntu 20.04's): the system calls of later kernels fail with ENOSYS.
LINUX_5_4_NEWEST_CALL = 435  # clone3
ROOT_RELEASES = [
    # codename, its C library, the executable that runs the agent there, the newest system call
    ("bullseye", "2.31", LOADER, LINUX_5_4_NEWEST_CALL),
    ("bookworm", "2.36", AGENT, None),
    ("trixie", "2.41", AGENT, None),
]
ROOT_PACKAGES = ["pulseaudio"]
# Where an exam client's installer puts the bundle: a path with spaces.
ROOT_BUNDLE_PARENT = "opt/Exam Client/resources/app.asar.unpacked"
HEADSET = "alsa_output.usb-Acme_Headset-00.analog-stereo"
SPEAKERS = "alsa_output.usb-Acme_USB_Speakers-00.analog-stereo"
# The sound server's devices: USB ones as the kernel and udev describe them (the registry of
# tools/demo knows the headset), the headset the default output. The socket comes last, so that
# it appears once everything else is there.
SOUND_SERVER_SCRIPT = f"""\
load-module module-null-sink sink_name={SPEAKERS} sink_properties='device.class="sound" \
device.bus="usb" device.vendor.id="0d8c" device.product.id="0016" device.vendor.name="Acme" \
device.product.name="Speakers" device.form_factor="speaker" device.description="Acme USB Speakers"'
load-module module-null-sink sink_name={HEADSET} sink_properties='device.class="sound" \
device.bus="usb" device.vendor.id="0d8c" device.product.id="0014" device.vendor.name="Acme" \
device.product.name="Headset" device.form_factor="headset" device.description="Acme USB Headset"'
set-default-sink {HEADSET}
load-module module-native-protocol-unix socket=/tmp/sound/native auth-anonymous=1
"""
# Run in a root as the first process of its PID namespace: starts the sound server and the
# forbidden program, waits for the server's socket, then becomes the agent ("$@"). The program's
# exit status lands in /tmp/forbidden.status.
ROOT_SCRIPT = r"""set -e
mkdir -p /tmp/sound /tmp/sound-home /tmp/apps
cp /bin/sleep "/tmp/apps/Chess Trainer"
env HOME=/tmp/sound-home XDG_RUNTIME_DIR=/tmp/sound PULSE_RUNTIME_PATH=/tmp/sound \
  pulseaudio -n -F /tmp/sound.pa --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --realtime=no --high-priority=no --log-target=file:/tmp/sound.log </dev/null >/dev/null 2>&1 &
( "/tmp/apps/Chess Trainer" infinity </dev/null >/dev/null 2>&1 || echo $? >/tmp/forbidden.status ) &
tries=0
until [ -S /tmp/sound/native ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt "$SOUND_SERVER_TRIES" ]; then
    echo "the sound server did not start:" >&2; cat /tmp/sound.log >&2; exit 1
  fi
  sleep 0.1
done
exec "$@"
"""
TIME_SCALE = int(os.environ.get("PROCTOR_TEST_TIME_SCALE", "1"))


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def glibc_files():
    """glibc's shared objects on this machine, as dpkg lists them."""
    listed = run(["dpkg-query", "-L", "libc6"]).splitlines()
    return [Path(p) for p in listed
            if re.search(r"\.so(\.\d+)*$", p) and Path(p).is_file()]


def is_version_reply(message):
    data = message.get("data", {})
    return message.get("type") == "app.message" and data.get("type") == "current-version"


def is_log(text):
    return lambda message: message.get("type") == "log.message" and \
        message.get("data", {}).get("message") == text


def end_confined(agent):
    """Ends the agent in the root as a host does, with SIGTERM; returns its standard error and
    exit status. unshare passes no signal on, so the agent itself, the first process of its
    PID namespace, gets it."""
    unshare = agent.process.pid
    for child in Path(f"/proc/{unshare}/task/{unshare}/children").read_text().split():
        os.kill(int(child), signal.SIGTERM)
    error = agent.stop()
    return error, agent.process.returncode


class BundleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory(prefix="proctor-bundle-test-")
        cls.work = Path(cls.temp.name)
        try:
            output = run([sys.executable, str(Path(ARGS.source_dir) / "tools/make_bundle.py"),
                          "--build-dir", ARGS.build_dir, "--output-dir", str(cls.work)])
        except subprocess.CalledProcessError as error:
            cls.temp.cleanup()
            raise RuntimeError(f"make_bundle.py failed:\n{error.stdout}\n{error.stderr}")
        cls.output = output
        cls.tarball = next(cls.work.glob("*.tar.xz"))
        cls.root = cls.work / "root"
        cls.root.mkdir()
        with tarfile.open(cls.tarball) as archive:
            archive.extractall(cls.root / "opt")
        cls.bundle = next((cls.root / "opt").iterdir())
        cls.agent = cls.bundle / "bin" / "proctor-agent"

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def test_name_contents_and_glibc_floor(self):
        arch = run(["uname", "-m"]).strip()
        self.assertEqual(self.tarball.name, f"proctor-agent-{ARGS.version}-linux-{arch}.tar.xz")
        for relative in ("bin/proctor-agent", "bin/proctor-agent.real", "bin/qt.conf",
                         "bin/proctor-agent.loader", "lib/glibc/libc.so.6",
                         "lib/glibc/libm.so.6", "lib/glibc/libnss_compat.so.2",
                         "share/doc/proctor-agent/licences/libc6.copyright",
                         "plugins/platforms/libqxcb.so",
                         "plugins/platforms/libqoffscreen.so",
                         "share/doc/proctor-agent/README.md", "share/doc/proctor-agent/LICENSE",
                         "share/doc/proctor-agent/agent.conf.example",
                         "share/doc/proctor-agent/licences/INDEX",
                         "share/proctor-agent/fonts.conf",
                         "share/proctor-agent/fonts/DejaVuSans.ttf",
                         "share/doc/proctor-agent/licences/fonts-dejavu-core.copyright"):
            self.assertTrue((self.bundle / relative).is_file(), relative)
        for library in ("libQt6Core.so.6", "libicuuc.so.72", "libcurl.so.4", "libssl.so.3",
                        "libpulse.so.0", "libsimdjson.so.14", "libstdc++.so.6"):
            self.assertTrue((self.bundle / "lib" / library).is_file(), library)
        floor = re.search(r"glibc floor: (\d+\.\d+)", self.output).group(1)
        self.assertIn(f"glibc {floor}", (Path(ARGS.source_dir) / "README.md").read_text(),
                      "README.md does not state the glibc floor the build printed")
        launcher = self.bundle / "bin" / "proctor-agent"
        self.assertLessEqual(glibc_versions_needed(launcher)[-1], (2, 17),
                             "the launcher needs a glibc newer than its floor, 2.17")
        self.assertEqual(sorted(needed_libraries(launcher)), ["libc.so.6"])
        loader = self.bundle / "bin" / LOADER
        for elf in (p for p in self.bundle.rglob("*")
                    if p.is_file() and is_elf(p) and p not in (launcher, loader)):
            dynamic = run(["readelf", "-d", str(elf)])
            self.assertNotRegex(dynamic, r"\(RPATH\)", elf)
            for needed in re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic):
                self.assertTrue(GLIBC_NAME.match(needed) or (self.bundle / "lib" / needed).exists(),
                                f"{elf} needs {needed}, which is not bundled")
            if not GLIBC_NAME.match(elf.name):
                self.assertRegex(dynamic, r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN", elf)
            else:
                # The bundled C library is found only through the loader's library path: on a
                # system's own C library a run path to it would mix the two.
                self.assertEqual(elf.parent, self.bundle / "lib" / "glibc", elf)
                self.assertNotIn("(RUNPATH)", dynamic, elf)
        self.assertEqual(needed_libraries(loader), [])

    def test_every_object_loaded_comes_from_the_bundle_or_glibc(self):
        floor = re.search(r"glibc floor: (\d+\.\d+)", self.output).group(1)
        for name, extra, system_glibc in (
                ("on the system's C library", {}, True),
                # Then not even the C library comes from the system.
                ("on the bundled C library", {"PROCTOR_LAUNCHER_TEST_GLIBC_VERSION": floor},
                 False)):
            with self.subTest(name):
                environment = {"PATH": "/usr/bin:/bin", "HOME": str(self.work),
                               "LANG": "C.UTF-8", "PROCTOR_AGENT_CONFIG": "/dev/null",
                               "LD_DEBUG": "libs",
                               # The tray module and Qt's platform plugins load, find no display
                               # and fall back to the offscreen platform.
                               "DISPLAY": ":unreachable",
                               "PULSE_SERVER": f"unix:{self.work}/no-sound-server", **extra}
                agent = AgentOnPipes([str(self.agent)], environment, cwd=self.work)
                try:
                    agent.send(VERSION_COMMAND)
                    self.assertTrue(agent.wait_for(is_version_reply), agent.lines)
                finally:
                    error = agent.stop()
                # What the launcher loaded itself, the system's glibc, comes before it hands
                # over control and executes the agent or the loader.
                agent_part = error.split("transferring control:", 1)[1]
                loaded = {os.path.normpath(path)
                          for path in re.findall(r"calling init: (\S+)", agent_part)}
                self.assertIn(str(self.bundle / "lib" / "libQt6Core.so.6"), loaded)
                self.assertIn(str(self.bundle / "plugins" / "platforms" / "libqoffscreen.so"),
                              loaded)
                if not system_glibc:
                    self.assertIn(str(self.bundle / "lib" / "glibc" / "libc.so.6"), loaded)
                strays = sorted(path for path in loaded
                                if not path.startswith(str(self.bundle) + "/")
                                and not (system_glibc and GLIBC_NAME.match(Path(path).name)))
                self.assertEqual(strays, [], "objects loaded from outside the bundle")

    def test_launcher_starts_the_agent_or_says_why_it_cannot(self):
        """Runs the launcher in the root holding only glibc: with an older glibc than the
        floor (stood for by its test hook) it writes one log line and exits with 1; with one
        older than the bundled glibc the agent runs on the bundled one; otherwise on the
        system's. Either way it runs in the launcher's place, with the arguments, the
        environment and descriptors it was given."""
        start = self.glibc_only_root()
        inside = "/" + str(self.agent.relative_to(self.root))
        floor = re.search(r"glibc floor: (\d+\.\d+)", self.output).group(1)
        bundled = re.search(r"bundled glibc: (\d+\.\d+)", self.output).group(1)
        base = {"PATH": "/bin", "HOME": "/tmp", "LANG": "C.UTF-8"}
        below_floor = f"{floor.split('.')[0]}.{int(floor.split('.')[1]) - 1}"
        # A copy of the bundle where the loader could not take its path as a library path.
        colon = self.root / "opt" / "a:b"
        shutil.copytree(self.bundle, colon, symlinks=True, copy_function=os.link)
        self.addCleanup(shutil.rmtree, colon)
        in_colon = f"/opt/a:b/bin/proctor-agent"
        version = f"proctor-agent {ARGS.version}\n"
        cases = [
            # name, launcher, arguments, extra environment, exit status, standard output
            ("older glibc than the floor", inside, ["--version"],
             {"PROCTOR_LAUNCHER_TEST_GLIBC_VERSION": below_floor}, 1,
             log_line(f"This system's C library is {below_floor}; the agent needs {floor} or "
                      f"newer ({floor_systems(floor)} or later)")),
            ("glibc at the floor: the bundled one runs the agent", inside, ["--version"],
             {"PROCTOR_LAUNCHER_TEST_GLIBC_VERSION": floor}, 0, version),
            ("glibc at the bundled one's version", inside, ["--version"],
             {"PROCTOR_LAUNCHER_TEST_GLIBC_VERSION": bundled}, 0, version),
            ("this system's glibc", inside, ["--version"], {}, 0, version),
            ("this system's glibc, from a path with a colon", in_colon, ["--version"], {}, 0,
             version),
            ("the bundled glibc, from a path with a colon", in_colon, ["--version"],
             {"PROCTOR_LAUNCHER_TEST_GLIBC_VERSION": floor}, 1,
             log_line(f"Cannot start the agent on this system's C library {floor} from "
                      f"{in_colon}: on a C library older than {bundled} the bundle's path must "
                      "not hold ':' or ';'")),
        ]
        for name, launcher, arguments, extra, status, output in cases:
            with self.subTest(name):
                result = subprocess.run(start + [launcher, *arguments], env={**base, **extra},
                                        capture_output=True, text=True)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (status, output, ""))

        with self.subTest("--help through the launcher"):
            result = subprocess.run(start + [inside, "--help"], env=base, capture_output=True,
                                    text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("--version", result.stdout)

        (self.root / "tmp" / "empty.conf").write_text("")
        for name, extra, executable in (
                ("the agent in the launcher's place", {}, AGENT),
                ("the bundled loader in the launcher's place",
                 {"PROCTOR_LAUNCHER_TEST_GLIBC_VERSION": floor}, LOADER)):
            with self.subTest(name):
                # A descriptor besides the standard three, and a setting only the environment
                # gives, reach the agent; so does its process: the host's SIGTERM ends the agent
                # itself. Nothing is added to the environment that the agent's own children
                # would inherit.
                reader, writer = os.pipe()
                self.addCleanup(os.close, reader)
                self.addCleanup(os.close, writer)
                environment = {**base, **extra, "PROCTOR_AGENT_CONFIG": "/tmp/empty.conf",
                               "PULSE_SERVER": "unix:/tmp/no-sound-server"}
                agent = AgentOnPipes(start + [inside], environment, pass_fds=(writer,))
                try:
                    agent.send(VERSION_COMMAND)
                    self.assertTrue(agent.wait_for(is_version_reply), agent.lines)
                    unshare = agent.process.pid
                    child = Path(f"/proc/{unshare}/task/{unshare}/children").read_text().split()[0]
                    self.assertEqual(Path(f"/proc/{child}/exe").resolve(),
                                     (self.bundle / "bin" / executable).resolve())
                    environ = Path(f"/proc/{child}/environ").read_bytes().split(b"\0")
                    self.assertEqual(sorted(filter(None, environ)),
                                     sorted(f"{k}={v}".encode() for k, v in environment.items()))
                    if executable == AGENT:
                        self.assertEqual(Path(f"/proc/{child}/cmdline").read_bytes(),
                                         inside.encode() + b"\0")
                    self.assertEqual(os.readlink(f"/proc/{child}/fd/{writer}"),
                                     os.readlink(f"/proc/self/fd/{writer}"))
                finally:
                    error, status = end_confined(agent)
                self.assertEqual((error, status), ("", 128 + signal.SIGTERM))

    def glibc_only_root(self):
        """The unpacked bundle's root with glibc's files added; the command prefix that runs a
        program in it."""
        for library in glibc_files():
            target = self.root / str(library).lstrip("/")
            if not target.exists():
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(library, target)
        (self.root / "tmp").mkdir(mode=0o1777, exist_ok=True)
        (self.root / "etc").mkdir(exist_ok=True)
        return self.confined_start()

    def test_runs_in_a_root_holding_only_glibc(self):
        start = self.glibc_only_root()
        inside = "/" + str(self.agent.relative_to(self.root))
        environment = {"PATH": "/bin", "HOME": "/tmp", "LANG": "C.UTF-8",
                       "PULSE_SERVER": "unix:/tmp/no-sound-server"}

        with self.subTest("headless, answering its version"):
            # The root has no /dev: an empty file stands for no settings.
            (self.root / "tmp" / "empty.conf").write_text("")
            agent = AgentOnPipes(start + [inside],
                                 {**environment, "PROCTOR_AGENT_CONFIG": "/tmp/empty.conf"})
            try:
                agent.send(VERSION_COMMAND)
                self.assertTrue(agent.wait_for(is_version_reply), agent.lines)
                self.assertIn(f'"payload":"{ARGS.version}"', agent.lines[-1])
            finally:
                error, status = end_confined(agent)
            self.assertEqual(error, "")
            self.assertEqual(status, 128 + signal.SIGTERM,
                             "SIGTERM did not end the agent as its PID namespace's first process")

        with self.subTest("the popover's text in the bundled font"):
            self.check_popover_text(start + [inside], environment)

        service, certificates = self.start_policy_service()
        settings = (f"policyServiceBaseUrl = {service}\nidentityProviderBaseUrl = {service}\n"
                    f"clientSecret = {ARGS.client_secret}\napiKey = {ARGS.api_key}\n")
        (self.root / "tmp" / "ca.pem").write_bytes((certificates / "ca.pem").read_bytes())
        for name, extra_settings, system_bundle in (
                ("the CA in caFile", "caFile = /tmp/ca.pem\n", None),
                ("the CA only where Fedora keeps the system bundle", "", FEDORA_CA_BUNDLE)):
            with self.subTest(name):
                (self.root / "tmp" / "agent.conf").write_text(settings + extra_settings)
                bundle_file = self.root / system_bundle if system_bundle else None
                if bundle_file:
                    bundle_file.parent.mkdir(parents=True, exist_ok=True)
                    bundle_file.write_bytes((certificates / "ca.pem").read_bytes())
                agent = AgentOnPipes(start + [inside],
                                     {**environment, "PROCTOR_AGENT_CONFIG": "/tmp/agent.conf"})
                try:
                    self.assertTrue(
                        agent.wait_for(is_log("Access token received successfully")),
                        "\n".join(agent.lines))
                finally:
                    end_confined(agent)
                    if bundle_file:
                        bundle_file.unlink()

    def test_end_to_end_in_debian_11_12_and_13(self):
        reason = debian_roots().unavailable_reason()
        if reason:
            self.skipTest(reason)
        roots = debian_roots().Roots()
        # Made, where the cache has none, side by side: mostly waiting for the archive.
        with concurrent.futures.ThreadPoolExecutor(len(ROOT_RELEASES)) as pool:
            for made in [pool.submit(roots.with_packages_tarball, codename, ROOT_PACKAGES)
                         for codename, _, _, _ in ROOT_RELEASES]:
                made.result()
        service, certificates = self.start_policy_service()
        for codename, glibc, executable, newest_call in ROOT_RELEASES:
            with self.subTest(codename):
                def in_root(command):
                    prefix = [ARGS.older_kernel_calls, str(newest_call)] if newest_call else []
                    return prefix + debian_roots().in_root(root, command)

                root = roots.fresh_root(codename, self.work / codename, ROOT_PACKAGES)
                self.addCleanup(shutil.rmtree, root, ignore_errors=True)
                with tarfile.open(self.tarball) as archive:
                    archive.extractall(root / ROOT_BUNDLE_PARENT)
                launcher = f"/{ROOT_BUNDLE_PARENT}/{self.bundle.name}/bin/proctor-agent"
                self.assertEqual(root_glibc(root), glibc)
                (root / "tmp" / "ca.pem").write_bytes((certificates / "ca.pem").read_bytes())
                (root / "tmp" / "agent.conf").write_text(
                    f"policyServiceBaseUrl = {service}\nidentityProviderBaseUrl = {service}\n"
                    f"clientSecret = {ARGS.client_secret}\napiKey = {ARGS.api_key}\n"
                    "caFile = /tmp/ca.pem\n")
                (root / "tmp" / "sound.pa").write_text(SOUND_SERVER_SCRIPT)
                # Users as openSUSE looks them up: through glibc's compat module, which calls
                # into its own glibc's private functions.
                (root / "etc" / "nsswitch.conf").write_text(
                    "passwd: compat\ngroup: compat\nshadow: compat\nhosts: files dns\n")
                self.check_host_conversation(root, in_root, launcher, executable)
                self.check_popover_text(
                    in_root([launcher]),
                    {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "LANG": "C.UTF-8",
                     "PULSE_SERVER": "unix:/tmp/no-sound-server"}, root)

    def check_host_conversation(self, root, in_root, launcher, executable):
        """The agent in `root`, started by `launcher` as the first process of its PID
        namespace after the sound server and the forbidden program, driven as a host does.
        `in_root` makes the command that runs a command there."""
        environment = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "LANG": "C.UTF-8",
                       "PROCTOR_AGENT_CONFIG": "/tmp/agent.conf",
                       "PULSE_SERVER": "unix:/tmp/sound/native",
                       "SOUND_SERVER_TRIES": str(600 * TIME_SCALE)}
        timeout = 60 * TIME_SCALE
        agent = AgentOnPipes(in_root(["sh", "-c", ROOT_SCRIPT, "sh", launcher]), environment)
        try:
            agent.send(app_message("connected"))
            status = agent.wait_for(lambda m: is_app_message(m, "device-status")
                                    and m["data"]["payload"]["unmanagedId"] == HEADSET, timeout)
            self.assertIsNotNone(status, "\n".join(agent.lines))
            self.assertTrue(status["data"]["payload"]["isAuthorized"], status)

            unshare = agent.process.pid
            child = Path(f"/proc/{unshare}/task/{unshare}/children").read_text().split()[0]
            self.assertEqual(Path(os.readlink(f"/proc/{child}/exe")).name, executable)

            # Each device joins the list once the registry has answered for it.
            self.assertIsNotNone(seen_or_wait(agent, is_log("Device list changed: 2"), timeout),
                                 "\n".join(agent.lines))
            agent.send(app_message("request-available-devices"))
            devices = agent.wait_for(lambda m: is_app_message(m, "available-devices"), timeout)
            self.assertIsNotNone(devices, "\n".join(agent.lines))
            self.assertEqual(sorted((d["unmanagedId"], d["isActive"])
                                    for d in devices["data"]["payload"]),
                             [(HEADSET, True), (SPEAKERS, False)])

            # The rules arrive over TLS; the next listing finds the program they forbid.
            forbidden = agent.wait_for(
                lambda m: is_app_message(m, "forbidden-program") and m["data"]["payload"],
                timeout)
            self.assertIsNotNone(forbidden, "\n".join(agent.lines))
            [program] = forbidden["data"]["payload"]
            self.assertEqual(program["name"], "Chess Trainer")
            agent.send(app_message("kill-program", int(program["id"])))
            self.assertIsNotNone(agent.wait_for(
                lambda m: is_app_message(m, "forbidden-program") and not m["data"]["payload"],
                timeout), "\n".join(agent.lines))
            ended = root / "tmp" / "forbidden.status"
            self.assertTrue(wait_until(ended.exists, timeout), "the forbidden program runs on")
            self.assertEqual(wait_until(lambda: ended.read_text().strip(), timeout),
                             str(128 + signal.SIGKILL))

            agent.send(VERSION_COMMAND)
            reply = agent.wait_for(is_version_reply, timeout)
            self.assertEqual(reply and reply["data"]["payload"], ARGS.version)
        finally:
            error, status = end_confined(agent)
        self.assertEqual((error, status), ("", 128 + signal.SIGTERM))

    def check_popover_text(self, command, environment, root=None):
        """Opens the popover on a private X server, which the root reaches through its abstract
        socket, and captures it: once with no font configured, where Qt draws each character as
        an empty box, and once as the bundle starts, where the text must look different."""
        root = root or self.root
        missing = [tool for tool in ("Xvfb", "trayer", "xdotool", "import")
                   if shutil.which(tool) is None]
        if missing:
            self.skipTest(f"no {', '.join(missing)} to show the popover on")
        sys.path.insert(0, str(Path(ARGS.source_dir) / "tools" / "benchmarks" / "shell"))
        from status_bar_benchmark import XServer
        x = XServer(str(self.work))
        self.addCleanup(x.stop)
        (root / "tmp" / "no-fonts.conf").write_text("<fontconfig/>\n")
        (root / "tmp" / "empty.conf").write_text("")
        images = {}
        for fonts, extra in (("none", {"FONTCONFIG_FILE": "/tmp/no-fonts.conf"}),
                             ("bundled", {})):
            agent = AgentOnPipes(command, {**environment, **extra, "DISPLAY": x.display,
                                    "PROCTOR_AGENT_CONFIG": "/tmp/empty.conf",
                                    "QT_LOGGING_RULES": "proctor.popover.frames.debug=true"})
            try:
                icon = x.window_of_class("proctor-agent", timeout=20, size=(22, 22))
                self.assertIsNotNone(icon, "the padlock did not dock")
                x.xdotool("mousemove", str(icon[0] + icon[2] // 2), str(icon[1] + icon[3] // 2))
                x.xdotool("click", "1")
                self.assertIsNotNone(agent.wait_for(
                    lambda m: m.get("data", {}).get("message", "").endswith(
                        "Popover frame drawn")), "\n".join(agent.lines))
                popover = x.window_of_class("proctor-agent", timeout=10, size=(400, 500))
                self.assertIsNotNone(popover, "the popover did not show")
                images[fonts] = subprocess.run(
                    ["import", "-display", x.display, "-window", "root", "-crop",
                     "{2}x{3}+{0}+{1}".format(*popover), "rgb:-"],
                    check=True, capture_output=True).stdout
            finally:
                error, _ = end_confined(agent)
            if fonts == "bundled":
                # Where the bundled fontconfig finds no configuration it says so here.
                self.assertEqual(error, "")
        self.assertNotEqual(images["none"], images["bundled"],
                            "the popover's text is drawn as empty boxes, as without any font")

    def confined_start(self):
        """The command prefix that runs a program with the root as its /, or skips the test.

        The root gets a /proc of its own, as every system has one (the dynamic loader reads
        /proc/self/exe to resolve the agent's $ORIGIN): in a mount and PID namespace as root,
        in a user namespace as well otherwise."""
        (self.root / "proc").mkdir(exist_ok=True)
        start = [shutil.which("unshare") or "unshare", "--mount", "--pid", "--fork",
                 "--kill-child", f"--mount-proc={self.root / 'proc'}",
                 shutil.which("chroot") or "chroot", str(self.root)]
        if os.geteuid() != 0:
            start[1:1] = ["--user", "--map-root-user"]
        probe = subprocess.run(start + ["/" + str(self.agent.relative_to(self.root)),
                                        "--version"], capture_output=True, text=True)
        if probe.returncode != 0 and re.search(r"^unshare: |^chroot: ", probe.stderr, re.M):
            self.skipTest(f"neither chroot nor namespaces are allowed here: {probe.stderr}")
        self.assertEqual(probe.returncode, 0, probe.stderr)
        return start

    def start_policy_service(self):
        certificates = self.work / "certificates"
        run([str(Path(ARGS.source_dir) / "tools/policy_service/generate_cert.sh"),
             str(certificates)])
        demo = Path(ARGS.source_dir) / "tools" / "demo"
        process = subprocess.Popen(
            [ARGS.policy_service, "--cert", str(certificates / "server.pem"),
             "--key", str(certificates / "server.key"), "--rules", str(demo / "rules.json"),
             "--devices", str(demo / "devices.json"), "--client-secret", ARGS.client_secret,
             "--api-key", ARGS.api_key],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (process.terminate(), process.wait(), process.stdout.close()))
        line = process.stdout.readline()
        address = re.match(r"listening on (\S+)", line)
        self.assertIsNotNone(address, line)
        return f"https://{address.group(1)}", certificates


def debian_roots():
    sys.path.insert(0, str(Path(ARGS.source_dir) / "tools"))
    import debian_roots as module
    return module


def root_glibc(root):
    """The version of the C library installed in `root`, as its dpkg status records it."""
    status = (root / "var" / "lib" / "dpkg" / "status").read_text()
    version = re.search(r"^Package: libc6\n(?:.+\n)*?Version: (\d+\.\d+)", status, re.M)
    return version.group(1)


def app_message(kind, payload=None):
    data = {"type": kind} if payload is None else {"type": kind, "payload": payload}
    return json.dumps({"type": "app.message", "data": data}) + "\n"


def is_app_message(message, kind):
    return message.get("type") == "app.message" and message.get("data", {}).get("type") == kind


def seen_or_wait(agent, matches, timeout):
    """The first line the agent wrote, so far or from now on, parsed, that `matches`."""
    for line in agent.lines:
        message = json.loads(line)
        if matches(message):
            return message
    return agent.wait_for(matches, timeout)


def wait_until(condition, timeout):
    """The first true value of `condition`, polled until `timeout`; None after it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return None


def log_line(message):
    """The launcher's one line at level "error", as the agent writes its log lines."""
    return json.dumps({"type": "log.message", "data": {"message": message, "level": "error"}},
                      separators=(",", ":")) + "\n"


def glibc_versions_needed(path):
    """The GLIBC_ symbol versions `path` references, oldest first."""
    versions = re.findall(r"\bGLIBC_(\d+(?:\.\d+)+)", run(["readelf", "-V", str(path)]))
    return sorted({tuple(int(part) for part in version.split(".")) for version in versions})


def needed_libraries(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run(["readelf", "-d", str(path)]))


def floor_systems(floor):
    sys.path.insert(0, str(Path(ARGS.source_dir) / "tools"))
    import make_bundle
    return make_bundle.GLIBC_SYSTEMS[floor]


def is_elf(path):
    with open(path, "rb") as file:
        return file.read(4) == b"\x7fELF"


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--policy-service", required=True)
    parser.add_argument("--older-kernel-calls", required=True,
                        help="tests/package/older_kernel_calls, built")
    ARGS, rest = parser.parse_known_args()
    ARGS.client_secret = "5d7e8f90-1a2b-4c3d-8e4f-a1b2c3d4e5f6"
    ARGS.api_key = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
