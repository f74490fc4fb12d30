#!/usr/bin/env bash
# GET /status under load, the bridge beside a single-thread HTTP responder
# (bench/http_responder.cpp) in one run, and beside an older build of the
# bridge when one is given: requests per second and the 50th and 99th
# percentile of the time from connect to the end of the reply at 1, 4, 16
# and 64 clients, each request on a new connection as the web page makes
# them, with the simulator on loopback as the logger. The three servers take
# turns, trial by trial; each figure is the median of the trials, failures
# (anything but a 200, 503 included) are summed. cpu_us is the server's CPU
# time per request, user and system, from the clock ticks in /proc.
#
# Goals: at every client count at least 1.0x the responder's requests per
# second; p99 at most 1 ms at 16 clients and 3 ms at 64; no failure at 64.
#
# usage: bench/status_loop.sh [BUILD] [BASE_BUILD] [TRIALS] [SECONDS]
#   BUILD       this tree's Release build (default build-release:
#                 cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEL_TESTS=OFF -DTARVEL_SIM=ON
#                 cmake --build build-release --target tarvel-link tarvel-mychron-sim)
#   BASE_BUILD  an older Release build made the same way, or - for none
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
base=${2:--}
trials=${3:-5}
seconds=${4:-3}
sim=$build/tools/mychron-sim/tarvel-mychron-sim
for f in "$build/src/cli/tarvel-link" "$sim"; do
  [ -x "$f" ] || { echo "missing $f (build it in Release first)" >&2; exit 2; }
done
[ "$base" = - ] || [ -x "$base/src/cli/tarvel-link" ] || { echo "missing $base/src/cli/tarvel-link" >&2; exit 2; }

work=$(mktemp -d)
pids=()
sim_pid=
cleanup() {
  for pid in "${pids[@]}" $sim_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" $sim_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
. bench/lib.sh

g++ -O2 -std=c++23 -pthread bench/status_load.cpp -o "$work/status-load"
g++ -O2 -std=c++23 bench/http_responder.cpp -o "$work/responder"

start_sim --generate 3

"$work/responder" 0 >"$work/responder.out" &
pids+=($!)
wait_for "$work/responder.out" '^listening ' "${pids[-1]}"
responder_port=$(sed -n 's/^listening //p' "$work/responder.out")

start_serve() { # build, name; prints the port and the pid
  local port
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    DUZIROR_EVED_DEVICE=127.0.0.1:$tcp DUZIROR_EVED_KEEPALIVE_PORT=$udp \
      "$1/src/cli/tarvel-link" --device "127.0.0.1:$tcp" serve --port "$port" >/dev/null 2>"$work/$2.err" &
    local pid=$!
    for _ in $(seq 100); do
      if grep -q 'listening on http://127.0.0.1:' "$work/$2.err"; then
        echo "$port $pid"
        return
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "serve ($2) did not start" >&2
  cat "$work/$2.err" >&2
  exit 1
}
# The servers in turn: name, port and pid. start_serve runs in a subshell,
# so the pids it started are added here for the cleanup.
read -r port pid < <(start_serve "$build" bridge)
[ -n "${pid:-}" ] || exit 1
pids+=("$pid")
servers=("responder $responder_port ${pids[0]}" "bridge $port $pid")
if [ "$base" != - ]; then
  read -r port pid < <(start_serve "$base" base)
  [ -n "${pid:-}" ] || exit 1
  pids+=("$pid")
  servers+=("base $port $pid")
fi

# The process's CPU time in nanoseconds, user and system, the threads that
# have ended included.
cpu_ns() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($14 + $15) * 1e9 / hz }' /proc/"$1"/stat; }

echo "load before: $(uptime)"
for clients in 1 4 16 64; do
  for trial in $(seq "$trials"); do
    for s in "${servers[@]}"; do
      read -r name port pid <<<"$s"
      before=$(cpu_ns "$pid")
      line=$("$work/status-load" "$port" "$clients" "$seconds" || true)
      after=$(cpu_ns "$pid")
      # The server's CPU time per request served, in microseconds.
      requests=$(sed -n 's/.*requests=\([0-9]*\).*/\1/p' <<<"$line")
      echo "$line cpu_us=$(awk -v a="$before" -v b="$after" -v n="${requests:-0}" 'BEGIN { printf "%.2f", n ? (b - a) / n / 1000 : 0 }')" \
        >>"$work/$name-$clients.txt"
    done
  done
done
echo "load after:  $(uptime)"

# Median of one field over a file's lines.
field() { # file, key
  sed -n "s/.* $2=\([0-9.]*\).*/\1/p" "$1" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
failed() { sed -n 's/.* failed=\([0-9]*\).*/\1/p' "$1" | awk '{ s += $1 } END { print s + 0 }'; }

verdict=0
printf '%-8s %-10s %9s %9s %9s %7s %9s %7s\n' clients server rps p50_ms p99_ms failed x_resp cpu_us
for clients in 1 4 16 64; do
  ref=$(field "$work/responder-$clients.txt" rps)
  for s in "${servers[@]}"; do
    read -r name _ <<<"$s"
    f=$work/$name-$clients.txt
    rps=$(field "$f" rps)
    p99=$(field "$f" p99_ms)
    fails=$(failed "$f")
    ratio=$(awk -v a="$rps" -v b="$ref" 'BEGIN { printf "%.2f", a / b }')
    printf '%-8s %-10s %9s %9s %9s %7s %9s %7s\n' "$clients" "$name" "$rps" "$(field "$f" p50_ms)" "$p99" "$fails" "$ratio" \
      "$(field "$f" cpu_us)"
    [ "$name" = bridge ] || continue
    awk -v r="$ratio" 'BEGIN { exit !(r < 1.0) }' && { echo "  below the responder at $clients clients"; verdict=1; }
    [ "$clients" = 16 ] && awk -v p="$p99" 'BEGIN { exit !(p > 1.0) }' && { echo "  p99 over 1 ms"; verdict=1; }
    [ "$clients" = 64 ] && awk -v p="$p99" 'BEGIN { exit !(p > 3.0) }' && { echo "  p99 over 3 ms"; verdict=1; }
    [ "$clients" = 64 ] && [ "$fails" != 0 ] && { echo "  failures at 64 clients"; verdict=1; }
  done
done
[ "$verdict" = 0 ] && echo OK || echo "goals missed"
exit "$verdict"
