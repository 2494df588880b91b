#!/usr/bin/env python3
"""The tray icon in a real notification area.

Starts its own Xvfb on a display it picks with trayer as the notification area,
runs a copy of the program there with two profiles, opens the icon's menu
with a right click, keeps a screenshot of the open profile submenu, chooses
the second profile (the listener moves), answers the error box of a second
copy on the same port, restarts the notification area (the
icon comes back) and ends the program with "Sair".

Usage: tray_test.py PROGRAM SCREENSHOT
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DEADLINE = time.monotonic() + 100


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, predicate, seconds=15.0):
    until = min(time.monotonic() + seconds, DEADLINE)
    while time.monotonic() < until:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def free_port():
    with socket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def accepts(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def start_xvfb():
    """Xvfb on a display number it picks itself; returns (process, number)."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                             "1024x700x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    text = b""
    with os.fdopen(read_end, "rb") as reader:
        while not text.endswith(b"\n"):
            chunk = reader.read(1)
            if not chunk:
                break
            text += chunk
    if not text.strip().isdigit():
        xvfb.kill()
        fail("Xvfb did not start")
    return xvfb, int(text)


def x(env, *command):
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=20).stdout


GEOMETRY = re.compile(r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)")


def program_windows(env, pid):
    """Visible windows of the program: (width, height, x, y), absolute."""
    ids = x(env, "xdotool", "search", "--onlyvisible", "--pid", str(pid)).split()
    windows = []
    for window in ids:
        info = x(env, "xwininfo", "-id", window)
        if "IsViewable" not in info:
            continue
        values = {}
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            match = re.search(key + r":\s+(-?\d+)", info)
            values[key] = int(match.group(1)) if match else 0
        windows.append((values["Width"], values["Height"],
                        values["Absolute upper-left X"], values["Absolute upper-left Y"]))
    return windows


def start_trayer(env):
    """Starts the notification area; now and then trayer does not map its
    window (or ends) on a fresh display, so a trayer that shows nothing
    within 10 s is replaced, twice at most."""
    for _ in range(3):
        trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right",
                                   "--widthtype", "request", "--height", "24"],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        until = min(time.monotonic() + 10, DEADLINE)
        while time.monotonic() < until and trayer.poll() is None:
            if x(env, "xdotool", "search", "--onlyvisible", "--pid", str(trayer.pid)).strip():
                return trayer
            time.sleep(0.1)
        if trayer.poll() is None:
            trayer.terminate()
        trayer.wait()
    fail("timed out waiting for trayer")


def click_and_wait_for_exit(env, px, py, process, what):
    """Clicks at (px, py) and waits for `process` to end; its status and output."""
    x(env, "xdotool", "mousemove", str(px), str(py))
    time.sleep(0.2)
    x(env, "xdotool", "click", "1")
    try:
        status = process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        fail(what)
    out, err = process.communicate()
    return status, out, err


