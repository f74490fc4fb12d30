#!/usr/bin/env bash
# Peak memory of `tarvel-link serve` handing one 64 MiB session from the
# simulator to a page (curl with an allowed Origin) on loopback. The bridge
# holds the file once, in the buffer the client filled, and writes it from
# there with one gathered write, so its peak resident size must stay under
# the file size plus 16 MiB.
#
# usage: bench/serve_memory.sh [BUILD_DIR] [CHUNK_BYTES]
set -euo pipefail
build=${1:-build}
chunk=${2:-61440}
link=$build/src/cli/tarvel-link
sim=$build/tools/mychron-sim/tarvel-mychron-sim
size=$((64 * 1024 * 1024))
limit_kib=$(((size + 16 * 1024 * 1024) / 1024))

for f in "$link" "$sim" /usr/bin/time; do
  [ -x "$f" ] || { echo "missing $f (build first; /usr/bin/time is Debian's 'time' package)" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "missing curl" >&2; exit 2; }

work=$(mktemp -d)
sim_pid=
serve_pid=
stop() { # pid
  if [ -n "$1" ]; then kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
# serve runs under /usr/bin/time, which must outlive it to report: end the
# child, then collect time.
stop_serve() {
  if [ -n "$serve_pid" ]; then
    pkill -TERM -P "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
    serve_pid=
  fi
}
cleanup() {
  stop_serve
  stop "$sim_pid"
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"

start_sim --generate 1 --session-size "$size" --chunk "$chunk"

# A port that is free: try a few at random (the option takes no 0).
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 30000))
  DUZIROR_EVED_DEVICE=127.0.0.1:$tcp DUZIROR_EVED_KEEPALIVE_PORT=$udp /usr/bin/time -v -o "$work/time.txt" \
    "$link" --device "127.0.0.1:$tcp" serve --port "$port" >"$work/serve.out" 2>"$work/serve.err" &
  serve_pid=$!
  for _ in $(seq 100); do
    grep -q 'listening on http://127.0.0.1:' "$work/serve.err" && break 2
    kill -0 "$serve_pid" 2>/dev/null || break
    sleep 0.1
  done
  wait "$serve_pid" 2>/dev/null || true
  serve_pid=
done
[ -n "$serve_pid" ] || { echo "serve did not start" >&2; cat "$work/serve.err" >&2; exit 1; }

start=$(date +%s.%N)
code=$(curl -s -H 'Origin: http://localhost' -o "$work/a_0001.xrz" -w '%{http_code}' \
  "http://127.0.0.1:$port/sessions/a_0001.xrz")
end=$(date +%s.%N)
stop_serve
received=$(stat -c %s "$work/a_0001.xrz")
peak_kib=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$work/time.txt")
echo "serve of a $((size / 1024 / 1024)) MiB session in ${chunk}-byte chunks: HTTP $code, $received bytes in" \
  "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }') s, peak RSS $((peak_kib / 1024)) MiB ($peak_kib KiB; limit $limit_kib KiB)"
[ "$code" = 200 ] && [ "$received" -eq "$size" ] || { echo "FAIL: expected $size bytes with 200" >&2; exit 1; }
[ "$peak_kib" -lt "$limit_kib" ] || { echo "FAIL: peak memory over the file size plus 16 MiB" >&2; exit 1; }
echo "OK"
