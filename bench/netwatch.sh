#!/usr/bin/env bash
# The two figures of the network watcher, an older build beside this one in
# one run:
#
# 1. Found after joining: the time from this computer's address appearing
#    (as when the laptop joins the logger's Wi-Fi) to the headless mode's
#    "state: found" line. The address is added at moments spread over the
#    look schedule (the same moments for both builds), then taken away again.
# 2. /status under load: requests per second and the 50th and 99th
#    percentile of their time at 1, 4 and 16 clients, each request on a new
#    connection as the web page makes them, while the logger is found.
#
# Everything runs in two private network namespaces made here, holding only
# loopback and veth pairs (a few more on this computer's side, so that reading the interface
# list costs about what it does on a laptop): the logger's side holds
# 192.0.2.1/24 and runs the simulator there, this computer's side gets
# 192.0.2.2/24 when it "joins". 192.0.2.0/24 is the documentation range,
# routed nowhere; nothing here can reach a real network. Needs root.
#
# usage: bench/netwatch.sh BASE_BUILD [NEW_BUILD] [TRIALS] [LOAD_SECONDS]
#   BASE_BUILD  a Release build of the commit to compare with, for example
#                 git worktree add --detach ../bench-base 4aaf9b8
#                 cmake -S ../bench-base -B ../bench-base/build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEL_TESTS=OFF
#                 cmake --build ../bench-base/build --target tarvel-link tarvel-mychron-sim
#   NEW_BUILD   this tree's Release build (default build-release, made the same way)
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:?usage: bench/netwatch.sh BASE_BUILD [NEW_BUILD] [TRIALS] [LOAD_SECONDS]}
new=${2:-build-release}
trials=${3:-8}
load_seconds=${4:-5}
[ "$(id -u)" = 0 ] || { echo "needs root: it makes private network namespaces" >&2; exit 2; }
# The logger is this tree's simulator for both builds (older ones cannot
# listen on the logger's address).
sim=${SIM:-$new/tools/mychron-sim/tarvel-mychron-sim}
for f in "$base/src/cli/tarvel-link" "$new/src/cli/tarvel-link" "$sim"; do
  [ -x "$f" ] || { echo "missing $f (build it in Release first)" >&2; exit 2; }
