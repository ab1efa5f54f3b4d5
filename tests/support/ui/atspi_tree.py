#!/usr/bin/python3
"""Prints what a screen reader sees of the window through the accessibility
bus: one JSON line per named node, with its role, its place on the screen and
whether it has the focus.

usage: atspi_tree.py SESSION_BUS_ADDRESS

It asks the bus as any assistive program does (org.a11y.atspi over D-Bus),
from its own process: what it prints is what leaves the window, not what
the window believes of itself.
"""
import json
import sys

import dbus

ACCESSIBLE = "org.a11y.atspi.Accessible"
COMPONENT = "org.a11y.atspi.Component"
ROOT = "/org/a11y/atspi/accessible/root"
SCREEN_COORDS = 0
STATE_FOCUSED = 12
# A window of a few hundred controls; far more means something loops.
MAX_NODES = 5000


def main():
    session = dbus.bus.BusConnection(sys.argv[1])
    address = session.get_object("org.a11y.Bus", "/org/a11y/bus").GetAddress(dbus_interface="org.a11y.Bus")
    bus = dbus.bus.BusConnection(str(address))
    # The window and, if it came up, the registry: whoever has a root node.
    names = [n for n in bus.list_names() if n.startswith(":") and n != bus.get_unique_name()]
    print("bus names: %s" % ", ".join(names), file=sys.stderr)
    seen = 0
    # The registry's root lists the window's root again: each node once.
    visited = set()
    for name in names:
        stack = [(name, ROOT)]
        while stack and seen < MAX_NODES:
            owner, path = stack.pop()
            if (owner, path) in visited:
                continue
            visited.add((owner, path))
            seen += 1
            node = bus.get_object(owner, path, introspect=False)
            try:
                props = dbus.Interface(node, "org.freedesktop.DBus.Properties")
                label = str(props.Get(ACCESSIBLE, "Name"))
                role = int(dbus.Interface(node, ACCESSIBLE).GetRole())
                states = [int(word) for word in dbus.Interface(node, ACCESSIBLE).GetState()]
                children = dbus.Interface(node, ACCESSIBLE).GetChildren()
            except dbus.DBusException as error:
                print("%s %s: %s" % (owner, path, error.get_dbus_message()), file=sys.stderr)
                continue
            if label:
                try:
                    x, y, w, h = (int(v) for v in dbus.Interface(node, COMPONENT).GetExtents(dbus.UInt32(SCREEN_COORDS)))
                    extents = [x, y, w, h]
                except dbus.DBusException:
                    extents = None
                focused = bool(states and (states[0] >> STATE_FOCUSED) & 1)
                print(json.dumps({"name": label, "role": role, "extents": extents, "focused": focused}), flush=True)
            for child_owner, child_path in children:
                stack.append((str(child_owner), str(child_path)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
