#!/usr/bin/env bash
# What `tarvel-link --headless` costs while it idles: CPU seconds, wake-ups
# per second summed over its threads, and resident memory, over a window
# (60 s by default) in two settings: no logger answering (the device points
# at a loopback port where nothing listens), and a simulated MyChron 5S that
# is found and then left alone. Goals: no spinning, at most 3 wake-ups per
# second on average when no logger answers, idle RSS at most 8 MiB.
#
# Wake-ups are context switches, voluntary and not, from
# /proc/PID/task/*/status, taken at the start and the end of the window.
# A look for the logger runs on a short-lived thread, whose switches vanish
# with it from /proc; the figure from the kernel's resource usage at exit
# (/usr/bin/time, which counts every thread, from start-up on) is shown too.
#
# usage: bench/headless_idle.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
window=${2:-60}
link=$build/src/cli/tarvel-link
sim=$build/tools/mychron-sim/tarvel-mychron-sim
for f in "$link" "$sim" /usr/bin/time; do
  [ -x "$f" ] || { echo "missing $f (build first; /usr/bin/time is Debian's 'time' package)" >&2; exit 2; }
done
ticks=$(getconf CLK_TCK)

work=$(mktemp -d)
pids=()
sim_pid=
cleanup() {
  for pid in "${pids[@]}" $sim_pid; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"

# A loopback port nothing listens on now (TCP and UDP).
unused_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

switches() { # pid: voluntary + nonvoluntary over the live threads
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}
cpu_ticks() { # pid: utime + stime
  awk '{ print $14 + $15 }' /proc/"$1"/stat
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' /proc/"$1"/status; }
threads() { ls /proc/"$1"/task | wc -l; }

measure() { # label, device, keepalive port, expected state line
  local label=$1 device=$2 udp=$3 expect=$4 port
  port=$(unused_port)
  DUZIROR_EVED_DEVICE=$device DUZIROR_EVED_KEEPALIVE_PORT=$udp /usr/bin/time -v -o "$work/time.txt" \
    "$link" --headless --device "$device" --port "$port" >"$work/out.txt" 2>"$work/err.txt" &
  local timer=$!
  pids+=("$timer")
  wait_for "$work/out.txt" "$expect" "$timer"
  local pid
  pid=$(pgrep -P "$timer")
  # Let the first looks settle (on a silent network the delay grows after five).
  sleep 20
  local s0 c0 t0 s1 c1 t1
  s0=$(switches "$pid"); c0=$(cpu_ticks "$pid"); t0=$(date +%s.%N)
  sleep "$window"
  s1=$(switches "$pid"); c1=$(cpu_ticks "$pid"); t1=$(date +%s.%N)
  local rss nthreads
  rss=$(rss_kib "$pid"); nthreads=$(threads "$pid")
  kill -TERM "$pid"
  wait "$timer" || true
  local vol invol wall
  vol=$(sed -n 's/.*Voluntary context switches: *//p' "$work/time.txt")
  invol=$(sed -n 's/.*Involuntary context switches: *//p' "$work/time.txt")
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): *//p' "$work/time.txt" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
  awk -v l="$label" -v s0="$s0" -v s1="$s1" -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$ticks" \
    -v rss="$rss" -v th="$nthreads" -v vol="$vol" -v inv="$invol" -v wall="$wall" 'BEGIN {
      w = t1 - t0
      printf "%s: over %.0f s, CPU %.2f s, %.2f wake-ups/s (live threads), %.2f wake-ups/s (all threads, whole run of %.0f s), RSS %.1f MiB, %d threads\n",
        l, w, (c1 - c0) / hz, (s1 - s0) / w, (vol + inv) / wall, wall, rss / 1024, th
    }'
  # The figures for the goals, for the caller.
  last_rate=$(awk -v vol="$vol" -v inv="$invol" -v wall="$wall" 'BEGIN { printf "%.2f", (vol + inv) / wall }')
  last_rss=$rss
}

status=0
measure "no logger answering" "127.0.0.1:$(unused_port)" "$(unused_port)" '^state: '
[ "$(awk -v r="$last_rate" 'BEGIN { print (r <= 3) }')" = 1 ] || { echo "FAIL: over 3 wake-ups/s" >&2; status=1; }
[ "$last_rss" -le 8192 ] || { echo "FAIL: RSS over 8 MiB" >&2; status=1; }

start_sim --generate 3 --session-size 300000
measure "simulated MyChron 5S found" "127.0.0.1:$tcp" "$udp" '^state: found'
[ "$last_rss" -le 8192 ] || { echo "FAIL: RSS over 8 MiB" >&2; status=1; }
[ "$status" = 0 ] && echo "OK"
exit "$status"
