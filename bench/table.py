"""Prints the benchmark table (figure | measured | target | met?) from torvo-bench's JSON
output (median aggregates), the key=value lines of bench/process.sh and those of
torvo-relay-load (its idle, memory and flood scenarios).

    python3 bench/table.py BENCH_JSON PROCESS_TXT RELAY_TXT
"""
import json
import sys


# The same measurement of the relay as it was on cpp-httplib (a pool of 32 threads, each open
# stream holding one), for comparison; that relay is no longer built.
RELAY_BEFORE = ("before, cpp-httplib: 32 of 1,000 streams opened, then no publish or health answered "
                "within 5 s; 34 threads")
# The memory and flood scenarios against the relay before it capped what it keeps and what one
# client may hold (Release build, 2026-12-13): it kept every message, and under the service's
# 1,024 open files the flood took them all.
RELAY_MEMORY_BEFORE = "before: 406.7 MiB, every message kept"
RELAY_FLOOD_BEFORE = ("before: 50 of 50 health and 50 of 50 publish requests unanswered within 5 s; "
                      "991 flood streams opened; peak 39.1 MiB")


def medians(path):
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            out[b["run_name"]] = b
    return out


def ms(b):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale


def key_values(path):
    out = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                key, value = line.strip().split("=", 1)
                out[key] = float(value)
    return out


