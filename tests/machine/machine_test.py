"""The installed package under a real systemd, logind and suspend to RAM, in a virtual machine.

Each step is a test of its own (tests/machine/CMakeLists.txt registers them in this order,
under longer names);
the steps share the guest and the host's relay through the work folder's state.json:

  image    build the guest image, or find it cached (build_image.sh)
  boot     start torvo-relay on the host and the guest in QEMU; set the agent's relay with a
           systemd drop-in, as an administrator would, and install the .deb in the guest offline
  service  the service is active under its unit's sandbox; `torvo-ctl doctor` exits 0
  relay-https
           torvo-relay.service started as its unit says: https on 8443 with a self-signed
           certificate made in its state folder, whose fingerprint the journal and `torvo-ctl
           doctor` show alike; http on 8080 still answers; a restart keeps the certificate
  wake     pair torvo-phone; a Wake from the phone is acknowledged and holds logind's idle,
           sleep and (on external power) lid block locks, so `systemctl suspend
           --check-inhibitors=yes` is refused; End releases them
  queued   the guest suspended with no Wake; the phone queues a Wake meanwhile; the agent's own
           alarm wakes the guest at its next check-in, the Wake is acknowledged and the guest
           stays up, holding the Wake's locks
  forced-sleep
           root's plain `systemctl suspend` during a Wake (it passes the Wake's block locks): the
           agent's delay lock holds the sleep until the Wake has ended and the phone has the
           "asleep" report (the figure: seconds from the request to the phone's report); at its
           next alarm the guest goes back to sleep instead of holding the ended Wake
  asleep-again
           the guest suspended with nothing queued; the alarm wakes it; the agent's check-in
           sends it back to sleep (the figure: seconds from the resume to the next suspend)
  other-wake
           the guest suspended and woken through QEMU's monitor (as a key press would): the
           agent checks in and the guest stays up
  idle-policy
           logind's IdleAction=suspend with IdleActionSec=60s: a guest woken through the monitor,
           with the agent running and no Wake, is suspended by logind within its 60 seconds and
           one timer check-in
  restart  SIGKILL through systemd: the service is restarted and arms its alarm again
  purge    `apt-get purge` stops the service and removes its data
  stop     stop every process the steps started, by pid; print the figures

Time: the agent's check-ins are aligned to the quarter hours of the day, so waiting for the
next one would cost up to 15 minutes. Before each suspend the test sets the guest's clock
(`date -s`) to 40 seconds before the agent's next check-in and keeps the host's clock. The
phone's records then look older to the agent by the shift, less than 15 minutes each time;
the agent takes records up to two check-in intervals and five minutes old, so the phone needs
no shifted clock of its own. The figures are taken on the host's clock and turned into the
guest's by the measured offset.

Usage: machine_test.py STEP --work DIR --bin DIR --deb FILE (as root).
"""

import argparse
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import guest as guest_module
import host

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.environ.get("TORVO_MACHINE_CACHE", "/var/tmp/torvo-machine-images")
# Every process the steps start ends by itself after this long, whatever happens to the test.
LIFETIME = 1800
LEAD = 40           # seconds between the moved clock and the agent's next check-in
STAYS_UP_WATCH = 30  # seconds a guest that must stay up is watched for a suspend
ASLEEP_AGAIN_LIMIT = 90  # seconds an alarm's resume may take to be suspended again (target 10)
IDLE_SECONDS = 60   # logind's IdleActionSec in the idle-policy step
CHECK_IN_SECONDS = 30  # the root service's timer check-in
IDLE_CONF = "/etc/systemd/logind.conf.d/torvo-machine-test.conf"
# The capabilities the unit leaves the agent: DAC_READ_SEARCH, NET_ADMIN, SYS_PTRACE, WAKE_ALARM.
AGENT_CAPABILITIES = (1 << 2) | (1 << 12) | (1 << 19) | (1 << 35)


class Failure(Exception):
    pass


def ok(what):
    print(f"ok: {what}", flush=True)


def expect(condition, what, detail=""):
    if not condition:
        raise Failure(f"{what}\n{detail}".rstrip())
    ok(what)


def wait_for(seconds, probe, interval=0.5):
    """The first truthy result of `probe` within `seconds`, or None."""
    deadline = time.monotonic() + seconds
    while True:
        result = probe()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(interval)


