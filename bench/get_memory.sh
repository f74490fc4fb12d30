#!/usr/bin/env bash
# Peak memory of `tarvel-link get` saving one 64 MiB session from the
# simulator on loopback. The client holds the file in one buffer reserved at
# the announced size and writes it to disk from there, so its peak resident
# size must stay under the file size plus 16 MiB.
#
# usage: bench/get_memory.sh [BUILD_DIR] [CHUNK_BYTES]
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

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" --generate 1 --session-size "$size" --chunk "$chunk" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 300); do
  grep -q '^listening ' "$work/sim.out" && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.err" >&2; exit 1; }
  sleep 0.1
done
read -r tcp udp < <(sed -n 's/^listening tcp=\([0-9]*\) udp=\([0-9]*\).*/\1 \2/p' "$work/sim.out")
[ -n "${tcp:-}" ] || { echo "the simulator did not start" >&2; exit 1; }

DUZIROR_EVED_DEVICE=127.0.0.1:$tcp DUZIROR_EVED_KEEPALIVE_PORT=$udp /usr/bin/time -v -o "$work/time.txt" \
  "$link" --device "127.0.0.1:$tcp" get all -o "$work/out" >"$work/get.out" 2>"$work/get.err" || {
  cat "$work/get.out" "$work/get.err" >&2
  exit 1
}
saved=$(stat -c %s "$work/out/a_0001.xrz")
peak_kib=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$work/time.txt")
wall=$(sed -n "s/.*Elapsed (wall clock) time (h:mm:ss or m:ss): *//p" "$work/time.txt")
echo "get of a $((size / 1024 / 1024)) MiB session in ${chunk}-byte chunks: saved $saved bytes in $wall," \
  "peak RSS $((peak_kib / 1024)) MiB ($peak_kib KiB; limit $limit_kib KiB)"
[ "$saved" -eq "$size" ] || { echo "FAIL: saved $saved bytes, expected $size" >&2; exit 1; }
[ "$peak_kib" -lt "$limit_kib" ] || { echo "FAIL: peak memory over the file size plus 16 MiB" >&2; exit 1; }
echo "OK"
