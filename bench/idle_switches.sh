#!/usr/bin/env bash
# Wake-ups of an idle tarvel-link, counted by the kernel over a window after
# start-up has settled, the short-lived look threads included:
#   - wake-ups from idle: a CPU left its idle task to run one of the
#     program's threads (sched_switch from pid 0, recorded on every CPU),
#     the figure powertop shows;
#   - switches: every time one of its threads left a CPU (perf stat's
#     sched_switch on the process and the threads it starts), which also
#     counts the hand-overs between its own threads.
# The tray app runs on a private session bus with no tray host; the logger
# is a loopback port nothing listens on.
#
# usage: bench/idle_switches.sh BUILD tray|headless [SETTLE_SECONDS] [SECONDS]
# Needs perf (Debian's linux-perf) and the right to trace every CPU (root,
# or kernel.perf_event_paranoid at most 0).
set -euo pipefail
build=$(cd "${1:?usage: bench/idle_switches.sh BUILD tray|headless [SETTLE] [SECONDS]}" && pwd)
mode=${2:?usage: bench/idle_switches.sh BUILD tray|headless [SETTLE] [SECONDS]}
settle=${3:-30}
seconds=${4:-60}
link=$build/src/cli/tarvel-link
[ -x "$link" ] || { echo "missing $link" >&2; exit 2; }
command -v perf >/dev/null || { echo "missing perf (package linux-perf)" >&2; exit 2; }
if [ -z "${IDLE_SWITCHES_ON_BUS:-}" ]; then
  IDLE_SWITCHES_ON_BUS=1 exec dbus-run-session -- bash "$0" "$build" "$mode" "$settle" "$seconds"
fi
work=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || { kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/home"
# The welcome asks with zenity: a stub answers no at once.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/zenity"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/zenity" "$work/bin/xdg-open"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
dead=$(free_port)
port=$(free_port)
args=()
[ "$mode" = headless ] && args=(--headless)
HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/home/.state XDG_RUNTIME_DIR=$work/home \
  DUZIROR_EVED_DEVICE=127.0.0.1:$dead DUZIROR_EVED_KEEPALIVE_PORT=$dead PATH=$work/bin:$PATH \
  "$link" "${args[@]}" --device "127.0.0.1:$dead" --port "$port" >/dev/null 2>"$work/err" &
pid=$!
sleep "$settle"
kill -0 "$pid" 2>/dev/null || { echo "tarvel-link ended early" >&2; cat "$work/err" >&2; exit 1; }
ls "/proc/$pid/task" >"$work/tids"
perf stat -x, -e sched:sched_switch,sched:sched_process_fork -p "$pid" -o "$work/stat" -- \
  perf record -q -a -e sched:sched_switch --filter 'prev_pid == 0' -e sched:sched_process_fork \
  -o "$work/all.data" -- sleep "$seconds" 2>/dev/null
# The switches from the idle task to the program's threads: those alive at
# the start, and every thread one of them started during the window.
from_idle=$(perf script -i "$work/all.data" -F event,trace 2>/dev/null | awk '
  FNR == NR { ours[$1] = 1; next }
  /sched_process_fork/ {
    for (i = 1; i <= NF; i++) { if ($i ~ /^pid=/) parent = substr($i, 5); if ($i ~ /^child_pid=/) child = substr($i, 11) }
    if (parent in ours) ours[child] = 1
    next
  }
  /sched_switch/ { for (i = 1; i <= NF; i++) if ($i ~ /^next_pid=/ && substr($i, 10) in ours) n++ }
  END { print n + 0 }' "$work/tids" -)
awk -F, -v s="$seconds" -v m="$mode" -v idle="$from_idle" '
  $3 == "sched:sched_switch" { sw = $1 } $3 == "sched:sched_process_fork" { th = $1 }
  END {
    printf "%s, no logger answering: %.2f wake-ups from idle/s, %.2f switches/s (%d and %d in %d s, %d threads started)\n",
      m, idle / s, sw / s, idle, sw, s, th
  }' "$work/stat"