def main():
    bench = medians(sys.argv[1])
    proc = key_values(sys.argv[2])
    relay = key_values(sys.argv[3])
    rows = []

    def row(figure, measured, target, met):
        rows.append((figure, measured, target, "yes" if met else "NO"))

    env = bench["BM_EnvelopeOpenDecode"]["items_per_second"]
    row("inbound envelopes opened and decoded per second, one core", f"{env:,.0f}/s", "≥ 300,000/s", env >= 300_000)

    ten = bench["BM_CheckInTenPhones/manual_time"]
    row("check-in, 10 phones, loopback relay, trigger to last publish (median)",
        f"{ms(ten):.2f} ms (whole check-in {ten['whole_ms']:.2f} ms, agent CPU {ten['agent_cpu_ms']:.2f} ms)",
        "≤ 20 ms", ms(ten) <= 20)

    # Before connection reuse every request opened a connection of its own: 13 per check-in.
    row("connections opened by that check-in (health, poll, 11 publishes)",
        f"{ten['connections']:.1f} (before: 13, one per request)", "1", ten["connections"] <= 1)

    if "wake_ack_median_s" in proc:
        median, worst = proc["wake_ack_median_s"], proc["wake_ack_worst_s"]
        row(f"phone Wake to acknowledgement, computer awake, 30 s timer (median / worst of {proc['wake_ack_samples']:.0f})",
            f"{median:.2f} s / {worst:.2f} s (before: 28.19 s / 29.43 s, 6 samples)", "≤ 0.5 s / ≤ 2 s",
            median <= 0.5 and worst <= 2)

    if "ring_passes_per_s" in proc:
        passes, lines = proc["ring_passes_per_s"], proc["ring_log_lines_per_min"]
        row(f"agent whose relay rings without pause ({proc['ring_seconds']:.0f} s): check-in passes, CPU, "
            "log lines",
            f"{passes:.2f}/s, {proc['ring_cpu_percent']:.1f} % of a core, {lines:.1f}/min "
            "(before: 259/s, 18.3 %, 15,556/min)", "≤ 1 pass/s, ≤ 5 lines/min", passes <= 1.05 and lines <= 5)

    sock = bench["BM_SocketGetStatus/real_time"]
    sock_ms = ms(sock)
    per_s = sock["items_per_second"]
    row("app socket getStatus, new connection each time (median / per second)",
        f"{sock_ms:.3f} ms / {per_s:,.0f}/s", "≤ 1 ms / ≥ 2,000/s", sock_ms <= 1 and per_s >= 2000)

    rss = proc["rss_kib"] / 1024
    row("agent resident memory after launch, simulate mode (VmRSS)",
        f"{rss:.2f} MiB (Pss {proc['pss_kib'] / 1024:.2f}, private {proc['private_kib'] / 1024:.2f}; "
        f"'torvo-agent --version' alone {proc['version_rss_kib'] / 1024:.2f})",
        "≤ 8 MiB", rss <= 8)

    idle = proc["idle_seconds"]
    cpu = proc["idle_cpu_seconds"]
    budget = 0.5 * idle / 300
    label = "5 idle minutes" if idle == 300 else f"{idle:g} idle seconds (target scaled from 5 min)"
    row(f"agent CPU time over {label}, 30 s timer", f"{cpu:.2f} s", f"≤ {budget:.3g} s", cpu <= budget)

    start = proc["start_ms"]
    row(f"start to a listening app socket, relay reachable (median of {proc['start_runs']:.0f})",
        f"{start:.1f} ms", "≤ 100 ms", start <= 100)

    def cost(events, devices):
        b = bench[f"BM_CheckInEvents/events:{events}/devices:{devices}/manual_time"]
        return ms(b), b["agent_cpu_ms"]

    # Wall time includes the loopback HTTP round trips (one per acknowledgement and report);
    # the agent thread's CPU time is its own work and holds steady on a loaded machine.
    for devices in (1, 10):
        (w1, c1), (w10, c10), (w200, c200) = cost(1, devices), cost(10, devices), cost(200, devices)
        early = (c10 - c1) / 9
        late = (c200 - c10) / 190
        linear = late <= 2 * max(early, 0.005)
        row(f"check-in cost, 1 / 10 / 200 events, {devices} device(s)",
            f"wall {w1:.1f} / {w10:.1f} / {w200:.1f} ms, {(w200 - w10) / 190:.3f} ms per event; "
            f"agent CPU {c1:.2f} / {c10:.2f} / {c200:.2f} ms, {late:.3f} ms per event",
            "linear (CPU slope 10→200 ≤ 2× slope 1→10), ≤ 1 ms wall per event", linear and (w200 - w10) / 190 <= 1)
    (w1, c1), (w10, c10) = cost(1, 1), cost(1, 10)
    per_device = (w10 - w1) / 9
    row("check-in cost per paired device (1 event, 1 → 10 devices)",
        f"wall {per_device:.3f} ms, agent CPU {(c10 - c1) / 9:.3f} ms per device",
        "≤ 1 ms wall per device", per_device <= 1)

    streams = relay["streams"]
    answered = relay["streams_open"] == streams and relay["publish_failed"] == 0 and relay["health_failed"] == 0
    median = max(relay["publish_ms_median"], relay["health_ms_median"])
    threads = relay["threads_after"]
    row(f"torvo-relay with {streams:,.0f} idle streams: publish / health on a fresh connection "
        f"(median, worst), threads, memory per idle stream",
        f"{relay['publish_ms_median']:.2f}, {relay['publish_ms_worst']:.2f} / {relay['health_ms_median']:.2f}, "
        f"{relay['health_ms_worst']:.2f} ms; {relay['streams_open']:,.0f} streams open, "
        f"{relay['publish_failed'] + relay['health_failed']:.0f} unanswered; {threads:.0f} threads; "
        f"{relay['rss_bytes_per_stream'] / 1024:.1f} KiB per stream ({RELAY_BEFORE})",
        "every stream open and request answered, median ≤ 20 ms, ≤ 4 threads",
        answered and median <= 20 and threads <= 4)

    if "memory_posts" in relay:
        after = relay["memory_rss_kib_after"] / 1024
        row(f"torvo-relay memory after {relay['memory_posts']:,.0f} publishes of 4 KB over 1,000 topics, "
            f"one connection (VmRSS)",
            f"{after:.1f} MiB (peak {relay['memory_hwm_kib'] / 1024:.1f}; {relay['memory_seconds']:.1f} s; "
            f"{relay['memory_posts_failed']:.0f} failed) ({RELAY_MEMORY_BEFORE})",
            "≤ 64 MiB", after <= 64 and relay["memory_posts_failed"] == 0)

    if "flood_health_ms_median" in relay:
        answered = relay["flood_health_failed"] == 0 and relay["flood_publish_failed"] == 0
        median = max(relay["flood_health_ms_median"], relay["flood_publish_ms_median"])
        row("torvo-relay under 1,024 open files while 127.0.0.1 tries to hold 1,100 streams and 20 slow "
            "followers read a busy topic: health / publish from 127.0.0.2 (median, worst)",
            f"{relay['flood_health_ms_median']:.2f}, {relay['flood_health_ms_worst']:.2f} / "
            f"{relay['flood_publish_ms_median']:.2f}, {relay['flood_publish_ms_worst']:.2f} ms; "
            f"{relay['flood_health_failed'] + relay['flood_publish_failed']:.0f} unanswered; "
            f"{relay['flood_open']:.0f} flood streams opened, {relay['flood_slow_dropped']:.0f} of "
            f"{relay['flood_slow_followers']:.0f} slow followers closed; peak "
            f"{relay['flood_hwm_kib'] / 1024:.1f} MiB ({RELAY_FLOOD_BEFORE})",
            "every request answered, median ≤ 20 ms", answered and median <= 20)

    widths = [max(len(r[i]) for r in rows + [("figure", "measured", "target", "met?")]) for i in range(4)]
    def line(cells):
        return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(("figure", "measured", "target", "met?")))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


if __name__ == "__main__":
    main()
