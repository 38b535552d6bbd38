"""The machine test's world outside the guest, on the host: torvo-relay on 127.0.0.1 (it stays
up while the guest sleeps) and torvo-phone, the phone, both from the package's build.

The relay runs as nobody and ends by itself after the lifetime it is given. The phone keeps
its pairing in the test's work folder.
"""

import os
import subprocess
import threading
import time

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def children(pid):
    """The pids of a process's children."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


def start_relay(program, work, lifetime):
    """Starts torvo-relay on a free port of 127.0.0.1 under a time limit; returns the pids of
    the limit's process and of the relay, and the port."""
    out_path = os.path.join(work, "relay.out")
    with open(out_path, "wb") as out, open(os.path.join(work, "relay.err"), "wb") as err:
        process = subprocess.Popen(
            ["timeout", "--kill-after=10", str(lifetime), *NOBODY, program,
             "--listen", "127.0.0.1:0"],
            stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        with open(out_path) as out:
            for line in out:
                if line.startswith("listening on http://127.0.0.1:"):
                    return process.pid, children(process.pid), int(line.rsplit(":", 1)[1])
        if process.poll() is not None:
            break
        time.sleep(0.1)
    raise RuntimeError(f"torvo-relay did not start: {open(os.path.join(work, 'relay.err')).read()}")


class Phone:
    """torvo-phone with its pairing in `state`."""

    def __init__(self, program, state):
        self._base = [program, "--state", state, "--name", "machine-test"]

    def run(self, *arguments, timeout=90):
        """(exit status, output) of one command."""
        done = subprocess.run(self._base + list(arguments), capture_output=True, timeout=timeout)
        return done.returncode, (done.stdout + done.stderr).decode(errors="replace")

    def start(self, *arguments):
        """Starts a command in the background; see `Answer`."""
        return Answer(self._base + list(arguments))


class Answer:
    """A running torvo-phone command whose output lines are kept with the host's time of
    arrival, so the test can tell when the computer's acknowledgement came."""

    def __init__(self, command):
        self.started = time.time()
        self.lines = []
        self._process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self._process.stdout:
            self.lines.append((time.time(), line.decode(errors="replace").rstrip("\n")))

    def finish(self, timeout):
        """Waits for the command to end (killing it after `timeout` seconds); its exit status."""
        try:
            status = self._process.wait(timeout)
        except subprocess.TimeoutExpired:
            self._process.kill()
            status = self._process.wait()
        self._reader.join(5)
        return status

    def first_line_time(self):
        return self.lines[0][0] if self.lines else None

    def output(self):
        return "\n".join(line for _, line in self.lines)