class Run:
    """What the steps share: paths, the state file, the guest, the phone and the figures."""

    def __init__(self, args):
        self.work = os.path.abspath(args.work)
        self.bin = os.path.abspath(args.bin)
        self.deb = os.path.abspath(args.deb)
        self.state_path = os.path.join(self.work, "state.json")
        self.state = {}
        if os.path.exists(self.state_path):
            with open(self.state_path) as f:
                self.state = json.load(f)
        self.phone = host.Phone(os.path.join(self.bin, "torvo-phone"),
                                os.path.join(self.work, "phone"))

    def save(self):
        with open(self.state_path, "w") as f:
            json.dump(self.state, f)

    def figure(self, name, value):
        print(f"figure: {name}: {value}", flush=True)
        with open(os.path.join(self.work, "figures.txt"), "a") as f:
            f.write(f"{name}\t{value}\n")

    def guest(self):
        if "ssh_port" not in self.state:
            raise Failure("the guest is not running (the boot step failed)")
        return guest_module.Guest(self.state["image"], self.work, self.state["ssh_port"])

    def qmp(self):
        return guest_module.Qmp(os.path.join(self.work, "qmp.sock"))


# -- in the guest ---------------------------------------------------------------------------

def agent_pid(guest):
    text = guest.must("systemctl show -p MainPID --value torvo-agent.service").strip()
    return int(text or 0)


def agent_status(guest):
    return json.loads(guest.must("torvo-ctl status --json"))


def guest_now(guest):
    """The guest's clock, and its offset from the host's (guest minus host), in seconds."""
    before = time.time()
    now = float(guest.must("date +%s.%N"))
    after = time.time()
    return now, now - (before + after) / 2


def inhibitors(guest):
    """logind's inhibitor locks: dicts with what, who, why, mode, uid, pid."""
    text = guest.must("busctl --json=short call org.freedesktop.login1 /org/freedesktop/login1 "
                      "org.freedesktop.login1.Manager ListInhibitors")
    keys = ("what", "who", "why", "mode", "uid", "pid")
    return [dict(zip(keys, entry)) for entry in json.loads(text)["data"][0]]


def blocks_of(locks, pid):
    """The kinds ("idle", "sleep", ...) that process `pid` blocks."""
    kinds = set()
    for lock in locks:
        if lock["pid"] == pid and lock["mode"] == "block":
            kinds.update(lock["what"].split(":"))
    return kinds


def alarm_timers(guest, pid):
    """Seconds left on each CLOCK_REALTIME_ALARM (clock id 8) timer of process `pid`."""
    text = guest.must(
        f"for fd in /proc/{pid}/fdinfo/*; do awk '/^clockid:/ {{ alarm = ($2 == 8) }} "
        f"alarm && /^it_value:/ {{ gsub(/[(,)]/, \" \"); print $2 }}' \"$fd\" 2>/dev/null; done; true")
    return [int(line) for line in text.split()]


def system_wake_check_ins(guest):
    status, text = guest.run("grep -c 'check-in (system wake)' /var/log/torvo/agent.log")
    return int(text.strip() or 0) if status in (0, 1) else 0


def move_clock_before_check_in(guest):
    """Sets the guest's clock LEAD seconds before the agent's next check-in; returns that
    check-in's time and the guest's offset from the host afterwards. The clock only moves
    forward: a check-in too near, or one the agent has not yet replaced after a resume, is
    waited out first."""

    def far_enough():
        next_check_in = agent_status(guest).get("nextCheckIn")
        now, _ = guest_now(guest)
        return next_check_in if next_check_in and next_check_in - now > LEAD + 10 else None

    next_check_in = wait_for(90, far_enough, interval=2)
    expect(next_check_in is not None, "the agent reports a next check-in more than a minute ahead")
    guest.must(f"date -s @{next_check_in - LEAD} >/dev/null")
    _, offset = guest_now(guest)
    print(f"guest clock set to {LEAD} s before the next check-in at {next_check_in} "
          f"(guest minus host: {offset:.0f} s)", flush=True)
    return next_check_in, offset


