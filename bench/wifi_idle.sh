#!/usr/bin/env bash
# What NetworkManager's presence costs `tarvel-link --headless` while nothing
# changes: wake-ups per second summed over its live threads, side by side in
# one run, without NetworkManager (a system bus that does not exist: today's
# figure), with the mock NetworkManager present, and with --join-wifi; and
# the scans each asked for. python-dbusmock's NetworkManager (the tests'
# template) runs on a private system bus; nothing reaches the machine's own.
# Goals: within 0.1 wake-ups/s of the figure without NetworkManager; no scan
# without --join-wifi, at most one a minute with it while no logger is in reach.
#
# With "tray" as the third word, bench/tray_idle.sh then runs twice in the
# same way, without NetworkManager and with it (the tray always asks it).
#
# usage: bench/wifi_idle.sh [BUILD_DIR] [SECONDS] [tray]
set -euo pipefail
build=${1:-build}
window=${2:-30}
link=$build/src/cli/tarvel-link
src=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$link" ] || { echo "missing $link (build first)" >&2; exit 2; }
[ -f /usr/lib/python3/dist-packages/dbusmock/templates/networkmanager.py ] ||
  { echo "python3-dbusmock is not installed" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
sim=/bin/true
. "$(dirname "$0")/lib.sh"

switches() { # pid: voluntary + nonvoluntary over the live threads
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

unused_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

cat >"$work/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --nofork --print-address=1 --config-file="$work/system.conf" >"$work/bus.out" 2>/dev/null &
pids+=($!)
wait_for "$work/bus.out" 'unix:' "${pids[-1]}"
bus=$(head -1 "$work/bus.out")
DBUS_SYSTEM_BUS_ADDRESS=$bus /usr/bin/python3 -m dbusmock --system --template "$src/tests/wifi/nm_template.py" \
  >"$work/mock.out" 2>"$work/mock.err" &
pids+=($!)
mock() { DBUS_SYSTEM_BUS_ADDRESS=$bus busctl --system --timeout=5 call org.freedesktop.NetworkManager /org/freedesktop \
  org.freedesktop.DBus.Mock "$@" >/dev/null; }
for _ in $(seq 100); do
  DBUS_SYSTEM_BUS_ADDRESS=$bus busctl --system --timeout=2 call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus NameHasOwner s org.freedesktop.NetworkManager 2>/dev/null | grep -q true && break
  sleep 0.1
done
[ -s "$work/busctl.err" ] && cat "$work/busctl.err" "$work/mock.err" >&2
mock AddWiFiDevice ssi wlan0 wlan0 100
mock AddAccessPoint ssssuuuyu /org/freedesktop/NetworkManager/Devices/wlan0 home Home-WiFi 00:11:22:33:44:01 2 2437 54000 80 0
mock AddProfile 'sa{sa{sv}}' Home 2 connection 3 id s Home-WiFi type s 802-11-wireless autoconnect b false \
  802-11-wireless 1 ssid ay 9 72 111 109 101 45 87 105 70 105
mock ActivateAsUser oo /org/freedesktop/NetworkManager/Settings/0 /org/freedesktop/NetworkManager/Devices/wlan0

scans() { grep -c 'RequestScan' "$work/mock.out" || true; }

measure() { # label, system bus, extra options...
  local label=$1 system=$2
  shift 2
  local device port
  device=127.0.0.1:$(unused_port)
  port=$(unused_port)
  local before
  before=$(scans)
  DBUS_SYSTEM_BUS_ADDRESS=$system DUZIROR_EVED_DEVICE=$device DUZIROR_EVED_KEEPALIVE_PORT=$(unused_port) \
    "$link" --headless --device "$device" --port "$port" "$@" >"$work/out.txt" 2>"$work/err.txt" &
  local pid=$!
  pids+=("$pid")
  wait_for "$work/out.txt" '^state: ' "$pid"
  sleep 20 # the first looks settle (on a silent network the delay grows after five)
  local s0 t0 s1 t1
  s0=$(switches "$pid"); t0=$(date +%s.%N)
  sleep "$window"
  s1=$(switches "$pid"); t1=$(date +%s.%N)
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  awk -v l="$label" -v s0="$s0" -v s1="$s1" -v t0="$t0" -v t1="$t1" -v sc="$(($(scans) - before))" 'BEGIN {
    printf "%s: %.2f wake-ups/s over %.0f s, %d scans asked for\n", l, (s1 - s0) / (t1 - t0), t1 - t0, sc }'
  last_rate=$(awk -v s0="$s0" -v s1="$s1" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.3f", (s1 - s0) / (t1 - t0) }')
  last_scans=$(($(scans) - before))
}

status=0
measure "without NetworkManager" unix:path=/nonexistent/tarvel-bench-bus
base=$last_rate
measure "NetworkManager present" "$bus"
[ "$(awk -v a="$last_rate" -v b="$base" 'BEGIN { print (a - b <= 0.1) }')" = 1 ] || { echo "FAIL: over 0.1 more" >&2; status=1; }
[ "$last_scans" = 0 ] || { echo "FAIL: a scan without --join-wifi" >&2; status=1; }
measure "NetworkManager present, --join-wifi" "$bus" --save-new-to "$work/laps" --join-wifi
[ "$(awk -v a="$last_rate" -v b="$base" 'BEGIN { print (a - b <= 0.1) }')" = 1 ] || { echo "FAIL: over 0.1 more" >&2; status=1; }
[ "$last_scans" -le $(((window + 20) / 60 + 1)) ] || { echo "FAIL: more than one scan a minute" >&2; status=1; }
if [ "${3:-}" = tray ]; then
  for system in unix:path=/nonexistent/tarvel-bench-bus "$bus"; do
    label="tray, without NetworkManager"
    [ "$system" = "$bus" ] && label="tray, NetworkManager present"
    echo "$label:"
    DBUS_SYSTEM_BUS_ADDRESS=$system "$(dirname "$0")/tray_idle.sh" "$build" "$window" 2>&1 | sed 's/^/  /' || status=1
  done
fi
[ "$status" = 0 ] && echo "OK"
exit "$status"
