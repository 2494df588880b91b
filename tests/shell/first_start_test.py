#!/usr/bin/env python3
"""A first start with a display and no configuration file anywhere.

Starts its own Xvfb and runs copies of the program there with HOME and
XDG_CONFIG_HOME in a scratch folder, and drives the first-start window with
xdotool's keyboard: a folder that is not there is refused; the folder typed
into the window, or chosen in the folder dialog, is written to the user's
file with the next free port (the first one tried,
LARKSPIRE_FIRST_START_PORT, is held by the test) and listen=localhost, and
the program then serves that folder on that port; a file made while the
window is open is not written over but served; Cancel writes nothing and
leaves the program as it was (port 80: run without root rights, it fails
there); a signal ends the window; and with a configuration file (beside the
program, or the user's) no window shows.

Usage: first_start_test.py PROGRAM [SCREENSHOT]
(SCREENSHOT: where the screen is kept when a check fails)
"""
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

DEADLINE = time.monotonic() + 150


SCREENSHOT = None  # (env, path): the screen is kept there when a check fails


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    if SCREENSHOT and shutil.which("import"):
        subprocess.run(["import", "-window", "root", SCREENSHOT[1]], env=SCREENSHOT[0],
                       capture_output=True, timeout=20)
        print("screen at the failure: " + SCREENSHOT[1], file=sys.stderr)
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
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def below_connection_ports():
    """The lowest port the system gives outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    return max(low, 10000)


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


def windows(env, pid):
    """The program's visible windows captioned larkspire, by X id."""
    ids = x(env, "xdotool", "search", "--onlyvisible", "--pid", str(pid),
            "--name", "^larkspire$").split()
    return ids


def window_size(env, window):
    info = x(env, "xwininfo", "-id", window)
    width = re.search(r"Width:\s+(\d+)", info)
    height = re.search(r"Height:\s+(\d+)", info)
    return (int(width.group(1)), int(height.group(1))) if width and height else (0, 0)


def keys(env, window, *names):
    """Gives `window` the keyboard and presses each key (or "type:TEXT")."""
    x(env, "xdotool", "windowfocus", "--sync", window)
    # A window just mapped may not take keys at once.
    time.sleep(0.3)
    for name in names:
        if name.startswith("type:"):
            x(env, "xdotool", "type", "--delay", "20", name[5:])
        else:
            x(env, "xdotool", "key", name)
        time.sleep(0.15)


def get(port, path="/"):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=5) as answer:
        return answer.status, answer.read().decode()


def read(path):
    with open(path) as f:
        return f.read()


