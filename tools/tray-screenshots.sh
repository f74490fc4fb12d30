#!/usr/bin/env bash
# Screenshots of the tray icon in a real panel (xfce4-panel under Xvfb, from
# tools/tray-host.sh) in each of its four looks, and of the open menu while a
# logger is found, for the README. Everything runs on loopback against the
# simulator; each run of tarvel-link gets a home of its own. TARVEL_LINK_BIN
# names an installed tarvel-link to show in place of the build tree's (one
# installed beside its icon theme, as the package installs it, is shown by
# the panel through the theme's names; the README's pictures are of that).
# The menu's run also has python-dbusmock's NetworkManager (the tests'
# template) on a private system bus with a logger's network in reach, so that
# the menu shows its Wi-Fi entries; the other runs get a system bus that does
# not exist.
#
# usage: tools/tray-screenshots.sh [BUILD_DIR] [OUT_DIR]   (default build, docs/images)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
out=$(mkdir -p "${2:-$root/docs/images}" && cd "${2:-$root/docs/images}" && pwd)
link=${TARVEL_LINK_BIN:-$build/src/cli/tarvel-link}
sim=$build/tools/mychron-sim/tarvel-mychron-sim
host=${TRAY_HOST_SCRIPT:-$root/tools/tray-host.sh}
for f in "$link" "$sim" "$host"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }; done
for p in xdotool convert busctl; do command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 2; }; done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  "$host" stop "$work/host" || true
  rm -rf "$work"
}
trap cleanup EXIT

export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tarvel-screenshots-bus
TRAY_HOST_SCREEN=480x520 "$host" start "$work/host"
set -a
. "$work/host/env"
set +a

wait_until() { # tenths, command...
  local tenths=$1; shift
  for ((i = 0; i < tenths; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
# wait_until with 60 seconds (a loaded machine starts the mock NetworkManager
# slowly), or the end of the script with what went wrong.
need() {
  wait_until 600 "$@" && return 0
  echo "not reached: $*" >&2
  for f in "$work"/*/err; do [ -f "$f" ] && { echo "== $f" >&2; cat "$f" >&2; }; done
  exit 1
}
free_port() {
  local p
  for _ in $(seq 20); do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  exit 1
}
layout() { busctl --user call "$item" /MenuBar com.canonical.dbusmenu GetLayout iias 0 -- -1 0; }
shows() { layout | grep -q "$1"; }
# The id of the entry whose label is $1 in the layout's text.
entry_id() { layout | grep -o "(ia{sv}av) [0-9]* [0-9]* \"label\" s \"$1\"" | awk '{ print $2 }'; }

# Starts tarvel-link against device tcp:udp on port; sets app and item.
start_app() { # name, tcp, udp, port
  local home=$work/$1
  mkdir -p "$home/.config/tarvel-link" "$home/run"
  printf '1\n' >"$home/.config/tarvel-link/welcome-shown"
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_STATE_HOME=$home/.state XDG_RUNTIME_DIR=$home/run \
    DUZIROR_EVED_DEVICE=127.0.0.1:$2 DUZIROR_EVED_KEEPALIVE_PORT=$3 \
    "$link" --device "127.0.0.1:$2" --port "$4" >"$home/out" 2>"$home/err" &
  app=$!
  pids+=("$app")
  item=org.kde.StatusNotifierItem-$app-1
  wait_until 200 layout || { echo "no item from $1" >&2; cat "$home/err" >&2; exit 1; }
}
stop_app() { kill -TERM "$app"; wait "$app" 2>/dev/null || true; }

# The panel's strip around the icon, drawn three times as large for the README.
panel_shot() { # file
  sleep 1 # the panel redraws after it has fetched the new pixmap
  "$host" shot "$work/host" "$work/shot.png"
  convert "$work/shot.png" -crop 48x40+0+0 +repage -filter point -resize 300% "$1"
}

"$sim" --generate 3 --session-size 4194304 --fault chunk-delay=200 >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
need grep -q '^listening ' "$work/sim.out"
read -r tcp udp < <(sed -n 's/^listening tcp=\([0-9]*\) udp=\([0-9]*\).*/\1 \2/p' "$work/sim.out")
dead=$(free_port)

# Idle: nothing answers.
start_app idle "$dead" "$dead" "$(free_port)"
need shows 'Waiting for a MyChron\|No MyChron answering'
panel_shot "$out/tray-idle.png"
stop_app

# Found, and the open menu, with a logger's network in reach.
mkdir -p "$work/system"
cat >"$work/system/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir=$work/system</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --nofork --print-address=1 --config-file="$work/system/system.conf" >"$work/system/address" 2>/dev/null &
pids+=($!)
need grep -q unix: "$work/system/address"
export DBUS_SYSTEM_BUS_ADDRESS=$(head -1 "$work/system/address")
/usr/bin/python3 -m dbusmock --system --template "$root/tests/wifi/nm_template.py" >/dev/null 2>&1 &
pids+=($!)
nm_up() {
  busctl --system --timeout=2 call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s \
    org.freedesktop.NetworkManager | grep -q true
}
need nm_up
nm() { busctl --system --timeout=5 call org.freedesktop.NetworkManager /org/freedesktop org.freedesktop.DBus.Mock "$@"; }
nm AddWiFiDevice ssi wlan0 wlan0 100 >/dev/null
nm AddAccessPoint ssssuuuyu /org/freedesktop/NetworkManager/Devices/wlan0 logger AiM-MYC5-12345 \
  00:11:22:33:44:55 2 2437 54000 80 0 >/dev/null
start_app found "$tcp" "$udp" "$(free_port)"
need shows 'MyChron found at'
need shows 'Join AiM-MYC5-12345'
panel_shot "$out/tray-found.png"
xdotool mousemove 20 20 click 1
sleep 1
"$host" shot "$work/host" "$work/menu.png"
convert "$work/menu.png" -trim +repage "$out/tray-menu-found.png" 2>/dev/null ||
  cp "$work/menu.png" "$out/tray-menu-found.png"
xdotool key Escape mousemove 400 400
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tarvel-screenshots-bus

# Busy: a slow download started from the menu.
save=$(entry_id 'Save New Sessions to Downloads')
busctl --user call "$item" /MenuBar com.canonical.dbusmenu Event isvu "$save" clicked i 0 0 >/dev/null
need shows 'Downloading'
panel_shot "$out/tray-busy.png"
stop_app

# Failed: the bridge's port is taken.
# A free port may be taken by another program before serve binds it: then
# another one is tried.
for try in 1 2 3; do
  port=$(free_port)
  DUZIROR_EVED_DEVICE=127.0.0.1:$dead DUZIROR_EVED_KEEPALIVE_PORT=$dead \
    "$link" --device "127.0.0.1:$dead" serve --port "$port" >"$work/serve.out" 2>"$work/serve.err" &
  serve_pid=$!
  pids+=("$serve_pid")
  wait_until 200 sh -c "grep -q 'listening on' '$work/serve.err' || ! kill -0 $serve_pid" || true
  grep -q 'listening on' "$work/serve.err" && break
  [ "$try" = 3 ] && { echo "serve did not start:" >&2; cat "$work/serve.err" >&2; exit 1; }
done
start_app failed "$dead" "$dead" "$port"
need shows 'Could not start the link for Tarvel'
panel_shot "$out/tray-failed.png"
stop_app
echo "screenshots in $out"