def check_error_box(env, program, work, port):
    """A second copy on a port in use shows the error box (its own tray icon
    beside the first one's), captioned "larkspire", and ends with a non-zero
    status once OK is clicked."""
    folder = os.path.join(work, "second")
    os.makedirs(folder)
    shutil.copy(program, os.path.join(folder, "larkspire"))
    with open(os.path.join(folder, "larkspire.ini"), "w") as ini:
        ini.write("[default]\nporta=%d\nroot=.\n" % port)
    second = subprocess.Popen([os.path.join(folder, "larkspire")], cwd=folder, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        def box():
            # Its tray icon is a visible window too: the box is the larger one.
            for width, height, left, top in program_windows(env, second.pid):
                if width > 64:
                    return width, height, left, top
            return None
        width, height, left, top = wait_for("the error box", box)
        caption = [x(env, "xdotool", "getwindowname", w).strip() for w in
                   x(env, "xdotool", "search", "--onlyvisible", "--pid", str(second.pid)).split()]
        if "larkspire" not in caption:
            fail("no window captioned larkspire: %r" % caption)
        if second.poll() is not None:
            fail("the second copy ended before its box was answered")
        # OK sits in the box's lower right corner.
        status, out, err = click_and_wait_for_exit(
            env, left + width - 50, top + height - 24, second,
            "the second copy did not end after OK in its error box")
        if status == 0:
            fail("the second copy ended with status 0")
        if out or err:
            fail("the second copy wrote %r %r" % (out, err))
        print("error box answered; exit status %d" % status)
    finally:
        if second.poll() is None:
            second.kill()
            second.wait()


def main():
    program, screenshot = sys.argv[1], sys.argv[2]
    for tool in ("Xvfb", "trayer", "xdotool", "xwininfo", "import"):
        if not shutil.which(tool):
            fail(tool + " is missing (scripts/setup installs it)")

    children = []
    work = tempfile.mkdtemp(prefix="larkspire-tray-")
    try:
        xvfb, number = start_xvfb()
        children.append(xvfb)
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env["DISPLAY"] = ":%d" % number
        trayer = start_trayer(env)
        children.append(trayer)

        port_one, port_two = free_port(), free_port()
        os.makedirs(os.path.join(work, "site"))
        shutil.copy(program, os.path.join(work, "larkspire"))
        with open(os.path.join(work, "larkspire.ini"), "w") as ini:
            ini.write("[one]\nporta=%d\nroot=site\n[two]\nporta=%d\nroot=site\n"
                      % (port_one, port_two))
        server = subprocess.Popen([os.path.join(work, "larkspire")], cwd=work, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        children.append(server)
        wait_for("the listener on the first profile", lambda: accepts(port_one))

        # The icon: a small window of the program inside the panel.
        def icon():
            small = [w for w in program_windows(env, server.pid) if w[0] <= 32 and w[1] <= 32]
            return small[0] if small else None
        width, height, left, top = wait_for("the tray icon", icon)
        print("icon %dx%d at %d,%d" % (width, height, left, top))

        # Our picture is in it: its black outline, grey and silver fill.
        pixels = x(env, "import", "-window", "root", "-crop",
                   "%dx%d+%d+%d" % (width, height, left, top), "txt:-")
        for colour in ("#000000", "#808080", "#C0C0C0"):
            if colour not in pixels:
                fail("the icon shows no %s pixel" % colour)

        # A left click and a double-click open nothing.
        shown = set(program_windows(env, server.pid))
        x(env, "xdotool", "mousemove", str(left + width // 2), str(top + height // 2), "click", "1")
        x(env, "xdotool", "click", "--repeat", "2", "--delay", "80", "1")
        time.sleep(0.7)
        if set(program_windows(env, server.pid)) != shown or server.poll() is not None:
            fail("a left click or a double-click on the icon did something")

        check_error_box(env, program, work, port_one)

        before = set(program_windows(env, server.pid))
        x(env, "xdotool", "mousemove", str(left + width // 2), str(top + height // 2), "click", "3")
        menu = wait_for("the menu", lambda: [w for w in program_windows(env, server.pid)
                                             if w not in before and w[0] > 32])[0]
        mwidth, mheight, mleft, mtop = menu
        print("menu %dx%d at %d,%d" % menu)
        # "Configurações" is the entry right above "Sair", the last one; the
        # panel's entries above them have no submenu. Going up from the
        # bottom, the first entry that opens a submenu is it.
        opened = set(program_windows(env, server.pid))

        def submenu_from_below():
            for lift in range(8, 80, 5):
                x(env, "xdotool", "mousemove", str(mleft + mwidth // 2),
                  str(mtop + mheight - lift))
                time.sleep(0.4)
                new = [w for w in program_windows(env, server.pid)
                       if w not in opened and w[0] > 32]
                if new:
                    return new
            return None
        submenu = wait_for("the profile submenu", submenu_from_below)[0]
        print("submenu %dx%d at %d,%d" % submenu)
        time.sleep(0.3)
        x(env, "import", "-window", "root", screenshot)
        if not os.path.exists(screenshot):
            fail("no screenshot taken")

        swidth, sheight, sleft, stop = submenu
        # Two profile items of equal height: choose the second.
        x(env, "xdotool", "mousemove", str(sleft + swidth // 2), str(stop + sheight * 3 // 4))
        time.sleep(0.2)
        x(env, "xdotool", "click", "1")
        wait_for("the listener on the second profile", lambda: accepts(port_two))
        wait_for("the first port to be released", lambda: not accepts(port_one))

        wait_for("the menus to close", lambda: all(w[0] <= 32 for w in program_windows(env, server.pid)))

        # A new notification area gets the icon again.
        trayer.terminate()
        trayer.wait(timeout=10)
        wait_for("the icon to leave with the old area", lambda: icon() is None)
        trayer = start_trayer(env)
        children.append(trayer)
        width, height, left, top = wait_for("the icon in the new area", icon)

        # "Sair" ends the program.
        x(env, "xdotool", "mousemove", str(left + width // 2), str(top + height // 2), "click", "3")
        menu = wait_for("the menu again", lambda: [w for w in program_windows(env, server.pid)
                                                   if w[0] > 32])[0]
        mwidth, mheight, mleft, mtop = menu
        # "Sair" is the last entry.
        status, out, err = click_and_wait_for_exit(
            env, mleft + mwidth // 2, mtop + mheight - 8, server,
            "the program did not end after Sair")
        if status != 0:
            fail("exit status %d after Sair; stderr: %s" % (status, err.decode(errors="replace")))
        if out:
            fail("unexpected output: %r" % out)
        print("ok; screenshot in " + screenshot)
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
