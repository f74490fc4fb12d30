#!/usr/bin/env bash
# Context switches of every thread of an idle tarvel-link, the short-lived
# look threads included, counted by the kernel (perf's sched_switch
# tracepoint on the process and the threads it starts) over a window after
# start-up has settled: the wake-ups powertop would show. The tray app runs
# on a private session bus with no tray host; the logger is a loopback port
# nothing listens on.
#
# usage: bench/idle_switches.sh BUILD tray|headless [SETTLE_SECONDS] [SECONDS]
# Needs perf (Debian's linux-perf) and the right to trace (root, or
# kernel.perf_event_paranoid at most 1).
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
perf stat -x, -e sched:sched_switch,sched:sched_process_fork -p "$pid" -o "$work/stat" -- sleep "$seconds"
awk -F, -v s="$seconds" -v m="$mode" '
  $3 == "sched:sched_switch" { sw = $1 } $3 == "sched:sched_process_fork" { th = $1 }
  END { printf "%s, no logger answering: %.2f wake-ups/s (%d switches in %d s, %d threads started)\n", m, sw / s, sw, s, th }' "$work/stat"
