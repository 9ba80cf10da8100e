#!/usr/bin/env python3
"""A small host for proctor-agent: starts the agent with pipes, sends "connected", prints every
line the agent writes in readable form and sends the commands typed on standard input.

Commands (one per line; from a terminal or, for scripted runs, from a pipe or file):
  connected            mark the host as ready (sent once at start unless --no-connect)
  devices              ask for the device list ("request-available-devices")
  path                 ask for the agent's working directory ("current-path")
  version              ask for the agent's version ("current-version")
  kill PID             ask the agent to end the application with process id PID ("kill-program")
  {...}                any raw JSON line, sent as it is
  wait SECONDS         pause before the next command (for scripted input)
  help                 this list
  quit                 wait (up to 10 s) for the answers to the queries sent, then stop the
                       agent and exit

The protocol itself is described in docs/protocol.md. Only the Python standard library is used.
"""

import argparse
import datetime
import json
import os
import pathlib
import selectors
import signal
import subprocess
import sys
import threading
import time

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_AGENT = REPOSITORY / "build" / "release" / "src" / "shell" / "proctor-agent"
LEVELS = ["debug", "info", "warn", "error"]
STOP_GRACE_SECONDS = 3.0
# How long "quit" waits for the answers still owed.
ANSWER_WAIT_SECONDS = 10.0
# The queries that the agent answers, with the report type of the answer.
ANSWERS = {"request-available-devices": "available-devices", "current-path": "current-path",
           "current-version": "current-version"}

COMMAND_HELP = ("commands: connected | devices | path | version | kill PID | {raw JSON line} | "
                "wait SECONDS | help | quit")


def command_line(kind, payload_text=None):
    """The compact JSON line of the command `kind`; `payload_text` is a JSON number as typed."""
    data = '{"type":' + json.dumps(kind)
    if payload_text is not None:
        data += ',"payload":' + payload_text
    return '{"type":"app.message","data":' + data + "}}"


class Printer:
    """Prints whole lines from several threads, each with the time it was printed."""

    def __init__(self, stream, color):
        self._stream = stream
        self._lock = threading.Lock()
        self._color = color

    def _paint(self, text, code):
        return f"\033[{code}m{text}\033[0m" if self._color else text

    def line(self, text, code=None):
        stamp = datetime.datetime.now().strftime("%H:%M:%S.%f")[:-3]
        text = self._paint(text, code) if code else text
        with self._lock:
            self._stream.write(f"{stamp} {text}\n")
            self._stream.flush()

    def block(self, lines, code=None):
        with self._lock:
            stamp = datetime.datetime.now().strftime("%H:%M:%S.%f")[:-3]
            for index, text in enumerate(lines):
                prefix = stamp if index == 0 else " " * len(stamp)
                text = self._paint(text, code) if code and index == 0 else text
                self._stream.write(f"{prefix} {text}\n")
            self._stream.flush()


def describe_device(device):
    """One line for one MessageDevice."""
    if not isinstance(device, dict):
        return repr(device)
    if not device.get("unmanagedId") and not device.get("name") and device.get("id") == "0":
        return "(none known yet)"
    flags = ["authorized" if device.get("isAuthorized") else "not authorized"]
    if device.get("isActive"):
        flags.append("default output")
    details = [f"id {device.get('id')}"]
    if device.get("vendorId") or device.get("productId"):
        details.append(f"vendor {device.get('vendorId') or '?'} product {device.get('productId') or '?'}")
    if device.get("shortName"):
        details.append(f"by {device.get('shortName')}")
    details.append(f"web name {device.get('deviceWebName')!r}")
    details.append(f"uid {device.get('unmanagedId')}")
    return f"{device.get('name')!r} [{', '.join(flags)}] ({'; '.join(details)})"


def describe_report(kind, payload):
    """The readable lines of one application message."""
    if kind == "device-status" and isinstance(payload, dict):
        return [f"REPORT device-status: default output device {describe_device(payload)}"]
    if kind == "available-devices" and isinstance(payload, list):
        lines = [f"REPORT available-devices: {len(payload)} device(s)"]
        lines += [f"  - {describe_device(device)}" for device in payload]
        return lines
    if kind == "forbidden-program" and isinstance(payload, list):
        if not payload:
            return ["REPORT forbidden-program: no forbidden application is running"]
        lines = [f"REPORT forbidden-program: {len(payload)} forbidden application(s) running"]
        for process in payload:
            if isinstance(process, dict):
                lines.append(f"  - PID {process.get('id')}: {process.get('name')!r}"
                             f"  (end it with: kill {process.get('id')})")
            else:
                lines.append(f"  - {process!r}")
        return lines
    if kind in ("current-path", "current-version"):
        return [f"REPORT {kind}: {payload}"]
    return [f"REPORT {kind}: {json.dumps(payload, ensure_ascii=False)}"]


