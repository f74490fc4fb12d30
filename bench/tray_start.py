#!/usr/bin/python3
# How soon the tray application shows its icon: the time from starting
# tarvel-link (tray mode) to its RegisterStatusNotifierItem call reaching a
# stand-in org.kde.StatusNotifierWatcher on a private session bus, over a
# number of runs, for one or more builds side by side (interleaved, so that
# the machine's load falls on each alike). Prints the median and the range of
# each build, and each build's median as a ratio of the first one's.
#
# The logger is a loopback port where nothing listens; each run has a home
# and XDG folders of its own, with the welcome already shown.
#
# usage: bench/tray_start.py RUNS BIN [BIN...]
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

if not os.environ.get("TRAY_START_ON_PRIVATE_BUS"):
    os.environ["TRAY_START_ON_PRIVATE_BUS"] = "1"
    os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv)

import dbus  # noqa: E402
import dbus.service  # noqa: E402
from dbus.mainloop.glib import DBusGMainLoop  # noqa: E402
from gi.repository import GLib  # noqa: E402

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
registered = []


class Watcher(dbus.service.Object):
    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="")
    def RegisterStatusNotifierItem(self, service):
        registered.append(time.monotonic())

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if name == "IsStatusNotifierHostRegistered":
            return dbus.Boolean(True)
        if name == "ProtocolVersion":
            return dbus.Int32(0)
        return dbus.Array([], signature="s")


name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
watcher = Watcher(bus, "/StatusNotifierWatcher")
loop = GLib.MainLoop()


def unused_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def one_run(binary):
    home = tempfile.mkdtemp()
    config = os.path.join(home, ".config")
    os.makedirs(os.path.join(config, "tarvel-link"))
    open(os.path.join(config, "tarvel-link", "welcome-shown"), "w").close()
    device = "127.0.0.1:%d" % unused_port()
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=config, XDG_STATE_HOME=os.path.join(home, ".state"),
               XDG_RUNTIME_DIR=home, DUZIROR_EVED_DEVICE=device, DUZIROR_EVED_KEEPALIVE_PORT=str(unused_port()))
    registered.clear()
    start = time.monotonic()
    child = subprocess.Popen([binary, "--device", device, "--port", str(unused_port())], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ctx = loop.get_context()
    deadline = start + 10
    while not registered and time.monotonic() < deadline:
        ctx.iteration(True)
    child.terminate()
    child.wait()
    subprocess.run(["rm", "-rf", home])
    if not registered:
        raise SystemExit("%s never registered its item" % binary)
    return (registered[0] - start) * 1000


def main():
    runs = int(sys.argv[1])
    binaries = sys.argv[2:]
    times = {b: [] for b in binaries}
    for _ in range(runs):
        for b in binaries:
            times[b].append(one_run(b))
    first = statistics.median(times[binaries[0]])
    for b in binaries:
        t = times[b]
        m = statistics.median(t)
        print("tray start %s: median %.1f ms (%.1f to %.1f over %d runs), %.2f of the first" %
              (b, m, min(t), max(t), len(t), m / first))


main()