def clear_of_check_ins(guest, seconds):
    """Waits until the agent's next check-in, and so its alarm, is more than `seconds` ahead,
    moving the guest's clock forward past a nearer one; the agent's timer check-in then arms
    the one after."""

    def clear():
        next_check_in = agent_status(guest).get("nextCheckIn")
        now, _ = guest_now(guest)
        if next_check_in and next_check_in - now > seconds:
            return True
        if next_check_in and next_check_in > now:
            guest.must(f"date -s @{next_check_in + 2} >/dev/null")
        return False

    expect(wait_for(150, clear, interval=3), f"the agent's next check-in is more than {seconds} s ahead")


@contextlib.contextmanager
def asleep(run, guest):
    """Suspends the guest to RAM through logind, as its administrator would, and yields the
    monitor. However the block ends, the guest is left running for the next steps."""
    with run.qmp() as qmp:
        try:
            status, text = guest.run("systemctl suspend", timeout=30)
            expect(status == 0, "systemctl suspend is accepted", text)
            expect(qmp.wait_event({"SUSPEND"}, 60) is not None, "the guest suspends (QMP SUSPEND)")
            expect(qmp.status() == "suspended", "QEMU reports the guest suspended")
            yield qmp
        finally:
            if qmp.status() == "suspended":
                print("waking the guest through QEMU for the next steps", flush=True)
                qmp.command("system_wakeup")


def await_alarm_wake(qmp, next_check_in, offset):
    """Waits for the guest's resume; returns its time on the host's clock."""
    event = qmp.wait_event({"WAKEUP"}, LEAD + 90)
    expect(event is not None, "the guest wakes up (QMP WAKEUP)")
    early = next_check_in - (event[1] + offset)
    expect(-10 <= early <= 2, "the guest wakes at the agent's next check-in, by its alarm",
           f"woke {early:.1f} s before it")
    return event[1]


# -- the steps ------------------------------------------------------------------------------

def step_image(run):
    shutil.rmtree(run.work, ignore_errors=True)
    os.makedirs(run.work)
    started = time.monotonic()
    done = subprocess.run(["bash", os.path.join(HERE, "build_image.sh"), run.deb, CACHE],
                          stdout=subprocess.PIPE, text=True)
    expect(done.returncode == 0, "the guest image is built or found in the cache")
    run.state["image"] = done.stdout.strip().splitlines()[-1]
    run.save()
    run.figure("guest image ready (built, or found in the cache)",
               f"{time.monotonic() - started:.0f} s")