class Host:
    def __init__(self, arguments, printer):
        self.arguments = arguments
        self.printer = printer
        self.shown_levels = set(LEVELS[LEVELS.index(arguments.log_level):]) \
            if arguments.log_level != "none" else set()
        self.agent = None
        self.reader = None
        self.write_lock = threading.Lock()
        self.agent_gone = threading.Event()
        self.wake_read, self.wake_write = os.pipe()
        os.set_blocking(self.wake_write, False)
        self.stop_requested = False
        self.stopped = False
        # Report types still owed for queries sent, each as often as it was asked for.
        self.owed = []
        self.answered = threading.Condition()

    def wake(self):
        try:
            os.write(self.wake_write, b"x")
        except (BlockingIOError, OSError):
            pass

    # The agent.

    def start_agent(self):
        agent_path = self.arguments.agent
        if not os.access(agent_path, os.X_OK):
            raise SystemExit(f"example_host: no agent binary at {agent_path} "
                             f"(build it, or name it with --agent)")
        # Its own session: a Ctrl-C in the terminal reaches this host, which then ends the
        # agent; the agent never sees the terminal's signals.
        self.agent = subprocess.Popen([str(agent_path)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, start_new_session=True)
        if self.arguments.pid_file:
            pathlib.Path(self.arguments.pid_file).write_text(f"{self.agent.pid}\n")
        self.printer.line(f"started the agent {agent_path} (pid {self.agent.pid})", "1")
        self.reader = threading.Thread(target=self.read_agent, daemon=True)
        self.reader.start()

    def read_agent(self):
        for raw in self.agent.stdout:
            self.show(raw.rstrip(b"\n"))
        self.agent_gone.set()
        with self.answered:
            self.answered.notify_all()
        self.wake()

    def send(self, line):
        # Printed first: the agent's answer may be printed before this write returns.
        self.printer.line(f"SENT {line}", "36")
        with self.write_lock:
            try:
                self.agent.stdin.write(line.encode("utf-8") + b"\n")
                self.agent.stdin.flush()
            except (BrokenPipeError, ValueError):
                self.printer.line("could not send: the agent's input is closed", "31")

    def stop_agent(self):
        if self.agent is None or self.stopped:
            return
        self.stopped = True
        if self.agent.poll() is None:
            # Closing its input does not end the agent; it stops on SIGTERM.
            self.agent.terminate()
            try:
                self.agent.wait(STOP_GRACE_SECONDS)
            except subprocess.TimeoutExpired:
                self.agent.kill()
                self.agent.wait()
        try:
            self.agent.stdin.close()
        except OSError:
            pass
        if self.reader is not None:
            self.reader.join(STOP_GRACE_SECONDS)
        status = self.agent.returncode
        how = f"by signal {signal.Signals(-status).name}" if status < 0 else f"with status {status}"
        self.printer.line(f"the agent has stopped ({how})", "1")

    # What the agent writes.

    def show(self, raw):
        if self.arguments.raw:
            self.printer.line("RAW  " + raw.decode("utf-8", "backslashreplace"), "2")
        try:
            message = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError):
            self.printer.line("NOT JSON " + raw.decode("utf-8", "backslashreplace"), "31")
            return
        data = message.get("data") if isinstance(message, dict) else None
        kind = message.get("type") if isinstance(message, dict) else None
        if kind == "log.message" and isinstance(data, dict):
            level = data.get("level")
            if level in self.shown_levels or level not in LEVELS:
                code = {"warn": "33", "error": "31"}.get(level)
                self.printer.line(f"log {str(level):5} {data.get('message')}", code)
        elif kind == "app.message" and isinstance(data, dict):
            self.printer.block(describe_report(data.get("type"), data.get("payload")), "1;32")
            with self.answered:
                if data.get("type") in self.owed:
                    self.owed.remove(data.get("type"))
                    self.answered.notify_all()
        else:
            self.printer.line("UNKNOWN " + raw.decode("utf-8", "backslashreplace"), "31")

    # What the user types.

    def handle(self, text):
        """Carries out one input line; returns the seconds to wait before the next one."""
        text = text.strip()
        if not text or text.startswith("#"):
            return 0
        if text.startswith("{") or text.startswith("["):
            self.send(text)
            return 0
        word, _, rest = text.partition(" ")
        rest = rest.strip()
        simple = {"connected": "connected",
                  "devices": "request-available-devices",
                  "request-available-devices": "request-available-devices",
                  "path": "current-path", "current-path": "current-path",
                  "version": "current-version", "current-version": "current-version"}
        if word in simple and not rest:
            if simple[word] in ANSWERS:
                with self.answered:
                    self.owed.append(ANSWERS[simple[word]])
            self.send(command_line(simple[word]))
        elif word in ("kill", "kill-program"):
            try:
                value = json.loads(rest)
            except json.JSONDecodeError:
                value = None
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                self.printer.line("usage: kill PID (a number)", "31")
            else:
                # Sent as typed, so that what the agent does with 4242.0 or 1.5 can be tried.
                self.send(command_line("kill-program", rest))
        elif word == "wait":
            try:
                return max(0.0, float(rest))
            except ValueError:
                self.printer.line("usage: wait SECONDS", "31")
        elif word in ("quit", "exit"):
            # A scripted run ends with "quit" right after its queries: their answers come first.
            with self.answered:
                self.answered.wait_for(lambda: not self.owed or self.agent_gone.is_set(),
                                       ANSWER_WAIT_SECONDS)
            self.stop_requested = True
        elif word in ("help", "?"):
            self.printer.line(COMMAND_HELP)
        else:
            self.printer.line(f"unknown command {text!r}; {COMMAND_HELP}", "31")
        return 0

    def run(self):
        interactive = sys.stdin.isatty()
        self.start_agent()
        if not self.arguments.no_connect:
            self.send(command_line("connected"))
        if interactive:
            self.printer.line(COMMAND_HELP)

        selector = selectors.DefaultSelector()
        selector.register(self.wake_read, selectors.EVENT_READ)
        stdin_fd = sys.stdin.fileno()
        selector.register(stdin_fd, selectors.EVENT_READ)
        pending = b""
        queued = []
        resume_at = 0.0
        input_open = True
        end_announced = False
        while not self.stop_requested:
            # Commands wait their turn behind a "wait".
            while queued and time.monotonic() >= resume_at and not self.stop_requested:
                delay = self.handle(queued.pop(0))
                resume_at = time.monotonic() + delay
            if self.stop_requested:
                break
            if self.agent_gone.is_set():
                self.printer.line("the agent has closed its output", "31")
                break
            if not input_open and not queued:
                if interactive:
                    break
                if not end_announced:
                    end_announced = True
                    self.printer.line("end of the command input; the host goes on until "
                                      "interrupted (Ctrl-C) or sent SIGTERM", "1")
            timeout = max(0.0, resume_at - time.monotonic()) if queued else None
            for key, _ in selector.select(timeout):
                if key.fd == self.wake_read:
                    os.read(self.wake_read, 4096)
                    continue
                chunk = os.read(stdin_fd, 65536)
                if not chunk:
                    input_open = False
                    selector.unregister(stdin_fd)
                    if pending:
                        queued.append(pending.decode("utf-8", "replace"))
                        pending = b""
                    continue
                pending += chunk
                *lines, pending = pending.split(b"\n")
                queued += [line.decode("utf-8", "replace") for line in lines]
        self.stop_agent()
        return 0 if not self.agent_gone.is_set() or self.stop_requested else 1


