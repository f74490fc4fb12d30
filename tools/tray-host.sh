#!/usr/bin/env bash
# A real tray host on a machine without a desktop: a private session bus,
# Xvfb and xfce4-panel with one panel whose only plugin is the system tray
# (which is both the StatusNotifierWatcher and a host). For tests and for
# screenshots of the tray icon and its menu.
#
#   tools/tray-host.sh start DIR   start everything with its files in DIR (made if
#                                  missing) and return once the watcher is on the
#                                  bus; DIR/env then holds DISPLAY and
#                                  DBUS_SESSION_BUS_ADDRESS as shell assignments
#   tools/tray-host.sh shot DIR FILE
#                                  a screenshot of the whole screen: FILE.xwd as
#                                  xwd writes it, anything else (FILE.png) through
#                                  ImageMagick's convert
#   tools/tray-host.sh click DIR X Y
#                                  a left click at X,Y of the screen (needs xdotool)
#   tools/tray-host.sh stop DIR    end what start started
#   tools/tray-host.sh run [-s WxH] -- CMD ARGS...
#                                  start in a fresh folder, run CMD inside, stop;
#                                  exits with CMD's status
#
# Environment: TRAY_HOST_SCREEN (default 640x240) is the screen's size,
# TRAY_HOST_PANEL_SIZE (default 40) the panel's height in pixels.
set -euo pipefail

screen=${TRAY_HOST_SCREEN:-640x240}
panel_size=${TRAY_HOST_PANEL_SIZE:-40}

die() { echo "tray-host: $*" >&2; exit 1; }

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_until() {
  local tenths=$1; shift
  for ((i = 0; i < tenths; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

panel_config() { # folder
  local dir=$1/config/xfce4/xfconf/xfce-perchannel-xml
  mkdir -p "$dir"
  cat >"$dir/xfce4-panel.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="true"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="$panel_size"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="icon-size" type="int" value="0"/>
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
XML
}

bus_call() { # member, arguments...: a call on the bus itself, its reply printed
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "org.freedesktop.DBus.$@"
}

owned() { bus_call NameHasOwner "string:$1" | grep -q 'boolean true'; }

start() { # folder
  local dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  panel_config "$dir"
  mkdir -p "$dir/runtime" "$dir/cache" "$dir/data"
  chmod 700 "$dir/runtime"
  # The panel's settings daemon is started by the bus and inherits these.
  export XDG_CONFIG_HOME=$dir/config XDG_CACHE_HOME=$dir/cache XDG_DATA_HOME=$dir/data
  export XDG_RUNTIME_DIR=$dir/runtime
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY

  dbus-daemon --session --nofork --print-address=1 --address="unix:dir=$dir/runtime" \
    >"$dir/bus-address" 2>"$dir/dbus.log" &
  echo $! >"$dir/pids"
  wait_until 100 grep -q . "$dir/bus-address" || die "dbus-daemon did not start: $(cat "$dir/dbus.log")"
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$dir/bus-address")
  export DBUS_SESSION_BUS_ADDRESS

  # -displayfd picks a free display number and writes it once it serves.
  Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  echo $! >>"$dir/pids"
  wait_until 100 grep -q '[0-9]' "$dir/display" || die "Xvfb did not start: $(cat "$dir/xvfb.log")"
  DISPLAY=:$(tr -dc '0-9' <"$dir/display")
  export DISPLAY
  wait_until 100 xdpyinfo || die "the X server $DISPLAY does not answer"

  xfce4-panel --disable-wm-check >"$dir/panel.log" 2>&1 &
  echo $! >>"$dir/pids"
  wait_until 300 owned org.kde.StatusNotifierWatcher ||
    die "xfce4-panel did not become the tray host: $(cat "$dir/panel.log")"
  printf "DISPLAY='%s'\nDBUS_SESSION_BUS_ADDRESS='%s'\n" "$DISPLAY" "$DBUS_SESSION_BUS_ADDRESS" >"$dir/env"
}

stop() { # folder
  local dir=$1
  [ -f "$dir/pids" ] || return 0
  # The bus started the panel's settings daemon for us: it goes too.
  if [ -f "$dir/bus-address" ]; then
    DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$dir/bus-address") bus_call GetConnectionUnixProcessID \
      string:org.xfce.Xfconf 2>/dev/null | awk '/uint32/ {print $2}' >>"$dir/pids" || true
  fi
  local pids
  pids=$(tac "$dir/pids")
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do
    for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -f "$dir/pids"
}

shot() { # folder file
  local dir=$1 file=$2
  # shellcheck disable=SC1091
  . "$dir/env"
  export DISPLAY
  case "$file" in
    *.xwd) xwd -root -silent >"$file" ;;
    *) xwd -root -silent | convert xwd:- "$file" ;;
  esac
}

click() { # folder x y
  . "$1/env"
  export DISPLAY
  command -v xdotool >/dev/null || die "click needs xdotool"
  xdotool mousemove "$2" "$3" click 1
}

cmd=${1:-}
shift || true
case "$cmd" in
  start) start "${1:?usage: tray-host.sh start DIR}" ;;
  stop) stop "${1:?usage: tray-host.sh stop DIR}" ;;
  shot) shot "${1:?usage: tray-host.sh shot DIR FILE}" "${2:?usage: tray-host.sh shot DIR FILE}" ;;
  click) click "${1:?}" "${2:?}" "${3:?}" ;;
  run)
    [ "${1:-}" = "-s" ] && { screen=$2; shift 2; }
    [ "${1:-}" = "--" ] && shift
    [ $# -gt 0 ] || die "usage: tray-host.sh run [-s WxH] -- CMD ARGS..."
    dir=$(mktemp -d "${TMPDIR:-/tmp}/tray-host.XXXXXX")
    trap 'stop "$dir"; rm -rf "$dir"' EXIT
    (start "$dir")
    set -a
    . "$dir/env"
    set +a
    export TRAY_HOST_DIR=$dir
    status=0
    "$@" || status=$?
    exit "$status"
    ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