def step_boot(run):
    for tool in ("qemu-system-x86_64", "socat", "ssh", "setpriv"):
        expect(shutil.which(tool) is not None, f"{tool} is installed",
               "scripts/setup.sh installs what the machine test needs")
    expect("image" in run.state, "the image step left an image")
    wrapper, relay, relay_port = host.start_relay(os.path.join(run.bin, "torvo-relay"),
                                                  run.work, LIFETIME)
    run.state.update(relay_pids=relay + [wrapper], relay_port=relay_port)
    run.save()
    ok(f"torvo-relay listens on 127.0.0.1:{relay_port}")

    run.state["ssh_port"] = guest_module.free_port()
    started = time.time()
    try:
        run.state["qemu_wrapper_pid"] = guest_module.start_qemu(
            run.state["image"], run.work, run.state["ssh_port"], relay_port, LIFETIME)
    except RuntimeError as error:
        raise Failure(f"QEMU cannot run on this machine: {error}")
    run.save()
    pid_file = os.path.join(run.work, "qemu.pid")
    expect(wait_for(10, lambda: os.path.exists(pid_file) and open(pid_file).read().strip()),
           "QEMU writes its pid file")
    with open(pid_file) as f:
        run.state["qemu_pid"] = int(f.read())
    run.save()
    guest = run.guest()
    expect(wait_for(240, guest.reachable, interval=1), "the guest answers ssh",
           open(os.path.join(run.work, "console.log"), errors="replace").read()[-3000:])
    _, system = guest.run("systemctl is-system-running --wait", timeout=180)
    system = system.strip()
    expect(system in ("running", "degraded"), "systemd has started the guest", system)
    if system == "degraded":
        print(guest.run("systemctl --failed --no-legend")[1], flush=True)
    run.figure("boot to ready (QEMU started to systemd running, TCG)",
               f"{time.time() - started:.0f} s")

    started = time.time()
    # The relay's address in the guest is the host's own (127.0.0.1:PORT) through a forward, so
    # the pairing link names a relay the phone on the host reaches too.
    relay = f"http://127.0.0.1:{relay_port}"
    guest.must(f"""cat >/etc/systemd/system/relay-forward.socket <<'END'
[Socket]
ListenStream=127.0.0.1:{relay_port}
END
cat >/etc/systemd/system/relay-forward.service <<'END'
[Service]
ExecStart=/lib/systemd/systemd-socket-proxyd {guest_module.RELAY_IN_GUEST}:80
END
systemctl daemon-reload && systemctl start relay-forward.socket""")
    # The agent's relay is set with a drop-in on the package's own ExecStart= line, written
    # before the package is installed: the agent keeps the relay it first starts with for its
    # pairings, so one set afterwards needs `torvo-ctl reset-pairing` as well.
    name = os.path.basename(run.deb)
    with open(run.deb, "rb") as f:
        guest.must(f"cat >/root/{name}", input=f.read())
    exec_start = guest.must(f"dpkg-deb --fsys-tarfile /root/{name} | "
                            "tar -xOf - ./lib/systemd/system/torvo-agent.service | "
                            "grep '^ExecStart='").strip()
    guest.must(f"""mkdir -p /etc/systemd/system/torvo-agent.service.d
cat >/etc/systemd/system/torvo-agent.service.d/relay.conf <<'END'
[Service]
ExecStart=
{exec_start} --relay {relay}
END""")
    guest.must(f"DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/{name}", timeout=300)
    ok("apt-get installs the package in the guest, offline")
    expect(guest.run("systemctl is-active torvo-agent.service")[1].strip() == "active",
           "the installed agent runs")
    expect(agent_status(guest).get("relayHost") == "127.0.0.1",
           f"the agent's pairings use the drop-in's relay {relay}")
    run.figure("package installed to agent active with its relay", f"{time.time() - started:.0f} s")


def step_service(run):
    guest = run.guest()
    pid = agent_pid(guest)
    expect(pid > 0 and guest.run("systemctl is-active torvo-agent.service")[1].strip() == "active",
           "torvo-agent.service is active", guest.run("systemctl status torvo-agent.service")[1])
    proc = dict(line.split(":\t", 1) for line in guest.must(f"cat /proc/{pid}/status").splitlines()
                if ":\t" in line)
    expect(proc.get("NoNewPrivs", "").strip() == "1", "the agent runs with no new privileges")
    expect(proc.get("Seccomp", "").strip() == "2", "the agent runs under a system call filter")
    bounding = int(proc.get("CapBnd", "0"), 16)
    effective = int(proc.get("CapEff", "0"), 16)
    expect(bounding == AGENT_CAPABILITIES and effective == AGENT_CAPABILITIES,
           "the agent keeps only the unit's four capabilities",
           f"CapBnd {bounding:#x}, CapEff {effective:#x}, expected {AGENT_CAPABILITIES:#x}")
    # The agent's own view of the file system, through its mount namespace.
    status, text = guest.run(f"nsenter --target {pid} --mount touch /usr/torvo-probe")
    expect(status != 0 and "Read-only" in text, "the agent cannot write /usr", text)
    guest.must(f"nsenter --target {pid} --mount sh -c "
               "'touch /var/lib/torvo/probe && rm /var/lib/torvo/probe'")
    ok("the agent writes its state folder")
    guest.must(f"nsenter --target {pid} --mount touch /tmp/torvo-probe")
    expect(guest.run("test -e /tmp/torvo-probe")[0] != 0, "the agent's /tmp is its own")
    exposure = guest.must("systemd-analyze security torvo-agent.service | tail -n 1").strip()
    run.figure("systemd-analyze security of the running unit", exposure.split("level for ")[-1])

    status, text = guest.run("torvo-ctl doctor", timeout=60)
    print(text, flush=True)
    expect(status == 0, "torvo-ctl doctor exits 0")


FINGERPRINT = r"[0-9A-F]{2}(?::[0-9A-F]{2}){31}"


