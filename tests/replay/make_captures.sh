#!/usr/bin/env bash
# Remakes the captures of tests/replay: each one is tarvel-link run with
# --capture against the simulator on loopback, and prints what the live run
# gave (exit code, standard output, the saved files' CRC-32) for the table
# in replay_test.cpp. Usage: tests/replay/make_captures.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: make_captures.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
sim=$build/tools/mychron-sim/tarvel-mychron-sim
link=$build/src/cli/tarvel-link
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name, simulator arguments..., --, tarvel-link arguments...
capture() {
  local name=$1; shift
  local simargs=()
  while [ "$1" != -- ]; do simargs+=("$1"); shift; done
  shift
  "$sim" "${simargs[@]}" >"$work/sim.out" 2>"$work/sim.err" &
  local pid=$!
  for _ in $(seq 100); do grep -q listening "$work/sim.out" && break; sleep 0.05; done
  local tcp udp
  tcp=$(sed -n 's/.*tcp=\([0-9]*\).*/\1/p' "$work/sim.out")
  udp=$(sed -n 's/.*udp=\([0-9]*\).*/\1/p' "$work/sim.out")
  rm -rf "$work/out" "$here/$name.pcap"
  local code=0
  DUZIROR_EVED_DEVICE=127.0.0.1:$tcp DUZIROR_EVED_KEEPALIVE_PORT=$udp DUZIROR_EVED_RETRY_DELAY_MS=50 \
    "$link" --device "127.0.0.1:$tcp" --capture "$here/$name.pcap" "$@" >"$work/stdout" 2>/dev/null || code=$?
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "== $name: exit $code"
  sed "s|$work/out|{out}|g" "$work/stdout"
  if [ -d "$work/out" ]; then
    for f in "$work/out"/*; do
      python3 -c 'import sys, zlib; d = open(sys.argv[1], "rb").read(); print(sys.argv[2], len(d), "%08x" % zlib.crc32(d))' "$f" "$(basename "$f")"
    done
  fi
}

capture get-5s --model 5s --generate 2 --session-size 12000 -- get all -o "$work/out"
capture get-5 --model 5 --generate 2 --session-size 9000 --no-header -- get all -o "$work/out"
capture drop-resume --generate 1 --session-size 30000 --fault drop-after=12000 -- get all -o "$work/out"
capture bad-checksum --generate 1 --session-size 20000 --fault bad-checksum=2 -- get all -o "$work/out"
capture list-5s --model 5s --generate 2 --session-size 12000 -- list
