#!/usr/bin/env bash
# torvo-agent in simulate mode against a relay that refuses every request with 429
# (bench/refusing_relay.py): how many requests the agent sends it, and how many log lines it
# writes, over a window. As root the agent runs as uid/gid 65534 in a scratch home.
#
#   bash bench/slow_down.sh AGENT_PROGRAM [SECONDS] [RETRY_AFTER_SECONDS]
#
# SECONDS defaults to 300; without RETRY_AFTER_SECONDS the relay sends no Retry-After. Prints
# "key=value" lines: refused_seconds, refused_requests (and by kind), refused_log_lines.
set -euo pipefail

program=${1:?usage: slow_down.sh AGENT_PROGRAM [SECONDS] [RETRY_AFTER_SECONDS]}
window=${2:-300}
retry_after=${3:-}
source "$(dirname "$0")/agent_rig.sh"

# shellcheck disable=SC2086 # no Retry-After argument when none is given
rig_start "$program" refusing_relay.py $retry_after
rig_agent --poll-seconds 30
sleep "$window"
log="$home/logs/agent.log"
echo "refused_seconds=$window"
counts=$(cat "$scratch/counts" 2>/dev/null || echo "health=0 poll=0 stream=0 publish=0")
total=0
for pair in $counts; do
  echo "refused_${pair}"
  total=$((total + ${pair#*=}))
done
echo "refused_requests=$total"
echo "refused_log_lines=$(cat "$log" "$log".[0-9] 2>/dev/null | wc -l)"
grep -h "slow down\|takes requests" "$log" 2>/dev/null | sed 's/^/refused_line: /' || true
