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

# Finally the bridge for the web page, in the foreground until Ctrl-C.
port=${DEMO_PORT:-47815}
echo
echo "# The bridge that the Tarvel web page calls. From another terminal, download a"
echo "# session through it as the page would (with an allowed Origin):"
echo "  curl -H 'Origin: http://localhost' -o a_0001.xrz http://127.0.0.1:$port/sessions/a_0001.xrz"
echo "# Press Ctrl-C to stop the bridge and the simulator."
echo "\$ tarvel-link --device $device serve --port $port"
"$link" --device "$device" serve --port "$port"