class Case:
    """One run of the program in a scratch folder of its own."""

    def __init__(self, display, name, xdg=True, wrapper=()):
        self.work = tempfile.mkdtemp(prefix="larkspire-first-" + name + "-")
        os.chmod(self.work, 0o755)
        self.home = os.path.join(self.work, "home")
        os.makedirs(os.path.join(self.home, "www"))
        with open(os.path.join(self.home, "www", "index.html"), "w") as f:
            f.write("the www folder")
        self.config_home = os.path.join(self.work, "config") if xdg else \
            os.path.join(self.home, ".config")
        self.user_file = os.path.join(self.config_home, "larkspire", "larkspire.ini")
        self.bin = os.path.join(self.work, "bin")
        os.makedirs(self.bin)
        self.program = os.path.join(self.bin, "larkspire")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME",
                                 "LARKSPIRE_FIRST_START_PORT")}
        self.env["DISPLAY"] = ":%d" % display
        self.env["HOME"] = self.home
        if xdg:
            self.env["XDG_CONFIG_HOME"] = self.config_home
        self.wrapper = list(wrapper)
        self.process = None
        self.held = None

    def folder(self, name, index):
        path = os.path.join(self.work, name)
        os.makedirs(path)
        with open(os.path.join(path, "index.html"), "w") as f:
            f.write(index)
        return path

    def hold_first_port(self):
        """Holds a port on 127.0.0.1 and makes it the first one the window
        tries; returns it. The port lies below the system's range for the
        ports of outgoing connections, so that the next ones, which the
        window picks, are not taken by another test's connection between
        the window's look and the program's bind."""
        self.held = socket.socket()
        low = below_connection_ports()
        for port in random.sample(range(low - 8000, low - 100), 200):
            try:
                self.held.bind(("127.0.0.1", port))
                break
            except OSError:
                continue
        else:
            self.held.bind(("127.0.0.1", 0))
        self.held.listen(1)
        port = self.held.getsockname()[1]
        self.env["LARKSPIRE_FIRST_START_PORT"] = str(port)
        return port

    def start(self, program):
        shutil.copy(program, self.program)
        for root, dirs, files in os.walk(self.work):
            for name in dirs + files:
                os.chmod(os.path.join(root, name),
                         0o755 if name in dirs or name == "larkspire" else 0o644)
        self.process = subprocess.Popen(self.wrapper + [self.program], cwd=self.work,
                                        env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)

    def window(self, what, other_than=()):
        def found():
            if self.process.poll() is not None:
                fail(what + ": the program ended: %r" % (self.process.communicate(),))
            ids = [w for w in windows(self.env, self.process.pid) if w not in other_than]
            return ids[0] if ids else None
        return wait_for(what, found)

    def stop(self):
        """Ends the program with SIGTERM; its status and output."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            out, err = self.process.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
            fail("the program did not end on SIGTERM: %r %r" % (out, err))
        return self.process.returncode, out, err

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.held:
            self.held.close()
        shutil.rmtree(self.work, ignore_errors=True)


def profile_of(text):
    """The key=value lines of the written file."""
    return dict(line.split("=", 1) for line in text.splitlines()
                if "=" in line and not line.startswith(";"))


def serves(case, port, expected_body):
    wait_for("the listener on port %d" % port, lambda: accepts(port))
    status, body = get(port)
    if (status, body) != (200, expected_body):
        fail("port %d answered %r %r" % (port, status, body))


def accepts(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def check_created(program, display, chosen_in_dialog):
    """Creates the user's file through the window and serves what it says."""
    case = Case(display, "dialog" if chosen_in_dialog else "typed", xdg=chosen_in_dialog)
    try:
        site = case.folder("my site", "the chosen folder")
        held = case.hold_first_port()
        case.start(program)
        window = case.window("the first-start window")
        if chosen_in_dialog:
            # "Choose…" (Alt+H) opens the folder dialog over the window.
            keys(case.env, window, "alt+h")
            dialog = wait_for("the folder dialog", lambda: [
                w for w in x(case.env, "xdotool", "search", "--onlyvisible", "--pid",
                             str(case.process.pid)).split()
                if w != window and window_size(case.env, w)[0] > 200] or None)[0]
            keys(case.env, dialog, "ctrl+a", "type:" + site, "Return")
            wait_for("the folder dialog to close",
                     lambda: dialog not in x(case.env, "xdotool", "search", "--onlyvisible",
                                             "--pid", str(case.process.pid)).split())
            keys(case.env, window, "Return")
        else:
            # A folder that is not there is refused in a box, and the window
            # stays for another.
            keys(case.env, window, "ctrl+a", "type:" + site + "-not-there", "Return")
            box = case.window("the box refusing a missing folder", other_than=(window,))
            keys(case.env, box, "Return")
            wait_for("the box to close", lambda: windows(case.env, case.process.pid) == [window])
            if os.path.exists(case.config_home):
                fail("a missing folder was written: %r" % os.listdir(case.config_home))
            # Typed from the home folder, as a shell would take it; the file
            # names the folder itself.
            keys(case.env, window, "ctrl+a", "type:~/../my site", "Return")
        wait_for("the user's file", lambda: os.path.exists(case.user_file))
        text = read(case.user_file)
        profile = profile_of(text)
        port = int(profile.get("porta", "0"))
        if profile.get("root") != site or profile.get("listen") != "localhost":
            fail("the file does not serve the chosen folder on this machine only: %r" % text)
        if not held < port < held + 100:
            fail("port %d written, not the next free one after the held %d" % (port, held))
        if "[default]" not in text.splitlines():
            fail("the file's profile is not [default]: %r" % text)
        serves(case, port, "the chosen folder")
        status, out, err = case.stop()
        if status != 0:
            fail("exit status %d: %r" % (status, err))
        expected = "larkspire: serving [default] %s on http://localhost:%d/" % (site, port)
        if expected not in err or "(configuration %s)" % case.user_file not in err:
            fail("no start line for the written file: %r" % err)
        if "no configuration file" in err:
            fail("the written file was not read: %r" % err)
        if os.listdir(os.path.dirname(case.user_file)) != ["larkspire.ini"]:
            fail("more than the file left: %r" % os.listdir(os.path.dirname(case.user_file)))
        print("created through the %s: %s" % ("folder dialog" if chosen_in_dialog else "window",
                                               profile))
    finally:
        case.close()