done
command -v ip >/dev/null || { echo "needs ip (iproute2)" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

# The load generator, built here from its one file.
g++ -O2 -std=c++23 -pthread bench/status_load.cpp -o "$work/status-load"

# ---- the two namespaces, each held by a sleeping process ----
hold() { # variable to set to the holder's pid
  unshare -n sleep infinity >/dev/null 2>&1 &
  local pid=$! own
  pids+=("$pid")
  own=$(readlink /proc/self/ns/net)
  for _ in $(seq 300); do
    if [ "$(readlink /proc/"$pid"/ns/net 2>/dev/null)" != "$own" ]; then
      printf -v "$1" '%s' "$pid"
      return
    fi
    sleep 0.01
  done
  echo "could not make a network namespace" >&2
  exit 1
}
hold logger_ns
hold host_ns
in_logger() { nsenter -t "$logger_ns" -n "$@"; }
in_host() { nsenter -t "$host_ns" -n "$@"; }

in_host ip link set lo up
in_logger ip link set lo up
in_host ip link add veth-host type veth peer name veth-logger netns "/proc/$logger_ns/ns/net"
# Two more pairs inside this computer's side stand for a laptop's other
# links (wired, a container bridge, ...).
for n in 1 2; do
  in_host ip link add "other$n" type veth peer name "other${n}p"
  in_host ip link set "other$n" up
  in_host ip link set "other${n}p" up
done
in_host ip link set veth-host up
in_logger ip address add 192.0.2.1/24 dev veth-logger
in_logger ip link set veth-logger up
# Nothing but loopback and the pairs.
links() { "$@" ip -o link | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }' | sort | tr '\n' ' '; }
[ "$(links in_host)" = "lo other1 other1p other2 other2p veth-host " ] || { echo "unexpected links: $(links in_host)" >&2; exit 1; }
[ "$(links in_logger)" = "lo veth-logger " ] || { echo "unexpected links: $(links in_logger)" >&2; exit 1; }

join() { in_host ip address add 192.0.2.2/24 dev veth-host; }
leave() { in_host ip address del 192.0.2.2/24 dev veth-host; }

# Waits until the file has more than n lines matching the pattern; prints the
# first such line. Ends the script after 30 s.
wait_count() { # file, pattern, n
  local deadline=$((SECONDS + 30)) n
  while n=$(grep -c -- "$2" "$1" 2>/dev/null); [ "${n:-0}" -le "$3" ]; do
    [ $SECONDS -lt $deadline ] || { echo "no \"$2\" in $1:" >&2; cat "$1" >&2; exit 1; }
    sleep 0.005
  done
  grep -- "$2" "$1" | sed -n "$(($3 + 1))p"
}

# Starts the simulator on the logger's side; sets tcp and udp.
start_sim() {
  # nsenter runs the program in its own place, so $! is the simulator's pid.
  nsenter -t "$logger_ns" -n "$sim" --address 192.0.2.1 --generate 3 \
    >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  pids+=("$sim_pid")
  wait_count "$work/sim.out" '^listening ' 0 >/dev/null
  read -r tcp udp < <(sed -n 's/^listening tcp=\([0-9]*\) udp=\([0-9]*\).*/\1 \2/p' "$work/sim.out")
}

# Starts the headless mode of a build on this computer's side, each line of
# its output stamped with the time it arrived; sets link_pid (tarvel-link's
# own pid) and stamp_pid.
start_headless() { # build, port
  : >"$work/out.txt"
  rm -f "$work/link.pid"
  DUZIROR_EVED_DEVICE=192.0.2.1:$tcp DUZIROR_EVED_KEEPALIVE_PORT=$udp \
    bash -c 'echo $$ >"$0"; exec "$@"' "$work/link.pid" nsenter -t "$host_ns" -n \
    "$1/src/cli/tarvel-link" --headless --device "192.0.2.1:$tcp" --port "$2" 2>"$work/err.txt" |
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line" >>"$work/out.txt"; done &
  stamp_pid=$!
  pids+=("$stamp_pid")
  wait_count "$work/out.txt" ' state: ' 0 >/dev/null
  link_pid=$(cat "$work/link.pid")
  pids+=("$link_pid")
}

stop_headless() {
  kill -TERM "$link_pid" 2>/dev/null || true
  wait "$stamp_pid" 2>/dev/null || true
}

# ---- 1. found after joining ----
found_after_joining() { # build; prints the latencies in seconds, one a line
  local build=$1 port=47901 i pause t0 line found=0 away
  start_sim
  start_headless "$build" "$port"
  away=$(grep -c ' state: \(waiting\|silent\)' "$work/out.txt" || true)
  for i in $(seq "$trials"); do
    # A moment within the look schedule, the same for both builds.
    pause=$(awk -v i="$i" 'BEGIN { srand(i * 7919); printf "%.3f", 0.5 + rand() * 6 }')
    sleep "$pause"
    t0=$EPOCHREALTIME
    join
    line=$(wait_count "$work/out.txt" ' state: found' "$found")
    found=$((found + 1))
    awk -v t0="$t0" -v t1="${line%% *}" 'BEGIN { printf "%.3f\n", t1 - t0 }'
    leave
    line=$(wait_count "$work/out.txt" ' state: \(waiting\|silent\)' "$away")
    away=$((away + 1))
  done
  stop_headless
  kill -TERM "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
}

summary() { # file of latencies: median and max
  sort -n "$1" | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "median %.3f s, max %.3f s", m, v[NR] }'
}

# ---- 2. /status under load ----
status_load() { # build; prints one line per client count
  local build=$1 port=47902 clients
  start_sim
  join
  start_headless "$build" "$port"
  wait_count "$work/out.txt" ' state: found' 0 >/dev/null
  for clients in 1 4 16; do
    in_host "$work/status-load" "$port" "$clients" "$load_seconds"
  done
  stop_headless
  leave
  kill -TERM "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
}

for which in base new; do
  build=${!which}
  found_after_joining "$build" >"$work/found-$which.txt"
  status_load "$build" >"$work/load-$which.txt"
done

field() { sed -n "s/.*clients=$2 .* $3=\([0-9.]*\).*/\1/p" "$1"; }
echo
echo "found after joining ($trials trials, address added 0.5-6.5 s into the schedule):"
printf '  %-28s %s\n' "today ($base):" "$(summary "$work/found-base.txt")"
printf '  %-28s %s\n' "this build ($new):" "$(summary "$work/found-new.txt")"
printf '  each, today:      %s\n' "$(tr '\n' ' ' <"$work/found-base.txt")"
printf '  each, this build: %s\n' "$(tr '\n' ' ' <"$work/found-new.txt")"
echo
echo "/status, ${load_seconds} s per client count:"
printf '  | clients | today rps | today p50 ms | today p99 ms | new rps | new p50 ms | new p99 ms | rps ratio |\n'
printf '  | --- | --- | --- | --- | --- | --- | --- | --- |\n'
for c in 1 4 16; do
  br=$(field "$work/load-base.txt" "$c" rps); nr=$(field "$work/load-new.txt" "$c" rps)
  printf '  | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$c" "$br" "$(field "$work/load-base.txt" "$c" p50_ms)" \
    "$(field "$work/load-base.txt" "$c" p99_ms)" "$nr" "$(field "$work/load-new.txt" "$c" p50_ms)" \
    "$(field "$work/load-new.txt" "$c" p99_ms)" "$(awk -v a="$br" -v b="$nr" 'BEGIN { printf "%.2f", b / a }')"
done