def relay_fingerprints(guest):
    journal = guest.must("journalctl -u torvo-relay.service -o cat --no-pager")
    return re.findall(rf"certificate SHA-256 fingerprint: ({FINGERPRINT})", journal), journal


def doctor_fingerprint(guest):
    status, text = guest.run("torvo-ctl doctor", timeout=60)
    found = re.search(rf"web phone relay: .*https://<this machine>:8443/phone/ with the "
                      rf"certificate SHA-256 ({FINGERPRINT})", text)
    return (found.group(1) if found else None), status, text


def step_relay_https(run):
    guest = run.guest()
    guest.must("systemctl enable --now torvo-relay.service")
    started = wait_for(30, lambda: relay_fingerprints(guest)[0])
    logged, journal = relay_fingerprints(guest)
    expect(started and len(logged) == 1, "torvo-relay.service logs its certificate's fingerprint",
           journal)
    expect("made a self-signed certificate: /var/lib/torvo-relay/cert.pem" in journal,
           "the service made a self-signed certificate in its state folder", journal)
    modes = guest.must("stat -L -c '%n %a' /var/lib/torvo-relay/cert.pem /var/lib/torvo-relay/key.pem")
    expect("cert.pem 644" in modes and "key.pem 600" in modes,
           "the certificate is readable and the key only by the relay", modes)

    shown, status, text = doctor_fingerprint(guest)
    print(text, flush=True)
    expect(status == 0 and shown == logged[0],
           "torvo-ctl doctor shows the fingerprint of the certificate served on 8443", text)
    health = guest.must("bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080 && "
                        "printf \"GET /v1/health HTTP/1.0\\r\\n\\r\\n\" >&3 && cat <&3'")
    expect(health.startswith("HTTP/1.") and " 200 " in health.splitlines()[0],
           "plain http still answers on 8080", health)

    guest.must("systemctl restart torvo-relay.service")
    expect(wait_for(30, lambda: len(relay_fingerprints(guest)[0]) == 2),
           "the restarted service logs its fingerprint again", relay_fingerprints(guest)[1])
    logged, journal = relay_fingerprints(guest)
    expect(logged[1] == logged[0] and journal.count("made a self-signed certificate") == 1,
           "the restarted service keeps the certificate it made", journal)
    shown, _, text = doctor_fingerprint(guest)
    expect(shown == logged[0], "torvo-ctl doctor shows the same fingerprint after the restart", text)
    guest.must("systemctl disable --now torvo-relay.service")


def step_wake(run):
    guest = run.guest()
    pid = agent_pid(guest)
    text = guest.must("torvo-ctl pair")
    link = re.search(r"torvo://pair\?\S+", text)
    expect(link is not None, "torvo-ctl pair prints a pairing link", text)
    status, text = run.phone.run("pair", link.group(0), timeout=120)
    expect(status == 0, "torvo-phone pairs with the link", text)
    run.state["paired"] = True
    run.save()

    answer = run.phone.start("wake", "1", "--json", "--timeout", "60")
    status = answer.finish(90)
    expect(status == 0, "a Wake from the phone is acknowledged", answer.output())
    ack = json.loads(answer.lines[0][1])
    expect(ack.get("type") == "ack" and ack.get("ok") is True, "the acknowledgement says ok",
           answer.output())
    run.figure("Wake acknowledgement while awake (phone sends to ack)",
               f"{(answer.first_line_time() - answer.started) * 1000:.0f} ms")

    locks = inhibitors(guest)
    expect({"idle", "sleep"} <= blocks_of(locks, pid), "the Wake holds logind's idle and sleep block locks",
           json.dumps(locks))
    expect("handle-lid-switch" in blocks_of(locks, pid),
           "on external power (the guest has no battery) the Wake also holds the lid", json.dumps(locks))
    with run.qmp() as qmp:
        status, text = guest.run("systemctl suspend --check-inhibitors=yes", timeout=30)
        expect(status != 0, "systemctl suspend --check-inhibitors=yes is refused during the Wake", text)
        print(text.strip(), flush=True)
        expect(qmp.wait_event({"SUSPEND"}, 5) is None and qmp.status() == "running",
               "the guest stays running")

    status, text = run.phone.run("end", "--json", timeout=90)
    expect(status == 0 and '"ok":true' in text, "an End from the phone is acknowledged", text)
    expect(wait_for(20, lambda: not blocks_of(inhibitors(guest), pid)),
           "after the End the agent holds no logind lock", json.dumps(inhibitors(guest)))