def main():
    parser = argparse.ArgumentParser(
        description="Starts proctor-agent, sends \"connected\", prints its reports and sends "
                    "the commands read from standard input.",
        epilog=COMMAND_HELP)
    parser.add_argument("--agent", type=pathlib.Path, default=DEFAULT_AGENT,
                        help=f"the agent binary (default: {DEFAULT_AGENT})")
    parser.add_argument("--log-level", choices=LEVELS + ["none"], default="info",
                        help="the lowest level of the agent's log lines to show (default: info)")
    parser.add_argument("--raw", action="store_true", help="also print every line as received")
    parser.add_argument("--no-connect", action="store_true",
                        help="do not send \"connected\" at start")
    parser.add_argument("--pid-file", help="write the agent's process id to this file")
    parser.add_argument("--color", choices=["auto", "always", "never"], default="auto")
    arguments = parser.parse_args()

    color = arguments.color == "always" or (arguments.color == "auto" and sys.stdout.isatty())
    host = Host(arguments, Printer(sys.stdout, color))

    def request_stop(signum, frame):
        host.stop_requested = True
        host.wake()

    # Set explicitly: a shell starting this host in the background would have SIGINT ignored.
    signal.signal(signal.SIGINT, request_stop)
    signal.signal(signal.SIGTERM, request_stop)
    signal.signal(signal.SIGHUP, request_stop)
    try:
        return host.run()
    finally:
        host.stop_agent()


if __name__ == "__main__":
    sys.exit(main())
