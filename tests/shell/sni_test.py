#!/usr/bin/env python3
"""The tray icon over D-Bus (StatusNotifierItem), as KDE Plasma, GNOME's
AppIndicator extension and Wayland desktops show it.

Run under its own session bus (dbus-run-session) with a virtual display of
its own; this script is the desktop's watcher and host
(org.kde.StatusNotifierWatcher, with a host registered). Twice, with a
program that has two profiles:

  1. the watcher is on the bus before the program starts;
  2. the watcher appears three seconds after the program started (an
     autostart that races the desktop shell), while the icon sits in an
     XEmbed notification area (trayer): the icon moves to the watcher and
     leaves the XEmbed area.

Each time: the item registers with the watcher; its icon pixmaps are the
tray icon's renderings; its menu (com.canonical.dbusmenu) holds
"Configurações" with the profiles as radio items, the first one checked,
and "Sair"; a click on the second profile moves the server to its port and
checks it; a watcher that restarts gets the item again; a click on "Sair"
ends the program with status 0.

Usage: dbus-run-session -- sni_test.py PROGRAM
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tray_test import (accepts, fail, free_port, program_windows, start_trayer,  # noqa: E402
                       start_xvfb)

ICONS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "resources", "icons")
TRAY_SIZES = (16, 22, 24, 32, 48)
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"

WATCHER_XML = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


class Watcher(dbus.service.Object):
    """The desktop's side: a watcher that items register with, and a host.
    Its introspection data lists the properties, which is where Qt looks
    for IsStatusNotifierHostRegistered."""

    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []  # (bus name, object path) in the order registered

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append((str(name), str(path)))
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    def properties(self):
        return {"RegisteredStatusNotifierItems":
                dbus.Array([n + p for n, p in self.items], signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[str(name)]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, out_signature="s")
    def Introspect(self):
        return WATCHER_XML


def pump(what, predicate, seconds=20.0):
    """Runs the bus's main loop until `predicate` holds."""
    context = GLib.MainContext.default()
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        while context.pending():
            context.iteration(False)
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def pump_for(seconds):
    deadline = time.monotonic() + seconds
    pump("%g s to pass" % seconds, lambda: time.monotonic() >= deadline, seconds + 5)


def call_async(method, *args, **kwargs):
    """Calls a method of the program while our own main loop keeps running
    (the program may call the watcher meanwhile)."""
    box = {}
    method(*args, reply_handler=lambda *reply: box.setdefault("reply", reply),
           error_handler=lambda error: box.setdefault("error", error), **kwargs)
    pump("the reply of " + str(method), lambda: box)
    if "error" in box:
        fail("%s: %s" % (method, box["error"]))
    reply = box["reply"]
    return reply[0] if len(reply) == 1 else reply


