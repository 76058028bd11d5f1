#!/usr/bin/env python3
"""A stand-in for rtkit on a private bus, for the scheduling tests.

It owns org.freedesktop.RealtimeKit1 on the session bus that dbus-run-session gives
it, answers the three properties, and grants or refuses MakeThreadRealtime and
MakeThreadHighPriority by the same rules as the real service: a priority above
MaxRealtimePriority, a nice value below MinNiceLevel, or a process whose hard
RLIMIT_RTTIME is missing or above RTTimeUSecMax is refused. Nothing is applied to
the thread; every granted call is appended to the log file as
"realtime TID PRIORITY" or "nice TID NICE".

Once the name is owned it writes "ADDRESS\\nPID\\n" to the ready file. Exits 77 when
python3-dbus or python3-gi is missing.

Usage: fake_rtkit.py READY LOG [--max-priority N] [--min-nice N] [--rttime-max USEC]
                     [--refuse-realtime]
"""
import argparse
import os
import sys

try:
    import dbus
    import dbus.mainloop.glib
    import dbus.service
    from gi.repository import GLib
except ImportError as e:
    print(f"fake_rtkit: {e}", file=sys.stderr)
    sys.exit(77)

NAME = "org.freedesktop.RealtimeKit1"
PATH = "/org/freedesktop/RealtimeKit1"
PROPS = "org.freedesktop.DBus.Properties"
DENIED = "org.freedesktop.DBus.Error.AccessDenied"


def hard_rttime(tid):
    """The hard RLIMIT_RTTIME of the thread's process in µs, None when unlimited."""
    with open(f"/proc/{tid}/limits") as f:
        for line in f:
            if line.startswith("Max realtime timeout"):
                hard = line.split()[4]
                return None if hard == "unlimited" else int(hard)
    return None


class Rtkit(dbus.service.Object):
    def __init__(self, bus, opts):
        super().__init__(bus, PATH)
        self.opts = opts

    def record(self, line):
        with open(self.opts.log, "a") as f:
            f.write(line + "\n")

    @dbus.service.method(NAME, in_signature="tu", out_signature="")
    def MakeThreadRealtime(self, thread, priority):
        if self.opts.refuse_realtime:
            raise dbus.exceptions.DBusException("refused by the test", name=DENIED)
        if priority > self.opts.max_priority:
            raise dbus.exceptions.DBusException("priority too high", name=DENIED)
        hard = hard_rttime(int(thread))
        if hard is None or hard > self.opts.rttime_max:
            raise dbus.exceptions.DBusException("RLIMIT_RTTIME not set", name=DENIED)
        self.record(f"realtime {int(thread)} {int(priority)}")

    @dbus.service.method(NAME, in_signature="ti", out_signature="")
    def MakeThreadHighPriority(self, thread, nice):
        if nice < self.opts.min_nice:
            raise dbus.exceptions.DBusException("nice level too low", name=DENIED)
        self.record(f"nice {int(thread)} {int(nice)}")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "MaxRealtimePriority": dbus.Int32(self.opts.max_priority),
            "MinNiceLevel": dbus.Int32(self.opts.min_nice),
            "RTTimeUSecMax": dbus.Int64(self.opts.rttime_max),
        }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("ready")
    p.add_argument("log")
    p.add_argument("--max-priority", type=int, default=20)
    p.add_argument("--min-nice", type=int, default=-15)
    p.add_argument("--rttime-max", type=int, default=200000)
    p.add_argument("--refuse-realtime", action="store_true")
    opts = p.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    rtkit = Rtkit(bus, opts)  # noqa: F841 (kept alive by the loop)
    name = dbus.service.BusName(NAME, bus)  # noqa: F841
    open(opts.log, "a").close()
    tmp = opts.ready + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{os.environ['DBUS_SESSION_BUS_ADDRESS']}\n{os.getpid()}\n")
    os.rename(tmp, opts.ready)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