def check_file_made_meanwhile(program, display):
    """A file that appears while the window is open is served as it is."""
    case = Case(display, "meanwhile")
    try:
        mine = case.folder("mine", "the user's own file")
        case.hold_first_port()
        case.start(program)
        window = case.window("the first-start window")
        port = free_port()
        own = "[default]\nporta=%d\nroot=%s\n" % (port, mine)
        os.makedirs(os.path.dirname(case.user_file))
        with open(case.user_file, "w") as f:
            f.write(own)
        keys(case.env, window, "Return")
        box = case.window("the box saying the file exists", other_than=(window,))
        keys(case.env, box, "Return")
        serves(case, port, "the user's own file")
        if read(case.user_file) != own:
            fail("the user's file was written over: %r" % read(case.user_file))
        status, out, err = case.stop()
        if status != 0:
            fail("exit status %d: %r" % (status, err))
        print("a file made meanwhile is served as it is")
    finally:
        case.close()


def without_root_rights():
    """The command that runs the program without root rights, or None."""
    if os.geteuid() != 0:
        return []
    if not os.access("/usr/bin/setpriv", os.X_OK):
        return None
    return ["/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def unprivileged_port_start():
    try:
        return int(read("/proc/sys/net/ipv4/ip_unprivileged_port_start"))
    except (OSError, ValueError):
        return 1024


def check_cancel(program, display):
    """Cancel writes nothing; the program goes on as without the window:
    the program's folder on port 80, which a user may not bind."""
    wrapper = without_root_rights()
    if wrapper is None or unprivileged_port_start() <= 80:
        print("cancel: skipped (port 80 would be served)")
        return
    case = Case(display, "cancel", wrapper=wrapper)
    try:
        case.hold_first_port()
        case.start(program)
        window = case.window("the first-start window")
        keys(case.env, window, "Escape")
        box = case.window("the failure box for port 80", other_than=(window,))
        keys(case.env, box, "Return")
        try:
            out, err = case.process.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            fail("the program did not end after its failure box")
        if case.process.returncode != 1:
            fail("exit status %d after the failure on port 80" % case.process.returncode)
        if "larkspire: no configuration file (" not in err:
            fail("no warning about the missing file: %r" % err)
        if os.path.exists(case.config_home):
            fail("Cancel wrote %r" % os.listdir(case.config_home))
        print("cancel writes nothing")
    finally:
        case.close()


def check_signal(program, display):
    case = Case(display, "signal")
    try:
        case.hold_first_port()
        case.start(program)
        case.window("the first-start window")
        status, out, err = case.stop()
        if status != 0 or os.path.exists(case.config_home):
            fail("SIGTERM at the window: status %d, %r" % (status, err))
        print("SIGTERM ends the window")
    finally:
        case.close()


def check_no_window_with_a_file(program, display):
    """A file beside the program, or the user's own: served, no window."""
    for where in ("beside", "user"):
        case = Case(display, "with-" + where)
        try:
            site = case.folder("site", "served from " + where)
            port = free_port()
            path = case.program + ".ini" if where == "beside" else case.user_file
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("[default]\nporta=%d\nroot=%s\n" % (port, site))
            case.start(program)
            serves(case, port, "served from " + where)
            # The window would be up before the listener.
            if windows(case.env, case.process.pid):
                fail("a window shows with a file %s" % where)
            status, out, err = case.stop()
            if status != 0:
                fail("exit status %d: %r" % (status, err))
            if where == "beside" and os.path.exists(case.config_home):
                fail("the user's file was made beside a file of the program's")
        finally:
            case.close()
    print("no window with a configuration file")


def main():
    program = sys.argv[1]
    for tool in ("Xvfb", "xdotool", "xwininfo"):
        if not shutil.which(tool):
            fail(tool + " is missing (scripts/setup installs it)")
    xvfb, number = start_xvfb()
    global SCREENSHOT
    if len(sys.argv) > 2:
        SCREENSHOT = ({**os.environ, "DISPLAY": ":%d" % number}, sys.argv[2])
    try:
        for check, arguments in ((check_no_window_with_a_file, ()),
                                 (check_created, (False,)),
                                 (check_created, (True,)),
                                 (check_file_made_meanwhile, ()),
                                 (check_signal, ()),
                                 (check_cancel, ())):
            print("-- %s%r" % (check.__name__, arguments), flush=True)
            check(program, number, *arguments)
    finally:
        xvfb.terminate()
        xvfb.wait()
    print("PASS")


if __name__ == "__main__":
    main()
