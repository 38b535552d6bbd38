"""The machine test's guest: a Debian 12 virtual machine in QEMU and the ways the test reaches
it, its monitor (QMP) and ssh.

QEMU runs under software emulation (TCG; KVM does not work on these machines), with 1 GiB,
suspend to RAM enabled and user-mode networking restricted to two forwards: ssh from the host's
loopback, and 10.0.2.100:80 in the guest to the relay on the host's loopback. Each start boots
a fresh copy-on-write view of the cached image, so the image stays as built. The QEMU process
outlives the step that started it (the later steps use it) but never the lifetime it is given.
Used from one thread of one step at a time.
"""

import json
import os
import select
import socket
import subprocess
import time

RELAY_IN_GUEST = "10.0.2.100"


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_qemu(image, work, ssh_port, relay_port, lifetime):
    """Boots the image under a time limit of `lifetime` seconds; returns the pid of the limit's
    process (QEMU writes its own to qemu.pid in `work`). Raises RuntimeError with QEMU's own
    words when it cannot start."""
    forward = f"cmd:socat - TCP:127.0.0.1:{relay_port}"
    command = [
        "timeout", "--kill-after=10", str(lifetime),
        "qemu-system-x86_64", "-accel", "tcg", "-m", "1024", "-smp", "2",
        "-display", "none", "-no-user-config", "-nodefaults",
        "-kernel", os.path.join(image, "vmlinuz"),
        "-initrd", os.path.join(image, "initrd.img"),
        "-append", "root=/dev/vda rw console=ttyS0 mem_sleep_default=deep",
        "-drive", f"file={os.path.join(image, 'rootfs.img')},if=virtio,format=raw,snapshot=on",
        # S3 is off by default on QEMU's PC machine; the guest's RTC wakes it.
        "-global", "PIIX4_PM.disable_s3=0",
        "-netdev", f"user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:{ssh_port}-:22,"
                   f"guestfwd=tcp:{RELAY_IN_GUEST}:80-{forward}",
        "-device", "virtio-net-pci,netdev=net0",
        "-serial", f"file:{os.path.join(work, 'console.log')}",
        "-qmp", f"unix:{os.path.join(work, 'qmp.sock')},server=on,wait=off",
        "-pidfile", os.path.join(work, "qemu.pid"),
    ]
    with open(os.path.join(work, "qemu.log"), "wb") as log:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   start_new_session=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if process.poll() is not None:
            with open(os.path.join(work, "qemu.log"), errors="replace") as log:
                raise RuntimeError(f"QEMU exited with status {process.returncode}: {log.read().strip()}")
        if os.path.exists(os.path.join(work, "qmp.sock")):
            return process.pid
        time.sleep(0.1)
    raise RuntimeError("QEMU opened no monitor socket within 30 s")


def event_time(message):
    """When QEMU sent a QMP event, on the host's clock: its own timestamp, which stays true
    however late the test reads the event."""
    stamp = message.get("timestamp")
    if isinstance(stamp, dict) and "seconds" in stamp:
        return stamp["seconds"] + stamp.get("microseconds", 0) / 1e6
    return time.time()


class Qmp:
    """A connection to QEMU's monitor. Events are kept, with the host's time of arrival, from
    the moment of connecting; `wait_event` hands them out in order."""

    def __init__(self, path):
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.connect(path)
        self._buffer = b""
        self._events = []
        self._read_message(10)  # the greeting
        self.command("qmp_capabilities")

    def close(self):
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _read_message(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._socket], [], [], left)[0]:
                return None
            chunk = self._socket.recv(65536)
            if not chunk:
                raise RuntimeError("QEMU closed its monitor")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **arguments):
        request = {"execute": name}
        if arguments:
            request["arguments"] = arguments
        self._socket.sendall(json.dumps(request).encode() + b"\n")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            message = self._read_message(deadline - time.monotonic())
            if message is None:
                break
            if "event" in message:
                self._events.append((message["event"], event_time(message)))
            elif "error" in message:
                raise RuntimeError(f"QMP {name}: {message['error']}")
            elif "return" in message:
                return message["return"]
        raise RuntimeError(f"QMP {name}: no answer within 30 s")

    def wait_event(self, names, timeout):
        """The first kept or coming event among `names` as (name, host time), and every event
        before it dropped; None when none came within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            while self._events:
                name, at = self._events.pop(0)
                if name in names:
                    return name, at
            message = self._read_message(max(0.0, deadline - time.monotonic()))
            if message is None:
                return None
            if "event" in message:
                self._events.append((message["event"], event_time(message)))

    def status(self):
        return self.command("query-status")["status"]


class Guest:
    """ssh into the running guest as root. Commands share one connection, whose master process
    is started on first use, ends after two idle minutes, or at `close`; a command still runs
    over a connection of its own when the master is gone (after a suspend, say)."""

    def __init__(self, image, work, ssh_port):
        control = os.path.join(work, "ssh-control")
        self._options = [
            "-i", os.path.join(image, "key"), "-p", str(ssh_port),
            "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
            "-o", "ConnectTimeout=10", "-o", f"ControlPath={control}",
        ]
        self._target = "root@127.0.0.1"

    def _ssh(self, *arguments, **options):
        return subprocess.run(["ssh", *self._options, *arguments], **options)

    def _ensure_master(self):
        if self._ssh("-O", "check", self._target, capture_output=True, timeout=15).returncode == 0:
            return
        # -f sends the master to the background once it is connected; its output goes nowhere,
        # so no pipe of ours is held open by it.
        self._ssh("-o", "ControlMaster=yes", "-o", "ControlPersist=120", "-f", "-N", self._target,
                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                  timeout=30)

    def run(self, command, timeout=120, input=None):
        """Runs a shell command in the guest: (exit status, standard output and error)."""
        try:
            self._ensure_master()
            done = self._ssh("-o", "ControlMaster=no", self._target, command, input=input,
                             capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return 124, f"(no answer from the guest within {timeout} s)"
        return done.returncode, (done.stdout + done.stderr).decode(errors="replace")

    def must(self, command, timeout=120, input=None):
        """Runs a command that must succeed; returns its output."""
        status, text = self.run(command, timeout, input)
        if status != 0:
            raise AssertionError(f"in the guest: {command!r} exited with {status}:\n{text}")
        return text

    def reachable(self):
        return self.run("true", timeout=15)[0] == 0

    def close(self):
        self._ssh("-O", "exit", self._target, capture_output=True, timeout=15)
