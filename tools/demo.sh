#!/usr/bin/env bash
# ./dev demo: shows tarvel-link at work against the MyChron simulator on loopback.
set -euo pipefail
build=${1:-build}
link=$build/src/cli/tarvel-link
echo "\$ tarvel-link --version"
"$link" --version
echo
echo "\$ tarvel-link --help"
"$link" --help

# List and save sessions from a simulated MyChron on loopback.
sim=$build/tools/mychron-sim/tarvel-mychron-sim
simlog=$(mktemp)
sim_pid=
stop_sim() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -f "$simlog"
}
trap stop_sim EXIT
"$sim" --generate 4 --session-size 300000 >"$simlog" 2>/dev/null &
sim_pid=$!
ports=
for _ in $(seq 100); do
  ports=$(sed -n 's/^listening tcp=\([0-9]*\) udp=\([0-9]*\).*/\1 \2/p' "$simlog")
  [ -n "$ports" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$ports" ] || { echo "The MyChron simulator did not start." >&2; exit 1; }
read -r tcp udp <<<"$ports"
export DUZIROR_EVED_KEEPALIVE_PORT=$udp
device=127.0.0.1:$tcp
# A safety net: a command that forgot --device still stays on loopback.
export DUZIROR_EVED_DEVICE=$device
folder=$PWD/demo-sessions-$(date +%Y%m%d-%H%M%S)
echo
echo "# A simulated MyChron with 4 sessions listens on $device (keepalive on UDP $udp)."
echo "\$ tarvel-link --device $device list"
"$link" --device "$device" list
echo
echo "\$ tarvel-link --device $device get all -o $folder"
"$link" --device "$device" get all -o "$folder"
echo
echo "# Again: the sessions are already there, so nothing is downloaded."
echo "\$ tarvel-link --device $device get all -o $folder"
"$link" --device "$device" get all -o "$folder"
echo
echo "The sessions are in $folder"

# The connection check against the same simulated MyChron; its report is saved beside the sessions.
echo
echo "\$ tarvel-link --device $device diagnose -o $folder"
"$link" --device "$device" diagnose -o "$folder"

# Finally the bridge for the web page. It is started in the background so that
# the demo can show a download through it the way the page makes one.
port=${DEMO_PORT:-47815}
echo
echo "\$ tarvel-link --device $device serve --port $port"
servelog=$(mktemp)
"$link" --device "$device" serve --port "$port" >"$servelog" 2>&1 &
serve_pid=$!
stop_all() {
  kill "$serve_pid" 2>/dev/null || true
  wait "$serve_pid" 2>/dev/null || true
  rm -f "$servelog"
  stop_sim
}
trap stop_all EXIT
for _ in $(seq 100); do
  grep -q 'Press Ctrl-C' "$servelog" && break
  kill -0 "$serve_pid" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$serve_pid" 2>/dev/null; then
  cat "$servelog"
  echo "The bridge did not start (is port $port taken? DEMO_PORT=N ./dev demo picks another)." >&2
  exit 1
fi
sed -n '1,3p' "$servelog"
echo
echo "# The web page downloads a session through the bridge like this (an allowed Origin):"
echo "\$ curl -sS -D - -H 'Origin: http://localhost' -o $folder/through-the-bridge.xrz http://127.0.0.1:$port/sessions/a_0001.xrz"
curl -sS -D - -H 'Origin: http://localhost' -o "$folder/through-the-bridge.xrz" "http://127.0.0.1:$port/sessions/a_0001.xrz" | tr -d '\r'
if cmp -s "$folder/through-the-bridge.xrz" "$folder/a_0001.xrz"; then
  echo "# The file that came through the bridge is byte-identical to the one get saved."
fi

# The headless mode: the application core without a desktop, against a
# second simulated MyChron whose transfers are slow enough to watch.
sim2log=$(mktemp)
"$sim" --generate 3 --session-size 200000 --chunk 16384 --fault chunk-delay=30 >"$sim2log" 2>/dev/null &
sim2_pid=$!
headless_pid=
headlesslog=$(mktemp)
stop_all() {
  for pid in $headless_pid $sim2_pid $serve_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -f "$servelog" "$sim2log" "$headlesslog"
  stop_sim
}
ports2=
for _ in $(seq 100); do
  ports2=$(sed -n 's/^listening tcp=\([0-9]*\) udp=\([0-9]*\).*/\1 \2/p' "$sim2log")
  [ -n "$ports2" ] && break
  sleep 0.1
done
[ -n "$ports2" ] || { echo "The second MyChron simulator did not start." >&2; exit 1; }
read -r tcp2 udp2 <<<"$ports2"
device2=127.0.0.1:$tcp2
hport=$((port + 1))
echo
echo "# A second simulated MyChron with 3 sessions listens on $device2 (keepalive on UDP $udp2)."
echo "\$ tarvel-link --headless --device $device2 --port $hport --save-new-to $folder/headless"
DUZIROR_EVED_DEVICE=$device2 DUZIROR_EVED_KEEPALIVE_PORT=$udp2 \
  "$link" --headless --device "$device2" --port "$hport" --save-new-to "$folder/headless" >"$headlesslog" 2>/dev/null &
headless_pid=$!
for _ in $(seq 300); do
  grep -q '^note: ' "$headlesslog" && break
  kill -0 "$headless_pid" 2>/dev/null || break
  sleep 0.1
done
cat "$headlesslog"
echo "\$ ls $folder/headless"
ls "$folder/headless"
echo "\$ kill -TERM $headless_pid"
kill -TERM "$headless_pid"
code=0
wait "$headless_pid" || code=$?
headless_pid=
echo "# The headless mode ended with exit code $code."

if [ -t 0 ]; then
  echo
  echo "# The bridge keeps running for the web page; press Ctrl-C to stop it and the simulator."
  wait "$serve_pid" || true
fi
