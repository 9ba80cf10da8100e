#!/usr/bin/env python3
"""Runs tools/run.sh as a user at a terminal would, without a terminal, and checks the demo.

Feeds the example host's commands through a pipe, waits for the reports, ends the forbidden demo
application with "kill PID", then presses Ctrl-C (SIGINT to the whole process group, as a
terminal does) and checks that run.sh ends and leaves no process and no directory behind.

usage: tools/demo/check_run.py [RUN_SH_OPTION...]   e.g. --skip-build --simulated-sound
Exit status 0 when every check passes.
"""

import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
TIMEOUT = 60.0


class Run:
    def __init__(self, options):
        # A session of its own, so that SIGINT can go to its whole process group like a
        # terminal's Ctrl-C, without reaching this script.
        self.process = subprocess.Popen(
            [str(ROOT / "tools" / "run.sh"), *options, "--color", "never"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            cwd=ROOT, start_new_session=True)
        self.lines = []
        self.ended = False
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            print("  | " + line, flush=True)
            with self.changed:
                self.lines.append(line)
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def wait_for(self, pattern, since=0, timeout=TIMEOUT):
        """The first match of `pattern` in the lines from index `since` on, and its index."""
        deadline = time.monotonic() + timeout
        with self.changed:
            index = since
            while True:
                for index in range(index, len(self.lines)):
                    match = re.search(pattern, self.lines[index])
                    if match:
                        return match, index
                index = len(self.lines)
                remaining = deadline - time.monotonic()
                if self.ended or remaining <= 0:
                    raise AssertionError(f"no line matched {pattern!r}")
                self.changed.wait(remaining)

    def send(self, command):
        with self.changed:
            mark = len(self.lines)
        self.process.stdin.write(command.encode() + b"\n")
        self.process.stdin.flush()
        return mark


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def processes_using(path_fragment):
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            executable = os.readlink(entry / "exe")
        except OSError:
            continue
        if path_fragment in command or path_fragment in executable:
            found.append(f"{entry.name}: {command.strip()}")
    return found


def main():
    run = Run(sys.argv[1:])
    match, _ = run.wait_for(r'forbidden demo application "Chess Trainer" \(pid (\d+)\)')
    demo_pid = int(match.group(1))
    match, _ = run.wait_for(r"started the agent .* \(pid (\d+)\)")
    agent_pid = int(match.group(1))
    work_dir = pathlib.Path(f"/proc/{demo_pid}/exe").resolve().parent.parent
    print(f"check_run: demo application {demo_pid}, agent {agent_pid}, directory {work_dir}")

    run.wait_for(r"REPORT device-status")
    run.wait_for(r"REPORT forbidden-program")
    run.wait_for(r"REPORT current-version: \S+", run.send("version"))
    run.wait_for(rf"REPORT current-path: {re.escape(str(ROOT))}$", run.send("path"))
    run.wait_for(r"REPORT available-devices: \d+ device", run.send("devices"))
    match, _ = run.wait_for(r"PID (\d+): 'Chess Trainer'", timeout=30)
    assert int(match.group(1)) == demo_pid, (match.group(1), demo_pid)
    mark = run.send(f"kill {demo_pid}")
    _, mark = run.wait_for(rf"log info  Killing application {demo_pid}$", mark)
    run.wait_for(r"REPORT forbidden-program: no forbidden application is running", mark,
                 timeout=30)
    assert not process_alive(demo_pid), "the demo application survived kill"

    os.killpg(run.process.pid, signal.SIGINT)
    status = run.process.wait(timeout=30)
    print(f"check_run: run.sh ended with status {status} after Ctrl-C")
    time.sleep(0.2)
    left = processes_using(str(work_dir))
    problems = []
    if process_alive(agent_pid):
        problems.append(f"the agent {agent_pid} still runs")
    if left:
        problems.append("processes left behind: " + "; ".join(left))
    if work_dir.exists():
        problems.append(f"{work_dir} is left behind")
    if not any("stopped everything it started" in line for line in run.lines):
        problems.append("run.sh did not report its cleanup")
    for problem in problems:
        print("check_run: FAILED: " + problem)
    if not problems:
        print("check_run: every check passed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