def agent_log_has(guest, text):
    return guest.run(f"grep -qF -- {json.dumps(text)} /var/log/torvo/agent.log")[0] == 0


def step_queued(run):
    guest = run.guest()
    expect(run.state.get("paired"), "the phone is paired (wake step)")
    pid = agent_pid(guest)
    next_check_in, offset = move_clock_before_check_in(guest)
    before = system_wake_check_ins(guest)
    with asleep(run, guest) as qmp:
        answer = run.phone.start("wake", "2", "--json", "--timeout", str(LEAD + 120))
        woke = await_alarm_wake(qmp, next_check_in, offset)
        status = answer.finish(LEAD + 150)
        expect(status == 0 and '"ok":true' in answer.output(),
               "the Wake queued while the guest slept is acknowledged", answer.output())
        acked = answer.first_line_time()
        expect(qmp.wait_event({"SUSPEND"}, STAYS_UP_WATCH) is None and qmp.status() == "running",
               f"the guest stays up while the Wake runs (watched {STAYS_UP_WATCH} s)")
    run.figure("scheduled wake to acknowledgement of a queued Wake",
               f"{acked + offset - next_check_in:.1f} s (resume to acknowledgement "
               f"{acked - woke:.1f} s)")
    expect(system_wake_check_ins(guest) > before, "the agent logs a check-in for the system wake")
    locks = inhibitors(guest)
    expect({"idle", "sleep"} <= blocks_of(locks, pid), "the queued Wake holds logind's locks",
           json.dumps(locks))
    expect(agent_log_has(guest, "stays awake: a Wake runs"), "the agent logs why it stays awake")
    status, text = run.phone.run("end", "--json", timeout=90)
    expect(status == 0 and '"ok":true' in text, "the Wake ends from the phone", text)


def records(answer, state):
    """The state reports of `state` among a watching phone's lines, as (host time, record)."""
    found = []
    for at, line in answer.lines:
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if record.get("type") == "state" and record.get("state") == state:
            found.append((at, record))
    return found


def step_forced_sleep(run):
    guest = run.guest()
    expect(run.state.get("paired"), "the phone is paired (wake step)")
    pid = agent_pid(guest)
    status, text = run.phone.run("wake", "1", "--json", timeout=90)
    expect(status == 0 and '"ok":true' in text, "a Wake from the phone is acknowledged", text)
    next_check_in, offset = move_clock_before_check_in(guest)
    locks = inhibitors(guest)
    expect({"idle", "sleep"} <= blocks_of(locks, pid), "the Wake holds logind's block locks", json.dumps(locks))
    expect(any(lock["pid"] == pid and lock["mode"] == "delay" and lock["what"] == "sleep" for lock in locks),
           "the agent holds its delay lock on sleep", json.dumps(locks))

    watch = run.phone.start("watch", "--json")
    time.sleep(3)  # the watch's stream connects
    with run.qmp() as qmp:
        try:
            requested = time.time()
            status, text = guest.run("systemctl suspend", timeout=30)
            expect(status == 0, "root's systemctl suspend is accepted during the Wake", text)
            suspended = qmp.wait_event({"SUSPEND"}, 30)
            expect(suspended is not None, "the guest suspends (QMP SUSPEND)")
            told = records(watch, "asleep")
            expect(told, "the phone has an \"asleep\" report when the guest suspends", watch.output())
            reported = told[0][0]
            expect(reported < suspended[1], "the report reached the phone before the suspend",
                   f"{reported - suspended[1]:.2f} s after it")
            run.figure("root's suspend during a Wake to the phone's \"asleep\" report",
                       f"{reported - requested:.2f} s (suspended {suspended[1] - requested:.2f} s after "
                       "the request)")
            woke = await_alarm_wake(qmp, next_check_in, offset)
            again = qmp.wait_event({"SUSPEND"}, ASLEEP_AGAIN_LIMIT)
            expect(again is not None, "at its next alarm the guest goes back to sleep: the Wake has ended",
                   f"still awake {ASLEEP_AGAIN_LIMIT} s after the resume")
            ok(f"suspended again {again[1] - woke:.1f} s after the alarm's resume")
        finally:
            watch.finish(0)
            if qmp.status() == "suspended":
                print("waking the guest through QEMU for the next steps", flush=True)
                qmp.command("system_wakeup")
    expect(wait_for(60, lambda: guest.reachable() and agent_status(guest).get("awakeUntil") is None),
           "the agent reports no Wake")
    for line in ("Wake ended: the computer is going to sleep", "back to sleep until the next check-in at "):
        expect(agent_log_has(guest, line), f"the agent logs \"{line}\"")


