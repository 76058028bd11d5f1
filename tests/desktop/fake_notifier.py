#!/usr/bin/python3
"""A notification service on the session bus that writes each notification as a
"title<TAB>body" line to LOG instead of showing it.

  fake_notifier.py serve LOG
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


class Notifier(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.log = log
        self.next_id = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        with open(self.log, "a") as f:
            f.write(f"{summary}\t{body}\n")
        self.next_id += 1
        return self.next_id

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake-notifier", "sonvex-tests", "1.0", "1.2")

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main(argv):
    if len(argv) != 2 or argv[0] != "serve":
        sys.exit(__doc__)
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    open(argv[1], "a").close()
    notifier = Notifier(bus, argv[1])
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)  # owned while it lives
    GLib.MainLoop().run()
    del notifier, name


if __name__ == "__main__":
    main(sys.argv[1:])
