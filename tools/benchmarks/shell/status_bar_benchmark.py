#!/usr/bin/env python3
"""Measures the status-bar shell of the real agent in a private X server.

Reports, as medians over several fresh agents:
  - resident memory headless (no DISPLAY),
  - resident memory with the tray icon only (Xvfb + trayer, popover never opened),
  - resident memory after the popover was opened once,
  - the time from a click on the padlock to the popover's first rendered frame, and the CPU
    time the agent spent in between (all its threads), which a busy machine disturbs less.

The first frame is the agent's own "Popover frame drawn" line (its logging category
proctor.popover.frames, enabled through QT_LOGGING_RULES and sent by the agent as a debug log
line once the frame is flushed), time-stamped here as it arrives on the agent's standard
output. The click is sent by this script itself through the X server's XTEST extension, on a
connection opened beforehand, and time-stamped just before the button press is written to the
server: the span holds no start-up of a clicking tool.

Needs Xvfb, trayer and xdotool (tools/bootstrap.sh installs them; libXtst comes with xdotool).
Usage:
  tools/benchmarks/shell/status_bar_benchmark.py [--agent build/release/src/app/proctor-agent]
                                                 [--runs 7] [--settle 2.0]
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# Upper bounds: headless and the tray icon at most, the popover and the first open under.
GOALS_MB = {"headless": 21.0, "tray": 35.5, "popover": 40.0}
GOAL_FIRST_OPEN_MS = 60.0


def cpu_ms(pid):
    """CPU time of all the process's threads so far, from the scheduler's statistics."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as schedstat:
                total += int(schedstat.read().split()[0])
        except FileNotFoundError:
            pass  # the thread ended
    return total / 1e6


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS")


class Agent:
    """The agent as a host runs it: pipes on standard input and output."""

    def __init__(self, binary, environment):
        self.lines = []  # (arrival time, decoded message)
        self.changed = threading.Condition()
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        env=environment)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            arrived = time.monotonic()
            try:
                message = json.loads(raw)["data"].get("message", "")
            except (ValueError, KeyError, AttributeError):
                message = ""
            with self.changed:
                self.lines.append((arrived, message))
                self.changed.notify_all()

    def wait_for(self, predicate, timeout, after=0.0):
        """The arrival time of the first message after `after` that satisfies `predicate`."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for arrived, message in self.lines:
                    if arrived >= after and predicate(message):
                        return arrived
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self.changed.wait(remaining)

    def stop(self):
        self.process.kill()
        self.process.wait()


class XTestPointer:
    """A connection of its own to the X server that moves the pointer and clicks through XTEST."""

    def __init__(self, display):
        xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.xtest = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for function in (xlib.XFlush, xlib.XCloseDisplay):
            function.argtypes = [ctypes.c_void_p]
        xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtest.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                    ctypes.c_int, ctypes.c_ulong]
        self.xtest.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                    ctypes.c_ulong]
        self.xlib = xlib
        self.connection = xlib.XOpenDisplay(display.encode())
        if not self.connection:
            raise RuntimeError(f"cannot open display {display}")

    def move(self, x, y):
        self.xtest.XTestFakeMotionEvent(self.connection, -1, x, y, 0)
        self.xlib.XSync(self.connection, 0)

    def click(self):
        """Presses and releases button 1; returns the time the press was written to the server."""
        self.xtest.XTestFakeButtonEvent(self.connection, 1, 1, 0)
        pressed = time.monotonic()
        self.xlib.XFlush(self.connection)
        self.xtest.XTestFakeButtonEvent(self.connection, 1, 0, 0)
        self.xlib.XSync(self.connection, 0)
        return pressed

    def close(self):
        self.xlib.XCloseDisplay(self.connection)


class XServer:
    """Xvfb with trayer along the top edge."""

    def __init__(self, directory):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        environment = dict(os.environ, DISPLAY=self.display, HOME=directory)
        self.tray = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
             "--height", "24", "--SetDockType", "true", "--transparent", "false"],
            env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not self.window_of_class("trayer", timeout=10):
            raise RuntimeError("trayer did not start")

    def xdotool(self, *arguments):
        result = subprocess.run(["xdotool", *arguments], capture_output=True, text=True,
                                env=dict(os.environ, DISPLAY=self.display))
        return result.stdout if result.returncode == 0 else None

    def window_of_class(self, name, timeout, size=None):
        """Geometry (x, y, width, height) of a mapped window of WM_CLASS `name`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for window in (self.xdotool("search", "--onlyvisible", "--class", f"^{name}$")
                           or "").split():
                shell = self.xdotool("getwindowgeometry", "--shell", window) or ""
                values = dict(line.split("=", 1) for line in shell.split() if "=" in line)
                geometry = tuple(int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))
                if size is None or geometry[2:] == size:
                    return geometry
            time.sleep(0.02)
        return None

    def stop(self):
        for process in (self.tray, self.server):
            process.terminate()
            process.wait()