def read_png(path):
    """(width, height, rows of (r, g, b, a)) of an 8-bit RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if (depth, colour) != (8, 6):
                fail(path + " is not 8-bit RGBA")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4 + 1
    rows = []
    for y in range(height):
        if raw[y * stride] != 0:
            fail(path + " uses a PNG row filter this reader does not know")
        line = raw[y * stride + 1:(y + 1) * stride]
        rows.append([tuple(line[x * 4:x * 4 + 4]) for x in range(width)])
    return width, height, rows


def check_icon(pixmaps):
    """The item's pixmaps (ARGB32, network byte order) are the tray icon's
    renderings, one for each size, pixel for pixel (colour only where the
    pixel is not transparent; Qt's premultiplied round trip may move a
    channel of a half-covered pixel by a step or two)."""
    sizes = sorted(int(w) for w, h, _ in pixmaps)
    if sizes != list(TRAY_SIZES):
        fail("icon pixmaps of sizes %s, not %s" % (sizes, list(TRAY_SIZES)))
    for width, height, data in pixmaps:
        width, height = int(width), int(height)
        if width != height or len(data) != width * height * 4:
            fail("a %dx%d pixmap holds %d bytes" % (width, height, len(data)))
        _, _, rows = read_png(os.path.join(ICONS, "larkspire_%d.png" % width))
        data = bytes(data)
        for y in range(height):
            for x in range(width):
                a, r, g, b = data[(y * width + x) * 4:(y * width + x) * 4 + 4]
                er, eg, eb, ea = rows[y][x]
                if abs(a - ea) > 1 or (ea > 0 and max(abs(r - er), abs(g - eg), abs(b - eb)) > 3):
                    fail("the %d px pixmap's pixel %d,%d is %r, the icon's %r"
                         % (width, x, y, (r, g, b, a), (er, eg, eb, ea)))
    print("icon pixmaps: %s" % sizes)


def layout(menu):
    """The whole menu: {id, label, props, children}."""
    def convert(node):
        ident, props, children = node
        props = {str(k): v for k, v in props.items()}
        return {"id": int(ident), "label": str(props.get("label", "")), "props": props,
                "children": [convert(child) for child in children]}
    _, root = call_async(menu.GetLayout, dbus.Int32(0), dbus.Int32(-1),
                         dbus.Array([], signature="s"), dbus_interface=MENU)
    return convert(root)


def visible(items):
    return [i for i in items
            if bool(i["props"].get("visible", True)) and i["props"].get("type") != "separator"]


def check_menu(menu, checked):
    """Top level: "Configurações" (a submenu) and "Sair"; the submenu: the
    profiles "one" and "two" as radio items, `checked` the checked one.
    Returns the ids of "two" and "Sair"."""
    root = layout(menu)
    top = visible(root["children"])
    labels = [i["label"] for i in top]
    if labels != ["Configurações", "Sair"]:
        fail("menu %r" % labels)
    settings, sair = top
    if settings["props"].get("children-display") != "submenu":
        fail("Configurações is no submenu: %r" % settings["props"])
    profiles = visible(settings["children"])
    if [p["label"] for p in profiles] != ["one", "two"]:
        fail("profiles %r" % [p["label"] for p in profiles])
    for profile in profiles:
        if profile["props"].get("toggle-type") != "radio":
            fail("profile %s is not a radio item: %r" % (profile["label"], profile["props"]))
        state = int(profile["props"].get("toggle-state", 0))
        if state != (1 if profile["label"] == checked else 0):
            fail("profile %s has toggle-state %d" % (profile["label"], state))
    return profiles[1]["id"], sair["id"]


def click(menu, ident):
    call_async(menu.Event, dbus.Int32(ident), "clicked", dbus.Int32(0, variant_level=1),
               dbus.UInt32(int(time.time())), dbus_interface=MENU)


def claim(bus):
    if bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        fail("could not take the name " + WATCHER)


def run_program(bus, watcher, program, work, env, late):
    port_one, port_two = free_port(), free_port()
    folder = os.path.join(work, "late" if late else "early")
    os.makedirs(os.path.join(folder, "site"))
    shutil.copy(program, os.path.join(folder, "larkspire"))
    with open(os.path.join(folder, "larkspire.ini"), "w") as ini:
        ini.write("[one]\nporta=%d\nroot=site\n[two]\nporta=%d\nroot=site\n" % (port_one, port_two))
    if not late:
        claim(bus)
    server = subprocess.Popen([os.path.join(folder, "larkspire")], cwd=folder, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        pump("the listener on the first profile", lambda: accepts(port_one))

        def xembed_icon():
            return [w for w in program_windows(env, server.pid) if w[0] <= 32 and w[1] <= 32]
        if late:
            pump("the icon in the XEmbed area", xembed_icon)
            pump_for(3)
            if watcher.items:
                fail("an item registered while no watcher was on the bus")
            claim(bus)
            print("watcher on the bus three seconds after the program")
        pump("the item to register", lambda: watcher.items)
        if late:
            pump("the icon to leave the XEmbed area", lambda: not xembed_icon())
        service, path = watcher.items[0]
        owner = bus.get_name_owner(service) if not service.startswith(":") else service
        if bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                             "s", (owner,)) != server.pid:
            fail("the item registered is not the program's")
        item = bus.get_object(service, path)
        props = call_async(item.GetAll, ITEM, dbus_interface=PROPERTIES)
        print("item %s%s: status %s, menu %s" % (service, path, props.get("Status"),
                                                props.get("Menu")))
        if str(props.get("Status")) != "Active":
            fail("item status %r" % props.get("Status"))
        check_icon(props["IconPixmap"])

        menu = bus.get_object(service, str(props["Menu"]))
        two, sair = check_menu(menu, "one")
        click(menu, two)
        pump("the listener on the second profile", lambda: accepts(port_two))
        pump("the first port to be released", lambda: not accepts(port_one))
        pump("profile two to be checked",
             lambda: check_menu_quietly(menu, "two"))
        print("profile two chosen through the menu")

        # A watcher that restarts (the desktop shell did) gets the item again.
        bus.release_name(WATCHER)
        watcher.items.clear()
        pump_for(0.5)
        claim(bus)
        pump("the item to register with the restarted watcher", lambda: watcher.items)
        if watcher.items[0] != (service, path):
            fail("after the watcher's restart %r registered, not %r"
                 % (watcher.items[0], (service, path)))
        print("registered again with a restarted watcher")

        click(menu, sair)
        status = pump("the program to end after Sair", lambda: server.poll() is not None
                      and (server.returncode,))[0]
        out, err = server.communicate()
        if status != 0:
            fail("exit status %d after Sair; stderr: %s" % (status, err.decode(errors="replace")))
        # With a display only the start lines (one per profile applied) go
        # to standard error, for a user who started it from a terminal.
        if out or not all(line.startswith(b"larkspire: serving ")
                          for line in err.splitlines()):
            fail("unexpected output %r %r" % (out, err))
    finally:
        watcher.items.clear()
        bus.release_name(WATCHER)
        if server.poll() is None:
            server.kill()
            server.wait()


def check_menu_quietly(menu, checked):
    root = layout(menu)
    settings = visible(root["children"])[0]
    states = {p["label"]: int(p["props"].get("toggle-state", 0))
              for p in visible(settings["children"])}
    return states == {"one": int(checked == "one"), "two": int(checked == "two")}


def main():
    program = os.path.abspath(sys.argv[1])
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        fail("no session bus: run under dbus-run-session")
    for tool in ("Xvfb", "trayer", "xdotool", "xwininfo"):
        if not shutil.which(tool):
            fail(tool + " is missing (scripts/setup installs it)")
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)

    work = tempfile.mkdtemp(prefix="larkspire-sni-")
    xvfb = None
    try:
        xvfb, number = start_xvfb()
        # A display and a session bus, and nothing of a desktop.
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CURRENT_DESKTOP",
                            "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID")}
        env["DISPLAY"] = ":%d" % number
        env["XDG_CONFIG_HOME"] = os.path.join(work, "config")

        run_program(bus, watcher, program, work, env, late=False)
        trayer = start_trayer(env)
        try:
            run_program(bus, watcher, program, work, env, late=True)
        finally:
            trayer.terminate()
            trayer.wait()
        print("ok")
    finally:
        if xvfb is not None and xvfb.poll() is None:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