def step_asleep_again(run):
    guest = run.guest()
    expect(agent_status(guest).get("awakeUntil") is None, "no Wake runs")
    next_check_in, offset = move_clock_before_check_in(guest)
    before = system_wake_check_ins(guest)
    with asleep(run, guest) as qmp:
        woke = await_alarm_wake(qmp, next_check_in, offset)
        again = qmp.wait_event({"SUSPEND"}, ASLEEP_AGAIN_LIMIT)
        expect(again is not None, "after its alarm's check-in the agent suspends the guest again",
               f"still awake {ASLEEP_AGAIN_LIMIT} s after the resume")
        run.figure("alarm resume with nothing queued to suspended again", f"{again[1] - woke:.1f} s")
    expect(wait_for(30, lambda: guest.reachable() and system_wake_check_ins(guest) > before),
           "the agent checked in after the alarm's resume")
    for line in ("woken by its alarm", "back to sleep until the next check-in at "):
        expect(agent_log_has(guest, line), f"the agent logs \"{line}\"")


def step_other_wake(run):
    guest = run.guest()
    expect(agent_status(guest).get("awakeUntil") is None, "no Wake runs")
    clear_of_check_ins(guest, STAYS_UP_WATCH + 60)
    with asleep(run, guest) as qmp:
        time.sleep(3)
        qmp.command("system_wakeup")
        expect(qmp.wait_event({"WAKEUP"}, 30) is not None, "the guest wakes through the monitor")
        expect(qmp.wait_event({"SUSPEND"}, STAYS_UP_WATCH) is None and qmp.status() == "running",
               f"woken by something else, the guest stays up (watched {STAYS_UP_WATCH} s)")
    expect(wait_for(30, lambda: agent_log_has(guest, "stays awake: woken by something else")),
           "the agent logs why it stays awake")


def step_idle_policy(run):
    guest = run.guest()
    expect(agent_status(guest).get("awakeUntil") is None, "no Wake runs")
    clear_of_check_ins(guest, 2 * (IDLE_SECONDS + CHECK_IN_SECONDS) + 120)
    guest.must(f"mkdir -p {os.path.dirname(IDLE_CONF)} && printf '[Login]\\nIdleAction=suspend\\n"
               f"IdleActionSec={IDLE_SECONDS}s\\n' > {IDLE_CONF}")
    limit = IDLE_SECONDS + CHECK_IN_SECONDS
    try:
        with run.qmp() as qmp:
            guest.must("systemctl restart systemd-logind")
            # logind idle since it started: it suspends at its first look, unless a lock holds it.
            first = qmp.wait_event({"SUSPEND"}, limit + 30)
            expect(first is not None, "logind suspends the idle guest",
                   guest.run("journalctl -u systemd-logind --no-pager | tail -n 20; "
                             "systemd-inhibit --list --no-pager; tail -n 20 /var/log/torvo/agent.log")[1])
            qmp.command("system_wakeup")
            woke = qmp.wait_event({"WAKEUP"}, 30)
            expect(woke is not None, "the guest wakes through the monitor")
            again = qmp.wait_event({"SUSPEND"}, limit + 30)
            expect(again is not None, "logind suspends the awake guest again, the agent running",
                   f"still awake {limit + 30} s after the resume")
            seconds = again[1] - woke[1]
            run.figure("awake guest, logind IdleActionSec=60s, agent running: resume to idle suspend",
                       f"{seconds:.1f} s")
            expect(seconds <= limit + 15, f"suspended within {IDLE_SECONDS} s and one check-in "
                   f"interval ({CHECK_IN_SECONDS} s)", f"{seconds:.1f} s")
    finally:
        with run.qmp() as qmp:
            if qmp.status() == "suspended":
                qmp.command("system_wakeup")
                qmp.wait_event({"WAKEUP"}, 30)
        wait_for(60, guest.reachable, interval=2)
        guest.run(f"rm -f {IDLE_CONF} && systemctl restart systemd-logind", timeout=60)


