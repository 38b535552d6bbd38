# What the bench's scripts that run the agent against a scripted relay share; sourced, after
# `set -euo pipefail`. `rig_start PROGRAM RELAY_SCRIPT [RELAY_ARGS...]` makes a scratch folder
# with a copy of the agent PROGRAM and its home (owned by uid/gid 65534 when root, whom the
# agent then runs as) and starts the relay script of bench/ with PORT_FILE COUNTS_FILE and the
# arguments; `rig_agent [ARGS...]` starts the agent in simulate mode on that relay. Sets
# scratch, home, port, relay_pid and agent_pid; everything started is stopped and the scratch
# folder removed on exit.

rig_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
relay_pid=""
agent_pid=""
scratch=""
run=()

rig_cleanup() {
  if [ -n "$agent_pid" ]; then
    kill "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
  [ -z "$scratch" ] || rm -rf "$scratch"
}
trap rig_cleanup EXIT

rig_start() {
  local program=$1 relay_script=$2
  shift 2
  scratch=$(mktemp -d /tmp/torvo-bench-XXXXXX)
  cp "$program" "$scratch/torvo-agent"
  chmod 755 "$scratch" "$scratch/torvo-agent"
  home="$scratch/home"
  mkdir -p "$home"
  if [ "$(id -u)" -eq 0 ]; then
    chown 65534:65534 "$home"
    run=(/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  python3 "$rig_here/$relay_script" "$scratch/port" "$scratch/counts" "$@" &
  relay_pid=$!
  for _ in $(seq 1 50); do
    [ -s "$scratch/port" ] && break
    sleep 0.1
  done
  port=$(cat "$scratch/port")
}

rig_agent() {
  "${run[@]}" "$scratch/torvo-agent" --simulate --home "$home" --relay "http://127.0.0.1:$port" \
    "$@" >/dev/null 2>&1 &
  agent_pid=$!
}
