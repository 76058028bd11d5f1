#!/usr/bin/python3
"""A tray host for the tests: a StatusNotifierWatcher on the session bus that
records registered items, and clients that read and click their dbusmenu.

  fake_tray_host.py serve          the watcher (runs until killed)
  fake_tray_host.py title          the first item's Title
  fake_tray_host.py menu           its menu entries, one label per line, "-" for separators
  fake_tray_host.py click LABEL    sends "clicked" to the entry with that label
  fake_tray_host.py secondary      a middle click on the icon (SecondaryActivate)
  fake_tray_host.py revision       the menu layout's revision
Clients wait up to 60 s for an item to appear.
"""
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Items pass their object path (or a bus name); keep "bus/path".
        entry = f"{sender}{service}" if service.startswith("/") else f"{service}/StatusNotifierItem"
        if entry not in self.items:
            self.items.append(entry)
        self.StatusNotifierItemRegistered(entry)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, entry):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def serve():
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    # The names last as long as these objects.
    names = [dbus.service.BusName(WATCHER, bus, do_not_queue=True),
             dbus.service.BusName(f"org.kde.StatusNotifierHost-{id(watcher)}", bus)]
    GLib.MainLoop().run()
    del names


def item(bus):
    deadline = time.monotonic() + 60
    while True:
        try:
            watcher = bus.get_object(WATCHER, "/StatusNotifierWatcher")
            items = watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=PROPS)
            for entry in items:
                name, _, path = entry.partition("/")
                try:
                    obj = bus.get_object(name, "/" + path)
                    obj.Get(ITEM, "Id", dbus_interface=PROPS)
                    return obj, name
                except dbus.DBusException:
                    continue
        except dbus.DBusException:
            pass
        if time.monotonic() > deadline:
            sys.exit("no tray item registered within 60 s")
        time.sleep(0.05)


def menu_entries(bus):
    obj, name = item(bus)
    path = obj.Get(ITEM, "Menu", dbus_interface=PROPS)
    menu = bus.get_object(name, path)
    revision, layout = menu.GetLayout(0, -1, [], dbus_interface=MENU)
    entries = []
    for child in layout[2]:
        child_id, props, _ = child
        if props.get("type") == "separator":
            entries.append((int(child_id), "-"))
        else:
            label = str(props.get("label", "")).replace("__", "\0").replace("_", "").replace("\0", "_")
            entries.append((int(child_id), label))
    return menu, entries, int(revision)


def main(argv):
    if not argv:
        sys.exit(__doc__)
    if argv[0] == "serve":
        return serve()
    bus = dbus.SessionBus()
    if argv[0] == "title":
        obj, _ = item(bus)
        print(obj.Get(ITEM, "Title", dbus_interface=PROPS))
    elif argv[0] == "menu":
        _, entries, _ = menu_entries(bus)
        for _, label in entries:
            print(label)
    elif argv[0] == "revision":
        print(menu_entries(bus)[2])
    elif argv[0] == "click":
        menu, entries, _ = menu_entries(bus)
        ids = [i for i, label in entries if label == argv[1]]
        if not ids:
            sys.exit(f"no menu entry {argv[1]!r}")
        menu.Event(ids[0], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface=MENU)
    elif argv[0] == "secondary":
        obj, _ = item(bus)
        obj.SecondaryActivate(0, 0, dbus_interface=ITEM)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
