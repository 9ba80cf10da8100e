"""The agent on pipes, as the package and bundle tests run it."""

import json
import os
import selectors
import signal
import subprocess
import tempfile
import time

VERSION_COMMAND = '{"type":"app.message","data":{"type":"current-version"}}\n'


class AgentOnPipes:
    """The agent started by `command`, its standard input and output on pipes."""

    def __init__(self, command, environment, **kwargs):
        # A file, not a pipe: LD_DEBUG writes more than a pipe holds before anyone reads it.
        self.error = tempfile.TemporaryFile()
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.error, env=environment, **kwargs)
        self.lines = []
        self.pending = b""

    def send(self, line):
        self.process.stdin.write(line.encode())
        self.process.stdin.flush()

    def wait_for(self, matches, timeout=20):
        """The first line from now on, parsed, that `matches`; None at the end of the output or
        of `timeout`."""
        deadline = time.monotonic() + timeout
        selector = selectors.DefaultSelector()
        selector.register(self.process.stdout, selectors.EVENT_READ)
        try:
            while time.monotonic() < deadline:
                while b"\n" in self.pending:
                    line, self.pending = self.pending.split(b"\n", 1)
                    self.lines.append(line.decode("utf-8", "replace"))
                    message = json.loads(line)
                    if matches(message):
                        return message
                if not selector.select(deadline - time.monotonic()):
                    break
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    break
                self.pending += chunk
        finally:
            selector.close()
        return None

    def stop(self):
        """Ends the agent; returns its standard error."""
        self.process.stdin.close()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.error.seek(0)
        text = self.error.read().decode("utf-8", "replace")
        self.error.close()
        return text