def agent_environment(directory, display=None):
    runtime = os.path.join(directory, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    environment = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": directory,
        "XDG_RUNTIME_DIR": runtime,
        "XDG_CACHE_HOME": os.path.join(directory, "cache"),
        "XDG_CONFIG_HOME": os.path.join(directory, "config"),
        # No policy service and no sound server: the shell's own cost is what is measured.
        "PROCTOR_AGENT_CONFIG": "/dev/null",
        "PULSE_SERVER": "unix:" + os.path.join(directory, "no-sound-server"),
        "QT_LOGGING_RULES": "proctor.popover.frames.debug=true",
    }
    if display:
        environment["DISPLAY"] = display
    return environment


def measure_headless(binary, directory, settle):
    agent = Agent(binary, agent_environment(directory))
    try:
        if agent.wait_for(lambda m: m.startswith("No graphical display"), 10) is None:
            raise RuntimeError("the headless agent did not start")
        time.sleep(settle)
        return resident_mb(agent.process.pid)
    finally:
        agent.stop()


def measure_graphical(binary, directory, x, settle):
    agent = Agent(binary, agent_environment(directory, x.display))
    try:
        icon = x.window_of_class("proctor-agent", timeout=10, size=(22, 22))
        if icon is None:
            raise RuntimeError("the padlock did not dock")
        time.sleep(settle)
        tray = resident_mb(agent.process.pid)

        pointer = XTestPointer(x.display)
        try:
            pointer.move(icon[0] + icon[2] // 2, icon[1] + icon[3] // 2)
            time.sleep(0.2)
            cpu_before = cpu_ms(agent.process.pid)
            clicked = pointer.click()
        finally:
            pointer.close()
        frame = agent.wait_for(lambda m: m.endswith("Popover frame drawn"), 10, after=clicked)
        if frame is None:
            raise RuntimeError("the popover rendered no frame")
        cpu_used = cpu_ms(agent.process.pid) - cpu_before
        if x.window_of_class("proctor-agent", timeout=5, size=(400, 500)) is None:
            raise RuntimeError("the popover did not show")
        time.sleep(settle)
        popover = resident_mb(agent.process.pid)
        return tray, popover, (frame - clicked) * 1000.0, cpu_used
    finally:
        agent.stop()


def summary(values, unit, digits=1):
    return (f"{statistics.median(values):.{digits}f} {unit} "
            f"(min {min(values):.{digits}f}, max {max(values):.{digits}f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))
    parser.add_argument("--agent",
                        default=os.path.join(root, "build/release/src/app/proctor-agent"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds to wait before reading resident memory")
    options = parser.parse_args()
    for tool in ("Xvfb", "trayer", "xdotool"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: run tools/bootstrap.sh")
    if not os.access(options.agent, os.X_OK):
        sys.exit(f"no agent binary at {options.agent}")

    headless, tray, popover, first_open, first_open_cpu = [], [], [], [], []
    with tempfile.TemporaryDirectory(prefix="proctor-shell-bench-") as directory:
        x = XServer(directory)
        try:
            for run in range(options.runs):
                headless.append(measure_headless(options.agent, directory, options.settle))
                run_tray, run_popover, run_open, run_cpu = measure_graphical(
                    options.agent, directory, x, options.settle)
                tray.append(run_tray)
                popover.append(run_popover)
                first_open.append(run_open)
                first_open_cpu.append(run_cpu)
                print(f"run {run + 1}: headless {headless[-1]:.1f} MB, tray {run_tray:.1f} MB, "
                      f"popover {run_popover:.1f} MB, first open {run_open:.0f} ms "
                      f"({run_cpu:.0f} ms CPU)", flush=True)
        finally:
            x.stop()

    print(f"\nagent: {options.agent}, {options.runs} runs, medians")
    print(f"resident memory, headless:            {summary(headless, 'MB')}"
          f"  goal <= {GOALS_MB['headless']:.1f} MB")
    print(f"resident memory, tray icon only:      {summary(tray, 'MB')}"
          f"  goal <= {GOALS_MB['tray']:.1f} MB")
    print(f"resident memory, popover opened once: {summary(popover, 'MB')}"
          f"  goal < {GOALS_MB['popover']:.1f} MB")
    print(f"click to the popover's first frame:   {summary(first_open, 'ms', 0)}"
          f"  goal < {GOAL_FIRST_OPEN_MS:.0f} ms")
    print(f"CPU time of that first open:          {summary(first_open_cpu, 'ms', 0)}")
    print(f"load average at the end: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")


if __name__ == "__main__":
    main()