def step_restart(run):
    guest = run.guest()
    old = agent_pid(guest)
    restarts = int(guest.must("systemctl show -p NRestarts --value torvo-agent.service"))
    guest.must("systemctl kill --signal=SIGKILL torvo-agent.service")
    restarted = wait_for(40, lambda: agent_pid(guest) not in (0, old) and guest.run(
        "systemctl is-active torvo-agent.service")[1].strip() == "active")
    expect(restarted, "systemd restarts the agent after SIGKILL",
           guest.run("systemctl status torvo-agent.service")[1])
    expect(int(guest.must("systemctl show -p NRestarts --value torvo-agent.service")) == restarts + 1,
           "systemd counts one restart")
    pid = agent_pid(guest)

    def alarm_at_next_check_in():
        next_check_in = agent_status(guest).get("nextCheckIn")
        now, _ = guest_now(guest)
        left = alarm_timers(guest, pid)
        print(f"next check-in {next_check_in}, now {now:.0f}, alarm timers (s left): {left}", flush=True)
        return next_check_in is not None and len(left) == 1 and abs(now + left[0] - next_check_in) <= 5

    expect(wait_for(20, alarm_at_next_check_in, interval=2),
           "the restarted agent arms one alarm timer at its next check-in")


def step_purge(run):
    guest = run.guest()
    guest.must("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q torvo-agent", timeout=300)
    ok("apt-get purge removes the package")
    expect(guest.run("systemctl is-active torvo-agent.service")[1].strip() != "active",
           "the service is stopped")
    expect(guest.run("pgrep -x torvo-agent")[0] != 0, "no torvo-agent process is left")
    expect(guest.run("test ! -e /var/lib/torvo -a ! -e /var/log/torvo")[0] == 0,
           "the data and log folders are gone")
    expect(not [lock for lock in inhibitors(guest) if "torvo" in lock["who"].lower()],
           "no logind lock of the agent is left")


def gone(pid):
    """True when the process has ended (a zombie waiting for its parent counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def stop_pid(pid):
    """Ends a process: SIGTERM, then SIGKILL after 10 s. True when it is gone."""
    for sig, seconds in ((signal.SIGTERM, 10), (signal.SIGKILL, 5)):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return True
        if wait_for(seconds, lambda: gone(pid), interval=0.1):
            return True
    return False


def step_stop(run):
    if "ssh_port" in run.state:
        run.guest().close()
    started = [("QEMU", run.state.get("qemu_pid")), ("QEMU's time limit", run.state.get("qemu_wrapper_pid"))]
    started += [("torvo-relay or its time limit", pid) for pid in run.state.get("relay_pids", [])]
    for name, pid in started:
        if pid:
            expect(stop_pid(pid), f"{name} (pid {pid}) is stopped")
    figures = os.path.join(run.work, "figures.txt")
    if os.path.exists(figures):
        print("\nfigures of this run:")
        with open(figures) as f:
            for line in f:
                name, value = line.rstrip("\n").split("\t")
                print(f"  {name}: {value}")


STEPS = {"image": step_image, "boot": step_boot, "service": step_service,
         "relay-https": step_relay_https, "wake": step_wake,
         "queued": step_queued, "forced-sleep": step_forced_sleep, "asleep-again": step_asleep_again, "other-wake": step_other_wake,
         "idle-policy": step_idle_policy, "restart": step_restart, "purge": step_purge,
         "stop": step_stop}


def main():
    parser = argparse.ArgumentParser(description="the machine test's steps")
    parser.add_argument("step", choices=STEPS)
    parser.add_argument("--work", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--deb", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("machine test: needs root (it builds a root file system and boots it)", file=sys.stderr)
        return 2
    run = Run(args)
    try:
        STEPS[args.step](run)
    except (Failure, AssertionError, RuntimeError) as error:
        print(f"FAILED: {error}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
