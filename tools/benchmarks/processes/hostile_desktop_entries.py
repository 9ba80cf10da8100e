#!/usr/bin/env python3
"""The agent started in a hostile applications directory: how soon "current-version" is
answered, how long the first update takes, and resident memory after it.

Usage: hostile_desktop_entries.py BUILD_DIR [CASE ...]
Cases: links (six links to the directory itself, links to /sys and /proc), files (1,000,000
empty entries), name (an entry with a 1 MB name used by 1,000 processes), stuck (a program
started from a desktop file on a FUSE file system that never answers open; needs FUSE).
Without a case, all of them, one agent each.
"""
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def prepare(case, root, build):
    applications = os.path.join(root, "home", "applications")
    os.makedirs(applications)
    helpers = []
    if case == "links":
        for link in range(1, 7):
            os.symlink(".", os.path.join(applications, f"a{link}"))
        os.symlink("/sys", os.path.join(applications, "s"))
        os.symlink("/proc", os.path.join(applications, "p"))
    elif case == "files":
        for index in range(1_000_000):
            open(os.path.join(applications, f"e{index}.desktop"), "w").close()
    elif case == "name":
        entry = os.path.join(applications, "huge.desktop")
        with open(entry, "w") as out:
            out.write("[Desktop Entry]\nName=" + "N" * 1_000_000 + "\n")
        helpers.append(forking(build, root, "huge", 999, entry))
    elif case == "stuck":
        mount = os.path.join(root, "mnt")
        os.makedirs(mount)
        server = subprocess.Popen(
            [os.path.join(build, "tests/support/fuse/silent_file_system"), mount],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while os.stat(mount).st_dev == os.stat(root).st_dev:
            if time.monotonic() > deadline:
                raise SystemExit("FUSE could not be mounted here")
            time.sleep(0.05)
        helpers.append(server)
        helpers.append(forking(build, root, "stuck", 0, os.path.join(mount, "stuck.desktop")))
    return helpers


def forking(build, root, name, count, entry):
    program = os.path.join(root, name)
    shutil.copy(os.path.join(build, "tests/support/forking_program"), program)
    child = subprocess.Popen([program, "--desktop-file", entry, str(count)],
                             stdout=subprocess.PIPE, start_new_session=True)
    child.stdout.readline()
    return child


def resident_kb(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def run(case, build):
    root = tempfile.mkdtemp(prefix="proctor-hostile-")
    helpers = prepare(case, root, build)
    environment = {"PATH": os.environ["PATH"], "HOME": root,
                   "XDG_DATA_HOME": os.path.join(root, "home"),
                   "XDG_DATA_DIRS": os.path.join(root, "system"),
                   "PROCTOR_AGENT_CONFIG": "/dev/null", "PULSE_SERVER": "unix:/nonexistent"}
    started = time.monotonic()
    agent = subprocess.Popen([os.path.join(build, "src/app/proctor-agent")], env=environment,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    agent.stdin.write(b'{"type":"app.message","data":{"type":"current-version"}}\n')
    agent.stdin.flush()
    answered = updated = None
    buffer = b""
    while (answered is None or updated is None) and time.monotonic() - started < 300:
        ready, _, _ = select.select([agent.stdout], [], [], 1)
        if not ready:
            continue
        chunk = os.read(agent.stdout.fileno(), 65536)
        if not chunk:
            break
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            message = json.loads(line)
            data = message.get("data", {})
            if data.get("type") == "current-version" and answered is None:
                answered = time.monotonic() - started
            if data.get("message") == "Updated!" and updated is None:
                updated = time.monotonic() - started
    time.sleep(1)
    print(f"{case}: current-version after {answered:.3f} s, first update done after "
          f"{updated:.3f} s, resident {resident_kb(agent.pid, 'VmRSS')} kB, "
          f"peak {resident_kb(agent.pid, 'VmHWM')} kB")
    # The FUSE server goes first: a thread of the agent stuck in it holds up the agent's exit.
    for helper in reversed(helpers):
        os.killpg(helper.pid, signal.SIGKILL) if helper.args[0].endswith(("huge", "stuck")) \
            else helper.kill()
        helper.wait()
    subprocess.run(["umount", "-l", os.path.join(root, "mnt")], stderr=subprocess.DEVNULL)
    agent.kill()
    agent.wait()
    shutil.rmtree(root, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    for case in sys.argv[2:] or ["links", "files", "name", "stuck"]:
        run(case, build)


if __name__ == "__main__":
    main()
