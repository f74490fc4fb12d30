#!/usr/bin/env bash
# Idle cost of the tray application: tarvel-link with no command on a private
# session bus (no tray host, no notification server), left alone for a while
# in two settings: no logger answering, and the simulator found. Reports CPU
# seconds, wakeups per second (voluntary and involuntary context switches
# summed over every thread, from /proc/PID/task/*/status, sampled every
# 200 ms so that threads which come and go between samples are counted from
# their first sighting) and the resident size at the end.
#
# Targets: no spinning, at most 3 wakeups per second when no logger answers,
# RSS at most 12 MiB.
#
# usage: bench/tray_idle.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
seconds=${2:-60}
link=$build/src/cli/tarvel-link
sim=$build/tools/mychron-sim/tarvel-mychron-sim
for f in "$link" "$sim"; do
  [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 2; }
done
command -v dbus-run-session >/dev/null || { echo "missing dbus-run-session (package dbus)" >&2; exit 2; }

# Everything below runs on a bus of its own.
if [ -z "${TRAY_IDLE_ON_PRIVATE_BUS:-}" ]; then
  TRAY_IDLE_ON_PRIVATE_BUS=1 exec dbus-run-session -- "$0" "$build" "$seconds"
fi

work=$(mktemp -d)
pids=()
sim_pid=
cleanup() {
  for p in "${pids[@]}" $sim_pid; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"

free_port() {
  local p
  for _ in $(seq 20); do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  echo "no free port" >&2
  exit 1
}

# Context switches of every thread of pid summed, counting each thread from
# when it was first seen (or from 0 when it started during the window).
measure() { # pid, seconds
  local pid=$1 secs=$2 ticks
  ticks=$(getconf CLK_TCK)
  local -A first=() last=()
  local cpu0 cpu1 tid n steps=$((secs * 5)) threads=0
  read_task() { awk '/^voluntary_ctxt_switches|^nonvoluntary_ctxt_switches/ { s += $2 } END { print s + 0 }' "$1"; }
  for t in /proc/"$pid"/task/*; do
    tid=${t##*/}
    n=$(read_task "$t/status" 2>/dev/null) || continue
    first[$tid]=$n
    last[$tid]=$n
  done
  cpu0=$(awk '{ print $14 + $15 }' /proc/"$pid"/stat)
  for ((i = 0; i < steps; i++)); do
    sleep 0.2
    for t in /proc/"$pid"/task/*; do
      tid=${t##*/}
      n=$(read_task "$t/status" 2>/dev/null) || continue
      [ -n "${first[$tid]+x}" ] || first[$tid]=0
      last[$tid]=$n
    done
  done
  cpu1=$(awk '{ print $14 + $15 }' /proc/"$pid"/stat)
  local switches=0
  for tid in "${!last[@]}"; do switches=$((switches + last[$tid] - first[$tid])); threads=$((threads + 1)); done
  local rss hwm
  rss=$(awk '/^VmRSS/ { print $2 }' /proc/"$pid"/status)
  hwm=$(awk '/^VmHWM/ { print $2 }' /proc/"$pid"/status)
  awk -v c=$((cpu1 - cpu0)) -v t="$ticks" -v s="$switches" -v secs="$secs" -v th="$threads" -v rss="$rss" -v hwm="$hwm" \
    'BEGIN { printf "cpu %.2f s, wakeups %.2f/s (%d switches, %d threads seen), rss %.1f MiB (peak %.1f MiB)\n",
             c / t, s / secs, s, th, rss / 1024, hwm / 1024 }'
  last_wakeups=$(awk -v s="$switches" -v secs="$secs" 'BEGIN { printf "%.2f", s / secs }')
  last_rss_kib=$rss
  last_cpu=$(awk -v c=$((cpu1 - cpu0)) -v t="$ticks" 'BEGIN { printf "%.2f", c / t }')
}

# Starts the tray app in a fresh home against device tcp:udp; sets app_pid.
start_app() { # name, tcp, udp
  local home=$work/$1 port
  mkdir -p "$home"
  port=$(free_port)
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_STATE_HOME=$home/.state XDG_RUNTIME_DIR=$home \
    DUZIROR_EVED_DEVICE=127.0.0.1:$2 DUZIROR_EVED_KEEPALIVE_PORT=$3 PATH=$work/bin:$PATH \
    "$link" --device "127.0.0.1:$2" --port "$port" >"$home/out" 2>"$home/err" &
  app_pid=$!
  pids+=("$app_pid")
  wait_for "$home/err" 'listening on http://127.0.0.1:' "$app_pid"
}

# The welcome asks with zenity: a stub answers no at once.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/zenity"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/zenity" "$work/bin/xdg-open"

fail=0
echo "== no logger answering (${seconds} s)"
dead_port=$(free_port)
start_app none "$dead_port" "$dead_port"
sleep 2 # let start-up settle before the window opens
measure "$app_pid" "$seconds"
awk -v w="$last_wakeups" 'BEGIN { exit !(w <= 3) }' || { echo "FAIL: more than 3 wakeups per second"; fail=1; }
[ "$last_rss_kib" -le $((12 * 1024)) ] || { echo "FAIL: RSS over 12 MiB"; fail=1; }
awk -v c="$last_cpu" -v s="$seconds" 'BEGIN { exit !(c < s * 0.05) }' || { echo "FAIL: spinning"; fail=1; }
kill -TERM "$app_pid"; wait "$app_pid" 2>/dev/null || true

echo "== simulated logger found (${seconds} s)"
start_sim --generate 3
start_app found "$tcp" "$udp"
# Found once the menu's first line says so.
name=org.kde.StatusNotifierItem-$app_pid-1
for _ in $(seq 200); do
  busctl --user call "$name" /MenuBar com.canonical.dbusmenu GetLayout iias 0 -- -1 0 2>/dev/null |
    grep -q 'MyChron found at' && break
  sleep 0.1
done
busctl --user call "$name" /MenuBar com.canonical.dbusmenu GetLayout iias 0 -- -1 0 | grep -q 'MyChron found at' ||
  { echo "the logger was not found" >&2; cat "$work/found/err" >&2; exit 1; }
measure "$app_pid" "$seconds"
[ "$last_rss_kib" -le $((12 * 1024)) ] || { echo "FAIL: RSS over 12 MiB"; fail=1; }
awk -v c="$last_cpu" -v s="$seconds" 'BEGIN { exit !(c < s * 0.05) }' || { echo "FAIL: spinning"; fail=1; }
[ "$fail" = 0 ] && echo "OK"
exit "$fail"
