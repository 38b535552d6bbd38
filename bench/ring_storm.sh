#!/usr/bin/env bash
# torvo-agent in simulate mode against a relay whose stream rings continuously
# (bench/ringing_relay.py: a message event every millisecond, polls with nothing new): how many
# check-in passes the rings start, the agent's CPU and the lines its log gains, over a window.
# As root the agent runs as uid/gid 65534 in a scratch home.
#
#   bash bench/ring_storm.sh BUILD_DIR [SECONDS]    (SECONDS defaults to 40)
#
# Prints "key=value" lines: ring_seconds, ring_passes_per_s, ring_cpu_percent,
# ring_log_lines_per_min.
set -euo pipefail

build=${1:?usage: ring_storm.sh BUILD_DIR [SECONDS]}
window=${2:-40}
source "$(dirname "$0")/agent_rig.sh"

rig_start "$build/torvo-agent" ringing_relay.py
rig_agent --poll-seconds 30
# The launch check-in finds the relay reachable; the stream follows it.
for _ in $(seq 1 100); do
  grep -q "stream=" "$scratch/counts" 2>/dev/null && break
  sleep 0.1
done
sleep 2

polls() { sed -n 's/.*poll=\([0-9]*\).*/\1/p' "$scratch/counts"; }
cpu() { awk '{ print $14 + $15 }' "/proc/$agent_pid/stat"; }
log="$home/logs/agent.log"
lines() { cat "$log" "$log".[0-9] 2>/dev/null | wc -l; }

polls0=$(polls) cpu0=$(cpu) lines0=$(lines) start=$(date +%s.%N)
sleep "$window"
polls1=$(polls) cpu1=$(cpu) lines1=$(lines) end=$(date +%s.%N)
ticks=$(getconf CLK_TCK)
python3 - "$polls0" "$polls1" "$cpu0" "$cpu1" "$lines0" "$lines1" "$start" "$end" "$ticks" <<'EOF'
import sys
p0, p1, c0, c1, l0, l1 = (int(x) for x in sys.argv[1:7])
seconds = float(sys.argv[8]) - float(sys.argv[7])
ticks = int(sys.argv[9])
print(f"ring_seconds={seconds:.0f}")
print(f"ring_passes_per_s={(p1 - p0) / seconds:.2f}")
print(f"ring_cpu_percent={(c1 - c0) / ticks / seconds * 100:.1f}")
print(f"ring_log_lines_per_min={max(0, l1 - l0) / seconds * 60:.1f}")
EOF
