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
tray icon's renderings and its tooltip names the address and the PHP
engine; its menu (com.canonical.dbusmenu) holds the panel (the address
line, "Open in browser", "Copy address", "Open folder", the PHP line,
"Show log…"), then "Configurações" with the profiles as radio items, the
first one checked, and "Sair"; a click on the second profile moves the
server to its port and checks it; a watcher that restarts gets the item
again; a click on "Sair" ends the program with status 0.

A third program (twice: the watcher there first, and coming once it
serves), with a profile that has an unknown key, a PHP script
that warns and a profile whose port is taken, drives the panel: "Open in
browser" and "Open folder" run the desktop's handler (a stand-in xdg-open
on PATH), "Copy address" fills the clipboard; the menu counts the
problems and the icon carries the warning mark until the log window is
opened; the window (read through its own "Copy" button and the clipboard)
holds the request and PHP's warning, filters the problems and clears; a
failed switch shows a box naming port, profile and file, marks the
profile's item until it is applied, and leaves its failure in the log.

Usage: dbus-run-session -- sni_test.py PROGRAM [LOG_SCREENSHOT]
"""
import re
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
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


PANEL = ["Open in browser", "Copy address", "Open folder"]
PHP_LINE = re.compile(r"^PHP 8\.2\.\d+(, \d+ workers?| thread-safe, \d+ threads?)$")


def check_panel(top, address):
    """The panel's entries above "Configurações" and "Sair": the address
    line (`address`, a pattern), the three actions, the PHP line (neither
    line clickable), the problems item when there are any, "Show log…".
    Returns the entries by label, the two lines as "address" and "php"."""
    labels = [i["label"] for i in top]
    if len(labels) < 6 or not re.fullmatch(address, labels[0]) or labels[1:4] != PANEL \
            or not PHP_LINE.match(labels[4]) or "Show log…" not in labels[5:7]:
        fail("menu %r" % labels)
    for line in (top[0], top[4]):
        if bool(line["props"].get("enabled", True)):
            fail("%r is clickable" % line["label"])
    entries = {i["label"]: i for i in top}
    entries["address"], entries["php"] = top[0], top[4]
    return entries


def check_menu(menu, checked, address=None):
    """Top level: the panel, then "Configurações" (a submenu) and "Sair"; the
    submenu: the profiles "one" and "two" as radio items, `checked` the
    checked one. Returns the ids of "two" and "Sair"."""
    root = layout(menu)
    top = visible(root["children"])
    labels = [i["label"] for i in top]
    if labels[-2:] != ["Configurações", "Sair"]:
        fail("menu %r" % labels)
    check_panel(top[:-2], address or (
        re.escape(checked) + r" — http://localhost:\d+/ "
        r"\((this machine only|every machine on the network)\)"))
    if len(top) != 8:
        fail("menu %r" % labels)
    settings, sair = top[-2:]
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
        check_tooltip(props["ToolTip"], "one — http://localhost:%d/" % port_one)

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
        let_go(bus, watcher, server)


def let_go(bus, watcher, server):
    """Ends a check: the watcher forgets its items and leaves the bus, and
    the program, when it still runs, is killed."""
    watcher.items.clear()
    bus.release_name(WATCHER)
    if server.poll() is None:
        server.kill()
        server.wait()


def check_tooltip(tip, address):
    """The tooltip (icon name, pixmaps, title, text) names the address and
    the PHP engine."""
    text = str(tip[2]) + "\n" + str(tip[3])
    if address not in text or not any(PHP_LINE.match(line) for line in text.splitlines()):
        fail("tooltip %r" % text)


def x_tool(env, *command, check=True):
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=20)
    if check and result.returncode != 0:
        fail("%s: %s" % (" ".join(command), result.stderr))
    return result.stdout


def clipboard(env):
    return x_tool(env, "xclip", "-o", "-selection", "clipboard", check=False)


def press(env, window, keys):
    """Gives `window` the keyboard (no window manager runs) and types `keys`."""
    x_tool(env, "xdotool", "windowfocus", "--sync", window)
    x_tool(env, "xdotool", "key", "--clearmodifiers", *keys.split())


def window_of(env, pid, name):
    """A visible window of the program whose title matches `name` (xdotool's
    own search looks at the icon's name too)."""
    for window in x_tool(env, "xdotool", "search", "--onlyvisible", "--pid", str(pid),
                         check=False).split():
        if re.fullmatch(name, x_tool(env, "xdotool", "getwindowname", window,
                                     check=False).strip()):
            return window
    return None


def copied(env, window, what, predicate, keys="alt+c"):
    """Presses the window's copy key until the clipboard holds what
    `predicate` accepts; returns that text."""
    box = {}

    def look():
        press(env, window, keys)
        time.sleep(0.2)
        box["text"] = clipboard(env)
        return predicate(box["text"])
    try:
        pump(what, look, 15)
    except SystemExit:
        print("clipboard: %r" % box.get("text"), file=sys.stderr)
        raise
    return box["text"]


def entry(menu, label, parent=None):
    """The visible entry of the top level (or of the submenu `parent`)
    whose label is `label` or matches it."""
    items = visible(layout(menu)["children"])
    if parent is not None:
        items = visible(next(i for i in items if i["label"] == parent)["children"])
    for item in items:
        if item["label"] == label or re.fullmatch(label, item["label"]):
            return item
    return None


def has_yellow(pixmaps):
    """Whether the 22 px picture shows the warning mark's yellow in its lower
    right quarter."""
    for width, height, data in pixmaps:
        if int(width) != 22:
            continue
        data = bytes(data)
        for y in range(11, 22):
            for x in range(11, 22):
                a, r, g, b = data[(y * 22 + x) * 4:(y * 22 + x) * 4 + 4]
                if a > 200 and r > 200 and g > 150 and b < 80:
                    return True
    return False


def run_panel(bus, watcher, program, work, env, screenshot, late):
    """The panel's entries, the problems, the log window and a failed
    switch, with Qt's own item (the watcher there first) or, `late`, with
    the program's own (the watcher comes once the program serves)."""
    folder = os.path.join(work, "panel-late" if late else "panel")
    site = os.path.join(folder, "site")
    os.makedirs(site)
    with open(os.path.join(site, "warn.php"), "w") as script:
        script.write("<?php\necho $undefined_here;\necho 'said';\n")
    with open(os.path.join(site, "hello.txt"), "w") as text:
        text.write("hello\n")
    # The desktop's URL handler: a stand-in that notes what it was given.
    opened = os.path.join(folder, "opened")
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "xdg-open"), "w") as handler:
        handler.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> %s\n" % opened)
    os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
    env = dict(env, PATH=bin_dir + os.pathsep + env.get("PATH", ""))

    port_one = free_port()
    # The port of "busy" is held by this test while the switch is tried.
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port_busy = taken.getsockname()[1]
    shutil.copy(program, os.path.join(folder, "larkspire"))
    ini_path = os.path.join(folder, "larkspire.ini")
    with open(ini_path, "w") as ini:
        ini.write("[one]\nporta=%d\nlisten=localhost\nroot=site\ncolour=blue\n"
                  "[busy]\nporta=%d\nlisten=127.0.0.1\nroot=site\n" % (port_one, port_busy))
    if not late:
        claim(bus)
    server = subprocess.Popen([os.path.join(folder, "larkspire")], cwd=folder, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        pump("the listener on the first profile", lambda: accepts(port_one))
        if late:
            claim(bus)
        pump("the item to register", lambda: watcher.items)
        service, path = watcher.items[0]
        item = bus.get_object(service, path)
        menu = bus.get_object(service, str(call_async(item.Get, ITEM, "Menu",
                                                      dbus_interface=PROPERTIES)))
        address = "one — http://localhost:%d/ (this machine only)" % port_one

        # The unknown key is the one problem; the icon carries the mark.
        top = visible(layout(menu)["children"])
        labels = [i["label"] for i in top]
        entries = check_panel(top[:-2], re.escape(address))
        if labels[5:] != ["⚠ 1 problem…", "Show log…", "Configurações", "Sair"]:
            fail("menu %r" % labels)
        props = call_async(item.GetAll, ITEM, dbus_interface=PROPERTIES)
        if not has_yellow(props["IconPixmap"]):
            fail("the icon shows no warning mark with a problem")
        check_tooltip(props["ToolTip"], address)
        if "1 problem" not in str(props["ToolTip"][2]) + str(props["ToolTip"][3]):
            fail("the tooltip does not count the problem: %r" % (props["ToolTip"],))
        print("menu: %r" % labels)

        # The three actions.
        url = "http://localhost:%d/" % port_one
        click(menu, entries["Open in browser"]["id"])
        pump("the URL handler", lambda: os.path.exists(opened))
        click(menu, entries["Open folder"]["id"])
        pump("the folder handler", lambda: len(open(opened).read().splitlines()) >= 2)
        handled = open(opened).read().splitlines()
        if handled != [url, "file://" + site]:
            fail("the desktop's handler was given %r" % handled)
        click(menu, entries["Copy address"]["id"])
        pump("the address in the clipboard", lambda: clipboard(env) == url)
        print("opened %r; copied %s" % (handled, url))

        # A request and PHP's warning, written by a worker process.
        with urllib.request.urlopen(url + "warn.php", timeout=10) as answer:
            # (An engine without Debian's php.ini shows the warning too.)
            if answer.status != 200 or not answer.read().endswith(b"said"):
                fail("warn.php answered %d" % answer.status)
        pump("the menu to count PHP's warning",
             lambda: entry(menu, "⚠ 2 problems…") is not None)

        click(menu, entry(menu, "⚠ 2 problems…")["id"])
        window = pump("the log window", lambda: window_of(env, server.pid, "Log — larkspire"))
        pump("the problems item to go once the window is open",
             lambda: entry(menu, "⚠ .*") is None)
        props = call_async(item.GetAll, ITEM, dbus_interface=PROPERTIES)
        check_icon(props["IconPixmap"])
        request_line = re.compile(r"^\[.*\] 127\.0\.0\.1:\d+ \[200\]: GET /warn\.php$", re.M)
        warning = "larkspire: PHP Warning:  Undefined variable $undefined_here in %s on line 2" \
            % os.path.join(site, "warn.php")
        text = copied(env, window, "the log's text in the clipboard",
                      lambda t: warning in t and request_line.search(t))
        for line in ("larkspire: %s [one]: unknown key colour=blue; it is ignored" % ini_path,
                     "larkspire: serving [one] "):
            if line not in text:
                fail("the log lacks %r: %r" % (line, text))
        if screenshot and not late:
            time.sleep(0.3)
            x_tool(env, "import", "-window", "root", screenshot)
        # Problems only: the request and the start line go.
        press(env, window, "alt+p")
        text = copied(env, window, "the problems in the clipboard",
                      lambda t: not request_line.search(t))
        if warning not in text or "serving [one]" in text or "unknown key" not in text:
            fail("the problems %r" % text)
        # Both kinds shown again, then cleared: only what comes after.
        press(env, window, "alt+p")
        copied(env, window, "the requests shown again", lambda t: request_line.search(t))
        press(env, window, "alt+l")
        copied(env, window, "the log cleared", lambda t: t == "")
        with urllib.request.urlopen(url + "hello.txt", timeout=10) as answer:
            answer.read()
        text = copied(env, window, "the new request alone",
                      lambda t: "GET /hello.txt" in t)
        if len(text.strip().splitlines()) != 1:
            fail("after Clear the log holds %r" % text)
        print("log window: lines, problems only, clear")

        # A failed switch: the box names port, profile and file.
        busy = entry(menu, "busy", parent="Configurações")
        click(menu, busy["id"])
        box = pump("the failure box", lambda: window_of(env, server.pid, "larkspire"))
        text = copied(env, box, "the box's text", lambda t: "Port:" in t, keys="ctrl+c")
        for part in ("Port: %d" % port_busy, "Profile: [busy]", "File: " + ini_path):
            if part not in text:
                fail("the box lacks %r: %r" % (part, text))
        press(env, box, "Return")
        pump("the box to close", lambda: window_of(env, server.pid, "larkspire") is None)
        pump("profile one checked again", lambda: check_menu_states(menu, {"one": 1, "busy": 0}))
        busy = entry(menu, "busy", parent="Configurações")
        if not busy["props"].get("icon-data") and not busy["props"].get("icon-name"):
            fail("the failed profile is not marked: %r" % busy["props"])
        if entry(menu, "one", parent="Configurações")["props"].get("icon-data"):
            fail("the serving profile is marked")
        if not accepts(port_one):
            fail("profile one does not serve after the failed switch")
        text = copied(env, window, "the failure in the log",
                      lambda t: "[busy] was not applied: " in t)
        print("failed switch: %r" % [line for line in text.splitlines() if "[busy]" in line])

        # Applied once its port is free, the mark goes.
        taken.close()
        click(menu, entry(menu, "busy", parent="Configurações")["id"])
        pump("the listener of busy", lambda: accepts(port_busy))
        pump("the mark to go", lambda: not entry(menu, "busy", parent="Configurações")
             ["props"].get("icon-data"))

        click(menu, entry(menu, "Sair")["id"])
        status = pump("the program to end after Sair", lambda: server.poll() is not None
                      and (server.returncode,))[0]
        out, err = server.communicate()
        if status != 0:
            fail("exit status %d after Sair; stderr: %s" % (status, err.decode(errors="replace")))
        # Standard error has what it always had: the warning of the file,
        # the start lines and PHP's warning (copied from the worker).
        err = err.decode(errors="replace")
        if out or warning not in err or "unknown key colour=blue" not in err \
                or "GET /warn.php" in err:
            fail("unexpected output %r %r" % (out, err))
    finally:
        taken.close()
        let_go(bus, watcher, server)


def check_menu_states(menu, states):
    settings = visible(layout(menu)["children"])[-2]
    return {p["label"]: int(p["props"].get("toggle-state", 0))
            for p in visible(settings["children"])} == states


def check_menu_quietly(menu, checked):
    root = layout(menu)
    settings = visible(root["children"])[-2]
    states = {p["label"]: int(p["props"].get("toggle-state", 0))
              for p in visible(settings["children"])}
    return states == {"one": int(checked == "one"), "two": int(checked == "two")}


def main():
    program = os.path.abspath(sys.argv[1])
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        fail("no session bus: run under dbus-run-session")
    screenshot = sys.argv[2] if len(sys.argv) > 2 else None
    for tool in ("Xvfb", "trayer", "xdotool", "xwininfo", "xclip", "import"):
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
        run_panel(bus, watcher, program, work, env, screenshot, late=False)
        run_panel(bus, watcher, program, work, env, None, late=True)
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
