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
here=$(cd "$(dirname "$0")" && pwd)

scratch=$(mktemp -d /tmp/torvo-bench-429-XXXXXX)
cp "$program" "$scratch/torvo-agent"
chmod 755 "$scratch" "$scratch/torvo-agent"
home="$scratch/home"
mkdir -p "$home"
run=()
if [ "$(id -u)" -eq 0 ]; then
  chown 65534:65534 "$home"
  run=(/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

relay_pid=""
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ]; then
    kill "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

python3 "$here/refusing_relay.py" "$scratch/port" "$scratch/counts" $retry_after &
relay_pid=$!
for _ in $(seq 1 50); do
  [ -s "$scratch/port" ] && break
  sleep 0.1
done
port=$(cat "$scratch/port")

"${run[@]}" "$scratch/torvo-agent" --simulate --home "$home" --relay "http://127.0.0.1:$port" \
  --poll-seconds 30 >/dev/null 2>&1 &
agent_pid=$!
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
